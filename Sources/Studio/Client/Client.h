// ke::studio::Client: the client side of the studio. It sets up its folders and asset
// sources, chooses the plexa URL, finds its server and connects the two process-wide
// streams ("scene-stream" and "voxel-stream") under one session id, and closes them at
// shut-down. The shell drives it through ClientSide.
//
// Threads: the connect task runs on the long-task pool and changes the streams only
// under mStreamConfigLock after checking that its attempt is still the current one;
// stream signals only push connection events. Everything else runs on the frame thread.
#pragma once

#include "ClientConnect.h"
#include "ClientSide.h"

#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Thread/SynchronizedQueue.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/SignalReceiver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ke::studio {

// The two process-wide stream slots; empty before a client is constructed and after it is
// destroyed.
std::unique_ptr<network::ClientStream>& GetSceneStreamSlot();
std::unique_ptr<network::ClientStream>& GetVoxelStreamSlot();

class Client final : public ClientSide, public network::SignalReceiver {
public:
  struct ConnectionEvent {
    uint32_t kind = 0;   // 0 a stream signal or a local status message, 1 a UI stream state change
    uint32_t signal = 0; // kind 0: the stream's state signal
    uint64_t state = 0;  // kind 1: the new client state
    std::optional<network::StatusMessage> status;
    uint64_t generation = 0;
  };
  using EventQueue = SynchronizedQueue<ConnectionEvent>;

  // The connect task's own error status code; no protocol message uses it.
  static constexpr uint16_t kConnectTaskStatusCode = 12;

  Client();
  ~Client() override;

  // ClientSide
  void SetPlexaURL(const std::string& url) override;
  void SetViewSizes(const TVector2<uint32_t>& windowSize, const Vec2f& viewportSize, const Vec2f& uiSize) override;
  void Init(bool alsoHostsServer) override;
  void OnUniversalLink(const std::string& /*url*/) override {}
  void OnSDLEvent(const Event& /*event*/) override {}
  void OnAppBackground() override {}
  void OnAppForeground() override {}
  void StartAISession() override {}
  void OnClose() override {}
  void Shutdown() override;
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void PreUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsConnected() const override;
  bool TakePendingPlexaUrl() override { return false; }
  void ConnectToPendingPlexaUrl() override { Connect(); }
  void SetFirstScene(FirstScene* world) override { mFirstScene = world; }
  ChangedFileList GetChangedFiles() override { return {}; }
  void HandleChangedFiles(const ChangedFileList& /*files*/) override {}
  uint64_t GetFrameCounter() const override { return 0; }
  bool HasVRDevice() const override { return false; }
  uint64_t GetSceneRenderingValue() const override { return 0; }
  void RequestLuaReset() override { mReloadLuaRequested = true; }
  void SetCaptureView(bool /*overrideCamera*/, const Vec3f& /*position*/, const Vec3f& /*angles*/) override {}
  bool GetClientID(int64_t& id) const override;
  FilePath GetPlexaFolder() const override { return mPlexaFolder; }
  FilePath GetSysScriptsFolder() const override { return mScriptSysFolder; }

  // Start-up.
  void InitUrlPlexaLink(bool skipSources);
  // Switches to the per-plexa folder once the server has named the plexa.
  void InitPlexaClient();
  void SetPlexaId(const Guid& id) { mPlexaId = id; }

  // Connecting.
  void Connect();
  void ApplyServerPorts();
  // Voxel stream first; the UI stream only when the voxel stream has not failed.
  bool IsConnectionFailed();
  std::string GetConnectionStatus() const;
  std::string GetConnectionStatusDetailed() const;
  const std::string& GetPlexaURL() const { return mPlexaUrl; }
  const std::string& GetPlexaIdText() const { return mPlexaIdText; }
  uint64_t GetConnectionGeneration() const { return mConnectionGeneration.load(); }
  std::shared_ptr<EventQueue> GetConnectionEvents() const { return mConnectionEvents; }
  uint32_t GetOutgoingMessageIndex() const { return mOutgoingMessageIndex; }
  void SetFailureReason(std::string reason) { mConnectionFailureReason = std::move(reason); }
  // Waits for the connect tasks started so far (tests, shut-down).
  void WaitForConnectTasks();

  // Outgoing UI stream messages. BuildUIMessage writes the pending items into one message
  // (true when it holds a chunk) and clears each item it wrote; SendMessageScene stamps
  // the outgoing index and sends. Chunks not built yet (UI files, bridge, windows, asset
  // sync) join with their subsystems.
  bool BuildUIMessage(XFile& message);
  uint32_t SendMessageScene(XFile message);
  void SetHelloAnswer(std::vector<Guid> wantedAssets)
  {
    mWantedAssets = std::move(wantedAssets);
    mHelloAnswerPending = true;
  }
  void SetClientPermission(uint16_t permission) { mClientPermission = permission; }
  void AddChangedScriptFile(const std::string& relativePath) { mChangedScriptFiles.insert(relativePath); }
  void SetLuaErrorAnswer(std::vector<std::string> errors)
  {
    mLuaErrors = std::move(errors);
    mLuaErrorAnswerPending = true;
  }
  void RequestSceneResync() { mSceneResyncRequest = true; }

  // Disconnect and close. ResetConnectionState cancels a running attempt and closes both
  // streams (a non-empty reason becomes the failure reason); DisconnectByUser returns to
  // the Connect screen without a reconnect.
  void ResetConnectionState(const std::string& reason);
  void DisconnectByUser();
  void DisconnectByUser(const std::string& reason);
  // Joins the plexa at url when not connected; a connected process keeps its plexa.
  void ConnectToPlexaUrl(const std::string& url);
  // A process keeps the first plexa it loaded; another one needs a restart.
  void BlockWorldSwitch(const std::string& askedUrl);
  void CloseApp();
  void SetLoadedPlexaUrl(std::string url) { mLoadedPlexaUrl = std::move(url); }
  bool IsPlayerDisconnect() const { return mPlayerDisconnect; }
  bool IsLost() const { return mLost; }
  bool IsUrlGiven() const { return mUrlGiven; }

  // Tests: replaces the platform step of the connect task (true: ready, with the address
  // filled in; false: not ready with the error text) and throws from inside the task.
  struct PlatformAnswer {
    bool ready = false;
    std::string error;
    std::string status;
  };
  using PlatformStep = std::function<PlatformAnswer(const std::string& plexaUrl)>;
  void SetPlatformStep(PlatformStep step) { mPlatformStep = std::move(step); }

private:
  void ConnectStreams(std::string plexaUrl);
  void RunConnectTask(uint64_t generation, std::string plexaUrl, bool usePlatform,
                      network::ClientStream::SetupFunction voxelSetup, network::ClientStream::SetupFunction uiSetup);
  bool IsStale(uint64_t generation) const;
  PlatformAnswer WaitForPlatformServer(uint64_t generation, const std::string& plexaUrl);
  void SetBothStates(network::ClientConnectionState state);
  // The failed-stream check; logs once per change of the stream's failed state.
  bool IsStreamFailed(network::ClientStream* stream, uint32_t& lastLogged);

  std::string mPlexaIdText;
  Guid mPlexaId;
  int64_t mClientId = -1;
  TVector2<int32_t> mViewportSize{1920, 1080};
  Vec2f mViewportSizeF{1920.0f, 1080.0f};
  std::string mPlexaUrl;
  std::string mLoadedPlexaUrl;
  bool mUrlGiven = false;
  std::shared_ptr<EventQueue> mConnectionEvents;
  std::atomic<uint64_t> mConnectionGeneration{0};
  std::mutex mStreamConfigLock;
  bool mReloadLuaRequested = false;
  FilePath mScriptSysFolder;
  FilePath mPlexaFolder;
  FilePath mUserDataFolder;
  mutable std::mutex mStatusLock;
  std::string mPlatformStatus;
  std::string mClientDownloadUrl;
  std::string mPlexaDisplayName;
  std::atomic<bool> mCancel{false};
  std::string mConnectionFailureReason;
  uint32_t mOutgoingMessageIndex = 0;
  std::mutex mReceivedLock;
  uint32_t mNextExpectedIndex = 0;
  FirstScene* mFirstScene = nullptr;
  bool mHelloAnswerPending = false;
  std::vector<Guid> mWantedAssets;
  uint16_t mClientPermission = 0;
  std::set<std::string> mChangedScriptFiles;
  bool mLuaErrorAnswerPending = false;
  std::vector<std::string> mLuaErrors;
  bool mSceneResyncRequest = false;
  bool mLost = false;
  bool mReconnectPending = false;
  bool mPlayerDisconnect = false;
  bool mFullyStarted = false;
  double mReconnectDeadline = 0.0;
  uint16_t mLocalVoxelPort = 0;
  uint16_t mLocalUIPort = 0;
  bool mVoxelHasTicket = false;
  bool mUIHasTicket = false;
  uint32_t mVoxelFailedLogged = 0;
  uint32_t mUIFailedLogged = 0;
  PlatformStep mPlatformStep;
  std::mutex mTaskLock;
  std::vector<std::future<void>> mConnectTasks;
};

// Installs the maker of this client as the shell's client side.
void InstallClientMaker();

} // namespace ke::studio
