/*
 * Tests of the window's content per state. Each test builds views through window_view and compares
 * single fields or whole views with operator==. A local list of all eight states lets the loops
 * check every case, and the last test checks the URL helpers that NORVANE_URL is built from.
 */
#include "norvane/desktop/window_view.h"

#include <gtest/gtest.h>

#include <array>

namespace norvane::desktop {
namespace {

using controller::ConnectorState;

// The same eight states as the list in window_view.cpp; each loop below runs over all of them.
constexpr std::array ALL_STATES{
    ConnectorState::IDLE,         ConnectorState::WAITING,      ConnectorState::PAIRING,
    ConnectorState::CONNECTED,    ConnectorState::RECONNECTING, ConnectorState::DISCONNECTED,
    ConnectorState::STOPPED,      ConnectorState::ERROR,
};

TEST(WindowView, ConnectedView) {
  const WindowView view = window_view(ConnectorState::CONNECTED);
  EXPECT_EQ(view.mode, WindowMode::CONNECTED);
  EXPECT_EQ(view.title, "Norvane Connector");
  EXPECT_EQ(view.headline, "\xE2\x9C\x93 Connected");
  EXPECT_EQ(view.body, "Connected to Norvane. This connector will keep running in the menu bar.");
  EXPECT_FALSE(view.show_code_field);
  EXPECT_EQ(view.field_placeholder, "");
  // Action ids are compared as plain text, so changing a constant's text fails this test.
  EXPECT_EQ(view.buttons, (std::vector<WindowButton>{{"Open Norvane", "open-norvane"}, {"Hide Window", "hide"}}));
  EXPECT_EQ(view.footnote, "");
}

TEST(WindowView, WorkingViewForPairingAndReconnecting) {
  const WindowView view = window_view(ConnectorState::PAIRING);
  // PAIRING and RECONNECTING must give views that are equal in every field.
  EXPECT_EQ(view, window_view(ConnectorState::RECONNECTING));
  EXPECT_EQ(view.mode, WindowMode::WORKING);
  EXPECT_EQ(view.title, "Norvane Connector");
  EXPECT_EQ(view.headline, "Connecting\xE2\x80\xA6");
  EXPECT_EQ(view.body, "Establishing the secure bridge to Norvane.");
  EXPECT_FALSE(view.show_code_field);
  EXPECT_EQ(view.field_placeholder, "");
  EXPECT_EQ(view.buttons, (std::vector<WindowButton>{{"Hide Window", "hide"}}));
  EXPECT_EQ(view.footnote, "");
}

TEST(WindowView, OnboardingViewsDifferOnlyInBody) {
  const WindowView idle = window_view(ConnectorState::IDLE);
  EXPECT_EQ(idle.mode, WindowMode::ONBOARDING);
  EXPECT_EQ(idle.headline, "Status: Not paired");
  EXPECT_EQ(idle.body, "Enter the pairing code shown in Norvane:");
  EXPECT_TRUE(idle.show_code_field);
  EXPECT_EQ(idle.field_placeholder, "pairing code");
  EXPECT_EQ(idle.buttons, (std::vector<WindowButton>{{"Pair", "pair"}}));
  // The idle view serves as the reference that the other onboarding cases are compared against as
  // a whole.
  EXPECT_EQ(idle.footnote, "Norvane Connector will continue running in the menu bar after this window is closed.");

  // WAITING, STOPPED, the text "idle", an unknown name and the empty string must all equal the
  // idle view; the last two reach it through the text overload's fallback.
  for (const WindowView& same : {window_view(ConnectorState::WAITING), window_view(ConnectorState::STOPPED),
                                 window_view("idle"), window_view("no-such-state"), window_view("")}) {
    EXPECT_EQ(same, idle);
  }
  const struct {
    ConnectorState state;
    std::string body;
  } bodies[] = {
      {ConnectorState::ERROR, "The pairing session is no longer valid. Enter a fresh pairing code from Norvane:"},
      {ConnectorState::DISCONNECTED, "Disconnected. Enter a fresh pairing code from Norvane to reconnect:"},
  };
  // Each of these states must carry its own body, and once that body is replaced by idle's, the
  // view must equal idle, so no other field may differ.
  for (const auto& c : bodies) {
    WindowView view = window_view(c.state);
    EXPECT_EQ(view.body, c.body);
    view.body = idle.body;
    EXPECT_EQ(view, idle);
  }
}

TEST(WindowView, StateTextsSelectTheirViews) {
  for (const ConnectorState state : ALL_STATES) {
    // A round trip through each state's text name; the streamed name labels a failing state.
    EXPECT_EQ(window_view(controller::to_string(state)), window_view(state)) << controller::to_string(state);
  }
  EXPECT_EQ(to_string(WindowMode::ONBOARDING), "onboarding");
  EXPECT_EQ(to_string(WindowMode::WORKING), "working");
  EXPECT_EQ(to_string(WindowMode::CONNECTED), "connected");
}

TEST(WindowView, StandaloneWindowSaysHowItComesBackAndCarriesTheMenusActions) {
  for (const ConnectorState state : ALL_STATES) {
    SCOPED_TRACE(std::string(controller::to_string(state)));
    const WindowView beside = window_view(state);
    // Built for every state, so the standalone rules are checked against the working and connected
    // views as well as onboarding.
    const WindowView standalone = window_view(state, WindowRole::STANDALONE);
    // The same layout, buttons and field; only what the texts promise differs.
    EXPECT_EQ(standalone.mode, beside.mode);
    EXPECT_EQ(standalone.headline, beside.headline);
    EXPECT_EQ(standalone.buttons, beside.buttons);
    EXPECT_EQ(standalone.show_code_field, beside.show_code_field);
    EXPECT_EQ(standalone.footnote,
              "Closing this window keeps Norvane Connector running. Launch it again to bring the window back; choose "
              "Quit to stop it.");
    EXPECT_EQ(standalone.menu_actions, (std::vector<WindowButton>{{"Open Setup Page", "open-setup"},
                                                                 {"Open Log File", "open-log"},
                                                                 {"Quit", "quit"}}));
    // The menu-bar role must never carry the menu's actions.
    EXPECT_TRUE(beside.menu_actions.empty());
    // A standalone window stands beside no menu bar, so neither its body nor its footnote may
    // mention one, in any state.
    for (const auto* text : {&standalone.body, &standalone.footnote}) {
      EXPECT_EQ(text->find("menu bar"), std::string::npos) << *text;
    }
  }
  // CONNECTED is the only state whose standalone body is replaced, so its full text is checked
  // here.
  EXPECT_EQ(window_view(ConnectorState::CONNECTED, WindowRole::STANDALONE).body,
            "Connected to Norvane. The connector keeps running when this window is closed.");
}

TEST(ShouldShowOnState, EveryStateButConnected) {
  for (const ConnectorState state : ALL_STATES) {
    // The window must show for every state except CONNECTED.
    EXPECT_EQ(should_show_on_state(state), state != ConnectorState::CONNECTED) << controller::to_string(state);
  }
}

TEST(NorvaneUrl, IsTheRelayOriginWithOneSlash) {
  // NORVANE_URL must be the built-in relay origin followed by exactly one slash.
  EXPECT_EQ(NORVANE_URL, std::string(DEFAULT_RELAY) + "/");
  // A trailing slash already present is kept rather than doubled.
  EXPECT_EQ(norvane_url("https://relay.example/"), "https://relay.example/");
  // setup_url appends "/connect/" to the origin.
  EXPECT_EQ(setup_url("https://relay.example"), "https://relay.example/connect/");
  // relay_origin strips every trailing slash; both slashes go here.
  EXPECT_EQ(relay_origin("https://relay.example//"), "https://relay.example");
}

}  // namespace
}  // namespace norvane::desktop
