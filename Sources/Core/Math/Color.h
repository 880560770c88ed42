// The three colour values: ke::Colorf (four floats; scripts, materials, lights,
// particles), ke::Colori (four bytes; UI and pixel data) and ke::ColorHSL (hue,
// saturation, lightness). Plain values, copied by value, never clamped: 0..1 is
// a convention, and a channel outside it is kept and computed with as it is.
//
// Hue, saturation, lightness and value are all on the 0..1 scale. The byte
// conversion of a float channel wraps (1.5 gives 127) rather than clamping:
// stored pixel data depends on it.
//
// Colorf is four packed floats r, g, b, a in standard layout, the layout of a
// Vec4f, so the script binding can pass a Color wherever a Vec4 is expected.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace ke {

class XFile;
class XNode;
struct Colori;
struct ColorHSL;

struct Colorf
{
  // Registers the script class "Color" (defined with the script bindings).
  static void LuaReg(lua_State* L);

  float r{0};
  float g{0};
  float b{0};
  float a{0};

  constexpr Colorf() noexcept = default;
  constexpr Colorf(float r_, float g_, float b_, float a_) noexcept : r(r_), g(g_), b(b_), a(a_) {}
  constexpr Colorf(float r_, float g_, float b_) noexcept : r(r_), g(g_), b(b_), a(1.0f) {}
  constexpr Colorf(float grey, float alpha) noexcept : r(grey), g(grey), b(grey), a(alpha) {}
  constexpr explicit Colorf(float v) noexcept : r(v), g(v), b(v), a(v) {}
  constexpr explicit Colorf(const TVector3<float>& v) noexcept : r(v.x), g(v.y), b(v.z), a(1.0f) {}
  constexpr explicit Colorf(const TVector4<float>& v) noexcept : r(v.x), g(v.y), b(v.z), a(v.w) {}
  explicit Colorf(const Colori& c) noexcept;

  constexpr bool operator==(const Colorf&) const noexcept = default;
  constexpr TVector4<float> ToVec4() const noexcept { return {r, g, b, a}; }

  // --- Queries (max, min and chroma over r, g, b) ---
  float Hue() const noexcept;
  float Saturation() const noexcept;    // HSV: chroma / max
  float SaturationHsl() const noexcept; // HSL
  float Lightness() const noexcept;     // (max + min) / 2
  float Value() const noexcept;         // max
  bool Visible() const noexcept { return a > 0.0f; }
  constexpr Colorf Solid() const noexcept { return {r, g, b, 1.0f}; }
  ColorHSL ToHsl() const noexcept;      // (hue, saturationHsl, lightness)
  TVector3<float> ToHsv() const noexcept; // (hue, saturation, value)
  Colori ToColori() const noexcept;

  // --- Setters: rewrite r, g, b (and for lightness possibly a) ---
  void SetHue(float h) noexcept;
  void SetSaturation(float s) noexcept;
  void SetSaturationHsl(float s) noexcept;
  void SetLightness(float l) noexcept;
  void SetValue(float v) noexcept;
  // Keeps alpha.
  void FromHsv(float h, float s, float v) noexcept;
  // Replaces the whole colour, so it becomes opaque.
  void FromHsl(float h, float s, float l) noexcept;
  // Per channel c + (o - c) * t; t is not clamped.
  Colorf Lerp(const Colorf& o, float t) const noexcept;

  // "Color(r,g,b,a)", each channel in its shortest round-trip form.
  std::string ToString() const;

  // Stored forms: 16 bytes r, g, b, a; tree children "r", "g", "b", "a" (doubles).
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  static void XSer(XNode& node, Colorf& c);

  static const Colorf Transparent;
  static const Colorf White;
  static const Colorf Black;
  static const Colorf Red;
  static const Colorf RedLight;
  static const Colorf Green;
  static const Colorf GreenLight;
  static const Colorf Blue;
  static const Colorf Yellow;
  static const Colorf Magenta;
  static const Colorf Cyan;
  static const Colorf Orange;
  static const Colorf OrangeLight;
  static const Colorf Purple;
  static const Colorf Brown;
  static const Colorf Pink;
  static const Colorf Grey;
  static const Colorf GreyDark;
};

inline constexpr Colorf Colorf::Transparent{0.0f, 0.0f, 0.0f, 0.0f};
inline constexpr Colorf Colorf::White{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Colorf Colorf::Black{0.0f, 0.0f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::Red{1.0f, 0.0f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::RedLight{1.0f, 0.25f, 0.25f, 1.0f};
inline constexpr Colorf Colorf::Green{0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::GreenLight{0.25f, 1.0f, 0.25f, 1.0f};
inline constexpr Colorf Colorf::Blue{0.0f, 0.0f, 1.0f, 1.0f};
inline constexpr Colorf Colorf::Yellow{1.0f, 1.0f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::Magenta{1.0f, 0.0f, 1.0f, 1.0f};
inline constexpr Colorf Colorf::Cyan{0.0f, 1.0f, 1.0f, 1.0f};
inline constexpr Colorf Colorf::Orange{1.0f, 0.5f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::OrangeLight{1.0f, 0.75f, 0.125f, 1.0f};
inline constexpr Colorf Colorf::Purple{0.5f, 0.0f, 1.0f, 1.0f};
inline constexpr Colorf Colorf::Brown{0.5f, 0.25f, 0.0f, 1.0f};
inline constexpr Colorf Colorf::Pink{1.0f, 0.5f, 0.5f, 1.0f};
inline constexpr Colorf Colorf::Grey{0.5f, 0.5f, 0.5f, 1.0f};
inline constexpr Colorf Colorf::GreyDark{64.0f / 255.0f, 64.0f / 255.0f, 64.0f / 255.0f, 1.0f};

// The named colours with the names scripts see them under, in table order.
struct NamedColor
{
  const char* name;
  const Colorf* color;
};
inline constexpr NamedColor kNamedColors[] = {
    {"Transparent", &Colorf::Transparent}, {"White", &Colorf::White},
    {"Black", &Colorf::Black},             {"Red", &Colorf::Red},
    {"RedLight", &Colorf::RedLight},       {"Green", &Colorf::Green},
    {"GreenLight", &Colorf::GreenLight},   {"Blue", &Colorf::Blue},
    {"Yellow", &Colorf::Yellow},           {"Magenta", &Colorf::Magenta},
    {"Cyan", &Colorf::Cyan},               {"Orange", &Colorf::Orange},
    {"OrangeLight", &Colorf::OrangeLight}, {"Purple", &Colorf::Purple},
    {"Brown", &Colorf::Brown},             {"Pink", &Colorf::Pink},
    {"Grey", &Colorf::Grey},               {"GreyDark", &Colorf::GreyDark},
};

struct Colori
{
  uint8_t r{0};
  uint8_t g{0};
  uint8_t b{0};
  uint8_t a{0};

  constexpr Colori() noexcept = default;
  constexpr Colori(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) noexcept : r(r_), g(g_), b(b_), a(a_) {}

  constexpr bool operator==(const Colori&) const noexcept = default;

  // Each byte times the float nearest 1/255.
  Colorf ToColorf() const noexcept;
  // Per channel, rounded half away from zero and kept as its low 8 bits.
  Colori Lerp(const Colori& o, float t) const noexcept;
  // Same r, g, b; alpha times f, truncated.
  Colori ScaleAlpha(float f) const noexcept;

  // "Color(r, g, b, a)" in decimal.
  std::string ToString() const;

  // Stored forms: 4 bytes r, g, b, a; tree children "r", "g", "b", "a" (integers).
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  static void XSer(XNode& node, Colori& c);
};

struct ColorHSL
{
  float h{0};
  float s{0};
  float l{0};

  constexpr ColorHSL() noexcept = default;
  constexpr ColorHSL(float h_, float s_, float l_) noexcept : h(h_), s(s_), l(l_) {}

  constexpr bool operator==(const ColorHSL&) const noexcept = default;

  // Opaque; h is not clamped (a hue outside 0..1 falls in the last sector).
  Colorf ToColorf() const noexcept;

  // "ColorHSL(h, s, l)", each with up to six significant digits.
  std::string ToString() const;

  // Stored forms: 12 bytes h, s, l (each float checked on its own); tree children
  // "h", "s", "l" (doubles).
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  static void XSer(XNode& node, ColorHSL& c);
};

inline Colorf::Colorf(const Colori& c) noexcept : Colorf(c.ToColorf()) {}

} // namespace ke
