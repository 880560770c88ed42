#include "Render/Backend/Common/FrameDriver.h"

#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/RenderTypes.h"

namespace ke::render {

FrameDriverResult FrameDriver::RunFrame(const std::function<bool(FrameRecorder&)>& record)
{
  FrameDriverResult result;
  const uint64_t frameIndex = mFrameIndex++;
  // Two distinct non-zero begin values per frame: the backend checks them at replay.
  const uint64_t beginA = ++mBeginCounter;
  const uint64_t beginB = ++mBeginCounter;
  FrameAdmission* admission = mBackend.GetFrameAdmission();
  {
    ScopedFrameStage stage{uint32_t(FrameStage::Admit)};
    const bool ok = mRecorder.AdmitFrame(admission, frameIndex, beginA, beginB);
    result.deferred = mRecorder.IsFrameDeferred();
    result.admitted = ok && !result.deferred;
  }
  if (result.admitted) {
    ScopedFrameStage stage{uint32_t(FrameStage::Record)};
    result.recorded = mRecorder.BeginFrame(frameIndex, beginA, beginB);
    if (!result.recorded) mRecorder.ReleaseFrameTicket(admission);
  }
  if (record) {
    // The passes run every frame; while no frame records their requests go to the scratch.
    ScopedFrameStage stage{uint32_t(FrameStage::Record)};
    if (!record(mRecorder.ActiveRecorder()) && result.recorded) mRecorder.FailFrame();
  }
  {
    ScopedFrameStage stage{uint32_t(FrameStage::Publish)};
    result.published = mRecorder.PublishFrame(mBackend);
  }
  {
    ScopedFrameStage stage{uint32_t(FrameStage::Apply)};
    result.applied = FrameBuilder::Apply(mRecorder, mBackend.GetFrameResultSource(), beginA, beginB);
  }
  return result;
}

} // namespace ke::render
