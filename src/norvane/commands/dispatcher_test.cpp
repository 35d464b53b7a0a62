#include "norvane/commands/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/json/convert.h"
#include "support/scoped_env.h"

namespace norvane::commands {
namespace {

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

TEST(Dispatcher, SshEventsBracketOnlyClusterCommands) {
  EXPECT_TRUE(is_ssh_command("ssh-run"));
  EXPECT_FALSE(is_ssh_command("shell"));
  EXPECT_FALSE(is_ssh_command("get-public-key"));
}

}  // namespace
}  // namespace norvane::commands
