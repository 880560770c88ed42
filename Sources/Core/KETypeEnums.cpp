// The items of this library's own enums (systems, CPU architectures, devices, message
// levels), and the stand-ins of the built-in enums whose items the libraries above register
// through their KETypeInstall*EnumRegistrars. A stand-in keeps its id's place in the
// start-up order under the fixed name, with no items, so that a program without that
// library still starts and only name lookups of its enums fail. Item order is significant:
// it is the order scripts and editors list the items in.
#include "Core/KETypeDefaults.h"

#include "Core/Log/Log.h"
#include "Core/System/SystemEnums.h"

#include <algorithm>
#include <iterator>

namespace ke::types {

namespace {

void RegisterSystem(uint16_t id)
{
  using E = ke::system::System;
  KETypeRegEnum<E>(id, {
    {"Unknown", E::Unknown},
    {"Windows", E::Windows},
    {"Linux", E::Linux},
    {"WebBrowser", E::WebBrowser},
    {"MacOS", E::MacOS},
    {"iOS", E::iOS},
    {"Android", E::Android},
    {"ChromeOS", E::ChromeOS},
  });
}

void RegisterCpuArch(uint16_t id)
{
  using E = ke::system::CpuArch;
  KETypeRegEnum<E>(id, {
    {"Unknown", E::Unknown},
    {"X86", E::X86},
    {"X86_64", E::X86_64},
    {"Arm", E::Arm},
    {"Arm64", E::Arm64},
    {"Wasm", E::Wasm},
  });
}

void RegisterDevice(uint16_t id)
{
  using E = ke::system::Device;
  KETypeRegEnum<E>(id, {
    {"Generic", E::Generic},
    {"Quest", E::Quest},
    {"MagicLeap2", E::MagicLeap2},
  });
}

void RegisterCoreMessageLevel(uint16_t id)
{
  using E = ke::CoreMessageLevel;
  KETypeRegEnum<E>(id, {
    {"Critical", E::Critical},
    {"Error", E::Error},
    {"Warn", E::Warn},
    {"Info", E::Info},
    {"Debug", E::Debug},
    {"Trace", E::Trace},
  });
}

// The enum ids other libraries register, by the folder that holds the enum.
constexpr uint16_t kLayerEnumIds[] = {
  200,                                                      // Core/Image
  205, 206, 208, 209, 210,                                  // Core/UI
  1000, 1001, 1002, 1003, 1004, 1006, 1007, 1008, 1009, 1010, // Render/PreRender
  1011, 1015, 905, 1017, 1018, 1019, 1021, 1025, 1026, 1045,  //
  1022, 1023, 1024, 1027, 1029, 1030, 1031, 1033, 1034, 1035, // Render/Backend/Common
  1036, 1037, 1038, 1041, 1042, 1044,                         //
  1100, 1101, 1102, 1103,                                   // Database/Private
  201, 1104, 1105,                                          // Scene
  1020, 1200,                                               // Network/Stream
  400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410,    // PUI
  411, 412, 413,                                            //
  331,                                                      // Studio/Server
};

void RegisterStandIn(uint16_t id) { KETypeRegRecord(id, nullptr, 1); }

} // namespace

KETypeRegistrar EnumRegistrar(uint16_t id)
{
  switch (id) {
    case 202: return &RegisterSystem;
    case 203: return &RegisterCpuArch;
    case 204: return &RegisterDevice;
    case 207: return &RegisterCoreMessageLevel;
    default: break;
  }
  if (std::find(std::begin(kLayerEnumIds), std::end(kLayerEnumIds), id) != std::end(kLayerEnumIds))
    return &RegisterStandIn;
  return nullptr;
}

} // namespace ke::types
