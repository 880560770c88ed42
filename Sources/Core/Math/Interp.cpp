// Interpolation curve: editing and evaluation (the stored forms are in InterpStore.cpp).
#include "Core/Math/Interp.h"

#include <cmath>

namespace ke {

void Interp::SetDefault(std::vector<Key>& k)
{
  k.assign({Key{{0.0f, 0.0f}, 0.0f, 0.0f, true}, Key{{1.0f, 1.0f}, 0.0f, 0.0f, true}});
}

Interp::Interp() { SetDefault(keys); }

int Interp::AddKey(const TVector2<float>& pnt)
{
  const float t = pnt.x;
  if (t <= 0.0f || t >= 1.0f) return -1;
  const size_t n = keys.size();
  // A curve of 4095 keys can still take one more; at 4096 it is full.
  if (n < 2 || n > static_cast<size_t>(kMaxKeys) - 1) return -1;
  float v = pnt.y;
  if (v > 1.0f)
    v = 1.0f;
  else if (v < 0.0f)
    v = 0.0f;
  // The first key is at time 0 and t is above 0, so the search starts at 1. With keys at 0, 0.5
  // and 1, a time of 0.25 stops at index 1 and goes in before 0.5.
  size_t i = 1;
  for (; i < n; ++i) {
    if (keys[i].p.x == t) return -1;
    if (keys[i].p.x > t) break;
  }
  // A NaN time fails every comparison and ends up here.
  if (i == n) return -1;
  keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(i), Key{{t, v}, 0.0f, 0.0f, true});
  return static_cast<int>(i);
}

bool Interp::RemoveKey(int index)
{
  const int n = GetKeyCount();
  if (n < 3 || index < 1 || index >= n - 1) return false;
  keys.erase(keys.begin() + index);
  return true;
}

// The tangent terms are subtracted because keys hold negated slopes: from 0 to 1, m0 = m1 = -1
// gives the straight line s, while zero tangents give 0.15625 at s = 0.25.
float Interp::EvalSegment(float p0, float p1, float m0, float m1, float s) noexcept
{
  const float s2 = s * s;
  const float s3 = s2 * s;
  return (2.0f * s3 - 3.0f * s2 + 1.0f) * p0 - (s3 - 2.0f * s2 + s) * m0 + (3.0f * s2 - 2.0f * s3) * p1 -
         (s3 - s2) * m1;
}

float Interp::GetValue(float time) const noexcept
{
  const size_t n = keys.size();
  if (n < 2) return 0.0f;
  float t = time;
  if (t > 1.0f)
    t = 1.0f;
  else if (t < 0.0f)
    t = 0.0f;
  // A NaN time lies past every key: 0, whatever the key count (the two-key
  // shortcut would otherwise hand NaN to the segment formula).
  if (std::isnan(t)) return 0.0f;
  // Relies on the two keys being at 0 and 1: the width is then 1, and t needs no rescaling.
  if (n == 2) return EvalSegment(keys[0].p.y, keys[1].p.y, keys[0].rt, keys[1].lt, t);
  size_t i = 1;
  while (i < n && !(keys[i].p.x >= t)) ++i;
  if (i == n) return 0.0f;
  const Key& a = keys[i - 1];
  const Key& b = keys[i];
  const float w = b.p.x - a.p.x;
  // A loaded curve may hold two keys at the same time; this avoids dividing by zero.
  if (w == 0.0f) return a.p.y;
  // Key slopes are per unit of time but the formula runs over 0..1, so they are scaled by the
  // width w.
  return EvalSegment(a.p.y, b.p.y, w * a.rt, w * b.lt, (t - a.p.x) / w);
}

bool Interp::operator==(const Interp& o) const noexcept
{
  if (keys.size() != o.keys.size()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Key& a = keys[i];
    const Key& b = o.keys[i];
    if (!(a.p.x == b.p.x && a.p.y == b.p.y && a.lt == b.lt && a.rt == b.rt && a.smooth == b.smooth)) return false;
  }
  return true;
}

} // namespace ke
