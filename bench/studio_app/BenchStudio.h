// The one studio of the benchmark process, made for a command line and replaced (shut
// down first) when a benchmark asks for another one: a process hosts one studio at a time.
#pragma once

#include "Core/Guid.h"
#include "Render/Backend/Common/BackendBase.h"

#include <cstdint>
#include <string>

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
// Whether the process was started with a display (DISPLAY set), and that display.
bool HasDisplay();
std::string& StartDisplay();
// Whether the window of that title shows width x height pixels all of the colour's red,
// green and blue (a screenshot from the X server; needs ImageMagick and xdotool).
bool WindowShows(const char* title, int width, int height, const uint8_t rgb[3]);
// The background colour both sides of the clear-and-swap comparison show (four bytes).
inline const uint8_t* BenchBackground()
{
  static const uint8_t colour[4] = {51, 153, 102, 255};
  return colour;
}
// The material of the test draw (Tests/TestDrawAssets.h) written into that app data folder
// when it was made (a null id before the first StudioFor).
ke::Guid& TestDrawMaterialId();
// Prints the sample world frame's CPU per frame against its plain-GL peer (medians over
// the runs so far), when both sides ran.
void PrintSampleFrameRatio();
// Shuts the current studio down (the next StudioFor makes a new one).
void ReleaseStudio();
} // namespace ke::bench
