// A legacy object's collision representation as a flat list of debug
// primitives, for the world driver's debug view.
#include "game_core/Vehicles/LegacyVehicleSetup.h"

#include "Core/Log/Log.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/KmLegacyScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace LegacyPhysics {
namespace {

// RGBA by hierarchy depth, repeating after six levels: level 7 takes entry 1, blue.
constexpr float kPalette[6][4] = {{1, 0, 1, 1}, {0, 0, 1, 1}, {0, 1, 1, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}, {1, 0, 0, 1}};
constexpr uint8_t kCapsule = 2;
constexpr uint8_t kFace = 4;

std::atomic<bool> sWarnSimple{true};
std::atomic<bool> sWarnComplex{true};

void WarnOnce(std::atomic<bool>& armed, const char* text)
{
  // exchange hands back the old value, so of several threads arriving together just one sees true
  // and logs.
  if (!armed.exchange(false)) return;
  KE_LOG_WARN("{}", text);
  gLog.SetAttr(14) << "Warn: " << text << "\n";
  gLog.SetAttr(7);
}

// The returned reference points into the vector and is valid only until the next append, which may
// reallocate. Callers therefore fill mShape at once. The level is narrowed to 16 bits.
DebugPrimitive& Append(std::vector<DebugPrimitive>& out, uint8_t kind, uint32_t level, const float colour[4],
                       bool leaf)
{
  DebugPrimitive& p = out.emplace_back();
  p.mType = kind;
  p.mFlags = leaf ? DebugPrimitive::kFlagBit : 0;
  p.mStyle = uint16_t(level);
  std::memcpy(p.mColour, colour, sizeof p.mColour);
  return p;
}

void FromInts(float out[4], const int32_t in[4])
{
  for (int k = 0; k < 4; ++k) out[k] = float(in[k]);
}

// Siblings are taken by the loop, children by recursion one level deeper. The alpha of c is the
// blend weight: 0 gives the pure palette colour, 1 gives c. With c = (1, 1, 1, 0.25) at level 1,
// blue (0, 0, 1, 1) becomes (0.25, 0.25, 1, 0.8125). The recursion passes the unblended c, so each
// depth mixes from the same base.
void Walk(const VmvHierarchyElm* chain, const float c[4], int32_t level, bool leavesOnly,
          std::vector<DebugPrimitive>& out)
{
  const float t = c[3];
  const float* pal = kPalette[std::max(level, 0) % 6];
  float colour[4];
  for (int k = 0; k < 4; ++k) colour[k] = pal[k] * (1.0f - t) + c[k] * t;
  for (const VmvHierarchyElm* e = chain; e; e = e->next) {
    // leavesOnly suppresses just the output of an inner node; its children are still visited
    // below, as are those of a node without a primitive.
    if (!(leavesOnly && e->firstChild) && e->prim) {
      const bool leaf = e->firstChild == nullptr;
      switch (e->Kind()) {
        case VmvHierarchyElm::kSphf:
          std::memcpy(Append(out, DebugPrimitive::kSphere, uint32_t(level), colour, leaf).mShape, e->prim,
                      sizeof(VmvSphf32));
          break;
        case VmvHierarchyElm::kSphi:
          // Integer spheres are converted value by value, since a memcpy would reinterpret their
          // bits as floats.
          FromInts(Append(out, DebugPrimitive::kSphere, uint32_t(level), colour, leaf).mShape,
                   static_cast<const int32_t*>(e->prim));
          break;
        case VmvHierarchyElm::kCaps:
          std::memcpy(Append(out, kCapsule, uint32_t(level), colour, leaf).mShape, e->prim, 32);
          break;
        case VmvHierarchyElm::kFace:
          static_assert(sizeof(VmvFacef32) <= sizeof(DebugPrimitive::mShape), "a face fits the payload");
          std::memcpy(Append(out, kFace, uint32_t(level), colour, leaf).mShape, e->prim, sizeof(VmvFacef32));
          break;
        default: break;
      }
    }
    if (e->firstChild) Walk(e->firstChild, c, level + 1, leavesOnly, out);
  }
}

} // namespace

// Appends from coarse to fine without clearing out: the bounding sphere at level 0, the simple
// primitive at level 1, then the hierarchy. leavesOnly affects the hierarchy alone.
void LegacyObjectSetup::ExportPrimitives(uint32_t object, std::vector<DebugPrimitive>& out, bool world,
                                         bool leavesOnly, const float sphereColour[4],
                                         const float volumeColour[4]) const
{
  if (object == ~0u) return;
  const _VmObj2_* obj = GetObject(int32_t(object));
  if (!obj) return;
  const _KmCDVolumeStruc* vol = GetVolume(world ? obj->cdVolWC : obj->cdVolOC);
  // A missing volume reads as kind 0 for both, so the branches below may use vol without another
  // null check.
  const uint32_t simple = vol ? vol->SimpleKind() : 0;
  const uint32_t complex = vol ? vol->ComplexKind() : 0;

  DebugPrimitive& s = Append(out, DebugPrimitive::kSphere, 0, sphereColour, simple == 0 && complex == 0);
  // For simple type 1 the sphere is still listed, but its shape stays as Append left it. In the
  // object frame only the radius is written.
  if (obj->SimpleType() != 1) {
    if (world) FromInts(s.mShape, obj->bsphere);
    else s.mShape[3] = float(obj->radius);
  }

  if (simple != 0) {
    const bool leaf = complex == 0;
    // A null primitive pointer fails all three tests and ends in the warning, like an unknown
    // kind.
    if (simple == 1 && vol->simple) {
      FromInts(Append(out, DebugPrimitive::kSphere, 1, volumeColour, leaf).mShape,
               static_cast<const int32_t*>(vol->simple));
    } else if (simple == 2 && vol->simple) {
      std::memcpy(Append(out, DebugPrimitive::kSphere, 1, volumeColour, leaf).mShape, vol->simple, 16);
    } else if (simple == 3 && vol->simple) {
      std::memcpy(Append(out, kCapsule, 1, volumeColour, leaf).mShape, vol->simple, 32);
    } else {
      WarnOnce(sWarnSimple, "LegacyObjectSetup::ExportPrimitives ignores this simple CD primitive");
    }
  }
  if (complex == 1) {
    // The hierarchy starts one level below whatever came before it: 2 after a simple primitive, 1
    // directly under the bounding sphere.
    Walk(static_cast<const VmvHierarchyElm*>(vol->complex), volumeColour, simple != 0 ? 2 : 1, leavesOnly, out);
  } else if (complex != 0) {
    WarnOnce(sWarnComplex, "LegacyObjectSetup::ExportPrimitives ignores this complex CD primitive");
  }
}

} // namespace LegacyPhysics
