// The label a pool gives its type in its hazard and leak lines: the demangled type name,
// unless the type's header specialises this with a label of its own.
#pragma once

template <typename T>
struct TContLabel
{
  static constexpr const char* kName = nullptr;
};
