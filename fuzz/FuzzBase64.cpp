// Base64 decoding (ke::str::Base64Decode): any text decodes without reading past it, to at
// most three bytes per four characters, and the decoded bytes encode back to the text's
// leading alphabet characters.
#include "FuzzCommon.h"

#include "km_t/KmStr.h"

#include <string_view>

namespace {

std::string Encode(const std::vector<uint8_t>& bytes)
{
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> bytes = ke::str::Base64Decode(text);
  ke::fuzz::Require(bytes.size() <= size / 4 * 3 + 2, "at most three bytes per four characters");
  // Whole groups: the decoded bytes encode to the text's first characters again.
  const std::string encoded = Encode(bytes);
  ke::fuzz::Require(text.substr(0, encoded.size()) == encoded, "whole groups encode back to the text");
  return 0;
}
