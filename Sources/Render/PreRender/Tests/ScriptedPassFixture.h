// A pre-render connected to a listener that consumes recorded work, whose resource states
// the test scripts (1, still building, unless told), with a frame being recorded and a
// live RGBA8888 target; for the pass recorders' tests.
#pragma once

#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/PreRender/PreRender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ke::render::test {

// A handle table whose answers come from a map that the test fills, so a resource changes state
// only when the test says so.
class ScriptedStates : public FakeHandleTable
{
public:
  uint32_t GetState(uint64_t id) const override
  {
    // Looks up with find and not with the index operator, which would insert an entry and is not
    // allowed in a const method.
    auto it = states.find(id);
    return it == states.end() ? 1 : it->second;
  }
  std::map<uint64_t, uint32_t> states;
};

// Also the resource owner: describes the textures and targets it reserved.
class ScriptedGpu : public FakeBackend, public RenderResourceInfo
{
public:
  ScriptedGpu()
  {
    // The same object is held twice: mTable is what handles are issued from, and scripted keeps
    // the derived type so that tests can reach the states map. Replacing the table in the
    // constructor puts it in place before any handle is issued.
    scripted = std::make_shared<ScriptedStates>();
    mTable = scripted;
  }
  bool IsGpuBackend() override { return true; }
  ResourceHandle ReserveTexture(const TextureDescription& d) override
  {
    // Noted before the refusal check, so the list counts refused requests too, while described
    // holds only textures that got a valid handle.
    textures.push_back(d);
    if (refuseTextures) return {};
    ResourceHandle h = FakeBackend::ReserveTexture(d);
    if (h.IsValid()) described[h.GetId()] = d;
    return h;
  }
  ResourceHandle ReserveRenderTarget(const RenderTargetDescription& d) override
  {
    renderTargets.push_back(d);
    // refuseTargets refuses for as long as it is set, while refuseTargetsLeft refuses a number of
    // requests and then lets them through: with 2, the first two fail and the third succeeds. Both
    // reserve methods for targets draw on the same count.
    if (refuseTargets || refuseTargetsLeft > 0) {
      if (refuseTargetsLeft > 0) --refuseTargetsLeft;
      return {};
    }
    ResourceHandle h = FakeBackend::ReserveRenderTarget(d);
    uint64_t mask = 0;
    // This description has no mask of its own, so one is built from the attachments: bits 1 and 4
    // give 5. The version from attachments below copies the mask it is given.
    for (const auto& a : d.attachments) mask |= a.attachmentBit;
    targetsById[h.GetId()] = {d.width, d.height, mask, d.attachmentHandles};
    return h;
  }
  ResourceHandle ReserveRenderTargetFromAttachments(const RenderTargetFromAttachmentsDescription& d) override
  {
    // Counts attempts, refused ones included.
    ++fromAttachments;
    if (refuseTargets || refuseTargetsLeft > 0) {
      if (refuseTargetsLeft > 0) --refuseTargetsLeft;
      return {};
    }
    ResourceHandle h = FakeBackend::ReserveRenderTargetFromAttachments(d);
    targetsById[h.GetId()] = {d.width, d.height, d.attachmentMask, d.attachmentHandles};
    return h;
  }

  // RenderResourceInfo
  ResourceHandle AcquireBufferHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireTextureHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair) override { return {}; }
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return nullptr; }
  bool DescribeTexture(const ResourceHandle& h, TextureDescription& out) override
  {
    auto it = described.find(h.GetId());
    if (it == described.end()) return false;
    out = it->second;
    return true;
  }
  bool DescribeRenderTarget(const ResourceHandle& h, RenderTargetStorageDescription& out,
                            std::vector<ResourceHandle>& attachments, uint64_t& mask) override
  {
    // An unknown handle returns false and leaves the outputs untouched. For a known one the mask
    // goes out twice, in the description and in its own parameter.
    auto it = targetsById.find(h.GetId());
    if (it == targetsById.end()) return false;
    out.width = it->second.width;
    out.height = it->second.height;
    out.attachmentMask = it->second.mask;
    attachments = it->second.attachments;
    mask = it->second.mask;
    return true;
  }

  struct DescribedTarget
  {
    uint32_t width, height;
    uint64_t mask;
    std::vector<ResourceHandle> attachments;
  };
  std::map<uint64_t, TextureDescription> described;
  std::map<uint64_t, DescribedTarget> targetsById;
  std::vector<RenderTargetDescription> renderTargets;
  int fromAttachments = 0;
  int refuseTargetsLeft = 0;
  std::shared_ptr<ScriptedStates> scripted;
  std::vector<TextureDescription> textures;
  bool refuseTextures = false;
  bool refuseTargets = false;
};

inline RenderTargetAttachmentInfo ColorAttachment(PixelFormat format = PixelFormat::RGBA8888)
{
  RenderTargetAttachmentInfo color;
  color.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
  color.description.type = TextureType::Texture2D;
  color.description.format = format;
  color.description.layers = 1;
  color.description.levelCount = 1;
  return color;
}

class ScriptedPasses : public ::testing::Test
{
public:
  void SetUp() override
  {
    // The fake is passed twice, as the backend and as the owner that describes resources.
    pre.Connect(&gpu, &gpu, 12, false);
    ASSERT_TRUE(BeginTestFrame(pre.GetRecorder(), gpu));
    // Issued straight from the table and not reserved, so the target leaves no entry in
    // renderTargets or targetsById, and tests can count reservations from zero.
    target.handle = FakeHandleTable::Issue(gpu.mTable);
    target.targetStamp = 5;
    target.width = 1920;
    target.height = 1080;
    target.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    target.attachmentInfos = {ColorAttachment()};
  }
  void TearDown() override { pre.Disconnect(); }

  void SetState(const ResourceHandle& h, uint32_t state) { gpu.scripted->states[h.GetId()] = state; }
  // Builds pass `pass` from (v, f) and scripts the build's state.
  ResourceHandle Pipeline(uint32_t pass, uint32_t state, const std::string& v = "v", const std::string& f = "f")
  {
    ResourceHandle h = pre.GetBuiltinPassPipeline(pass, v, f);
    // An invalid handle is returned unscripted, so the test sees the failure and no state is
    // stored under its id.
    if (h.IsValid()) SetState(h, state);
    return h;
  }
  void AddDepth(RTAttachmentFlags kind = RTAttachmentFlags::DepthAndStencil,
                PixelFormat format = PixelFormat::Depth24Stencil8)
  {
    // The mask and the attachment list have to change together, as they describe the same target.
    // Each call appends another entry, so call it once per test.
    target.attachmentMask |= uint64_t(kind);
    RenderTargetAttachmentInfo depth;
    depth.attachmentBit = uint64_t(kind);
    depth.description.type = TextureType::Texture2D;
    depth.description.format = format;
    target.attachmentInfos.push_back(depth);
  }
  const FrameRecording& Frame() { return pre.GetRecorder().GetFrameState().mRecording; }
  size_t Passes() { return Frame().mFullscreenPasses.size(); }
  // at() throws on a pass that was not recorded, so a wrong index fails the test and does not read
  // past the end.
  const RecordedFullscreenPass& Pass(size_t i) { return Frame().mFullscreenPasses.at(i); }
  static float Slot(const RecordedFullscreenPass& p, uint32_t slot)
  {
    float f;
    // Parameters are stored as raw words; copying the bytes gives back the float's bits without a
    // value conversion.
    std::memcpy(&f, &p.parameters[slot], 4);
    return f;
  }
  static int32_t IntSlot(const RecordedFullscreenPass& p, uint32_t slot)
  {
    // Counts from the end of the main area, while Slot counts from the start of the array: slot 0
    // here is word kFullscreenMainAreaWords.
    return int32_t(p.parameters[kFullscreenMainAreaWords + slot]);
  }

  // Declared before the pre-render and so destroyed after it.
  ScriptedGpu gpu;
  PreRender pre;
  RenderTargetInfo target;
};

} // namespace ke::render::test
