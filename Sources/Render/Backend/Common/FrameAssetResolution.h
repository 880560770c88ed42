// The replay side of a frame's asset table: the storage a reference stands for, and the
// entering of resources the replay itself makes (scratch buffers, output targets). The
// cached storage pointer of an asset is handed out only while its handle is live.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ResourceStorage.h"

namespace ke::render {

// The cached storage of a buffer (A), texture (B), render target (C), pipeline (D) or
// sampler (E) asset; null when the reference is stale or its handle is dead.
void* ResolveLiveStorageA(const FrameAssetTable& table, FrameAssetRef ref) noexcept;
void* ResolveLiveStorageB(const FrameAssetTable& table, FrameAssetRef ref) noexcept;
void* ResolveLiveStorageC(const FrameAssetTable& table, FrameAssetRef ref) noexcept;
void* ResolveLiveStorageD(const FrameAssetTable& table, FrameAssetRef ref) noexcept;
void* ResolveLiveStorageE(const FrameAssetTable& table, FrameAssetRef ref) noexcept;

// Enters the reference's resource as a buffer or render target and caches its storage;
// 0 when it cannot be entered or its handle is not valid.
FrameAssetRef InternBufferRef(FrameAssetTable& table, const ResourceRef& ref);
FrameAssetRef InternRenderTargetRef(FrameAssetTable& table, const ResourceRef& ref);

} // namespace ke::render
