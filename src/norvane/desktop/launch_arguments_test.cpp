#include "norvane/desktop/launch_arguments.h"

#include <gtest/gtest.h>

namespace norvane::desktop {
namespace {

using Words = std::vector<std::string>;

TEST(LaunchArguments, TheSystemsOwnArgumentsAreDroppedAndOursKept) {
  const struct {
    Words given;
    Words kept;
  } cases[] = {
      {{"app", "-psn_0_1234567"}, {"app"}},
      {{"app", "-NSDocumentRevisionsDebugMode", "YES", "--relay", "http://127.0.0.1:1"},
       {"app", "--relay", "http://127.0.0.1:1"}},
      {{"app", "-AppleLanguages", "(en)", "-ApplePersistenceIgnoreState", "YES", "-psn_0_9"}, {"app"}},
      // A key at the end has no value to take.
      {{"app", "--version", "-NSQuitAlwaysKeepsWindows"}, {"app", "--version"}},
      // Only the system's shapes: options of ours and mistakes reach the parser.
      {{"app", "--relay", "x", "-NS", "-nsfoo", "-Applesauce", "--bogus"},
       {"app", "--relay", "x", "-NS", "-nsfoo", "-Applesauce", "--bogus"}},
      // The program's own name is never taken for one.
      {{"-psn_0_1"}, {"-psn_0_1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(without_system_launch_arguments(c.given), c.kept) << c.given.at(1 % c.given.size());
}

}  // namespace
}  // namespace norvane::desktop
