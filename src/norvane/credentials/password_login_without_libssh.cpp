// A build without the SSH client library: there is no password login.
#include "norvane/credentials/password_login.h"

namespace norvane::credentials {

struct PasswordLogin::Impl {};

bool ssh_library_available() noexcept { return false; }

PasswordLogin::PasswordLogin(const LoginTarget&, Secret password, const LoginLimits&) {
  password.clear();
  throw LoginError(LoginStage::Connect, "SshLibraryMissing", "this connector was built without an SSH client library");
}

PasswordLogin::~PasswordLogin() = default;

RemoteOutcome PasswordLogin::run(const std::string&) {
  throw LoginError(LoginStage::Command, "SshLibraryMissing", "this connector was built without an SSH client library");
}

}  // namespace norvane::credentials
