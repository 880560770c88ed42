// The render statistics tables client scripts read, built straight on the Lua stack
// from one published snapshot (never from live counters). A null snapshot (video never
// initialised) gives an empty table.
#pragma once

#include "Render/PreRender/RenderStats.h"

#include <cstddef>
#include <cstdint>
#include <utility>

struct lua_State;

namespace ke::render {
struct ResourceStats;
}

namespace ke::studio {

// Upload lists keep this many rows, then one aggregate row.
inline constexpr size_t kUploadRowCap = 60;

// Each pushes one table.
void PushRenderStats(lua_State* L, const render::RenderStatsSnapshot* snapshot);
void PushRenderProfile(lua_State* L, const render::RenderStatsSnapshot* snapshot, double nowSeconds);
void PushRenderStatsWrites(lua_State* L, const render::RenderStatsSnapshot* snapshot);
void PushShaderErrors(lua_State* L);

// The process-wide snapshot holder's current snapshot (the reference is shared, the
// holder's lock is held only while it is copied).
std::shared_ptr<const render::RenderStatsSnapshot> CurrentRenderSnapshot();
render::RenderStats& ProcessRenderStats();

// The GPU resource totals {bytes, count} of a backend's resource accounting: its eight
// per-texture-type byte counters and live counts summed; {0, 0} without accounting.
std::pair<uint64_t, uint64_t> SumGpuResourceTotals(const render::ResourceStats* stats);
// The same for the backend the renderer drives now.
std::pair<uint64_t, uint64_t> GetGpuResourceTotals();

// The count of render channels the studio sets for the channel rendering.
void SetRenderChannelsCount(int64_t count);
int64_t GetRenderChannelsCount();

} // namespace ke::studio
