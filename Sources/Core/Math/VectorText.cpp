// Text forms of the vectors: the class name and the components in fmt's
// shortest round-trip form, comma-separated without spaces.
#include "Core/Math/Vector.h"

#include <fmt/format.h>

namespace ke::math {

namespace {

template <typename T>
std::string Format(const char* className, const T* c, int n)
{
  try {
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{}(", className);
    for (int i = 0; i < n; ++i) {
      if (i != 0) out.push_back(',');
      fmt::format_to(std::back_inserter(out), "{}", c[i]);
    }
    out.push_back(')');
    return fmt::to_string(out);
  } catch (...) {
    return {};
  }
}

} // namespace

std::string FormatVector(const char* className, const float* c, int n) { return Format(className, c, n); }
std::string FormatVector(const char* className, const int* c, int n) { return Format(className, c, n); }

} // namespace ke::math
