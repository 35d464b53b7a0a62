// The menu-bar platform over AppKit: the status item and its menu, the
// repeating timer, notifications through the UserNotifications framework
// (alerts while they are refused), the modal prompt, the main menu with its
// application menu, the delegate that routes every termination through the
// quit path, the Dock reopen handler, work handed to the main thread, the
// pasteboard and the browser.
#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>

#include <objc/runtime.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "norvane/desktop/macos/appkit_front_end.h"
#include "norvane/desktop/macos/appkit_support.h"

namespace {

/// Runs a callback from AppKit; nothing it throws reaches AppKit.
void forward(const std::function<void()>& callback) {
  try {
    if (callback) callback();
  } catch (...) {
  }
}

// What the reopen method, added to the delegate's class at run time, calls.
// One application per process, so one handler.
std::function<void()>* reopen_handler = nullptr;

BOOL should_handle_reopen(id self, SEL command, NSApplication* sender, BOOL has_visible_windows) {
  (void)self;
  (void)command;
  (void)sender;
  (void)has_visible_windows;
  if (reopen_handler) forward(*reopen_handler);
  return YES;
}

}  // namespace

/// Work handed to the main thread from any thread, run in order.
struct MainQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> work;
};

/// Whether the user lets the application post notifications, as the
/// notification centre answers the request asked at launch.
enum class NotificationPermission { UNKNOWN, GRANTED, REFUSED };

// The application's own delegate. Every way the application ends (the menus'
// Quit, the Dock's Quit, a logout) asks it first, so the quit path runs in
// any case. As the notification centre's delegate it lets notifications be
// presented while the application is frontmost, which is when a pairing
// from its window is told. The Dock's reopen handler is added to its class at
// run time, as for any delegate that lacks one.
@interface NorvaneAppDelegate : NSObject <NSApplicationDelegate, UNUserNotificationCenterDelegate> {
 @public
  std::function<void()>* on_terminate_;
}
@end
@implementation NorvaneAppDelegate
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  if (on_terminate_) forward(*on_terminate_);
  return NSTerminateNow;
}
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler {
  (void)center;
  (void)notification;
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
                    UNNotificationPresentationOptionSound);
}
@end

// Receives the menu entries (by tag), the timer, and the work queued for the
// main thread.
@interface NorvaneCallbackTarget : NSObject {
 @public
  std::vector<std::function<void()>>* callbacks_;
  std::function<void()>* on_timer_;
  MainQueue* main_queue_;
}
- (void)choose:(id)sender;
- (void)fire:(NSTimer*)timer;
- (void)drainMainQueue:(id)unused;
@end

@implementation NorvaneCallbackTarget
- (void)choose:(id)sender {
  const NSInteger tag = [sender tag];
  if (tag >= 0 && static_cast<std::size_t>(tag) < callbacks_->size()) forward((*callbacks_)[static_cast<std::size_t>(tag)]);
}
- (void)fire:(NSTimer*)timer {
  (void)timer;
  forward(*on_timer_);
}
- (void)drainMainQueue:(id)unused {
  (void)unused;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard guard(main_queue_->mutex);
    work.swap(main_queue_->work);
  }
  for (const auto& item : work) forward(item);
}
- (void)dealloc {
  delete main_queue_;
  [super dealloc];
}
@end

namespace norvane::desktop::macos {

namespace {

constexpr const char* UTF8_PLAIN_TEXT_TYPE = "public.utf8-plain-text";

class AppKitPlatform final : public MenuBarPlatform {
 public:
  ~AppKitPlatform() override {
    if (delegate_) delegate_->on_terminate_ = nullptr;
    [timer_ invalidate];
    [timer_ release];
    [status_item_ release];
    [menu_ release];
    [target_ release];
    [delegate_ release];
  }

  void create_application(std::string_view name) override {
    [NSApplication sharedApplication];
    delegate_ = [[NorvaneAppDelegate alloc] init];
    delegate_->on_terminate_ = &on_terminate_;
    // Through the protocol type, so that a delegate class that does not
    // declare it is a compile error here as on Apple's compiler.
    id<NSApplicationDelegate> application_delegate = delegate_;
    [NSApp setDelegate:application_delegate];

    target_ = [[NorvaneCallbackTarget alloc] init];
    target_->callbacks_ = &menu_callbacks_;
    target_->on_timer_ = &on_timer_;
    target_->main_queue_ = new MainQueue;

    // The item carries the name and no icon; its menu has no quit entry of its own.
    menu_ = [[NSMenu alloc] initWithTitle:ns_string(name)];
    status_item_ = [[[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength] retain];
    [[status_item_ button] setTitle:ns_string(name)];
    [status_item_ setMenu:menu_];

    // Asked once. The answer arrives on another thread; while notifications
    // are refused, each one is shown as an alert instead.
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    id<UNUserNotificationCenterDelegate> center_delegate = delegate_;
    [center setDelegate:center_delegate];
    std::shared_ptr<std::atomic<NotificationPermission>> permission = permission_;
    [center requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                          completionHandler:^(BOOL granted, NSError* error) {
                            (void)error;
                            permission->store(granted ? NotificationPermission::GRANTED
                                                      : NotificationPermission::REFUSED);
                          }];
  }

  MenuEntry add_menu_entry(std::string_view title, std::function<void()> on_choose) override {
    // An entry without an action is disabled by the menu's automatic enabling.
    const bool has_action = static_cast<bool>(on_choose);
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ns_string(title)
                                                  action:(has_action ? @selector(choose:) : nullptr)
                                           keyEquivalent:@""];
    if (has_action) {
      [item setTarget:target_];
      [item setTag:static_cast<NSInteger>(menu_callbacks_.size())];
      menu_callbacks_.push_back(std::move(on_choose));
    }
    [menu_ addItem:item];
    [item release];
    return static_cast<MenuEntry>([menu_ numberOfItems] - 1);
  }

  void add_menu_separator() override { [menu_ addItem:[NSMenuItem separatorItem]]; }

  void set_menu_entry_title(MenuEntry entry, std::string_view title) override {
    [[menu_ itemAtIndex:static_cast<NSInteger>(entry)] setTitle:ns_string(title)];
  }

  void start_repeating_timer(double interval_seconds, std::function<void()> on_fire) override {
    on_timer_ = std::move(on_fire);
    timer_ = [[NSTimer timerWithTimeInterval:interval_seconds
                                      target:target_
                                    selector:@selector(fire:)
                                    userInfo:nil
                                     repeats:YES] retain];
    // The modes that make up the common set, so that the status line and the
    // window keep up while a menu is open, a modal prompt runs or the user
    // drags a window. Named one by one: GNUstep's run loop does not expand
    // NSRunLoopCommonModes.
    NSRunLoop* loop = [NSRunLoop currentRunLoop];
    for (NSString* mode : {NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode}) {
      [loop addTimer:timer_ forMode:mode];
    }
  }

  void post_notification(const Notification& notification) override {
    if (permission_->load() == NotificationPermission::REFUSED) {
      show_alert(notification);
      return;
    }
    UNMutableNotificationContent* content = [[[UNMutableNotificationContent alloc] init] autorelease];
    [content setTitle:ns_string(notification.title)];
    [content setSubtitle:ns_string(notification.subtitle)];
    [content setBody:ns_string(notification.message)];
    NSString* identifier = [NSString stringWithFormat:@"norvane-%lu", ++notifications_];
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:identifier
                                                                          content:content
                                                                          trigger:nil];
    // A request the centre turns down (permission withdrawn since) is shown
    // as an alert, on the main thread.
    NorvaneCallbackTarget* target = target_;
    const Notification copy = notification;
    [[UNUserNotificationCenter currentNotificationCenter]
        addNotificationRequest:request
         withCompletionHandler:^(NSError* error) {
           if (error == nil) return;
           {
             std::lock_guard guard(target->main_queue_->mutex);
             target->main_queue_->work.push_back([copy] { show_alert(copy); });
           }
           [target performSelectorOnMainThread:@selector(drainMainQueue:) withObject:nil waitUntilDone:NO];
         }];
  }

  PromptAnswer run_prompt(const PromptRequest& request) override {
    NSAlert* alert = [[[NSAlert alloc] init] autorelease];
    [alert setMessageText:ns_string(request.title)];
    [alert setInformativeText:ns_string(request.message)];
    [alert addButtonWithTitle:ns_string(request.ok_button)];
    [alert addButtonWithTitle:ns_string(request.cancel_button)];
    NSTextField* field =
        [[[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, request.field_width, request.field_height)] autorelease];
    [field setStringValue:ns_string(request.default_text)];
    [alert setAccessoryView:field];
    [[alert window] setInitialFirstResponder:field];
    [NSApp activateIgnoringOtherApps:YES];
    const NSInteger response = [alert runModal];
    return {response == NSAlertFirstButtonReturn, utf8([field stringValue])};
  }

  void quit() override { [NSApp terminate:nil]; }

  void set_terminate_handler(std::function<void()> on_terminate) override { on_terminate_ = std::move(on_terminate); }

  void run_on_main(std::function<void()> work) override {
    {
      std::lock_guard guard(target_->main_queue_->mutex);
      target_->main_queue_->work.push_back(std::move(work));
    }
    [target_ performSelectorOnMainThread:@selector(drainMainQueue:) withObject:nil waitUntilDone:NO];
  }

  void run() override { [NSApp run]; }

  void set_regular_activation_policy() override {
    guarded("activation policy", [] {
      if (![NSApp setActivationPolicy:NSApplicationActivationPolicyRegular]) {
        [NSException raise:NSGenericException format:@"activation policy refused"];
      }
    });
  }

  bool has_delegate() override { return [NSApp delegate] != nil; }

  bool delegate_handles_reopen() override {
    return [[(id)[NSApp delegate] class] instancesRespondToSelector:reopen_selector()] == YES;
  }

  void add_reopen_method(std::function<void()> on_reopen) override {
    static const std::string types =
        std::string(@encode(BOOL)) + @encode(id) + @encode(SEL) + @encode(NSApplication*) + @encode(BOOL);
    delete reopen_handler;
    reopen_handler = new std::function<void()>(std::move(on_reopen));
    const Class cls = [(id)[NSApp delegate] class];
    if (!class_addMethod(cls, reopen_selector(), reinterpret_cast<IMP>(should_handle_reopen), types.c_str())) {
      throw AppKitError("the delegate's class refused the reopen handler");
    }
  }

  bool has_main_menu() override {
    return guarded("main menu", [] { return [NSApp mainMenu] != nil; });
  }

  void set_empty_main_menu() override {
    guarded("main menu", [] { [NSApp setMainMenu:[[[NSMenu alloc] init] autorelease]]; });
  }

  std::vector<std::string> main_menu_titles() override {
    return guarded("main menu", [] {
      std::vector<std::string> titles;
      NSMenu* main_menu = [NSApp mainMenu];
      for (NSInteger i = 0; i < [main_menu numberOfItems]; ++i) titles.push_back(utf8([[main_menu itemAtIndex:i] title]));
      return titles;
    });
  }

  void append_main_menu_item(std::string_view title, std::span<const MenuRow> rows) override {
    guarded("main menu", [&] {
      NSMenuItem* item = [[[NSMenuItem alloc] initWithTitle:ns_string(title) action:nullptr keyEquivalent:@""] autorelease];
      NSMenu* submenu = [[[NSMenu alloc] initWithTitle:ns_string(title)] autorelease];
      for (const MenuRow& row : rows) {
        if (row.title.empty()) {
          [submenu addItem:[NSMenuItem separatorItem]];
          continue;
        }
        // No target: the action goes to the first responder, the focused field.
        NSMenuItem* entry = [[[NSMenuItem alloc] initWithTitle:ns_string(row.title)
                                                        action:NSSelectorFromString(ns_string(row.selector))
                                                 keyEquivalent:ns_string(row.key)] autorelease];
        if (row.modifiers == KeyModifiers::COMMAND_SHIFT) {
          [entry setKeyEquivalentModifierMask:(NSEventModifierFlagCommand | NSEventModifierFlagShift)];
        }
        [submenu addItem:entry];
      }
      [item setSubmenu:submenu];
      [[NSApp mainMenu] addItem:item];
    });
  }

  void insert_application_menu(std::string_view title, std::vector<ApplicationMenuEntry> entries) override {
    guarded("main menu", [&] {
      NSMenuItem* item = [[[NSMenuItem alloc] initWithTitle:ns_string(title) action:nullptr keyEquivalent:@""] autorelease];
      NSMenu* submenu = [[[NSMenu alloc] initWithTitle:ns_string(title)] autorelease];
      for (ApplicationMenuEntry& entry : entries) {
        if (!entry.on_choose) {
          [submenu addItem:[NSMenuItem separatorItem]];
          continue;
        }
        NSMenuItem* choice = [[[NSMenuItem alloc] initWithTitle:ns_string(entry.title)
                                                         action:@selector(choose:)
                                                  keyEquivalent:ns_string(entry.key)] autorelease];
        [choice setTarget:target_];
        [choice setTag:static_cast<NSInteger>(menu_callbacks_.size())];
        menu_callbacks_.push_back(std::move(entry.on_choose));
        [submenu addItem:choice];
      }
      [item setSubmenu:submenu];
      [[NSApp mainMenu] insertItem:item atIndex:0];
    });
  }

  std::optional<std::string> pasteboard_string(PasteboardType type) override {
    return guarded("pasteboard", [type]() -> std::optional<std::string> {
      NSString* pasteboard_type =
          type == PasteboardType::STRING ? NSPasteboardTypeString : ns_string(UTF8_PLAIN_TEXT_TYPE);
      NSString* text = [[NSPasteboard generalPasteboard] stringForType:pasteboard_type];
      if (text == nil) return std::nullopt;
      return utf8(text);
    });
  }

  void open_url(std::string_view url) override {
    if (NSURL* address = [NSURL URLWithString:ns_string(url)]) [[NSWorkspace sharedWorkspace] openURL:address];
  }

  bool can_build_windows() override { return NSApp != nil && NSClassFromString(@"NorvaneWindowTarget") != nil; }

  std::unique_ptr<NativeWindow> create_window(const Frame& content, std::string_view title) override {
    return make_appkit_window(content, title);
  }

 private:
  static SEL reopen_selector() { return @selector(applicationShouldHandleReopen:hasVisibleWindows:); }

  static void show_alert(const Notification& notification) {
    try {
      guarded("alert", [&] {
        NSAlert* alert = [[[NSAlert alloc] init] autorelease];
        [alert setMessageText:ns_string(notification.subtitle)];
        [alert setInformativeText:ns_string(notification.message)];
        [NSApp activateIgnoringOtherApps:YES];
        [alert runModal];
      });
    } catch (const AppKitError&) {
      // Nothing more can be shown.
    }
  }

  NorvaneAppDelegate* delegate_ = nil;
  NorvaneCallbackTarget* target_ = nil;
  NSMenu* menu_ = nil;
  NSStatusItem* status_item_ = nil;
  NSTimer* timer_ = nil;
  std::vector<std::function<void()>> menu_callbacks_;  // by menu item tag
  std::function<void()> on_timer_;
  std::function<void()> on_terminate_;
  std::shared_ptr<std::atomic<NotificationPermission>> permission_ =
      std::make_shared<std::atomic<NotificationPermission>>(NotificationPermission::UNKNOWN);
  unsigned long notifications_ = 0;
};

}  // namespace

std::unique_ptr<MenuBarPlatform> make_appkit_platform() { return std::make_unique<AppKitPlatform>(); }

}  // namespace norvane::desktop::macos
