// The clock of the render statistics' publication times: seconds since the render
// statistics' clock origin (the monotonic counter), so readers can age a snapshot.
#pragma once

namespace ke::render {

double RenderStatsClockNow() noexcept;

} // namespace ke::render
