// The common widget record in both forms: the binary record (type 300) that closes every
// class record, with the named bindings, the frame and the children, and the key/value
// form every class's Serialize starts with. Records travel with plexas and clipboards, so
// the reader is bounded: every read checks the bytes left and nesting has a limit.
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Widget.h"

#include <cstring>
#include <stdexcept>

namespace ke::ui {

namespace {

constexpr uint16_t kWidgetVersion = 5;

// Deeper trees than this are refused: each level recurses through a child's Load.
constexpr int kMaxLoadDepth = 256;
thread_local int tLoadDepth = 0;

struct DepthGuard
{
  DepthGuard()
  {
    if (++tLoadDepth > kMaxLoadDepth) {
      --tLoadDepth;
      throw std::runtime_error("Widget::Load: widget tree too deep");
    }
  }
  ~DepthGuard() { --tLoadDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The next u16 without consuming it; the caller has checked two bytes remain.
uint16_t PeekU16(const XFile& f)
{
  uint16_t v = 0;
  std::memcpy(&v, f.data.data() + f.readPos, sizeof(v));
  return v;
}

bool ReadBool(XFile& f) { return f.ReadU8() != 0; }

XNode* Child(XNode& node, const char* key) { return node.FindChild(key); }

void SerBool(XNode& node, const char* key, bool& v, bool def)
{
  if (node.loading) {
    v = def;
    if (XNode* c = Child(node, key)) v = XNode::GetBool(c->value);
  } else if (v != def) {
    XNode::SetBool(node.AddChild(key).value, v);
  }
}

void SerString(XNode& node, const char* key, std::string& v)
{
  if (node.loading) {
    v.clear();
    if (XNode* c = Child(node, key)) v = XNode::EnsureParsed(c->value).text.c_str();
  } else if (!v.empty()) {
    XNode::SetString(node.AddChild(key).value, v);
  }
}

void SerFloat(XNode& node, const char* key, float& v, float def)
{
  if (node.loading) {
    v = def;
    if (XNode* c = Child(node, key)) v = static_cast<float>(XNode::GetDouble(c->value));
  } else if (v != def) {
    XNode::SetDouble(node.AddChild(key).value, static_cast<double>(v));
  }
}

} // namespace

// --- Binary form ---

void Widget::SaveLuaEvents(XFile& f, const std::vector<WidgetLuaEvent>& list)
{
  for (const WidgetLuaEvent& e : list) e.Save(f);
  f.WriteU16(0);
}

void Widget::LoadLuaEvents(XFile& f, std::vector<WidgetLuaEvent>& list)
{
  while (true) {
    if (f.Remaining() < 2) throw std::runtime_error("XFile: File data load failed.");
    if (PeekU16(f) == 0) {
      f.ReadU16();
      return;
    }
    WidgetLuaEvent e;
    e.Load(f);
    list.push_back(std::move(e));
  }
}

void Widget::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kWidgetVersion);
  f.WriteString(mName);
  f.WriteU8(mVisible);
  f.WriteU8(mEnabled);
  f.WriteU8(mSelected);
  f.Write(mIntVar);
  f.WriteU8(mShowNoValue);
  f.WriteU8(mBgFrame);
  f.Write(mFontSize);
  f.WriteU8(mFontBold);
  f.WriteString(mFontName);
  SaveLuaEvents(f, mLuaEvents);
  mFrame.Save(f);
  f.Write(mRounding);
  f.WriteU8(mRoundingMode);
  f.WriteString(mTooltip);
  f.WriteU8(mDragHighlight);
  if (!IsCompound())
    for (const auto& child : mChildren)
      if (child->GetType() != Window::kType) child->Save(f);
  f.WriteU16(0);
}

void Widget::Load(XFile& f)
{
  DepthGuard depth;
  const uint16_t version = f.LoadTypeVer(kType, kWidgetVersion);
  f.ReadString(mName);
  mVisible = ReadBool(f);
  mEnabled = ReadBool(f);
  mSelected = ReadBool(f);
  f.Read(mIntVar);
  mShowNoValue = ReadBool(f);
  mBgFrame = ReadBool(f);
  f.Read(mFontSize);
  mFontBold = ReadBool(f);
  if (version >= 4) f.ReadString(mFontName);
  LoadLuaEvents(f, mLuaEvents);
  mFrame.Load(f);
  if (version >= 2) {
    f.Read(mRounding);
    mRoundingMode = f.ReadU8();
  }
  if (version >= 3) f.ReadString(mTooltip);
  if (version >= 5) mDragHighlight = ReadBool(f);
  while (true) {
    if (f.Remaining() < 2) throw std::runtime_error("XFile: File data load failed.");
    const uint16_t type = PeekU16(f);
    if (type == 0) {
      f.ReadU16();
      return;
    }
    Widget* child = AddByType(type, nullptr, false);
    if (!child) throw std::runtime_error("Widget::Load: unknown widget type");
    child->Load(f);
  }
}

// --- Key/value form ---

void Widget::SerializeCommon(XNode& node)
{
  if (!node.loading) node.SetAttribute("type", KETypeGetInfo(GetType())->name);
  SerString(node, "Name", mName);
  SerBool(node, "Visible", mVisible, true);
  SerBool(node, "Enabled", mEnabled, true);
  SerBool(node, "Selected", mSelected, false);
  if (node.loading) {
    mIntVar = 0;
    if (XNode* c = Child(node, "IntVar")) mIntVar = XNode::GetInt(c->value);
  } else if (mIntVar != 0) {
    XNode::SetInt(node.AddChild("IntVar").value, mIntVar);
  }
  SerBool(node, "ShowNoValue", mShowNoValue, false);
  SerBool(node, "BgFrame", mBgFrame, true);
  SerBool(node, "DragHighlight", mDragHighlight, true);
  SerFloat(node, "FontSize", mFontSize, 1.0f);
  SerBool(node, "FontBold", mFontBold, false);
  SerString(node, "FontName", mFontName);
  if (node.loading) {
    if (XNode* c = Child(node, "TextAlign")) Vec2f::XSer(*c, mTextAlign);
  } else {
    Vec2f::XSer(node.AddChild("TextAlign"), mTextAlign);
  }
  const Colori white(255, 255, 255, 255);
  if (node.loading) {
    mTextColor = white;
    if (XNode* c = Child(node, "TextColor")) Colori::XSer(*c, mTextColor);
  } else if (mTextColor != white) {
    Colori::XSer(node.AddChild("TextColor"), mTextColor);
  }
  if (node.loading) {
    if (XNode* c = Child(node, "Frame")) mFrame.Serialize(*c);
  } else {
    mFrame.Serialize(node.AddChild("Frame"));
  }
  SerFloat(node, "Rounding", mRounding, 0.0f);
  if (node.loading) {
    UIPropertyMode mode = UIPropertyMode::Default;
    if (XNode* c = Child(node, "RoundingMode")) {
      mode = static_cast<UIPropertyMode>(mRoundingMode);
      XNode::StringToEnum(mode, XNode::EnsureParsed(c->value).text.c_str());
    }
    mRoundingMode = static_cast<uint8_t>(mode);
  } else if (mRoundingMode != static_cast<uint8_t>(UIPropertyMode::Default)) {
    XNode::SetString(node.AddChild("RoundingMode").value,
                     XNode::EnumToStringKEType(KETypeOf<UIPropertyMode>(), mRoundingMode));
  }
  SerString(node, "Tooltip", mTooltip);

  if (node.loading) {
    mLuaEvents.clear();
    if (XNode* events = Child(node, "Events"))
      for (auto& item : events->children) {
        WidgetLuaEvent e;
        e.Serialize(*item);
        mLuaEvents.push_back(std::move(e));
      }
  } else {
    XNode& events = node.AddChild("Events");
    XNode::ClearValueText(events.value);
    for (WidgetLuaEvent& e : mLuaEvents) e.Serialize(events.AddArrayItem());
  }

  if (IsCompound()) return;
  if (node.loading) {
    // Children already here are destroyed, so none keeps its frame in layout or drawing.
    while (!mChildren.empty()) RemoveChild(mChildren.back().get());
    if (XNode* widgets = Child(node, "Widgets"))
      for (auto& item : widgets->children) {
        const std::string typeName = item->GetTypeAttribute();
        const uint16_t type = typeName.empty() ? 0 : KETypeGetIdByName(typeName.c_str());
        if (Widget* child = AddByType(type, nullptr, false)) child->Serialize(*item);
      }
  } else {
    XNode& widgets = node.AddChild("Widgets");
    XNode::ClearValueText(widgets.value);
    for (const auto& child : mChildren)
      if (child->GetType() != Window::kType) child->Serialize(widgets.AddArrayItem());
  }
}

void Widget::Serialize(XNode& node) { SerializeCommon(node); }

} // namespace ke::ui
