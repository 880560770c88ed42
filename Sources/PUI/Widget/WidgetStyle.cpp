/*
 * Converts script values on the Lua stack into the numbers and enum values of a widget's style,
 * and turns stored values back into names. The Parse functions return a value or throw, while the
 * Apply functions pass what they read to setters of the widget or of its frame's text object.
 * Table fields go through small readers that push one field, convert it and pop it again, so the
 * stack height stays as it was. Functions that are handed a relative index and push values
 * themselves first make it absolute.
 */
#include "WidgetStyle.h"

#include "PUI/UIText.h"
#include "Widget.h"

#include "Core/Math/Color.h"
#include "Core/Script/LuaBind.h"

#include <lua.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace ke::ui {

namespace {

// The view points into Lua's own string, so it is good only while the value stays reachable, for
// instance on the stack. Callers test for LUA_TSTRING first, since lua_tolstring would change a
// number in place into a string.
std::string_view ToView(lua_State* L, int idx)
{
  size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return {s, n};
}

[[noreturn]] void ThrowNumberExpected(int idx)
{
  lb::detail::ThrowArgError(idx, {"number", lb::kNotNumber});
}

// An integer of a number value: a number without an integer value gives 0.
int64_t NumberToInt(lua_State* L, int idx)
{
  // 2.0 gives 2, while 2.5 leaves isInt at 0 and so gives 0.
  int isInt = 0;
  const lua_Integer v = lua_tointegerx(L, idx, &isInt);
  return isInt ? static_cast<int64_t>(v) : 0;
}

// Reads a name or a number of an enum [0, count); the refusal text names the value.
template <typename FLookup, typename FError>
uint8_t ParseEnum(lua_State* L, int idx, int count, FLookup lookup, FError error)
{
  // lua_type tells strings from numbers strictly: the text "1" is looked up as a name and refused,
  // not read as the number 1.
  const int t = lua_type(L, idx);
  if (t == LUA_TSTRING) {
    const std::string_view s = ToView(L, idx);
    const int v = lookup(s);
    // The error callback must not return, or -1 would be narrowed to 255 below.
    if (v < 0) error(std::string(s));
    return static_cast<uint8_t>(v);
  }
  if (t != LUA_TNUMBER) ThrowNumberExpected(idx);
  const int64_t v = NumberToInt(L, idx);
  // The range is tested at 64 bits, before narrowing; otherwise 256 would pass as 0.
  if (v < 0 || v >= count) error(std::to_string(v));
  return static_cast<uint8_t>(v);
}

int LookupPosType(std::string_view s)
{
  if (s == "inline" || s == "Inline") return 0;
  if (s == "fixed" || s == "Fixed") return 1;
  if (s == "%" || s == "percent" || s == "Percent") return 2;
  return -1;
}

int LookupPropertyMode(std::string_view s)
{
  if (s == "Default") return 0;
  if (s == "Inherit") return 1;
  if (s == "Override") return 2;
  return -1;
}

int LookupSizeType(std::string_view s)
{
  if (s == "px") return 0;
  if (s == "%") return 1;
  if (s == "bc") return 2;
  if (s == "r" || s == "ratio") return 3;
  return -1;
}

// Shared by the stack reader and the text reader, so both refuse with the same words.
[[noreturn]] void SizingError(const std::string& s)
{
  throw std::runtime_error("Widget: invalid sizing '" + s + "' (expected 'px', '%', 'bc', or 'r')");
}

// The position in the array is the stored value, for parsing and for naming alike, so reordering
// the entries would change what stored values mean.
constexpr const char* kAlignNames[] = {"auto", "start", "center", "end", "stretch"};
constexpr const char* kJustifyNames[] = {"start", "center", "end", "space-between", "space-around"};

std::string_view TrimSpaces(std::string_view s)
{
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Only the space character is removed; a tab stays and makes the name lookup fail.
  return s;
}

bool IsTableLike(lua_State* L, int idx)
{
  const int t = lua_type(L, idx);
  if (t == LUA_TTABLE) return true;
  if (t != LUA_TUSERDATA) return false;
  // Userdata counts when its metatable has __index, since its fields can then be read like a
  // table's. luaL_getmetafield pushes nothing when the field is missing, hence the conditional
  // pop.
  const bool indexable = luaL_getmetafield(L, idx, "__index") != LUA_TNIL;
  if (indexable) lua_pop(L, 1);
  return indexable;
}

// A number field of the table-like value at idx; missing, non-number and non-finite
// values give def.
float FieldNumber(lua_State* L, int idx, const char* key, float def)
{
  // Indexing a value that has no fields raises a Lua error, so callers check for a table or
  // table-like value first.
  lua_getfield(L, idx, key);
  float v = def;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    const double d = lua_tonumber(L, -1);
    if (std::isfinite(d)) v = static_cast<float>(d);
  }
  lua_pop(L, 1);
  return v;
}

// A Color, Vec4 or Vec3 (alpha 1) at idx.
bool ReadColor(lua_State* L, int idx, Colori& out)
{
  // The output is written only on a match. ApplyTextLayers relies on this: a layer without a
  // usable colour keeps the one it was constructed with.
  if (const Colorf* c = lb::ClassPtr<Colorf>(L, idx)) out = c->ToColori();
  else if (const Vec4f* v = lb::ClassPtr<Vec4f>(L, idx)) out = Colorf(v->x, v->y, v->z, v->w).ToColori();
  else if (const Vec3f* v3 = lb::ClassPtr<Vec3f>(L, idx)) out = Colorf(v3->x, v3->y, v3->z, 1.0f).ToColori();
  else return false;
  return true;
}

bool FieldColor(lua_State* L, int idx, const char* key, Colori& out)
{
  lua_getfield(L, idx, key);
  const bool ok = ReadColor(L, -1, out);
  lua_pop(L, 1);
  return ok;
}

bool FieldIsX(lua_State* L, int idx, const char* key)
{
  lua_getfield(L, idx, key);
  // Compared before the pop, while the string is certainly still held by the stack.
  const bool x = lua_type(L, -1) == LUA_TSTRING && ToView(L, -1) == "x";
  lua_pop(L, 1);
  return x;
}

// Borrowed from the frame and possibly null, which is why the text functions return early without
// it.
UIText* TextOf(Widget& w) { return w.mFrame.text.get(); }

constexpr Colori kWhite{255, 255, 255, 255};

} // namespace

float ClampStyleNumber(float v, float lo, float hi)
{
  // NaN fails both comparisons below and would pass through unchanged. It becomes the value in the
  // range nearest to zero: 0 for the default limits, 1 for the range 1 to 5, -1 for -5 to -1.
  if (std::isnan(v)) return lo > 0.0f ? lo : (hi < 0.0f ? hi : 0.0f);
  return v < lo ? lo : (v > hi ? hi : v);
}

Vec2f GetVec2OrNumber(lua_State* L, int idx, const char* property)
{
  Vec2f v;
  if (const Vec2f* p = lb::ClassPtr<Vec2f>(L, idx)) v = *p;
  else if (const Vec2i* i = lb::ClassPtr<Vec2i>(L, idx)) v = Vec2f(static_cast<float>(i->x), static_cast<float>(i->y));
  else if (lua_type(L, idx) == LUA_TNUMBER) {
    const float n = static_cast<float>(lua_tonumber(L, idx));
    v = Vec2f(n, n);
  } else throw std::runtime_error(std::string("Widget: '") + property + "' expects a Vec2 or number");
  // A vector of (2000000, NaN) comes out as (1000000, 0).
  return Vec2f(ClampStyleNumber(v.x), ClampStyleNumber(v.y));
}

uint8_t ParsePosType(lua_State* L, int idx)
{
  // The count is one more than the highest result of LookupPosType, so a new name needs both
  // changed. The same pairing holds for the two readers below.
  return ParseEnum(L, idx, 3, LookupPosType, [](const std::string& s) {
    throw std::runtime_error("Widget: invalid posType '" + s + "' (expected 'inline', 'fixed', or '%')");
  });
}

uint8_t ParsePropertyMode(lua_State* L, int idx)
{
  return ParseEnum(L, idx, 3, LookupPropertyMode,
                   [](const std::string& s) { throw std::runtime_error("Widget: invalid property mode: " + s); });
}

uint8_t ParseSizeType(lua_State* L, int idx)
{
  return ParseEnum(L, idx, 4, LookupSizeType, SizingError);
}

uint8_t ParseSizeTypeText(std::string_view text)
{
  const int v = LookupSizeType(text);
  if (v < 0) SizingError(std::string(text));
  return static_cast<uint8_t>(v);
}

void ApplySizing(Widget& w, lua_State* L, int idx)
{
  if (lua_type(L, idx) == LUA_TSTRING) {
    const std::string_view s = ToView(L, idx);
    // "px, %" is split into "px" and " %", trimmed, and gives 0 for X and 1 for Y. Any further
    // comma stays in the second part, so "px,%,r" is refused because "%,r" is no size type.
    if (const size_t comma = s.find(','); comma != std::string_view::npos) {
      w.SetSizeTypeX(static_cast<UISizeType>(ParseSizeTypeText(TrimSpaces(s.substr(0, comma)))));
      w.SetSizeTypeY(ParseSizeTypeText(TrimSpaces(s.substr(comma + 1))));
      return;
    }
  }
  // Reached by a number or a text without a comma: "bc" or 2 sets both axes to 2.
  const uint8_t t = ParseSizeType(L, idx);
  w.SetSizeTypeX(static_cast<UISizeType>(t));
  w.SetSizeTypeY(t);
}

uint8_t ParseAlign(std::string_view text, const char* property)
{
  for (uint8_t i = 0; i < std::size(kAlignNames); ++i)
    if (text == kAlignNames[i]) return i;
  // The property name comes from the caller, so one parser serves several alignment properties.
  throw std::runtime_error(std::string("Widget: invalid ") + property + ": " + std::string(text));
}

uint8_t ParseJustify(std::string_view text)
{
  for (uint8_t i = 0; i < std::size(kJustifyNames); ++i)
    if (text == kJustifyNames[i]) return i;
  throw std::runtime_error("Widget: invalid justifyContent: " + std::string(text));
}

// A value past the table gives the caller's fallback, so the array is never read out of bounds.
const char* AlignName(uint8_t v, const char* fallback)
{
  return v < std::size(kAlignNames) ? kAlignNames[v] : fallback;
}

const char* JustifyName(uint8_t v)
{
  return v < std::size(kJustifyNames) ? kJustifyNames[v] : "start";
}

uint8_t ParseOverflow(std::string_view text)
{
  if (text == "Hidden" || text == "hidden") return 0;
  if (text == "Wrap" || text == "wrap") return 1;
  throw std::runtime_error("Widget: invalid overflow '" + std::string(text) + "' (expected 'Hidden' or 'Wrap')");
}

uint8_t ParseCursor(std::string_view text)
{
  if (text == "auto") return 0;
  if (text == "ew-resize") return 9;
  if (text == "ns-resize") return 8;
  throw std::runtime_error("Widget.cursor: expected auto, ew-resize or ns-resize");
}

// Reverses ParseCursor, so the numbers in the two must agree; a value other than 8 or 9 reads as
// "auto".
const char* CursorName(uint8_t v)
{
  return v == 9 ? "ew-resize" : (v == 8 ? "ns-resize" : "auto");
}

bool ParseCornerShapeToken(std::string_view text, float& k)
{
  // "square" and "notch" are large finite numbers, equal to the limits to which ParseCornerShape
  // clamps a plain number.
  static const std::pair<std::string_view, float> kNames[] = {
    {"round", 1.0f},           {"squircle", 2.0f},          {"bevel", 0.0f}, {"scoop", -1.0f},
    {"square", 1000000000.0f}, {"notch", -1000000000.0f},
  };
  for (const auto& [name, value] : kNames)
    if (text == name) {
      k = value;
      return true;
    }
  constexpr std::string_view kSuper = "superellipse(";
  if (text.substr(0, kSuper.size()) == kSuper) {
    // The prefix holds no closing bracket, so one that is found lies behind it and the length
    // cannot go negative. "superellipse(1.5)" leaves "1.5" for the number reading below.
    const size_t close = text.find(')');
    if (close == std::string_view::npos) return false;
    text = text.substr(kSuper.size(), close - kSuper.size());
  }
  const std::string s(text); // strtof needs a terminated text
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // refuse a good value above 1. A result too small for a float also sets ERANGE, and is kept
  // because its magnitude is not above 1.
  errno = 0;
  const float v = std::strtof(s.c_str(), &end);
  // No digits were consumed, so the word is neither a name nor a number; k is left untouched on
  // every failure.
  if (end == s.c_str()) return false;
  // Out of the float range, and inf or nan spelt out, are no shapes.
  if ((errno == ERANGE && std::fabs(v) > 1.0f) || !std::isfinite(v)) return false;
  k = v;
  return true;
}

namespace {
const char* CornerShapeWord(float k)
{
  // The limits lie halfway to the stored ±1000000000, so 700000000 is named "square" too and reads
  // back as 1000000000.
  if (k >= 500000000.0f) return "square";
  if (k <= -500000000.0f) return "notch";
  if (k == 1.0f) return "round";
  if (k == 2.0f) return "squircle";
  if (k == 0.0f) return "bevel";
  if (k == -1.0f) return "scoop";
  return nullptr;
}
} // namespace

std::string CornerShapeToName(float k)
{
  if (const char* word = CornerShapeWord(k)) return word;
  char buf[64];
  // 1.5 prints as "1.500000" and is cut to "1.5"; 10 prints as "10.000000" and ends as "10",
  // because the loop stops at the point and leaves the zeros before it. Larger magnitudes were
  // named above, so the buffer is ample.
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(k));
  std::string s(buf);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Six decimals can round onto a named shape (0.9999999 prints "1", -2.5e-10 "-0"): the
  // text then names it, so what reads back reads back the same once more.
  if (const char* word = CornerShapeWord(std::strtof(s.c_str(), nullptr))) return word;
  return s;
}

std::array<float, 4> ParseCornerShape(lua_State* L, int idx)
{
  const int t = lua_type(L, idx);
  if (t == LUA_TNUMBER) {
    // Infinity becomes 1000000000, the square, and NaN becomes 0, the bevel.
    const float k = ClampStyleNumber(static_cast<float>(lua_tonumber(L, idx)), -1000000000.0f, 1000000000.0f);
    return {k, k, k, k};
  }
  if (t != LUA_TSTRING)
    throw std::runtime_error(
      "cornerShape: expected a number or a string like 'squircle' / 'round squircle squircle round'");
  std::string_view s = ToView(L, idx);
  float k[4];
  int n = 0;
  while (n < 4) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) break;
    const size_t end = s.find(' ');
    const std::string_view word = s.substr(0, end);
    // The rest still starts with its space, which the next round skips; after the last word it is
    // empty and ends the loop.
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    if (!ParseCornerShapeToken(word, k[n]))
      throw std::runtime_error("cornerShape: unknown value '" + std::string(word) +
                               "' (round, squircle, bevel, scoop, notch, square, superellipse(k), or a number)");
    ++n;
  }
  // Missing corners are filled from those given: "round bevel" becomes {1, 0, 1, 0} and "round
  // bevel scoop" becomes {1, 0, -1, 0}.
  switch (n) {
  case 0: throw std::runtime_error("cornerShape: empty value");
  case 1: return {k[0], k[0], k[0], k[0]};
  case 2: return {k[0], k[1], k[0], k[1]};
  case 3: return {k[0], k[1], k[2], k[1]};
  default: return {k[0], k[1], k[2], k[3]};
  }
}

std::string CornerShapeText(const std::array<float, 4>& k)
{
  // Compared by name: corners that differ below the printed precision read as one value.
  const std::string n[4] = {CornerShapeToName(k[0]), CornerShapeToName(k[1]), CornerShapeToName(k[2]),
                            CornerShapeToName(k[3])};
  // Four equal corners collapse to one word, which ParseCornerShape spreads over all four again.
  if (n[0] == n[1] && n[1] == n[2] && n[2] == n[3]) return n[0];
  return n[0] + " " + n[1] + " " + n[2] + " " + n[3];
}

void ApplyTextReveal(Widget& w, lua_State* L, int idx)
{
  UIText* text = TextOf(w);
  if (!text) return;
  // ApplyTextFx passes -1, which would mean another value as soon as a field is pushed here.
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) == LUA_TTABLE) {
    uint32_t mode = 1;
    lua_getfield(L, idx, "mask");
    if (lua_type(L, -1) == LUA_TSTRING) {
      const std::string_view m = ToView(L, -1);
      // An unknown name falls back to mode 1, as does a table without a mask.
      mode = m == "linear" ? 2 : (m == "radial" ? 3 : (m == "off" ? 0 : 1));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      // The shader knows modes 0 to 3 only.
      mode = static_cast<uint32_t>(std::clamp<int64_t>(NumberToInt(L, -1), 0, 3));
    }
    lua_pop(L, 1);
    text->SetMaskAmount(FieldNumber(L, idx, "amount", 0.0f));
    text->SetMaskMode(mode);
    text->SetMaskParam(FieldNumber(L, idx, "param", 0.5f), FieldNumber(L, idx, "edge", 0.0f));
  } else if (lua_type(L, idx) == LUA_TNUMBER) {
    const double n = lua_tonumber(L, idx);
    // A bare number is the amount alone, in mode 1; the param and edge set earlier stay.
    text->SetMaskAmount(std::isfinite(n) ? static_cast<float>(n) : 0.0f);
    text->SetMaskMode(1);
  } else {
    // Nil or any other type takes the amount to 0 and leaves the mode as it is.
    text->SetMaskAmount(0.0f);
  }
}

void ApplyTextPattern(Widget& w, lua_State* L, int idx)
{
  UIText* text = TextOf(w);
  if (!text) return;
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) == LUA_TTABLE) {
    int32_t kind = 0;
    lua_getfield(L, idx, "kind");
    if (lua_type(L, -1) == LUA_TSTRING) {
      const std::string_view k = ToView(L, -1);
      // Unlike the mask, an unknown or missing kind gives 0.
      kind = k == "halftone" ? 1 : (k == "dither" ? 2 : (k == "contour" ? 3 : 0));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      // Clamped at 64 bits before narrowing: 4294967297 becomes 3, where a plain cast would give
      // 1.
      kind = static_cast<int32_t>(std::clamp<int64_t>(NumberToInt(L, -1), 0, 3));
    }
    lua_pop(L, 1);
    text->SetPatternParam(kind);
    text->SetPatternScale(FieldNumber(L, idx, "scale", 0.5f), FieldNumber(L, idx, "angle", 0.0f));
  } else if (lua_type(L, idx) == LUA_TNUMBER) {
    // A bare number chooses the kind only; scale and angle keep their earlier values.
    text->SetPatternParam(static_cast<int32_t>(std::clamp<int64_t>(NumberToInt(L, idx), 0, 3)));
  } else {
    text->SetPatternParam(0);
  }
}

void ApplyTextFx(Widget& w, lua_State* L, int idx)
{
  UIText* text = TextOf(w);
  if (!text) return;
  idx = lua_absindex(L, idx);
  // The table replaces the whole effect state and is not merged into it: a key left out goes back
  // to its default, so {wave = 1} also clears an earlier melt.
  if (IsTableLike(L, idx)) {
    text->SetFxParam(UITextFx::CornerRound, FieldNumber(L, idx, "cornerRound", 0.0f));
    text->SetFxParam(UITextFx::Bevel, FieldNumber(L, idx, "bevel", 0.0f));
    // The same default as in the reset below, so leaving the key out and clearing the effects
    // agree.
    text->SetBevelLight(FieldNumber(L, idx, "bevelLight", 0.125f));
    static const std::pair<const char*, UITextFx> kRest[] = {
      {"melt", UITextFx::Melt}, {"glitch", UITextFx::Glitch}, {"bend", UITextFx::Bend},
      {"twist", UITextFx::Twist}, {"wave", UITextFx::Wave}, {"hollow", UITextFx::Hollow},
    };
    for (const auto& [key, fx] : kRest) text->SetFxParam(fx, FieldNumber(L, idx, key, 0.0f));
    // A missing field is pushed as nil, and ApplyTextReveal then sets the amount to 0. The pattern
    // below works alike, with nil giving kind 0.
    lua_getfield(L, idx, "reveal");
    ApplyTextReveal(w, L, -1);
    lua_pop(L, 1);
    lua_getfield(L, idx, "pattern");
    ApplyTextPattern(w, L, -1);
    lua_pop(L, 1);
    return;
  }
  // Any value that is not table-like, nil included, clears everything the table form can switch
  // on. An effect added to the table form needs its reset here too.
  for (UITextFx fx : {UITextFx::CornerRound, UITextFx::Bevel, UITextFx::Melt, UITextFx::Glitch, UITextFx::Bend,
                      UITextFx::Twist, UITextFx::Wave, UITextFx::Hollow})
    text->SetFxParam(fx, 0.0f);
  text->SetBevelLight(0.125f);
  text->SetMaskAmount(0.0f);
  text->SetMaskMode(0);
  text->SetPatternParam(0);
}

void ApplyTextFill(Widget& w, lua_State* L, int idx)
{
  UIText* text = TextOf(w);
  if (!text) return;
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) != LUA_TTABLE) {
    // Turns the fill off but leaves the text's own colour, which an earlier "top" may have set.
    text->SetFill(false, kWhite, 0);
    return;
  }
  Colori top;
  if (FieldColor(L, idx, "top", top)) {
    // Written straight into the field and not through a setter, so the text has to be marked dirty
    // by hand.
    text->color = top;
    text->MarkDirty();
  }
  Colori bottom;
  // The bottom colour decides whether the fill is on: a table with only "top" recolours the text
  // and switches the fill off.
  const bool on = FieldColor(L, idx, "bottom", bottom);
  text->SetFill(on, on ? bottom : kWhite, FieldIsX(L, idx, "along") ? 1u : 0u);
}

void ApplyTextLayers(Widget& w, lua_State* L, int idx)
{
  UIText* text = TextOf(w);
  if (!text) return;
  idx = lua_absindex(L, idx);
  std::vector<UITextLayer> layers;
  if (lua_type(L, idx) == LUA_TTABLE) {
    luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
    // The limit counts the layers kept, not the entries visited. The first nil ends the walk,
    // while an entry that is not table-like is skipped: {a, 5, b} gives two layers.
    for (lua_Integer i = 1; layers.size() < kMaxTextLayers; ++i) {
      const int t = lua_geti(L, idx, i);
      if (t == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      // An absolute index, because each field pushed below would shift what -1 refers to.
      const int e = lua_gettop(L);
      if (IsTableLike(L, e)) {
        UITextLayer layer;
        layer.dilate = ClampStyleNumber(FieldNumber(L, e, "d", 0.0f));
        layer.soft = ClampStyleNumber(FieldNumber(L, e, "soft", 0.0f));
        layer.hollow = FieldNumber(L, e, "hollow", 0.0f);
        lua_getfield(L, e, "off");
        // An "off" that is missing or not a Vec2 leaves the layer's initial offset.
        if (const Vec2f* off = lb::ClassPtr<Vec2f>(L, -1))
          layer.offset = Vec2f(ClampStyleNumber(off->x), ClampStyleNumber(off->y));
        lua_pop(L, 1);
        FieldColor(L, e, "color", layer.color);
        // The direction matters only with a second colour, so "along" is read only when
        // "colorBottom" is a colour.
        if (FieldColor(L, e, "colorBottom", layer.colorBottom)) {
          layer.hasColorBottom = true;
          layer.along = FieldIsX(L, e, "along") ? 1 : 0;
        }
        layers.push_back(layer);
      }
      lua_pop(L, 1);
    }
  }
  // Also reached with an empty list when the value is no table, which removes the layers set
  // before.
  text->SetLayers(layers);
}

} // namespace ke::ui
