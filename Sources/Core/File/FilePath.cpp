/*
 * Turns text into paths that hold valid UTF-8 with forward slashes, and answers lexical and
 * file-system questions about them. Text and native paths enter through FromText, which cuts at a
 * zero byte, rejects malformed UTF-8 and swaps backslashes; results of std::filesystem calls go
 * back through the same check. A failed call gives an empty path or false, apart from a missing
 * system temporary folder, which throws. The only shared state is the random generator behind
 * MakeTempPath, which has its own lock.
 */
#include "FilePath.h"

#include "FileSystem.h"
#include "Core/Log/Log.h"
#include "km_t/KmStr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke {
namespace {

// UTF-8 text up to its first zero byte, or nullopt when it is malformed.
std::optional<std::string> CheckedUtf8(std::string_view text)
{
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  try {
    (void)str::Utf8ToWide(text);
  } catch (const std::exception&) {
    // Nullopt is kept apart from an empty string: Join gives up on malformed text, but an empty
    // part is a valid one.
    return std::nullopt;
  }
  return std::string(text);
}

std::string WithForwardSlashes(std::string text)
{
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

fs::path FromText(std::string_view utf8)
{
  std::optional<std::string> checked = CheckedUtf8(utf8);
  if (!checked) return {};
  return fs::path(WithForwardSlashes(std::move(*checked)));
}

bool StatusOf(const fs::path& path, fs::file_status& status)
{
  FileSystem::CountStatOp();
  std::error_code ec;
  // Follows links, so a link to a missing file counts as missing. A status that cannot be read
  // makes Exists, IsFile and IsDirectory all false.
  status = fs::status(path, ec);
  return !ec;
}

} // namespace

FilePath::FilePath(const char* utf8) : mPath(utf8 ? FromText(utf8) : fs::path()) {}
FilePath::FilePath(const std::string& utf8) : mPath(FromText(utf8)) {}
FilePath::FilePath(std::string_view utf8) : mPath(FromText(utf8)) {}
FilePath::FilePath(const fs::path& native) : mPath(FromText(native.native())) {}

std::string FilePath::ToString() const { return mPath.native(); }

void FilePath::Normalize()
{
  if (mPath.native().find('\\') == std::string::npos) return;
  mPath = fs::path(WithForwardSlashes(mPath.native()));
}

bool FilePath::EqualsString(std::string_view native) const
{
  // The argument is neither cut at a zero byte nor checked as UTF-8. Comparing by element makes
  // "a//b" equal to "a/b", while "a/" and "a" differ.
  return mPath == fs::path(WithForwardSlashes(std::string(native)));
}

FilePath FilePath::Join(const FilePath& part) const
{
  FilePath out;
  // The append rule lets an absolute part replace the base: "a" with "/b" gives "/b". An empty
  // part adds a slash: "a" becomes "a/".
  out.mPath = mPath / part.mPath;
  out.Normalize();
  return out;
}

FilePath FilePath::Join(std::string_view utf8Part) const
{
  std::optional<std::string> checked = CheckedUtf8(utf8Part);
  if (!checked) return {};
  return Join(FilePath(fs::path(WithForwardSlashes(std::move(*checked)))));
}

FilePath FilePath::FromUtf8(const char* utf8Part) const
{
  return Join(std::string_view(utf8Part ? utf8Part : ""));
}

FilePath FilePath::GetParent() const { return FilePath(mPath.parent_path()); }
FilePath FilePath::GetFilename() const { return FilePath(mPath.filename()); }
FilePath FilePath::GetStem() const { return FilePath(mPath.stem()); }
FilePath FilePath::GetExtension() const { return FilePath(mPath.extension()); }

std::string FilePath::GetExtensionString() const
{
  std::string ext = mPath.extension().native();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

std::string FilePath::GetExtensionLower() const
{
  std::string ext = GetExtensionString();
  // Only ASCII letters change, so the bytes of other UTF-8 characters stay intact and the locale
  // has no say.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

FilePath FilePath::GetDirectory() const
{
  FilePath out = *this;
  // Keeps the trailing slash, unlike GetParent: "a/b.txt" gives "a/" here and "a" there. A bare
  // file name gives an empty path.
  out.RemoveFilename();
  return out;
}

void FilePath::RemoveFilename() { mPath.remove_filename(); }

FilePath FilePath::LexicallyNormal() const { return FilePath(mPath.lexically_normal()); }

bool FilePath::IsAbsolute() const { return mPath.is_absolute(); }

bool FilePath::Exists() const
{
  fs::file_status status;
  return StatusOf(mPath, status) && status.type() != fs::file_type::not_found;
}

bool FilePath::IsFile() const
{
  fs::file_status status;
  return StatusOf(mPath, status) && status.type() == fs::file_type::regular;
}

bool FilePath::IsDirectory() const
{
  fs::file_status status;
  return StatusOf(mPath, status) && status.type() == fs::file_type::directory;
}

bool FilePath::IsEquivalent(const FilePath& other) const
{
  std::error_code ec;
  const bool same = fs::equivalent(mPath, other.mPath, ec);
  return !ec && same;
}

FilePath FilePath::GetAbsolute() const
{
  std::error_code ec;
  fs::path absolute = fs::absolute(mPath, ec);
  if (ec) return {};
  return FilePath(absolute);
}

void FilePath::MakeAbsolute() { *this = GetAbsolute(); }

FilePath FilePath::GetRelativePath(const FilePath& base) const
{
  std::string prefix = base.ToString();
  // The slash keeps "/data" from matching "/database". With base "/data", "/data/maps/x" becomes
  // "maps/x" without touching the disk; an empty base returns the path as it is.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  const std::string self = ToString();
  if (self.compare(0, prefix.size(), prefix) == 0) return FilePath(fs::path(self.substr(prefix.size())));

  std::error_code ec;
  // Reached when the text does not start with the base, for instance when a link leads there. Only
  // the leading part that exists is resolved, so the path may name a file yet to be made.
  const fs::path a = fs::weakly_canonical(mPath, ec);
  if (ec) return {};
  const fs::path b = fs::weakly_canonical(base.mPath, ec);
  if (ec) return {};
  return FilePath(a.lexically_relative(b));
}

bool FilePath::IsInside(const FilePath& base) const
{
  if (base.IsEmpty()) return true;
  const std::string a = GetAbsolute().ToString();
  std::string c = base.GetAbsolute().ToString();
  if (c.empty()) return false;
  // Needs the slash so that "/database/x" is not inside "/data"; it also means "/data" is not
  // inside itself.
  if (c.back() != '/') c.push_back('/');
  return a.compare(0, c.size(), c) == 0;
}

FilePath FilePath::NextUniqueName() const
{
  std::string stem = mPath.stem().native();
  size_t digits = stem.size();
  while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
  // A name without a number counts as the first, so its successor gets 2.
  int64_t number = 1;
  if (digits < stem.size()) {
    // Saturate instead of overflowing on absurd digit runs.
    number = 0;
    for (size_t i = digits; i < stem.size(); ++i) number = std::min<int64_t>(number * 10 + (stem[i] - '0'), INT32_MAX);
  }
  stem.erase(digits);
  // "Box007" has become "Box" and gets a space, "Tree 2" has become "Tree " and needs none, and an
  // all-digit stem such as "12" turns into plain "13".
  if (!stem.empty() && stem.back() != ' ') stem.push_back(' ');
  stem += std::to_string(number + 1);
  stem += mPath.extension().native();
  return GetParent().Join(FilePath(fs::path(stem)));
}

FilePath FilePath::MakeUnique() const
{
  FilePath candidate = *this;
  while (candidate.Exists()) candidate = candidate.NextUniqueName();
  return candidate;
}

FilePath FilePath::MakeTempPath(std::string_view prefix, const std::optional<FilePath>& folder)
{
  static std::mutex sMutex;
  static std::optional<std::mt19937> sGenerator;
  const FilePath dir = folder ? *folder : FilePath(fs::temp_directory_path());
  constexpr int kMaxAttempts = 1000;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name(prefix);
    {
      std::lock_guard lock(sMutex);
      if (!sGenerator) sGenerator.emplace(std::random_device{}());
      std::uniform_int_distribution<int> letter('A', 'Z');
      for (int i = 0; i < 15; ++i) name.push_back(static_cast<char>(letter(*sGenerator)));
    }
    const FilePath candidate = dir.Join(name);
    if (candidate.IsEmpty()) return {};
    FileSystem::CountStatOp();
    const int fd = ::open(candidate.mPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another draw; a missing folder or denied access would fail the
    // same way each time.
    if (errno != EEXIST) {
      KE_LOG_WARN("FilePath::MakeTempPath: cannot create '{}' ({})", candidate.ToString(), std::strerror(errno));
      return {};
    }
  }
  return {};
}

FilePath FilePath::GetPrefPath(std::string_view organisation, std::string_view application)
{
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  FilePath path(base);
  if (!organisation.empty()) path = path.Join(organisation);
  path = path.Join(application);
  if (path.IsEmpty()) return {};
  std::error_code ec;
  fs::create_directories(path.mPath, ec);
  if (ec) return {};
  std::string text = path.ToString();
  if (text.back() != '/') text.push_back('/');
  return FilePath(text);
}

} // namespace ke
