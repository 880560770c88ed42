// ke::network::ClientIdRegistry: the one process-wide table that gives every client one
// id on all the server ends it connects to. A client's streams present the same session
// id and ticket; the registry pairs them, and refuses a second connection of a session
// on the same stream or a session presented with another ticket. The server ends call
// in from their receiving threads.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke::network {

class ClientIdRegistry
{
public:
  static constexpr uint64_t kFailed = ~uint64_t(0);

  static ClientIdRegistry& Instance();

  ClientIdRegistry() = default;
  ClientIdRegistry(const ClientIdRegistry&) = delete;
  ClientIdRegistry& operator=(const ClientIdRegistry&) = delete;

  // streamName is the name of the server end that asks. kFailed when refused.
  uint64_t Acquire(const Guid& sessionId, const std::string& streamName, const std::string& ticket);
  void Release(const Guid& sessionId, const std::string& streamName);

private:
  struct SessionEntry
  {
    uint64_t clientId = 0;
    std::string ticket;
    std::vector<std::string> streamNames;
  };

  std::mutex mLock;
  std::unordered_map<Guid, SessionEntry> mSessions;
  uint64_t mNextClientId = 1;
};

} // namespace ke::network
