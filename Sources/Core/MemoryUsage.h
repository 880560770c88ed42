// A snapshot of the process's memory statistics, gathered by the application shell for
// the script function that reports memory use, and the two tables it hands to scripts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ke {

struct MemoryUsage
{
  std::unordered_map<std::string, uint64_t> bytes;
  uint64_t assetsCacheBytes = 0;
  uint64_t assetsResourcesBytes = 0;
  uint64_t assetsSysBytes = 0;
  uint64_t uiBytes = 0;
  std::unordered_map<std::string, uint64_t> counts;
  uint32_t assetsAll = 0;
  uint32_t assetsCached = 0;
  uint32_t assetsLoaded = 0;

  // The bytes table with "Assets - Cache", "Assets - Resources", "Assets - Sys" and "UI"
  // set to the totals above (replacing entries of those names).
  std::unordered_map<std::string, uint64_t> GetBytesTable() const;
  // The counts table with "Assets - All", "Assets - Cached" and "Assets - Loaded" set.
  std::unordered_map<std::string, uint64_t> GetCountsTable() const;
};

} // namespace ke
