// The readback queue's records: the shared table with one staging slot per entry.
#pragma once

#include "Render/Backend/Common/ReadbackTable.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <array>

namespace ke::render {

// Shared by the queue and the map callback; whichever comes last frees it.
struct MapRequest
{
  uint32_t result = 0; // 0 waiting, 1 mapped, 2 failed
  uint32_t abandoned = 0;
};

struct ReadbackQueue
{
  struct Slot
  {
    wgpu::WGPUBuffer staging = nullptr;
    uint64_t size = 0;
    MapRequest* map = nullptr;
    uint32_t offset = 0;
    uint32_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormat::Unknown;
  };
  ReadbackTable table;
  std::array<Slot, ReadbackTable::kEntries> slots{};
};

} // namespace ke::render
