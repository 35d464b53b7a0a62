/*
 * Checks presence resolution on a table of choices and tray states. A second launch must raise the
 * window when WINDOW is shown and give the tray notice, without raising, when TRAY_ICON is shown.
 */
#include "norvane/desktop/presence.h"

#include <gtest/gtest.h>

namespace norvane::desktop {
namespace {

TEST(Presence, AutomaticFollowsTheTrayHostAndAFixedChoiceStays) {
  const struct {
    Presence chosen;
    bool tray_available;
    Presence shown;
  } cases[] = {
      {Presence::AUTOMATIC, true, Presence::TRAY_ICON}, {Presence::AUTOMATIC, false, Presence::WINDOW},
      {Presence::TRAY_ICON, false, Presence::TRAY_ICON}, {Presence::WINDOW, true, Presence::WINDOW},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presence_now(c.chosen, c.tray_available), c.shown)
        << static_cast<int>(c.chosen) << " " << c.tray_available;
  }
}

TEST(Presence, SecondLaunchRaisesTheWindowOrSaysWhereTheIconIs) {
  EXPECT_EQ(respond_to_second_launch(Presence::WINDOW), (SecondLaunchResponse{.raise_window = true, .notice = {}}));
  const SecondLaunchResponse in_tray = respond_to_second_launch(Presence::TRAY_ICON);
  EXPECT_FALSE(in_tray.raise_window);
  ASSERT_TRUE(in_tray.notice);
  EXPECT_EQ(*in_tray.notice, running_in_tray_notice());
  // The notice must name the system tray so that the user knows where to look.
  EXPECT_NE(in_tray.notice->message.find("system tray"), std::string::npos);
}

}  // namespace
}  // namespace norvane::desktop
