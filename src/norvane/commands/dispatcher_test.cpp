#include "norvane/commands/dispatcher.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/commands/archive.h"
#include "norvane/json/convert.h"
#include "support/scoped_env.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json dispatch(const Json& command_type, const Json& payload) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<Json> { co_return co_await handle_command(command_type, payload); },
      boost::asio::use_future);
  loop.run();
  return result.get();
}

TEST(Dispatcher, RoutesByExactType) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());

  EXPECT_EQ(dispatch("shell", {{"command", "echo hi"}})["stdout"], "hi\n");
  const Json key = dispatch("get-public-key", Json::object());
  EXPECT_EQ(key["ok"], true);
  EXPECT_EQ(key["public_key_text"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_THROW(dispatch("ssh-run", {{"host", "h"}}), json::PayloadError);

  for (const Json& other : {Json("Shell"), Json("shell "), Json(nullptr), Json(5)}) {
    EXPECT_EQ(dispatch(other, Json::object()), unsupported_command(other));
  }
}

// Stand-ins for the programs that reach a cluster: each notes its name in a
// log; ssh and rsync then succeed, ssh-keygen hands over to the real one.
class PayloadShapes : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::TempDir bin_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path log_ = bin_.path() / "ran.log";
  testing::ScopedEnv path_env_ = stand_ins();

  testing::ScopedEnv stand_ins() {
    const std::string note = "echo \"$(basename \"$0\")\" >> '" + log_.string() + "'\n";
    testing::write_script(bin_.path(), "ssh", note);
    testing::write_script(bin_.path(), "rsync", note);
    testing::write_script(bin_.path(), "ssh-keygen", note + "PATH=${PATH#*:} exec ssh-keygen \"$@\"\n");
    return testing::path_with_first(bin_.path());
  }

  std::vector<std::string> programs_run() {
    std::vector<std::string> names;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) names.push_back(line);
    fs::remove(log_);
    return names;
  }
};

// Every command type against payload shapes that a relay should never send:
// each either leaves its handler (no reply; the connection ends) where the
// command's rules let that failure do so, or answers with the record those
// rules give, and then without running anything it should not.
TEST_F(PayloadShapes, EachCommandAnswersAsItsRulesSay) {
  const Json stage = {{"host", "h"}, {"user", "u"}, {"archive_name", "a.tar.gz"}, {"archive_b64", "Zm9v"},
                      {"remote_dir", "d"}};
  const Json fetch = {{"host", "h"}, {"user", "u"}, {"remote_path", "r"}};
  const Json bootstrap = {{"host", "127.0.0.1"}, {"user", "u"}, {"password", "pw"}, {"port", 1}};
  const auto with = [](Json payload, const char* field, const Json& value) {
    payload[field] = value;
    return payload;
  };
  const auto without = [](Json payload, const char* field) {
    payload.erase(field);
    return payload;
  };
  const auto archive_failure = [](const char* field) {
    return Json{{"ok", false},
                {"stage", FAILURE_STAGE},
                {"error", std::string("PayloadError: payload field ") + field + " is not a string"}};
  };
  const auto unforeseen = [](const char* field) {
    return Json{{"ok", false},
                {"reason", "connect_failed"},
                {"error", std::string("InvalidPayload: payload field ") + field + " is not a string"}};
  };
  const Json bootstrap_required = {{"ok", false},
                                   {"reason", "connect_failed"},
                                   {"error", "host, user and password are all required for bootstrap"}};
  const Json ran_nothing = Json::array();
  const Json leaves = "leaves the handler";

  const struct Case {
    const char* type;
    Json payload;
    Json answer;  // `leaves`, or the record
    Json ran;     // the stand-ins that ran, in order
  } cases[] = {
      // A payload that is not an object holds no fields.
      {"shell", Json::array({"echo", "hi"}),
       {{"ok", true}, {"returncode", 0}, {"stdout", ""}, {"stderr", ""}, {"command", ""}}, ran_nothing},
      {"shell", {{"command", 5}}, leaves, ran_nothing},
      {"shell", {{"timeout", "soon"}}, leaves, ran_nothing},
      {"ssh-run", Json::array(), leaves, ran_nothing},
      {"ssh-run", {{"host", "h"}, {"user", "u"}, {"command", Json::array({"ls"})}}, leaves, ran_nothing},
      {"rsync-upload", {{"local_path", 5}, {"remote_path", "r"}, {"host", "h"}, {"user", "u"}}, leaves, ran_nothing},
      {"rsync-download", {{"remote_path", "r"}, {"local_path", "l"}, {"host", "h"}}, leaves, ran_nothing},
      {"slurm-submit", {{"remote_script", nullptr}, {"host", "h"}, {"user", "u"}}, leaves, ran_nothing},

      // stage-archive: only an absent required field or an unconvertible port
      // or timeout leaves; a field of any other type is the failure record.
      {"stage-archive", with(stage, "host", 5), archive_failure("host"), ran_nothing},
      {"stage-archive", with(stage, "user", nullptr), archive_failure("user"), ran_nothing},
      {"stage-archive", with(stage, "archive_name", Json::array({"a.tar.gz"})), archive_failure("archive_name"),
       ran_nothing},
      {"stage-archive", with(stage, "archive_b64", 7), archive_failure("archive_b64"), ran_nothing},
      {"stage-archive", with(stage, "remote_dir", Json::object({{"path", "d"}})), archive_failure("remote_dir"),
       ran_nothing},
      {"stage-archive", with(stage, "cluster_name", 7),
       {{"ok", false}, {"stage", FAILURE_STAGE}, {"error", "PayloadError: payload field cluster_name is not a string"}},
       ran_nothing},
      {"stage-archive", without(stage, "remote_dir"), leaves, ran_nothing},
      {"stage-archive", without(with(stage, "host", 5), "archive_b64"), leaves, ran_nothing},
      {"stage-archive", with(with(stage, "host", 5), "timeout", "later"), leaves, ran_nothing},
      {"stage-archive", with(stage, "port", true), leaves, ran_nothing},
      {"stage-archive", Json::array(), leaves, ran_nothing},

      // fetch-archive: the same, and a remote_path that is not text leaves too.
      {"fetch-archive", with(fetch, "host", 5), archive_failure("host"), ran_nothing},
      {"fetch-archive", with(fetch, "user", Json::array()), archive_failure("user"), ran_nothing},
      {"fetch-archive", with(fetch, "remote_path", 5), leaves, ran_nothing},
      {"fetch-archive", without(with(fetch, "host", 5), "user"), leaves, ran_nothing},

      // bootstrap-passwordless-ssh: only an unconvertible port leaves.
      {"bootstrap-passwordless-ssh", with(bootstrap, "password", 123456), unforeseen("password"), ran_nothing},
      {"bootstrap-passwordless-ssh", with(bootstrap, "host", 5), unforeseen("host"), ran_nothing},
      {"bootstrap-passwordless-ssh", with(bootstrap, "user", Json::object()), unforeseen("user"), ran_nothing},
      {"bootstrap-passwordless-ssh", with(bootstrap, "cluster_name", 7), unforeseen("cluster_name"), ran_nothing},
      {"bootstrap-passwordless-ssh", Json::array({"127.0.0.1", "u", "pw"}), bootstrap_required, ran_nothing},
      {"bootstrap-passwordless-ssh", with(with(bootstrap, "password", 5), "port", "x"), leaves, ran_nothing},

      // get-public-key: a key that cannot be named leaves, as a key that
      // cannot be made does.
      {"get-public-key", {{"user", 5}}, leaves, ran_nothing},
      {"get-public-key", Json::array(), {{"ok", true}}, Json::array({"ssh-keygen"})},

      {"no-such-command", Json::array(), unsupported_command("no-such-command"), ran_nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload.dump());
    if (c.answer == leaves) {
      EXPECT_THROW(dispatch(c.type, c.payload), json::PayloadError);
    } else {
      try {
        const Json record = dispatch(c.type, c.payload);
        if (c.answer.size() == 1) {
          EXPECT_EQ(record.at("ok"), c.answer.at("ok")) << record.dump();
        } else {
          EXPECT_EQ(record, c.answer);
        }
      } catch (const std::exception& failure) {
        ADD_FAILURE() << "no record: " << failure.what();
      }
    }
    EXPECT_EQ(Json(programs_run()), c.ran);
  }
  // The key of a payload without fields is the default identity's.
  EXPECT_TRUE(fs::exists(home_.path() / ".ssh/norvane/id_ed25519_halde-a40730a61938.pub"));
}

TEST(Dispatcher, SshEventsBracketOnlyClusterCommands) {
  EXPECT_TRUE(is_ssh_command("ssh-run"));
  EXPECT_FALSE(is_ssh_command("shell"));
  EXPECT_FALSE(is_ssh_command("get-public-key"));
}

}  // namespace
}  // namespace norvane::commands
