/*
 * Keeps one entry per session under a single lock. Acquire adds a stream name to the entry and
 * Release takes it out; the entry, with its client id and ticket, lives as long as one name
 * remains.
 */
#include "ClientIdRegistry.h"

#include "Protocol.h"

#include "Core/Log/Log.h"

#include <algorithm>

namespace ke::network {

ClientIdRegistry& ClientIdRegistry::Instance()
{
  static ClientIdRegistry registry;
  return registry;
}

uint64_t ClientIdRegistry::Acquire(const Guid& sessionId, const std::string& streamName, const std::string& ticket)
{
  std::lock_guard lock(mLock);
  // A client without a session cannot be paired: each of its streams is a client of its own.
  if (sessionId.IsEmpty()) return mNextClientId++;
  const auto it = mSessions.find(sessionId);
  if (it == mSessions.end()) {
    // The first stream of a session might get id 1; its second stream then gets 1 again from the
    // entry, while a sessionless client in between took 2.
    const uint64_t id = mNextClientId++;
    mSessions.emplace(sessionId, SessionEntry{id, ticket, {streamName}});
    return id;
  }
  SessionEntry& entry = it->second;
  if (std::find(entry.streamNames.begin(), entry.streamNames.end(), streamName) != entry.streamNames.end()) {
    KE_LOG_WARN("ClientIdRegistry: stream '{}' is already bound to session {} (client {}), refusing", streamName,
                SessionIdForLog(sessionId), entry.clientId);
    return kFailed;
  }
  if (entry.ticket != ticket) {
    KE_LOG_WARN("ClientIdRegistry: stream '{}' presented session {} (client {}) with a different ticket, refusing",
                streamName, SessionIdForLog(sessionId), entry.clientId);
    return kFailed;
  }
  entry.streamNames.push_back(streamName);
  return entry.clientId;
}

void ClientIdRegistry::Release(const Guid& sessionId, const std::string& streamName)
{
  std::lock_guard lock(mLock);
  if (sessionId.IsEmpty()) return;
  const auto it = mSessions.find(sessionId);
  if (it == mSessions.end()) return;
  auto& names = it->second.streamNames;
  names.erase(std::remove(names.begin(), names.end(), streamName), names.end());
  // With its last name gone the session is forgotten: the same session id acquired later gets a
  // new client id and may bring another ticket.
  if (names.empty()) mSessions.erase(it);
}

} // namespace ke::network
