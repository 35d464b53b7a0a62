// Every command type on arbitrary payloads, and the payload field conversions
// under them.
//
// An input is a first line naming the command type, optionally followed by
// the outcomes of its program runs in turn (an exit status, or "T" for a run
// that times out; 0 once they are used up), then the payload's JSON text.
// Without a line break the whole input is the type and the payload is absent.
//
// No program ever starts: every run goes to a recorder, which answers
// ssh-keygen by writing a stand-in key pair. The build has no SSH client
// library, so the password bootstrap never logs in anywhere.
//
// Properties:
//  - a handler fails (throws) where the command's rules make the failure
//    leave it: an absent required field, an unconvertible port or timeout,
//    and for "fetch-archive" a remote_path that is not text;
//  - it fails nowhere else, except that "shell", "ssh-run", "rsync-upload",
//    "rsync-download" and "slurm-submit" catch nothing: a field that cannot
//    name their program's arguments or key (not text, holding NUL, or a
//    destination that ssh could misread) leaves them too, and
//    "get-public-key" lets a key that cannot be named leave;
//  - every other outcome is a record of the command's shape;
//  - no bootstrap record depends on the password.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.h"
#include "norvane/commands/archive.h"
#include "norvane/commands/dispatcher.h"
#include "norvane/commands/shell.h"
#include "norvane/credentials/password_login.h"
#include "norvane/json/convert.h"
#include "norvane/json/wire.h"
#include "norvane/process/runner.h"
#include "norvane/process/ssh_options.h"

namespace {

namespace fs = std::filesystem;
namespace json = norvane::json;
namespace process = norvane::process;
using json::Json;
using norvane::fuzz::check;

// ---------------------------------------------------------------------------
// The recorder that answers every program run.

struct Recorder {
  std::mutex mutex;
  std::vector<std::optional<int>> outcomes;  // nothing: a time-out
  std::size_t next = 0;
  std::vector<std::vector<std::string>> runs;  // ssh-keygen's not included
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "the stand-in key pair can be written");
}

process::RunOutcome record_run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds>) {
  const std::string& program = argv.front();
  if (program == "ssh-keygen") {
    const auto file = std::find(argv.begin(), argv.end(), "-f");
    check(file != argv.end() && file + 1 != argv.end(), "ssh-keygen is told the key file");
    write_file(file[1], "stand-in private key\n");
    write_file(file[1] + ".pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFuzzStandInKey norvane-fuzz\n");
    return {};
  }
  check(program == "bash" || program == "ssh" || program == "rsync", "only bash, ssh and rsync run");
  if (program == "ssh" || program == "rsync") {
    const auto end = std::find(argv.begin(), argv.end(), "--");
    check(end != argv.end(), "ssh's and rsync's options are ended before what the payload names");
    check(std::none_of(argv.begin() + 1, end, [](const std::string& a) { return a.find('@') != std::string::npos; }),
          "no destination stands among the options");
  }
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.runs.push_back(argv);
  const std::optional<int> outcome = r.next < r.outcomes.size() ? r.outcomes[r.next] : std::optional<int>(0);
  ++r.next;
  if (!outcome) return process::RunOutcome{true, -1, {}, {}};
  return process::RunOutcome{false, *outcome, {}, {}};
}

// ---------------------------------------------------------------------------
// What each command's rules say about its payload.

enum class Family {
  Runner,      // catches nothing: shell, ssh-run, rsync-upload, rsync-download, slurm-submit
  Archive,     // stage-archive, fetch-archive: failures after step 1 are records
  Bootstrap,   // only an unconvertible port leaves
  PublicKey,   // get-public-key: a key that cannot be made leaves
  Unsupported,
};

struct Rules {
  std::string_view type;
  Family family;
  std::vector<std::string_view> required;  // text fields without a default
  std::vector<std::string_view> optional_text;
  std::vector<std::string_view> integers;
  bool identity;  // reads cluster_name, user and host for a key
};

const std::vector<Rules>& all_rules() {
  static const std::vector<Rules> rules = {
      {"shell", Family::Runner, {}, {"command"}, {"timeout"}, false},
      {"ssh-run", Family::Runner, {"host", "user", "command"}, {}, {"port", "timeout"}, true},
      {"rsync-upload", Family::Runner, {"local_path", "remote_path", "host", "user"}, {}, {"port", "timeout"}, true},
      {"rsync-download", Family::Runner, {"remote_path", "local_path", "host", "user"}, {}, {"port", "timeout"}, true},
      {"slurm-submit", Family::Runner, {"remote_script", "host", "user"}, {}, {"port", "timeout"}, true},
      {"stage-archive",
       Family::Archive,
       {"host", "user", "archive_name", "archive_b64", "remote_dir"},
       {},
       {"port", "timeout"},
       true},
      {"fetch-archive", Family::Archive, {"host", "user", "remote_path"}, {}, {"port", "timeout"}, true},
      {"bootstrap-passwordless-ssh", Family::Bootstrap, {}, {"host", "user", "password"}, {"port"}, true},
      {"get-public-key", Family::PublicKey, {}, {}, {}, true},
  };
  return rules;
}

const Rules& rules_of(std::string_view type) {
  static const Rules unsupported{"", Family::Unsupported, {}, {}, {}, false};
  for (const Rules& rules : all_rules()) {
    if (rules.type == type) return rules;
  }
  return unsupported;
}

bool convertible(const Json& value) {
  try {
    json::to_integer(value, "field");
    return true;
  } catch (const json::PayloadError&) {
    return false;
  }
}

struct Verdict {
  bool must_leave = false;  // the rules make the failure leave the handler
  bool may_leave = false;   // the handler catches nothing, and a field cannot be used
};

Verdict judge(const Rules& rules, const Json& payload) {
  Verdict verdict;
  for (const auto field : rules.required) {
    if (json::find_member(payload, field) == nullptr) verdict.must_leave = true;
  }
  for (const auto field : rules.integers) {
    const Json* value = json::find_member(payload, field);
    if (value != nullptr && !convertible(*value)) verdict.must_leave = true;
  }
  const Json* remote_path = json::find_member(payload, "remote_path");
  if (rules.type == "fetch-archive" && remote_path != nullptr && !remote_path->is_string()) verdict.must_leave = true;

  const auto unusable_text = [&](std::string_view field) {
    const Json* value = json::find_member(payload, field);
    return value != nullptr &&
           (!value->is_string() || value->get_ref<const std::string&>().find('\0') != std::string::npos);
  };
  const auto unusable_identity = [&](std::string_view field) {
    const Json* value = json::find_member(payload, field);
    return value != nullptr && !value->is_string() && !value->is_null();
  };
  if (rules.family == Family::Runner) {
    for (const auto field : rules.required) verdict.may_leave |= unusable_text(field);
    for (const auto field : rules.optional_text) verdict.may_leave |= unusable_text(field);
    if (rules.identity) verdict.may_leave |= unusable_identity("cluster_name");
    const Json* host = json::find_member(payload, "host");
    const Json* user = json::find_member(payload, "user");
    if (rules.identity && host != nullptr && user != nullptr && host->is_string() && user->is_string()) {
      try {
        norvane::process::check_ssh_destination(user->get_ref<const std::string&>(),
                                                  host->get_ref<const std::string&>());
      } catch (const json::PayloadError&) {
        verdict.may_leave = true;
      }
    }
  }
  if (rules.family == Family::PublicKey) {
    for (const auto field : {"cluster_name", "user", "host"}) verdict.may_leave |= unusable_identity(field);
  }
  verdict.may_leave |= verdict.must_leave;
  return verdict;
}

// ---------------------------------------------------------------------------
// Running a command and checking its record.

Json dispatch(const Json& type, const Json& payload) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  std::optional<Json> record;
  boost::asio::co_spawn(loop, norvane::commands::handle_command(type, payload),
                        [&](std::exception_ptr error, Json result) {
                          failure = error;
                          if (!error) record = std::move(result);
                        });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  check(record.has_value(), "the handler ended");
  return std::move(*record);
}

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool one_of(const Json& value, std::initializer_list<std::string_view> texts) {
  if (!value.is_string()) return false;
  for (const auto text : texts) {
    if (value.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

const std::vector<std::string> RESULT_KEYS = {"ok", "returncode", "stdout", "stderr", "command"};
const std::vector<std::string> STEP_KEYS = {"ok", "returncode", "stdout", "stderr", "command", "stage"};
const std::vector<std::string> FAILURE_KEYS = {"ok", "stage", "error"};

void check_result_record(const Json& record) {
  check(record["ok"] == (record["returncode"] == 0), "ok is true exactly when the exit status is 0");
  for (const auto* text : {"stdout", "stderr", "command"}) check(record[text].is_string(), "outputs are text");
}

void check_record(const Rules& rules, const Json& type, const Json& record, std::size_t runs) {
  check(record.is_object(), "a record is an object");
  const Json* ok = json::find_member(record, "ok");
  check(ok != nullptr && ok->is_boolean(), "a record carries ok");
  const auto keys = keys_of(record);
  switch (rules.family) {
    case Family::Runner: {
      std::vector<std::string> expected = RESULT_KEYS;
      if (rules.type == "slurm-submit") expected.insert(expected.end(), {"jobid", "submitted"});
      check(keys == expected, "a process record has its fields in order");
      check_result_record(record);
      check(runs <= 1, "one program ran at most (none when the time-out had expired before)");
      break;
    }
    case Family::Archive:
      if (keys == FAILURE_KEYS) {
        check(record["ok"] == false && record["stage"] == norvane::commands::FAILURE_STAGE, "the failure record");
        const std::string& error = record["error"].get_ref<const std::string&>();
        if (error.starts_with("PayloadError: ")) check(runs == 0, "a field that is not text stops every step");
      } else if (rules.type == "fetch-archive" && record["ok"] == true) {
        check(keys == std::vector<std::string>{"ok", "stage", "archive_name", "archive_b64", "stdout", "stderr"},
              "the success record");
        check(record["stage"] == "fetch_archive" && record["archive_name"] == "outputs.tar.gz", "the success record");
      } else {
        check(keys == STEP_KEYS, "a step record is a process record with its stage");
        check_result_record(record);
        if (rules.type == "fetch-archive") {
          check(record["stage"] == "rsync_remote_outputs" && record["ok"] == false, "the failed download");
        } else {
          check(one_of(record["stage"], {"mkdir_remote_dir", "rsync_archive", "extract_archive"}), "a stage");
          check(record["ok"] == false || record["stage"] == "extract_archive", "only the extraction ends a success");
        }
      }
      break;
    case Family::Bootstrap:
      check(keys.size() >= 3 && keys[1] == "reason", "a bootstrap record carries its reason second");
      check(one_of(record["reason"], {"connect_failed", "ssh_library_missing", "install_failed"}),
            "without the library a bootstrap ends before it contacts anything");
      check(runs == 0, "nothing but the key generator runs before a login");
      break;
    case Family::PublicKey:
      check(keys == std::vector<std::string>{"ok", "private_key", "public_key", "public_key_text", "messages"},
            "the public key record");
      check(record["ok"] == true, "a public key record is ok");
      break;
    case Family::Unsupported:
      check(record == norvane::commands::unsupported_command(type), "an unsupported type is answered as such");
      break;
  }
}

void check_conversions(const Json& payload) {
  if (!payload.is_object()) return;
  for (const auto& [key, value] : payload.items()) {
    try {
      const int number = json::to_integer(value, key);
      if (value.is_number_integer()) check(value.get<long long>() == number, "an integer stays");
    } catch (const json::PayloadError&) {
    }
    try {
      const std::string text = json::text_field(payload, key, "");
      check(value.is_string() && text == value.get<std::string>(), "a string field is the string");
    } catch (const json::PayloadError&) {
      check(!value.is_string(), "a string field is read");
    }
  }
}

struct Input {
  std::string type;
  std::vector<std::optional<int>> outcomes;
  std::optional<Json> payload;  // nothing: the text does not parse
};

Input parse_input(std::string_view text) {
  Input input;
  const auto line_end = text.find('\n');
  const std::string_view first = text.substr(0, line_end);
  const auto blank = first.find(' ');
  input.type = std::string(first.substr(0, blank));
  std::string_view words = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
  while (!words.empty()) {
    const auto next = words.find(' ');
    const std::string word(words.substr(0, next));
    if (word == "T") {
      input.outcomes.emplace_back(std::nullopt);
    } else if (!word.empty() && word.size() < 4 && word.find_first_not_of("0123456789") == std::string::npos) {
      input.outcomes.emplace_back(std::stoi(word));
    }
    words = next == std::string_view::npos ? std::string_view() : words.substr(next + 1);
  }
  if (line_end == std::string_view::npos) {
    input.payload = Json::object();
  } else if (auto payload = json::parse(text.substr(line_end + 1))) {
    input.payload = std::move(*payload);
  }
  return input;
}

/// Runs one command; the record, or nothing when the handler failed (after
/// checking that it was allowed to).
std::optional<Json> run_command(const Rules& rules, const Input& input, const Json& payload) {
  {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    r.outcomes = input.outcomes;
    r.next = 0;
    r.runs.clear();
  }
  const Verdict verdict = judge(rules, payload);
  const Json type(input.type);
  Json record;
  try {
    record = dispatch(type, payload);
  } catch (const json::PayloadError&) {
    check(verdict.may_leave, "a payload fault left a handler that must answer it with a record");
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    check(verdict.may_leave && !verdict.must_leave, "only a handler that catches nothing lets a bad argument leave");
    return std::nullopt;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    check(false, "no other failure leaves a handler when every program run succeeds");
  }
  check(!verdict.must_leave, "an absent required field or an unconvertible number gave a record");
  check_record(rules, type, record, recorder().runs.size());
  return record;
}

fs::path& fuzz_home() {
  static fs::path home;
  return home;
}

void remove_home() {
  std::error_code ignored;
  fs::remove_all(fuzz_home(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (norvane::credentials::ssh_library_available()) {
    std::fprintf(stderr, "payload_fuzz needs a build without the SSH client library: a bootstrap would log in\n");
    std::abort();
  }
  // Keys land in a home of the run's own.
  std::string home = (fs::temp_directory_path() / "norvane-payload-fuzz-XXXXXX").string();
  check(::mkdtemp(home.data()) != nullptr, "a temporary home");
  fuzz_home() = home;
  ::setenv("HOME", home.c_str(), 1);
  std::atexit(remove_home);
  process::detail::set_run_stand_in(record_run);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Input input = parse_input(norvane::fuzz::as_text(data, size));
  if (!input.payload) return 0;
  const Json& payload = *input.payload;
  check_conversions(payload);

  const Rules& rules = rules_of(input.type);
  const std::optional<Json> record = run_command(rules, input, payload);

  const Json* password = json::find_member(payload, "password");
  if (record && rules.family == Family::Bootstrap && password != nullptr && password->is_string() &&
      !password->get_ref<const std::string&>().empty()) {
    Json other = payload;
    other["password"] = "another password";
    const std::optional<Json> again = run_command(rules, input, other);
    check(again == record, "a bootstrap record does not depend on the password");
  }
  return 0;
}
