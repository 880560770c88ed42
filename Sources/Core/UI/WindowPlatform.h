// Start-up hooks of the window layer for the folders below it: the platform owner that
// ke::system's clipboard and main-thread hand-offs go through, and the registrar of the
// window library's custom event type that the script layer waits for. Start-up calls
// InstallWindowPlatformServices once SDL is initialised, after the main-thread runner
// is installed.
#pragma once

namespace ke {

void InstallWindowPlatformServices();

} // namespace ke
