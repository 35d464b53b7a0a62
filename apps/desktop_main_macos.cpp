// The desktop application on macOS: the menu-bar application and its window.
#include "norvane/desktop/application.h"
#include "norvane/desktop/macos/appkit_front_end.h"

int main() {
  norvane::desktop::run_application(norvane::desktop::macos::appkit_front_end());
  return 0;
}
