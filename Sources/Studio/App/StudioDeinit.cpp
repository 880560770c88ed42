// Shut-down: runs once on the frame thread after the loop stopped or right after a
// failed start-up, over whatever part of the application exists.
#include "Studio.h"

#include "Context.h"
#include "DeinitHooks.h"

#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/AsyncCallScheduler.h"
#include "Core/Thread/Thread.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/DisplayErrors.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/ServerSide.h"
#include "game_core/KmProjCore.h"
#include "km_t/TCont.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ke::studio {

std::unique_ptr<FramePool>& StudioAppFramePool();

void Studio::Deinit()
{
  Context& context = GetContext();
  std::shared_ptr<Dispatcher> loading = context.mLoadingResultsDispatcher;
  std::unique_ptr<Dispatcher::PhaseScope> phase;
  if (loading) phase = std::make_unique<Dispatcher::PhaseScope>(*loading);

  SetWatchdogResumeTime(std::numeric_limits<double>::infinity());
  // A start-up that failed: the display's watcher goes before the window does.
  platform::EndDisplayStartUp();
  AsyncCallScheduler* scheduler = context.mAsyncCallScheduler.get();
  if (scheduler) scheduler->Stop(false);
  if (loading) loading->Stop(true);
  StopUpdateWorker();
  if (scheduler) scheduler->Stop(true);
  if (mSurface.state != kSurfaceClosing && mSurface.state != kSurfaceClosed) {
    mSurface.state = kSurfaceClosing;
    ++mSurface.generation;
  }
  ClosePlatformQueues();
  if (mBackend && !platform::IsDriverThreadParked()) {
    // Readbacks in flight are given up before the sides close.
    mBackend->RunOnOwner([this] { mBackend->ServiceReadbacks(); });
  }

  if (mCommandLine) WarnUnreadOptionsOnce(true);
  const std::string reason = context.GetExitReason();
  KE_LOG_INFO("Closing Kelvane Studio, reason: {}",
              reason.empty() ? "unknown (no exit request - direct Deinit or abnormal shutdown)" : reason);
  mClosingLogged = true;
  // The signal watcher's test: an exit held for good, as the world's code can hold one.
  if (mCommandLine && mCommandLine->HasOption("exit-hang-test"))
    for (;;) Thread::SleepFor(1.0);
  if (context.mUseServerPortsFile && Context::IsServerApp()) context.DeleteServerPortsFile();
  if (mServer && !mClient) mServer->DisconnectAllClients("Server is restarting");
  // A start-up that could not make the user data folder has no config file to write.
  if (context.mUserDataPath.IsDirectory()) SaveUserConfig();
  if (mServer) mServer->OnClose();
  if (mClient) mClient->OnClose();
  // The GL driver's teardown and flush wait for its threads: one parked in the driver
  // never comes.
  if (mBackend && !platform::IsDriverThreadParked()) mBackend->RunOnOwner([this] { mBackend->Flush(); });
  if (scheduler) scheduler->WaitIdle();
  std::unique_ptr<FramePool>& pool = StudioAppFramePool();
  // A worker parked on the lost display never comes back to be joined: the close waits
  // for no parked thread (the pool is left to the process's end, below).
  if (pool && !platform::IsDriverThreadParked()) pool->Stop(false);
  if (mClient) mClient->Shutdown();
  // The scripts have closed and the client wrote its world's store: an end from here on
  // has nothing left to write first. Cleared before, an end while the scripts closed
  // lost what they saved.
  context.SetEndWriter({});
  // What the close writes is written: with a thread parked in the GL driver the sides'
  // render objects, the world and the device are left to the process's end.
  if (platform::IsDriverThreadParked()) EndWithTheGLDriverLeft();

  {
    std::unique_ptr<ClientSide> client = std::move(mClient);
    context.mClient = nullptr;
  }
  mServer.reset();
  context.mServer = nullptr;
  // The windows are gone with the client; what render objects remain go before video.
  RunDeinitHooks();
  mVoxelWorld.reset();
  context.mSceneRendering.Release();
  mChannelRenderer = nullptr;
  AsyncCallScheduler::SetProcessScheduler(nullptr);
  context.mAsyncCallScheduler.reset();
  if (context.mFrameDispatcher) context.mFrameDispatcher->Stop(false);
  if (pool) {
    SetAppFramePool(nullptr);
    pool.reset();
  }
  mWatchDogDispatcher.Stop(false);
  mWatchDogDispatcher.JoinThread();
  // The game core empties the renderer and the legacy scene, stops remote jobs and
  // releases the shared job blocks; its objects go back to pools that are freed next.
  KmProjShutdown();
  // The legacy voxel engine's global state is released here, before the pools go.
  TCont::FreeAllPools();
  if (platform::IsDriverThreadParked()) EndWithTheGLDriverLeft(); // parked meanwhile
  ReleaseVideo();
  ShutdownWindow();
  mSurface.state = kSurfaceClosed;
}

} // namespace ke::studio

namespace ke::studio {

void Studio::EndWithTheGLDriverLeft()
{
  // A thread that faulted in the GL driver on the lost display is parked, and may hold
  // the driver's locks: releasing the device, or the context, waited for it until the
  // shut-down's bound ended the process. The device is leaked to the process's end, which
  // runs no destructors; what a close writes is written already.
  KE_LOG_WARN("Studio: a thread that faulted in the display's or the GL driver's code on the lost display is "
              "parked; ending without releasing the render device");
  // A crash being reported on another thread ends the process by its signal: closed and
  // ended here, it was a clean end.
  crashrpt::YieldTheEndToACrashInProgress();
  if (crashrpt::IsReportingOn()) crashrpt::Close();
  FlushLogger();
  std::fflush(stdout);
  std::_Exit(0);
}

void Studio::EndAfterDisplayLoss(const std::string& reason)
{
  // The frame thread cannot leave the call it is in, so the shut-down that needs it does
  // not run; the process ends without its static destructors, so no thread that still
  // runs finds what it reads destroyed.
  if (!mClosingLogged) KE_LOG_INFO("Closing Kelvane Studio, reason: {}", reason);
  KE_LOG_WARN("Studio: the display was lost {}; ending with the user config written and the ports file removed as "
              "on a close",
              platform::InDisplayStartUp() ? "during the start-up" : "inside a window-library call");
  RemovePortsFileAndSaveSettings();
  crashrpt::YieldTheEndToACrashInProgress();
  FlushLogger();
  std::fflush(stdout);
  std::_Exit(0);
}

} // namespace ke::studio
