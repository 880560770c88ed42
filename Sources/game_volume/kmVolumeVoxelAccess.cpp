// Single-voxel reads and writes of the render layers through a per-LOD record,
// and the voxel normal from empty neighbours.
#include "kmVolumePlotterHead.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

using ke::database::LayerLod;
using ke::database::VoxelAddress;

namespace {

// Plot calls pick a layer from the record's slots, turn the voxel position into a block and
// element index through Locate, and copy one word into that block's mask through a cached handle.
// After a successful write they also set the voxel in the record's modified layer, if the record
// asks for it. Reads take the same path but report an absent block instead of failing. The normal
// calculation uses only the occupancy layer and writes nothing to the layers.
VoxelAddress Locate(const LayerLod& lod, const TVector3<int>& p, uint32_t exponent)
{
  return ke::database::LocateVoxel(p.x, p.y, p.z, lod.GetLevel(), lod.GetBtEdgeExponent(), exponent);
}

// The exponent must fit T: the callers pair 4 with 16-bit words and 5 with 32-bit words (2^4 and
// 2^5 bits). Returns -1 with nothing written when no writable mask is available.
template <typename T>
int32_t WriteWord(const LayerLod& lod, const TVector3<int>& p, T value, uint32_t exponent)
{
  const VoxelAddress a = Locate(lod, p, exponent);
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(lod, a.bt);
  uint8_t* m = h.GetMaskForWrite();
  if (!m) return -1;
  // The element index counts words of T, so it is scaled to bytes here; memcpy avoids any
  // alignment or aliasing demand on the mask.
  std::memcpy(m + sizeof(T) * a.element, &value, sizeof(T));
  return 0;
}

void Mark(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, int32_t result)
{
  // A failed write leaves no mark, so the modified layer names only voxels whose data changed
  // hands.
  if (result != 0 || !r.markModified) return;
  if (const LayerLod* mod = r.slots[_KmVPlotterHead::kSlotModBT].lod)
    ke::database::VoxelWriter::SetVoxel(*mod, p.x, p.y, p.z);
}

} // namespace

int32_t KmWriteVoxel16(const LayerLod& lod, const TVector3<int>& p, uint16_t value)
{
  return WriteWord<uint16_t>(lod, p, value, 4);
}

int32_t KmWriteVoxel32(const LayerLod& lod, const TVector3<int>& p, uint32_t value)
{
  return WriteWord<uint32_t>(lod, p, value, 5);
}

KmVoxelRead32 KmReadVoxel32(const LayerLod& lod, const TVector3<int>& p)
{
  const VoxelAddress a = Locate(lod, p, 5);
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(lod, a.bt);
  // An absent block gives found = false, which lets callers tell it from a stored zero.
  if (!h.IsValid()) return {0, false};
  uint32_t v;
  std::memcpy(&v, h.GetMask() + 4 * a.element, 4);
  return {v, true};
}

int32_t KmPlotVoxel(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint16_t n16)
{
  // The 16-bit layers are addressed with y and z exchanged, while the modified mark below takes p
  // as it stands.
  const int32_t result = KmWriteVoxel16(*r.slots[_KmVPlotterHead::kSlotN16].lod, {p.x, p.z, p.y}, n16);
  Mark(r, p, result);
  return result;
}

int32_t KmPlotVoxelC16(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint16_t c16)
{
  const int32_t result = KmWriteVoxel16(*r.slots[_KmVPlotterHead::kSlotColor16].lod, {p.x, p.z, p.y}, c16);
  Mark(r, p, result);
  return result;
}

int32_t KmPlotVoxelC32(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32)
{
  const int32_t result = KmWriteVoxel32(*r.slots[_KmVPlotterHead::kSlotColor32].lod, p, c32);
  Mark(r, p, result);
  return result;
}

int32_t KmPlotVoxelC32Bck(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32)
{
  const int32_t result = KmWriteVoxel32(*r.slots[_KmVPlotterHead::kSlotColor32Bck].lod, p, c32);
  Mark(r, p, result);
  return result;
}

// Packs x into bits 0-10, y into bits 11-21 and z into bits 22-31, rounding to nearest. For (1,
// 0.5, 0) the fields are 2047, 1024 and 0, giving 2047 + 1024 * 2048 = 2099199.
uint32_t KmPackColorC32(const TVector3<float>& c)
{
  auto channel = [](float v, float max, int32_t cap) {
    const float f = v * max + 0.5f;
    if (!(f >= 0.0f)) return 0u; // negative or NaN
    // The cap is compared as a float before the cast, so huge or infinite input never reaches an
    // out-of-range conversion, and no field spills into the next.
    return f >= float(cap) ? uint32_t(cap) : uint32_t(static_cast<int32_t>(f));
  };
  return channel(c.x, 2047.0f, 2047) + channel(c.y, 2047.0f, 2047) * 2048u + channel(c.z, 1023.0f, 1023) * 4194304u;
}

int32_t KmPlotVoxelColor(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, const TVector3<float>& colour,
                         uint8_t minimum)
{
  // The minimum applies to the whole packed word, not per channel: black with a minimum of 1 is
  // stored as 1, and any word already above it is unchanged.
  return KmPlotVoxelC32(r, p, std::max<uint32_t>(KmPackColorC32(colour), minimum));
}

int32_t KmPlotVoxelSolidC32(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32)
{
  const int32_t a = ke::database::VoxelWriter::SetVoxel(*r.slots[_KmVPlotterHead::kSlotVolume].lod, p.x, p.y, p.z);
  const int32_t b = KmWriteVoxel32(*r.slots[_KmVPlotterHead::kSlotColor32].lod, p, c32);
  // One success of the two is enough to mark the voxel, but the caller gets the colour write's
  // result alone.
  Mark(r, p, a == 0 || b == 0 ? 0 : -1);
  return b;
}

int32_t KmPlotVoxelSolid(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, const TVector3<float>& colour,
                         uint8_t minimum)
{
  return KmPlotVoxelSolidC32(r, p, std::max<uint32_t>(KmPackColorC32(colour), minimum));
}

uint32_t KmGetVoxelRGB8(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, bool nonzeroIfPresent)
{
  const KmVoxelRead32 v = KmReadVoxel32(*r.slots[_KmVPlotterHead::kSlotColor32].lod, p);
  if (!v.found) return 0;
  const uint32_t w = v.value;
  // Keeps the top 8 bits of each field, x in the lowest byte: 2099199 becomes 0x80FF.
  uint32_t rgb = ((w >> 3) & 0xFF) | ((w >> 6) & 0xFF00) | ((w >> 8) & 0xFF0000);
  // A small word such as 7 loses all its bits in the shifts; it becomes 1 here so that it still
  // differs from an absent voxel.
  if (nonzeroIfPresent && w != 0) rgb = std::max<uint32_t>(rgb, 1);
  return rgb;
}

namespace {

// The six face neighbours must stay first, because the short scan takes just that prefix.
const int kNeighbours[26][3] = {
  {-1, 0, 0},  {1, 0, 0},   {0, -1, 0},  {0, 1, 0},   {0, 0, -1},  {0, 0, 1},   {-1, -1, 0},
  {-1, 1, 0},  {-1, 0, -1}, {-1, 0, 1},  {1, -1, 0},  {1, 1, 0},   {1, 0, -1},  {1, 0, 1},
  {0, -1, -1}, {0, -1, 1},  {0, 1, -1},  {0, 1, 1},   {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1},
  {1, 1, -1},  {-1, -1, 1}, {1, -1, 1},  {-1, 1, 1},  {1, 1, 1},
};

} // namespace

// Sums the offsets towards empty neighbours and normalises the sum, so the normal points out of
// the solid. With only +x and +z empty the sum is (1, 0, 1) and the normal about (0.707, 0,
// 0.707).
void CalcVoxelNormalFromNeighbours(const _KmVPlotterHead::LodRecord& record, TVector3<float>& normal,
                                   const TVector3<int>& p, bool all26, const Box3<int>* clip)
{
  int64_t lo[3] = {-INT_MAX, -INT_MAX, -INT_MAX}, hi[3] = {INT_MAX, INT_MAX, INT_MAX};
  // A clip box that is empty on any axis is ignored as if none were given.
  if (clip && clip->min.x < clip->max.x && clip->min.y < clip->max.y && clip->min.z < clip->max.z) {
    lo[0] = clip->min.x, lo[1] = clip->min.y, lo[2] = clip->min.z;
    hi[0] = clip->max.x, hi[1] = clip->max.y, hi[2] = clip->max.z;
  }
  const LayerLod* occ = record.slots[_KmVPlotterHead::kSlotVolume].lod;
  const int64_t v = record.VoxelSize();
  int32_t s[3] = {0, 0, 0};
  const int count = all26 ? 26 : 6;
  for (int i = 0; i < count; ++i) {
    // 64-bit arithmetic keeps p plus the step from overflowing; the limits then ensure the casts
    // to int32_t below fit.
    const int64_t q[3] = {p.x + kNeighbours[i][0] * v, p.y + kNeighbours[i][1] * v, p.z + kNeighbours[i][2] * v};
    bool inside = true;
    for (int a = 0; a < 3; ++a) inside = inside && q[a] >= lo[a] && q[a] < hi[a];
    // Neighbours outside the clip count as neither empty nor set, so the box's border adds no
    // direction of its own.
    if (!inside) continue;
    const bool set = occ && ke::database::VoxelReader::IsVoxelSet(*occ, int32_t(q[0]), int32_t(q[1]), int32_t(q[2]));
    if (!set)
      for (int a = 0; a < 3; ++a) s[a] += kNeighbours[i][a];
  }
  // Opposite empties cancel, as do fully enclosed or fully isolated voxels without a clip; the
  // zero normal avoids dividing by a zero length.
  if (s[0] == 0 && s[1] == 0 && s[2] == 0) {
    normal = {0.0f, 0.0f, 0.0f};
    return;
  }
  const float fx = float(s[0]), fy = float(s[1]), fz = float(s[2]);
  const float len = std::sqrt(fx * fx + fy * fy + fz * fz);
  normal = {fx / len, fy / len, fz / len};
}
