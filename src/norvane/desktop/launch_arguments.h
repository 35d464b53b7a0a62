#pragma once
// The arguments that macOS and Xcode add to an application's command line,
// which are not the application's own options: the process serial number
// "-psn_0_12345" of a launch from the Finder, and user-defaults overrides
// "-NSDocumentRevisionsDebugMode YES", "-AppleLanguages (en)" that AppKit
// reads itself. The option parser never sees them.
#include <string>
#include <vector>

namespace norvane::desktop {

/// `arguments` (the program's name first) without the system's own ones: a
/// "-psn_" word, and a "-NS…" or "-Apple…" key with its value.
[[nodiscard]] std::vector<std::string> without_system_launch_arguments(std::vector<std::string> arguments);

}  // namespace norvane::desktop
