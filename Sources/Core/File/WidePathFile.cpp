/*
 * Opens C streams from wide or native paths and reopens a live stream through its descriptor. Both
 * open overloads meet in OpenUtf8, which looks up the mode, strips the "D" that fopen does not
 * know, opens the file and then unlinks its name if the "D" was there.
 */
#include "WidePathFile.h"

#include "Core/Log/Log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace ke {

namespace {

struct ModeEntry
{
  uint32_t flags;
  const char* mode;
};

// The "D" rows are not simply the plain rows with a letter added: 6 gives "wb" but 22 gives
// "w+bD", so look values up instead of deriving them.
constexpr ModeEntry kModes[] = {
  {1, "r"},    {2, "w"},    {3, "r+"},   {5, "rb"},   {6, "wb"},    {7, "r+b"},  {10, "w"},
  {11, "w+"},  {14, "wb"},  {15, "w+b"}, {17, "rD"},  {18, "wD"},   {19, "r+D"}, {21, "rbD"},
  {22, "w+bD"}, {23, "r+bD"}, {26, "wD"}, {27, "w+D"}, {30, "wbD"}, {31, "w+bD"},
};

std::string ToUtf8(const wchar_t* w)
{
  std::string out;
  for (; *w; ++w) {
    uint32_t c = uint32_t(*w);
    // Surrogates and values past the Unicode range have no UTF-8 form and become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // For U+00E9 the lead byte is 0xC0 | 3 = 0xC3 and the next is 0x80 | 0x29 = 0xA9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// fopen knows no "D": strip it and remember it.
std::string StripDelete(const char* mode, bool& deleteOnClose)
{
  std::string m(mode);
  const size_t d = m.find('D');
  deleteOnClose = d != std::string::npos;
  if (deleteOnClose) m.erase(d, 1);
  return m;
}

} // namespace

const char* OpenModeString(uint32_t flags)
{
  for (const ModeEntry& e : kModes)
    if (e.flags == flags) return e.mode;
  return nullptr;
}

namespace {

FILE* OpenUtf8(const char* path, uint32_t flags)
{
  const char* mode = OpenModeString(flags);
  if (!mode || !path || !*path) return nullptr;
  bool deleteOnClose = false;
  // The added "e" sets close-on-exec in glibc's fopen.
  const std::string m = StripDelete(mode, deleteOnClose) + "e";
  FILE* f = std::fopen(path, m.c_str());
  if (!f) return nullptr;
  // The name can go only after the open has succeeded. A failed unlink is logged and the stream is
  // still returned, so the file then stays on disk.
  if (deleteOnClose && ::unlink(path) != 0)
    KE_LOG_WARN("OpenFileW: cannot unlink '{}' for delete on close ({})", path, std::strerror(errno));
  return f;
}

} // namespace

FILE* OpenFileW(const wchar_t* path, uint32_t flags)
{
  if (!path) return nullptr;
  return OpenUtf8(ToUtf8(path).c_str(), flags);
}

FILE* OpenFileW(const std::filesystem::path& nativePath, uint32_t flags)
{
  return OpenUtf8(nativePath.c_str(), flags);
}

FILE* ReopenFile(FILE* stream, uint32_t flags)
{
  const char* mode = OpenModeString(flags);
  if (!mode || !stream) return nullptr;
  // A stream without a descriptor, such as a memory stream, gives -1 here.
  const int fd = ::fileno(stream);
  if (fd < 0) return nullptr;
  bool deleteOnClose = false;
  const std::string m = StripDelete(mode, deleteOnClose) + "e";
  // The descriptor's own link reaches the file even after its name is gone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // This creates a separate open file with its own position, starting at the beginning for read
  // modes. A "D" in the mode is dropped without an unlink.
  return std::fopen(self.c_str(), m.c_str());
}

} // namespace ke
