#pragma once
// Render-target storages of the frame replay's own, made over a front-end target's current
// attachment textures: a frame draws into the attachments it was recorded against even when
// the front end re-creates or re-attaches the target while the frame waits. Owner thread.
#include "Render/Backend/Common/ResourceStorage.h"

#include <cstdint>
#include <unordered_map>

namespace ke::render {

class BackendBase;
class RenderTargetBase;

class CapturedTargetCache
{
public:
  // The storage frames render into: a captured one, or the source itself when its
  // attachments are not all plain 2D textures at level and layer 0 (1 to 5 of them); empty
  // when the source has no or too many attachments, or a capture could not be created.
  ResourceRef Capture(BackendBase& backend, RenderTargetBase& source);
  // Drops every entry not used since the previous sweep; an entry survives one sweep.
  void Sweep();
  // Releases every entry.
  void Clear() noexcept { mEntries.clear(); }
  size_t Size() const noexcept { return mEntries.size(); }
  uint64_t Epoch() const noexcept { return mEpoch; }

private:
  struct AddressHash
  {
    size_t operator()(const RenderTargetBase* key) const noexcept;
  };
  struct Entry
  {
    ResourceRef source; // keeps the front-end storage alive
    ResourceRef captured;
    uint64_t epoch = 0;
  };
  static bool StillMatches(const RenderTargetBase& source, const Entry& entry);

  std::unordered_map<const RenderTargetBase*, Entry, AddressHash> mEntries;
  uint64_t mEpoch = 1;
};

} // namespace ke::render
