// The client's connect task: the platform step, the build check and the connect of both
// streams under one session id.
#include "ClientConnectTask.h"

#include "Client.h"
#include "ClientConnect.h"

#include "Core/Guid.h"
#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/WorldLink.h"
#include "Network/Stream/PlexaManager.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

namespace {

// The session id as 32 lower-case hex digits.
std::string SessionHex(const Guid& id)
{
  // The 33 characters are 32 digits and the closing zero. Each half is padded to 16 digits, so
  // small values keep their leading zeros: first 1 and second 0x2a give
  // "0000000000000001000000000000002a".
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(id.first),
                static_cast<unsigned long long>(id.second));
  return text;
}

} // namespace

void ConnectTasks::Start(uint64_t generation, std::string plexaUrl, bool usePlatform, ClientStream::SetupFunction setup)
{
  std::lock_guard<std::mutex> tasks(mTaskLock);
  // A zero wait only polls: futures of finished tasks are dropped here, so the list does not grow
  // with every attempt, and running ones stay for Wait.
  std::erase_if(mTasks, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  mTasks.push_back(GetLongThreadPool().TaskWithResult(
    [this, generation, url = std::move(plexaUrl), platform = usePlatform, setup]() mutable {
      try {
        Run(generation, url, platform, setup, setup);
      } catch (const std::exception& e) {
        // Without this the streams would stay in Connecting until the next attempt.
        KE_LOG_ERROR("Client::ConnectTask: the connect task failed ({})", e.what());
        // Unwinding has already released any lock Run held, so taking the same mutex here cannot
        // deadlock. The stale check keeps an old attempt's failure from overwriting the state of a
        // newer one.
        std::lock_guard<std::mutex> lock(mStreamConfigLock);
        if (IsStale(generation)) return;
        mClient.SetFailureReason(std::string("Connecting failed: ") + e.what());
        SetBothStates(ClientConnectionState::FailedToConnect);
      }
    }));
}

void ConnectTasks::SetBothStates(ClientConnectionState state)
{
  // The callers in the task hold the stream configuration lock around this; an empty slot is
  // skipped.
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()})
    if (*slot) (*slot)->SetClientState(state);
}

void ConnectTasks::Run(uint64_t generation, std::string plexaUrl, bool usePlatform,
                       ClientStream::SetupFunction voxelSetup, ClientStream::SetupFunction uiSetup)
{
  // The task may have waited in the pool while a newer attempt began.
  if (IsStale(generation)) return;
  mClient.GetPlatformStatus().ClearPlexa();
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    // NewGeneration and Cancel do not take this lock, so the attempt can go stale between the
    // check above and the lock.
    if (IsStale(generation)) return;
    SetBothStates(ClientConnectionState::Connecting);
  }
  bool ready = true;
  std::string error;
  // Without the platform step, ready stays true and the streams connect to the address they
  // already have.
  if (usePlatform) {
    const PlatformAnswer answer = WaitForPlatformServer(generation, plexaUrl);
    ready = answer.ready;
    error = answer.error;
  }
  // A stale wait also answers "not ready" with no error; leaving here keeps that from being taken
  // as a failure of the current attempt.
  if (IsStale(generation)) return;
  if (!error.empty()) {
    Client::ConnectionEvent event;
    event.kind = 0;
    event.signal = static_cast<uint32_t>(network::IAmClient::StateSignal::StatusMessage);
    // The text reaches the frame thread through the queue, stamped with the generation it belongs
    // to.
    event.status = network::StatusMessage{0, 0, kStatusCode, error};
    event.generation = generation;
    mClient.GetConnectionEvents()->Push(std::move(event));
  }
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    if (IsStale(generation)) return;
    // An answer that is not ready fails both streams even when its error is empty; then no status
    // message was queued.
    if (!ready) {
      SetBothStates(ClientConnectionState::FailedToConnect);
    } else {
      const Guid session = Guid::Generate();
      KE_LOG_INFO("Connecting streams as client session {}", SessionHex(session));
      ClientStream* voxel = GetVoxelStreamSlot().get();
      ClientStream* ui = GetSceneStreamSlot().get();
      // Both streams get the id before either connects, so neither can start under an old one.
      if (voxel) voxel->SetSessionId(session);
      if (ui) ui->SetSessionId(session);
      if (voxel) voxel->Connect(voxelSetup);
      if (ui) ui->Connect(uiSetup);
    }
  }
  // The handoff is redeemed only once both connects were issued, and outside the lock, so the call
  // does not hold up other stream changes.
  if (usePlatform && ready) {
    const std::string id = GetHandoffId(plexaUrl);
    if (!id.empty()) network::PlexaManager::Instance().RedeemHandoff(plexaUrl, id);
  }
}

ConnectTasks::PlatformAnswer ConnectTasks::WaitForPlatformServer(uint64_t generation, const std::string& plexaUrl)
{
  // The test step replaces the whole wait, including the stream addresses and the build check
  // below.
  if (mPlatformStep) return mPlatformStep(plexaUrl);
  network::PlexaServerInfo info;
  // Asks about once a second with no limit on the number of tries; the loop ends on ready, an
  // error, a stale or canceled attempt, or a request that was not made.
  for (;;) {
    const bool requested = network::PlexaManager::Instance().GetPlexaServer(info, plexaUrl);
    // Checked before the status is written, so an old attempt does not replace the text of a newer
    // one.
    if (IsStale(generation)) return {};
    mClient.GetPlatformStatus().SetStatus(info.status == "error" ? info.message : info.status);
    if (info.status == "error") {
      // The URL may carry a connection ticket in its query: the log gets it redacted.
      KE_LOG_WARN("GetPlexaServer({}) failed with message {}", RedactUrlQuery(plexaUrl), info.message);
      return {false, info.message, info.status};
    }
    if (mCancel.load()) {
      mClient.GetPlatformStatus().SetStatus("Canceled.");
      return {};
    }
    if (info.status == "ready") break;
    if (!requested) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    if (IsStale(generation)) return {};
    const bool localhost = info.ip == "localhost";
    if (ClientStream* voxel = GetVoxelStreamSlot().get()) {
      voxel->SetHost(info.ip);
      // For "localhost" the stream keeps the port it already has, and the port in the answer is
      // ignored.
      if (!localhost) voxel->SetPort(info.port);
      voxel->SetUseUrl(false);
      if (!info.connectionTicket.empty()) voxel->SetTicket(info.connectionTicket);
    }
    if (ClientStream* ui = GetSceneStreamSlot().get()) {
      ui->SetHost(info.ip);
      if (!localhost) ui->SetPort(info.portUI);
      ui->SetUseUrl(false);
      if (!info.connectionTicket.empty()) ui->SetTicket(info.connectionTicket);
    }
  }
  mClient.GetPlatformStatus().SetPlexa(info.name, info.ownerHandle);
  const BuildCheck check = CheckEngineBuild(info.engineCommit, info.engineBranch, GetBuildCommit(), GetBuildBranch());
  if (check.sameReleaseBranch)
    KE_LOG_INFO("Engine build differs within {}: server {} vs client {} - allowed, same release branch",
                info.engineBranch, info.engineCommit, GetBuildCommit());
  // The address is already set at this point, but Run connects only when the answer is ready, so a
  // build that does not fit never gets a connection.
  if (check.fits) return {true, {}, "ready"};
  mClient.GetPlatformStatus().SetBuildMismatch(info.engineManifestUrl);
  KE_LOG_WARN("Engine build mismatch: server {}:{} vs client {}:{}", info.engineBranch, info.engineCommit,
              GetBuildBranch(), GetBuildCommit());
  return {false, BuildMismatchText(info.engineCommit, info.engineBranch, GetBuildCommit(), GetBuildBranch()), "ready"};
}

void ConnectTasks::Wait()
{
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard<std::mutex> lock(mTaskLock);
    // The list is swapped out so the waiting happens without the lock and Start can still add
    // tasks; those are not waited for. Nothing is canceled here: a polling task goes on until one
    // of its own checks ends it.
    tasks.swap(mTasks);
  }
  for (std::future<void>& task : tasks)
    if (task.valid()) task.wait();
}

} // namespace ke::studio
