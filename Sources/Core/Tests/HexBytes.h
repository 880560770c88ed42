// Bytes as spaced lower-case hex ("01 ff 20"), the form exact-byte expectations
// of the serialisation tests are written in.
#pragma once

#include <string>
#include <string_view>

namespace ke::test {

inline std::string Hex(std::string_view bytes)
{
  static constexpr const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

} // namespace ke::test
