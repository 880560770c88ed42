// One field of a received chunk, of the type the reader expects: a missing field or one
// of another type fails the read as a short message does. Client sources only.
#pragma once

#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <variant>

namespace ke::studio {

template <typename T>
const T& Field(const ChunkFields& fields, size_t index)
{
  if (index >= fields.size()) XFile::ThrowLoadFailed();
  const T* value = std::get_if<T>(&fields[index]);
  if (!value) XFile::ThrowLoadFailed();
  return *value;
}

} // namespace ke::studio
