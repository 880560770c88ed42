/*
 * Limits lines by a window that opens with a message, not on a clock tick, so the summary of a
 * burst waits for the next unreadable message.
 */
#include "BadMessageLog.h"

#include "Core/Log/Log.h"
#include "Studio/Client/Common/UIStreamMessage.h"

namespace ke::studio {

namespace {
// At most this many unreadable-message lines per second; the rest are counted.
constexpr uint32_t kLinesPerSecond = 8;
} // namespace

void BadMessageLog::Log(double now, uint64_t clientId, uint16_t chunk, const char* text)
{
  // With 20 messages in one window, 8 are logged and 12 counted; the first message a second or
  // more after its start reports the 12.
  if (now - mWindowStart >= 1.0) {
    if (mSuppressed > 0)
      KE_LOG_ERROR("Server::ProcessMessage: {} more unreadable messages in the last second ({})", mSuppressed,
                   "not logged");
    mWindowStart = now;
    mLines = 0;
    mSuppressed = 0;
  }
  if (mLines >= kLinesPerSecond) {
    ++mSuppressed;
    return;
  }
  ++mLines;
  KE_LOG_ERROR("Server::ProcessMessage: message from client {} ends in chunk {} ({})", clientId,
               UIBufferChunk::GetName(chunk), text);
}

} // namespace ke::studio
