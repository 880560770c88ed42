// Names and sizes of the render enumerations as code looks them up, and the type
// registry helpers that turn flag sets into text and name lists into flag sets. Every
// lookup checks its index: values may come from reflection, descriptions or files.
#pragma once

#include "Render/Backend/Common/RenderTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke {
class XNode;
}

namespace ke::render {

// "Depth" .. "Color3" for a single bit; "MAX_BIT" for 0, combinations and anything else.
const char* RTAttachmentFlagToString(uint64_t flag) noexcept;
// "Unknown" .. "Data4"; "" above 14.
const char* VertexComponentToString(GfxVertexComponent component) noexcept;
// "Unknown" .. "AccelerationStructure" for 0-42; "" otherwise.
const char* ShaderResourceTypeToString(GfxShaderResourceType type) noexcept;
// Formats `format` with the string and the text (null stands as "(null)"); "" when the
// format does not take them.
std::string FormatStreamName(std::string_view format, const std::string& text, const char* cText);

// The registered name of a ShaderType value; a shared empty string when it has none.
const std::string& ShaderTypeName(int32_t value);

// The names of the values of a registered enum all of whose bits are in `flags`, in
// registration order, joined by `separator`; "" (logged) when the type is not registered.
std::string KETypeCreateStringFromFlagsById(uint16_t type, uint64_t flags, char separator);
// The OR of the values of the registered names in `names`; other texts are logged and skipped.
uint64_t KETypeGetFlagsFromEnumListById(uint16_t type, const std::vector<std::string>& names);

template <typename E>
std::string KETypeCreateStringFromFlags(uint64_t flags, char separator);
template <typename E>
uint64_t KETypeGetFlagsFromEnumList(const std::vector<std::string>& names);

extern template std::string KETypeCreateStringFromFlags<RendererStateFlags>(uint64_t, char);
extern template std::string KETypeCreateStringFromFlags<RTAttachmentFlags>(uint64_t, char);
extern template std::string KETypeCreateStringFromFlags<DrawingCommandsFlags>(uint64_t, char);
extern template uint64_t KETypeGetFlagsFromEnumList<RendererStateFlags>(const std::vector<std::string>&);
extern template uint64_t KETypeGetFlagsFromEnumList<RTAttachmentFlags>(const std::vector<std::string>&);

// The float list form: writing adds the element with one "v" child per value; reading
// takes the numbers of its first `count` children, whatever their names, and leaves the
// rest (and everything, when the element is absent) unchanged.
void XSerFloatArray(XNode& node, float* values, const char* elementName, uint32_t count);

} // namespace ke::render
