#pragma once
// The loopback cluster of `scripts/cluster start`, seen from a test: its
// connection facts, the test account's authorized keys, and an ssh client
// confined to a temporary home.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace norvane::testing {

/// Connection facts that `scripts/cluster start` writes to `facts.env`.
struct ClusterFacts {
  std::string host;             ///< SSH_HOST, "127.0.0.1"
  int port = 0;                 ///< SSH_PORT
  std::string user;             ///< CLUSTER_USER, the test account
  std::string password;         ///< CLUSTER_PASSWORD
  std::string authorized_keys;  ///< CLUSTER_AUTHORIZED_KEYS, path of the account's file
  std::string host_public_key;  ///< SSH_HOST_PUBLIC_KEY, "ssh-ed25519 AAAA..."
  std::map<std::string, std::string> values;  ///< every KEY=value of the file

  /// The server's known-hosts line, "[host]:port key".
  std::string known_hosts_line() const;
};

/// State directory of the cluster: $NORVANE_CLUSTER_DIR (relative paths from
/// the source tree) or build/cluster under the source tree.
std::filesystem::path cluster_dir();

/// Parses a facts file of KEY='value' lines. Throws when it cannot be read or
/// lacks one of the SSH facts.
ClusterFacts parse_cluster_facts(const std::filesystem::path& file);

/// The running cluster's facts; nothing when its facts file is absent.
std::optional<ClusterFacts> load_cluster_facts();

/// True when the environment variable CI is set and not empty: a missing
/// cluster is then a failure instead of a skip.
bool running_under_ci();

/// Fixture of tests that need the cluster: skips them when it is not running
/// on a developer machine, fails them under CI.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const ClusterFacts& cluster() const { return *facts_; }

 private:
  std::optional<ClusterFacts> facts_;
};

/// One public key line in the test account's authorized keys for the owner's
/// lifetime. The file keeps its owner and mode; concurrent writers are
/// serialised with a lock on its directory.
class AuthorizedKey {
 public:
  AuthorizedKey(const ClusterFacts& facts, const std::string& public_key_line);
  ~AuthorizedKey();
  AuthorizedKey(const AuthorizedKey&) = delete;
  AuthorizedKey& operator=(const AuthorizedKey&) = delete;

 private:
  std::filesystem::path file_;
  std::string line_;
  bool added_ = false;
};

/// Exclusive hold of the test account's authorized keys, for a test whose
/// code under test changes the file itself: other holders (AuthorizedKey, in
/// any checkout) wait meanwhile, and the file's content and mode are put back
/// on destruction. Do not create an AuthorizedKey while holding one.
class AuthorizedKeysHold {
 public:
  explicit AuthorizedKeysHold(const ClusterFacts& facts);
  ~AuthorizedKeysHold();
  AuthorizedKeysHold(const AuthorizedKeysHold&) = delete;
  AuthorizedKeysHold& operator=(const AuthorizedKeysHold&) = delete;

  /// The content as it was when the hold began.
  const std::string& original() const { return original_; }
  /// The content now.
  std::string current() const;
  /// The file's permission bits now.
  unsigned mode() const;

 private:
  std::filesystem::path file_;
  int lock_fd_ = -1;
  std::string original_;
  unsigned original_mode_ = 0;
};

/// A temporary HOME for the connector, with `ssh` confined to it. OpenSSH's
/// `ssh` takes `~` from the account database, not from $HOME, so an `ssh`
/// wrapper first on PATH gives the real one `-F <home>/.ssh/config`; that
/// config records known hosts under the temporary home and then includes the
/// system's defaults. HOME and PATH are restored, and the directory removed,
/// on destruction.
class SshTestHome {
 public:
  SshTestHome();

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path known_hosts() const { return path() / ".ssh" / "known_hosts"; }

  /// Appends one line to the known-hosts file.
  void add_known_host(const std::string& line) const;

 private:
  TempDir dir_;
  std::string outer_path_;
  ScopedEnv home_;
  ScopedEnv path_;
};

}  // namespace norvane::testing
