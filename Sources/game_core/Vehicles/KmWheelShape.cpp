// Wheel shapes: the radius maps of voxel tires, sampled from the voxels of
// the tire's atlas element, and their debug bitmaps.
#include "KmDemoVehicleCtrl.h"

#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"
#include "LegacyVehicleSetup.h"

#include "Database/Private/BtIterator.h"
#include "Database/Private/LayerManager.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "km_t/KmBmp.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kShapeFolder = "data/temp/wheel_shape/";

// "1,234,567"
std::string Thousands(int64_t v)
{
  std::string s = std::to_string(v < 0 ? -v : v);
  // Going from the right leaves the places still to come unshifted: 1234567 gets its commas at 4
  // and then at 1. Stopping above 0 keeps a 6-digit number free of a leading comma.
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return v < 0 ? "-" + s : s;
}

void SaveShape(const Bitmap<uint8_t>& image, int32_t index, const char* suffix)
{
  // The error-code form does not throw, so a folder that cannot be made costs only the debug
  // bitmap.
  std::error_code ec;
  std::filesystem::create_directories(kShapeFolder, ec);
  char name[64];
  std::snprintf(name, sizeof name, "%s%02d_%s.bmp", kShapeFolder, int(index), suffix);
  _KmRadiusMap::SaveBmp(image, name);
}

// The byte of the mask and the bit of voxel (x, y, z) of a BT.
inline bool VoxelSet(const uint8_t mask[64], uint32_t x, uint32_t y, uint32_t z)
{
  // Bit 2 of each coordinate picks one of eight 8-byte groups, bit 1 the byte in it and bit 0 the
  // bit in the byte. Voxel (5, 2, 7) gives w = 5 and b = 6, so byte 46, bit 5.
  const uint32_t w = (x >> 2) | ((y >> 2) << 1) | ((z >> 2) << 2);
  const uint32_t b = ((x >> 1) & 1) | (((y >> 1) & 1) << 1) | (((z >> 1) & 1) << 2);
  return (mask[8 * w + b] >> ((x & 1) | ((y & 1) << 1) | ((z & 1) << 2))) & 1;
}

} // namespace

int32_t _KmRadiusMap::Create(Bitmap<uint8_t>& image, int32_t columns, int32_t rows)
{
  // A power of two lets the levels halve the columns exactly and the width be stored as its log2
  // below.
  if (columns < 8 || columns > 1024 || !std::has_single_bit(uint32_t(columns)) || rows < 1 || rows > 256) return -1;
  // Twice the columns hold the levels side by side, since n + n/2 + n/4 and so on stays below 2n.
  // View takes the two extra rows off again.
  if (image.Create(2 * columns, rows + 2, true, nullptr) != 0) return -1;
  image.flags = (image.flags & ~Bitmap<uint8_t>::kWidthLog2Mask) | uint32_t(std::countr_zero(uint32_t(2 * columns)));
  std::memset(image.data, 0, size_t(image.stride) * size_t(image.height));
  return 0;
}

// Lays a map over the bitmap's own bytes without copying them, so the image must outlive the
// result. The smallest image accepted, 16 x 3, is the smallest that Create makes.
KmCylRadiusMap _KmRadiusMap::View(Bitmap<uint8_t>& image, float cellSize, float heightScale)
{
  KmCylRadiusMap map;
  if (!image.data || image.width < 16 || image.height < 3) return map;
  map.bytes = image.data;
  map.stride = uint64_t(image.stride);
  map.cellSize = cellSize > 0.0f ? cellSize : 1.0f;
  map.heightScale = heightScale > 0.0f ? heightScale : 1.0f;
  const int32_t w0 = image.width / 2, h0 = image.height - 2;
  int32_t x = 0;
  // A 512 x 34 image has w0 = 256 and h0 = 32: level 0 is 256 x 32 at x = 0, level 1 is 128 x 16
  // at x = 256.
  for (int32_t l = 0; l < KmCylRadiusMap::kLevels; ++l) {
    const int32_t w = std::max(1, w0 >> l), h = std::max(1, h0 >> l);
    map.levels[l] = {x, 0, w, h};
    x += w;
  }
  return map;
}

int32_t _KmRadiusMap::SaveBmp(const Bitmap<uint8_t>& image, const char* path)
{
  if (!image.data || image.width <= 0 || image.height <= 0) {
    gLog << "Error saving invalid radius map!\n";
    return -1;
  }
  const _KmBitmap8 b{image.width, image.height, image.stride, image.data};
  return KmSaveBMP8(b, path, false, false);
}

// Collects the wheel objects from up to four joint groups of the vehicle and samples their tires
// one by one. The position in the collected list is also the index into car->wheels, so the order
// of groups and joints decides which wheel record a tire fills.
void _DemoVehicleCtrl::_UpdateWheelShapes(_VmObj2_* object, _KmPhysCarProps* car, int32_t verbosity)
{
  if (!object || !car) return;
  KmPhysWorld& world = *gKmPhysWorld;
  int32_t wheels[_KmPhysCarProps::kWheels];
  int32_t count = 0;
  for (int32_t g = 0; g < 4 && count < _KmPhysCarProps::kWheels; ++g) {
    const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(object, kKmPhysJointGroupTag, g);
    if (!p) break;
    if (!world.jointGroups.IsValid(int32_t(p->id))) continue;
    auto* group = static_cast<const _KmPhysJointGroup*>(world.jointGroups.At(int32_t(p->id)));
    _KmPhysJoint* joints[_KmPhysCarProps::kWheels];
    // Only the remaining capacity is asked for, so the copy below cannot run past the end of
    // wheels.
    const int32_t n = _KmPhysJointGroup::FindJointsOfKind(group, joints, _KmPhysCarProps::kWheels - count, KM_JOINT_WHEEL);
    for (int32_t k = 0; k < n; ++k) wheels[count++] = joints[k]->obj2Idx;
  }
  for (int32_t i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t samples = _UpdateWheelShapeInfo(object, car, wheels, i, verbosity);
    if (verbosity > 0 && samples > 0) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      gLog << " .. shape updated in " << Thousands(us.count()).c_str() << "us \n";
    }
  }
}

// Fills one wheel's radius map from the voxels of its tire and returns how many voxels were
// plotted. The early returns give 0 and come before the map is cleared, so a wheel that cannot be
// sampled keeps the bytes it had.
int32_t _DemoVehicleCtrl::_UpdateWheelShapeInfo(_VmObj2_*, _KmPhysCarProps* car, const int32_t* wheels, int32_t i,
                                                int32_t verbosity)
{
  namespace W = LegacyWheel;
  if (!car || !wheels || uint32_t(i) >= uint32_t(_KmPhysCarProps::kWheels)) return 0;
  _VmObj2_* tire = KmGetVmScene().GetObject(wheels[i]);
  if (verbosity > 1)
    gLog << "Wheel #" << i << ": '" << (tire && tire->name.Get() ? tire->name.Get() : "") << "'";
  _KmPhysWheelProps& wheel = car->wheels[i];
  if (!wheel.shape.data || W::Sampled(wheel)) return 0;
  if (verbosity > 1) gLog << "-> shape";
  const _AtlasElmRef* ref = nullptr;
  for (const _KmLegacyObjExtension* e = tire ? tire->extensions : nullptr; e && !ref; e = e->next)
    if (e->tag == _KmLegacyObjExtension::kVoxelVolumeTag) ref = static_cast<const _AtlasElmRef*>(e->data);
  if (!ref) return 0;
  if (verbosity > 1) gLog << "-> ptr";
  const int32_t col = KmAtlasRefCollection(*ref);
  const _KmVPlotterHead* head =
      mCore && col >= 0 && col < mCore->mHeads.mCount ? mCore->mHeads.mHeads[col] : nullptr;
  if (!head || head->mAtlasGraphLayerIndex < 0) {
    if (verbosity > 0)
      gLog << "Error: _DemoVehicleCtrl::_UpdateWheelShapeInfo(..): db_segm_ptr points to non-existent atlas elm!\n";
    return 0;
  }
  uint8_t elm[32];
  if (!KmAtlasElmCopy(*ref, *head, elm)) return 0;
  if (verbosity > 1) gLog << "-> elm";
  const int32_t levels = int8_t(elm[2]);
  // Sign extension of a 7-bit field: 0x05 gives 5, 0x7F gives 63 - 64 = -1. A negative base is
  // clamped for the level lookup below but enters the offset limit as it is.
  const int32_t base = int32_t(elm[3] & 0x3F) - int32_t(elm[3] & 0x40);
  int32_t box[6];
  std::memcpy(box, elm + 8, sizeof box);
  const int32_t centre[3] = {int32_t((int64_t(box[0]) + box[3]) / 2), int32_t((int64_t(box[1]) + box[4]) / 2),
                             int32_t((int64_t(box[2]) + box[5]) / 2)};
  const float R = wheel.state[W::kRadius] * 8192.0f, Wd = wheel.state[W::kTireWidth] * 8192.0f;
  // Written as negated ranges so that NaN fails too; the upper limits keep the integer casts below
  // in range.
  if (!(R >= 1.0f && R < 1e8f) || !(Wd >= 0.0f && Wd < 1e8f)) return 0;

  const int32_t pens = KmPenCount(*head);
  if (pens < 1) return 0;
  const int32_t b0 = std::clamp(base, 0, pens - 1);
  KmCylRadiusMap map = _KmRadiusMap::View(wheel.shape, std::max(1.0f, R / 200.0f), std::max(1.0f, Wd));
  if (!map.bytes) return 0;
  const int32_t r = int32_t(R) >> std::min<uint32_t>(head->GetLodRecord(b0).VoxelShift(), 30);
  // Voxels of the base level per map column around the tire. With r = 256 and 256 columns this is
  // 1608 / 256, so q = 6, and its bit width moves the sampling 3 levels on from the base.
  const int32_t q = std::max(1, int32_t(float(r) * 6.2831855f / float(map.levels[0].width)));
  const int32_t offset = std::min(int32_t(std::bit_width(uint32_t(q))), levels - base - 3);
  if (verbosity > 1) gLog << "-> dlod=" << offset;
  const int32_t level = std::clamp(b0 + offset, 0, pens - 1);
  const _KmVPlotterHead::LodRecord& rec = head->GetLodRecord(level);
  const ke::database::LayerLod* lod = rec.slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!lod) return 0;
  const int32_t vs = int32_t(rec.VoxelShift()), be = int32_t(lod->GetBtEdgeExponent());

  // The box aligned outward to the level's blocks.
  const int64_t lo[3] = {int64_t(centre[0]) - int64_t(R), int64_t(centre[1]) - int64_t(R),
                         int64_t(centre[2]) - int64_t(Wd / 2)};
  // The axle runs along z: x and y reach out by the radius, z by half the width.
  const int64_t hi[3] = {int64_t(centre[0]) + int64_t(R), int64_t(centre[1]) + int64_t(R),
                         int64_t(centre[2]) + int64_t(Wd / 2)};
  // The shift rounds toward minus infinity, so negative bounds also move outward: with be = 7,
  // down(-1) is -128 and up(1) is 128. The v - 1 in up leaves an aligned bound such as 128 where
  // it is.
  auto down = [be](int64_t v) { return int32_t(std::clamp<int64_t>((v >> be) << be, INT32_MIN, INT32_MAX)); };
  auto up = [be](int64_t v) { return int32_t(std::clamp<int64_t>((((v - 1) >> be) + 1) << be, INT32_MIN, INT32_MAX)); };
  Box3<int> keys;
  keys.min = {down(lo[0]), down(lo[1]), down(lo[2])};
  keys.max = {up(hi[0]), up(hi[1]), up(hi[2])};

  // The plot keeps the larger radius, so values left from an earlier sampling would survive
  // without this. The two rows below each level are cleared with it.
  for (int32_t l = 0; l < KmCylRadiusMap::kLevels; ++l) {
    const KmCylRadiusMap::Rect& rc = map.levels[l];
    for (int32_t row = 0; row < rc.height + 2; ++row)
      std::memset(map.bytes + uint64_t(rc.y + row) * map.stride + uint64_t(rc.x), 0, size_t(rc.width));
  }

  // From verbosity 3 up the map itself changes, not just the log: a voxel is plotted only when its
  // random draw falls below 0.05.
  const bool thinned = verbosity >= 3;
  int32_t samples = 0, blocks = 0;
  ke::database::ReadBtIterator it;
  lod->ReadBtIteratorAabb(it, &keys, false);
  static const uint8_t kFull[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (; it.IsValid(); it.Next()) {
    // The full test comes first and supplies a mask of ones; GetMask is asked only of blocks that
    // report mask data, and the rest are skipped.
    const uint8_t* mask = it.IsFull() ? kFull : (it.HasNoMaskData() ? nullptr : it.GetMask());
    if (!mask) continue;
    ++blocks;
    const ke::database::BtKey k = it.GetBtPosition();
    const int64_t origin[3] = {int64_t(k.x) << be, int64_t(k.y) << be, int64_t(k.z) << be};
    for (uint32_t z = 0; z < 8; ++z)
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
          if (!VoxelSet(mask, x, y, z)) continue;
          if (thinned && KmRendRand().GetFloat(0, -1) >= 0.05f) continue;
          // The voxel's minimum corner, not its middle, is what gets plotted.
          const int32_t p[3] = {int32_t(origin[0] + (int64_t(x) << vs)), int32_t(origin[1] + (int64_t(y) << vs)),
                                int32_t(origin[2] + (int64_t(z) << vs))};
          // No distance weight: the map's plot takes a level, not a weight, and keeps the
          // largest radius per cell, so clamp(trunc(R / d), 1, 10) has nothing to scale.
          // Passed as the level it would drop the voxels nearest the axle (above 3) and
          // put the rest into coarser levels, which the finish rebuilds from level 0.
          // Every voxel, thinned or not, goes into level 0.
          map.Splat(p, centre, 0);
          ++samples;
        }
  }
  if (verbosity > 1) gLog << samples << "samples in " << blocks;
  // wheel.shape and map share their bytes, so this bitmap shows the bare samples before the passes
  // below change them.
  if (verbosity >= 4) SaveShape(wheel.shape, i, "raw");
  // No reset comes first: the radius map has no reset operation and no parameter of its
  // own, and the levels were cleared before sampling.
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t l = 0; l < KmCylRadiusMap::kLevels; ++l) {
      // Level 0 holds the samples and has no finer level to be made from.
      if (l > 0) map.Downsample(l);
      map.ColumnMax(l);
    }
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t l = 0; l < KmCylRadiusMap::kLevels; ++l) map.AngularSpread(l, 100);
  if (verbosity >= 4) SaveShape(wheel.shape, i, "fixed");
  return samples;
}
