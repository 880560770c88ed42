/*
 * Draws particle start values from the settings, enforces their limits and stores them. Each
 * random draw advances a state the caller owns, so two sides agree only while they hold equal
 * settings and make the same calls in the same order. XSave and XLoad handle the binary record,
 * while XSer both reads and writes the tree form. Both loading paths finish in ApplyLimits, so
 * loaded values obey the bounds the setters impose.
 */
#include "Scene/Particles/ParticleEmitterParams.h"

#include "Core/Math/MathXFile.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ke::scene {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Indexed by the numeric value of Shape, so the order here must follow the enumerators.
constexpr const char* kShapeNames[] = {"Cone", "Sphere", "Box", "Ring", "Line"};

float ReadF32(XFile& f)
{
  float v;
  f.Read(v);
  return v;
}

// Children written whatever their value; absent on reading they leave the field alone.
template <typename T, typename F>
void SerAlways(XNode& node, const char* name, T& value, F&& ser)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(name)) ser(*c, value);
  } else {
    ser(node.AddChild(name), value);
  }
}

} // namespace

float RandomInRange(const Rangef& r, uint64_t& state) noexcept
{
  // The state stays put here, so whether a range is degenerate changes every later draw from the
  // same state.
  if (r.a == r.b) return r.a;
  const float lo = r.a > r.b ? r.b : r.a;
  const float hi = r.b > r.a ? r.b : r.a;
  return lo + RandomUnit(state) * (hi - lo);
}

int64_t RandomInRange(const Rangei& r, uint64_t& state) noexcept
{
  if (r.a == r.b) return r.a;
  // Unsigned arithmetic wraps instead of overflowing, and both ends can be drawn. For -2..3, lo is
  // 2^64-2 and span is 6; a remainder of 5 wraps round to 3.
  const uint64_t lo = uint64_t(std::min(r.a, r.b));
  const uint64_t span = uint64_t(std::max(r.a, r.b)) - lo + 1; // modulo 2^64
  const uint64_t z = RandomNext(state);
  // The whole 64-bit span would divide by zero: any value is in it.
  return int64_t(lo + (span == 0 ? z : z % span));
}

const char* ParticleEmitterParams::ShapeName(Shape shape)
{
  const auto v = uint8_t(shape);
  return v >= 1 && v <= 4 ? kShapeNames[v] : kShapeNames[0];
}

bool ParticleEmitterParams::ParseShape(std::string_view name, Shape& out)
{
  for (uint8_t i = 0; i < 5; ++i)
    if (name == kShapeNames[i]) {
      out = Shape(i);
      return true;
    }
  return false;
}

void ParticleEmitterParams::SetShapeByName(std::string_view name)
{
  if (!ParseShape(name, shape))
    throw std::runtime_error("ParticleEmitterParams.shape: unknown shape '" + std::string(name) +
                             "' (Cone, Sphere, Box, Ring, Line)");
}

TVector3<float> ParticleEmitterParams::GetEmitDirection() const
{
  const float len = direction.Length();
  // Written as a negated test so that a NaN length also gives the up vector.
  if (!(len > 1e-6f)) return {0, 1, 0};
  return {direction.x / len, direction.y / len, direction.z / len};
}

Colorf ParticleEmitterParams::RandomColor(uint64_t& state) const
{
  // Equal colours consume no draw. Otherwise one t serves all four channels, so the result lies on
  // the straight blend between the two colours.
  if (color1 == color2) return color1;
  const float t = RandomUnit(state);
  return {color1.r + (color2.r - color1.r) * t, color1.g + (color2.g - color1.g) * t,
          color1.b + (color2.b - color1.b) * t, color1.a + (color2.a - color1.a) * t};
}

TVector3<float> ParticleEmitterParams::SampleShape(const TVector3<float>& u, const TVector3<float>& w,
                                                   uint64_t& state, TVector3<float>& outward) const
{
  outward = {0, 0, 0};
  const float r = shapeRadius;
  const float k = shapeThickness;
  // The inner edge of the shell as a fraction of the radius: thickness 0 leaves only the surface,
  // 1 fills the shape.
  const float t = 1.0f - k;
  switch (shape) {
  case Shape::Sphere: {
    // A uniform z with a uniform angle spreads directions evenly over the sphere; two uniform
    // angles would crowd the poles.
    const float z = RandomSigned(state);
    const float phi = kTwoPi * RandomUnit(state);
    const float rho = std::sqrt(std::max(0.0f, 1.0f - z * z));
    const TVector3<float> d{rho * std::cos(phi), rho * std::sin(phi), z};
    const float t3 = t * t * t;
    // The cube root makes the density even by volume. With thickness 0.5, t3 is 0.125, and a draw
    // of 0.5 gives cbrt(0.5625), about 0.83 of the radius.
    const float f = std::cbrt(RandomUnit(state) * (1.0f - t3) + t3);
    outward = d;
    return {d.x * f * r, d.y * f * r, d.z * f * r};
  }
  case Shape::Box: {
    const float h[3] = {shapeSize.x * 0.5f, shapeSize.y * 0.5f, shapeSize.z * 0.5f};
    float p[3];
    // Full thickness fills the whole box. The axes are drawn z, y, x, and changing that order
    // would change the points a given state yields.
    if (k >= 1.0f) {
      p[2] = RandomSigned(state) * h[2];
      p[1] = RandomSigned(state) * h[1];
      p[0] = RandomSigned(state) * h[0];
      float q[3];
      for (int i = 0; i < 3; ++i) q[i] = h[i] > 0.0f ? std::fabs(p[i]) / h[i] : 0.0f;
      // The face that is relatively nearest gives the normal, ties going to the lower axis. Half
      // extents (1, 2, 4) and point (0.5, -1.8, 1) give ratios 0.5, 0.9, 0.25, hence outward (0,
      // -1, 0).
      const int axis = (q[0] >= q[1] && q[0] >= q[2]) ? 0 : (q[1] >= q[2] ? 1 : 2);
      float o[3] = {0, 0, 0};
      o[axis] = p[axis] < 0.0f ? -1.0f : 1.0f;
      outward = {o[0], o[1], o[2]};
      return {p[0], p[1], p[2]};
    }
    // Faces are chosen in proportion to their area. Half extents (1, 2, 3) give weights 6, 3, 2;
    // r1 = 7 is past 6 but below 9, so the y axis is taken.
    const float wx = h[1] * h[2], wy = h[2] * h[0], wz = h[0] * h[1];
    const float W = wx + wy + wz;
    // With two or more zero extents no face has an area: the centre is returned, without a draw.
    if (!(W > 0.0f)) return {0, 0, 0};
    const float r1 = RandomUnit(state) * W;
    const int axis = wx > r1 ? 0 : (wx + wy > r1 ? 1 : 2);
    const float s = RandomUnit(state) < 0.5f ? -1.0f : 1.0f;
    p[2] = RandomSigned(state) * h[2];
    p[1] = RandomSigned(state) * h[1];
    p[0] = RandomSigned(state) * h[0];
    // Moves the point inward from the chosen face by up to k of the half extent: h = 2, k = 0.25
    // and a draw of 0.5 give 1.75 on that side.
    const float d = RandomUnit(state) * k;
    p[axis] = h[axis] * s * (1.0f - d);
    float o[3] = {0, 0, 0};
    o[axis] = s;
    outward = {o[0], o[1], o[2]};
    return {p[0], p[1], p[2]};
  }
  case Shape::Ring: {
    const float phi = kTwoPi * RandomUnit(state);
    const float sn = std::sin(phi), cs = std::cos(phi);
    const TVector3<float> d{sn * w.x + cs * u.x, sn * w.y + cs * u.y, sn * w.z + cs * u.z};
    // The square root makes the density even by area, as the cube root does by volume for the
    // sphere.
    const float f = std::sqrt(RandomUnit(state) * (1.0f - t * t) + t * t);
    outward = d;
    return {d.x * f * r, d.y * f * r, d.z * f * r};
  }
  // Only shapeSize.x counts, centred on the origin: length 4 and a draw of 0.75 give x = 1.
  case Shape::Line: return {(RandomUnit(state) - 0.5f) * shapeSize.x, 0, 0};
  default: return {0, 0, 0};
  }
}

void ParticleEmitterParams::ApplyLimits()
{
  // Colours, direction, rotation and spin have no limit, so they are not listed.
  SetSize(size);
  SetSpeed(speed);
  SetLifetime(lifetime);
  SetSpreadAngle(spreadAngle);
  SetNeckRadius(neckRadius);
  SetSpreadNeck(spreadNeck);
  SetInheritVelocity(inheritVelocity);
  SetShapeRadius(shapeRadius);
  SetShapeSize(shapeSize);
  SetShapeThickness(shapeThickness);
  if (uint8_t(shape) > 4) shape = Shape::Cone;
}

void ParticleEmitterParams::XSave(XFile& f) const
{
  // The order of writes is the record format, and XLoad must read in the same order.
  f.SaveTypeVer(kType, kVersion);
  color1.XSave(f);
  color2.XSave(f);
  WriteRaw8(f, size);
  WriteRaw8(f, speed);
  WriteRaw8(f, lifetime);
  WriteRaw12(f, direction);
  f.Write(spreadAngle);
  f.Write(neckRadius);
  f.Write(spreadNeck);
  WriteRaw8(f, rotation);
  WriteRaw8(f, spin);
  f.Write(inheritVelocity);
  f.WriteU8(uint8_t(shape));
  f.Write(shapeRadius);
  WriteRaw12(f, shapeSize);
  f.Write(shapeThickness);
  f.WriteU8(shapeOutward ? 1 : 0);
}

void ParticleEmitterParams::XLoad(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  // Fields an older record lacks were already within their limits.
  OnScopeExit limits{[this] { ApplyLimits(); }};
  color1.XLoad(f);
  color2.XLoad(f);
  ReadRaw8(f, size);
  ReadRaw8(f, speed);
  // Each version adds its fields at the end, so a version 3 record stops after neckRadius and the
  // later fields keep their values.
  if (version >= 2) ReadRaw8(f, lifetime);
  if (version >= 3) {
    ReadRaw12(f, direction);
    spreadAngle = ReadF32(f);
    neckRadius = ReadF32(f);
  }
  if (version >= 4) spreadNeck = ReadF32(f);
  if (version >= 5) {
    ReadRaw8(f, rotation);
    ReadRaw8(f, spin);
  }
  if (version >= 6) inheritVelocity = ReadF32(f);
  if (version >= 7) {
    const uint8_t s = f.ReadU8();
    shape = s > 4 ? Shape::Cone : Shape(s);
    shapeRadius = ReadF32(f);
    ReadRaw12(f, shapeSize);
    shapeThickness = ReadF32(f);
    shapeOutward = f.ReadU8() != 0;
  }
}

void ParticleEmitterParams::XSer(XNode& node)
{
  SerAlways(node, "color1", color1, [](XNode& n, Colorf& c) { Colorf::XSer(n, c); });
  SerAlways(node, "color2", color2, [](XNode& n, Colorf& c) { Colorf::XSer(n, c); });
  SerAlways(node, "size", size, [](XNode& n, Rangef& r) { Rangef::XSer(n, r); });
  SerAlways(node, "speed", speed, [](XNode& n, Rangef& r) { Rangef::XSer(n, r); });
  SerAlways(node, "lifetime", lifetime, [](XNode& n, Rangef& r) { Rangef::XSer(n, r); });
  SerAlways(node, "direction", direction, [](XNode& n, TVector3<float>& v) { TVector3<float>::XSer(n, v); });
  node.XSerFloatDefault(spreadAngle, "spreadAngle", 180);
  node.XSerFloatDefault(neckRadius, "neckRadius", 0);
  node.XSerFloatDefault(spreadNeck, "spreadNeck", 0);
  SerAlways(node, "rotation", rotation, [](XNode& n, Rangef& r) { Rangef::XSer(n, r); });
  SerAlways(node, "spin", spin, [](XNode& n, Rangef& r) { Rangef::XSer(n, r); });
  node.XSerFloatDefault(inheritVelocity, "inheritVelocity", 0);
  if (node.loading) {
    // Unlike the SerAlways fields, a missing or unknown shape resets to Cone, which is why saving
    // can leave Cone out.
    shape = Shape::Cone;
    if (XNode* c = node.FindChild("shape")) {
      XNode::EnsureParsed(c->value);
      if (!ParseShape(std::string_view(c->value.text), shape)) shape = Shape::Cone;
    }
  } else if (shape != Shape::Cone) {
    XNode::SetString(node.AddChild("shape").value, ShapeName(shape));
  }
  node.XSerFloatDefault(shapeRadius, "shapeRadius", 1);
  SerAlways(node, "shapeSize", shapeSize, [](XNode& n, TVector3<float>& v) { TVector3<float>::XSer(n, v); });
  node.XSerFloatDefault(shapeThickness, "shapeThickness", 1);
  if (node.loading) {
    XNode* c = node.FindChild("shapeOutward");
    shapeOutward = c && XNode::GetBool(c->value);
    // The reads above store raw values, so the limits come after the last of them.
    ApplyLimits();
  } else if (shapeOutward) {
    XNode::SetBool(node.AddChild("shapeOutward").value, true);
  }
}

} // namespace ke::scene
