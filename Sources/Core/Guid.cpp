#include "Core/Guid.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <mutex>
#include <random>

namespace ke {

Guid Guid::Generate()
{
  // One shared engine; the lock keeps concurrent callers from tearing its state.
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    const uint64_t high = device();
    const uint64_t low = device();
    return std::mt19937_64((high << 32) | (low & 0xFFFFFFFFull));
  }();
  std::lock_guard lock(mutex);
  const uint64_t firstWord = engine();
  const uint64_t secondWord = engine();
  return Guid(firstWord, secondWord);
}

std::string Guid::ToString() const
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[15 - i] = kDigits[(first >> (4 * i)) & 0xF];
    text[31 - i] = kDigits[(second >> (4 * i)) & 0xF];
  }
  return text;
}

Guid Guid::FromString(std::string_view text)
{
  size_t pos = 0;
  if (!text.empty() && text.front() == '{') pos = 1;
  uint64_t words[2] = {0, 0};
  int digits = 0;
  while (digits < 32) {
    if (pos >= text.size()) return Guid();
    const char c = text[pos++];
    int nibble;
    if (c == '-') continue;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    else return Guid();
    uint64_t& word = words[digits / 16];
    word = (word << 4) | static_cast<uint64_t>(nibble);
    ++digits;
  }
  return Guid(words[0], words[1]);
}

void Guid::Save(XFile& file) const
{
  file.WriteRaw8(second);
  file.WriteRaw8(first);
}

void Guid::Load(XFile& file)
{
  file.ReadRaw8(second);
  file.ReadRaw8(first);
}

void Guid::XSer(XNode& node)
{
  if (node.loading) {
    *this = FromString(XNode::EnsureParsed(node.value).text);
  } else {
    node.SetString(ToString());
  }
}

} // namespace ke
