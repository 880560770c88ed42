// Backend-independent routines the frame replays use for the resources of a published
// frame: re-checking a recorded creation before it is carried out, the memory a creation
// holds, and scratch buffers that grow by powers of two and are rewritten in place.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ResourceStorage.h"

#include <cstdint>

namespace ke::render {

class BackendBase;

// A fresh accounting of a creation list, charged entry by entry.
struct CreationAccounting
{
  uint64_t entries = 0;
  uint64_t descriptionBytes = 0;
  uint64_t dataBytes = 0;
  uint64_t extraBytes = 0;
  uint64_t extraEntries = 0;
};

// Re-checks one recorded creation and charges it. False leaves the accounting partly
// charged; the caller discards it.
bool RecheckCreationEntry(CreationAccounting& accounting, const FrameResourceCreation& entry);
// True when every entry passes in order and the recomputed totals are the list's own.
bool ValidateCreationList(const FrameResourceCreationList& list);

// Adds the reserved bytes of the texts and lists the creation owns.
void CreationHeldBytes(uint64_t& total, const FrameResourceCreation& entry);

// Writes `bytes` at offset 0 of the held buffer, replacing it by a larger one (the
// smallest power of two of at least 256 bytes that holds them) when it is missing or too
// small. On failure the held buffer is unchanged.
bool EnsureScratchBuffer(BackendBase& backend, ResourceRef& held, uint32_t firstWord, uint32_t usageFlags,
                         const void* bytes, uint64_t size, const char* debugName);

} // namespace ke::render
