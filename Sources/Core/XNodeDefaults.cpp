// Settings that are written only when they differ from their defaults (particle systems,
// UI widgets), so one routine per object describes both directions.
#include "Core/XNode.h"

namespace ke {

void XNode::XSerStringDefault(std::string& v, const char* childName, std::string_view defaultValue)
{
  if (loading) {
    XNode* child = FindChild(childName);
    if (child)
      v = EnsureParsed(child->value).text;
    else
      v.assign(defaultValue);
    return;
  }
  if (v == defaultValue) return;
  SetString(AddChild(childName).value, v);
}

void XNode::XSerFloatDefault(float& v, const char* childName, float defaultValue)
{
  if (loading) {
    XNode* child = FindChild(childName);
    v = child ? static_cast<float>(GetDouble(child->value)) : defaultValue;
    return;
  }
  if (v == defaultValue) return;
  SetDouble(AddChild(childName).value, static_cast<double>(v));
}

void XNode::XSerBoolDefault(bool& v, const char* childName, bool defaultValue)
{
  if (loading) {
    XNode* child = FindChild(childName);
    v = child ? GetBool(child->value) : defaultValue;
    return;
  }
  if (v == defaultValue) return;
  SetBool(AddChild(childName).value, v);
}

} // namespace ke
