// The game core's in-world GUI canvas records (_VRGuiCanvas), which come from
// a TCont pool of their own (TCont::Instance<_VRGuiCanvas>(), released by the
// pool sweep at exit), and the process-wide list of live canvases. The code
// stands with the database's though nothing here calls it: the game core sits
// above the database and both the pool's release and the list's exit clear
// run the record's reset, which rebuilds the placement.
//
// Placement: a canvas is in one of four modes (0 in the world, 1 in front of
// the view, 2 on the hand, 3 anchored) and a user command steps through its
// mode list; each step rebuilds the local transform L and the anchored
// transform W from the head view and the hand controller.
#pragma once

#include "km_t/TObjRef.h"

#include "Core/Math/Matrix.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct _VRGuiCanvas
{
  // While the record lies on its pool's free list the pool keeps its link in
  // the first 8 bytes; this word takes it, so the handle never reads a link
  // as a slot index when a free record is destroyed.
  void* mPoolLink = nullptr;
  TObjRef mHandle;
  float mScale = 1.0f;
  int32_t mModes[4] = {0, 0, 0, 0};
  int32_t mModeCount = 0; // at most 4
  int32_t mCursor = 0;    // index of the current entry of mModes
  TMatrix4<float> mLocal;
  TMatrix4<float> mAnchored;
  float mViewDistance = 1.0f;          // metres in front of the view
  float mHandOffset[3] = {0, 0, 0};    // metres from the hand

  _VRGuiCanvas() = default;
  // Releases the handle, resets the record, releases again.
  ~_VRGuiCanvas();
  _VRGuiCanvas(const _VRGuiCanvas&) = delete;
  _VRGuiCanvas& operator=(const _VRGuiCanvas&) = delete;

  // Empties the handle (without releasing it: callers release first), puts
  // back the defaults and resets the mode cycle.
  void Reset();
  // Mode list 0, 2, 1, 3 with the cursor on 0, then one step with identity
  // transforms and scale 1: the canvas ends in mode 2.
  void ResetModes();
  // Moves the cursor to the next list entry, stores the scale and rebuilds L
  // and W for the mode entered, from the mode left. A mode count outside 1..4
  // is refused with a log line; a mode number outside 0..3 leaves the
  // transforms as they are.
  void CyclePlacementMode(const TMatrix4<float>& view, const TMatrix4<float>& hand, float scale);
  // The game core's name for the same step.
  void NextMode(const TMatrix4<float>& view, const TMatrix4<float>& hand, float scale)
  {
    CyclePlacementMode(view, hand, scale);
  }
};

// The list of live canvases: slot i holds a canvas when bit (i mod 32) of
// word (i / 32) of the occupancy bits is set. The words and the mutex belong
// to the game core's list operations.
struct _VRGuiCanvasList
{
  uint32_t mWord0 = 0;
  uint32_t mSlotCount = 0;
  std::vector<_VRGuiCanvas*> mSlots;
  uint64_t mWord1 = 0;
  std::vector<uint32_t> mBits;
  uint64_t mWord2 = 0;
  std::recursive_mutex mMutex;

  _VRGuiCanvasList() = default;
  ~_VRGuiCanvasList();
  _VRGuiCanvasList(const _VRGuiCanvasList&) = delete;
  _VRGuiCanvasList& operator=(const _VRGuiCanvasList&) = delete;

  // From the last slot down: every listed canvas has its handle released, is
  // reset and goes back to the canvas pool (while the pool exists); then the
  // arrays go and every field but the mutex is zero. Slots beyond the arrays
  // are not touched.
  void Clear();
};

// The process-wide list.
extern _VRGuiCanvasList gVRGuiCanvasList;
