#include "kmRendCollision.h"

#include "kmRendLog.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KERendVolume {

uint64_t gCDHierarchyTests = 0;

const char* CDResult::ResultName(int32_t code)
{
  switch (code)
  {
  case kCDInvalid: return "Invalid";
  case kCDNone: return "None";
  case kCDRastNotInRam: return "Rast-not-in-ram";
  case kCDRastNotDecoded: return "Rast-not-decoded";
  case kCDCollision: return "Collision";
  default: return "*error*";
  }
}

std::string CDResult::Text() const
{
  char buf[256];
  const double ms = cpuTime * 1000.0;
  if (result != kCDNone)
    std::snprintf(buf, sizeof buf,
                  "Collision detection: result=%s  dist=%.3fm  entityId=%d  voxelMSDP=%d  CPU-thread-time=%.2fms",
                  ResultName(result), dist / 8192.0, entityId, voxelMSDP, ms);
  else
    std::snprintf(buf, sizeof buf,
                  "Collision detection: result=%s  dist=N/A  entityId=%d  voxelMSDP=%d  CPU-thread-time=%.2fms",
                  ResultName(result), entityId, voxelMSDP, ms);
  return buf;
}

void CDResult::Print() const
{
  detail::Plain(Text() + "\n");
  const double ms = cpuTime * 1000.0;
  if (result != kCDNone)
    KE_LOG_INFO("Collision detection: result={}  dist={}m  entityId={}  voxelMSDP={}  CPU-thread-time={}ms",
                ResultName(result), dist / 8192.0, entityId, voxelMSDP, ms);
  else
    KE_LOG_INFO("Collision detection: result={}  dist=N/A  entityId={}  voxelMSDP={}  CPU-thread-time={}ms",
                ResultName(result), entityId, voxelMSDP, ms);
}

uint32_t CDVisibilityClass(uint32_t renderFlags)
{
  const bool local = renderFlags & 2u;
  const bool global = renderFlags & 4u;
  return 1u << (uint32_t(local) | uint32_t(global) << 1);
}

namespace {

bool Finite(const float* v, int n)
{
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

void Normalize(float* dir, float& length)
{
  const float sq = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
  const bool unit = sq >= 0.9999f && sq <= 1.0001f;
  if (length <= 1e-6f) length = 1e-6f;
  if (unit) return;
  if (sq > 1e-6f)
  {
    const float l = std::sqrt(sq);
    for (int i = 0; i < 3; ++i) dir[i] /= l;
  }
  else
  {
    dir[0] = 0, dir[1] = 1, dir[2] = 0;
  }
}

} // namespace

bool CDNormalizeShape(CDCapsule& s)
{
  if (!Finite(s.origin, 3) || !Finite(s.direction, 3) || !std::isfinite(s.length) || !std::isfinite(s.radius))
    return false;
  Normalize(s.direction, s.length);
  return true;
}

bool CDNormalizeShape(CDRay& s)
{
  if (!Finite(s.origin, 3) || !Finite(s.direction, 3) || !std::isfinite(s.length)) return false;
  Normalize(s.direction, s.length);
  return true;
}

namespace {

// Squared distance between segments p1+s*d1 and p2+t*d2, s, t in [0, 1].
double SegmentDistanceSq(const double p1[3], const double d1[3], const double p2[3], const double d2[3])
{
  auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  double r[3] = {p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  constexpr double eps = 1e-12;
  double s = 0, t = 0;
  if (a <= eps && e <= eps)
  {
    s = t = 0;
  }
  else if (a <= eps)
  {
    t = std::clamp(f / e, 0.0, 1.0);
  }
  else
  {
    const double c = dot(d1, r);
    if (e <= eps)
    {
      s = std::clamp(-c / a, 0.0, 1.0);
    }
    else
    {
      const double b = dot(d1, d2), denom = a * e - b * b;
      s = denom > eps ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      t = (b * s + f) / e;
      if (t < 0)
      {
        t = 0;
        s = std::clamp(-c / a, 0.0, 1.0);
      }
      else if (t > 1)
      {
        t = 1;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  double q[3];
  for (int i = 0; i < 3; ++i) q[i] = (p1[i] + d1[i] * s) - (p2[i] + d2[i] * t);
  return dot(q, q);
}

bool FiniteCapsule(const CDCapsule& c)
{
  return Finite(c.origin, 3) && Finite(c.direction, 3) && std::isfinite(c.length) && std::isfinite(c.radius);
}

} // namespace

int32_t VmVolumeCDHierarchyTest(const CDCapsule& a, const CDCapsule& b, int32_t swell, bool /*closestPoints*/)
{
  ++gCDHierarchyTests;
  if (!FiniteCapsule(a) || !FiniteCapsule(b)) return 0;
  double pa[3], da[3], pb[3], db[3];
  for (int i = 0; i < 3; ++i)
  {
    pa[i] = a.origin[i], da[i] = double(a.direction[i]) * a.length;
    pb[i] = b.origin[i], db[i] = double(b.direction[i]) * b.length;
  }
  const double reach = double(a.radius) + double(b.radius) + double(swell);
  if (reach < 0) return 0;
  return SegmentDistanceSq(pa, da, pb, db) <= reach * reach ? 1 : 0;
}

} // namespace KERendVolume
