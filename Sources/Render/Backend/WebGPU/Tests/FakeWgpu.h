// A recording fake of the WebGPU entry-point table: every call is appended to a log of
// names, objects are distinct fake addresses, and switches make each acquisition step
// fail the way the real library can.
#pragma once

#include "Render/Backend/WebGPU/WgpuTable.h"

#include <array>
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
  // Queue work-done requests wait here; event processing answers them with the status
  // unless they are held.
  std::vector<wgpu::WGPUQueueWorkDoneCallbackInfo> workDone;
  bool holdWorkDone = false;
  uint32_t workDoneStatus = 1;
  std::array<uint32_t, 4> lastScissor{};
  uint32_t lastInstances = 0;
  uint64_t lastWriteBytes = 0;
};

FakeState& State();
void Reset();
std::shared_ptr<const WgpuTable> Table();
// Names of the calls made since the last Reset that start with `prefix`.
std::vector<std::string> CallsStartingWith(const std::string& prefix);

} // namespace ke::render::fake
