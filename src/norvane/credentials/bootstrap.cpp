#include "norvane/credentials/bootstrap.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "norvane/process/files.h"
#include "norvane/process/offload.h"
#include "norvane/process/runner.h"
#include "norvane/process/ssh_options.h"
#include "norvane/process/user.h"
#include "norvane/text/quote.h"
#include "norvane/text/unicode.h"

namespace norvane::credentials {
namespace {

using json::Json;

constexpr auto VERIFY_TIMEOUT = std::chrono::seconds(25);
constexpr std::string_view VERIFY_TIMED_OUT = "verify timed out";
constexpr std::string_view VERIFY_COMMAND = "hostname && whoami && date";
constexpr std::string_view FIELDS_REQUIRED = "host, user and password are all required for bootstrap";

Json record(bool ok, std::string_view reason) {
  Json result;
  result["ok"] = ok;
  result["reason"] = reason;
  return result;
}

void add_key_paths(Json& result, const KeyPaths& key) {
  result["private_key"] = key.private_key;
  result["public_key"] = key.public_key;
}

/// A record with "{kind}: {message}" as `error`, and the key paths.
Json failure(std::string_view reason, const std::string& kind, const std::string& message, const KeyPaths& key) {
  Json result = record(false, reason);
  result["error"] = kind + ": " + message;
  add_key_paths(result, key);
  return result;
}

/// The kind word of a failure that the procedure did not foresee.
std::string kind_of(std::exception_ptr error, std::string& message) {
  try {
    std::rethrow_exception(error);
  } catch (const LoginError& e) {
    message = e.what();
    return e.kind();
  } catch (const json::PayloadError& e) {
    message = e.what();
    return "InvalidPayload";
  } catch (const std::system_error& e) {
    message = e.what();
    return "OSError";
  } catch (const std::exception& e) {
    message = e.what();
    return "Error";
  } catch (...) {
    message = "unknown failure";
    return "Error";
  }
}

Json unforeseen_failure(std::exception_ptr error) {
  std::string message;
  const std::string kind = kind_of(std::move(error), message);
  Json result = record(false, BOOTSTRAP_CONNECT_FAILED);
  result["error"] = kind + ": " + message;
  return result;
}

/// The public key file's text without surrounding white space; nothing, with
/// `why` set, when it cannot be read as UTF-8 text.
std::optional<std::string> read_public_key(const std::string& path, std::string& why) {
  const auto fail = [&](const std::string& what) {
    why = what;
    return std::nullopt;
  };
  std::string bytes;
  try {
    process::File file = process::open_for_reading(path);
    char buffer[4096];
    while (const std::size_t got = file.read(buffer, sizeof buffer)) bytes.append(buffer, got);
  } catch (const std::system_error& failure) {
    return fail(failure.what());
  }
  if (text::replace_invalid_utf8(bytes) != bytes) return fail(path + " is not UTF-8 text");
  return text::trim_white_space(bytes);
}

/// True for a field that counts as empty: absent, null or empty text. Any
/// other value, text of blanks included, is present.
bool is_empty(const Json& payload, std::string_view field) {
  const Json* value = json::find_member(payload, field);
  return value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

}  // namespace

namespace detail {

std::string installation_script(std::string_view public_key_text) {
  const std::string key = text::shell_quote(public_key_text);
  return "set -e\n"
         "mkdir -p ~/.ssh && chmod 700 ~/.ssh\n"
         "touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys\n"
         "grep -Fqx " + key + " ~/.ssh/authorized_keys || echo " + key + " >> ~/.ssh/authorized_keys\n"
         "echo OK\n";
}

Json bootstrap_passwordless_ssh_sync(const std::string& host, const std::string& user, int port, Secret password,
                                     const std::string& cluster_name, const LoginLimits& limits) {
  const KeyPaths key = ensure_local_ssh_key(cluster_name, "ed25519", user, host);

  std::string why;
  const std::optional<std::string> public_key_text = read_public_key(key.public_key, why);
  if (!public_key_text) {
    Json result = record(false, BOOTSTRAP_INSTALL_FAILED);
    result["error"] = "could not read public key: " + why;
    add_key_paths(result, key);
    return result;
  }

  if (!ssh_library_available()) {
    Json result = failure(BOOTSTRAP_SSH_LIBRARY_MISSING, "SshLibraryMissing",
                          "this connector was built without an SSH client library", key);
    result["public_key_text"] = *public_key_text;
    result["messages"] = Json::array({
        "[auth] This Connector build cannot do password bootstrap (the SSH library is missing).",
        "[auth] Register the public key below with your resource, then Check SSH Access.",
        *public_key_text,
    });
    return result;
  }

  // The key login check below hands user and host to ssh: refuse anything
  // that ssh could read as something else before the password goes anywhere.
  try {
    process::check_ssh_destination(user, host);
  } catch (const json::PayloadError& e) {
    return failure(BOOTSTRAP_CONNECT_FAILED, "InvalidDestination", e.what(), key);
  }

  RemoteOutcome installed;
  {
    const LoginTarget target{host, port, user, process::home_directory() / ".ssh" / "known_hosts"};
    std::optional<PasswordLogin> login;
    try {
      login.emplace(target, std::move(password), limits);
    } catch (const LoginError& e) {
      const bool refused = e.stage() == LoginStage::Password;
      return failure(refused ? BOOTSTRAP_PASSWORD_AUTH_FAILED : BOOTSTRAP_CONNECT_FAILED, e.kind(), e.what(), key);
    }
    try {
      installed = login->run(installation_script(*public_key_text));
    } catch (const LoginError& e) {
      return failure(BOOTSTRAP_INSTALL_FAILED, e.kind(), e.what(), key);
    }
  }  // the connection closes here, before the key login check

  if (installed.exit_status != 0) {
    Json result = record(false, BOOTSTRAP_INSTALL_FAILED);
    result["stdout"] = std::move(installed.stdout_text);
    result["stderr"] = std::move(installed.stderr_text);
    add_key_paths(result, key);
    return result;
  }

  // The key login exactly as every later command makes it; "--" ends ssh's
  // options before the destination.
  std::vector<std::string> argv = {"ssh", "-i", key.private_key, "-p", std::to_string(port)};
  argv.insert(argv.end(), process::SSH_BATCH_OPTIONS.begin(), process::SSH_BATCH_OPTIONS.end());
  argv.insert(argv.end(), {"--", user + "@" + host, std::string(VERIFY_COMMAND)});
  process::RunOutcome check = process::detail::run(argv, VERIFY_TIMEOUT, process::StdinMode::Null);

  if (check.timed_out) {
    Json result = record(false, BOOTSTRAP_VERIFY_FAILED);
    result["stdout"] = std::move(check.stdout_text);
    result["stderr"] = check.stderr_text.empty() ? std::string(VERIFY_TIMED_OUT) : std::move(check.stderr_text);
    add_key_paths(result, key);
    result["key_installed"] = true;
    return result;
  }

  const bool ok = check.returncode == 0;
  Json result = record(ok, ok ? BOOTSTRAP_OK : BOOTSTRAP_VERIFY_FAILED);
  result["returncode"] = check.returncode;
  result["stdout"] = std::move(check.stdout_text);
  result["stderr"] = std::move(check.stderr_text);
  add_key_paths(result, key);
  result["key_installed"] = true;
  result["messages"] = Json::array({
      "[auth] Connector bootstrap: public key installed on the resource.",
      "[auth] public key : " + key.public_key,
  });
  return result;
}

}  // namespace detail

boost::asio::awaitable<Json> bootstrap_passwordless_ssh_local(const Json& payload) {
  // The port comes first: an unconvertible one fails the handler whatever
  // the other fields hold. It is the only fault that leaves the handler.
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  if (is_empty(payload, "host") || is_empty(payload, "user") || is_empty(payload, "password")) {
    Json result = record(false, BOOTSTRAP_CONNECT_FAILED);
    result["error"] = FIELDS_REQUIRED;
    co_return result;
  }
  // A value that is not text can neither name the identity nor be sent as a
  // password: the unforeseen-failure record, before any key is made or any
  // host contacted. Its message names the field, never the value.
  Identity identity;
  Secret password;
  try {
    identity = identity_of(payload);
    password = Secret(json::text_of(json::required_field(payload, "password"), "password"));
  } catch (const json::PayloadError&) {
    co_return unforeseen_failure(std::current_exception());
  }

  auto work = [host = std::move(identity.host), user = std::move(identity.user), port,
               password = std::move(password), cluster_name = std::move(identity.cluster_name)]() mutable -> Json {
    try {
      return detail::bootstrap_passwordless_ssh_sync(host, user, port, std::move(password), cluster_name);
    } catch (...) {
      return unforeseen_failure(std::current_exception());
    }
  };
  co_return co_await process::offload(std::move(work));
}

}  // namespace norvane::credentials
