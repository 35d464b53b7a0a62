#pragma once
// The desktop application's system-tray front end, one per toolkit: the Qt
// tray (tray/) on Linux and the Win32 tray (win32/) on Windows. The build
// links the one that the platform has.
#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"

namespace norvane::desktop {

/// Runs the tray on the calling thread until the user quits (a `FrontEnd`'s `run`).
void run_tray(controller::ConnectorController& controller, const AppSettings& settings, RaiseRequests& raise);

/// Asks the running tray, from any thread, to take the same quit path as the
/// menu's "Quit"; a tray that has not started yet quits as soon as it runs.
void request_quit();

}  // namespace norvane::desktop
