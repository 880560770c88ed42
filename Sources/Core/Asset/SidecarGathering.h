// ke::GatheredSidecars: the sidecar saves of a world's scripts, gathered as its settings
// saves are. A world's script that saved a script's metadata every frame rewrote that
// sidecar every frame (1 MiB a frame was 1.7 GiB in 30 s) and had the server reload the
// script at every save. Here each sidecar holds only its latest text; the frame writes it
// (WriteDue) when its last write is kInterval old, always with the last text at the
// world's end (WriteAll), never when the file already holds it, atomically; a failed write
// waits the interval too. What a sidecar grows by is charged to the world's quota when
// the save is offered, and given back when it shrinks. Until a text is written, reads of
// its path see it (AssetSidecar::ReadFile), and a direct write of the path drops it.
// Frame thread for Offer, WriteDue and WriteAll; Pending and Drop from any thread.
#pragma once

#include "Core/Asset/AssetSync.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ke {

class GatheredSidecars
{
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{5};

  static GatheredSidecars& Get();

  // The latest text of the sidecar at path. quota (may be null: no quota) is charged with
  // what the sidecar grows by over what it holds now; false, with nothing taken or kept,
  // when that does not fit. landed runs after a write that changed the file.
  bool Offer(const std::string& path, std::string text, AssetSync::UploadQuota* quota,
             std::function<void()> landed = {});
  // The text still to be written for path.
  bool Pending(const std::string& path, std::string& text) const;
  // Forgets the text still to be written for path (a direct write replaced it).
  void Drop(const std::string& path);
  // Writes every pending text whose sidecar was last written kInterval ago or never.
  void WriteDue(Clock::time_point now = Clock::now());
  // Writes every pending text now and forgets every sidecar (the world's end).
  void WriteAll();
  // The writes tried since the process began.
  uint64_t Writes() const;
  // The quota of the world whose folder the client's plexa folder is (the client's store
  // sets it when it counts a world's folder): what a world's script stores counts in it.
  void SetWorldQuota(std::weak_ptr<AssetSync::UploadQuota> quota);
  std::shared_ptr<AssetSync::UploadQuota> WorldQuota() const;

private:
  struct Entry
  {
    std::optional<std::string> text; // still to be written
    std::optional<Clock::time_point> lastWrite;
    uint64_t counted = 0; // the sidecar's bytes as the quota holds them
    std::function<void()> landed;
  };
  // Under mLock; runs nothing of the caller.
  bool Write(const std::string& path, Entry& entry, Clock::time_point now, std::function<void()>& landed);

  mutable std::mutex mLock;
  std::unordered_map<std::string, Entry> mEntries;
  uint64_t mWrites = 0;
  std::weak_ptr<AssetSync::UploadQuota> mWorldQuota;
};

// Asset::SaveScriptMetadata with the sidecar's new text handed to gather instead of
// written (a world's save): gather's non-empty answer is the refusal, and nothing changes.
using SidecarGather = std::function<std::string(const std::string& path, std::string text)>;
std::string SaveScriptMetadataGathered(Asset& asset, KEAny&& metadata, uint32_t expectedRevision,
                                       const SidecarGather& gather);

} // namespace ke
