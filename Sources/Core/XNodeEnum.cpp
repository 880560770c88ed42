// Enum fields of tree documents as their item names, through the registry's enum tables.
#include "Core/XNode.h"

#include "Core/Log/Log.h"

#include <string>

namespace ke {

namespace {

constexpr const char* kXNodeFile = "Sources/Core/XNode";
constexpr const char* kStringToEnumFunc = "ke::XNode::StringToEnumKEType";

// Failure paths return a reference, so the empty text must outlive the call; a local static does.
const std::string& EmptyText()
{
  static const std::string empty;
  return empty;
}

} // namespace

// On success the reference is to the name held in the registry's table, not a copy, so it stays
// valid only as long as that entry does.
const std::string& XNode::EnumToStringKEType(uint16_t type, int64_t enumValue)
{
  if (type == 0) {
    kelogerr("EnumToStringKEType: Invalid type");
    return EmptyText();
  }
  const KETypeInfo* info = KETypeGetInfo(type);
  if (!info) {
    kelogerr("EnumToStringKEType: Invalid type");
    return EmptyText();
  }
  auto it = info->enumValueToName.find(enumValue);
  if (it != info->enumValueToName.end()) return it->second;
  kelogerr("KETypeEnumToString: Enum value not found. Enum: " + info->name + ", Value: " + std::to_string(enumValue));
  return EmptyText();
}

// StringToEnum assigns its field only on true, so each failing return here leaves the field's
// earlier value in place.
bool XNode::StringToEnumKEType(uint16_t type, const char* text, int64_t& out)
{
  // Must come first: the messages and the lookup below use text as a C string, which null would
  // break.
  if (!text || !*text) {
    kelogwarn("StringToEnumKEType: empty enum value, keeping default");
    return false;
  }
  if (type == 0) {
    Log(kXNodeFile, __LINE__, kStringToEnumFunc, static_cast<uint32_t>(CoreMessageLevel::Error),
        "StringToEnumKEType: Unknown type, value: {}", text);
    return false;
  }
  const KETypeInfo* info = KETypeGetInfo(type);
  if (!info) {
    Log(kXNodeFile, __LINE__, kStringToEnumFunc, static_cast<uint32_t>(CoreMessageLevel::Error),
        "StringToEnumKEType: Unregistered type {}, value: {}", type, text);
    return false;
  }
  auto it = info->enumNameToValue.find(text);
  if (it != info->enumNameToValue.end()) {
    out = it->second;
    return true;
  }
  kelogerr(std::string("KETypeStringToEnum: Enum value not found. Enum: ") + info->name + ", Value: " + text);
  return false;
}

// Reached when KETypeOf gives 0, so no registered name exists; the signature, from
// __PRETTY_FUNCTION__, shows which enum it was.
void XNode::ReportEnumNotRegistered(const char* signature, const char* text)
{
  // Nothing has checked text on this path; null is logged as ''.
  kelogerr(std::string("StringToEnum: enum type not registered, in: ") + signature + ", value: '" +
           (text ? text : "") + "'");
}

} // namespace ke
