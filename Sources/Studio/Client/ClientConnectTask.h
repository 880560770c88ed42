// The connect task, a part the client owns: the attempt's generation and cancel flag, the
// stream configuration lock, and the tasks on the long-task pool that wait for the
// platform, check the build and connect both streams under one new session id. Every
// stream change of a task is preceded by a stale check under the lock; an exception in a
// task is logged and fails both streams with a reason.
#pragma once

#include "Core/Thread/SynchronizedQueue.h"
#include "Network/Stream/NetworkStreams.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ke::studio {

class Client;

// What the streams and the connect task tell the frame thread (Client::ProcessConnectionEvents).
struct ClientConnectionEvent {
  uint32_t kind = 0;   // 0 a stream signal or a local status message, 1 a UI stream state change
  uint32_t signal = 0; // kind 0: the stream's state signal
  uint64_t state = 0;  // kind 1: the new client state
  std::optional<network::StatusMessage> status;
  uint64_t generation = 0;
};
using ClientConnectionEvents = SynchronizedQueue<ClientConnectionEvent>;

class ConnectTasks {
public:
  // The connect task's own error status code; no protocol message uses it.
  static constexpr uint16_t kStatusCode = 12;

  // Tests: replaces the platform step of the task (true: ready, with the address filled
  // in; false: not ready with the error text) and throws from inside the task.
  struct PlatformAnswer {
    bool ready = false;
    std::string error;
    std::string status;
  };
  using PlatformStep = std::function<PlatformAnswer(const std::string& plexaUrl)>;
  void SetPlatformStep(PlatformStep step) { mPlatformStep = std::move(step); }

  explicit ConnectTasks(Client& client) : mClient(client) {}

  // A new attempt (every older one is stale from here on), and its generation.
  uint64_t NewGeneration() { return ++mGeneration; }
  uint64_t GetGeneration() const { return mGeneration.load(); }
  void ClearCancel() { mCancel = false; }
  // The running attempt ends at its next check.
  void Cancel()
  {
    ++mGeneration;
    mCancel = true;
  }
  bool IsStale(uint64_t generation) const { return generation != mGeneration.load() || mCancel.load(); }
  // Held by every change of the streams' configuration.
  std::mutex& GetStreamConfigLock() { return mStreamConfigLock; }

  // Runs the attempt of generation on the long-task pool.
  void Start(uint64_t generation, std::string plexaUrl, bool usePlatform, network::ClientStream::SetupFunction setup);
  // Waits for the tasks started so far (tests, shut-down).
  void Wait();
  static void SetBothStates(network::ClientConnectionState state);

private:
  void Run(uint64_t generation, std::string plexaUrl, bool usePlatform, network::ClientStream::SetupFunction voxelSetup,
           network::ClientStream::SetupFunction uiSetup);
  PlatformAnswer WaitForPlatformServer(uint64_t generation, const std::string& plexaUrl);

  Client& mClient;
  std::atomic<uint64_t> mGeneration{0};
  std::atomic<bool> mCancel{false};
  std::mutex mStreamConfigLock;
  PlatformStep mPlatformStep;
  std::mutex mTaskLock;
  std::vector<std::future<void>> mTasks;
};

} // namespace ke::studio
