// The start-up registration of the built-in type table: the fixed order of every id, the
// hook through which libraries above this one supply the registrations of their ids (their
// classes and their enums), and the defaults of this library (its core values and enums,
// and the stand-ins of the others).
#include "Core/BuiltinEnums.h"
#include "Core/KEType.h"

#include "Core/KETypeDefaults.h"

#include <array>
#include <stdexcept>
#include <string>

namespace {

// Markers in the order list for the steps that are not one id.
constexpr uint16_t kPlatformEnums = 0xFFF0;
constexpr uint16_t kWindowAdjustment = 0xFFF3;

// Pixel formats, spaces, systems, display modes, CPU architectures, devices, VR controller
// buttons, gamepad buttons and axes, sides, message levels.
constexpr uint16_t kPlatformEnumIds[] = {200, 201, 202, 208, 203, 204, 205, 209, 210, 206, 207};

constexpr uint16_t kValueBlock[] = {
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11,
  103, 105, 106, 104, 147, 107, 109, 110, 108, 148, 111, 113, 114, 112, 149, 100, 101, 102, 115, 116, 117, 118, 156, 120,
  122, 144, 143, 146, 123, 145, 124,
  135, 133, 134, 136, 154, 155,
  137, 138, 139, 140,
  121, 125, 126, 127, 130, 141, 502, 142, 1016, 150, 119,
  kPlatformEnums,
};

constexpr uint16_t kOtherBlocks[] = {
  // Scene records, components, particles, physics, shapes, audio.
  615, 614, 600, 701, 702, 703, 618, 619, 620, 704, 706, 710, 711, 721, 725, 722, 723, 724, 736, 737,
  726, 727, 728, 729, 730, 731, 732, 733, 734, 735, 738, 712, 713, 617, 601, 602, 603, 606, 607,
  715, 716, 717, 718, 719, 720, 610, 612, 609, 613, 500, 501, 503,
  // UI objects and widgets; a window has no binary or tree form of its own.
  314, 320, 321, 322, 323, 327, 326, 318, 324, 325,
  301, 312, 305, 311, 335, 336, 304, 306, 307, 303, 310, 334, 309, 308, 300, 302, kWindowAdjustment,
  316, 317,
  // UI enums.
  400, 410, 401, 402, 403, 405, 406, 407, 409, 411, 412, 413, 408, 404,
  // Render resources and the application objects.
  901, 909, 913, 911, 908, 906, 907, 915, 902, 900, 903, 904, 1012, 1013, 1014, 912, 803, 800, 801,
  // Render, permission, editing, physics and server enums.
  1000, 1001, 1002, 1003, 1004, 1006, 1007, 1008, 1009, 1010, 1011, 1015, 331, 905, 1017, 1100, 1101, 1102, 1103,
  1104, 1105, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1026, 1025, 1200, 1027, 1029, 1030, 1031, 1033, 1034, 1035,
  1036, 1037, 1038, 1041, 1042, 1044, 1045,
};

std::array<KETypeRegistrar, KETYPE_COUNT>& Registrars()
{
  static std::array<KETypeRegistrar, KETYPE_COUNT> registrars{};
  return registrars;
}

void RegisterOne(uint16_t id)
{
  KETypeRegistrar registrar = Registrars()[id];
  if (!registrar) registrar = ke::types::DefaultRegistrar(id);
  if (!registrar)
    throw std::runtime_error(std::string("KETypeRegisterAll: no registration for ") + KETypeGetName(id));
  registrar(id);
  const KETypeInfo* info = KETypeGetInfo(id);
  if (info->type != id)
    throw std::runtime_error(std::string("KETypeRegisterAll: registration did not register ") + KETypeGetName(id));
}

void RunStep(uint16_t step)
{
  switch (step) {
    case kPlatformEnums: ke::RegisterBuiltinEnumTypes(); break;
    case kWindowAdjustment: {
      KETypeInfo* window = KETypeGetInfo(KETYPE_Window);
      window->XSave = nullptr;
      window->XLoad = nullptr;
      window->XSer = nullptr;
      break;
    }
    default: RegisterOne(step); break;
  }
}

} // namespace

void KETypeSetRegistrar(uint16_t id, KETypeRegistrar registrar)
{
  if (id < KETYPE_COUNT) Registrars()[id] = registrar;
}

void KETypeRegisterPlatformEnums()
{
  for (uint16_t id : kPlatformEnumIds) RegisterOne(id);
}

void KETypeRegisterValueTypes()
{
  for (uint16_t step : kValueBlock) RunStep(step);
}

void KETypeRegisterAll()
{
  KETypeBuildNameMaps();
  KETypeRegisterValueTypes();
  for (uint16_t step : kOtherBlocks) RunStep(step);
}
