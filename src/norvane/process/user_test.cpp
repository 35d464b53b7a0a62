#include "norvane/process/user.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace norvane::process {
namespace {

using testing::ScopedEnv;

TEST(User, HomeDirectoryPrefersNonEmptyHome) {
  {
    ScopedEnv home("HOME", "/tmp/some-home");
    EXPECT_EQ(home_directory(), "/tmp/some-home");
  }
  const std::string account_home = ::getpwuid(::getuid())->pw_dir;
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_directory(), account_home);
  }
}

TEST(User, LoginNameFromTheFirstNonEmptyVariable) {
  const std::string account_name = ::getpwuid(::getuid())->pw_name;
  using Value = std::optional<std::string>;
  const struct {
    Value logname, user, lname, username;
    std::string expected;
  } cases[] = {
      {"a", "b", "c", "d", "a"},
      {"", "b", "c", "d", "b"},
      {std::nullopt, std::nullopt, "c", "d", "c"},
      {"", "", "", "d", "d"},
      {std::nullopt, "", std::nullopt, "", account_name},
  };
  for (const auto& c : cases) {
    ScopedEnv logname("LOGNAME", c.logname), user("USER", c.user), lname("LNAME", c.lname),
        username("USERNAME", c.username);
    EXPECT_EQ(login_name(), c.expected);
  }
}

}  // namespace
}  // namespace norvane::process
