#pragma once
// A password login to an SSH server through the SSH client library, for
// running one command there. Only the password is offered (no key files, no
// agent), and the server's host key is checked against a known-hosts file with
// the rule of ssh's "StrictHostKeyChecking=accept-new".
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "norvane/credentials/secret.h"

namespace norvane::credentials {

/// The waits of a login and its command.
struct LoginLimits {
  /// The network connection, the server's greeting and the key exchange: the
  /// library bounds them with one wait.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  /// The server's answer to the password.
  std::chrono::milliseconds authentication{std::chrono::seconds(20)};
  /// Each wait for the remote command's output and its exit status.
  std::chrono::milliseconds output{std::chrono::seconds(30)};
};

/// Where a login failed.
enum class LoginStage {
  Connect,   ///< no connection, no SSH handshake, a refused host key, an auth error
  Password,  ///< the server refused the user name and password
  Command,   ///< the remote command could not be run or read
};

/// A failed login or remote command: a CamelCase kind word and a description.
/// Neither ever holds the password.
class LoginError : public std::runtime_error {
 public:
  LoginError(LoginStage stage, std::string kind, const std::string& message)
      : std::runtime_error(message), stage_(stage), kind_(std::move(kind)) {}
  LoginStage stage() const noexcept { return stage_; }
  const std::string& kind() const noexcept { return kind_; }

 private:
  LoginStage stage_;
  std::string kind_;
};

/// What a remote command gave: both outputs decoded as UTF-8 with each
/// invalid sequence replaced, and its exit status.
struct RemoteOutcome {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = 0;
};

/// The server and the account to log in to.
struct LoginTarget {
  std::string host;
  int port = 22;
  std::string user;
  /// Known-hosts file: an unknown host is added to it, a changed key refused.
  std::filesystem::path known_hosts;
};

/// True when this build has the SSH client library.
bool ssh_library_available() noexcept;

/// One authenticated SSH connection; closed on destruction.
class PasswordLogin {
 public:
  /// Connects, checks the host key and authenticates with `password`, which
  /// is wiped once the server has answered. Blocks. Throws LoginError.
  PasswordLogin(const LoginTarget& target, Secret password, const LoginLimits& limits = {});
  ~PasswordLogin();
  PasswordLogin(const PasswordLogin&) = delete;
  PasswordLogin& operator=(const PasswordLogin&) = delete;

  /// Runs `command` through the account's shell; reads standard output to its
  /// end, then standard error, then the exit status, each wait bounded by the
  /// output limit. Throws LoginError (stage Command).
  RemoteOutcome run(const std::string& command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::credentials
