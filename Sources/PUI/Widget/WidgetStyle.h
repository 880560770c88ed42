// The value grammars of the widget script properties: Vec2-or-number lengths, position
// and size types, property modes, alignment and justification names, overflow, cursor
// names, corner shapes, and the text effect, fill and layer tables. Each reader takes
// the script value at a stack index and either returns what it becomes or throws the
// property's error text (a script error once the binding's guard has turned it into
// one); a failing read stores nothing. The `Widget` script class (WidgetLuaApi.cpp)
// applies them; they are here so the rules can be tested on their own.
#pragma once

#include "Core/Math/Vector.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct lua_State;

namespace ke::ui {

class UIFrame;
class Widget;

// Scripts may come from a server: lengths they set are finite and inside these limits
// (NaN becomes 0, anything else is clamped), so the layout never sees inf or 1e38.
inline constexpr float kMaxStyleUnits = 1.0e6f;
inline constexpr float kMaxFontSize = 100.0f; // × 20 px
// A layer is one drawing pass of the text; more than this is no style, only load.
inline constexpr size_t kMaxTextLayers = 64;
float ClampStyleNumber(float v, float lo = -kMaxStyleUnits, float hi = kMaxStyleUnits);

// A Vec2 as it is, a Vec2i converted, a number n as (n, n); else throws
// "Widget: '<property>' expects a Vec2 or number". Components are clamped as above.
Vec2f GetVec2OrNumber(lua_State* L, int idx, const char* property);

// Names or numbers; a number outside the enum is refused with the same text as an
// unknown name. Any other script type raises the binding layer's number error.
uint8_t ParsePosType(lua_State* L, int idx);
uint8_t ParsePropertyMode(lua_State* L, int idx);
uint8_t ParseSizeType(lua_State* L, int idx);
uint8_t ParseSizeTypeText(std::string_view text);
// `sizing`: one value for both axes, or "x, y" split at the first comma (the horizontal
// type is set before the vertical one is read).
void ApplySizing(Widget& w, lua_State* L, int idx);

// Alignment ("auto" 0 .. "stretch" 4) and justification ("start" 0 .. "space-around" 4).
uint8_t ParseAlign(std::string_view text, const char* property);
uint8_t ParseJustify(std::string_view text);
const char* AlignName(uint8_t v, const char* fallback);
const char* JustifyName(uint8_t v);
uint8_t ParseOverflow(std::string_view text);
uint8_t ParseCursor(std::string_view text);
const char* CursorName(uint8_t v);

// One corner-shape word to its exponent k; false when the word is not a shape.
bool ParseCornerShapeToken(std::string_view text, float& k);
std::string CornerShapeToName(float k);
// The four corners, top-left first, from a number or a string of one to four words.
std::array<float, 4> ParseCornerShape(lua_State* L, int idx);
std::string CornerShapeText(const std::array<float, 4>& k);

// The text tables; each does nothing when the widget's frame has no text object.
void ApplyTextFx(Widget& w, lua_State* L, int idx);
void ApplyTextReveal(Widget& w, lua_State* L, int idx);
void ApplyTextPattern(Widget& w, lua_State* L, int idx);
void ApplyTextFill(Widget& w, lua_State* L, int idx);
void ApplyTextLayers(Widget& w, lua_State* L, int idx);

} // namespace ke::ui
