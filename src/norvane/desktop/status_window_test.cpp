/*
 * Tests for the pairing/status window drive it through a recording platform whose window keeps
 * each control's spec, text, hidden flag and focus, and which counts clipboard reads. Each fixture
 * builds the window through `build_appkit_window`, records every callback as an (action, code)
 * pair, and reaches the native window through `platform_.window`. Controls are found by their
 * content-view position or by their target action, which relies on the constructor's creation
 * order. The cases cover layout, per-state views, text kept across refreshes, press routing,
 * paste, prefill on show and build failures.
 */
#include "norvane/desktop/status_window.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_menubar.h"

namespace norvane::desktop {
namespace {

using controller::ConnectorState;
using testing::Journal;
using testing::RecordingMenuBar;
using testing::RecordingWindow;

// These headlines are spelled as byte escapes and must match `window_view`'s text byte for byte.
constexpr const char* CONNECTED_HEADLINE = "\xE2\x9C\x93 Connected";
constexpr const char* CONNECTING_HEADLINE = "Connecting\xE2\x80\xA6";

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both string views are copied into owned strings, since a view need not outlive the call.
    window_ = build_appkit_window(platform_, [this](std::string_view action, std::string_view code) {
      actions_.emplace_back(action, code);
    });
    ASSERT_TRUE(window_);
    // Read once after the build; a later test compares it again to prove the same window is kept.
    native_ = platform_.window;
  }

  // Position 0 is the headline because the constructor adds controls in creation order.
  RecordingWindow::ControlState& headline() { return native_->controls.at(native_->content_view.at(0)); }
  RecordingWindow::ControlState& field() { return native_->field(); }
  RecordingWindow::ControlState& paste() { return native_->button(TargetAction::PASTE); }

  // Declaration order matters: `window_` is destroyed before `platform_`, which it references, and
  // `journal_` outlives both.
  Journal journal_;
  RecordingMenuBar platform_{journal_};
  std::unique_ptr<AppKitConnectorWindow> window_;
  RecordingWindow* native_ = nullptr;
  std::vector<std::pair<std::string, std::string>> actions_;
};

TEST_F(StatusWindowTest, NewWindowHasTheLayoutAndShowsTheOnboardingView) {
  EXPECT_EQ(native_->content, (Frame{0, 0, 420, 260}));
  EXPECT_EQ(native_->title, "Norvane Connector");
  // Building the window does not order it front; only `show` does.
  EXPECT_FALSE(native_->visible);

  // The seven controls in content-view order, as created.
  const auto LABEL = ControlKind::LABEL;
  const auto BUTTON = ControlKind::BUTTON;
  // Each entry lists kind, frame, font, placeholder, title, tool tip, key equivalent and target
  // action, in the order aggregate initialisation of `ControlSpec` takes its fields.
  const std::vector<ControlSpec> expected{
      {LABEL, {24, 210, 372, 24}, {17, FontWeight::BOLD}, "", "", "", "", std::nullopt},
      {LABEL, {24, 120, 372, 84}, {13, FontWeight::REGULAR}, "", "", "", "", std::nullopt},
      {ControlKind::FIELD, {24, 84, 210, 24}, {}, "pairing code", "", "", "", std::nullopt},
      {BUTTON, {240, 82, 64, 28}, {}, "", "Paste", "Paste the pairing code from the clipboard", "", TargetAction::PASTE},
      {BUTTON, {312, 82, 84, 28}, {}, "", "", "", "\r", TargetAction::BUTTON},
      {BUTTON, {220, 82, 84, 28}, {}, "", "", "", "", TargetAction::BUTTON2},
      {LABEL, {24, 24, 372, 40}, {11, FontWeight::REGULAR}, "", "", "", "", std::nullopt},
  };
  ASSERT_EQ(native_->content_view.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(native_->controls.at(native_->content_view[i]).wanted, expected[i]) << "control " << i;
  }
  // Index 2 is the field, as set by `set_initial_first_responder(field_)`.
  EXPECT_EQ(native_->initial_first_responder, native_->content_view[2]);

  EXPECT_EQ(headline().text, "Status: Not paired");
  EXPECT_EQ(native_->controls.at(native_->content_view[1]).text, "Enter the pairing code shown in Norvane:");
  EXPECT_EQ(native_->controls.at(native_->content_view[6]).text,
            "Norvane Connector will continue running in the menu bar after this window is closed.");
  EXPECT_FALSE(field().hidden);
  EXPECT_FALSE(paste().hidden);
  // Right-most first: Pair at x 312 precedes Paste at x 240.
  EXPECT_EQ(native_->visible_buttons(), (std::vector<std::string>{"Pair", "Paste"}));
  EXPECT_TRUE(native_->button(TargetAction::BUTTON2).hidden);
}

TEST_F(StatusWindowTest, EachViewShowsItsControlsAndReturnPressesItsPrimaryButton) {
  struct Case {
    ConnectorState state;
    std::string headline;
    bool field_shown;
    std::vector<std::string> buttons;  // right-most first
    std::string return_action;
  };
  // ERROR draws the same onboarding view as IDLE, and PAIRING the same as RECONNECTING; the title
  // stays the same in every view.
  const Case cases[] = {
      {ConnectorState::IDLE, "Status: Not paired", true, {"Pair", "Paste"}, "pair"},
      {ConnectorState::ERROR, "Status: Not paired", true, {"Pair", "Paste"}, "pair"},
      {ConnectorState::PAIRING, CONNECTING_HEADLINE, false, {"Hide Window"}, "hide"},
      {ConnectorState::RECONNECTING, CONNECTING_HEADLINE, false, {"Hide Window"}, "hide"},
      {ConnectorState::CONNECTED, CONNECTED_HEADLINE, false, {"Open Norvane", "Hide Window"}, "open-norvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller::to_string(c.state)));
    window_->refresh(c.state);
    EXPECT_EQ(headline().text, c.headline);
    EXPECT_EQ(field().hidden, !c.field_shown);
    EXPECT_EQ(paste().hidden, !c.field_shown);
    EXPECT_EQ(native_->visible_buttons(), c.buttons);
    EXPECT_EQ(native_->title, "Norvane Connector");
    actions_.clear();
    // Return reaches the primary button through its key equivalent, so one press yields the view's
    // first action.
    native_->press_return();
    ASSERT_EQ(actions_.size(), 1U);
    EXPECT_EQ(actions_[0].first, c.return_action);
  }
  // The connected view's second button is "Hide Window".
  actions_.clear();
  // The loop ended on CONNECTED, so the second button is present here.
  native_->click(native_->button(TargetAction::BUTTON2));
  EXPECT_EQ(actions_, (std::vector<std::pair<std::string, std::string>>{{"hide", ""}}));
}

TEST_F(StatusWindowTest, TypedTextSurvivesOnboardingRefreshesAndGoesWithTheField) {
  // Blanks and the newline stay raw in the field; only the code handed to the callback is
  // normalised.
  native_->type("  KQ7PX-M2D9R\n");
  window_->refresh(ConnectorState::IDLE);
  window_->refresh(ConnectorState::ERROR);
  // DISCONNECTED also shows the field, since the text survives it.
  window_->refresh(ConnectorState::DISCONNECTED);
  EXPECT_EQ(field().text, "  KQ7PX-M2D9R\n");

  native_->press_return();
  ASSERT_EQ(actions_.size(), 1U);
  EXPECT_EQ(actions_[0], (std::pair<std::string, std::string>{"pair", "KQ7PX-M2D9R"}));

  // PAIRING hides and empties the field, and returning to IDLE does not bring the old text back.
  window_->refresh(ConnectorState::PAIRING);
  EXPECT_EQ(field().text, "");
  window_->refresh(ConnectorState::IDLE);
  EXPECT_EQ(field().text, "");
}

TEST_F(StatusWindowTest, PressActsOnTheViewLastRefreshed) {
  // A button without a place in the view on screen does nothing.
  native_->send(TargetAction::BUTTON2);
  EXPECT_TRUE(actions_.empty());

  // An empty field is handed on as empty text; the receiver decides.
  native_->press_return();
  EXPECT_EQ(actions_, (std::vector<std::pair<std::string, std::string>>{{"pair", ""}}));

  // In a view without the field, the code is empty whatever the field held.
  window_->refresh(ConnectorState::CONNECTED);
  // The recording window lets text be typed into a hidden field; the presses still carry empty
  // code.
  native_->type("KQ7PX-M2D9R");
  actions_.clear();
  native_->send(TargetAction::BUTTON);
  native_->send(TargetAction::BUTTON2);
  EXPECT_EQ(actions_, (std::vector<std::pair<std::string, std::string>>{{"open-norvane", ""}, {"hide", ""}}));
}

TEST_F(StatusWindowTest, PasteTakesAnyClipboardTextTrimmed) {
  using Type = PasteboardType;
  struct Case {
    std::string name;
    std::map<Type, std::optional<std::string>> pasteboard;
    bool utf8_fails;
    std::string expected;  // the field starts as "typed"
  };
  // Trimming keeps case and accepts text that is no code; blank-only text empties the field, while
  // no text or an empty string leaves "typed".
  const Case cases[] = {
      {"not code-shaped", {{Type::STRING, " hello world\t\n"}}, false, "hello world"},
      {"code in lower case", {{Type::STRING, "\xC2\xA0kq7px-m2d9r "}}, false, "kq7px-m2d9r"},
      {"blanks only", {{Type::STRING, " \n "}}, false, ""},
      {"nothing", {}, false, "typed"},
      {"empty string", {{Type::STRING, ""}}, false, "typed"},
      {"plain-text type only", {{Type::UTF8_PLAIN_TEXT, "KQ7PX-M2D9R"}}, false, "KQ7PX-M2D9R"},
      {"plain-text request fails", {}, true, "typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.pasteboard = c.pasteboard;
    platform_.pasteboard_fails.clear();
    // With no map entry for either type and the fallback failing, `clipboard_text` returns empty
    // and paste changes nothing.
    if (c.utf8_fails) platform_.pasteboard_fails[Type::UTF8_PLAIN_TEXT] = true;
    native_->type("typed");
    // Focus is reset so the check below shows whether paste focused the field, which it does only
    // when it wrote text.
    native_->first_responder.reset();
    native_->click(paste());
    EXPECT_EQ(field().text, c.expected);
    EXPECT_EQ(native_->first_responder.has_value(), c.expected != "typed");
  }
  // Paste never fires the action callback.
  EXPECT_TRUE(actions_.empty());
}

TEST_F(StatusWindowTest, ShowPrefillsOnlyAnEmptyFieldAndOnlyWithACode) {
  struct Case {
    std::string name;
    std::string field;
    std::optional<std::string> clipboard;
    std::string expected;
  };
  // "code with a 0" is rejected by `looks_like_pairing_code`, so show leaves the field empty.
  const Case cases[] = {
      {"code with blanks", "", " kq7px-m2d9r\n", "kq7px-m2d9r"},
      {"field of blanks counts as empty", "  ", "KQ7PX-M2D9R", "KQ7PX-M2D9R"},
      {"other text", "", "hello world", ""},
      {"code with a 0", "", "KQ7PX-M2D90", ""},
      {"field holds text", "ABC", "KQ7PX-M2D9R", "ABC"},
      {"no clipboard text", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.pasteboard.clear();
    // Without a copy the clipboard holds nothing and the read yields no text.
    if (c.clipboard) platform_.copy(*c.clipboard);
    native_->type(c.field);
    native_->first_responder.reset();
    window_->show();
    EXPECT_TRUE(window_->is_visible());
    EXPECT_EQ(field().text, c.expected);
    // The field is focused in every case, prefilled or not.
    EXPECT_EQ(native_->first_responder, native_->content_view[2]);
    // Hidden between cases so each `show` starts from an off-screen window.
    window_->hide();
    EXPECT_FALSE(window_->is_visible());
  }

  // A clipboard that fails to read: still shown, still focused.
  platform_.pasteboard_fails[PasteboardType::STRING] = true;
  native_->type("");
  native_->first_responder.reset();
  window_->show();
  EXPECT_TRUE(window_->is_visible());
  EXPECT_EQ(native_->first_responder, native_->content_view[2]);
}

TEST_F(StatusWindowTest, ShowInTheConnectedViewLeavesClipboardAndFocusAlone) {
  window_->refresh(ConnectorState::CONNECTED);
  platform_.copy("KQ7PX-M2D9R");
  window_->show();
  EXPECT_TRUE(window_->is_visible());
  // The application is still activated once even though the field is hidden.
  EXPECT_EQ(native_->activations, 1);
  // No read at all: `show` returns before the prefill when the field is hidden.
  EXPECT_EQ(platform_.pasteboard_reads, 0);
  EXPECT_FALSE(native_->first_responder.has_value());
  // The refresh to CONNECTED emptied the field, and nothing refilled it.
  EXPECT_EQ(field().text, "");
}

TEST_F(StatusWindowTest, ClosedWindowComesBackWithItsField) {
  window_->show();
  native_->type("KQ7PX");
  // Closing only takes the window off screen; `show` brings back the same native window with its
  // typed text.
  native_->close();
  EXPECT_FALSE(window_->is_visible());
  window_->show();
  EXPECT_TRUE(window_->is_visible());
  EXPECT_EQ(platform_.window, native_);
  EXPECT_EQ(field().text, "KQ7PX");
}

TEST(StatusWindowBuildTest, NoWindowWhenThePlatformCannotMakeOneOrFails) {
  Journal journal;
  RecordingMenuBar unavailable(journal);
  unavailable.windows_available = false;
  // An unavailable platform yields nullptr before construction is tried.
  EXPECT_FALSE(build_appkit_window(unavailable, [](std::string_view, std::string_view) {}));

  RecordingMenuBar failing(journal);
  failing.fail_window = true;
  // A platform that fails while building makes the constructor throw, which `build_appkit_window`
  // turns into nullptr.
  EXPECT_FALSE(build_appkit_window(failing, [](std::string_view, std::string_view) {}));
}

}  // namespace
}  // namespace norvane::desktop
