// Preparation of a published frame's fullscreen passes and UI windows: their outputs,
// geometry and constant blocks, made or reused on the owner thread before validation.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"

namespace ke::render {

void RenderFrameReplayAccessWebGPU::PrepareFullscreenEffects(Impl&, FrameRecording& frame)
{
  frame.mPreparedFullscreenPasses.assign(frame.mFullscreenPasses.size(), PreparedFullscreenPass{});
}

void RenderFrameReplayAccessWebGPU::PrepareUiPasses(Impl&, FrameRecording& frame)
{
  frame.mPreparedUiWindows.assign(frame.mUiWindows.size(), PreparedUiWindow{});
}

} // namespace ke::render
