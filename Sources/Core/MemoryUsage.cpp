/*
 * Merges the fixed totals into copies of the named maps, so the snapshot stays unchanged and
 * repeated calls never count a total twice.
 */
#include "Core/MemoryUsage.h"

namespace ke {

std::unordered_map<std::string, uint64_t> MemoryUsage::GetBytesTable() const
{
  std::unordered_map<std::string, uint64_t> table = bytes;
  table["Assets - Cache"] = assetsCacheBytes;
  table["Assets - Resources"] = assetsResourcesBytes;
  table["Assets - Sys"] = assetsSysBytes;
  table["UI"] = uiBytes;
  return table;
}

std::unordered_map<std::string, uint64_t> MemoryUsage::GetCountsTable() const
{
  std::unordered_map<std::string, uint64_t> table = counts;
  // Assignment inserts a missing key, so a count of 0 still gets its entry.
  table["Assets - All"] = assetsAll;
  table["Assets - Cached"] = assetsCached;
  table["Assets - Loaded"] = assetsLoaded;
  return table;
}

} // namespace ke
