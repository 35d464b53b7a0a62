// The password login over libssh.
#include <libssh/libssh.h>

#include <algorithm>
#include <array>

#include "norvane/credentials/password_login.h"
#include "norvane/process/ssh_options.h"
#include "norvane/text/unicode.h"

namespace norvane::credentials {
namespace {


// Falls back to a fixed phrase when the library has no message, so every LoginError built from it
// ends with some detail.
std::string error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "no detail from the SSH library";
}

/// "host" for port 22, else "[host]:port", as known-hosts files write it.
std::string host_entry_name(const LoginTarget& target) {
  // For example, host "h" on port 2222 gives "[h]:2222"; the name is used in the connect and host
  // key error texts.
  if (target.port == process::DEFAULT_SSH_PORT) return target.host;
  return "[" + target.host + "]:" + std::to_string(target.port);
}

// Turns any option the library rejects into a LoginError of stage Connect and kind
// "SshOptionError" naming the option, so configure stops at the first refusal.
void set_option(ssh_session session, ssh_options_e option, const void* value, const char* name) {
  if (ssh_options_set(session, option, value) != SSH_OK) {
    throw LoginError(LoginStage::Connect, "SshOptionError",
                     std::string("cannot set the SSH option ") + name + ": " + error_text(session));
  }
}

// For example, 1500 ms gives 1 second and 500000 microseconds. Each phase sets it again, so the
// session always waits with the limit of the phase that set it last.
void set_timeout(ssh_session session, std::chrono::milliseconds limit) {
  // Whole seconds and the rest in microseconds: the library adds the two.
  const long seconds = static_cast<long>(limit.count() / 1000);
  const long microseconds = static_cast<long>((limit.count() % 1000) * 1000);
  set_option(session, SSH_OPTIONS_TIMEOUT, &seconds, "TIMEOUT");
  set_option(session, SSH_OPTIONS_TIMEOUT_USEC, &microseconds, "TIMEOUT_USEC");
}

// Fits the limit into the int that ssh_channel_poll_timeout takes: negative counts become 0 and
// counts above 1,000,000,000 ms are capped, so the cast cannot overflow.
int to_milliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 1'000'000'000));
}

/// Owns one channel; closes and frees it.
class Channel {
 public:
  // A null result from ssh_channel_new is kept as it is: run checks get() and throws, and the
  // destructor skips the close and free.
  explicit Channel(ssh_session session) : channel_(ssh_channel_new(session)) {}
  ~Channel() {
    if (channel_ == nullptr) return;
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ssh_channel get() const { return channel_; }

 private:
  ssh_channel channel_;
};

/// Reads one stream of the channel to its end; each wait for data is bounded.
std::string read_to_end(ssh_session session, ssh_channel channel, bool is_stderr, std::chrono::milliseconds limit) {
  const char* name = is_stderr ? "standard error" : "standard output";
  std::string bytes;
  // Each poll reads at most this many of the waiting bytes, so a larger backlog is drained over
  // several turns of the loop.
  std::array<char, 16384> buffer{};
  for (;;) {
    // The number of bytes waiting, SSH_EOF once this stream has ended and is
    // drained, 0 when the wait ran out.
    const int available = ssh_channel_poll_timeout(channel, to_milliseconds(limit), is_stderr ? 1 : 0);
    if (available == SSH_EOF) return bytes;
    if (available == SSH_ERROR) {
      throw LoginError(LoginStage::Command, "ChannelError",
                       std::string("cannot read the remote ") + name + ": " + error_text(session));
    }
    // A wait that runs out is not retried: a command that stays silent on this stream longer than
    // the output limit fails with kind "TimedOut".
    if (available == 0) {
      throw LoginError(LoginStage::Command, "TimedOut",
                       std::string("no remote ") + name + " within " + std::to_string(limit.count()) + " ms");
    }
    // Never asks for more than was reported waiting or than the buffer holds; e.g. 40000 waiting
    // bytes are read as 16384, 16384, then 7232.
    const auto wanted = static_cast<uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(available), buffer.size()));
    const int got = ssh_channel_read_nonblocking(channel, buffer.data(), wanted, is_stderr ? 1 : 0);
    if (got < 0) {
      throw LoginError(LoginStage::Command, "ChannelError",
                       std::string("cannot read the remote ") + name + ": " + error_text(session));
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

// `connected` is set only after ssh_connect succeeds, so the destructor disconnects only a live
// connection. `limits` is kept so that run can bound its waits after the constructor has returned.
struct PasswordLogin::Impl {
  ssh_session session = ssh_new();
  bool connected = false;
  LoginLimits limits;

  ~Impl() {
    if (session == nullptr) return;
    if (connected) ssh_disconnect(session);
    ssh_free(session);
  }

  void configure(const LoginTarget& target) {
    // A null session from ssh_new is reported here, before any option is set; the destructor then
    // returns early.
    if (session == nullptr) throw LoginError(LoginStage::Connect, "SshError", "cannot create an SSH session");
    // Out-of-range ports are refused before the library sees them; both 0 and 65536 give kind
    // "InvalidPort".
    if (target.port < 1 || target.port > 65535) {
      throw LoginError(LoginStage::Connect, "InvalidPort", "port " + std::to_string(target.port) + " is not a TCP port");
    }
    const int no = 0;
    const int yes = 1;
    const unsigned int port = static_cast<unsigned int>(target.port);
    const std::string known_hosts = target.known_hosts.string();
    // No configuration files: only what is set here applies.
    set_option(session, SSH_OPTIONS_PROCESS_CONFIG, &no, "PROCESS_CONFIG");
    set_option(session, SSH_OPTIONS_HOST, target.host.c_str(), "HOST");
    set_option(session, SSH_OPTIONS_PORT, &port, "PORT");
    set_option(session, SSH_OPTIONS_USER, target.user.c_str(), "USER");
    set_option(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str(), "KNOWNHOSTS");
    // No system-wide known-hosts file takes part, so target.known_hosts alone decides which host
    // keys are known.
    set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "GLOBAL_KNOWNHOSTS");
    // The password is the only method: no key files, no agent, nothing else.
    set_option(session, SSH_OPTIONS_PUBKEY_AUTH, &no, "PUBKEY_AUTH");
    set_option(session, SSH_OPTIONS_KBDINT_AUTH, &no, "KBDINT_AUTH");
    set_option(session, SSH_OPTIONS_GSSAPI_AUTH, &no, "GSSAPI_AUTH");
    set_option(session, SSH_OPTIONS_PASSWORD_AUTH, &yes, "PASSWORD_AUTH");
    set_option(session, SSH_OPTIONS_IDENTITY_AGENT, "none", "IDENTITY_AGENT");
  }

  void connect(const LoginTarget& target) {
    set_timeout(session, limits.connect);
    if (ssh_connect(session) != SSH_OK) {
      throw LoginError(LoginStage::Connect, "ConnectFailed",
                       "cannot connect to " + host_entry_name(target) + ": " + error_text(session));
    }
    // A failed connect leaves this false, so that session is freed without a disconnect.
    connected = true;
  }

  // Accept-new: an unknown host is recorded, a known one must match.
  void check_host_key(const LoginTarget& target) {
    const std::string name = host_entry_name(target);
    const std::string file = target.known_hosts.string();
    // Runs after connect, once the session has the server's key, and before authenticate, so a
    // refused key means the password is never sent.
    switch (ssh_session_is_known_server(session)) {
      case SSH_KNOWN_HOSTS_OK:
        return;
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        // Both answers mean the host has no entry yet, so its key is written to the known-hosts
        // file set in configure.
        if (ssh_session_update_known_hosts(session) != SSH_OK) {
          throw LoginError(LoginStage::Connect, "HostKeyError",
                           "cannot record the host key of " + name + " in " + file + ": " + error_text(session));
        }
        return;
      case SSH_KNOWN_HOSTS_CHANGED:
        throw LoginError(LoginStage::Connect, "HostKeyChanged",
                         "the host key of " + name + " differs from the one recorded in " + file);
      // A recorded key of another type is refused like a changed one, with the same kind
      // "HostKeyChanged".
      case SSH_KNOWN_HOSTS_OTHER:
        throw LoginError(LoginStage::Connect, "HostKeyChanged",
                         "the host key of " + name + " is of another type than the one recorded in " + file);
      case SSH_KNOWN_HOSTS_ERROR:
      default:
        throw LoginError(LoginStage::Connect, "HostKeyError",
                         "cannot check the host key of " + name + ": " + error_text(session));
    }
  }

  void authenticate(const LoginTarget& target, Secret password) {
    set_timeout(session, limits.authentication);
    const int answer = ssh_userauth_password(session, nullptr, password.c_str());
    // The secret is wiped right after the server's answer and before any throw below, so no error
    // path keeps the password in memory.
    password.clear();
    switch (answer) {
      case SSH_AUTH_SUCCESS:
        return;
      case SSH_AUTH_DENIED:
        throw LoginError(LoginStage::Password, "AuthenticationFailed",
                         "the server refused the password of " + target.user);
      // Only a refusal maps to stage Password; a partial success, where the server wants further
      // methods, and any other answer count as Connect failures.
      case SSH_AUTH_PARTIAL:
        throw LoginError(LoginStage::Connect, "AuthenticationIncomplete",
                         "the server wants more than a password from " + target.user);
      default:
        throw LoginError(LoginStage::Connect, "AuthenticationError",
                         "no answer to the password of " + target.user + ": " + error_text(session));
    }
  }
};

// Unlike the build without the library, which returns false.
bool ssh_library_available() noexcept { return true; }

PasswordLogin::PasswordLogin(const LoginTarget& target, Secret password, const LoginLimits& limits)
    : impl_(std::make_unique<Impl>()) {
  // The limits are stored first because connect and authenticate read them from Impl. If any later
  // step throws, the already built impl_ is destroyed, which disconnects and frees the session.
  impl_->limits = limits;
  impl_->configure(target);
  impl_->connect(target);
  impl_->check_host_key(target);
  impl_->authenticate(target, std::move(password));
}

PasswordLogin::~PasswordLogin() = default;

RemoteOutcome PasswordLogin::run(const std::string& command) {
  // The output limit replaces the authentication limit that was set in the constructor.
  ssh_session session = impl_->session;
  // Also bounds the wait for the exit status.
  set_timeout(session, impl_->limits.output);
  // The Channel closes and frees the channel on every exit from run, including the throws below.
  Channel channel(session);
  if (channel.get() == nullptr || ssh_channel_open_session(channel.get()) != SSH_OK) {
    throw LoginError(LoginStage::Command, "ChannelError", "cannot open a channel: " + error_text(session));
  }
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    throw LoginError(LoginStage::Command, "ChannelError", "cannot start the remote command: " + error_text(session));
  }
  RemoteOutcome outcome;
  // Standard output is read to its end before standard error is read, and the exit status is asked
  // for only after both have ended.
  outcome.stdout_text = text::replace_invalid_utf8(read_to_end(session, channel.get(), false, impl_->limits.output));
  outcome.stderr_text = text::replace_invalid_utf8(read_to_end(session, channel.get(), true, impl_->limits.output));
  outcome.exit_status = ssh_channel_get_exit_status(channel.get());
  // A negative value means no status was received within the session's output timeout.
  if (outcome.exit_status < 0) {
    throw LoginError(LoginStage::Command, "NoExitStatus", "the remote command ended without an exit status");
  }
  return outcome;
}

}  // namespace norvane::credentials
