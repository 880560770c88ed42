// The value grammars of the widget script properties (PUI/Widget/WidgetStyle.h), fed the
// texts a script from a server could assign. The first byte picks the grammar, the rest
// is the value, pushed as a string (and, when it reads as one, also as a number). Each
// reader either accepts or throws its refusal; an accepted corner shape reads back as a
// canonical text that parses to the same text again, and Vec2 results are finite.
#include "FuzzCommon.h"

#include "Core/Script/LuaBind.h"
#include "PUI/Widget/WidgetStyle.h"

#include <lua.hpp>

#include <cmath>
#include <stdexcept>

namespace {

using namespace ke::ui;

void Try(lua_State* L, uint8_t grammar)
{
  try {
    switch (grammar % 8) {
    case 0: {
      const std::array<float, 4> k = ParseCornerShape(L, -1);
      const std::string text = CornerShapeText(k);
      lua_pushlstring(L, text.data(), text.size());
      const std::array<float, 4> again = ParseCornerShape(L, -1);
      lua_pop(L, 1);
      ke::fuzz::Require(CornerShapeText(again) == text, "a corner shape reads back as a text that parses to itself");
      break;
    }
    case 1: (void)ParsePosType(L, -1); break;
    case 2: (void)ParsePropertyMode(L, -1); break;
    case 3: ke::fuzz::Require(ParseSizeType(L, -1) < 4, "a size type is one of the four"); break;
    case 4: {
      const Vec2f v = GetVec2OrNumber(L, -1, "size");
      ke::fuzz::Require(std::isfinite(v.x) && std::fabs(v.x) <= kMaxStyleUnits, "a length is finite and limited");
      break;
    }
    case 5: {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      if (!s) break;
      const std::string_view text(s, n);
      (void)ParseAlign(text, "alignItems");
      (void)ParseJustify(text);
      break;
    }
    case 6: {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      if (s) (void)ParseOverflow(std::string_view(s, n));
      break;
    }
    default: {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      if (s) (void)ParseCursor(std::string_view(s, n));
      break;
    }
    }
  } catch (const std::runtime_error&) {
    // the grammar's refusal
  } catch (...) {
    // the binding layer's type error for a value of another kind
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static ke::lb::State state; // one state for the whole run
  lua_State* L = state;
  const std::string text = ke::fuzz::Text(data + 1, size - 1);
  lua_settop(L, 0);
  lua_pushlstring(L, text.data(), text.size());
  Try(L, data[0]);
  if (lua_stringtonumber(L, text.c_str()) != 0) Try(L, data[0]);
  lua_settop(L, 0);
  return 0;
}
