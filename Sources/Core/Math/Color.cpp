#include "Core/Math/Color.h"

#include "Core/Math/MathScalar.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string_view>
#include <type_traits>

namespace ke {
namespace {

// The float nearest 1/255.
constexpr float kByteToFloat = 0.003921569f;

struct Extent
{
  float max;
  float min;
  float chroma;
  float lightness;
};

Extent ExtentOf(const Colorf& c) noexcept
{
  const float mx = std::max(c.r, std::max(c.g, c.b));
  const float mn = std::min(c.r, std::min(c.g, c.b));
  return {mx, mn, mx - mn, (mx + mn) * 0.5f};
}

// Sector index of a hue scaled by 6: truncated, at most 5 (negative stays negative).
int Sector(float x) noexcept { return std::min(math::TruncToInt(x), 5); }

float Clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// The low 8 bits of an integer, as a byte stores it.
uint8_t LowByte(int64_t v) noexcept { return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFFu); }

template <typename T>
void SerChannel(XNode& node, std::string_view name, T& field)
{
  if (node.loading) {
    XNode* child = node.FindChild(name);
    if (!child) return;
    if constexpr (std::is_same_v<T, uint8_t>)
      field = LowByte(XNode::GetInt(child->value));
    else
      field = static_cast<float>(XNode::GetDouble(child->value));
  } else {
    XNode::Value& v = node.AddChild(name).value;
    if constexpr (std::is_same_v<T, uint8_t>)
      XNode::SetInt(v, field);
    else
      XNode::SetDouble(v, static_cast<double>(field));
  }
}

} // namespace

// --- Colorf ---

float Colorf::Hue() const noexcept
{
  const Extent e = ExtentOf(*this);
  if (e.chroma == 0.0f) return 0.0f;
  const float k = 1.0f / (6.0f * e.chroma);
  // Ties between r and another channel take the r case.
  if (e.max == r) {
    float h = (g - b) * k;
    if (b > g) h += 1.0f;
    return h;
  }
  if (e.max == g) return (b - r) * k + 0.33333334f;
  return (r - g) * k + 0.6666667f;
}

float Colorf::Saturation() const noexcept
{
  const Extent e = ExtentOf(*this);
  return e.max == 0.0f ? 0.0f : e.chroma / e.max;
}

namespace {
float HslDivisor(const Extent& e) noexcept
{
  const float d = e.max + e.min;
  return d >= 1.0f ? 2.0f - d : d;
}
} // namespace

float Colorf::SaturationHsl() const noexcept
{
  const Extent e = ExtentOf(*this);
  if (e.chroma == 0.0f) return 0.0f;
  return e.chroma / HslDivisor(e);
}

float Colorf::Lightness() const noexcept { return ExtentOf(*this).lightness; }

float Colorf::Value() const noexcept { return ExtentOf(*this).max; }

ColorHSL Colorf::ToHsl() const noexcept { return {Hue(), SaturationHsl(), Lightness()}; }

TVector3<float> Colorf::ToHsv() const noexcept { return {Hue(), Saturation(), Value()}; }

Colori Colorf::ToColori() const noexcept
{
  // Wraps instead of clamping: 1.5 gives 127 and -0.5 gives 128.
  auto channel = [](float c) {
    return LowByte(math::TruncToInt64(std::round(static_cast<double>(c) * 255.0)));
  };
  return {channel(r), channel(g), channel(b), channel(a)};
}

void Colorf::SetValue(float v) noexcept
{
  const float mx = ExtentOf(*this).max;
  if (mx == 0.0f) {
    r = g = b = v;
    return;
  }
  const float k = v / mx;
  r *= k;
  g *= k;
  b *= k;
}

void Colorf::SetSaturation(float s) noexcept
{
  const Extent e = ExtentOf(*this);
  if (e.max == 0.0f) return;
  const float current = e.chroma / e.max;
  if (current == 0.0f) return;
  const float k = s / current;
  r = (r - e.max) * k + e.max;
  g = (g - e.max) * k + e.max;
  b = (b - e.max) * k + e.max;
}

void Colorf::SetSaturationHsl(float s) noexcept
{
  const Extent e = ExtentOf(*this);
  if (e.chroma == 0.0f) return;
  const float k = HslDivisor(e) * s / e.chroma;
  r = (r - e.lightness) * k + e.lightness;
  g = (g - e.lightness) * k + e.lightness;
  b = (b - e.lightness) * k + e.lightness;
}

void Colorf::SetLightness(float l) noexcept
{
  const float current = ExtentOf(*this).lightness;
  if (l >= 1.0f) {
    r = g = b = 1.0f;
    return;
  }
  if (l > current) {
    // Brightening moves alpha toward opaque along with the channels.
    const float t = (l - current) / (1.0f - current);
    r += (1.0f - r) * t;
    g += (1.0f - g) * t;
    b += (1.0f - b) * t;
    a += (1.0f - a) * t;
    return;
  }
  if (current > 0.0f) {
    const float s = 1.0f - l / current;
    r -= r * s;
    g -= g * s;
    b -= b * s;
    a += (1.0f - a) * s;
  }
}

void Colorf::SetHue(float h) noexcept
{
  // The bottom of the new colour is the old minimum, so value, chroma and
  // lightness stay as they were.
  const Extent e = ExtentOf(*this);
  h = Clamp01(h);
  const int i = Sector(6.0f * h);
  const float f = 6.0f * h - static_cast<float>(i);
  const float bottom = e.min;
  const float top = bottom + e.chroma;
  const float up = bottom + f * e.chroma;
  const float down = top - f * e.chroma;
  switch (i) {
    case 0: r = top; g = up; b = bottom; break;
    case 1: r = down; g = top; b = bottom; break;
    case 2: r = bottom; g = top; b = up; break;
    case 3: r = bottom; g = down; b = top; break;
    case 4: r = up; g = bottom; b = top; break;
    default: r = top; g = bottom; b = down; break;
  }
}

void Colorf::FromHsv(float h, float s, float v) noexcept
{
  if (s == 0.0f) {
    r = g = b = v;
    return;
  }
  const float x = 6.0f * Clamp01(h);
  const int i = Sector(x);
  const float f = x - static_cast<float>(i);
  const float p = (1.0f - s) * v;
  const float q = (1.0f - f * s) * v;
  const float t = (1.0f - (1.0f - f) * s) * v;
  switch (i) {
    case 0: r = v; g = t; b = p; break;
    case 1: r = q; g = v; b = p; break;
    case 2: r = p; g = v; b = t; break;
    case 3: r = p; g = q; b = v; break;
    case 4: r = t; g = p; b = v; break;
    default: r = v; g = p; b = q; break;
  }
}

void Colorf::FromHsl(float h, float s, float l) noexcept { *this = ColorHSL(h, s, l).ToColorf(); }

Colorf Colorf::Lerp(const Colorf& o, float t) const noexcept
{
  return {r + (o.r - r) * t, g + (o.g - g) * t, b + (o.b - b) * t, a + (o.a - a) * t};
}

std::string Colorf::ToString() const { return fmt::format("Color({},{},{},{})", r, g, b, a); }

void Colorf::XSave(XFile& file) const
{
  const float f[4] = {r, g, b, a};
  file.WriteRaw(f, sizeof f);
}

void Colorf::XLoad(XFile& file)
{
  float f[4];
  file.ReadRaw(f, sizeof f);
  *this = {f[0], f[1], f[2], f[3]};
}

void Colorf::XSer(XNode& node, Colorf& c)
{
  SerChannel(node, "r", c.r);
  SerChannel(node, "g", c.g);
  SerChannel(node, "b", c.b);
  SerChannel(node, "a", c.a);
}

// --- Colori ---

Colorf Colori::ToColorf() const noexcept
{
  return {static_cast<float>(r) * kByteToFloat, static_cast<float>(g) * kByteToFloat,
          static_cast<float>(b) * kByteToFloat, static_cast<float>(a) * kByteToFloat};
}

Colori Colori::Lerp(const Colori& o, float t) const noexcept
{
  auto channel = [t](uint8_t from, uint8_t to) {
    const float v = static_cast<float>(static_cast<int>(to) - static_cast<int>(from)) * t + static_cast<float>(from);
    return LowByte(math::TruncToInt64(std::round(v)));
  };
  return {channel(r, o.r), channel(g, o.g), channel(b, o.b), channel(a, o.a)};
}

Colori Colori::ScaleAlpha(float f) const noexcept
{
  return {r, g, b, LowByte(math::TruncToInt64(static_cast<float>(a) * f))};
}

std::string Colori::ToString() const { return fmt::format("Color({}, {}, {}, {})", r, g, b, a); }

void Colori::XSave(XFile& file) const
{
  const uint8_t v[4] = {r, g, b, a};
  file.WriteRaw(v, sizeof v);
}

void Colori::XLoad(XFile& file)
{
  uint8_t v[4];
  file.ReadRaw(v, sizeof v);
  *this = {v[0], v[1], v[2], v[3]};
}

void Colori::XSer(XNode& node, Colori& c)
{
  SerChannel(node, "r", c.r);
  SerChannel(node, "g", c.g);
  SerChannel(node, "b", c.b);
  SerChannel(node, "a", c.a);
}

// --- ColorHSL ---

Colorf ColorHSL::ToColorf() const noexcept
{
  if (s == 0.0f) return {l, l, l, 1.0f};
  const float q = l <= 0.5f ? l * (1.0f + s) : l + s - l * s;
  const float p = 2.0f * l - q;
  const float x = 6.0f * h;
  const int i = Sector(x);
  const float f = x - static_cast<float>(i);
  const float d = f * (q - p);
  const float up = p + d;
  const float down = q - d;
  switch (i) {
    case 0: return {q, up, p, 1.0f};
    case 1: return {down, q, p, 1.0f};
    case 2: return {p, q, up, 1.0f};
    case 3: return {p, down, q, 1.0f};
    case 4: return {up, p, q, 1.0f};
    default: return {q, p, down, 1.0f};
  }
}

std::string ColorHSL::ToString() const { return fmt::format("ColorHSL({:g}, {:g}, {:g})", h, s, l); }

void ColorHSL::XSave(XFile& file) const
{
  file.Write(h);
  file.Write(s);
  file.Write(l);
}

void ColorHSL::XLoad(XFile& file)
{
  file.Read(h);
  file.Read(s);
  file.Read(l);
}

void ColorHSL::XSer(XNode& node, ColorHSL& c)
{
  SerChannel(node, "h", c.h);
  SerChannel(node, "s", c.s);
  SerChannel(node, "l", c.l);
}

} // namespace ke
