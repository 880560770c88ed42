#include "Widget.h"

#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

namespace ke::ui {

void WidgetLuaEvent::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(static_cast<uint8_t>(event & 0xFF));
  f.WriteString(function);
}

void WidgetLuaEvent::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  event = f.ReadU8();
  f.ReadString(function);
}

void WidgetLuaEvent::Serialize(XNode& node)
{
  if (node.loading) {
    WidgetEvent e = WidgetEvent::None;
    if (XNode* c = node.FindChild("Event")) XNode::StringToEnum(e, XNode::EnsureParsed(c->value).text.c_str());
    event = static_cast<uint16_t>(e);
    function.clear();
    if (XNode* c = node.FindChild("Func")) function = XNode::EnsureParsed(c->value).text.c_str();
    return;
  }
  if (event != 0) XNode::SetString(node.AddChild("Event").value, XNode::EnumToStringKEType(KETypeOf<WidgetEvent>(), event));
  if (!function.empty()) XNode::SetString(node.AddChild("Func").value, function);
}

} // namespace ke::ui
