/*
 * Checks the namespace derivation against fixed values and file-name safety, then the creation,
 * reuse, modes and failures of key files under a temporary HOME. The KeyFiles fixture pins HOME
 * and LOGNAME. fake_generator puts a script named ssh-keygen first on PATH; the script logs its
 * arguments and writes both files. Tests that skip it run the real generator, and the ScopedEnv it
 * returns must stay alive for the fake to be found.
 */
#include "norvane/credentials/keys.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "norvane/json/convert.h"
#include "support/scoped_env.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;
using detail::credential_namespace;
using std::nullopt;
using testing::ScopedEnv;
using testing::TempDir;

// Each digest depends on the exact trimmed, lowered parts joined by "|", so changing a case's
// inputs changes its expected value. The slug alone comes from the first surviving part.
TEST(CredentialNamespace, WorkedValues) {
  using Text = std::optional<std::string>;
  const struct {
    Text cluster, user, host;
    std::string expected;
  } cases[] = {
      {"Cluster A", " u123 ", nullopt, "cluster-a-caff7f1fce16"},
      {"  ", "u123", "node1", "u123-c12710742c69"},
      {"+++", "u123", nullopt, "resource-c5c0d5b15e5f"},
      {"abcdefghijklmnopqrstuvw x", "u1", nullopt, "abcdefghijklmnopqrstuvw--53c111ce20b0"},
      {"halde", nullopt, nullopt, "halde-a40730a61938"},
      {nullopt, nullopt, nullopt, "unscoped"},
      // Empty and white-space-only inputs are dropped like absent ones.
      {"", "", "\t\n", "unscoped"},
      {nullopt, "u123", "node1", "u123-c12710742c69"},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_namespace(c.cluster, c.user, c.host), c.expected);
}

TEST(CredentialNamespace, CaseAndSurroundingSpaceDoNotMatter) {
  // Case is folded and surrounding white space is trimmed before hashing, so both calls must give
  // one namespace.
  const auto reference = credential_namespace("Halde", "Alice", "Login.Example.org");
  EXPECT_EQ(credential_namespace("  HALDE\t", "alice\xE3\x80\x80", "login.example.org"), reference);
  // Unicode lower case, U+0130 included: "İ" and "i̇" are one identity.
  EXPECT_EQ(credential_namespace("\xC4\xB0zmir"), credential_namespace("i\xCC\x87zmir"));
}

TEST(CredentialNamespace, AnyTextGivesASafeFileName) {
  // At most 24 slug characters from [a-z0-9-], then a dash and 12 hex digits, so no slash, dot or
  // shell character can reach the key file name.
  const std::regex shape("[a-z0-9-]{1,24}-[0-9a-f]{12}");
  for (const std::string cluster : {"Gr\xC3\xBC\xC3\x9F Gott/../x", "a\x01\n\x7F" "b", "\xE6\x9D\xB1\xE4\xBA\xAC", "../../etc",
                                    "$(rm -rf ~)"}) {
    const auto result = credential_namespace(cluster, "u");
    EXPECT_TRUE(std::regex_match(result, shape)) << result;
  }
  // A name with no ASCII letter or digit gets the resource slug and is told apart only by its
  // digest.
  EXPECT_EQ(credential_namespace("\xE6\x9D\xB1\xE4\xBA\xAC").substr(0, 9), "resource-");
}

class KeyFiles : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir bin_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Pins the login name that ends each key comment, as the expected comment
  // norvane-halde-a40730a61938-tester shows.
  ScopedEnv login_env_{"LOGNAME", "tester"};
  fs::path key_dir_ = home_.path() / ".ssh" / "norvane";
  // halde-a40730a61938 is the namespace of the default identity: cluster halde with empty user and
  // host.
  fs::path private_key_ = key_dir_ / "id_ed25519_halde-a40730a61938";
  fs::path public_key_ = key_dir_ / "id_ed25519_halde-a40730a61938.pub";
  fs::path generator_log_ = bin_.path() / "ssh-keygen.log";

  // Masking with 07777 keeps the setuid, setgid and sticky bits along with the permissions and
  // drops the file type.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // A stand-in generator that records its arguments, one per line, and writes
  // both files the way the real one does.
  ScopedEnv fake_generator(int status = 0) {
    // $4 is the path after -f, since the arguments begin -t type -f path. The public line gets
    // surrounding spaces so that trimming can be observed.
    testing::write_script(bin_.path(), "ssh-keygen",
                          "printf '%s\\n' \"$@\" > '" + generator_log_.string() + "'\n" +
                              "echo PRIVATE > \"$4\"; echo ' ssh-ed25519 AAAAfake c ' > \"$4.pub\"\n" + "exit " +
                              std::to_string(status) + "\n");
    // The returned ScopedEnv keeps bin_ first on PATH only while the caller holds it.
    return testing::path_with_first(bin_.path());
  }

  static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }
};

TEST_F(KeyFiles, CreatesThePairWithItsModes) {
  const KeyPaths paths = ensure_local_ssh_key();
  EXPECT_EQ(paths.private_key, private_key_.string());
  EXPECT_EQ(paths.public_key, public_key_.string());
  EXPECT_EQ(mode_of(key_dir_), 0700u);
  EXPECT_EQ(mode_of(private_key_), 0600u);
  EXPECT_EQ(mode_of(public_key_), 0644u);

  std::ifstream in(public_key_);
  std::string type, data, comment;
  in >> type >> data >> comment;
  EXPECT_EQ(type, "ssh-ed25519");
  EXPECT_EQ(comment, "norvane-halde-a40730a61938-tester");
}

// The pre-made pair keeps its 0640 private mode and the generator never runs, but the directory
// goes from 0755 back to 0700.
TEST_F(KeyFiles, ExistingPairIsLeftAloneButTheDirectoryModeIsReset) {
  fs::create_directories(key_dir_);
  ::chmod(key_dir_.c_str(), 0755);
  write(private_key_, "mine");
  write(public_key_, "mine.pub");
  ::chmod(private_key_.c_str(), 0640);
  auto path = fake_generator();

  ensure_local_ssh_key();
  EXPECT_FALSE(fs::exists(generator_log_)) << "the generator ran";
  EXPECT_EQ(mode_of(key_dir_), 0700u);
  EXPECT_EQ(mode_of(private_key_), 0640u);
}

// With the public file missing, the generator runs with the logged arguments, and modes are
// applied afterwards to the regenerated pair.
TEST_F(KeyFiles, OnlyThePrivateFileRunsTheGeneratorForThatPath) {
  fs::create_directories(key_dir_);
  write(private_key_, "old");
  auto path = fake_generator();

  ensure_local_ssh_key("halde", "ed25519", "", "");
  std::ifstream log(generator_log_);
  std::vector<std::string> arguments;
  for (std::string line; std::getline(log, line);) arguments.push_back(line);
  const std::vector<std::string> expected = {
      "-t", "ed25519", "-f", private_key_.string(), "-N", "", "-C", "norvane-halde-a40730a61938-tester"};
  EXPECT_EQ(arguments, expected);
  EXPECT_EQ(mode_of(private_key_), 0600u);
  EXPECT_EQ(mode_of(public_key_), 0644u);
}

// There is no fake on PATH: the real ssh-keygen asks about overwriting, reads end of file from
// /dev/null and exits non-zero, so the old private file survives.
TEST_F(KeyFiles, RealGeneratorRefusesToOverwriteWithoutAnAnswer) {
  // The overwrite question gets end of file instead of waiting for a terminal.
  fs::create_directories(key_dir_);
  write(private_key_, "old");
  EXPECT_THROW(ensure_local_ssh_key(), std::runtime_error);
  std::ifstream in(private_key_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "old");
}

TEST_F(KeyFiles, Failures) {
  {
    // A generator exit status of 1 becomes runtime_error.
    auto path = fake_generator(1);
    EXPECT_THROW(ensure_local_ssh_key(), std::runtime_error);
  }
  {
    ScopedEnv no_generator("PATH", bin_.path().string() + "/missing");
    // The failing fake still wrote both default files before exiting 1, so cluster "other" is
    // needed to reach the generator again; with no ssh-keygen to be found, the run fails with
    // system_error.
    EXPECT_THROW(ensure_local_ssh_key("other"), std::system_error);
  }
  write(home_.path() / "file", "");
  // When HOME names a file, creating the key directory fails.
  ScopedEnv home_is_a_file("HOME", (home_.path() / "file").string());
  EXPECT_THROW(ensure_local_ssh_key(), std::system_error);
}

// An empty object means the default identity, and the fake's space-padded public line comes back
// trimmed.
TEST_F(KeyFiles, GetPublicKeyReportsPathsTextAndMessages) {
  auto path = fake_generator();
  const auto result = get_public_key_local(json::Json::object());
  const json::Json expected = {
      {"ok", true},
      {"private_key", private_key_.string()},
      {"public_key", public_key_.string()},
      {"public_key_text", "ssh-ed25519 AAAAfake c"},
      {"messages",
       {"[ssh] Connector SSH key ready.", "[ssh] private key: " + private_key_.string(),
        "[ssh] public key : " + public_key_.string(),
        "[ssh] If automatic bootstrap fails, copy the public key text into your cluster SSH key portal."}},
  };
  EXPECT_EQ(result, expected);
}

TEST_F(KeyFiles, PayloadIdentity) {
  auto path = fake_generator();
  // A null cluster and user become empty rather than their defaults, so every part is dropped and
  // the file is id_ed25519_unscoped; port plays no part in the identity.
  const auto unscoped = get_public_key_local({{"cluster_name", nullptr}, {"user", nullptr}, {"port", 22}});
  EXPECT_EQ(unscoped["private_key"], (key_dir_ / "id_ed25519_unscoped").string());
  const auto scoped = get_public_key_local({{"cluster_name", "Cluster A"}, {"user", " u123 "}});
  EXPECT_EQ(scoped["private_key"], (key_dir_ / "id_ed25519_cluster-a-caff7f1fce16").string());

  // Non-text identity values throw before any key is made.
  EXPECT_THROW(get_public_key_local({{"cluster_name", 5}}), json::PayloadError);
  EXPECT_THROW(get_public_key_local({{"host", json::Json::array()}}), json::PayloadError);
  // A payload that is not an object holds no fields: the default identity.
  EXPECT_EQ(get_public_key_local("halde")["private_key"], (key_dir_ / "id_ed25519_halde-a40730a61938").string());
}

}  // namespace
}  // namespace norvane::credentials
