// The checks of a sealed frame that every GPU backend's publication runs before the frame
// is offered to the mailbox. A frame that fails them is still published with its picture
// dropped, so that its resource writes run.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"

#include <deque>
#include <vector>

namespace ke::render {

// Counts, timing scopes and every operation's indexes and payload ranges.
bool ValidateFrameStructure(const FrameRecording& frame);

// Keeps a replayed frame's resources alive until the GPU has passed the frame's fence.
class RetirementList
{
public:
  // Takes the assets (leaving `assets` empty, with a spare list's capacity when one is
  // kept); fence value 0 releases them at once.
  void Retain(uint64_t fenceValue, std::vector<FrameAsset>& assets);
  // Releases every entry whose fence value is at most `completed`, in order; the number of
  // assets released.
  uint64_t ReleaseCompleted(uint64_t completed);
  uint64_t RetainedAssets() const noexcept { return mRetained; }
  size_t SpareLists() const noexcept { return mSpares.size(); }

private:
  struct Entry
  {
    uint64_t fenceValue = 0;
    std::vector<FrameAsset> assets;
  };
  std::deque<Entry> mEntries;
  std::vector<std::vector<FrameAsset>> mSpares; // at most four
  uint64_t mRetained = 0;
};

} // namespace ke::render
