/*
 * Gathers connects, losses and received messages under one lock until Take hands them over as a
 * single batch. Messages are tallied per client against a count and a byte cap. A handshake
 * presence id waits for the Take that reports its client connected, so it must be set before that
 * call.
 */
#include "ConnectionInbox.h"

namespace ke::studio {

void ConnectionInbox::AddConnected(uint64_t clientId)
{
  std::lock_guard lock(mLock);
  mNewlyConnectedIds.push_back(clientId);
}

void ConnectionInbox::AddLost(uint64_t clientId)
{
  std::lock_guard lock(mLock);
  mLostIds.push_back(clientId);
}

void ConnectionInbox::SetHandshakePresence(uint64_t clientId, const std::string& presenceId)
{
  std::lock_guard lock(mLock);
  if (!presenceId.empty()) mHandshakePresenceIds[clientId] = presenceId;
  else mHandshakePresenceIds.erase(clientId);
}

void ConnectionInbox::AddMessage(ReceivedMessage message)
{
  const size_t n = message.payload.data.size();
  std::lock_guard lock(mLock);
  QueuedShare& share = mReceivedShares[message.clientId];
  if (share.count == SIZE_MAX) return; // already over its limit this frame
  if (share.count + 1 > kMaxQueuedMessages || share.bytes + n > kMaxQueuedBytes) {
    // SIZE_MAX marks the client as overflowed, so its id is reported once per Take; messages it
    // queued earlier are still delivered.
    share.count = SIZE_MAX;
    mOverflowedIds.push_back(message.clientId);
    return;
  }
  ++share.count;
  share.bytes += n;
  mReceivedMessages.push_back(std::move(message));
}

ConnectionInbox::Handover ConnectionInbox::Take(std::vector<ReceivedMessage>& messages)
{
  Handover out;
  std::lock_guard lock(mLock);
  out.lost.swap(mLostIds);
  out.connected.swap(mNewlyConnectedIds);
  out.overflowed.swap(mOverflowedIds);
  for (uint64_t id : out.connected) {
    auto it = mHandshakePresenceIds.find(id);
    if (it != mHandshakePresenceIds.end()) {
      out.presence[id] = std::move(it->second);
      mHandshakePresenceIds.erase(it);
    }
  }
  // Runs after the loop above, so a client both connected and lost in one batch still has its
  // presence id handed over.
  for (uint64_t id : out.lost) mHandshakePresenceIds.erase(id);
  messages.reserve(messages.size() + mReceivedMessages.size());
  for (ReceivedMessage& m : mReceivedMessages) messages.push_back(std::move(m));
  mReceivedMessages.clear();
  // Also lifts the overflow marks, giving each client a full allowance for the next batch.
  mReceivedShares.clear();
  return out;
}

void ConnectionInbox::ClearHandshakePresence()
{
  std::lock_guard lock(mLock);
  mHandshakePresenceIds.clear();
}

} // namespace ke::studio
