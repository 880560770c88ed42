// What the UI stream's receiving thread hands to the server's frame thread, a part the
// Server owns: the connections made and lost, the presence ids their ticket checks gave,
// and the messages received since the last hand-over, with each client's share of them.
// A client past either limit in one hand-over gets no more messages queued and is listed
// as overflowed. Both threads call it; every member is under its one lock.
#pragma once

#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke::studio {

// One message taken from the UI stream, queued by the receiving thread.
struct ReceivedMessage {
  uint64_t clientId = 0;
  XFile payload;
  int32_t type = 0; // network message type: 2 data, 4 acknowledgment
  NetMsgTimestamps header;
  uint32_t index = 0; // read from bytes 4-7 by the receive pass
  bool indexRead = false;
  bool processed = false;
};

class ConnectionInbox {
public:
  // Past either limit a client's queued messages are dropped and the client is
  // flagged to disconnect: a peer that floods cannot grow the server without bound.
  static constexpr size_t kMaxQueuedMessages = 4096;
  static constexpr uint64_t kMaxQueuedBytes = 64ull << 20;

  // Receiving thread.
  void AddConnected(uint64_t clientId);
  void AddLost(uint64_t clientId);
  // The presence id a handshake's ticket check gave; empty: none (a stale one is dropped).
  void SetHandshakePresence(uint64_t clientId, const std::string& presenceId);
  void AddMessage(ReceivedMessage message);

  // Frame thread: everything queued since the last hand-over.
  struct Handover {
    std::vector<uint64_t> lost;
    std::vector<uint64_t> connected;
    std::vector<uint64_t> overflowed;
    // The presence ids of the connected clients that have one.
    std::unordered_map<uint64_t, std::string> presence;
  };
  // The queued messages are appended to `messages`.
  Handover Take(std::vector<ReceivedMessage>& messages);
  void ClearHandshakePresence();

private:
  struct QueuedShare {
    size_t count = 0;
    uint64_t bytes = 0;
  };
  std::mutex mLock;
  std::vector<uint64_t> mNewlyConnectedIds;
  std::vector<uint64_t> mLostIds;
  std::unordered_map<uint64_t, std::string> mHandshakePresenceIds;
  std::vector<ReceivedMessage> mReceivedMessages;
  std::unordered_map<uint64_t, QueuedShare> mReceivedShares; // since the last hand-over
  std::vector<uint64_t> mOverflowedIds;
};

} // namespace ke::studio
