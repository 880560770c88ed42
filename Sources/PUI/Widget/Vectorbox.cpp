// Vectorbox: two to four numeric Inputboxes in a row, kept in step with the stored vector.
// The boxes are internal parts: they are rebuilt from the fields, never saved.
#include "Vectorbox.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "UIHost.h"
#include "WidgetNumbers.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Record versions from which Load finds each field; a record older than a field's number leaves
// that field at its present value.
constexpr uint16_t kPaddingSince = 2;
constexpr uint16_t kPaddingModeSince = 3;
constexpr uint16_t kDecimalsSince = 4;
constexpr uint8_t kOverride = static_cast<uint8_t>(UIPropertyMode::Override);
constexpr const char* kLabels[4] = {"X", "Y", "Z", "W"};

// A script can still hold the object after the widget was destroyed, so script access is checked
// here first. Returning the reference lets the check sit inside a larger expression.
Vectorbox& Live(Vectorbox& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kVectorboxProperties[] = {
  {"scalars : int", "The number of scalar components (2 to 4)."},
  {"integer : bool", "Whether the Vectorbox is using integer values."},
  {"value : Vec2|Vec3|Vec4|Vec2i|Vec3i|Vec4i", "The current value of the Vectorbox."},
  {"inputsPadding : Vec2",
   "Padding inside each scalar input. Y is ignored in fixed-height mode. Assigning it switches inputsPaddingMode to "
   "Override."},
  {"inputsPaddingMode : UIPropertyMode", "Whether inputsPadding overrides or uses the default Inputbox padding."},
  {"decimals : int", "Display-only decimal limit for the inputs (-1 = default). Stored values keep full precision."},
  {"range : Range", "The valid range, applied to every scalar input. Accepts a Range or Rangei."},
  {"wrap : float",
   "Wrap window applied to every scalar input: >0 wraps via sign-preserving fmod instead of clamping to range (360 "
   "for euler angles). 0 (default) = clamp. See Inputbox.wrap."},
};

// A null state yields an empty object instead of touching the Lua stack.
template <typename T>
lb::Object MakeObject(lua_State* L, T&& v)
{
  if (!L) return lb::Object();
  lb::StackGuard guard(L);
  lb::Push(L, std::forward<T>(v));
  return lb::Object(L, -1);
}

int I(float v) { return ToI32(static_cast<double>(v)); }
// Floats hold integers exactly up to 16777216; a script's 16777217 is stored as 16777216.
float F(int64_t v) { return static_cast<float>(v); }

// Brings any stored count into the supported range: 0 becomes 2, 3 stays, 200 becomes 4.
uint8_t ClampScalars(uint8_t n) { return std::clamp<uint8_t>(n, 2, 4); }

} // namespace

// No box exists yet, so RebuildInputs creates the children i0, sp1 and i1 for the starting count
// of two.
Vectorbox::Vectorbox(Widget* parent) : Widget(parent)
{
  mFrame.SetSizeOnly(Vec2f(400.0f, 30.0f));
  scalars = 2;
  RebuildInputs();
  mFrame.SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
}

// Gives null for an index past the slots, an expired slot or a destroyed box, so callers test the
// result each time. The local share ends on return: use the pointer at once and don't store it.
// The cast relies on RebuildInputs putting nothing but Inputboxes into the slots.
Inputbox* Vectorbox::GetInput(size_t i) const
{
  if (i >= mInputs.size()) return nullptr;
  std::shared_ptr<Widget> w = mInputs[i].lock();
  if (!w || w->mDestroyed) return nullptr;
  return static_cast<Inputbox*>(w.get());
}

uint64_t Vectorbox::GetMemoryUsage() const
{
  // Just the bytes beyond the Widget base are added to the common figure, so the base isn't
  // counted twice.
  uint64_t bytes = GetCommonMemoryUsage() + (sizeof(Vectorbox) - sizeof(Widget));
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (const Inputbox* box = GetInput(i)) bytes += box->GetMemoryUsage();
  return bytes;
}

Vec2f Vectorbox::GetDefaultPadding(const Theme& scaled) const { return scaled.PaddingVectorbox; }

// Brings the child widgets in line with scalars and integer, and can be called repeatedly. A live
// box only gets its input type refreshed, a missing one is built in full, and surplus ones are
// deleted. Going from 2 to 4 adds sp2, i2, sp3 and i3; going from 4 to 3 deletes sp3 and i3. It
// pushes no numbers into the boxes; PushValueToInputs does that.
void Vectorbox::RebuildInputs()
{
  scalars = ClampScalars(scalars);
  const uint8_t type = static_cast<uint8_t>(integer ? UIInputType::Int : UIInputType::Float);
  for (size_t i = 0; i < scalars; ++i) {
    if (Inputbox* box = GetInput(i)) {
      box->SetInputType(type);
      continue;
    }
    // A spacer goes before each box but the first, and its name carries the index of the box it
    // precedes, which the removal below relies on.
    if (i > 0) {
      Panel* spacer = AddChild<Panel>();
      spacer->mName = "sp" + std::to_string(i);
      // The two size types share one 16-bit value: the width's in the low byte, the height's in
      // the high byte.
      spacer->SetSize(Vec2f(0.0f, 100.0f), static_cast<uint16_t>(static_cast<uint16_t>(UISizeType::Units) |
                                                                  (static_cast<uint16_t>(UISizeType::Percent) << 8)));
      spacer->SetPadding(Vec2f(0.0f, 0.0f));
      spacer->SetMargin(Vec2f(6.0f, 0.0f));
    }
    Inputbox* box = AddChild<Inputbox>();
    box->mName = "i" + std::to_string(i);
    const uint16_t percent = static_cast<uint16_t>(UISizeType::Percent);
    box->SetSize(Vec2f(50.0f, 100.0f), static_cast<uint16_t>(percent | (percent << 8)));
    box->SetTextAlign(Vec2f(0.5f, 0.5f));
    box->SetMargin(Vec2f(0.0f, 0.0f));
    box->SetInputType(type);
    box->SetPrefixLabel(kLabels[i]);
    box->SetFontSize(mFontSize);
    box->SetFontName(mFontName);
    box->SetDecimals(decimals);
    // Equal ends mean that no range was set, so the new box keeps its own limits. Both forms are
    // filled so that a later switch of integer finds the matching one ready.
    if (range.a != range.b) {
      box->floatRange = range;
      box->intRange = range.ToRangei();
    }
    if (wrap > 0.0) box->wrap = wrap;
    // The slot is a weak reference, locked in GetInput, so it doesn't keep a removed box alive.
    mInputs[i] = box->mSelf;
  }
  for (size_t i = scalars; i < mInputs.size(); ++i) {
    if (!GetInput(i)) continue;
    // Holds a share of this widget so that it outlives the deletions, which may run the manager's
    // code.
    std::shared_ptr<Widget> hold = mSelf;
    // Through the manager: a dropped box that had the focus must not keep it.
    if (Widget* spacer = FindChildByName("sp" + std::to_string(i))) GetUIHost().DeleteWidget(spacer);
    if (Widget* box = FindChildByName("i" + std::to_string(i))) GetUIHost().DeleteWidget(box);
    mInputs[i].reset();
  }
  // Comes last because new boxes start with a height of 100 percent and must still be adapted to a
  // ByContent row.
  ApplyInputsLayout();
}

// Derives each box's padding and height type from the row's own height mode. With an overriding
// inputsPadding of (12, 8), a fixed-height row gives its boxes (12, 0) and a ByContent row gives
// them (12, 8). Without the override, a fixed-height row uses zero padding and a ByContent row the
// default padding type.
void Vectorbox::ApplyInputsLayout()
{
  const bool fixedHeight = mFrame.sizeTypeY != static_cast<uint8_t>(UISizeType::ByContent);
  for (size_t i = 0; i < mInputs.size(); ++i) {
    Inputbox* box = GetInput(i);
    if (!box) continue;
    if (inputsPaddingMode == kOverride) {
      box->SetPadding(fixedHeight ? Vec2f(inputsPadding.x, 0.0f) : inputsPadding);
    } else if (fixedHeight) {
      box->SetPadding(Vec2f(0.0f, 0.0f));
    } else {
      box->SetPaddingType(UIPropertyMode::Default);
    }
    if (fixedHeight) {
      // The number is put back to 100 before the type becomes Percent; a height left at 30 would
      // otherwise be read as 30 percent.
      if (box->mFrame.size.y != 100.0f) box->SetSizeOnly(Vec2f(box->mFrame.size.x, 100.0f));
      box->SetSizeTypeY(static_cast<uint8_t>(UISizeType::Percent));
    } else {
      box->SetSizeTypeY(static_cast<uint8_t>(UISizeType::ByContent));
    }
  }
}

// Copies the stored vector into the live boxes. Four components are available, so mInputs must not
// have more than four slots.
void Vectorbox::PushValueToInputs()
{
  const float c[4] = {value.x, value.y, value.z, value.w};
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->SetFloatFromScript(static_cast<double>(c[i]));
}

// The reverse of PushValueToInputs. Components without a live box keep their stored number: with
// two scalars, z and w are untouched.
void Vectorbox::CollectInputValues()
{
  float* c[4] = {&value.x, &value.y, &value.z, &value.w};
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) *c[i] = static_cast<float>(box->GetNumber());
}

void Vectorbox::FireValueChange()
{
  // Collected before the base call, so that whatever it notifies finds the edited numbers in
  // value.
  CollectInputValues();
  Widget::FireValueChange();
}

void Vectorbox::FireValueCommit()
{
  // A commit collects for itself and doesn't depend on an earlier change notice.
  CollectInputValues();
  Widget::FireValueCommit();
}

// Makes the boxes agree with fields that Load or Serialize has replaced. Rebuilding must precede
// the push, since the push skips boxes that don't exist.
void Vectorbox::ApplyStyle()
{
  Widget::ApplyStyle();
  RebuildInputs();
  PushValueToInputs();
}

void Vectorbox::ShowNoValueText(bool hide)
{
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->ShowNoValueText(hide);
}

void Vectorbox::SetSizeTypeY(uint8_t t)
{
  // The base call goes first because ApplyInputsLayout reads the height type from mFrame.
  Widget::SetSizeTypeY(t);
  ApplyInputsLayout();
}

// Passed on to the boxes here because RebuildInputs sets the font only on boxes it creates.
void Vectorbox::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->SetFontSize(size);
}

void Vectorbox::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->SetFontBold(bold);
}

void Vectorbox::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->SetFontName(name);
}

void Vectorbox::SetScalars(uint8_t n)
{
  // A count outside 2 to 4 is ignored, not clamped: asking for 5 on a row of three leaves three.
  if (n < 2 || n > 4 || n == scalars) return;
  scalars = n;
  RebuildInputs();
}

// The stored floats are left alone; the live boxes change their input type, and GetValue converts
// when it is read.
void Vectorbox::SetInteger(bool b)
{
  if (b == integer) return;
  integer = b;
  RebuildInputs();
}

// Both forms go to every live box, whichever type is in use, so SetInteger needn't pass the range
// again. The stored value isn't clamped here.
void Vectorbox::SetRange(const Rangef& r)
{
  range = r;
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) {
      box->floatRange = r;
      box->intRange = r.ToRangei();
    }
}

void Vectorbox::SetWrap(double w)
{
  wrap = w;
  // Zero has to be passed on too, as it turns wrapping off in a live box; RebuildInputs can skip
  // it for new ones.
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->wrap = w;
}

void Vectorbox::SetDecimals(int64_t n)
{
  // Clamped while still 64 bits wide: 300 becomes 17, where a bare cast to int8_t would give 44.
  // Anything below -1 becomes -1.
  const int8_t d = static_cast<int8_t>(std::clamp<int64_t>(n, -1, 17));
  if (d == decimals) return;
  decimals = d;
  for (size_t i = 0; i < mInputs.size(); ++i)
    if (Inputbox* box = GetInput(i)) box->SetDecimals(d);
}

void Vectorbox::SetInputsPadding(const Vec2f& p)
{
  if (!(p == inputsPadding)) {
    inputsPadding = p;
    ApplyInputsLayout();
  }
  // Tested apart from the value, so assigning the padding it already has still switches the mode
  // to Override.
  if (inputsPaddingMode != kOverride) {
    inputsPaddingMode = kOverride;
    ApplyInputsLayout();
  }
}

// The number isn't checked against the enum; ApplyInputsLayout treats anything but Override as the
// default mode.
void Vectorbox::SetInputsPaddingMode(uint8_t m)
{
  if (m == inputsPaddingMode) return;
  inputsPaddingMode = m;
  ApplyInputsLayout();
}

// Answers from the stored vector, not from the boxes, and picks the script type from scalars and
// integer: three scalars with integer set give a Vec3i.
lb::Object Vectorbox::GetValue(lua_State* L) const
{
  if (!integer) {
    switch (scalars) {
      case 2: return MakeObject(L, Vec2f(value.x, value.y));
      case 3: return MakeObject(L, Vec3f(value.x, value.y, value.z));
      case 4: return MakeObject(L, Vec4f(value.x, value.y, value.z, value.w));
      default: return lb::Object();
    }
  }
  switch (scalars) {
    case 2: return MakeObject(L, Vec2i(I(value.x), I(value.y)));
    case 3: return MakeObject(L, Vec3i(I(value.x), I(value.y), I(value.z)));
    case 4: return MakeObject(L, Vec4i(I(value.x), I(value.y), I(value.z), I(value.w)));
    default: return lb::Object();
  }
}

// Accepts a vector, colour or range of any supported type, whatever scalars says, and then
// refreshes the boxes. The no-value marker only switches the display and leaves the stored vector
// as it was.
void Vectorbox::SetValue(const lb::Object& arg)
{
  Live(*this);
  const uint16_t type = Lua::GetTypeFromSolObj(arg);
  const bool noValue = type == KETYPE_UINoValue;
  SetShowNoValue(noValue);
  if (noValue) return;
  lua_State* L = arg.State();
  bool stored = false;
  if (L) {
    lb::StackGuard guard(L);
    arg.Push(L);
    // Types with fewer than four components keep w, and those with two also zero z: assigning
    // Vec2f(5, 6) over (1, 2, 3, 4) stores (5, 6, 0, 4).
    if (const Vec2i* a = lb::ClassPtr<Vec2i>(L, -1)) {
      value = Vec4f(F(a->x), F(a->y), 0.0f, value.w);
      stored = true;
    } else if (const Vec2f* b = lb::ClassPtr<Vec2f>(L, -1)) {
      value = Vec4f(b->x, b->y, 0.0f, value.w);
      stored = true;
    } else if (const Vec3i* c = lb::ClassPtr<Vec3i>(L, -1)) {
      value = Vec4f(F(c->x), F(c->y), F(c->z), value.w);
      stored = true;
    } else if (const Vec3f* d = lb::ClassPtr<Vec3f>(L, -1)) {
      value = Vec4f(d->x, d->y, d->z, value.w);
      stored = true;
    } else if (const Vec4i* e = lb::ClassPtr<Vec4i>(L, -1)) {
      value = Vec4f(F(e->x), F(e->y), F(e->z), F(e->w));
      stored = true;
    } else if (const Vec4f* g = lb::ClassPtr<Vec4f>(L, -1)) {
      value = *g;
      stored = true;
    } else if (const Colorf* h = lb::ClassPtr<Colorf>(L, -1)) {
      value = Vec4f(h->r, h->g, h->b, h->a);
      stored = true;
    } else if (const Rangei* ri = lb::ClassPtr<Rangei>(L, -1)) {
      value = Vec4f(F(ri->a), F(ri->b), 0.0f, value.w);
      stored = true;
    } else if (const Rangef* r = lb::ClassPtr<Rangef>(L, -1)) {
      value = Vec4f(r->a, r->b, 0.0f, value.w);
      stored = true;
    }
  }
  // Also reached when the argument has no Lua state, since nothing could be read from it.
  if (!stored) {
    const char* name = KETypeGetName(type);
    throw std::runtime_error(std::string("Vector::SetValue: invalid value type: ") + (name ? name : "nil"));
  }
  PushValueToInputs();
}

// --- Records. ---

void Vectorbox::Save(XFile& f) const
{
  // The record has no field names, so the order here must match Load, with the Widget part last. A
  // new field needs a higher kVersion and a version test in Load. The range and wrap aren't part
  // of the record.
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(scalars);
  f.WriteU8(integer ? 1 : 0);
  f.Write(value.x);
  f.Write(value.y);
  f.Write(value.z);
  f.Write(value.w);
  f.Write(inputsPadding.x);
  f.Write(inputsPadding.y);
  f.WriteU8(inputsPaddingMode);
  f.Write(decimals);
  Widget::Save(f);
}

// Fills the fields without touching the boxes; they catch up at the next ApplyStyle.
void Vectorbox::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  // Stored as read; the next RebuildInputs brings the count into 2..4 (GetValue gives nil
  // until then).
  scalars = f.ReadU8();
  integer = f.ReadU8() != 0;
  f.Read(value.x);
  f.Read(value.y);
  f.Read(value.z);
  f.Read(value.w);
  if (version >= kPaddingSince) {
    f.Read(inputsPadding.x);
    f.Read(inputsPadding.y);
  }
  if (version >= kPaddingModeSince) inputsPaddingMode = f.ReadU8();
  if (version >= kDecimalsSince) f.Read(decimals);
  Widget::Load(f);
}

void Vectorbox::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // Stored as read (an absent key reads 0), within the field's 8 bits; the next
    // RebuildInputs brings it into 2..4.
    int64_t n = 0;
    if (XNode* c = node.FindChild("Scalars")) n = XNode::GetInt(c->value);
    // The clamp keeps large numbers from wrapping: 300 is stored as 255, which RebuildInputs later
    // turns into 4, while a bare cast would give 44.
    scalars = static_cast<uint8_t>(std::clamp<int64_t>(n, 0, 255));
    // Fields are reset before their keys are looked up, because an absent key means the default
    // and this object may hold older values.
    integer = false;
    if (XNode* c = node.FindChild("Integer")) integer = XNode::GetBool(c->value);
    value = Vec4f(0.0f, 0.0f, 0.0f, 0.0f);
    if (XNode* c = node.FindChild("Value")) Vec4f::XSer(*c, value);
    inputsPadding = Vec2f(12.0f, 12.0f);
    if (XNode* c = node.FindChild("InputsPadding")) Vec2f::XSer(*c, inputsPadding);
    // The key's absence means Override, not the constructor's Default.
    UIPropertyMode mode = UIPropertyMode::Override;
    if (XNode* c = node.FindChild("InputsPaddingMode")) {
      // Starting from the current mode means that a name the registry doesn't know leaves it
      // unchanged.
      mode = static_cast<UIPropertyMode>(inputsPaddingMode);
      XNode::StringToEnum(mode, XNode::EnsureParsed(c->value).text.c_str());
    }
    inputsPaddingMode = static_cast<uint8_t>(mode);
    int64_t d = -1;
    if (XNode* c = node.FindChild("Decimals")) d = XNode::GetInt(c->value);
    // The setter clamps the number and passes it to boxes that already exist.
    SetDecimals(d);
    return;
  }
  // A key is left out only where loading restores the same value without it, so these tests and
  // the defaults above must change together. A padding of (12, 12), for instance, isn't written
  // and reads back as (12, 12).
  if (scalars != 0) XNode::SetInt(node.AddChild("Scalars").value, scalars);
  if (integer) XNode::SetBool(node.AddChild("Integer").value, true);
  if (value.x != 0.0f || value.y != 0.0f || value.z != 0.0f || value.w != 0.0f) {
    Vec4f v = value;
    Vec4f::XSer(node.AddChild("Value"), v);
  }
  if (!(inputsPadding == Vec2f(12.0f, 12.0f))) {
    Vec2f p = inputsPadding;
    Vec2f::XSer(node.AddChild("InputsPadding"), p);
  }
  if (inputsPaddingMode != kOverride)
    XNode::SetString(node.AddChild("InputsPaddingMode").value,
                     XNode::EnumToStringKEType(KETypeOf<UIPropertyMode>(), inputsPaddingMode));
  if (decimals != -1) XNode::SetInt(node.AddChild("Decimals").value, decimals);
}

// --- Script type. ---

void Vectorbox::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Vectorbox>(L, "Vectorbox", kType);
    ut.template Base<Widget>();
    ut.Prop("scalars", +[](Vectorbox& w) { return static_cast<int64_t>(Live(w).scalars); },
            +[](Vectorbox& w, double v) {
              const int64_t n = ToI64(v);
              // A count out of range changes nothing, but still goes through Live so that a
              // destroyed widget raises an error.
              if (n >= 2 && n <= 4) Live(w).SetScalars(static_cast<uint8_t>(n));
              else Live(w);
            })
      .Prop("range", +[](Vectorbox& w) { return Live(w).range.Copy(); },
            +[](Vectorbox& w, V v) {
              Live(w);
              // An integer range is converted, as the widget stores one float range for both input
              // types.
              if (const Rangef* r = lb::ClassPtr<Rangef>(v.L, v.base)) w.SetRange(*r);
              else if (const Rangei* ri = lb::ClassPtr<Rangei>(v.L, v.base)) w.SetRange(ri->ToRangef());
              else throw std::runtime_error("Vectorbox::LuaSetRange: invalid range type");
            })
      .Prop("wrap", +[](Vectorbox& w) { return Live(w).GetWrap(); },
            +[](Vectorbox& w, double v) { Live(w).SetWrap(v); })
      .Prop("integer", +[](Vectorbox& w) { return Live(w).integer; },
            +[](Vectorbox& w, bool v) { Live(w).SetInteger(v); })
      .Prop("value", +[](Vectorbox& w, lua_State* S) { return Live(w).GetValue(S); },
            +[](Vectorbox& w, V v) { w.SetValue(lb::Object(v.L, v.base)); })
      .Prop("inputsPadding", +[](Vectorbox& w) { return Live(w).inputsPadding; },
            +[](Vectorbox& w, const Vec2f& v) { Live(w).SetInputsPadding(v); })
      .Prop("inputsPaddingMode", +[](Vectorbox& w) { return static_cast<int64_t>(Live(w).inputsPaddingMode); },
            +[](Vectorbox& w, int64_t v) { Live(w).SetInputsPaddingMode(static_cast<uint8_t>(v & 0xFF)); })
      .Prop("decimals", +[](Vectorbox& w) { return static_cast<int64_t>(Live(w).decimals); },
            +[](Vectorbox& w, double v) { Live(w).SetDecimals(ToI64(v)); });
  }
  // Starts from the properties documented for Widget and adds this class's own, with or without
  // bound members.
  LuaDocClass doc = Widget::LuaDocProperties("Vectorbox");
  doc.AddProperties(kVectorboxProperties);
  doc.Register(L);
}

} // namespace ke::ui
