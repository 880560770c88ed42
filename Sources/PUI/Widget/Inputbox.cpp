// Inputbox: the value model (parsing, formatting, clamping, wrapping, decimals), the
// snapshot and commit of an edit, the prefix label, style, records and the script type.
// The input handling is InputboxEdit.cpp's.
#include "Inputbox.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"
#include "UIHost.h"
#include "WidgetNumbers.h"

#include <lua.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Records older than this hold no decimals, and Load then leaves the field as it was.
constexpr uint16_t kDecimalsSince = 2;
// inputType is kept as a raw byte, so it can hold values beyond these three; the chains of tests
// below then match none of them.
constexpr uint8_t kText = static_cast<uint8_t>(UIInputType::Text);
constexpr uint8_t kInt = static_cast<uint8_t>(UIInputType::Int);
constexpr uint8_t kFloat = static_cast<uint8_t>(UIInputType::Float);

// Throws before a script can touch a destroyed widget, and hands the reference back so that a call
// can follow.
Inputbox& Live(Inputbox& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kInputboxProperties[] = {
  {"value : string|int|float",
   "The current value; its Lua type follows inputType ('Text' -> string, 'Int' -> int, 'Float' -> float)."},
  {"range : Range", "The valid range of values for the input box."},
  {"inputType : string", "The type of input: 'Text', 'Int' or 'Float'."},
  {"multiLine : bool", "If true, the input box allows multiple lines of text."},
  {"decimals : int", "Display-only decimal limit for Float values (-1 = default). Stored value keeps full precision."},
  {"prefixLabel : string",
   "Short label shown inside the box, left of the value. On numeric inputs it doubles as a horizontal drag handle "
   "(drag to scrub the value)."},
  {"wrap : float",
   "Wrap window for numeric values: >0 wraps via sign-preserving fmod instead of clamping to range (360 for angles: "
   "725 becomes 5, -90 stays -90). 0 (default) = clamp to range. Also widens the drag-scrub sweep to cover the whole "
   "window."},
};

// Wraps a C++ value as a Lua object, or gives an empty one without a state. The object is built
// from the top of the stack before the guard goes out of scope, so the pushed value is still there
// when it is needed.
template <typename T>
lb::Object MakeObject(lua_State* L, T&& v)
{
  if (!L) return lb::Object();
  lb::StackGuard guard(L);
  lb::Push(L, std::forward<T>(v));
  return lb::Object(L, -1);
}

// The longest value, -9223372036854775808, takes 20 characters, so the buffer suffices and the
// result needs no check. to_chars writes no terminator; r.ptr marks the end.
std::string IntText(int64_t n)
{
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

// The standard string-to-int reading: leading white space, a sign, the longest run of
// digits; the number must fit in 32 bits (checked here, as long is 64-bit).
bool ReadInt32(const std::string& s, int64_t& out)
{
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Blanks or a sign alone are no number. On every failure out stays untouched.
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  int64_t v = 0;
  // Reading stops at the first character that is no digit, so "12.7" and "12abc" both give 12.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // The cap is one above INT32_MAX so that the magnitude of INT32_MIN gets through; once the
    // sign is applied, the range test refuses a positive 2147483648. Stopping here also keeps v
    // from overflowing 64 bits however many digits follow.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = v;
  return true;
}

// The standard string-to-double reading in the C locale (white space, sign, digits,
// point, exponent, the infinity and not-a-number spellings); false when nothing is
// readable or the value is outside the range of doubles.
bool ReadDouble(const std::string& s, double& out)
{
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  bool negative = false;
  // from_chars takes no leading '+', and reads a sign only in front of the number.
  if (first < last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
    // Without this "+-5" would pass, since from_chars would read the second sign itself.
    if (first < last && (*first == '+' || *first == '-')) return false;
  }
  double v = 0.0;
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars reports the same error for too large and too small, so strtod on the matched text
  // tells them apart: "1e400" turns infinite and fails, "1e-400" reads as 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero in the standard conversion; overflow fails.
    if (std::isinf(std::strtod(std::string(first, r.ptr).c_str(), nullptr))) return false;
    v = 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

} // namespace

// --- Free helpers. ---

std::string FormatFloat(double x, int decimals)
{
  // The count is a ceiling, not a fixed width, and a negative one means 4. With -1, 2.5 is written
  // as 2.5000 and cut to 2.5, 3 ends up as 3, and 0.123456 as 0.1235.
  const int p = decimals >= 0 ? std::min(decimals, 17) : 4;
  // Most values fit the stack buffer; fixed notation of a value near 1e308 runs past 300
  // digits, and then the string grows to fit instead of overflowing a fixed buffer.
  char buf[64];
  std::string big;
  const char* first = buf;
  const char* last = nullptr;
  if (const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, p); r.ec == std::errc()) {
    last = r.ptr;
  } else {
    // The longest finite double needs 309 digits, a point, 17 places and a sign, 328 in all, so
    // the first round is enough. first is set only after a successful write, because a resize may
    // move the string's storage.
    big.resize(512);
    for (;;) {
      const auto g = std::to_chars(big.data(), big.data() + big.size(), x, std::chars_format::fixed, p);
      if (g.ec == std::errc()) {
        first = big.data();
        last = g.ptr;
        break;
      }
      big.resize(big.size() * 2);
    }
  }
  // Only text with a point is trimmed; otherwise 100 written with no decimals would lose its zeros
  // and become 1.
  if (std::find(first, last, '.') != last) {
    while (last > first && last[-1] == '0') --last;
    if (last > first && last[-1] == '.') --last;
  }
  return std::string(first, last);
}

// Rounds to the decimal place of the step's leading digit, not to a multiple of the step. For a
// step of 0.05 the logarithm is about -1.3 and its floor -2, so p is 100 and 1.234 gives 1.23. A
// step of 5 gives p = 1 and whole numbers, and p stops at 12 places. A zero, negative or NaN step
// returns the value unchanged.
double RoundToStep(double value, double step)
{
  if (!(step > 0.0)) return value;
  const double d = std::floor(std::log10(step));
  const double p = std::pow(10.0, std::min(std::max(-d, 0.0), 12.0));
  return std::round(value * p) / p;
}

// --- Construction and style. ---

Inputbox::Inputbox(Widget* parent) : Widget(parent)
{
  const Theme& theme = Theme::Get();
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.InputBg);
  mFrame.SetBorderColor(theme.InputBorder);
  mFrame.size = Vec2f(200.0f, 30.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Units);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
  // Sets textValue and the shown text together, so ParseText finds them equal until something is
  // typed.
  SetTextValue("");
  UIText& t = Text();
  if (!t.centerInkY) {
    t.centerInkY = true;
    t.MarkDirty();
  }
}

// EnsureText supplies a text when the frame has none. Const queries such as IsMultiLine look at
// mFrame.text instead and have to allow for null.
UIText& Inputbox::Text() { return *mFrame.EnsureText(); }

// Counts the fields this class adds to Widget and the characters reserved by its three strings.
uint64_t Inputbox::GetMemoryUsage() const
{
  return GetCommonMemoryUsage() + (sizeof(Inputbox) - sizeof(Widget)) + textValue.capacity() +
         prefixLabel.capacity() + committedText.capacity();
}

Vec2f Inputbox::GetDefaultPadding(const Theme& scaled) const { return scaled.PaddingInputbox; }
float Inputbox::GetDefaultRounding(const Theme& theme) const { return theme.RoundingInputbox; }

// Focus outranks hover: a focused box keeps its focus colour while the pointer comes and goes.
void Inputbox::OnHoverStart() { SetGlyphColor(HasFocus() ? Theme::Get().InputBgFocus : Theme::Get().InputBgHover); }
void Inputbox::OnHoverEnd() { SetGlyphColor(HasFocus() ? Theme::Get().InputBgFocus : Theme::Get().InputBg); }

void Inputbox::OnFocus()
{
  const Theme& theme = Theme::Get();
  SetGlyphColor(theme.InputBgFocus);
  mFrame.SetBorderColor(theme.InputBorderFocus);
  UIText& t = Text();
  if (!t.editing) {
    t.editing = true;
    t.MarkDirty();
  }
  // Sets the starting point that CommitValue compares with when the focus ends.
  SnapshotValue();
}

void Inputbox::OnFocusEnd()
{
  // A paste still on its way belongs to the edit that ends here.
  ++pasteGeneration;
  const Theme& theme = Theme::Get();
  mFrame.SetBorderColor(theme.InputBorder);
  SetGlyphColor(theme.InputBg);
  UIText& t = Text();
  if (t.editing) {
    t.editing = false;
    t.MarkDirty();
  }
  t.SetCaret(0);
  // Rewrites the text from the stored number: "007" becomes "7", and text that could not be read,
  // such as "abc", gives way to the last number that could. This comes before CommitValue, so the
  // commit sees the final, clamped value.
  if (inputType == kInt) SetIntValue(intValue);
  else if (inputType == kFloat) SetFloatValue(floatValue);
  CommitValue();
}

uint8_t Inputbox::GetCursor(UIFrame* frame) const
{
  // The disabled state is tested first and overrides the rest. The label has a cursor of its own
  // only on numeric inputs, where it is the drag handle.
  if (!IsEnabledInHierarchy()) return 1;
  if (frame && frame == prefixFrame && IsNumeric()) return 9;
  if (frame == &mFrame) return 3;
  return 1;
}

void Inputbox::ApplyStyle()
{
  Widget::ApplyStyle();
  SetGlyphColor(Theme::Get().InputBg);
  SetInputType(inputType);
  // Load fills the fields without touching the shown text. This sends the value through its
  // setter, which limits it, formats it and puts it on screen.
  ShowNumber();
}

void Inputbox::RefreshTheme()
{
  SetGlyphColor(Theme::Get().InputBg);
  if (prefixFrame) prefixFrame->SetTextColor(Theme::Get().TextLabel);
}

// True hides the text and false shows it; the stored value is not touched.
void Inputbox::ShowNoValueText(bool hide) { Text().SetHidden(hide); }

// The label frame exists only after SetPrefixLabel was given a text, hence the checks here and in
// the two setters below. The factor applies to 20 pixels, the same base as in SetPrefixLabel.
void Inputbox::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  // A new size changes the label's measure, not only its mesh.
  if (prefixFrame && prefixFrame->text) prefixFrame->text->SetPxSize(20.0f * size);
}

void Inputbox::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  if (prefixFrame && prefixFrame->text) prefixFrame->text->SetBold(bold);
}

void Inputbox::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  if (prefixFrame && prefixFrame->text) prefixFrame->text->SetFontName(name);
}

// --- Value model. ---

bool Inputbox::IsNumeric() const { return inputType == kInt || inputType == kFloat; }
// A pure query: a box that has no text yet answers false instead of creating one.
bool Inputbox::IsMultiLine() const { return mFrame.text && mFrame.text->multiLine; }
bool Inputbox::IsSelecting() const { return mFrame.text && mFrame.text->selecting; }
void Inputbox::MoveCaretToEnd() { Text().CaretToEnd(); }

// Only text inputs can have several lines; asking for it on any other type switches it off.
void Inputbox::SetMultiLine(bool on) { Text().SetMultiLine(on && inputType == kText); }

// Keeps textValue equal to the shown text. ParseText takes a difference between the two for typing
// by the user, so text set by the program has to come through here.
void Inputbox::SetTextValue(const std::string& s)
{
  textValue = s;
  SetText(s);
}

// Serves all three types. The setter receives the value already stored, so what changes is its fit
// to the present limits and its formatting.
void Inputbox::ShowNumber()
{
  if (inputType == kText) SetTextValue(textValue);
  else if (inputType == kInt) SetIntValue(intValue);
  else if (inputType == kFloat) SetFloatValue(floatValue);
}

// Equal ends of the range mean no limit; with 0 to 10, a value of 15 becomes 10. floatValue is
// kept at the same number, so a switch to Float has it ready. The shown text is rewritten, which
// is why ParseText does not go through this setter.
void Inputbox::SetIntValue(int64_t n)
{
  if (intRange.a != intRange.b) {
    if (n < intRange.a) n = intRange.a;
    else if (n > intRange.b) n = intRange.b;
  }
  intValue = n;
  floatValue = static_cast<double>(n);
  SetTextValue(inputType == kInt ? IntText(n) : FormatFloat(floatValue, decimals));
}

// A positive wrap replaces the range altogether. fmod keeps the sign of x, so with a wrap of 360,
// 370 gives 10 and -370 gives -10. NaN passes the range tests unchanged, because both comparisons
// are false for it.
void Inputbox::SetFloatValue(double x)
{
  double v = x;
  if (wrap > 0.0) {
    v = std::fmod(x, wrap);
  } else if (floatRange.a != floatRange.b) {
    const double a = floatRange.a, b = floatRange.b;
    if (a > x) v = a;
    else if (b < x) v = b;
  }
  floatValue = v;
  intValue = ToI64(v);
  SetTextValue(inputType == kInt ? IntText(intValue) : FormatFloat(v, decimals));
}

// Nothing is parsed here: a numeric type shows the number fields as they stand. Going from Float
// to Int, SetIntValue takes the integer copy and writes it to floatValue as well, so a fraction
// does not come back with a later return to Float.
void Inputbox::SetInputType(uint8_t type)
{
  if (type == inputType) return;
  inputType = type;
  ShowNumber();
}

// The limits match FormatFloat: 17 is its ceiling, and -1 selects its default of 4. floatValue
// goes through its setter again only to be formatted anew.
void Inputbox::SetDecimals(int64_t n)
{
  const int8_t d = static_cast<int8_t>(std::clamp<int64_t>(n, -1, 17));
  if (d == decimals) return;
  decimals = d;
  if (inputType == kFloat) SetFloatValue(floatValue);
}

// The label frame is made for the first non-empty label and then kept: an empty label hides it and
// a later one shows it again. prefixFrame therefore stays null only until that first label.
void Inputbox::SetPrefixLabel(const std::string& s)
{
  if (s == prefixLabel) return;
  prefixLabel = s;
  if (!prefixFrame) {
    if (s.empty()) return;
    UIFrame* f = mFrame.AddChildFrameFront();
    f->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Ratio, UISizeType::Percent);
    f->SetPaddingOverride(Vec2f(0.0f, 0.0f));
    f->SetMarginOverride(Vec2f(8.0f, 0.0f));
    f->hitIncludesMargin = true;
    UIText* t = f->EnsureText();
    f->SetTextColor(Theme::Get().TextLabel);
    t->SetAlign(Vec2f(0.5f, 0.5f));
    t->centerInkY = true;
    t->centerInkX = true;
    t->shrinkToFit = true;
    // Font changes made before the label existed could not reach it, so the new text takes the
    // name and size from the stored fields.
    t->SetFontName(mFontName);
    t->SetPxSize(20.0f * mFontSize);
    t->MarkDirty();
    // mFrame holds a second pointer to the label frame, so the two must change together.
    mFrame.companionFrame = f;
    prefixFrame = f;
    InvalidateLayout();
  }
  prefixFrame->SetVisible(!s.empty());
  if (!s.empty()) prefixFrame->SetText(s);
}

// A text input counts as 0, even when its text reads as a number.
double Inputbox::GetNumber() const
{
  if (inputType == kInt) return static_cast<double>(intValue);
  if (inputType == kFloat) return floatValue;
  return 0.0;
}

bool Inputbox::HasFocus() const
{
  return GetUIHost().IsFocused(this);
}

bool Inputbox::IsPressedHere() const { return GetUIHost().Pointer().mPressed.get() == this; }

// The scrub state belongs to the host and not to one box, so the press must also be on this box.
bool Inputbox::IsBeingScrubbed() const { return IsPressedHere() && GetInputboxHost().Scrub().scrubbing; }

// Lets a script refresh a focused box without disturbing the user: an edit or scrub under way
// wins, and the script's value is dropped. When a value is taken under focus, the new snapshot
// keeps the end of the focus from reporting the script's change as a commit.
void Inputbox::SetIntFromScript(int64_t n)
{
  const bool focused = HasFocus();
  if (focused && (edited || IsBeingScrubbed() || n == intValue)) return;
  SetIntValue(n);
  if (focused) SnapshotValue();
}

void Inputbox::SetFloatFromScript(double x)
{
  const bool focused = HasFocus();
  // The full value is compared and not the shown digits, so 0.12342 replaces 0.12341 although both
  // show as 0.1234.
  if (focused && (edited || IsBeingScrubbed() || x == floatValue)) return;
  SetFloatValue(x);
  if (focused) SnapshotValue();
}

// Takes typed text into the value without rewriting it, so half-typed input stays as it is. With
// an integer range of 0 to 100, typing 250 stores 100 while the box goes on showing 250 until
// OnFocusEnd. Text that cannot be read leaves the numbers as they were.
void Inputbox::ParseText()
{
  const std::string& text = Text().text;
  // textValue is the last text taken in, so equal texts mean nothing was typed and no notice goes
  // out.
  if (text == textValue) return;
  textValue = text;
  edited = true;
  bool done = false;
  if (inputType == kInt) {
    int64_t n = 0;
    if (ReadInt32(text, n)) {
      if (intRange.a != intRange.b) {
        if (n < intRange.a) n = intRange.a;
        else if (n > intRange.b) n = intRange.b;
      }
      intValue = n;
      floatValue = static_cast<double>(n);
      done = true;
    }
  }
  // Int inputs also get here when ReadInt32 fails: "3000000000" does not fit in 32 bits and ".5"
  // has no leading digit. On this path wrap and floatRange apply in place of intRange.
  if (!done && (inputType == kInt || inputType == kFloat)) {
    double v = 0.0;
    if (ReadDouble(text, v)) {
      if (wrap > 0.0) {
        v = std::fmod(v, wrap);
      } else if (floatRange.a != floatRange.b) {
        const double a = floatRange.a, b = floatRange.b;
        if (a > v) v = a;
        else if (b < v) v = b;
      }
      floatValue = v;
      intValue = ToI64(v);
    }
  }
  // Goes out whenever the text differs, even if the number stayed the same or could not be read.
  NotifyValueChanged();
}

// Remembers the state that the next CommitValue compares with and marks the edit as not yet begun.
// The text comes from the frame, as it does in that comparison.
void Inputbox::SnapshotValue()
{
  committedInt = intValue;
  committedFloat = floatValue;
  committedText = Text().text;
  edited = false;
  BeginValueEdit();
}

// Notifies only on a difference from the snapshot, then moves the snapshot to the present value,
// so a second call with no new change is silent. Numbers are compared as numbers, so 1.0 turned
// into 1 is no change, while NaN on either side counts as one.
void Inputbox::CommitValue()
{
  bool changed;
  if (inputType == kInt) changed = intValue != committedInt;
  else if (inputType == kFloat)
    changed = floatValue != committedFloat || std::isnan(floatValue) || std::isnan(committedFloat);
  else changed = Text().text != committedText;
  if (changed) NotifyValueCommitted();
  committedInt = intValue;
  committedFloat = floatValue;
  committedText = Text().text;
  edited = false;
}

lb::Object Inputbox::GetValue(lua_State* L) const
{
  if (inputType == kText) return MakeObject(L, textValue);
  if (inputType == kInt) return MakeObject(L, intValue);
  if (inputType == kFloat) return MakeObject(L, floatValue);
  return lb::Object();
}

void Inputbox::SetValue(const lb::Object& value)
{
  Live(*this);
  if (HasFocus()) {
    // A focused text box ignores scripts altogether, edited or not. A numeric one does so only
    // during an edit or a scrub; SetIntFromScript and SetFloatFromScript decide the rest.
    if (inputType == kText) return;
    if (IsNumeric() && (edited || IsBeingScrubbed())) return;
  }
  const bool noValue = Lua::GetTypeFromSolObj(value) == KETYPE_UINoValue;
  // The no-value marker is handled before the type checks below, and the stored value stays as it
  // was.
  SetShowNoValue(noValue);
  if (noValue) return;
  lua_State* L = value.State();
  if (inputType == kText) {
    // The binding's own argument error: a number is not taken for a string here.
    if (value.Type() != LUA_TSTRING)
      throw std::runtime_error(std::string("lua value is not of the expected type: string expected, got ") +
                               (L ? lua_typename(L, value.Type()) : "nil"));
    const std::string text = value.As<std::string>();
    // Charged with the old and the new length before the text is replaced, while the old one can
    // still be measured.
    ChargeScriptText(L, GetText().size(), text.size(), "Inputbox.value");
    SetTextValue(text);
    return;
  }
  if (!IsNumeric()) throw std::runtime_error("Input::SetValue: invalid input type");
  // Lua's usual conversion is not applied: a string such as "5" is refused for a numeric input.
  if (!L || value.Type() != LUA_TNUMBER) throw std::runtime_error("Input::SetValue: invalid value type");
  lb::StackGuard guard(L);
  value.Push(L);
  // Integers and floats are read separately, so an integer above 2^53 reaches an Int input exactly
  // instead of passing through a double.
  const bool isInteger = lua_isinteger(L, -1);
  if (inputType == kInt) {
    SetIntFromScript(isInteger ? static_cast<int64_t>(lua_tointeger(L, -1)) : ToI64(lua_tonumber(L, -1)));
  } else {
    SetFloatFromScript(isInteger ? static_cast<double>(lua_tointeger(L, -1)) : lua_tonumber(L, -1));
  }
}

// --- Records. ---

void Inputbox::Save(XFile& f) const
{
  // Load must read in this same order. Only the range that belongs to the type is written, which
  // is why the type goes first. prefixLabel and wrap are not in the record.
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(inputType);
  f.WriteString(textValue);
  f.Write(floatValue);
  f.Write(intValue);
  if (inputType == kInt) {
    f.Write(intRange.a);
    f.Write(intRange.b);
  } else if (inputType == kFloat) {
    f.Write(floatRange.a);
    f.Write(floatRange.b);
  }
  f.WriteU8(IsMultiLine() && inputType == kText ? 1 : 0);
  f.Write(decimals);
  Widget::Save(f);
}

void Inputbox::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  inputType = f.ReadU8();
  f.ReadString(textValue);
  f.Read(floatValue);
  f.Read(intValue);
  // The type just read decides which pair of limits follows in the stream; the other range keeps
  // what it had.
  if (inputType == kInt) {
    f.Read(intRange.a);
    f.Read(intRange.b);
  } else if (inputType == kFloat) {
    f.Read(floatRange.a);
    f.Read(floatRange.b);
  }
  UIText& t = Text();
  t.SetMultiLine(f.ReadU8() != 0);
  if (version >= kDecimalsSince) f.Read(decimals);
  if (!t.centerInkY) {
    t.centerInkY = true;
    t.MarkDirty();
  }
  Widget::Load(f);
}

void Inputbox::Serialize(XNode& node)
{
  SerializeCommon(node);
  UIText& t = Text();
  if (node.loading) {
    // No InputType node means Text, since the writing half leaves the node out for that type.
    UIInputType type = UIInputType::Text;
    if (XNode* c = node.FindChild("InputType")) {
      type = static_cast<UIInputType>(inputType);
      XNode::StringToEnum(type, XNode::EnsureParsed(c->value).text.c_str());
    }
    inputType = static_cast<uint8_t>(type);
    textValue.clear();
    if (XNode* c = node.FindChild("Text")) textValue = XNode::EnsureParsed(c->value).text.c_str();
    floatValue = 0.0;
    if (XNode* c = node.FindChild("Float")) floatValue = XNode::GetDouble(c->value);
    intValue = 0;
    if (XNode* c = node.FindChild("Int")) intValue = XNode::GetInt(c->value);
    // A missing range node keeps the range in place, whereas the text and numbers above are reset
    // before they are read.
    if (XNode* c = node.FindChild("Range")) Rangef::XSer(*c, floatRange);
    if (XNode* c = node.FindChild("Rangei")) Rangei::XSer(*c, intRange);
    bool multi = false;
    if (XNode* c = node.FindChild("MultiLine")) multi = XNode::GetBool(c->value);
    int64_t d = -1;
    if (XNode* c = node.FindChild("Decimals")) d = XNode::GetInt(c->value);
    t.SetMultiLine(multi);
    if (!t.centerInkY) {
      t.centerInkY = true;
      t.MarkDirty();
    }
    const int8_t clamped = static_cast<int8_t>(std::clamp<int64_t>(d, -1, 17));
    if (clamped != decimals) {
      decimals = clamped;
      // Comes after the ranges have been read, so the value is held to the loaded limits.
      if (inputType == kFloat) SetFloatValue(floatValue);
    }
    return;
  }
  // Values equal to their defaults are left out, but both ranges are written whatever the type is.
  if (inputType != kText)
    XNode::SetString(node.AddChild("InputType").value, XNode::EnumToStringKEType(KETypeOf<UIInputType>(), inputType));
  if (!textValue.empty()) XNode::SetString(node.AddChild("Text").value, textValue);
  if (floatValue != 0.0) XNode::SetDouble(node.AddChild("Float").value, floatValue);
  if (intValue != 0) XNode::SetInt(node.AddChild("Int").value, intValue);
  // XSer gets copies, so writing cannot alter the widget's own ranges.
  Rangef fr = floatRange;
  Rangef::XSer(node.AddChild("Range"), fr);
  Rangei ir = intRange;
  Rangei::XSer(node.AddChild("Rangei"), ir);
  if (t.multiLine) XNode::SetBool(node.AddChild("MultiLine").value, true);
  if (decimals != -1) XNode::SetInt(node.AddChild("Decimals").value, decimals);
}

// --- Script type. ---

void Inputbox::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Inputbox>(L, "Inputbox", kType);
    ut.template Base<Widget>();
    // The setter needs no Live call of its own, because SetValue begins with one.
    ut.Prop("value", +[](Inputbox& w, lua_State* S) { return Live(w).GetValue(S); },
            +[](Inputbox& w, V v) { w.SetValue(lb::Object(v.L, v.base)); })
      .Prop("range",
            +[](Inputbox& w, lua_State* S) -> lb::Object {
              Live(w);
              // A script gets a copy, so it has to assign the range back for a change to reach the
              // widget. A text input has no range to give.
              if (w.inputType == kFloat) return MakeObject(S, w.floatRange.Copy());
              if (w.inputType == kInt) return MakeObject(S, w.intRange.Copy());
              return lb::Object();
            },
            +[](Inputbox& w, V v) {
              Live(w);
              // Either kind of range is accepted whatever the input type, and both fields are set,
              // so the limits also hold after a change of type. The present value is not limited
              // here; the next SetIntValue or SetFloatValue does that.
              if (const Rangef* r = lb::ClassPtr<Rangef>(v.L, v.base)) {
                w.floatRange = *r;
                w.intRange = Rangei(ToI64(static_cast<double>(r->a)), ToI64(static_cast<double>(r->b)));
              } else if (const Rangei* ri = lb::ClassPtr<Rangei>(v.L, v.base)) {
                w.intRange = *ri;
                w.floatRange = ri->ToRangef();
              } else {
                throw std::runtime_error("Input::LuaSetRange: invalid range type");
              }
            })
      .Prop("wrap", +[](Inputbox& w) { return w.wrap; }, +[](Inputbox& w, double v) { w.wrap = v; })
      .Prop("inputType", +[](Inputbox& w) { return static_cast<int64_t>(Live(w).inputType); },
            +[](Inputbox& w, V v) {
              Live(w);
              lua_State* S = v.L;
              if (lua_type(S, v.base) == LUA_TSTRING) {
                const std::string name = lua_tostring(S, v.base);
                uint8_t type = 0;
                if (name == "Text") type = kText;
                else if (name == "Int") type = kInt;
                else if (name == "Float") type = kFloat;
                else throw std::runtime_error("Inputbox::SetInputType - invalid type: " + name);
                w.SetInputType(type);
              } else if (lua_type(S, v.base) == LUA_TNUMBER) {
                lua_Integer n = 0;
                if (lua_isinteger(S, v.base)) {
                  n = lua_tointeger(S, v.base);
                } else {
                  const double d = lua_tonumber(S, v.base);
                  // 2.0 counts as the integer 2, while a fraction such as 1.5 falls to 0. Only the
                  // low byte is used below, so 257 ends up as 1.
                  n = std::trunc(d) == d ? ToI64(d) : 0;
                }
                w.SetInputType(static_cast<uint8_t>(n & 0xFF));
              }
            })
      .Prop("multiLine", +[](Inputbox& w) { return Live(w).IsMultiLine(); },
            +[](Inputbox& w, bool v) { Live(w).SetMultiLine(v); })
      .Prop("decimals", +[](Inputbox& w) { return static_cast<int64_t>(Live(w).decimals); },
            +[](Inputbox& w, double v) { Live(w).SetDecimals(ToI64(v)); })
      .Prop("prefixLabel", +[](Inputbox& w) { return Live(w).prefixLabel; },
            +[](Inputbox& w, lua_State* S, const std::string& v) {
              // The label's old length is read before SetPrefixLabel replaces it.
              Live(w).ChargeScriptText(S, w.prefixLabel.size(), v.size(), "Inputbox.prefixLabel");
              w.SetPrefixLabel(v);
            });
  }
  // The documentation is registered even when the properties are not bound.
  LuaDocClass doc = Widget::LuaDocProperties("Inputbox");
  doc.AddProperties(kInputboxProperties);
  doc.Register(L);
}

} // namespace ke::ui
