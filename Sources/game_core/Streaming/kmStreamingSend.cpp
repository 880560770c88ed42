// The send path: SendMessageTo picks the compressed twin where it pays, fills
// the header and assembles one frame per receiver; SendMsg hands a frame to
// the transport and keeps the message counter, the history and statistics.
#include "kmStreaming.h"
#include "kmStreamingText.h"

#include "Core/Log/KELog.h"
#include "Core/XFile.h"
#include "Core/Log/Log.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpServer.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <zstd.h>

namespace kmstreaming {

// Models a queue that drains at `rate` bytes per second and returns the new frame's expected wait
// in milliseconds. With rate 1000, lastSize 500, no backlog and 0.2 s passed, 300 bytes are left;
// a dataSize of 468 adds 500, giving 800 ms.
uint16_t SendVolume::Add(uint64_t dataSize, double now)
{
  const uint64_t size = dataSize + 32;
  const double drained = (now - time) * rate;
  const double left = double(lastSize) + double(backlog) - drained;
  const uint64_t fresh = left > 0.0 ? uint64_t(left) : 0;
  // A zero rate gives an infinite delay: clamp in floating point before it
  // becomes an integer.
  const double d = rate > 0.0 ? double(fresh + size) / rate : INFINITY;
  total += size;
  frames += 1;
  lastSize = size;
  backlog = fresh;
  time = now;
  delay = d;
  // The cap of 10000 keeps even an infinite delay within uint16_t; `delay` itself keeps the
  // uncapped seconds.
  const double ms = std::clamp(d * 1000.0, 0.0, 10000.0);
  return uint16_t(ms);
}

void _KmStreaming::PackFor(MsgHeader& header, const FlowControl::ConnectionRecord& r)
{
  FlowControl::PackStatusWord(header.fc_status_word, r.silence.state, r.silence.fraction, r.lag.transitDeviation,
                              r.lag.rawState, r.lag.fraction);
}

// Sends one message to the listed clients, or to the server when count is 0. The body is
// compressed once and shared, while the header is adjusted per receiver. Skipped clients are no
// error; a failed assembly returns -1 and leaves the remaining clients without the message.
int32_t _KmStreaming::SendMessageTo(const int32_t* clients, uint32_t count, int32_t type, uint32_t twin,
                                    const void* data, uint32_t dataSize, SendVolume* volume, bool tunnel)
{
  const bool renderList = type == RA_RENDER_LIST || type == RA_RENDER_COMPR_LIST;
  auto wanted = [&](int32_t c) {
    return !renderList || (c >= 0 && c < int32_t(kMaxClients) && mClients[c].renderListRequest);
  };
  // Saves the compression when the only receiver did not ask for render lists. In longer lists the
  // loop below tests each client.
  if (renderList && count == 1 && !wanted(clients[0])) return 0;

  MsgHeader header;
  header.sender_time_us = Now();
  // Read once, so receivers of one call share an index while SendMsg advances the counter for
  // each: three clients at counter 10 all get 10, and the next message starts at 13.
  header.sender_msg_idx = int64_t(mMsgCounter);
  header.msg_type = int16_t(type);
  header.send_queue_delay_ms = 0;
  InitMessageWord(header.fc_status_word);
  // Only data_size changes when compression succeeds; the hint keeps the raw size.
  header.data_size = header.uncompr_data_size_hint = dataSize;
  const void* body = data;

  if (twin != kNoTwin && dataSize >= 60 && mCCtx) {
    // Compression must save about a tenth to be used: 1000 bytes get a limit of 900. ZSTD reports
    // an error when the output does not fit, so poor compression normally ends in the error
    // branch.
    const uint32_t bound = uint32_t(float(dataSize) * 0.9f);
    if (msgComprBuff.Upsize(uint64_t(bound) + 1024, true, __FILE__, __LINE__, kStreamBufferWarnBytes) == 0 &&
        msgComprBuff.data) {
      const auto t0 = std::chrono::steady_clock::now();
      const size_t got = ZSTD_compressCCtx(mCCtx, msgComprBuff.data, bound, data, dataSize, mComprLevel);
      const int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      mComprTimeUs[0] += us;
      mComprTimeUs[1] += us;
      if (ZSTD_isError(got)) {
        // Logs once, then stays quiet until the thousandth failure after it.
        if (--mFailCountdown < 1) {
          mFailCountdown = 1000;
          gLog << "Warning: _KmStreaming::SendMessageTo: ZSTD compression failed with source data size=" << dataSize
               << " and max compressed data size=" << bound << ".\n";
        }
      } else if (got < 1 || got > bound) {
        if (--mPoorCountdown < 1) {
          mPoorCountdown = 1000;
          gLog << "_KmStreaming::SendMessageTo: Message " << GetMsgTypeName(type) << " compressed poorly from "
               << dataSize << "B to " << uint64_t(got) << "B (ratio="
               << FixedText(double(got) * 100.0 / double(dataSize), 1).c_str() << "%) - sending non-compressed.\n";
        }
      } else {
        // Type, size and body switch together and only on success; on the other paths the
        // untouched header and raw data go out.
        header.msg_type = int16_t(twin);
        header.data_size = uint32_t(got);
        body = msgComprBuff.data;
        ++mComprFrames;
        mComprRaw += dataSize;
        mComprOut += got;
        const int64_t ms = Now() / 1000;
        if (ms - mLastComprSummaryMs >= 10000) {
          mLastComprSummaryMs = ms;
          gLog << "SendMessageTo: " << mComprFrames << " msg (mostly RA_ACTION_COMPR_LIST) compressed " << mComprRaw
               << "B -> " << mComprOut << "B ("
               << FixedText(double(mComprOut) * 100.0 / double(mComprRaw), 1).c_str() << "%).\n";
        }
      }
    }
  }

  auto assemblyError = [&]() {
    gLog << "Error: _KmStreaming::SendMessageTo: Failed to assemble '" << GetMsgTypeName(header.msg_type)
         << "' message with size=" << header.data_size << "and uncompr. size hint=" << header.uncompr_data_size_hint
         << "\n";
  };
  auto sizeNote = [&](int32_t& countdown, int64_t size) {
    if (--countdown < 1) {
      countdown = 1000;
      gLog << GetMsgTypeName(header.msg_type) << " whole message size=" << size << " B)\n";
    }
  };

  // An empty list means the client side sending to its server, so the status comes from its own
  // record. SendMsg receives the uncompressed `type`, not the twin, and files the frame under it.
  if (count == 0) {
    PackFor(header, flowControl.mOwn);
    const int64_t size = AssembleMessage(header, body, msg_assembly_buff);
    if (size < 0) {
      assemblyError();
      return -1;
    }
    sizeNote(mServerSizeCountdown, size);
    SendMsg(flowControl.mRenderingFrameIdx, -1, Now(), type, msg_assembly_buff.data, uint64_t(size));
    return 0;
  }
  for (uint32_t k = 0; k < count; ++k) {
    const int32_t c = clients[k];
    if (c < 0 || c >= int32_t(kMaxClients) || !wanted(c)) continue;
    // The header is reused across receivers, so the status word has to be packed again for each
    // before assembly.
    PackFor(header, mClients[c].record);
    // One volume serves the whole list: each frame adds to the backlog, and later clients get
    // longer delays. Without a volume, or through the tunnel, the delay stays 0.
    if (!tunnel && volume) header.send_queue_delay_ms = volume->Add(header.data_size, double(Now()) * 1e-6);
    const int64_t size = AssembleMessage(header, body, msg_assembly_buff);
    if (size < 0) {
      assemblyError();
      return -1;
    }
    sizeNote(mClientSizeCountdown, size);
    if (tunnel)
      SendTunnel(uint32_t(c), type, msg_assembly_buff.data, uint64_t(size));
    else
      SendMsg(flowControl.mRenderingFrameIdx, c, Now(), type, msg_assembly_buff.data, uint64_t(size));
  }
  return 0;
}

// Client index -1 goes out over the client stream, others through the server. Frames without a
// usable route are dropped without an error.
void _KmStreaming::SendMsg(int64_t frameIdx, int32_t clientIdx, int64_t time, int32_t type, const void* frame,
                           uint64_t size)
{
  const bool text = type == DEBUG_TEXT_MESSAGE;
  if (!text && !mFirstSendChecked) {
    mFirstSendChecked = true;
    MsgHeader header;
    if (size >= sizeof(header)) std::memcpy(&header, frame, sizeof(header));
    if (header.sender_msg_idx != 0)
      KE_LOG_ERROR("The first message that's being sent from this sender has the wrong index {} instead of 0 - "
                   "clientCtxIdx is {}, messageType is {} (vs {}), messageSize {}",
                   header.sender_msg_idx, clientIdx, GetMsgTypeName(header.msg_type), GetMsgTypeName(type), size);
  }
  const ke::NetMsgType netType = text ? ke::NetMsgType::Text : ke::NetMsgType::Binary;
  if (clientIdx == -1) {
    if (mClientStream && mClientStream->GetState() == ke::network::ClientConnectionState::Connected) {
      if (!text) flowControl.mOwn.OnMessageSent(frameIdx, int64_t(mMsgCounter), time, size, uint32_t(type));
      mClientStream->SendMsg(netType, ke::network::MessagePriority::Streaming, ke::XFile(frame, size_t(size)));
      ke::KELog::AddValue("KmClient/Messages Sent", 1);
      ke::KELog::AddValue("KmClient/Data Size Sent", float(size));
      ke::KELog::AddFrameValue("KmClient/Messages Sent per Sec", 1);
      ke::KELog::AddFrameValue("KmClient/Data Size Sent per Sec", float(size));
      ke::KELog::AddFrameValue("KmClient/Data Size Sent per Sec * 8", float(size * 8));
    }
  } else if (mServer && clientIdx >= 0 && clientIdx < int32_t(kMaxClients)) {
    if (!text) {
      // The server notes the frame twice: in its own record, which covers all clients, and in the
      // receiving client's.
      flowControl.mOwn.OnMessageSent(frameIdx, int64_t(mMsgCounter), time, size, uint32_t(type));
      mClients[clientIdx].record.OnMessageSent(frameIdx, int64_t(mMsgCounter), time, size, uint32_t(type));
    }
    mServer->SendMsg(mClients[clientIdx].gid, netType, ke::network::MessagePriority::Streaming,
                     ke::XFile(frame, size_t(size)));
    ke::KELog::AddValue("KmServer/Messages Sent", 1);
    ke::KELog::AddValue("KmServer/Data Size Sent", float(size));
    ke::KELog::AddFrameValue("KmServer/Messages Sent per Sec", 1);
    ke::KELog::AddFrameValue("KmServer/Data Size Sent per Sec", float(size));
  }
  // A frame dropped for want of a connection still uses up an index. Text does not, as it carries
  // no header to hold one.
  if (!text) ++mMsgCounter;
}

// Wraps a finished frame in a prefix of marker, counter, time, type and size for the main stream.
// It counts with the client's own tunnelFrames, starting from its present value, and leaves
// mMsgCounter alone.
void _KmStreaming::SendTunnel(uint32_t clientIdx, int32_t type, const void* frame, uint64_t size)
{
  ClientCtx& c = mClients[clientIdx];
  ke::XFile message;
  const uint32_t counter = uint32_t(c.tunnelFrames);
  const uint64_t now = uint64_t(Now());
  message.Write(kTunnelMarker);
  message.Write(counter);
  message.Write(now);
  message.Write(int32_t(type));
  message.Write(uint32_t(size));
  message.WriteRaw(frame, size_t(size));
  c.tunnelFrames += 1;
  c.tunnelBytes += size;
  // The main stream's per-client send, never stamped with the UI sender's id.
  if (mMainServer)
    mMainServer->SendMsg(c.gid, ke::NetMsgType::Binary, ke::network::MessagePriority::Sync, std::move(message));
}

// Sends the bare characters with no header or terminating zero; the receiver gets the length from
// the message size.
void _KmStreaming::SendDebugTextMessage(int32_t clientIdx, const std::string& text, bool log, bool legacyLog)
{
  const int64_t now = Now();
  if (log) KE_LOG_INFO("_KmStreaming::SendDebugTextMessage: '{}'", text);
  if (legacyLog) gLog << "_KmStreaming::SendDebugTextMessage: '" << text.c_str() << "'\n";
  SendMsg(flowControl.mRenderingFrameIdx, clientIdx, now, DEBUG_TEXT_MESSAGE, text.data(), text.size());
}

int32_t _KmStreaming::SendInitialServerInfo(const int32_t* clients, uint32_t count)
{
  if (!mServer) return -1;
  // Must be caught here, because SendMessageTo takes a count of 0 as a message to the server.
  if (count < 1) return 0;
  // The mode is only reported; it is still sent as it stands.
  if (mServerModes[1] == 1)
    KE_LOG_ERROR("_KmStreaming::SendInitialServerInfo: Cannot propagate SibRAGroupingMode::GROUP_2x2x2 to client, "
                 "only modes `DISABLED` and `GROUP_4x2x2` are supported");
  uint32_t body[2] = {mServerModes[0], mServerModes[1]};
  SendMessageTo(clients, count, INITIAL_SERVER_INFO, kNoTwin, body, 8, nullptr, false);
  return 0;
}

} // namespace kmstreaming
