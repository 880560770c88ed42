// The server's link to the online platform: analytics events (queued, batched, posted
// with retries and back-off) and the heartbeat of the connected-client count. Both post
// on threads of their own and touch only copies and state shared with the server, so a
// slow endpoint never holds up a frame; shut-down cancels a running post, wakes a back-off
// wait and waits briefly for the sender.
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ke::studio {

// Endpoints and the internal key, from the environment once per process (tests build
// their own). The key goes only over https or to loopback: with a key and any other
// endpoint, analytics and heartbeat stay off with one warning.
struct PlatformConfig
{
  std::string analyticsUrl; // "NB_PLATFORM_ANALYTICS_URL"
  std::string heartbeatUrl; // "NB_PLATFORM_HEARTBEAT_URL"
  std::string apiKey;       // "NB_PLATFORM_INTERNAL_API_KEY", never logged
  double heartbeatPeriod = 30.0;

  static const PlatformConfig& FromEnvironment();
  // Empties an endpoint the key may not travel to, with one warning; one line when
  // neither endpoint is left.
  void ApplySafeForms();
  static bool IsSafeEndpoint(const std::string& url);
};

// "NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS" worked out: 30 s when unset, invalid, negative or
// not finite; 0 disables; else clamped to 5..120. Logs as it decides.
double NbPlatformHeartbeatPeriodSeconds(const char* text);

struct AnalyticsEvent
{
  std::string sourceEventId;
  std::string name;
  std::string presenceId;
  std::string properties; // compact JSON
};

struct AnalyticsCounters
{
  uint64_t accepted = 0, retries = 0, permanentRejected = 0, queueFullDrops = 0, missingIdentityDrops = 0;
};

// The script properties table as compact JSON, bounded by the event limits; throws the
// script error texts.
std::string AnalyticsPropertiesToJson(lua_State* L, int index);
std::string AnalyticsEventJson(const AnalyticsEvent& event);

class ServerAnalytics {
public:
  static constexpr size_t kMaxQueue = 512;
  static constexpr size_t kMaxBatchEvents = 25;
  static constexpr size_t kMaxBatchBytes = 65536;
  static constexpr size_t kMaxNameBytes = 128;
  static constexpr size_t kMaxJsonBytes = 16384;
  static constexpr int32_t kMaxAttempt = 16;
  static constexpr long kRequestTimeoutMs = 15000;

  ServerAnalytics(std::string url, std::string apiKey);
  ~ServerAnalytics();
  bool IsOn() const { return !mUrl.empty() && !mKey.empty(); }

  // Name check, JSON check and queueing (frame thread); throws the script error texts.
  void Track(const std::string& name, const std::string& presenceId, const std::string& propertiesJson);
  void NoteMissingIdentity(const std::string& name, uint64_t clientId);
  // Starts the front batch when none is in flight.
  void StartBatch();
  // Applies a finished post's result (frame thread); then starts the next batch.
  void Poll();
  // Cancels a running post, wakes its back-off wait, drops the queue and waits briefly.
  void Shutdown();

  struct Result
  {
    bool ok = false;
    int32_t status = 0;
    std::string body;
    std::string error;
  };
  // Exposed for tests: how a result changes the queue and counters.
  void OnBatchFinished(const Result& result, size_t count);
  AnalyticsCounters GetCounters() const;
  size_t GetQueueSize() const;
  bool IsInFlight() const;
  static double BackoffSeconds(int32_t attempt);

private:
  struct Shared;
  std::string mUrl;
  std::string mKey;
  std::shared_ptr<Shared> mShared;
  std::deque<AnalyticsEvent> mQueue;
  bool mInFlight = false;
  int32_t mAttempt = 0;
  size_t mBatchCount = 0;
  AnalyticsCounters mCounters;
  mutable std::mutex mMutex;
  std::thread mWorker;
};

class ServerHeartbeat {
public:
  static constexpr long kRequestTimeoutMs = 10000;

  ServerHeartbeat(std::string url, std::string apiKey, double period);
  ~ServerHeartbeat();
  bool IsOn() const { return !mUrl.empty(); }
  // Starts a post of the count now, or marks one pending when one is in flight (any thread).
  void Post(uint64_t clientCount);
  // A client connected or was lost (network thread): the next frame hook posts the count.
  void MarkPending();
  // The frame hook: a pending post first, else the periodic one when due.
  void Frame(double now, uint64_t clientCount);
  // Cancels a running post and waits up to `waitSeconds` for its thread.
  void Shutdown(double waitSeconds);
  bool IsInFlight() const;

private:
  struct Shared;
  std::string mUrl;
  std::string mKey;
  double mPeriod;
  double mNextTime = 0.0;
  std::shared_ptr<Shared> mShared;
};

} // namespace ke::studio
