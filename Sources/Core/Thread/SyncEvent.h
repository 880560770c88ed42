// ke::SyncEvent: a reusable rendezvous for a fixed number of parties; the
// party whose arrival completes a cycle gets true. Blocking waiters sleep on a
// condition variable, spinning ones yield between looks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ke {

class SyncEvent {
public:
  SyncEvent(uint64_t partyCount, bool blocking);
  bool Wait();

private:
  const uint64_t mPartyCount;
  uint64_t mMissing;
  uint64_t mGeneration = 0;
  std::mutex mMutex;
  std::condition_variable mCondition;
  const bool mBlocking;
};

} // namespace ke
