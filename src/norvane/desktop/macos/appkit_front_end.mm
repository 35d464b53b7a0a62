// The macOS front end: the menu-bar application over AppKit on the main
// thread, and the modal alert shown when another instance holds the guard.
#import <AppKit/AppKit.h>

#include "norvane/desktop/macos/appkit_front_end.h"
#include "norvane/desktop/macos/appkit_support.h"
#include "norvane/desktop/menubar_app.h"

namespace norvane::desktop::macos {

namespace {

/// The main thread's autorelease pool for the time outside AppKit's own event loop.
class AutoreleasePool {
 public:
  AutoreleasePool() : pool_([[NSAutoreleasePool alloc] init]) {}
  ~AutoreleasePool() { [pool_ drain]; }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  NSAutoreleasePool* pool_;
};

void show_already_running(std::string_view message) {
  AutoreleasePool pool;
  guarded("alert", [&] {
    [NSApplication sharedApplication];
    NSAlert* alert = [[[NSAlert alloc] init] autorelease];
    [alert setMessageText:ns_string(APP_NAME)];
    [alert setInformativeText:ns_string(message)];
    [alert runModal];
  });
}

}  // namespace

FrontEnd appkit_front_end() {
  return {
      .run =
          [](controller::ConnectorController& controller, const AppSettings&, RaiseRequests& raise) {
            AutoreleasePool pool;
            // An Objective-C exception that escapes AppKit becomes a C++ one
            // here, so that the entry's shutdown steps run and it is reported.
            guarded("application", [&] {
              const auto platform = make_appkit_platform();
              run_gui(controller, *platform, raise);
            });
          },
      .show_already_running = show_already_running,
  };
}

}  // namespace norvane::desktop::macos
