// A recording fake of the WebGPU entry-point table: every call is appended to a log of
// names, objects are distinct fake addresses, and switches make each acquisition step
// fail the way the real library can.
#pragma once

#include "Render/Backend/WebGPU/WgpuTable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render::fake {

struct FakeState
{
  bool instanceFails = false;
  bool adapterFails = false;
  bool nullAdapter = false;
  bool adapterInfoFails = false;
  bool deviceFails = false;
  bool queueFails = false;
  bool mapFails = false;
  std::vector<std::string> calls;
  std::vector<uint8_t> mapped; // the last mapped-at-creation range
  wgpu::WGPUSamplerDescriptor lastSampler{};
  wgpu::WGPUTextureDescriptor lastTexture{};
  uint64_t nextObject = 0x1000;
};

FakeState& State();
void Reset();
std::shared_ptr<const WgpuTable> Table();
// Names of the calls made since the last Reset that start with `prefix`.
std::vector<std::string> CallsStartingWith(const std::string& prefix);

} // namespace ke::render::fake
