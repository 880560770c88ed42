// The start-up registration of the built-in type table: the fixed order of every id, the
// hook through which libraries above this one supply the registrations of their ids, and
// the defaults of this library (its core values and the stubs of later subsystems).
#include "Core/BuiltinEnums.h"
#include "Core/KEType.h"

#include "Core/KETypeDefaults.h"

#include <array>
#include <stdexcept>
#include <string>

namespace {

// Markers in the order list for the steps that are not one id.
constexpr uint16_t kPlatformEnums = 0xFFF0;
constexpr uint16_t kUIEnums = 0xFFF1;
constexpr uint16_t kEngineEnums = 0xFFF2;
constexpr uint16_t kWindowAdjustment = 0xFFF3;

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
  316, 317, kUIEnums,
  // Render resources and the application objects.
  901, 909, 913, 911, 908, 906, 907, 915, 902, 900, 903, 904, 1012, 1013, 1014, 912, 803, 800, 801,
  kEngineEnums,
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
    case kUIEnums: KETypeRegisterUIEnums(); break;
    case kEngineEnums: KETypeRegisterEngineEnums(); break;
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

void KETypeRegisterBuiltins()
{
  for (uint16_t step : kValueBlock) RunStep(step);
}

void KETypeRegisterAll()
{
  KETypeBuildNameMaps();
  KETypeRegisterBuiltins();
  for (uint16_t step : kOtherBlocks) RunStep(step);
}
