// World links and the pending hand-off, a part the client owns: whether a world waits to
// be opened, the listeners told of every link stored to open, and the poll that asks the
// platform every two seconds whether the signed-in user handed a world to this device.
// The poll's request runs on the long-task pool and its result waits in the hand-off
// queue for the frame thread; everything else is the frame thread's.
#pragma once

#include "Core/Thread/SynchronizedQueue.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::studio {

class Client;

class WorldLinks {
public:
  struct HandoffResult {
    bool pending = false;
    std::string plexaUrl;
    std::string code;
  };
  using HandoffQueue = SynchronizedQueue<HandoffResult>;
  using Clock = std::function<double()>;
  using HandoffRequest = std::function<HandoffResult(const std::string& platformBase, const std::string& token)>;
  using Listener = std::function<void(const std::string&)>;

  explicit WorldLinks(Client& client);
  // Stops the result queue, then waits for the requests still running (shut-down).
  void StopResults();
  void WaitForTasks();

  // A platform link's world URL (else the URL trimmed) cut before its query or fragment,
  // without trailing '/': two links name the same world when their keys are equal.
  static std::string WorldUrlKey(const std::string& url);
  // The pending-open flag that LoadPlexaByURL and a stored link set and
  // TakePendingWorldOpen consumes.
  void SetPendingWorldOpen(bool pending) { mPendingWorldOpen = pending; }
  bool IsWorldOpenPending() const { return mPendingWorldOpen; }
  // True when the pending world opens now; a different world than the one loaded in this
  // session is refused instead.
  bool TakePendingWorldOpen();
  // Listeners are called in registration order with every link stored to open.
  void AddWorldLinkListener(Listener listener) { mWorldLinkListeners.push_back(std::move(listener)); }
  void TellListeners(const std::string& link) const;

  // The each-update form: checks the conditions, reads the stored token, starts the request.
  void PollPendingHandoff();
  void PollPendingHandoff(const std::string& platformBase, const std::string& accessToken);
  void ProcessPendingHandoffResults();
  std::shared_ptr<HandoffQueue> GetHandoffResults() const { return mHandoffResults; }
  // Tests: wall clock of the hand-off poll, and a stand-in for the platform request.
  void SetWallClock(Clock clock) { mWallClock = std::move(clock); }
  void SetHandoffRequest(HandoffRequest request) { mHandoffRequest = std::move(request); }

private:
  Client& mClient;
  std::shared_ptr<HandoffQueue> mHandoffResults;
  bool mPendingWorldOpen = false;
  double mHandoffDue = 0.0;
  std::string mLastPolledToken;
  double mSameTokenUntil = 0.0;
  bool mPollInFlight = false;
  Clock mWallClock;
  HandoffRequest mHandoffRequest;
  std::vector<Listener> mWorldLinkListeners;
  std::mutex mTaskLock;
  std::vector<std::future<void>> mHandoffTasks;
};

} // namespace ke::studio
