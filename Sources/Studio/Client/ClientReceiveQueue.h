// The UI stream's received messages waiting for their turn, a part the client owns. Its
// thread rule: the stream's delivery thread stores (Store), the frame thread takes (Take)
// in id order; both go through the one lock here. The bytes waiting are capped: past the
// cap nothing more is stored and the frame thread's next Take reports the overflow.
#pragma once

#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ke::studio {

class ReceiveQueue {
public:
  static constexpr uint64_t kReceiveTableCap = 64ull << 20;
  // A missing id with later ones waiting is given up after this long.
  static constexpr double kMissingIdSeconds = 5.0;

  struct Message {
    NetMsgType type = NetMsgType::Binary;
    NetMsgTimestamps timestamps;
    XFile message;
  };

  // Delivery thread: keeps a message for its turn (a message whose turn is over is
  // dropped with a line; a repeat of a waiting id replaces it).
  void Store(const NetMsgTimestamps& timestamps, XFile& message, uint32_t id);
  // Frame thread: the next message in id order into `out` (empty data when none is due).
  // After kMissingIdSeconds of a missing id with later ones waiting, the nearest waiting
  // id is taken. False when the cap was passed: the table is emptied for the caller to
  // disconnect.
  bool Take(double now, Message& out);
  // A new connection: ids start at 0 again and nothing waits.
  void Reset();
  // Delivery thread: what the server sent elsewhere passed its own cap; the frame
  // thread's next Take reports the overflow as for this table.
  void MarkOverflow()
  {
    std::lock_guard<std::mutex> lock(mLock);
    mOverflow = true;
  }

  uint32_t GetNextTakeId()
  {
    std::lock_guard<std::mutex> lock(mLock);
    return mNextExpectedIndex;
  }
  size_t GetWaiting()
  {
    std::lock_guard<std::mutex> lock(mLock);
    return mReceived.size();
  }

private:
  std::mutex mLock;
  uint32_t mNextExpectedIndex = 0;
  std::unordered_map<uint32_t, Message> mReceived;
  uint64_t mReceivedBytes = 0;
  bool mOverflow = false;
  double mMissingIdSince = -1.0;
};

} // namespace ke::studio
