#include "Core/Asset/AssetPathCheck.h"

#include "Core/Asset/AssetSource.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaScriptSource.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace ke {

bool IsPlainAssetRelPath(std::string_view relPath)
{
  if (relPath.empty() || relPath.front() == '/') return false;
  for (unsigned char c : relPath)
    if (c < 0x20 || c == 0x7F || c == ':' || c == '\\') return false;
  if (IsIgnoredAssetPath(relPath)) return false;
  size_t start = 0;
  while (true) {
    const size_t end = relPath.find('/', start);
    const std::string_view part = relPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    const bool isFolder = end != std::string_view::npos;
    if (isFolder && part.front() == '.' && part != ".ke-thumbnails" && part != ".dropped-assets") return false;
    if (!isFolder) break;
    start = end + 1;
  }
  return true;
}

bool IsPathInsideRoot(const std::string& fullPath, const std::string& root)
{
  if (root.empty() || fullPath.empty()) return false;
  return IsInsideCanonical(FilePath(fullPath), FilePath(root));
}

namespace {

namespace fs = std::filesystem;

// A folder's path without a trailing separator, whose empty last element would compare.
fs::path FolderPath(const std::string& text)
{
  fs::path p = fs::path(text).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The elements of fullPath below root, or empty when it is not lexically below root.
fs::path RelativeBelow(const std::string& fullPath, const std::string& root)
{
  const fs::path rel = FolderPath(fullPath).lexically_relative(FolderPath(root));
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return {};
  return rel;
}

} // namespace

bool IsUnlinkedPathInsideRoot(const std::string& fullPath, const std::string& root)
{
  if (root.empty() || fullPath.empty()) return false;
  const fs::path rel = RelativeBelow(fullPath, root);
  if (rel.empty()) return false;
  fs::path at = FolderPath(root);
  for (const fs::path& part : rel) {
    at /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) break; // the rest is made by the writer
    if (ec || status.type() == fs::file_type::symlink) return false;
  }
  return IsPathInsideRoot(fullPath, root);
}

bool CreateFoldersInsideRoot(const std::string& folder, const std::string& root)
{
  if (root.empty() || folder.empty()) return false;
  const fs::path rel = RelativeBelow(folder, root);
  if (rel.empty()) return FolderPath(folder) == FolderPath(root);
  fs::path at = FolderPath(root);
  for (const fs::path& part : rel) {
    at /= part;
    std::error_code ec;
    fs::file_status status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) {
      fs::create_directory(at, ec);
      status = fs::symlink_status(at, ec);
    }
    if (ec || status.type() != fs::file_type::directory) return false;
    if (!IsInsideCanonical(FilePath(at), FilePath(root))) return false;
  }
  return true;
}

bool IsSafeAssetRelPath(std::string_view relPath, const std::string& root)
{
  if (!IsPlainAssetRelPath(relPath)) return false;
  std::string full = root;
  if (!full.empty() && full.back() != '/') full.push_back('/');
  full.append(relPath);
  // A source with an empty root takes paths as they are; there is no folder to stay in.
  if (root.empty()) return true;
  return IsPathInsideRoot(full, root);
}

namespace {

// The next code point of text at i (advancing i); an invalid byte gives 0xFFFD, which
// matches no name.
char32_t NextCodePoint(std::string_view text, size_t& i)
{
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// Code points that file systems, fonts or normal forms leave out of a name as it is seen.
bool IsIgnorable(char32_t c)
{
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The Latin letter, digit or sign a code point stands for to the eye or under the
// compatibility normal form and case folding; 0 when it stands for none.
char LatinLookAlike(char32_t c)
{
  if (c < 0x80) return static_cast<char>(std::tolower(static_cast<int>(c)));
  if (c >= 0xFF01 && c <= 0xFF5E) return LatinLookAlike(c - 0xFEE0); // full-width forms
  if (c >= 0x1D400 && c <= 0x1D6A3) {                                  // mathematical letters
    const char32_t at = (c - 0x1D400) % 52;
    return static_cast<char>(at < 26 ? 'a' + at : 'a' + (at - 26));
  }
  if (c >= 0x1D7CE && c <= 0x1D7FF) return static_cast<char>('0' + (c - 0x1D7CE) % 10);
  struct Pair {
    char32_t from;
    char to;
  };
  static constexpr Pair kPairs[] = {
    // Cyrillic
    {0x430, 'a'}, {0x410, 'a'}, {0x412, 'b'}, {0x432, 'b'}, {0x435, 'e'}, {0x415, 'e'}, {0x450, 'e'}, {0x451, 'e'},
    {0x43A, 'k'}, {0x41A, 'k'}, {0x41C, 'm'}, {0x43C, 'm'}, {0x41D, 'h'}, {0x43D, 'h'}, {0x4BB, 'h'}, {0x4BA, 'h'},
    {0x43E, 'o'}, {0x41E, 'o'}, {0x440, 'p'}, {0x420, 'p'}, {0x441, 'c'}, {0x421, 'c'}, {0x422, 't'}, {0x442, 't'},
    {0x443, 'y'}, {0x423, 'y'}, {0x4AF, 'y'}, {0x445, 'x'}, {0x425, 'x'}, {0x456, 'i'}, {0x406, 'i'}, {0x457, 'i'},
    {0x458, 'j'}, {0x408, 'j'}, {0x455, 's'}, {0x405, 's'}, {0x501, 'd'}, {0x4CF, 'l'}, {0x4C0, 'l'}, {0x51B, 'q'},
    {0x51D, 'w'}, {0x461, 'w'}, {0x475, 'v'}, {0x474, 'v'}, {0x417, '3'},
    // Greek
    {0x3B1, 'a'}, {0x391, 'a'}, {0x392, 'b'}, {0x3B5, 'e'}, {0x395, 'e'}, {0x396, 'z'}, {0x397, 'h'}, {0x3B9, 'i'},
    {0x399, 'i'}, {0x3BA, 'k'}, {0x39A, 'k'}, {0x39C, 'm'}, {0x3BD, 'v'}, {0x39D, 'n'}, {0x3BF, 'o'}, {0x39F, 'o'},
    {0x3C1, 'p'}, {0x3A1, 'p'}, {0x3A4, 't'}, {0x3C5, 'u'}, {0x3A5, 'y'}, {0x3C7, 'x'}, {0x3A7, 'x'}, {0x3F2, 'c'},
    {0x3F3, 'j'}, {0x3C9, 'w'},
    // Latin and letter-like signs
    {0x131, 'i'}, {0x130, 'i'}, {0x17F, 's'}, {0x261, 'g'}, {0x251, 'a'}, {0x269, 'i'}, {0x212A, 'k'}, {0x2113, 'l'},
    {0x212E, 'e'}, {0x210E, 'h'}, {0x2170, 'i'}, {0x2174, 'v'}, {0x2179, 'x'}, {0x217C, 'l'}, {0x217D, 'c'},
    {0x217E, 'd'}, {0x217F, 'm'}, {0x2160, 'i'}, {0x2164, 'v'}, {0x2169, 'x'}, {0x216C, 'l'}, {0x216D, 'c'},
    {0x216E, 'd'}, {0x216F, 'm'}, {0x1D00, 'a'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'}, {0x1D0B, 'k'},
    {0x1D0F, 'o'}, {0x1D18, 'p'}, {0x1D1B, 't'}, {0x1D1C, 'u'}, {0x1D20, 'v'}, {0x1D21, 'w'}, {0x1D22, 'z'},
    // Dots, underscores and spaces
    {0x2024, '.'}, {0xFE52, '.'}, {0x3002, '.'}, {0xFF61, '.'}, {0xFE4D, '_'}, {0xFE4E, '_'},
    {0xFE4F, '_'}, {0xA0, ' '}, {0x2000, ' '}, {0x2001, ' '}, {0x2002, ' '}, {0x2003, ' '}, {0x2004, ' '},
    {0x2005, ' '}, {0x2006, ' '}, {0x2007, ' '}, {0x2008, ' '}, {0x2009, ' '}, {0x200A, ' '}, {0x202F, ' '},
    {0x205F, ' '}, {0x3000, ' '},
  };
  for (const Pair& p : kPairs)
    if (p.from == c) return p.to;
  return 0;
}

// A name as a platform may resolve it and as a reader sees it: look-alikes, compatibility
// forms and letters of either case become their lower-case Latin letters, invisible code
// points go, the ligatures spread out, and trailing dots and spaces are trimmed (a file
// API that trims them opens "kelvo.bat." as "kelvo.bat"). Other code points stay as they
// are, so names differ exactly where they look different.
std::string ResolvedName(std::string_view name)
{
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const char32_t c = NextCodePoint(name, i);
    if (IsIgnorable(c)) continue;
    if (c >= 0xFB00 && c <= 0xFB06) {
      static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
      out += kLigatures[c - 0xFB00];
      continue;
    }
    if (const char latin = LatinLookAlike(c)) out.push_back(latin);
    else out.append(name.substr(start, i - start));
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

} // namespace

bool IsUnderReservedName(std::string_view relPath, const std::vector<std::string>& names)
{
  const std::string first = ResolvedName(relPath.substr(0, relPath.find('/')));
  if (first.empty()) return false;
  for (const std::string& name : names)
    if (ResolvedName(name) == first) return true;
  return false;
}

void DropExecBits(const std::string& fullPath)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(fs::path(fullPath), ec);
  if (ec || status.type() != fs::file_type::regular) return;
  constexpr fs::perms run = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & run) != fs::perms::none) fs::permissions(fs::path(fullPath), run, fs::perm_options::remove, ec);
}

} // namespace ke
