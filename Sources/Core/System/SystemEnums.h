// Operating system, processor architecture and device kinds reported to scripts and peers.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order.
#pragma once

#include <cstdint>

namespace ke::system {

enum class System : uint16_t {
  Unknown = 0,
  Windows = 1,
  Linux = 2,
  WebBrowser = 3,
  MacOS = 4,
  iOS = 5,
  Android = 6,
  ChromeOS = 7,
};

enum class CpuArch : uint16_t {
  Unknown = 0,
  X86 = 1,
  X86_64 = 2,
  Arm = 3,
  Arm64 = 4,
  Wasm = 5,
};

enum class Device : int32_t {
  Generic = 0,
  Quest = 1,
  MagicLeap2 = 2,
};

} // namespace ke::system
