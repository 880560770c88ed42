/*
 * Checks a sealed frame's counts, scopes and operations, describes render targets for the
 * resource-state derivation, and holds replayed assets until their fence has passed. The frame
 * checks only read the recording and stop at the first failure. The retirement list moves asset
 * lists in and out by swapping, so their storage is reused from frame to frame.
 */
#include "Render/Backend/Common/ReplayCore.h"

#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/StorageBases.h"

#include <algorithm>

namespace ke::render {

bool IsSubresourceAttachment(const RenderTargetAttachment& a)
{
  const auto* texture = static_cast<const TextureBase*>(a.texture.GetStorage());
  if (!texture) return false;
  const TextureDescription& d = texture->Description();
  if (d.levelCount > 1) return true;
  // The extent is the number of faces, slices or layers. A single-level cube attached layered with
  // layerCount 6 gives 6 > 6, so it is whole; attached as one face it gives 6 > 1, a sub-resource.
  const uint32_t extent = std::max(1u, d.type == TextureType::TextureCube ? 6u
                                       : d.type == TextureType::Texture3D ? d.depth
                                                                          : d.layers);
  return a.layered ? extent > a.layerCount : extent > 1;
}

void DescribeTargetAttachments(const RenderTargetBase& target, TargetStateDescription& out)
{
  out.width = target.Description().width, out.height = target.Description().height;
  const RenderTargetAttachment* depth = nullptr;
  for (const RenderTargetAttachment& a : target.Attachments()) {
    // A DepthAndStencil attachment wins over a Depth one whichever comes first; a Depth attachment
    // is taken only while none has been found.
    if (a.attachmentBit == uint64_t(RTAttachmentFlags::DepthAndStencil) ||
        (a.attachmentBit == uint64_t(RTAttachmentFlags::Depth) && !depth)) {
      depth = &a;
      continue;
    }
    const auto* texture = a.texture.GetStorage();
    for (uint32_t c = 0; c < 4; ++c) {
      if (a.attachmentBit != uint64_t(RTAttachmentFlags::Color0) << c) continue;
      out.colour[c] = texture ? texture->Identity() : 0;
      // Bits are only added here, so the mask in out has to be 0 on entry.
      if (IsSubresourceAttachment(a)) out.subResourceMask |= uint8_t(1u << c);
    }
  }
  if (depth) {
    const auto* texture = static_cast<const TextureBase*>(depth->texture.GetStorage());
    out.depth = texture ? texture->Identity() : 0;
    const PixelFormat f = texture ? texture->Description().format : PixelFormat::Unknown;
    out.depthHasStencil = f == PixelFormat::Depth24Stencil8 || f == PixelFormat::Depth32Stencil8X24;
    if (IsSubresourceAttachment(*depth)) out.subResourceMask |= 0x10;
  }
}

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

} // namespace

bool ValidateFrameLayout(const FrameRecording& frame)
{
  const Viewport& vp = frame.mViewport;
  if (frame.mViewportSet && (vp.width < 1 || vp.height < 1 ||
                             (vp.scissorEnabled && (vp.scissorWidth < 1 || vp.scissorHeight < 1))))
    return false;
  if (!ValidateCreationList(frame.mCreations)) return false;
  if (frame.mOperations.size() > kMaxU32 || frame.mAssets.Size() > 0x7FFFFFFFu || frame.mPayload.Length() > kMaxU32 ||
      frame.mDrawsInUse > frame.mDraws.size() || frame.mFullscreenPasses.size() > kMaxU32 ||
      frame.mUiWindows.size() > kMaxU32)
    return false;
  uint32_t previous = 0;
  for (const RecordedTimingScope& scope : frame.mTimingScopes) {
    // Scopes must not go backwards, but two may start at the same operation, and one may start at
    // the very end of the list.
    if (scope.firstOperation < previous || scope.firstOperation > frame.mOperations.size()) return false;
    previous = scope.firstOperation;
  }
  return true;
}

bool ValidateFrameStructure(const FrameRecording& frame)
{
  // The layout goes first: the operation check compares draw indexes with mDrawsInUse, which only
  // the layout check ties to the real size of mDraws.
  if (!ValidateFrameLayout(frame)) return false;
  for (const RecordedOperation& op : frame.mOperations)
    if (!ValidRecordedOperation(frame, op)) return false;
  return true;
}

void RetirementList::Retain(uint64_t fenceValue, std::vector<FrameAsset>& assets)
{
  if (assets.empty()) return;
  if (fenceValue == 0) {
    assets.clear();
    return;
  }
  Entry entry;
  entry.fenceValue = fenceValue;
  entry.assets.swap(assets);
  // After the swap the caller's vector has no storage, so it gets a released list's capacity for
  // its next frame.
  if (!mSpares.empty()) {
    assets.swap(mSpares.back());
    mSpares.pop_back();
  }
  mRetained += entry.assets.size();
  mEntries.push_back(std::move(entry));
}

uint64_t RetirementList::ReleaseCompleted(uint64_t completed)
{
  uint64_t released = 0;
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    // Skips an unfinished entry instead of stopping, so entries need not be in fence order: with
    // fences 5, 9, 7 and completed 7, the first and third go.
    if (it->fenceValue > completed) {
      ++it;
      continue;
    }
    const uint64_t count = it->assets.size();
    mRetained -= count;
    released += count;
    it->assets.clear(); // the handles go with their assets
    if (mSpares.size() < 4) mSpares.push_back(std::move(it->assets));
    it = mEntries.erase(it);
  }
  return released;
}

} // namespace ke::render
