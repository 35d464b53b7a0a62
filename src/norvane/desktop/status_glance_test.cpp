/*
 * Checks that every connector state maps to its expected image, that the three badges are pairwise
 * distinct and only the not-connected image is greyed, and that the hover text joins the
 * application name and the status label with a newline.
 */
#include "norvane/desktop/status_glance.h"

#include <gtest/gtest.h>

#include <set>

namespace norvane::desktop {
namespace {

using controller::ConnectorState;

TEST(StatusGlance, EachStateHasOneOfThreeDistinctImages) {
  const struct {
    ConnectorState state;
    StatusIcon icon;
  } cases[] = {
      {ConnectorState::CONNECTED, StatusIcon::CONNECTED},       {ConnectorState::PAIRING, StatusIcon::CONNECTING},
      {ConnectorState::RECONNECTING, StatusIcon::CONNECTING},   {ConnectorState::IDLE, StatusIcon::NOT_CONNECTED},
      {ConnectorState::WAITING, StatusIcon::NOT_CONNECTED},     {ConnectorState::DISCONNECTED, StatusIcon::NOT_CONNECTED},
      {ConnectorState::STOPPED, StatusIcon::NOT_CONNECTED},     {ConnectorState::ERROR, StatusIcon::NOT_CONNECTED},
  };
  // The state's name is streamed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(status_icon(c.state), c.icon) << controller::to_string(c.state);

  const StatusIconLook connected = status_icon_look(StatusIcon::CONNECTED);
  const StatusIconLook connecting = status_icon_look(StatusIcon::CONNECTING);
  const StatusIconLook not_connected = status_icon_look(StatusIcon::NOT_CONNECTED);
  // Three comparisons cover every pair of the three badges.
  EXPECT_NE(connected.badge, connecting.badge);
  EXPECT_NE(connected.badge, not_connected.badge);
  EXPECT_NE(connecting.badge, not_connected.badge);
  // Not only the hue: a bridge that is down greys the whole image.
  EXPECT_FALSE(connected.greyed);
  EXPECT_FALSE(connecting.greyed);
  EXPECT_TRUE(not_connected.greyed);
}

TEST(StatusGlance, HoverTextNamesTheApplicationAndTheStatus) {
  // The expected labels use hex escapes, so the comparison does not depend on the source file's
  // encoding.
  EXPECT_EQ(hover_text(ConnectorState::CONNECTED), "Norvane Connector\nStatus: connected \xE2\x9C\x93");
  EXPECT_EQ(hover_text(ConnectorState::RECONNECTING), "Norvane Connector\nStatus: reconnecting\xE2\x80\xA6");
  EXPECT_EQ(hover_text(ConnectorState::IDLE), "Norvane Connector\nStatus: not paired");
}

}  // namespace
}  // namespace norvane::desktop
