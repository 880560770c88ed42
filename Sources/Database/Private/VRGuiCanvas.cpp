/*
 * Steps a canvas through its placements and empties the list of live canvases. Reset ends in
 * ResetModes, which takes one real step, so destroying a record or clearing the list runs the
 * matrix code too. A step reads the transforms left by the one before, so its result depends on
 * the mode left as well as the mode entered.
 */
#include "VRGuiCanvas.h"

#include "km_t/TCont.h"

#include "Core/Log/Log.h"

#include <cmath>

_VRGuiCanvasList gVRGuiCanvasList;

namespace {

constexpr float kUnitsPerMetre = 8192.0f;

// The canvas on the hand: tilted by 30 degrees and turned to lie along it.
TMatrix4<float> HandRotation()
{
  // With angles of 90 and -30 degrees the product has the rows (0.866, 0, -0.5), (-0.5, 0, -0.866)
  // and (0, 1, 0).
  constexpr float kPi = 3.14159265358979f;
  const float ca = std::cos(kPi / 2), sa = std::sin(kPi / 2);
  const float cb = std::cos(-kPi / 6), sb = std::sin(-kPi / 6);
  const TMatrix4<float> rx(1, 0, 0, 0, 0, ca, -sa, 0, 0, sa, ca, 0, 0, 0, 0, 1);
  const TMatrix4<float> ry(cb, 0, sb, 0, 0, 1, 0, 0, -sb, 0, cb, 0, 0, 0, 0, 1);
  return rx * ry;
}

} // namespace

_VRGuiCanvas::~_VRGuiCanvas()
{
  // Must precede Reset, which empties the handle without releasing what it refers to.
  mHandle.Release();
  Reset();
  mHandle.Release();
}

void _VRGuiCanvas::Reset()
{
  mHandle.Reset();
  mScale = 1.0f;
  for (int32_t& m : mModes) m = 0;
  mModeCount = 0;
  mCursor = 0;
  mLocal = TMatrix4<float>();
  mAnchored = TMatrix4<float>();
  mViewDistance = 1.0f;
  // Has to be back at zero before ResetModes, which builds the hand placement from these offsets.
  mHandOffset[0] = mHandOffset[1] = mHandOffset[2] = 0.0f;
  ResetModes();
}

void _VRGuiCanvas::ResetModes()
{
  mModeCount = 0;
  mModes[mModeCount++] = 0;
  mModes[mModeCount++] = 2;
  if (mModeCount < 4) mModes[mModeCount++] = 1;
  if (mModeCount < 4) mModes[mModeCount++] = 3;
  mCursor = 0;
  NextMode(TMatrix4<float>(), TMatrix4<float>(), 1.0f);
}

void _VRGuiCanvas::CyclePlacementMode(const TMatrix4<float>& view, const TMatrix4<float>& hand, float scale)
{
  if (mModeCount < 1 || mModeCount > 4) {
    KE_LOG_ERROR("_VRGuiCanvas::CyclePlacementMode: mode count out of range ({})", mModeCount);
    return;
  }
  // Brings any cursor into the list, negative ones too: -3 with 2 modes gives -1, then 1.
  const int32_t from = ((mCursor % mModeCount) + mModeCount) % mModeCount;
  const int32_t oldMode = mModes[from];
  mCursor = (from + 1) % mModeCount;
  const int32_t newMode = mModes[mCursor];
  mScale = scale;

  const float d = mViewDistance * kUnitsPerMetre;
  TMatrix4<float> t;
  switch (newMode) {
  case 0:
    mLocal = TMatrix4<float>();
    mAnchored = TMatrix4<float>();
    break;
  case 1:
    if (oldMode == 0) TMatrix4<float>::MulInverted(mLocal, TMatrix4<float>::Translation(0, 0, -d), view);
    else if (oldMode == 2) TMatrix4<float>::MulInverted(mLocal, mLocal * hand, view);
    else if (oldMode == 3) mLocal = mAnchored;
    // Cleared last, since a step from mode 3 has just copied W into L.
    mAnchored = TMatrix4<float>();
    break;
  case 2:
    mLocal = HandRotation();
    // The scale stretches only the offset; the rotation rows keep unit length.
    mLocal.row[3] = {mHandOffset[0] * kUnitsPerMetre * scale, mHandOffset[1] * kUnitsPerMetre * scale,
                     mHandOffset[2] * kUnitsPerMetre * scale, 1.0f};
    mAnchored = mLocal * hand;
    break;
  case 3:
    if (oldMode == 3) break;
    if (oldMode == 2) TMatrix4<float>::MulInverted(mLocal, hand * mLocal, view);
    else if (oldMode == 0 || oldMode == 1) mLocal = TMatrix4<float>::Translation(0, 0, -d * scale);
    else break;
    TMatrix4<float>::MulInverted(mAnchored, mLocal, view);
    break;
  default:
    break;
  }
}

_VRGuiCanvasList::~_VRGuiCanvasList()
{
  Clear();
  // The mutex goes with the members; the arrays are already empty.
}

void _VRGuiCanvasList::Clear()
{
  auto* pool = TCont::Instance<_VRGuiCanvas>();
  // Tests before it decrements, so a count of 0 runs nothing and the unsigned index never wraps in
  // the body.
  for (uint32_t i = mSlotCount; i-- > 0;) {
    if (i >= mSlots.size() || i / 32 >= mBits.size()) continue;
    if (((mBits[i / 32] >> (i % 32)) & 1u) == 0) continue;
    if (_VRGuiCanvas* canvas = mSlots[i]) {
      canvas->mHandle.Release();
      canvas->Reset();
      // The list is a global cleared at process exit, when the pool may already be gone.
      if (pool) pool->Free(canvas);
    }
    mSlots[i] = nullptr;
  }
  // Swapping with an empty vector frees the storage, which clear() would keep.
  std::vector<_VRGuiCanvas*>().swap(mSlots);
  std::vector<uint32_t>().swap(mBits);
  mWord0 = 0;
  mSlotCount = 0;
  mWord1 = 0;
  mWord2 = 0;
}
