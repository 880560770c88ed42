// Sampling of mass properties: the grid, the two inside tests, the
// accumulation in double precision, and the one summary line.
#include "KmPhysMassProps.h"

#include "KmPhysCD.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/KmTimer.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// One bit per cell, so a mask at this limit takes 2 GiB of words.
constexpr uint64_t kMaxCells = uint64_t(1) << 34;

// x runs fastest, then y, then z: in a 4 x 3 x 2 box starting at 0, cell (1,2,1) is bit
// (1*3+2)*4+1 = 21. The cell must have passed Inside, or the unsigned differences wrap.
uint64_t BitIndex(const Bitmask3D& m, const int32_t c[3])
{
  const uint64_t w = uint64_t(int64_t(m.end[0]) - m.min[0]);
  const uint64_t h = uint64_t(int64_t(m.end[1]) - m.min[1]);
  return (uint64_t(int64_t(c[2]) - m.min[2]) * h + uint64_t(int64_t(c[1]) - m.min[1])) * w +
         uint64_t(int64_t(c[0]) - m.min[0]);
}

bool Inside(const Bitmask3D& m, const int32_t c[3])
{
  // A mask that was never allocated has min above end on each axis, so it rejects every cell here.
  for (int a = 0; a < 3; ++a)
    if (c[a] < m.min[a] || c[a] >= m.end[a]) return false;
  return true;
}

// The object's oidx is printed straight after the text, which therefore has to end with "oidx=".
void Warn(const char* what, const VmObj2* obj)
{
  const char* name = obj->name.Get();
  const char* path = obj->path.Get();
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << "Warning: KmPhysGenCalcMassProps: " << what << obj->oidx << " name=\"" << (name ? name : "")
       << "\" path=\"" << (path ? path : "") << "\"\n";
  gLog.SetAttr(KM_ATTR_GREY);
}

std::string Grouped(uint64_t v)
{
  std::string digits = std::to_string(v), out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in wherever a multiple of three digits is left: 1234567 gets one with six left
    // and one with three left, giving 1,234,567.
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Tuple(double a, double b, double c, int decimals)
{
  return fmt::format("({:.{}f},{:.{}f},{:.{}f})", a, decimals, b, decimals, c, decimals);
}

// The tensor of the inside cells about a point, in double precision.
struct Tensor
{
  double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
  // Adds a point mass. The diagonal takes the squared distance from each axis, the products are
  // subtracted: (1,2,0) with mass 3 adds xx 12, yy 3, zz 15 and xy -6.
  void Add(double x, double y, double z, double m)
  {
    xx += (y * y + z * z) * m;
    yy += (x * x + z * z) * m;
    zz += (x * x + y * y) * m;
    xy -= x * y * m;
    xz -= x * z * m;
    yz -= y * z * m;
  }
  std::string Rows() const
  {
    return Tuple(xx, xy, xz, 3) + " " + Tuple(xy, yy, yz, 3) + " " + Tuple(xz, yz, zz, 3);
  }
};

} // namespace

int32_t Bitmask3D::Alloc(Bitmask3D& m, int32_t x, int32_t y, int32_t z, int32_t dx, int32_t dy, int32_t dz)
{
  m.min[0] = x;
  m.min[1] = y;
  m.min[2] = z;
  m.end[0] = int32_t(int64_t(x) + dx);
  m.end[1] = int32_t(int64_t(y) + dy);
  m.end[2] = int32_t(int64_t(z) + dz);
  const uint64_t cells = uint64_t(int64_t(dx) * int64_t(dy) * int64_t(dz));
  // On refusal the new box is already stored over the old words; the word bound in Get and Set
  // keeps the bit index within them.
  if (cells > kMaxCells) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: Bitmask3D::Alloc: segment mask too large - seems like the populated scene is humonguous?\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }
  // Rounded up to whole words, so 65 cells take two; assign also clears the bits of an earlier
  // use.
  m.words.assign(size_t((cells + 63) / 64), 0);
  return 0;
}

bool Bitmask3D::Get(const Bitmask3D& m, const int32_t c[3])
{
  if (!Inside(m, c)) return false;
  const uint64_t bit = BitIndex(m, c);
  return bit / 64 < m.words.size() && ((m.words[size_t(bit / 64)] >> (bit % 64)) & 1) != 0;
}

void Bitmask3D::Set(Bitmask3D& m, const int32_t c[3])
{
  if (!Inside(m, c)) return;
  const uint64_t bit = BitIndex(m, c);
  if (bit / 64 < m.words.size()) m.words[size_t(bit / 64)] |= uint64_t(1) << (bit % 64);
}

float _KmPhysMassProps::SampleRadius(float argument, float dx, float dy, float dz)
{
  // Written as a negated comparison so that NaN takes this branch too.
  if (!(argument >= 0.0f)) return -1.0f;
  if (argument != 0.0f) return argument;
  float m = dx < dy ? dx : dy;
  m = m < dz ? m : dz;
  // Metres to object units: edges of 0.1, 0.2 and 0.3 m give 0.05 * 8192 = 409.6.
  return m * 0.5f * 8192.0f;
}

// Scans the grid once for hits, centre and the tensor about the object's origin, and a second time
// for the tensor about the centre if flag asks for it. Every early return leaves mass and
// representation at 0, so a representation of 2 marks a completed sampling.
_KmPhysMassProps::_KmPhysMassProps(const VmObj2* obj, float densityArg, uint64_t samples, uint8_t flag,
                                   float sphereRadius, const char* materialName)
    : useCentre(flag), density(densityArg)
{
  if (!obj) return;
  VmScene& scene = KmGetVmScene();

  float box[6];
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, true, true);
  // Stays null when the volume is not found or has no hierarchy; the object then goes through the
  // one-object probes.
  const VmvHierarchyElm* hierarchy = nullptr;
  if (obj->ComplexType() == V_COMPLEX_HOCOMBI)
    if (const _KmCDVolumeStruc* oc = scene.GetVolume(obj->cdVolOC))
      hierarchy = static_cast<const VmvHierarchyElm*>(oc->complex);

  const float e[3] = {box[3] - box[0], box[4] - box[1], box[5] - box[2]};
  float largest = e[0] > e[1] ? e[0] : e[1];
  largest = largest > e[2] ? largest : e[2];
  // 81.92 units are 1 cm. The negated comparisons refuse flat and inverted boxes as well as NaN
  // bounds.
  if (largest < 81.92f || !(box[3] > box[0]) || !(box[4] > box[1]) || !(box[5] > box[2])) {
    Warn("Could not determine an usable AABB of CD volume of obj with oidx=", obj);
    return;
  }

  const uint64_t wanted = samples > 0 ? samples : 1;
  // The edge of a cube holding one sample's share of the box: 800 x 400 x 200 units with 64
  // samples gives about 100, hence 8 x 4 x 2 cells. Other proportions round to a total near the
  // requested one, with at least one cell per axis.
  const float c = std::pow(e[0] * e[1] * e[2] / float(wanted), 1.0f / 3.0f) + 0.0001f;
  int32_t n[3];
  for (int a = 0; a < 3; ++a) {
    const int32_t k = int32_t(e[a] / c + 0.5f);
    n[a] = k > 1 ? k : 1;
  }
  // Taken from the rounded counts rather than from c, so the cells fill the box exactly and may
  // differ in edge length per axis.
  const float d[3] = {e[0] / float(n[0]) / 8192.0f, e[1] / float(n[1]) / 8192.0f, e[2] / float(n[2]) / 8192.0f};
  const float cellVolume = d[1] * d[0] * d[2];
  const float elmMassF = densityArg * cellVolume;
  const double elmMass = double(elmMassF);

  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Without a joint the identity stays, and object coordinates are used as world coordinates.
  if (obj->joint) std::memcpy(m, obj->joint->local, sizeof m);

  const float radius = SampleRadius(sphereRadius, d[0], d[1], d[2]);
  const bool spheres = radius >= 0.0f;
  const float hierarchyRadius = sphereRadius == 0.0f ? radius : sphereRadius;

  Bitmask3D mask;
  if (Bitmask3D::Alloc(mask, 0, 0, 0, n[0], n[1], n[2]) != 0) {
    Warn("Could not generate volume mask of obj with oidx=", obj);
    return;
  }

  // Outermost the axis of smallest extent, innermost the largest.
  const int L = e[0] > e[1] && e[0] > e[2] ? 0 : (e[1] > e[2] ? 1 : 2);
  // Ties go to the lowest axis here and to the highest for L, so the two never coincide and M is
  // the one left over. A cube gives S 0, M 1, L 2.
  const int S = e[0] <= e[1] && e[0] <= e[2] ? 0 : (e[1] < e[0] && e[1] <= e[2] ? 1 : 2);
  const int M = 3 - L - S;

  _KmTimer scan;
  scan.GetElapsedUs();
  // Inverted at the start so that the first hit sets both bounds.
  int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  double sum[3] = {};
  Tensor origin;
  uint64_t hitCount = 0;
  const VmvHierarchyElm* last = nullptr;
  VmCDRec rec;
  int32_t idx[3];
  for (idx[S] = 0; idx[S] < n[S]; ++idx[S])
    for (idx[M] = 0; idx[M] < n[M]; ++idx[M])
      for (idx[L] = 0; idx[L] < n[L]; ++idx[L]) {
        float p[3];
        for (int a = 0; a < 3; ++a) {
          // The cell's centre: cell 0 of 4 lies at 0.125 of the extent, which is 100 in a box from
          // 0 to 800.
          const float f = (float(idx[a]) + 0.5f) / float(n[a]);
          p[a] = (1.0f - f) * box[a] + f * box[3 + a];
        }
        bool inside;
        if (hierarchy) {
          const VmvSphf32 q{p[0], p[1], p[2], hierarchyRadius};
          // Neighbouring cells often lie in the same element, so the last one hit is tried before
          // the full search. A miss resets last to null.
          if (last && VmvHierarchyElm::SphereHitsElm(q, last, 0.0f)) {
            inside = true;
          } else {
            last = VmvHierarchyElm::FindSphereHit(q, hierarchy, true, 0.0f);
            inside = last != nullptr;
          }
        } else {
          const float w[3] = {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
                              m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
                              m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
          VmCDRec::Clear(rec, 0.0f, 0.0f);
          // Only whether there was a contact matters, so one is enough.
          rec.mCountLimit = 1;
          auto* target = const_cast<VmObj2*>(obj);
          if (spheres) _VmCDCollideSphereWithObject(VmvSphf32{w[0], w[1], w[2], radius}, 0, target, rec);
          else _VmCDCollidePointWithObject(Vec3f(w[0], w[1], w[2]), 0, target, rec);
          inside = rec.mCount > 0;
          // The record serves the next cell again, so its chain is given back here, after the
          // count has been read.
          VmCDRec::ReleaseChain(rec);
        }
        if (!inside) continue;
        Bitmask3D::Set(mask, idx);
        for (int a = 0; a < 3; ++a) {
          lo[a] = idx[a] < lo[a] ? idx[a] : lo[a];
          hi[a] = idx[a] > hi[a] ? idx[a] : hi[a];
        }
        // Uses p and not the world point w, so the centre and tensor are in object coordinates on
        // both paths.
        const double x = double(p[0]) / 8192.0, y = double(p[1]) / 8192.0, z = double(p[2]) / 8192.0;
        sum[0] += x;
        sum[1] += y;
        sum[2] += z;
        origin.Add(x, y, z, elmMass);
        ++hitCount;
      }
  const int64_t tookUs = scan.GetElapsedUs();
  double com[3] = {};
  if (hitCount)
    for (int a = 0; a < 3; ++a) com[a] = sum[a] / double(hitCount);

  // Hits are needed in at least two layers along each axis, so a grid one cell thick on some axis
  // ends here. With no hits lo is still INT32_MAX and fails as well.
  for (int a = 0; a < 3; ++a)
    if (!(lo[a] < hi[a])) {
      Warn("Did not find suitable isect samples (or any at all) with CD rep of obj with oidx=", obj);
      return;
    }

  _KmTimer addTimer;
  addTimer.GetElapsedUs();
  Tensor result = origin;
  if (flag) {
    // The centre is known only after the whole scan, so the hit cells are read back from the mask
    // instead of being probed again. Their centres must be computed by the same formula as in the
    // scan.
    result = Tensor{};
    int32_t k[3];
    for (k[2] = 0; k[2] < n[2]; ++k[2])
      for (k[1] = 0; k[1] < n[1]; ++k[1])
        for (k[0] = 0; k[0] < n[0]; ++k[0]) {
          if (!Bitmask3D::Get(mask, k)) continue;
          double q[3];
          for (int a = 0; a < 3; ++a) {
            const float f = (float(k[a]) + 0.5f) / float(n[a]);
            q[a] = double((1.0f - f) * box[a] + f * box[3 + a]) / 8192.0 - com[a];
          }
          result.Add(q[0], q[1], q[2], elmMass);
        }
  }
  const int64_t addedUs = addTimer.GetElapsedUs();

  for (int a = 0; a < 3; ++a) {
    // Stored whether or not flag is set; useCentre tells which point the tensor refers to.
    centre[a] = float(com[a]);
    centreOc[a] = float(com[a] * 8192.0);
    sampleSize[a] = d[a];
  }
  hits = hitCount;
  totalSamples = uint64_t(n[0]) * uint64_t(n[1]) * uint64_t(n[2]);
  // At 1000 kg/m^3 and 0.1 m cells an element weighs 1 kg, so 500 hits make 500 kg and 0.5 m^3.
  mass = elmMassF * float(hitCount);
  volume = float(hitCount) * cellVolume;
  representation = 2;
  diagonal[0] = float(result.xx);
  diagonal[1] = float(result.yy);
  diagonal[2] = float(result.zz);
  const double t[3][3] = {{result.xx, result.xy, result.xz}, {result.xy, result.yy, result.yz},
                          {result.xz, result.yz, result.zz}};
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) inertia[r][col] = float(t[r][col]);

  const std::string line = fmt::format(
      "KmPhysGenCalcMassProps:  scanning with samples_res=({},{},{}) sample_dims={}m mat={} density={:.1f}kg/m3 "
      "mass={:.3f}kg (elm_mass={:.5f}kg) (use_sph={}) hits={} of total samples={} ({:.1f}%) (took {}us) using "
      "CoM={} CoMOc={}m (added {}us)\n finalT={}  (origT={})\n",
      n[0], n[1], n[2], Tuple(d[0], d[1], d[2], 3), materialName ? materialName : "not_set", double(densityArg),
      double(mass), elmMass, spheres ? "1" : "0", Grouped(hits), Grouped(totalSamples),
      double(hits) * 100.0 / double(totalSamples), Grouped(uint64_t(tookUs > 0 ? tookUs : 0)), flag ? "Yes" : "No",
      Tuple(com[0], com[1], com[2], 2), Grouped(uint64_t(addedUs > 0 ? addedUs : 0)), result.Rows(), origin.Rows());
  gLog << line.c_str();
  ke::Log("kmPhys/kmPhysGen", __LINE__, "_KmPhysMassProps::_KmPhysMassProps", uint32_t(ke::CoreMessageLevel::Info),
          "{}", line);
}
