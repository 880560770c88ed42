// Frame rendering: the pre-render that records a frame (on the frame thread or the
// render-update worker), the publish, replay and present of a prepared frame, the view
// targets, the deferred (overlapped) replay and the dropped-frame accounting.
#include "ScriptDrawing.h"
#include "Studio.h"

#include "AppStartupProfiler.h"
#include "Context.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Thread.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Renderer.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Render/ChannelRendering.h"
#include "Studio/Render/RenderPixelCheck.h"
#include "Studio/Server/ServerSide.h"
#include "Studio/VR/VRDrive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace ke::studio {

using render::PreRender;

namespace {

// Opens a statistics scope and closes it on every way out.
class FrameScope {
public:
  FrameScope(const char* name, bool accumulate) : mName(name), mAccumulate(accumulate) { KELog::ScopeBegin(name); }
  ~FrameScope() { Close(); }
  void Close()
  {
    if (!mName) return;
    if (mAccumulate) KELog::ScopeEndAccumulate(mName);
    else KELog::ScopeEnd(mName);
    mName = nullptr;
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

private:
  const char* mName;
  bool mAccumulate;
};

// The draw tags of the scene passes and the UI pass.
constexpr uint32_t kSceneDrawTag = 3;
constexpr uint32_t kUiDrawTag = 4;

render::ClearValue ClearColourOf(const uint8_t bytes[4])
{
  return render::MakeColorClearValue(bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, bytes[3] / 255.0f);
}

// The recorder takes one value per mask bit, lowest bit first: the depth bits (2, 4) come
// before the colour bit (8), so the background colour cannot simply lead the list.
void ClearWithColour(PreRender& preRender, const render::RenderTargetInfo& target, const render::ClearValue& colour)
{
  const uint64_t mask = target.attachmentMask & (2 | 4 | 8);
  std::array<render::ClearValue, 3> values{};
  size_t count = 0;
  for (uint64_t bit = 2; bit <= 8; bit <<= 1)
    if (mask & bit) values[count++] = bit == 8 ? colour : render::MakeDepthClearValue(1.0f);
  preRender.ClearTarget(&target, mask, std::span<const render::ClearValue>(values.data(), count));
}

void ClearWithBackground(PreRender& preRender, const render::RenderTargetInfo& target, const uint8_t colour[4])
{
  ClearWithColour(preRender, target, ClearColourOf(colour));
}

} // namespace

uint64_t Studio::CurrentFrameNumber() const { return mClient ? mClient->GetFrameCounter() + 1 : mStudioFrameCounter; }

void Studio::RenderFrame()
{
  if (!mBackend) return;
  FrameScope scope("SUFi/Render Frame", false);
  if (!mWorkerPreRenderRan) {
    PreparedFrame prepared;
    if (PreRenderFrameNow(prepared)) RenderPreparedFrame(prepared);
  } else if (!mRenderingSuspended && mWorkerPreRenderResult) {
    RenderPreparedFrame(mWorkerPrepared);
  }
  mWorkerPreRenderRan = false;
}

bool Studio::StartFrameOnOwner(uint64_t frameNumber)
{
  PreRender& preRender = PreRender::Get();
  render::FrameRecorder& recorder = preRender.GetRecorder();
  bool ok = false;
  const bool ran = mBackend->RunOnOwner([&] {
    // The owner's frame start: pending creations and releases are settled first.
    mBackend->ServiceResources();
    if (!mRecordingBackend) {
      ok = true;
      return;
    }
    render::FrameAdmission* admission = mBackend->GetFrameAdmission();
    if (!recorder.AdmitFrame(admission, Time::Get().mAppFrame, mFrameBeginA, mFrameBeginB)) {
      // A deferred admission leaves the owner frame pending: not a failure.
      ok = recorder.IsFrameDeferred();
      return;
    }
    mOwnerFrameOpen = true;
    ok = true;
  });
  (void)frameNumber;
  return ran && ok;
}

bool Studio::OwnerFrameBegun() const { return PreRender::Get().GetRecorder().IsTicketHeld(); }

bool Studio::PreRenderFrameNow(PreparedFrame& prepared)
{
  Context& context = GetContext();
  PreRender& preRender = PreRender::Get();
  render::FrameRecorder& recorder = preRender.GetRecorder();
  FrameScope scope("SUFi/PreRender Frame", false);
  preRender.drawsSuppressed = context.mMaterialBindingLock;
  if (mRenderingSuspended || mSurface.state != kSurfaceRunning || !mBackend) return false;

  if (!mFrameBegunForWorker) {
    const bool ran = mBackend->RunOnOwner([&] {
      if (mDiagnostics) preRender.GetRenderStats().BeginFrame(*mDiagnostics);
      ServiceScreenCaptures(false);
    });
    if (!ran) return false;
  }
  if (mCommandLine->HasOption("render-report")) {
    bool pass = false;
    if (!mBackend->RunOnOwner([&] { pass = mBackend->RunIdleCompletionSelfCheck(); }) || !pass) return false;
  }
  // A VR device's last status gates the frame: nothing is shown, nothing is prepared.
  VRDrive* vrDrive = mClient ? mClient->GetVRDrive() : nullptr;
  VR* vr = vrDrive ? vrDrive->Device() : nullptr;
  if (vr && !vrDrive->ShouldPrepareFrame()) return false;

  prepared.recorded = mRecordingBackend;
  mFrameStartGeneration = mSurface.generation;
  const uint64_t frameNumber = CurrentFrameNumber();
  {
    FrameScope start("SUFi/Render Start Frame", false);
    bool started = true;
    if (!mFrameBegunForWorker) {
      mFrameBeginA = frameNumber;
      mFrameBeginB = mFrameStartGeneration + 1;
      started = StartFrameOnOwner(frameNumber);
      if (started && mRecordingBackend && OwnerFrameBegun())
        started = recorder.BeginFrame(Time::Get().mAppFrame, mFrameBeginA, mFrameBeginB);
      if (!started && OwnerFrameBegun()) recorder.ReleaseFrameTicket(mBackend->GetFrameAdmission());
    } else if (OwnerFrameBegun()) {
      started = recorder.BeginFrame(Time::Get().mAppFrame, mFrameBeginA, mFrameBeginB);
    } else {
      started = StartFrameOnOwner(frameNumber) &&
                (!OwnerFrameBegun() || recorder.BeginFrame(Time::Get().mAppFrame, mFrameBeginA, mFrameBeginB));
    }
    if (!started) {
      KE_LOG_ERROR("RenderWholeFrame: owner unavailable; rendering suspended until renderer recreation");
      mRenderingSuspended = true;
      return false;
    }
    // A deferred admission: the frame is not recorded this time.
    if (mRecordingBackend && !recorder.IsRecording()) return false;
  }

  // The pixel self-check sets up and records its current case on a GPU device.
  if (mRecordingBackend && mPixelCheck && !mPixelCheck->IsFinished() &&
      (mBackendType == render::BackendType::GL || mBackendType == render::BackendType::WebGPU))
    mPixelCheck->RunCase(preRender);
  if (mRenderingSuspended || mSurface.state != kSurfaceRunning) return false;

  prepared.frameNumber = frameNumber;
  if (vr) {
    // One pass per eye (one multiview pass), into the device's targets; none while the
    // device asks not to render.
    const uint32_t passes = vrDrive->DrawsViewPasses() ? vrDrive->PassCount() : 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
      preRender.currentView = pass;
      vr->UpdateView(pass);
      RecordVRPass(*vr, pass);
      if (!mRecordingBackend) vr->Commit(pass);
    }
    prepared.viewCount = passes;
    prepared.vrPasses = mRecordingBackend ? passes : 0;
    prepared.noPicture = false;
    return true;
  }
  const bool full = !mWindowMinimized && mSurface.width >= 1 && mSurface.height >= 1;
  const uint32_t viewCount = 1;
  if (!PrepareCaptureFrame(full) && full) {
    // Capture mode without a request: the frame draws nothing.
    prepared.viewCount = 0;
    prepared.noPicture = true;
    return true;
  }
  if (!full) {
    if (mCommandLine->HasOption("render-platform-window-test") && !mProbeBuffer.IsValid() && !mProbePassed) {
      render::BufferDescription d;
      d.size = 4;
      const uint32_t value = 0x1234ABCDu;
      const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
      mProbeBuffer = preRender.CreateBuffer(d, std::span<const uint8_t>(bytes, 4), "resource-only creation probe", 0);
    }
    prepared.viewCount = 0;
    prepared.noPicture = true;
    return true;
  }
  for (uint32_t i = 0; i < viewCount; ++i) {
    preRender.currentView = i;
    RecordView(i);
  }
  prepared.viewCount = viewCount;
  prepared.noPicture = false;
  return true;
}

VR* Studio::CurrentVRDevice() const
{
  VRDrive* drive = mClient ? mClient->GetVRDrive() : nullptr;
  return drive ? drive->Device() : nullptr;
}

void Studio::RecordVRPass(VR& vr, uint32_t pass)
{
  PreRender& preRender = PreRender::Get();
  render::ResourceRef ref = mBackend->RefFromNativeRenderTarget(vr.GetSwapChainTarget(pass));
  auto* storage = static_cast<render::RenderTargetBase*>(ref.GetStorage());
  if (!storage) return;
  render::RenderTargetInfo eye;
  eye.handle = ref.Handle();
  eye.width = storage->Description().width;
  eye.height = storage->Description().height;
  eye.layers = storage->Description().layers;
  eye.attachmentMask = storage->Description().attachmentMask;
  ClearWithBackground(preRender, eye, GetContext().mSceneRendering.mBGColor);
  RecordView(pass, &eye);
}

void Studio::RecordView(uint32_t view, const render::RenderTargetInfo* eyeTarget)
{
  Context& context = GetContext();
  PreRender& preRender = PreRender::Get();
  // The scene passes draw into the studio's own target (its normal attachment included)
  // at the size of what receives the view.
  if (eyeTarget) PrepareViewTargets(eyeTarget->width, eyeTarget->height);
  else if (mThumbnailMode)
    PrepareViewTargets(static_cast<uint32_t>(context.mObjectThumbnail.renderWidth),
                       static_cast<uint32_t>(context.mObjectThumbnail.renderHeight));
  else PrepareViewTargets(static_cast<uint32_t>(mSurface.width), static_cast<uint32_t>(mSurface.height));
  const render::RenderTargetInfo* target = mRender.mainTarget.handle.IsValid() ? &mRender.mainTarget : nullptr;
  preRender.SetRenderTarget(target);

  // Material binding is locked for the scene passes exactly while voxel rendering is
  // disabled or a screen transition covers the screen: a covered frame draws no scene, a
  // normal one draws it. Locking it in every frame where rendering is on (and lifting it
  // only while off or covered) would bind no material, so draw no scene, in every normal
  // frame: the lock follows the covered state instead.
  const bool savedLock = preRender.drawsSuppressed;
  const bool covered = mClient && (VoxelRenderingDisabled || mScreenTransitionCovers);
  preRender.drawsSuppressed = covered;

  const render::ViewConstants& constants =
    view < mRender.views.size() ? mRender.views[view] : mRender.views.front();
  render::Viewport viewport;
  viewport.x = constants.viewport.x;
  viewport.y = constants.viewport.y;
  viewport.width = constants.viewport.width;
  viewport.height = constants.viewport.height;
  {
    FrameScope kelvane("SUFi/Render Kelvane", true);
    preRender.BeginDebugRegion("Kelvane rendering");
    const bool channels = context.mSceneRendering.mChannelRendering != 0 && !mRender.channelTargets.empty();
    if (channels) preRender.SetRenderTarget(&mRender.channelTargets.front());
    preRender.SetViewport(viewport);
    preRender.scenePassState.sceneTarget = target;
    if (mVoxelWorld) {
      if (!channels) KELog::ScopeBegin("NEW/FirstScene::Render");
      FirstScene::PassTargets passTargets;
      passTargets.scene = channels ? &mRender.channelTargets.front() : target;
      if (channels) {
        for (const render::RenderTargetInfo& channel : mRender.channelTargets) passTargets.channels.push_back(&channel);
        passTargets.channelOutputs = mRender.channelCount;
      }
      passTargets.shadows = ShadowTargetsOfFrame();
      // The shadow passes of view 0 draw depth into maps that keep the last frame's.
      if (view == 0) {
        const render::ClearValue far = render::MakeDepthClearValue(1.0f);
        for (const render::RenderTargetInfo* shadow : passTargets.shadows)
          if (shadow) preRender.ClearTarget(shadow, 2, std::span<const render::ClearValue>(&far, 1));
      }
      mVoxelWorld->SetPassTargets(passTargets);
      mVoxelWorld->SetRenderView(view);
      mVoxelWorld->SetVoxelObjectFrameSkip(1);
      mVoxelWorld->RenderObjs();
      // The targets go with the frame; the channel count stays for the next pass set-up.
      FirstScene::PassTargets kept;
      kept.channelOutputs = passTargets.channelOutputs;
      mVoxelWorld->SetPassTargets(kept);
      if (!channels) KELog::ScopeEnd("NEW/FirstScene::Render");
    }
    // The server draws its scene once per view: in the scene step below, or here for a
    // channel thumbnail, which skips that step; never beside a client's copy of it.
    if (mServer && !mClient && channels && mThumbnailMode) mServer->RenderFrame(view);
    if (channels) preRender.SetRenderTarget(target);
    preRender.EndDebugRegion();
  }
  if (!mThumbnailMode) {
    FrameScope scene("SUFi/Render Client or Server Scene", true);
    render::ScopedFrameStage tag(kSceneDrawTag);
    if (mClient) mClient->RenderClientScene(view);
    else if (mServer) mServer->RenderFrame(view);
  }
  preRender.drawsSuppressed = savedLock;
  if (!mThumbnailMode) {
    FrameScope effects("SUFi/Render Effects and Auxiliary Objects", true);
    context.mSceneRendering.AddEffectsAndAuxiliaryObjectsPass(view);
    if (mVoxelWorld) mVoxelWorld->RenderDebugLabels();
  }
  if (eyeTarget) {
    if (target) {
      FrameScope blitScope("SUFi/Render Blit", true);
      const std::array<int32_t, 4> source{0, 0, static_cast<int32_t>(target->width),
                                          static_cast<int32_t>(target->height)};
      const std::array<int32_t, 4> destination{0, 0, static_cast<int32_t>(eyeTarget->width),
                                               static_cast<int32_t>(eyeTarget->height)};
      preRender.BlitRenderTarget(target, source, eyeTarget, destination, 8);
    }
    ++preRender.currentView;
    return;
  }
  // The window shows the frame or the background colour, never what the driver left in
  // it: without a blit that covers the whole surface, the window is cleared first.
  const bool blit = (mServer || mClient) && target;
  const Recti rect = GetViewportRect();
  if (!blit || rect.p1.x > 0 || rect.p1.y > 0 || rect.GetSizeX() < mSurface.width || rect.GetSizeY() < mSurface.height) {
    const render::ClearValue colour = ClearColourOf(context.mSceneRendering.mBGColor);
    preRender.ClearTarget(nullptr, 8, std::span<const render::ClearValue>(&colour, 1));
  }
  if (mServer || mClient) {
    FrameScope blitScope("SUFi/Render Blit", true);
    if (blit) {
      // The view is drawn in the target's corner at the UI's size, which is the view panel's
      // when the client nests the view: only that part goes to the window.
      const Recti drawn = GetClientUIRect();
      const auto part = [](int32_t size, uint32_t whole) {
        return size > 0 ? std::min(size, static_cast<int32_t>(whole)) : static_cast<int32_t>(whole);
      };
      const std::array<int32_t, 4> source{0, 0, part(drawn.GetSizeX(), target->width),
                                          part(drawn.GetSizeY(), target->height)};
      const std::array<int32_t, 4> destination{rect.p1.x, rect.p1.y, rect.GetSizeX(), rect.GetSizeY()};
      preRender.BlitRenderTarget(target, source, nullptr, destination, 8);
    }
  }
  // A capture that asked for no UI gets none in any frame while it is on its way.
  if (mClient && !IsHiddenUiCapturePending()) {
    FrameScope ui("SUFi/Render UI Pass", true);
    render::ScopedFrameStage tag(kUiDrawTag);
    preRender.BeginDebugRegion("Render UI");
    render::Viewport uiViewport;
    uiViewport.width = static_cast<int32_t>(std::lround(mSurface.width * mSurface.scale));
    uiViewport.height = static_cast<int32_t>(std::lround(mSurface.height * mSurface.scale));
    uiViewport.scissorEnabled = 1;
    uiViewport.scissorWidth = uiViewport.width;
    uiViewport.scissorHeight = uiViewport.height;
    preRender.SetViewport(uiViewport);
    preRender.SetRenderTarget(nullptr);
    // The studio's own frame pass: the replay lists it with the UI stage's draws.
    render::PassMarker framePass;
    framePass.passKind = kUiDrawTag;
    framePass.opens = true;
    preRender.MarkPass(framePass);
    mClient->RenderUI();
    {
      FrameScope over("SUFi/Render Over UI", true);
      context.mSceneRendering.AddObjectsOverUIPass(view);
    }
    preRender.MarkPass({});
    preRender.SetViewport(viewport);
    preRender.SetRenderTarget(target);
    preRender.EndDebugRegion();
  }
  ++preRender.currentView;
}

void Studio::PrepareViewTargets(uint32_t width, uint32_t height)
{
  Context& context = GetContext();
  PreRender& preRender = PreRender::Get();
  render::RenderTargetInfo& main = mRender.mainTarget;
  if (main.handle.IsValid() && (main.width != width || main.height != height)) {
    if (!preRender.ResizeRenderTarget(main, width, height)) {
      // The cached pipelines name the old target; drop them before the record goes.
      preRender.ReleaseRenderTargetPipelines(main.handle);
      main = render::RenderTargetInfo{};
    }
  }
  if (!main.handle.IsValid()) main = CreateRenderTarget(width, height);
  if (main.handle.IsValid()) preRender.SetRenderTarget(&main);

  if (context.mSceneRendering.mChannelRendering != 0) {
    const uint32_t wanted = std::max<uint32_t>(context.mSceneRendering.mChannelRendering, 1);
    const bool stale = !mRender.channelTargets.empty() &&
                       (mRender.channelCount != wanted || mRender.channelTargets.front().width != width ||
                        mRender.channelTargets.front().height != height);
    if (mRender.channelTargets.empty() || stale) {
      mRender.channelTargets = CreateChannelRenderTarget(width, height, wanted + 1);
      mRender.channelCount = mRender.channelTargets.empty() ? 0 : wanted;
      // The composition is made once, with the first targets, and recorded last in the
      // effects pass; later rebuilds hand it the new targets and layer count.
      if (!mChannelRenderer) {
        auto composition = std::make_unique<ChannelRendering>(context.mSceneRendering);
        mChannelRenderer = composition.get();
        context.mSceneRendering.AddOwnedObject(std::move(composition));
      }
      mChannelRenderer->SetChannelTarget(mRender.channelTargets.empty() ? nullptr : &mRender.channelTargets.front());
      mChannelRenderer->SetChannelCount(mRender.channelCount + 1);
    }
  }

  const float* bg = context.mObjectThumbnail.bgColor;
  const render::ClearValue colour = mThumbnailMode ? render::MakeColorClearValue(bg[0], bg[1], bg[2], bg[3])
                                                   : ClearColourOf(context.mSceneRendering.mBGColor);
  for (const render::RenderTargetInfo& channel : mRender.channelTargets)
    if (channel.handle.IsValid()) ClearWithColour(preRender, channel, colour);
  if (main.handle.IsValid()) ClearWithColour(preRender, main, colour);
}

void Studio::RenderPreparedFrame(const PreparedFrame& prepared)
{
  PreRender& preRender = PreRender::Get();
  render::FrameRecorder& recorder = preRender.GetRecorder();
  FrameScope execution("SUFi/Render Execution", false);
  // A GPU device that admits no frames (GL until its replay lands) would collect every
  // frame's operations in the recorder's scratch frame: they go with the frame.
  if (!prepared.recorded) recorder.DropScratchRecorder();
  bool present = !prepared.noPicture;
  if (prepared.recorded) {
    FrameScope publish("SUFi/Render Frame Publish and Replay", false);
    const bool published = recorder.PublishFrame(*mBackend);
    mOwnerFrameOpen = false;
    if (published && !prepared.noPicture && CanDeferFrame()) {
      // A worker frame began before its update raised the client's frame number: the
      // replay must name the value the recording began with, or GL takes it as stale.
      mOverlapped.Defer(prepared.frameNumber, mFrameBeginA, mFrameStartGeneration, GetAppTime());
      return;
    }
    bool replayed = false;
    if (published) replayed = render::FrameBuilder::Apply(recorder, mBackend->GetFrameResultSource(), mFrameBeginA,
                                                          mSurface.generation + 1);
    if (replayed) {
      mOverlapped.NoteReplayed();
      if (mPixelCheck && !mPixelCheck->IsFinished()) mPixelCheck->PollReadback(*mBackend);
    } else {
      OnFrameDropped();
      present = false;
      // The device still ends its frame; the window stays as it is.
      if (VR* vr = CurrentVRDevice()) (void)vr->SubmitFrame();
      // A frame that was never replayed still ends its statistics frame.
      if (mDiagnostics) preRender.GetRenderStats().PublishFrame(*mDiagnostics);
      return;
    }
  }
  VR* vr = CurrentVRDevice();
  if (vr)
    for (uint32_t pass = 0; pass < prepared.vrPasses; ++pass) vr->Commit(pass);
  if (present) {
    // The device decides whether it presents this frame; the window is presented only
    // when it did not. Captures, the start-up report and the thumbnail countdown follow
    // either way.
    const bool vrPresented = vr && vr->SubmitFrame();
    ServiceScreenCaptures(mCaptures.IsFrameDue());
    bool presented = vrPresented;
    if (!vrPresented) {
      FrameScope presentScope("SUFi/Render Present", false);
      presented = mBackend->Present(nullptr);
      if (presented) ++mPresentedFrames;
    }
    // Presents before the client's first UI was drawn do not end the start-up profile:
    // ask again on every present until one does.
    if (presented && mClient && !mFirstScreenReported) {
      GetAppStartupProfiler().OnInitialClientScreenPresented();
      mFirstScreenReported = GetAppStartupProfiler().IsFinished();
    }
    if (mDiagnostics) preRender.GetRenderStats().PublishFrame(*mDiagnostics);
    if (mThumbnailMode) ThumbnailFrameCountdown();
    return;
  }
  // A frame without a picture still ends the device's frame.
  if (vr) (void)vr->SubmitFrame();
  if (mProbeBuffer.IsValid() && !mProbePassed) {
    // Ready once the owner holds the buffer's storage. A frame without a picture replays
    // nothing, so nothing else has the owner make what was queued in it.
    mBackend->ServiceResources();
    if (mBackend->BufferStorageOf(mProbeBuffer)) {
      mProbePassed = true;
      KE_LOG_INFO("RenderResourceCreationProbe: PASSED (recorded buffer published without a picture or presentation)");
    } else {
      KE_LOG_ERROR("RenderResourceCreationProbe: FAILED (buffer did not become ready)");
    }
    mProbeBuffer.Release();
  }
  if (mDiagnostics) preRender.GetRenderStats().PublishFrame(*mDiagnostics);
}

bool Studio::CanDeferFrame() const
{
  if (!mWorkerRunning || mWorkerMode != kWorkerOverlap) return false;
  if (!mClient || mClient->HasVRDevice() || mServer) return false;
  if (mThumbnailMode || mCaptures.IsCapturing() || mClient->HasScreenshotRequest()) return false;
  // A pixel check polls its readback right after the replay of the frame it recorded.
  return !mPixelCheck || mPixelCheck->IsFinished();
}

bool Studio::BeginWorkerPreRenderFrame()
{
  mFrameBegunForWorker = false;
  if (!mBackend || !mRecordingBackend) return true;
  PreRender& preRender = PreRender::Get();
  render::FrameRecorder& recorder = preRender.GetRecorder();
  if (mCommandLine->HasOption("render-prerender-owner")) return recorder.DeferResult();
  if (mDiagnostics) preRender.GetRenderStats().BeginFrame(*mDiagnostics);
  ServiceScreenCaptures(false);
  if (!recorder.DeferResult()) return false;
  mFrameBeginA = CurrentFrameNumber();
  mFrameBeginB = mSurface.generation + 1;
  mFrameStartGeneration = mSurface.generation;
  if (!StartFrameOnOwner(mFrameBeginA)) return false;
  if (!OwnerFrameBegun()) return false;
  mFrameBegunForWorker = true;
  return true;
}

void Studio::EndOwnerFrame()
{
  if (mBackend) {
    render::FrameRecorder& recorder = PreRender::Get().GetRecorder();
    if (recorder.IsTicketHeld()) recorder.ReleaseFrameTicket(mBackend->GetFrameAdmission());
    mBackend->ClearFrameMarks();
  }
  mOwnerFrameOpen = false;
  mFrameBegunForWorker = false;
}

// ---------------------------------------------------------------------------------------
// Overlapped and dropped frames

bool Studio::ConsumeOverlappedFrame(uint64_t expectedFrame, uint64_t expectedGeneration, bool presentAllowed)
{
  if (!mOverlapped.TakePending()) return true;
  if (!mBackend || mSurface.state != kSurfaceRunning) return false;
  FrameScope scope("SUFi/Render Delayed Replay and Present", true);
  const double t0 = GetAppTime();
  if (mCommandLine->HasOption("render-update-overlap-stress") && (mOverlapped.GetConsumed() & 7) >= 4)
    Thread::PreciseSleep(0.003);
  render::FrameResultSource* source = mBackend->GetFrameResultSource();
  if (!source) {
    KE_LOG_ERROR("RenderNativeOverlap: no frame replayer; closing producer services");
    return false;
  }
  const bool replayed = render::FrameBuilder::Apply(PreRender::Get().GetRecorder(), source,
                                                    mOverlapped.GetBeginValue(), mOverlapped.GetGeneration() + 1);
  if (!replayed) {
    OnFrameDropped();
    return true;
  }
  mOverlapped.NoteReplayed();
  if (presentAllowed && mOverlapped.IsFrame(expectedFrame, expectedGeneration) && mSurface.state == kSurfaceRunning &&
      !mWindowMinimized && mSurface.width >= 1 && mSurface.height >= 1) {
    FrameScope present("SUFi/Render Delayed Present", true);
    mOverlapped.SetDelayedPresentDone(mBackend->Present(nullptr));
    if (mOverlapped.IsDelayedPresentDone()) ++mPresentedFrames;
  }
  const double t1 = GetAppTime();
  if (mRenderTiming.IsActive()) {
    mOverlapped.AddReplayTime(t0, t1);
    mRenderTiming.AddDelayedReplayTime(t1 - t0);
    mRenderTiming.SetPublishToPresentTime(mOverlapped.GetLatency());
  }
  const double updateStart = mUpdateStartTime.load(std::memory_order_acquire);
  const double updateEnd = mUpdateEndTime.load(std::memory_order_acquire);
  const bool overlapped = t1 > updateStart && (updateStart > updateEnd || updateEnd > t0);
  mOverlapped.NoteConsumed(overlapped, mCommandLine->HasOption("render-report"));
  return true;
}

void Studio::OnFrameDropped()
{
  mOverlapped.NoteDropped();
  if (mCaptures.RetryAfterDrop()) {
    GetContext().mCaptureNow = false;
    GetContext().mCaptureFramesLeft = mCaptures.GetFramesLeft();
  }
}

void Studio::SetRenderPixelCheck(std::unique_ptr<RenderPixelCheck> check) { mPixelCheck = std::move(check); }

} // namespace ke::studio
