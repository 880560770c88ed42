// What a stored file costs a world's quota: what it takes of the disk, not its bytes. A
// quota that counted bytes only let 20,000 one-byte files (each with its ".qva" sidecar)
// take 40,000 files and their blocks for 20 KB. Every charge and give-back of a quota goes
// through these, so that what a file took is what its removal gives back.
#pragma once

#include <cstdint>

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

} // namespace ke
