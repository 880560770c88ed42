// Paths, streams and file-system operations of the platform layer.
//
// FilePath.h   ke::FilePath: the program's one path type (UTF-8 in and out, '/' only)
// FileStream.h ke::FileStream: file object, whole-file reads and writes, atomic
//              replace, quarantine of damaged files; ke::OpenFileW
// FileSystem.h ke::FileSystem: logged folder and file operations, op counters
//
// Used by every subsystem that touches files. Depends on the engine library
// (UTF-8 checks) and Core/Log (log lines, "Files/..." statistics).
//
// On this platform the native form of a path is its UTF-8 text; text that is
// not valid UTF-8 is rejected and gives an empty path (never a partial one,
// so a join with a bad part cannot fall back to the base folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ke {

class FilePath {
public:
  FilePath() = default;
  FilePath(const char* utf8);
  FilePath(const std::string& utf8);
  FilePath(std::string_view utf8);
  explicit FilePath(const std::filesystem::path& native);

  // The path as UTF-8 text.
  std::string ToString() const;
  std::filesystem::path GetNativePath() const { return mPath; }
  // Every backslash becomes '/'.
  void Normalize();
  // Standard path comparison (element by element) against native text.
  bool EqualsString(std::string_view native) const;
  bool NotEqualsString(std::string_view native) const { return !EqualsString(native); }

  // The standard append rule; the result is normalised.
  FilePath Join(const FilePath& part) const;
  FilePath Join(std::string_view utf8Part) const;
  FilePath Join(const std::string& utf8Part) const { return Join(std::string_view(utf8Part)); }
  FilePath Join(const char* utf8Part) const { return FromUtf8(utf8Part); }
  FilePath FromUtf8(const char* utf8Part) const;

  // Lexical queries.
  FilePath GetParent() const;
  FilePath GetFilename() const;
  FilePath GetStem() const;
  FilePath GetExtension() const;
  std::string GetExtensionString() const;
  std::string GetExtensionLower() const;
  FilePath GetDirectory() const;
  void RemoveFilename();
  FilePath LexicallyNormal() const;
  bool IsEmpty() const { return mPath.empty(); }
  bool IsAbsolute() const;

  // File-system queries; each counts one stat operation.
  bool Exists() const;
  bool IsFile() const;
  bool IsDirectory() const;
  bool IsEquivalent(const FilePath& other) const;

  // Absolute form against the current directory; empty when it cannot be made.
  FilePath GetAbsolute() const;
  void MakeAbsolute();

  FilePath GetRelativePath(const FilePath& base) const;
  bool IsInside(const FilePath& base) const;
  // Tree.prefab -> Tree 2.prefab -> Tree 3.prefab; Box007.x -> Box 8.x.
  FilePath NextUniqueName() const;
  // This path, or the first NextUniqueName that does not exist.
  FilePath MakeUnique() const;

  // A fresh path "<prefix><15 capital letters>" in folder (or the system's
  // temporary folder). The file is created empty with mode 0600 and
  // O_CREAT|O_EXCL before the path is returned, so no other process can take
  // the name between the check and the caller's own open; callers open it for
  // writing. Throws std::filesystem::filesystem_error when there is no
  // temporary folder; an empty path when the file cannot be created.
  static FilePath MakeTempPath(std::string_view prefix, const std::optional<FilePath>& folder = std::nullopt);

  // The per-user writable folder for organisation/application, created when
  // missing, with a trailing '/' ($XDG_DATA_HOME or ~/.local/share); empty
  // when there is none.
  static FilePath GetPrefPath(std::string_view organisation, std::string_view application);

  friend bool operator==(const FilePath& a, const FilePath& b) { return a.mPath == b.mPath; }

private:
  std::filesystem::path mPath;
};

} // namespace ke
