// The voxel object's debug view of the older object physics: a legacy object's CD
// primitives, axes and one-line description, the objects it touched in the last frames,
// its joints and wheels, and the physics world's own accumulated debug shapes. Everything
// is drawn on the owner's lines object with short lifetimes, so a shape stays only while
// it is added every frame; labels go through the owner's debug text.
#include "LinesObject.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "game_core/KmProjCore.h"
#include "game_core/Vehicles/LegacyVehicleSetup.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/KmPhysJoints.h"
#include "kmPhys/KmPhysKinetic.h"
#include "kmPhys/KmPhysWorld.h"
#include "km_t/KmPhysStates.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace ke::studio {

namespace {

constexpr float kUnit = 8192.0f;

// Point transform by a 16-float matrix in rows of four: x row0 + y row1 + z row2 + row3.
void TransformPoint(const float m[16], const float p[3], float out[3])
{
  // Elements 12 to 14 hold the translation, so this sum moves the point as well as turning it. The
  // result goes straight into out while p is still being read, so the two arrays must not overlap.
  for (int k = 0; k < 3; ++k) out[k] = p[0] * m[k] + p[1] * m[4 + k] + p[2] * m[8 + k] + m[12 + k];
}
void TransformDirection(const float m[16], const float d[3], float out[3])
{
  // The translation row is left out on purpose: a direction must turn with the object but not
  // shift with its position. Nothing is renormalised, so any scale in the matrix also scales the
  // result.
  for (int k = 0; k < 3; ++k) out[k] = d[0] * m[k] + d[1] * m[4 + k] + d[2] * m[8 + k];
}

// Returns a pointer into the object's joint, not a copy, or null when the object or its joint is
// absent. Every caller tests for null before reading, and copies the matrix first if it means to
// change it.
const float* WorldMatrix(const _VmObj2_* obj) { return obj && obj->joint ? obj->joint->world : nullptr; }

std::string Vec3Text(const float v[3])
{
  return fmt::format("({:.2f},{:.2f},{:.2f})", v[0], v[1], v[2]);
}

// The per-object primitive list, emptied at each use; one caller at a time.
std::vector<DebugPrimitive>& ObjectPrimitives()
{
  // Being static, the vector keeps its capacity when cleared, so repeated draws seldom allocate. A
  // caller must clear it before filling, or shapes of the previous object would be drawn again.
  static std::vector<DebugPrimitive> sList;
  return sList;
}

LegacyPhysics::LegacyVehicleSetup SceneSetup()
{
  // The setup is built anew at each call around the scene's lists and the current world pointer,
  // so a world replaced between calls is picked up.
  VmScene& scene = KmGetVmScene();
  return LegacyPhysics::LegacyVehicleSetup(&scene.objects, &scene.volumes, gKmPhysWorld);
}

} // namespace

// Draws each primitive by its type code, reading mShape as three position floats followed by a
// payload whose layout depends on the type. Without a lines object the shapes are skipped, but
// text is still drawn as long as there is an owner.
void VPuzzleObject::DebugDrawAccumulatedPrimitives(const std::vector<DebugPrimitive>& list,
                                                   const float colourOverride[4], const float* transform,
                                                   int32_t detail, const float base[3], const float step[3])
{
  LinesObject* lines = owner ? owner->debugLines.get() : nullptr;
  for (const DebugPrimitive& prim : list) {
    // The alpha of the override acts as a switch: zero or more recolours the whole list, a
    // negative value keeps each primitive's own colour, and then the override's red, green and
    // blue are ignored.
    const float* colour = colourOverride[3] >= 0.0f ? colourOverride : prim.mColour;
    // Only the low 16 bits of the style are kept, read as a signed level, so 2 gives 2 and 65535
    // gives -1. A negative level moves the shape against the step.
    const float level = float(int16_t(prim.mStyle));
    float shift[3];
    for (int k = 0; k < 3; ++k) shift[k] = base[k] + level * step[k];
    const float* p = prim.mShape;
    const float* data = prim.mShape + 3;
    switch (prim.mType) {
      case 0: { // line: direction and length
        if (!lines) break;
        float a[3], b[3];
        for (int k = 0; k < 3; ++k) {
          a[k] = p[k] + shift[k];
          // The direction is multiplied by its length in data[3]: direction (0,1,0) with length
          // 100 ends 100 above the start.
          b[k] = p[k] + data[k] * data[3] + shift[k];
        }
        lines->AddLine(a, b, colour, colour, 1);
        break;
      }
      case 1: { // sphere: radius
        if (!lines) break;
        float sphere[4];
        if (transform) TransformPoint(transform, p, sphere);
        else std::memcpy(sphere, p, sizeof(float) * 3);
        // The shift is added after the transform, so it runs along world axes however the object
        // is turned.
        for (int k = 0; k < 3; ++k) sphere[k] += shift[k];
        sphere[3] = data[0];
        AddSphere(*lines, sphere, colour, 50, detail + 1, true, true, nullptr);
        break;
      }
      case 2: { // capsule: unit direction, length, radius
        if (!lines) break;
        float a[3], d[3];
        if (transform) {
          TransformPoint(transform, p, a);
          TransformDirection(transform, data, d);
        } else {
          std::memcpy(a, p, sizeof a);
          std::memcpy(d, data, sizeof d);
        }
        for (int k = 0; k < 3; ++k) a[k] += shift[k];
        AddCapsule(*lines, a, d, data[3], data[4], colour, 1, detail + 1);
        break;
      }
      case 3: { // box: minimum and maximum corners, never moved
        if (!lines) break;
        const float box[6] = {p[0], p[1], p[2], data[0], data[1], data[2]};
        AddBox(*lines, box, 1.0f, colour, 1);
        break;
      }
      case 5: { // text, zero-terminated within the payload
        if (!owner) break;
        const char* text = reinterpret_cast<const char*>(data);
        // The text can fill at most what is left of mShape after the position. strnlen stops
        // there, so a payload with no terminator is cut at its end instead of being read past it.
        const size_t room = sizeof prim.mShape - 3 * sizeof(float);
        owner->DrawDebugText(p, std::string(text, strnlen(text, room)), colour, 1);
        break;
      }
      default:
        // Types other than 0 to 3 and 5 land here. The flag limits the warning to one, since an
        // unknown primitive may come back every frame and would flood the log.
        if (!sUnknownPrimitiveWarned) {
          sUnknownPrimitiveWarned = true;
          KE_LOG_WARN("VPuzzleObject::DebugDrawAccumulatedPrimitives: Cannot render this primitive");
        }
        break;
    }
  }
}

// Unpacks the vector types into plain arrays and forwards to the overload above, so both share one
// set of drawing rules.
void VPuzzleObject::DebugDrawAccumulatedPrimitives(const std::vector<DebugPrimitive>& list, Vec4f colourOverride,
                                                   const float* transform, int32_t detail, Vec3f base, Vec3f step)
{
  const float c[4] = {colourOverride.x, colourOverride.y, colourOverride.z, colourOverride.w};
  const float b[3] = {base.x, base.y, base.z};
  const float s[3] = {step.x, step.y, step.z};
  DebugDrawAccumulatedPrimitives(list, c, transform, detail, b, s);
}

void VPuzzleObject::DrawPhysicsDebugLists()
{
  KmPhysWorld& world = *gKmPhysWorld;
  // The alpha of -1 keeps the colours stored in the primitives; the red here is never used.
  const float colour[4] = {1.0f, 0.0f, 0.0f, -1.0f};
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  DebugDrawAccumulatedPrimitives(world.debugShapes, colour, nullptr, 1, zero, zero);
  // Emptied only after drawing, so shapes gathered since the last call appear once and do not pile
  // up.
  if (!world.debugShapes.empty()) world.debugShapes.clear();
  DebugDrawAccumulatedPrimitives(world.collidees.debugShapes, colour, nullptr, 1, zero, zero);
}

// A scale of exactly 1 prints the raw integers. Any other scale goes through double, as float
// cannot hold every 32-bit coordinate exactly: (8192,4096,0) with radius 2048 at 1/8192 gives
// o(1.00,0.50,0.00),r0.250000.
std::string VPuzzleObject::SphereToText(const int32_t sphere[4], float scale)
{
  if (scale == 1.0f) return fmt::format("o({},{},{}),r{}", sphere[0], sphere[1], sphere[2], sphere[3]);
  return fmt::format("o({:.2f},{:.2f},{:.2f}),r{:.6f}", double(sphere[0]) * scale, double(sphere[1]) * scale,
                     double(sphere[2]) * scale, double(sphere[3]) * scale);
}

// Builds the line piece by piece, writing a "none" marker where kinetic or dynamic properties are
// absent. An id that resolves to no object gives an empty string.
std::string VPuzzleObject::DescribeLegacyObject(int32_t objectId) const
{
  const _VmObj2_* obj = KmGetVmScene().GetObject(objectId);
  if (!obj) return {};
  const char* name = obj->name.Get();
  std::string text = fmt::format("id{}: {}", objectId, name && *name ? name : "no-name");
  text += fmt::format("  type={}, dyn={}, dyn#={}, phcls#={}", obj->flags & 15u,
                      (obj->flags & _VmObj2_::kSimulatedFlag) ? "Y" : "N", int32_t(obj->dynPropsIdx), obj->physClass);
  static const int32_t kZeroSphere[4] = {0, 0, 0, 0};
  // Bits 4 and 5 of the flags hold a small code, and code 1 makes the text show a zero sphere
  // instead of the stored one. Flags 0x95 split into type 5, code 1 and, from bits 6 to 8, the
  // value 2, so the text ends in v=1:2.
  const bool noSphere = ((obj->flags >> 4) & 3u) == 1u;
  text += "  " + SphereToText(noSphere ? kZeroSphere : obj->bsphere, 1.0f / kUnit) +
          fmt::format(" v={}:{}", (obj->flags >> 4) & 3u, (obj->flags >> 6) & 7u);
  if (const _KmPhysKineticProps* kin = obj->kinetic) {
    text += fmt::format("  kin: act={:.2f}({}->{}) dom={} stdone={} v={} av={} tstamp={}ms", kin->activity,
                        KmExtrapolationReasonName(int32_t(kin->sleepReason), true),
                        KmPhysSleepStateName(int32_t(kin->sleepState), true), kin->domain, kin->unitsDone,
                        Vec3Text(kin->linVel), Vec3Text(kin->angVel), kin->stampMs);
  } else {
    text += "  kin:none ";
  }
  if (const _KmPhysDynamicProps* dyn = gKmPhysWorld->GetDynamicProps(int32_t(obj->dynPropsIdx))) {
    std::string mass;
    _KmPhysKineticProps::MassToString(dyn, mass);
    text += fmt::format("  dyn: m={:.2f} it={} i={}", dyn->mass, dyn->flags & _KmPhysDynamicProps::kMassKindMask, mass);
  } else {
    text += "  dyn:none ";
  }
  return text;
}

void VPuzzleObject::DebugDrawAxes(const float m[16], float scale, const char* label)
{
  static const float kColours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
  const float* o = m + 12;
  if (LinesObject* lines = owner ? owner->debugLines.get() : nullptr) {
    for (int axis = 0; axis < 3; ++axis) {
      const float end[3] = {o[0] + scale * m[4 * axis], o[1] + scale * m[4 * axis + 1], o[2] + scale * m[4 * axis + 2]};
      lines->AddLine(o, end, kColours[axis], kColours[axis], 1);
    }
  }
  if (label && owner) {
    static const float kLabel[4] = {1, 1, 0, 1};
    owner->DrawDebugText(o, label, kLabel, 1);
  }
}

void VPuzzleObject::DebugDrawSegment(const float a[3], const float b[3], const float rgb[3], float /*ignored*/,
                                     uint32_t lifetime)
{
  LinesObject* lines = owner ? owner->debugLines.get() : nullptr;
  if (!lines) return;
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  lines->AddLine(a, b, colour, colour, lifetime);
}

// Draws in a fixed order: description and axes, CD primitives, recent collidees, joints, then
// wheels. A negative detail skips the CD primitives, and showDesc also governs the joint and wheel
// drawing, while printDesc only writes to the log.
void VPuzzleObject::DebugRenderObject(int32_t objectId, int32_t index, const float offset[3],
                                      const float /*second*/[3], int32_t detail, bool showDesc, bool printDesc)
{
  VmScene& scene = KmGetVmScene();
  const _VmObj2_* obj = scene.GetObject(objectId);
  if (!obj) return;
  KmPhysWorld& world = *gKmPhysWorld;
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float* objectMatrix = WorldMatrix(obj);
  float m[16];
  // The matrix is copied so that the offset moves the drawing and not the object itself. An object
  // without a matrix is drawn unrotated at the offset alone.
  std::memcpy(m, objectMatrix ? objectMatrix : kIdentity, sizeof m);
  for (int k = 0; k < 3; ++k) m[12 + k] += offset[k];
  const float* w = m + 12;

  if (showDesc || printDesc) {
    const std::string text = DescribeLegacyObject(objectId);
    if (showDesc) DebugDrawAxes(m, kUnit, text.c_str());
    if (printDesc) KE_LOG_INFO("Special object or Vehicle #{}: {}", index, text);
  }

  // The world's offsets are scaled by kUnit to raw units. With a base of 0.5 and 0.25 per level, a
  // level 2 primitive is raised by 4096 + 2 * 2048 = 8192.
  const float yOffs = world.debugShowCDYOffsM * kUnit;
  const LegacyPhysics::LegacyVehicleSetup setup = SceneSetup();
  if (detail >= 0) {
    std::vector<DebugPrimitive>& list = ObjectPrimitives();
    list.clear();
    static const float kSphereColour[4] = {0, 1, 0, 1};
    const float levelColour[4] = {0, 0, 0, world.debugShowCDRepPerLevelColors ? 0.0f : 1.0f};
    setup.ExportPrimitives(uint32_t(objectId), list, true, world.debugShowCDRepTermOnly, kSphereColour, levelColour);
    const float overrideColour[4] = {1, 0, 0, -1};
    const float base[3] = {0, yOffs, 0};
    const float step[3] = {0, world.debugShowCDYOffsPerLevelM * kUnit, 0};
    DebugDrawAccumulatedPrimitives(list, overrideColour, nullptr, detail, base, step);
  }

  if (world.debugShowCldeeCDRep && obj->kinetic) {
    LinesObject* lines = owner ? owner->debugLines.get() : nullptr;
    // Unsigned: a renderer younger than two frames takes every stamp as recent.
    const uint64_t oldest = rendererFrame >= 2 ? rendererFrame - 2 : 0;
    for (const _VmObj2_::Collidee& c : obj->collidees) {
      const _VmObj2_* other = scene.GetObject(int32_t(c.id));
      // At frame 100 the limit is 98, so a stamp of 98 is still shown and 97 is not. An id that no
      // longer resolves to an object is passed over too.
      if (!other || c.stamp < oldest) continue;
      const int32_t* s = other->bsphere;
      gLog << fmt::format("{{cldee ({:.2f},{:.2f},{:.2f}),{:.2f}}} ", s[0] / kUnit, s[1] / kUnit, s[2] / kUnit,
                          s[3] / kUnit)
                  .c_str();
      if (lines) {
        static const float kRed[4] = {1, 0, 0, 1};
        const float sphere[4] = {float(s[0]), float(s[1]) + yOffs, float(s[2]), float(s[3])};
        AddSphere(*lines, sphere, kRed, 1, 3, true, true, nullptr);
      }
    }
  }

  const uint32_t kAnyKind = ~0u;
  const int32_t joints = setup.CountJoints(objectId, -1, -1, -1, kAnyKind);
  for (int32_t i = 0; i < joints; ++i) {
    // Preset to -1, so the label shows -1 rather than an uninitialised number if the lookup leaves
    // one of them unset.
    int32_t groupOrdinal = -1, groupId = -1, child = -1;
    const _KmPhysJoint* joint = setup.GetJoint(objectId, i, -1, -1, kAnyKind, &groupOrdinal, &groupId, &child);
    if (!joint) continue;
    const float* childMatrix = WorldMatrix(scene.GetObject(joint->obj2Idx));
    // A joint whose second object has no matrix is left out of the log as well as the drawing.
    if (!childMatrix) continue;
    float c[16];
    std::memcpy(c, childMatrix, sizeof c);
    // The same offset as on the parent's matrix, so the segment below joins two points shifted
    // alike.
    for (int k = 0; k < 3; ++k) c[12 + k] += offset[k];
    const _KmPhysJointGroup* group = setup.GetJointGroup(groupId);
    const bool detailed = joint->kind == KM_JOINT_WHEEL || joint->kind == KM_JOINT_PIVOTED;
    const std::string label =
        fmt::format("j#{}/{}({},p{}:ch{}) in jg#{} (p{})\n{}", index, joints, _KmPhysJoint::KindName(joint),
                    joint->obj1Idx, joint->obj2Idx, groupOrdinal, group ? group->ownerObj : -1,
                    _KmPhysJoint::ToString(joint, detailed));
    if (showDesc) {
      static const float kCyan[3] = {0, 1, 1};
      DebugDrawSegment(w, c + 12, kCyan, 1.0f, 1);
      DebugDrawAxes(c, 2048.0f, label.c_str());
    }
    if (printDesc) {
      gLog << "\n" << label.c_str() << "\n\n";
      KE_LOG_INFO("{}", label);
    }
  }

  const _KmPhysCarProps* car = setup.GetCarProps(objectId);
  // This return ends the function for anything without wheels, so a new section meant for all
  // objects has to go above it.
  if (!car || car->wheelCount == 0 || !showDesc) return;
  const uint32_t kWheelMask = 1u << KM_JOINT_WHEEL;
  LinesObject* lines = owner ? owner->debugLines.get() : nullptr;
  // The second test caps the loop at kWheels even if the stored count is larger.
  for (uint32_t i = 0; i < car->wheelCount && i < uint32_t(_KmPhysCarProps::kWheels); ++i) {
    int32_t wheelId = -1;
    const _KmPhysJoint* joint =
        setup.GetJoint(objectId, int32_t(i), -1, objectId, kWheelMask, nullptr, nullptr, &wheelId);
    const _VmObj2_* wheel = joint ? scene.GetObject(wheelId) : nullptr;
    const float* wheelMatrix = WorldMatrix(wheel);
    // A wheel whose joint, object or matrix is missing is skipped, and the remaining ones are
    // still drawn.
    if (!wheelMatrix) continue;
    const char* name = wheel->name.Get();
    DebugDrawAxes(wheelMatrix, 4096.0f, name && *name ? name : "no-wheel-name");
    if (lines) {
      static const float kMagenta[4] = {1, 0, 1, 1};
      lines->AddLine(w, wheelMatrix + 12, kMagenta, kMagenta, 1);
    }
  }
}

void VPuzzleObject::DebugRenderCamPathKeyObjects(const float offset[3], const float second[3])
{
  _KmProjCore* core = KmGetProjCore();
  if (!core || !owner) return;
  const _KmProjCore::_VehicleMan& vehicles = core->mVehicles;
  // The count is capped at the number of slots, so k stays a valid slot index; with no vehicles
  // the loop does not run. A slot whose id resolves to no object draws nothing, as
  // DebugRenderObject returns at once.
  const int32_t keys = std::min(vehicles.CountVehicles(), int32_t(_KmProjCore::_VehicleMan::kSlotCount));
  for (int32_t k = 0; k < keys; ++k)
    DebugRenderObject(vehicles.GetVehicleObjectId(k), k, offset, second, owner->legacyPhysics.showCDPrimitivesDetail,
                      true, false);
}

} // namespace ke::studio
