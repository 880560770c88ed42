// The per-collider-type entries: check the collider's record, pick its
// primitive and hierarchy, and collide it with the scene around it.
#include "KmPhysCD.h"

#include "KmPhysWorld.h"

#include "kmLegacyScene/VmScene.h"

#include <array>
#include <utility>

namespace {

// Entry uses both limits two ways: its own gate takes the interval as 5.0 seconds, while the
// report functions take it in milliseconds and divide by 1000.
constexpr uint32_t kReportCount = 20;
constexpr uint32_t kReportIntervalMs = 5000;

VmvSphi32 OwnSphere(const VmObj2* o)
{
  return VmvSphi32{o->pos[0], o->pos[1], o->pos[2], o->radius};
}

// T packs two choices: the low two bits pick the primitive, and T >= 4 adds the record's
// hierarchy. Entry<6> has 6 & 3 = 2, so it collides the record's capsule and passes vol->complex
// along. Types 12 to 23 end in a report and run no collision.
template <uint32_t T>
void Entry(VmObj2* obj, VmCDRec& rec)
{
  // Each instantiation has its own static state, so a flood of reports from one collider type does
  // not use up another type's allowance.
  static KmCDReportState report;
  const uint32_t cls = uint32_t(obj->physClass);
  if constexpr (T == 0) {
    _KmCDScene(obj, cls, OwnSphere(obj), nullptr, rec);
  } else {
    const _KmCDVolumeStruc* vol = KmGetVmScene().GetVolume(obj->cdVolWC);
    if constexpr (T >= 12) {
      if (!vol) {
        KmCDReportColliderType(report, obj, vol, 697, kReportCount, kReportIntervalMs);
        return;
      }
      // A gate of the entry's own before the report's: every 20th call, at
      // most once per 5 s.
      static KmCDReportState gate;
      if (!gate.Pass(int32_t(kReportCount), 5.0)) return;
      KmCDReportColliderType(report, obj, vol, 837, kReportCount, kReportIntervalMs);
    } else {
      // This has to come before the casts below: a zero code means that the kinds match T and that
      // the pointers about to be dereferenced are not null.
      if (const uint32_t code = KmCDColliderCheck(T, vol)) {
        KmCDReportColliderType(report, obj, vol, code, kReportCount, kReportIntervalMs);
        return;
      }
      const auto* h = T >= 4 ? static_cast<const VmvHierarchyElm*>(vol->complex) : nullptr;
      switch (T & 3) {
      // Types 4 and 8 carry no simple volume, so the object's own bounding sphere stands in.
      case 0: _KmCDScene(obj, cls, OwnSphere(obj), h, rec); break;
      case 1: _KmCDScene(obj, cls, *static_cast<const VmvSphi32*>(vol->simple), h, rec); break;
      case 2: _KmCDScene(obj, cls, *static_cast<const Capsulef*>(vol->simple), h, rec); break;
      default: _KmCDScene(obj, cls, *static_cast<const VmCDOBBm4*>(vol->simple), h, rec); break;
      }
    }
  }
}

template <uint32_t... Ts>
constexpr std::array<KmCDObjCaseFn, sizeof...(Ts)> Table(std::integer_sequence<uint32_t, Ts...>)
{
  return {&Entry<Ts>...};
}

constexpr auto kTable = Table(std::make_integer_sequence<uint32_t, 24>{});

} // namespace

// Index i must hold Entry<i>, since the entry takes its type from T and not from the object.
const KmCDObjCaseFn _KmCDObjCase[24] = {
    kTable[0],  kTable[1],  kTable[2],  kTable[3],  kTable[4],  kTable[5],  kTable[6],  kTable[7],
    kTable[8],  kTable[9],  kTable[10], kTable[11], kTable[12], kTable[13], kTable[14], kTable[15],
    kTable[16], kTable[17], kTable[18], kTable[19], kTable[20], kTable[21], kTable[22], kTable[23],
};
