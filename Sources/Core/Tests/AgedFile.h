// Test helper: a file of a given size and age, for the code that keeps the newest files of
// a folder within a count and a byte budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace ke::test {

// Sparse: the file has its size without taking the disk.
inline void MakeAgedFile(const std::filesystem::path& path, int ageSeconds, uintmax_t bytes)
{
  std::ofstream(path, std::ios::binary) << "{}";
  std::filesystem::resize_file(path, bytes);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(path, now - std::chrono::seconds(ageSeconds));
}

} // namespace ke::test
