// What a stored file costs a world's quota: what it takes of the disk, not its bytes. A
// quota that counted bytes only let 20,000 one-byte files (each with its ".qva" sidecar)
// take 40,000 files and their blocks for 20 KB; one that counted files only let 1,500
// one-line files, each under its own 12 nested folders, take 82 MiB for a 20 MiB quota.
// Every charge and give-back of a quota goes through these, so that what a file or a
// folder took is what its removal gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

inline constexpr uint64_t kStoreBlockBytes = 4096;

// One file: its bytes rounded up to whole blocks, at least one block (an empty file too).
constexpr uint64_t StoreFileCharge(uint64_t bytes)
{
  if (bytes == 0) return kStoreBlockBytes;
  const uint64_t blocks = bytes / kStoreBlockBytes + (bytes % kStoreBlockBytes != 0 ? 1 : 0);
  return blocks > UINT64_MAX / kStoreBlockBytes ? UINT64_MAX : blocks * kStoreBlockBytes;
}

// An asset file with its sidecar: the sidecar at one block unless its size is given (a
// larger one, a script's metadata, is charged for what it grows by past that block).
constexpr uint64_t StoredAssetCharge(uint64_t fileBytes, uint64_t sidecarBytes = 0)
{
  const uint64_t file = StoreFileCharge(fileBytes);
  const uint64_t sidecar = StoreFileCharge(sidecarBytes);
  return file > UINT64_MAX - sidecar ? UINT64_MAX : file + sidecar;
}

// A folder a world's files make: one block, as a file system gives a directory.
inline constexpr uint64_t kStoreFolderCharge = kStoreBlockBytes;

// The bounds of a world's paths, below the folder its files go to. An honest world's files
// sit a few folders deep under short names (the sample world's deepest: 3 folders, 37
// bytes); the bounds leave room far past that, and keep the user data folder, the world's
// folder name, the ".qva" and temporary names' suffixes well inside the 4096 bytes of a
// path and the 255 of a name.
inline constexpr size_t kMaxStoredPathFolders = 16; // folders above the file
inline constexpr size_t kMaxStoredPathBytes = 1024; // the whole relative path
inline constexpr size_t kMaxStoredNameBytes = 200;  // one folder's or the file's name

// Why relPath ('/' or '\\' separated) is past those bounds, for the refusal's line; empty
// when it is within them.
std::string StoredPathProblem(std::string_view relPath);
// The folders below root that storing relPath makes, outermost first: those between root
// and the file that are not there yet (root itself is the store's own, never counted).
std::vector<std::string> FoldersToMake(const std::string& root, std::string_view relPath);

} // namespace ke
