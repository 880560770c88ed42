// Constant tables behind the registry's name lookups: the 261 (id, name) pairs and the
// 38 asset file extensions with their types. Read through KEType.h; exposed here for the
// registry itself and for tests that walk the lists.
#pragma once

#include <cstdint>
#include <span>

struct KETypeNamePair
{
  uint16_t id;
  const char* name;
};

std::span<const KETypeNamePair> KETypeNameList();
std::span<const KETypeNamePair> KETypeFileExtensionList();
