// The status window's AppKit side: one NSWindow, its controls, and the action
// target that forwards the three buttons to the window's logic.
#import <AppKit/AppKit.h>

#include <utility>
#include <vector>

#include "norvane/desktop/macos/appkit_front_end.h"
#include "norvane/desktop/macos/appkit_support.h"

using norvane::desktop::TargetHandlers;

// A control does not hold on to its target, so the window keeps this object
// for its whole life.
@interface NorvaneWindowTarget : NSObject {
 @public
  TargetHandlers* handlers_;
}
- (void)onButton:(id)sender;
- (void)onButton2:(id)sender;
- (void)onPaste:(id)sender;
@end

namespace {

/// Runs a handler from an AppKit callback; nothing it throws reaches AppKit.
void forward(const std::function<void()>& handler) {
  try {
    if (handler) handler();
  } catch (...) {
  }
}

}  // namespace

@implementation NorvaneWindowTarget
- (void)onButton:(id)sender {
  (void)sender;
  forward(handlers_->on_button);
}
- (void)onButton2:(id)sender {
  (void)sender;
  forward(handlers_->on_button2);
}
- (void)onPaste:(id)sender {
  (void)sender;
  forward(handlers_->on_paste);
}
- (void)dealloc {
  delete handlers_;
  [super dealloc];
}
@end

namespace norvane::desktop::macos {

namespace {

NSRect ns_rect(const Frame& f) { return NSMakeRect(f.x, f.y, f.width, f.height); }

SEL selector_for(TargetAction action) {
  switch (action) {
    case TargetAction::BUTTON: return @selector(onButton:);
    case TargetAction::BUTTON2: return @selector(onButton2:);
    case TargetAction::PASTE: return @selector(onPaste:);
  }
  return nullptr;
}

NSFont* font_for(const Font& font) {
  if (font.size <= 0) return nil;
  return font.weight == FontWeight::BOLD ? [NSFont boldSystemFontOfSize:font.size] : [NSFont systemFontOfSize:font.size];
}

class AppKitWindow final : public NativeWindow {
 public:
  AppKitWindow(const Frame& content, std::string_view title) {
    guarded("window", [&] {
      const NSUInteger style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
      win_ = [[NSWindow alloc] initWithContentRect:ns_rect(content)
                                         styleMask:style
                                           backing:NSBackingStoreBuffered
                                             defer:NO];
      [win_ setTitle:ns_string(title)];
      // Closing only takes it off the screen; `show` brings the same window back.
      [win_ setReleasedWhenClosed:NO];
      [win_ center];
    });
  }

  ~AppKitWindow() override {
    for (NSView* view : controls_) [view release];
    [win_ release];
    [target_ release];
  }

  void make_target(TargetHandlers handlers) override {
    guarded("action target", [&] {
      target_ = [[NorvaneWindowTarget alloc] init];
      target_->handlers_ = new TargetHandlers(std::move(handlers));
    });
  }

  Control create_control(const ControlSpec& wanted) override {
    return guarded("control", [&]() -> Control {
      NSView* view = nil;
      switch (wanted.kind) {
        case ControlKind::LABEL: view = make_label(wanted); break;
        case ControlKind::FIELD: view = make_field(wanted); break;
        case ControlKind::BUTTON: view = make_button(wanted); break;
      }
      controls_.push_back(view);
      return controls_.size() - 1;
    });
  }

  void add_to_content_view(Control control) override {
    guarded("content view", [&] { [[win_ contentView] addSubview:controls_.at(control)]; });
  }
  void set_initial_first_responder(Control control) override { [win_ setInitialFirstResponder:controls_.at(control)]; }
  void make_first_responder(Control control) override { [win_ makeFirstResponder:controls_.at(control)]; }

  void set_text(Control control, std::string_view text) override {
    id view = controls_.at(control);
    if ([view isKindOfClass:[NSButton class]]) {
      [(NSButton*)view setTitle:ns_string(text)];
    } else {
      [(NSTextField*)view setStringValue:ns_string(text)];
    }
  }
  std::string text(Control control) override {
    id view = controls_.at(control);
    if ([view isKindOfClass:[NSButton class]]) return utf8([(NSButton*)view title]);
    return utf8([(NSTextField*)view stringValue]);
  }
  void set_hidden(Control control, bool hidden) override { [controls_.at(control) setHidden:hidden ? YES : NO]; }
  bool is_hidden(Control control) override { return [controls_.at(control) isHidden] == YES; }

  void set_title(std::string_view title) override { [win_ setTitle:ns_string(title)]; }
  void activate_application() override { [NSApp activateIgnoringOtherApps:YES]; }
  void make_key_and_order_front() override { [win_ makeKeyAndOrderFront:nil]; }
  void order_out() override { [win_ orderOut:nil]; }
  bool is_visible() override { return [win_ isVisible] == YES; }

 private:
  static NSTextField* make_label(const ControlSpec& wanted) {
    NSTextField* label = [[NSTextField alloc] initWithFrame:ns_rect(wanted.frame)];
    [label setBezeled:NO];
    [label setDrawsBackground:NO];
    [label setEditable:NO];
    [label setSelectable:NO];
    if (NSFont* font = font_for(wanted.font)) [label setFont:font];
    return label;
  }

  static NSTextField* make_field(const ControlSpec& wanted) {
    NSTextField* field = [[NSTextField alloc] initWithFrame:ns_rect(wanted.frame)];
    [field setPlaceholderString:ns_string(wanted.placeholder)];
    [field setEditable:YES];
    [field setSelectable:YES];
    [field setUsesSingleLineMode:YES];
    [field setAllowsEditingTextAttributes:NO];
    if (NSCell* cell = [field cell]) {
      [cell setUsesSingleLineMode:YES];
      [cell setScrollable:YES];
    }
    if (NSFont* font = font_for(wanted.font)) [field setFont:font];
    return field;
  }

  NSButton* make_button(const ControlSpec& wanted) {
    NSButton* button = [[NSButton alloc] initWithFrame:ns_rect(wanted.frame)];
    [button setBezelStyle:NSBezelStyleRounded];
    [button setTitle:ns_string(wanted.title)];
    if (!wanted.tool_tip.empty()) [button setToolTip:ns_string(wanted.tool_tip)];
    if (!wanted.key_equivalent.empty()) [button setKeyEquivalent:ns_string(wanted.key_equivalent)];
    if (wanted.action) {
      if (target_ == nil) {
        [button release];
        throw AppKitError("button action without a target");
      }
      [button setTarget:target_];
      [button setAction:selector_for(*wanted.action)];
    }
    return button;
  }

  NSWindow* win_ = nil;
  NorvaneWindowTarget* target_ = nil;
  std::vector<NSView*> controls_;  // owned: one reference each
};

}  // namespace

std::unique_ptr<NativeWindow> make_appkit_window(const Frame& content, std::string_view title) {
  return std::make_unique<AppKitWindow>(content, title);
}

}  // namespace norvane::desktop::macos
