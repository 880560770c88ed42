/*
 * Turns render enum values into names and names back into values. The first functions forward to
 * the backend's name lookups, while the others search the item tables of the type registry, so the
 * enums have to be registered before those calls give results. The template forms only find the
 * type's id and pass it to the ById functions, which do the work. Failed lookups give an empty or
 * zero result and throw nothing themselves.
 */
#include "Render/PreRender/RenderNames.h"

#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"

#include <fmt/format.h>

namespace ke::render {

const char* RTAttachmentFlagToString(uint64_t flag) noexcept
{
  return AttachmentBitName(flag);
}

const char* VertexComponentToString(GfxVertexComponent component) noexcept
{
  return VertexSemanticName(component);
}

const char* ShaderResourceTypeToString(GfxShaderResourceType type) noexcept
{
  return ShaderDataTypeName(type);
}

std::string FormatStreamName(std::string_view format, const std::string& text, const char* cText)
{
  try {
    // The format is known only at run time, hence fmt::runtime; a bad one throws and ends in the
    // empty string. The null pointer is replaced first because fmt throws on it: "{}_{}" with "a"
    // and null gives "a_(null)".
    return fmt::format(fmt::runtime(format), text, cText ? cText : "(null)");
  } catch (...) {
    return {};
  }
}

const std::string& ShaderTypeName(int32_t value)
{
  // The function returns a reference, so the empty result must outlive the call.
  static const std::string empty;
  const KETypeInfo* info = KETypeIdOf<ShaderType>() ? KETypeGetInfo(KETypeIdOf<ShaderType>()) : nullptr;
  if (!info) return empty;
  auto it = info->enumValueToName.find(value);
  return it == info->enumValueToName.end() ? empty : it->second;
}

std::string KETypeCreateStringFromFlagsById(uint16_t type, uint64_t flags, char separator)
{
  if (type == 0) {
    KE_LOG_ERROR("KETypeCreateStringFromFlags: Undefined enum type");
    return {};
  }
  const KETypeInfo* info = KETypeGetInfo(type);
  // The id is compared too, since a returned info may not belong to the type asked for.
  if (!info || info->type != type) {
    KE_LOG_ERROR("KETypeCreateStringFromFlags: KEType not registered");
    return {};
  }
  std::string text;
  for (int64_t v : info->enumValues) {
    const auto bits = static_cast<uint64_t>(v);
    // A zero value would match any flags, so it is skipped. A value of several bits needs all of
    // them set.
    if (bits == 0 || (flags & bits) != bits) continue;
    auto it = info->enumValueToName.find(v);
    if (it == info->enumValueToName.end()) continue;
    if (!text.empty()) text += separator;
    text += it->second;
  }
  return text;
}

uint64_t KETypeGetFlagsFromEnumListById(uint16_t type, const std::vector<std::string>& names)
{
  if (type == 0) {
    KE_LOG_ERROR("KETypeGetFlagsFromEnumList: Undefined enum type");
    return 0;
  }
  const KETypeInfo* info = KETypeGetInfo(type);
  if (!info || info->type != type) {
    KE_LOG_ERROR("KETypeGetFlagsFromEnumList: KEType not registered");
    return 0;
  }
  uint64_t result = 0;
  for (const std::string& name : names) {
    auto it = info->enumNameToValue.find(name);
    if (it != info->enumNameToValue.end()) {
      // OR makes duplicates harmless: Shadows, Fog, Fog gives 1 | 2 = 3.
      result |= static_cast<uint64_t>(it->second);
      continue;
    }
    KE_LOG_WARN("Not a valid enum const:");
    KE_LOG_WARN("{}", name);
    KE_LOG_WARN("{}", info->name);
  }
  return result;
}

template <typename E>
std::string KETypeCreateStringFromFlags(uint64_t flags, char separator)
{
  return KETypeCreateStringFromFlagsById(KETypeIdOf<E>(), flags, separator);
}

template <typename E>
uint64_t KETypeGetFlagsFromEnumList(const std::vector<std::string>& names)
{
  return KETypeGetFlagsFromEnumListById(KETypeIdOf<E>(), names);
}

// The template bodies are visible only here, so another enum needs an instantiation line here to
// link, with its extern line in the header.
template std::string KETypeCreateStringFromFlags<RendererStateFlags>(uint64_t, char);
template std::string KETypeCreateStringFromFlags<RTAttachmentFlags>(uint64_t, char);
template std::string KETypeCreateStringFromFlags<DrawingCommandsFlags>(uint64_t, char);
template uint64_t KETypeGetFlagsFromEnumList<RendererStateFlags>(const std::vector<std::string>&);
template uint64_t KETypeGetFlagsFromEnumList<RTAttachmentFlags>(const std::vector<std::string>&);

void XSerFloatArray(XNode& node, float* values, const char* elementName, uint32_t count)
{
  if (!node.loading) {
    XNode& element = node.AddChild(elementName);
    XNode::ClearValueTextAlt(element.value);
    for (uint32_t i = 0; i < count; ++i) XNode::SetDouble(element.AddArrayItem().value, values[i]);
    return;
  }
  XNode* element = node.FindChild(elementName);
  if (!element) return;
  // With a count of 4 and two children, only values[0] and values[1] change.
  const size_t n = std::min<size_t>(count, element->children.size());
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(XNode::GetDouble(element->children[i]->value));
}

} // namespace ke::render
