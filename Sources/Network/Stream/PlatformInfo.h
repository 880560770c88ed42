// The platform this build runs on, as the handshake and the device-ticket request report
// it, and the item names of the two platform enums for log lines.
#pragma once

#include "Core/System/SystemEnums.h"

#include <cstdint>
#include <string>

namespace ke::network {

inline constexpr uint16_t kSystemEnumType = 202;
inline constexpr uint16_t kCpuArchEnumType = 203;

#if defined(_WIN32)
inline constexpr system::System kRunningSystem = system::System::Windows;
#elif defined(__APPLE__)
inline constexpr system::System kRunningSystem = system::System::MacOS;
#elif defined(__linux__)
inline constexpr system::System kRunningSystem = system::System::Linux;
#else
inline constexpr system::System kRunningSystem = system::System::Unknown;
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::X86_64;
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::X86;
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::Arm64;
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::Arm;
#elif defined(__wasm__)
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::Wasm;
#else
inline constexpr system::CpuArch kRunningCpuArch = system::CpuArch::Unknown;
#endif

// The registered name of an enum item; empty when the enum or the value has none.
std::string EnumItemName(uint16_t enumType, int64_t value);

} // namespace ke::network
