/*
 * Wraps std::filesystem so that callers get a bool or a sentinel size instead of an error code.
 * ForEachEntry is the recursive core of folder listing: ListDirectoryFiltered guards it with a
 * directory test, and ListDirectory adds depth, type and extension filters in a visitor of its
 * own. Errors in the walk leave as exceptions and pass through both. The operation counters,
 * shared by the whole process, are the only state.
 */
#include "FileSystem.h"

#include "Core/Log/Log.h"

#include <atomic>
#include <system_error>

namespace fs = std::filesystem;

namespace ke {
namespace {

constexpr uint32_t kMaxWalkDepth = 64;

// Relaxed order is enough because each counter is a plain tally that orders no other memory; a
// snapshot of the three is therefore not taken at a single instant.
std::atomic<uint64_t> gStatOps{0};
std::atomic<uint64_t> gOpenOps{0};
std::atomic<uint64_t> gDirOps{0};

fs::copy_options ToCopyOptions(uint32_t flags)
{
  // At most one of SkipExisting, OverwriteExisting and UpdateExisting may be set, since the
  // standard allows one choice from that group. With none of them an existing destination file is
  // an error. For example, 10 is OverwriteExisting (2) plus Recursive (8).
  fs::copy_options options = fs::copy_options::none;
  if (flags & FileSystem::SkipExisting) options |= fs::copy_options::skip_existing;
  if (flags & FileSystem::OverwriteExisting) options |= fs::copy_options::overwrite_existing;
  if (flags & FileSystem::UpdateExisting) options |= fs::copy_options::update_existing;
  if (flags & FileSystem::Recursive) options |= fs::copy_options::recursive;
  if (flags & FileSystem::DirectoriesOnly) options |= fs::copy_options::directories_only;
  return options;
}

} // namespace

void FileSystem::CountStatOp() { gStatOps.fetch_add(1, std::memory_order_relaxed); }
void FileSystem::CountOpenOp() { gOpenOps.fetch_add(1, std::memory_order_relaxed); }
void FileSystem::CountDirOp() { gDirOps.fetch_add(1, std::memory_order_relaxed); }

FileSystem::OpCounters FileSystem::GetOpCounters()
{
  return {gStatOps.load(std::memory_order_relaxed), gOpenOps.load(std::memory_order_relaxed),
          gDirOps.load(std::memory_order_relaxed)};
}

std::string FileSystem::FormatOpCounters(uint64_t stat, uint64_t open, uint64_t dir)
{
  return fmt::format("{} fs ops ({} stat, {} open, {} dir)", stat + open + dir, stat, open, dir);
}

bool FileSystem::Copy(const FilePath& destination, const FilePath& source, uint32_t flags)
{
  std::error_code ec;
  fs::copy(source.GetNativePath(), destination.GetNativePath(), ToCopyOptions(flags), ec);
  if (ec) {
    KE_LOG_ERROR("FileSystem::Copy() from '{}' to '{}' failed with message : {}", source.ToString(),
                 destination.ToString(), ec.message());
    return false;
  }
  return true;
}

bool FileSystem::CreateDir(const FilePath& path)
{
  std::error_code ec;
  if (path.IsEmpty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    fs::create_directories(path.GetNativePath(), ec);
    // What is at the path now decides, not whether anything was created, so an existing folder
    // counts as success. The last !ec keeps an error from is_directory itself from being
    // overwritten by not_a_directory.
    if (!ec && !fs::is_directory(path.GetNativePath(), ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    KE_LOG_INFO("FilePath::CreateDirectory() '{}' failed with message : {}", path.ToString(), ec.message());
    return false;
  }
  return true;
}

uint64_t FileSystem::GetFileSize(const FilePath& path)
{
  std::error_code ec;
  const uint64_t size = fs::file_size(path.GetNativePath(), ec);
  if (ec) {
    KE_LOG_DEBUG("getting size of file '{}' failed with message : {}", path.ToString(), ec.message());
    return UINT64_MAX;
  }
  return size;
}

bool FileSystem::Remove(const FilePath& path)
{
  if (path.IsEmpty()) return true; // nothing named: never the current folder
  std::error_code ec;
  fs::remove_all(path.GetNativePath(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    KE_LOG_ERROR("FileSystem::Remove() '{}' failed with message : {}", path.ToString(), ec.message());
    return false;
  }
  return true;
}

bool FileSystem::Rename(const FilePath& destination, const FilePath& source)
{
  std::error_code ec;
  fs::rename(source.GetNativePath(), destination.GetNativePath(), ec);
  if (ec == std::errc::cross_device_link) {
    // rename(2) cannot cross file systems: copy, then remove the source.
    ec.clear();
    const fs::path dst = destination.GetNativePath();
    if (fs::is_directory(source.GetNativePath(), ec) && !ec) {
      fs::copy(source.GetNativePath(), dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    } else if (!ec) {
      fs::copy_file(source.GetNativePath(), dst, fs::copy_options::overwrite_existing, ec);
    }
    // The source goes only after a copy without error, so a failed copy leaves it complete, though
    // part of the copy may remain at the destination. An error from is_directory skips both copies
    // and this removal.
    if (!ec) fs::remove_all(source.GetNativePath(), ec);
  }
  if (ec) {
    KE_LOG_ERROR("FileSystem::Rename() '{}' to '{}' failed with message : {}", source.ToString(),
                 destination.ToString(), ec.message());
    return false;
  }
  return true;
}

bool FileSystem::ForEachEntry(const FilePath& folder, uint32_t depth, const Visitor& visitor)
{
  CountDirOp();
  std::error_code ec;
  fs::directory_iterator it(folder.GetNativePath(), ec);
  if (ec) throw fs::filesystem_error("directory_iterator::directory_iterator", folder.GetNativePath(), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const FilePath entry(it->path());
    if (entry.IsEmpty()) {
      KE_LOG_DEBUG("FileSystem::ForEachEntry: skipping a name that is not UTF-8 in '{}'", folder.ToString());
      continue;
    }
    // The visitor sees a folder before its contents and before its type is read here, so it may
    // delete the entry.
    if (!visitor(entry, depth)) return false;
    const fs::file_status status = it->status(ec);
    if (ec) {
      // The entry vanished after it was listed, or it is a link whose target does not exist;
      // neither ends the walk.
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      if (ec == std::errc::too_many_symbolic_link_levels) {
        KE_LOG_WARN("FileSystem::ForEachEntry: '{}' is nested too deep (a link loop?), not entered", entry.ToString());
        ec.clear();
        continue;
      }
      throw fs::filesystem_error("directory_entry::status", it->path(), ec);
    }
    if (status.type() != fs::file_type::directory) continue;
    // Links are followed, so a link to an ancestor would recurse until the
    // stack runs out; no real tree is this deep.
    if (depth + 1 >= kMaxWalkDepth) {
      KE_LOG_WARN("FileSystem::ForEachEntry: '{}' is nested too deep (a link loop?), not entered", entry.ToString());
      continue;
    }
    if (!ForEachEntry(entry, depth + 1, visitor)) return false;
  }
  // A failed increment yields the end iterator, so the loop just finishes; without this test a
  // listing cut short would look complete.
  if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder.GetNativePath(), ec);
  return true;
}

bool FileSystem::ListDirectoryFiltered(const FilePath& folder, const Visitor& visitor)
{
  // False means either that folder is no directory or that the visitor stopped the walk.
  if (!folder.IsDirectory()) return false;
  return ForEachEntry(folder, 0, visitor);
}

std::vector<FilePath> FileSystem::ListDirectory(const FilePath& folder, const std::set<std::string>& extensions,
                                                int32_t maxDepth)
{
  std::vector<FilePath> files;
  ListDirectoryFiltered(folder, [&](const FilePath& entry, uint32_t depth) {
    // Returning true only skips the entry; false would end the whole walk. With maxDepth 1,
    // "sub/a.lua" (depth 1) is kept and "sub/x/a.lua" (depth 2) is dropped.
    if (maxDepth >= 0 && depth > static_cast<uint32_t>(maxDepth)) return true;
    if (!entry.IsFile()) return true;
    if (!extensions.empty() && !extensions.count(entry.GetExtension().ToString())) return true;
    files.push_back(entry.GetRelativePath(folder));
    return true;
  });
  return files;
}

} // namespace ke
