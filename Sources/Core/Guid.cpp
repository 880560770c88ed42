#include "Core/Guid.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cerrno>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>

namespace ke {

Guid Guid::Generate()
{
  // Ids pair a client's streams and name uploads: nobody may predict the next one from
  // those seen, as anyone could from a seeded engine (a Mersenne Twister's outputs give
  // away its state). The kernel's generator gives them; a pool keeps it to one call per
  // 256 ids, and a forked child draws its own.
  static std::mutex mutex;
  static uint64_t pool[512];
  static size_t next = std::size(pool);
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  if (next + 2 > std::size(pool) || owner != ::getpid()) {
    auto* bytes = reinterpret_cast<uint8_t*>(pool);
    size_t have = 0;
    while (have < sizeof pool) {
      const ssize_t n = ::getrandom(bytes + have, sizeof pool - have, 0);
      if (n > 0) have += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR) throw std::runtime_error("Guid::Generate: no system randomness");
    }
    next = 0;
    owner = ::getpid();
  }
  const uint64_t firstWord = pool[next];
  const uint64_t secondWord = pool[next + 1];
  pool[next] = pool[next + 1] = 0; // handed out: not kept
  next += 2;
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
