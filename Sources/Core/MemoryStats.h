// The statistics record that ke::studio::Context::ShowStatsPanel fills: memory per named
// part of the process, loaded asset resources by type and counters. Contributors always
// add (two of them using one name sum up); the record keeps the order in which names
// first appeared, so the panel lists them in the order the contributors ran.
#pragma once

#include "Core/MemoryUsage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ke::studio {

struct MemoryStatsRecord {
  std::unordered_map<std::string, uint64_t> memory;
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> resourcesByType; // bytes, count
  std::unordered_map<std::string, uint64_t> counters;
  // Running totals contributors add to (the asset database's cache, resource and
  // bookkeeping bytes and its asset count); the script binding folds them into the tables.
  MemoryUsage totals;
  // Names of memory entries and of counters in first-added order.
  std::vector<std::string> memoryOrder;
  std::vector<std::string> counterOrder;

  void AddMemory(const std::string& name, uint64_t bytes)
  {
    auto [it, added] = memory.try_emplace(name, 0);
    if (added) memoryOrder.push_back(name);
    it->second += bytes;
  }
  void AddCounter(const std::string& name, uint64_t count)
  {
    auto [it, added] = counters.try_emplace(name, 0);
    if (added) counterOrder.push_back(name);
    it->second += count;
  }
  void AddResource(const std::string& typeName, uint64_t bytes, uint64_t count)
  {
    auto& entry = resourcesByType[typeName];
    entry.first += bytes;
    entry.second += count;
  }
};

} // namespace ke::studio
