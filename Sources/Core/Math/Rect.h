// Axis-aligned rectangles: ke::Rectf over floats ("Rect") and ke::Recti over
// 32-bit integers ("Recti"). p1 is documented as the bottom-left corner and p2
// as the top-right one; nothing enforces it, a rectangle with p2 below or left
// of p1 is simply not valid.
#pragma once

#include "Core/Math/Vector.h"

namespace ke {

class XNode;

struct Rectf
{
  TVector2<float> p1;
  TVector2<float> p2;

  constexpr Rectf() noexcept = default;
  constexpr Rectf(const TVector2<float>& a, const TVector2<float>& b) noexcept : p1(a), p2(b) {}
  constexpr Rectf(float x1, float y1, float x2, float y2) noexcept : p1(x1, y1), p2(x2, y2) {}

  // Zero width or height is valid; a NaN coordinate is not.
  constexpr bool IsValid() const noexcept { return p2.x >= p1.x && p2.y >= p1.y; }
  constexpr TVector2<float> GetSize() const noexcept { return {p2.x - p1.x, p2.y - p1.y}; }
  constexpr float GetSizeX() const noexcept { return p2.x - p1.x; }
  constexpr float GetSizeY() const noexcept { return p2.y - p1.y; }
  constexpr Rectf Copy() const noexcept { return *this; }

  // Touching edges or corners do not overlap; a comparison with NaN does not separate.
  constexpr bool Overlaps(const Rectf& o) const noexcept
  {
    return !(p1.x >= o.p2.x || o.p1.x >= p2.x || p1.y >= o.p2.y || o.p1.y >= p2.y);
  }
  // Self lies within o, edges included.
  constexpr bool Inside(const Rectf& o) const noexcept
  {
    return p1.x >= o.p1.x && o.p2.x >= p2.x && p1.y >= o.p1.y && o.p2.y >= p2.y;
  }

  constexpr void MoveX(float dx) noexcept { p1.x += dx; p2.x += dx; }
  constexpr void MoveY(float dy) noexcept { p1.y += dy; p2.y += dy; }
  constexpr void Move(const TVector2<float>& v) noexcept { p1 = p1 + v; p2 = p2 + v; }
  // Keeps the size and puts the centre at center.
  constexpr void MoveTo(const TVector2<float>& center) noexcept
  {
    const float dx = center.x - (p1.x + p2.x) * 0.5f;
    const float dy = center.y - (p1.y + p2.y) * 0.5f;
    p1.x += dx;
    p2.x += dx;
    p1.y += dy;
    p2.y += dy;
  }
  // Clamps p into the rectangle, the upper corner last (so for an invalid
  // rectangle a clamped coordinate ends on p2's side); NaN stays NaN.
  constexpr void ClampPoint(TVector2<float>& p) const noexcept
  {
    if (p1.x > p.x) p.x = p1.x;
    if (p1.y > p.y) p.y = p1.y;
    if (p.x > p2.x) p.x = p2.x;
    if (p.y > p2.y) p.y = p2.y;
  }

  constexpr bool operator==(const Rectf&) const noexcept = default;

  // Tree form: children "x", "y" (p1) and "xx", "yy" (p2).
  static void XSer(XNode& node, Rectf& r);
};

struct Recti
{
  TVector2<int> p1;
  TVector2<int> p2;

  constexpr Recti() noexcept = default;
  constexpr Recti(const TVector2<int>& a, const TVector2<int>& b) noexcept : p1(a), p2(b) {}
  constexpr Recti(int x1, int y1, int x2, int y2) noexcept : p1(x1, y1), p2(x2, y2) {}

  // Zero width or height is not valid.
  constexpr bool IsValid() const noexcept { return p2.x > p1.x && p2.y > p1.y; }
  constexpr TVector2<int> GetSize() const noexcept { return p2 - p1; }  // wraps
  constexpr int GetSizeX() const noexcept { return ke::math::WrapSub(p2.x, p1.x); }
  constexpr int GetSizeY() const noexcept { return ke::math::WrapSub(p2.y, p1.y); }
  constexpr Recti Copy() const noexcept { return *this; }

  constexpr bool operator==(const Recti&) const noexcept = default;

  static void XSer(XNode& node, Recti& r);
};

static_assert(sizeof(Rectf) == 16 && sizeof(Recti) == 16);

} // namespace ke
