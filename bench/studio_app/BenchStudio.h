// The one studio of the benchmark process, made for a command line and replaced (shut
// down first) when a benchmark asks for another one: a process hosts one studio at a time.
#pragma once

#include "Core/Guid.h"
#include "Render/Backend/Common/BackendBase.h"

namespace ke::studio {
class Studio;
}

namespace ke::bench {
// Options are added to "-windowless -disable-main-thread-watchdog -log-level Warn
// -max-client-fps 0"; `device` builds the windowless render device (the Null device when
// null). With `window` the studio opens its window on the display the process was started
// with (no "-windowless"), from an app folder whose data folder is the source tree's.
ke::studio::Studio& StudioFor(const char* options, ke::render::BackendConstructor device = nullptr,
                              bool window = false);
// Whether the process was started with a display (DISPLAY set).
bool HasDisplay();
// The material of the test draw (Tests/TestDrawAssets.h) written into that app data folder
// when it was made (a null id before the first StudioFor).
ke::Guid& TestDrawMaterialId();
// Shuts the current studio down (the next StudioFor makes a new one).
void ReleaseStudio();
} // namespace ke::bench
