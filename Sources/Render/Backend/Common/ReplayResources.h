// Backend-independent routines the frame replays use for the resources of a published
// frame: re-checking a recorded creation before it is carried out, the memory a creation
// holds, and scratch buffers that grow by powers of two and are rewritten in place.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ResourceStorage.h"

#include <cstdint>
#include <span>
#include <vector>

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

class RenderTargetBase;
class TextureBase;

// Keeps `target` a "Fullscreen output" render target of this size: one 2D colour texture of
// `format` as colour 0. The old target stays when the new one cannot be made.
bool EnsureFullscreenOutputTarget(BackendBase& backend, ResourceRef& target, uint32_t width, uint32_t height,
                                  PixelFormat format);

inline constexpr uint32_t kUiVertexBytes = 44;
inline constexpr uint32_t kUiIndexBytes = 4;

struct UiWindowKey
{
  uint64_t id = 0;
  uint64_t version = 0;
};

// One window's uploaded geometry, reused while its version is unchanged.
struct UiWindowBuffers
{
  uint64_t id = 0;
  uint64_t version = 0; // 0: the last upload failed
  uint64_t generation = 0;
  ResourceRef vertices;
  ResourceRef indices;
  uint32_t indexCount = 0;
};
using UiWindowBufferCache = std::vector<UiWindowBuffers>;

// The window's buffers holding these vertices (44 bytes each) and indices (4 bytes each),
// uploaded only when the key's version changed; null when an upload fails.
UiWindowBuffers* EnsureUiWindowBuffers(BackendBase& backend, UiWindowBufferCache& cache, UiWindowKey key,
                                       uint64_t generation, std::span<const uint8_t> vertices,
                                       std::span<const uint8_t> indices);

// The texture a fullscreen pass input samples: 1 the source's colour 0, 2 its colour 1,
// 3 its depth-stencil (else depth), 4-7 the input target's colour 0, 8 and 9 the pass
// textures; null for any other kind or a missing attachment.
TextureBase* FullscreenInputSource(const RenderTargetBase* source, const RenderTargetBase* input,
                                   TextureBase* texture1, TextureBase* texture2, uint32_t inputKind) noexcept;

struct ConstantSnapshotTable
{
  // Copies `bytes` (key.size of them) into the frame's snapshots; the snapshot reference,
  // also cached under the key, or 0 when the store is disabled, the key or size is 0, or
  // the count or byte budget is spent.
  static FrameAssetRef Add(ConstantSnapshotStore& table, const ConstantRangeKey& key, const void* bytes);
};

} // namespace ke::render
