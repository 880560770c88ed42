// ke::FileSystem: the program's folder and whole-file operations. Each reports
// failure by its result and one log line with the system's message; only the
// tree walk raises (std::filesystem::filesystem_error). Also the three
// process-wide operation counters (stat, open, dir) that FilePath, FileStream
// and the walks advance.
#pragma once

#include "FilePath.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ke {

class FileSystem {
public:
  enum CopyFlags : uint32_t {
    SkipExisting = 1,
    OverwriteExisting = 2,
    UpdateExisting = 4,
    Recursive = 8,
    DirectoriesOnly = 16,
  };

  struct OpCounters {
    uint64_t stat = 0;
    uint64_t open = 0;
    uint64_t dir = 0;
  };

  // Returns true to go on, false to stop the whole walk.
  using Visitor = std::function<bool(const FilePath& entry, uint32_t depth)>;

  static bool Copy(const FilePath& destination, const FilePath& source, uint32_t flags);
  static bool CreateDir(const FilePath& path);
  // The largest u64 when the size cannot be had.
  static uint64_t GetFileSize(const FilePath& path);
  // A file, or a folder with everything in it; a missing path counts as removed.
  static bool Remove(const FilePath& path);
  // Replaces an existing destination file; copies and removes across devices.
  static bool Rename(const FilePath& destination, const FilePath& source);

  static bool ForEachEntry(const FilePath& folder, uint32_t depth, const Visitor& visitor);
  static bool ListDirectoryFiltered(const FilePath& folder, const Visitor& visitor);
  // Regular files below folder, relative to it; extensions as ".lua" (case as
  // on disk); maxDepth < 0 lists the whole tree, 0 only the folder itself.
  static std::vector<FilePath> ListDirectory(const FilePath& folder, const std::set<std::string>& extensions,
                                             int32_t maxDepth);

  static void CountStatOp();
  static void CountOpenOp();
  static void CountDirOp();
  static OpCounters GetOpCounters();
  // "{} fs ops ({} stat, {} open, {} dir)"
  static std::string FormatOpCounters(uint64_t stat, uint64_t open, uint64_t dir);
};

} // namespace ke
