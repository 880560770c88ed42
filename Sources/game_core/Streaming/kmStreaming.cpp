/*
 * Frames, checks and decompresses the streaming messages and runs one streaming step per call for
 * a server or a client. DoServerClientStreaming checks the frame index, then takes one of two
 * paths: the server refreshes its client contexts, ingests, updates flow control, sends and
 * disconnects, while the client ingests, updates the controls of its own connection and sends.
 * Clients live in a fixed array of contexts, and the renderer and the sending calls address them
 * by context index, not by client id. The connected, fresh and disconnected lists are rebuilt in
 * each server step. Release drops the network pointers, buffers and zstd contexts.
 */
#include "kmStreaming.h"
#include "kmStreamingText.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpServer.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendScan.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cstring>
#include <zstd.h>

namespace kmstreaming {

namespace {

// Indexed by type + 1, so that type -1 has the first entry. The order must follow the type values;
// the null entry is a type without a name, which GetMsgTypeName reports as unknown.
const char* const kTypeNames[MSG_TYPE_COUNT + 1] = {
    "INVALID", "DUMMY", "PING", "PING_RETURN", "THROUGHPUT_TEST_NOISE", "CAMERA_INFO", "INTERACTION_COMMANDS",
    nullptr, "CLIENT_COMMANDS", "PLAYER_LOD_PRIORITY_BUBBLE", "PLAYER_LOD_PRIORITY_BUBBLE_COMPR", "CAMERA_STATE",
    "RA_UNCOMPR_DATA", "RA_COMPR_DATA", "RA_REMOVE_LIST", "RA_REMOVE_COMPR_LIST", "RA_RENDER_LIST",
    "RA_RENDER_COMPR_LIST", "RA_MARK_EMPTY_LIST", "RA_MARK_EMPTY_COMPR_LIST", "RA_UNMARK_EMPTY_LIST",
    "RA_UNMARK_EMPTY_COMPR_LIST", "RA_MARK_NOSURF_LIST", "RA_MARK_NOSURF_COMPR_LIST", "RA_UNMARK_NOSURF_LIST",
    "RA_UNMARK_NOSURF_COMPR_LIST", "FRAME_COMPLETED", "RA_ACTION_LIST", "RA_ACTION_COMPR_LIST", "REND_SOURCE_INFO",
    "REND_SOURCE_INFO_COMPR", "REND_ENTITY_INFO", "REND_ENTITY_INFO_COMPR", "REND_ENTITY_TRANSF",
    "REND_ENTITY_TRANSF_COMPR", "REND_ENTITY_TRANSF_PT", "REND_ENTITY_TRANSF_PT_COMPR", "REND_ENTITY_DYNAMICS",
    "REND_ENTITY_DYNAMICS_COMPR", "REND_ENTITY_DYNAMICS_PT", "REND_ENTITY_DYNAMICS_PT_COMPR", "INITIAL_SERVER_INFO",
    "DEBUG_TEXT_MESSAGE"};

// The raw type of a compressed twin (itself for a raw type).
int32_t RawOf(int32_t type)
{
  // These two twins directly follow their raw type but lie outside the ranges below, so they are
  // tested by name.
  if (type == INTERACTION_COMMANDS_TWIN || type == PLAYER_LOD_PRIORITY_BUBBLE_COMPR) return type - 1;
  // In this range raw types are odd and their twins even. FRAME_COMPLETED, which has no twin,
  // shifts the numbering by one, so from RA_ACTION_LIST on the raw types are even and the twins
  // odd. A type inserted between them would break both this and GetMsgTypeTwin.
  if (type >= RA_REMOVE_COMPR_LIST && type <= RA_UNMARK_NOSURF_COMPR_LIST && type % 2 == 0) return type - 1;
  if (type >= RA_ACTION_COMPR_LIST && type <= REND_ENTITY_DYNAMICS_PT_COMPR && type % 2 == 1) return type - 1;
  return type;
}

} // namespace

// Puts a comma before each group of three digits: -1234567 becomes "-1,234,567".
std::string GroupedNumber(int64_t value)
{
  const bool negative = value < 0;
  // Adding 1 before negating keeps the smallest int64 from overflowing; the 1 comes back in
  // unsigned arithmetic. For -5 this is 4 + 1.
  std::string digits = std::to_string(negative ? -(value + 1) + uint64_t(1) : uint64_t(value));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The comma goes where the digits left are a multiple of three. In 1234567 that is at i = 1
    // and i = 4; the test of i prevents a leading comma in 123.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string FixedText(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

const char* GetMsgTypeName(int32_t type)
{
  if (type < -1 || type >= MSG_TYPE_COUNT) return "unknown type";
  const char* name = kTypeNames[type + 1];
  return name ? name : "unknown type";
}

// The reverse of RawOf: gives the compressed twin of a raw type, and kNoTwin for twins themselves
// and for types without one. The parity tests must agree with those in RawOf.
uint32_t GetMsgTypeTwin(int32_t type)
{
  switch (type) {
  case INTERACTION_COMMANDS:
  case PLAYER_LOD_PRIORITY_BUBBLE:
    return uint32_t(type + 1);
  default:
    break;
  }
  if (type >= RA_REMOVE_LIST && type <= RA_UNMARK_NOSURF_LIST && type % 2 == 1) return uint32_t(type + 1);
  if (type >= RA_ACTION_LIST && type <= REND_ENTITY_DYNAMICS_PT && type % 2 == 0) return uint32_t(type + 1);
  return kNoTwin;
}

// XORs the 32-bit words of the range and then a constant. One to three bytes left at the end are
// not included, and an empty range gives the constant itself. Sender and receiver must use the
// same function over the same span.
uint32_t FrameCheckWord(const void* bytes, uint64_t size)
{
  uint32_t x = 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i + 4 <= size; i += 4) {
    uint32_t w;
    // Copied rather than read through a pointer, because the bytes need not be aligned for a
    // 32-bit word.
    std::memcpy(&w, p + i, 4);
    x ^= w;
  }
  return x ^ 0x12345678u;
}

// A context that can't be created is logged and doesn't stop construction. The null mDCtx stays,
// and DecompressMessageData tests it on each call.
_KmStreaming::_KmStreaming()
{
  mClientLists.Reset();
  mPlayerBubble.ok = 0; // valid once the world driver has built it
  compressedRACache.Init(CompressedRACache::kMaxEntries);
  mCCtx = ZSTD_createCCtx();
  if (!mCCtx) {
    gLog << "_KmStreaming::_KmStreaming: Failed to create one-time-allocated ZSTD compression context - all messages "
            "will be sent uncompressed!\n";
    KE_LOG_ERROR("_KmStreaming::_KmStreaming: Failed to create one-time-allocated ZSTD compression context - all "
                 "messages will be sent uncompressed!");
  }
  mDCtx = ZSTD_createDCtx();
  if (!mDCtx) {
    gLog << "_KmStreaming::_KmStreaming: Failed to create one-time-allocated ZSTD decompression context.\n";
    KE_LOG_CRITICAL("_KmStreaming::_KmStreaming: Failed to create one-time-allocated ZSTD decompression context - "
                    "can't receive compressed messages (not a problem if none are like that, but what if?");
  }
  mClock.Restart();
}

_KmStreaming::~_KmStreaming() { Release(); }

// Built on the first call; C++ makes that construction happen once even if several threads arrive
// together.
_KmStreaming& _KmStreaming::Instance()
{
  static _KmStreaming object;
  return object;
}

MessageLoader& _KmStreaming::Loader()
{
  static MessageLoader loader(0);
  return loader;
}

// Writes the header, the data, any padding and the check word into buffer and returns the frame's
// size, or -1 when the buffer can't be grown. data is not read when data_size is 0.
int64_t _KmStreaming::AssembleMessage(const MsgHeader& header, const void* data, StreamBuffer& buffer)
{
  // A large message is still assembled. The starred banner is printed once per object, the log
  // warning each time.
  if (header.data_size > kAssembleWarnBytes) {
    const char* name = GetMsgTypeName(header.msg_type);
    if (!mWarnedAssemble) {
      mWarnedAssemble = true;
      const std::string stars(108, '*');
      gLog << stars.c_str() << "\n"
           << "Warning: _KmStreaming::AssembleMessage: Assembling message " << name
           << " with data size=" << header.data_size << "B - seems a bit too large!\n"
           << stars.c_str();
    }
    KE_LOG_WARN("_KmStreaming::AssembleMessage: Assembling message {} with data size={}B - seems a bit too large!", name,
                header.data_size);
  }
  const uint64_t size = FrameSize(header.data_size);
  if (buffer.Upsize(size, true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 || !buffer.data) return -1;
  auto* out = reinterpret_cast<uint8_t*>(buffer.data);
  // Zeroes the tail before the copies, so that padding has a fixed value for the check word and
  // data that reaches into the tail is not wiped.
  std::memset(out + size - 8, 0, 8);
  std::memcpy(out, &header, sizeof(header));
  if (header.data_size) std::memcpy(out + sizeof(header), data, header.data_size);
  // Covers all but the last four bytes, where the word itself goes. CheckArrivedFrame uses the
  // same span.
  const uint32_t check = FrameCheckWord(out, size - 4);
  std::memcpy(out + size - 4, &check, 4);
  return int64_t(size);
}

// The largest uncompressed payload accepted for a type; a twin shares the limit of its raw type.
// Lists are limited by entries times bytes per entry: with mListEntryLimit at 1000, RA_REMOVE_LIST
// allows 24000 bytes. Types not listed give 0, which makes CheckDecompressionHint refuse any hint
// for them.
uint64_t _KmStreaming::MaxDataSize(int32_t type) const
{
  const uint64_t lim = mListEntryLimit;
  switch (RawOf(type)) {
  case CAMERA_INFO: return 152;
  case INTERACTION_COMMANDS: return 12304;
  case CLIENT_COMMANDS: return 72;
  case PLAYER_LOD_PRIORITY_BUBBLE: return 560;
  case INITIAL_SERVER_INFO: return 8;
  case FRAME_COMPLETED: return 24;
  case RA_UNCOMPR_DATA:
  case RA_COMPR_DATA: return mRADataLimit;
  case RA_REMOVE_LIST:
  case RA_RENDER_LIST:
  case RA_MARK_EMPTY_LIST:
  case RA_UNMARK_EMPTY_LIST:
  case RA_MARK_NOSURF_LIST:
  case RA_UNMARK_NOSURF_LIST: return lim * 24;
  case RA_ACTION_LIST:
  case REND_SOURCE_INFO: return lim * 32;
  case REND_ENTITY_INFO: return lim * 64;
  case REND_ENTITY_TRANSF:
  case REND_ENTITY_TRANSF_PT: return lim * 76;
  case REND_ENTITY_DYNAMICS:
  case REND_ENTITY_DYNAMICS_PT: return lim * 176;
  default: return 0;
  }
}

// Tests a stated uncompressed size before it is used to size a buffer: first against the type's
// limit, then against the size recorded in the zstd frame. Both must hold.
bool _KmStreaming::CheckDecompressionHint(int32_t type, const void* data, uint64_t compressedSize,
                                          uint64_t hint) const
{
  const uint64_t most = MaxDataSize(type);
  if (hint == 0 || hint > most) {
    KE_LOG_ERROR("_KmStreaming::CheckDecompressionHint: size hint out of range ({}B for {}, at most {}B)", hint,
                 GetMsgTypeName(type), most);
    return false;
  }
  // Null data gives 0, which can't equal a hint that passed the test above. When zstd finds no
  // size or no valid frame, it returns one of the two highest 64-bit values, which also differ
  // from a hint in any usual range.
  const unsigned long long declared = data ? ZSTD_getFrameContentSize(data, size_t(compressedSize)) : 0;
  if (declared != hint) {
    KE_LOG_ERROR("_KmStreaming::CheckDecompressionHint: size hint differs from the compressed data ({}B for {})", hint,
                 GetMsgTypeName(type));
    return false;
  }
  return true;
}

// The order of the tests matters: the length is checked before the header is read, and the
// header's data size must account for the whole frame before the last four bytes are taken as its
// check word.
bool _KmStreaming::CheckArrivedFrame(const void* bytes, uint64_t size)
{
  if (!bytes || size < kFrameOverhead) {
    KE_LOG_ERROR("_KmStreaming::CheckArrivedFrame: frame too short ({}B)", size);
    return false;
  }
  MsgHeader header;
  // The received bytes may not be aligned for a MsgHeader, so it is copied out.
  std::memcpy(&header, bytes, sizeof(header));
  if (FrameSize(header.data_size) != size) {
    KE_LOG_ERROR("_KmStreaming::CheckArrivedFrame: frame size does not match its data size ({}B, data {}B)", size,
                 header.data_size);
    return false;
  }
  uint32_t check;
  std::memcpy(&check, static_cast<const uint8_t*>(bytes) + size - 4, 4);
  if (FrameCheckWord(bytes, size - 4) != check) {
    KE_LOG_ERROR("_KmStreaming::CheckArrivedFrame: wrong check word ({})", GetMsgTypeName(header.msg_type));
    return false;
  }
  return true;
}

// Returns 0 with the decoded bytes in out.data, or -1 after logging the reason. Success requires
// exactly uncompressedSize bytes, so the caller needs the true size beforehand.
int32_t _KmStreaming::DecompressMessageData(const void* data, uint64_t compressedSize, uint64_t uncompressedSize,
                                            StreamBuffer& out)
{
  if (!mDCtx) {
    gLog << "_KmStreaming::DecompressMessageData: ZSTD decompression context not ready - can't decompress message.\n";
    KE_LOG_ERROR("_KmStreaming::DecompressMessageData: ZSTD decompression context not ready - can't decompress "
                 "message");
    return -1;
  }
  out.used = 0;
  if (out.Upsize(uncompressedSize + 128, true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 || !out.data) {
    gLog << "_KmStreaming::DecompressMessageData: Failed to upsize helper buffer for decompressed data to approx "
         << uncompressedSize << "B.\n";
    KE_LOG_ERROR("_KmStreaming::DecompressMessageData: Failed to upsize helper buffer for decompressed data to approx "
                 "{}B.",
                 uncompressedSize);
    return -1;
  }
  // The capacity given is uncompressedSize, not the larger buffer, so a payload that decodes to
  // more fails here instead of running into the extra 128 bytes.
  const size_t got = ZSTD_decompressDCtx(mDCtx, out.data, size_t(uncompressedSize), data, size_t(compressedSize));
  if (ZSTD_isError(got)) {
    gLog << "_KmStreamingDecompress: Failed to decompress ZSTD compressed message data of size " << compressedSize
         << "B (decompressed size should be " << uncompressedSize << "B).\n";
    KE_LOG_ERROR("_KmStreamingDecompress: Failed to decompress ZSTD compressed message data of size {}B (decompressed "
                 "size should be {}B)",
                 compressedSize, uncompressedSize);
    return -1;
  }
  // Catches the other case, a payload that decodes without error but to fewer bytes than stated.
  if (got != uncompressedSize) {
    gLog << "_KmStreaming::DecompressMessageData: Failed to decompress data properly - decoded size " << uint64_t(got)
         << "B doesn't match original uncompressed size " << uncompressedSize << "B.\n";
    KE_LOG_ERROR("_KmStreaming::DecompressMessageData: Failed to decompress data properly - decoded size {}B doesn't "
                 "match original uncompressed size {}B",
                 got, uncompressedSize);
    return -1;
  }
  return 0;
}

// An id with all bits set marks an empty entry, as it marks a free client context, and -1 stands
// for no context.
void _KmStreaming::ClientLists::Reset()
{
  for (List* l : {&disconnected, &fresh, &connected}) {
    l->count = 0;
    std::fill(std::begin(l->gids), std::end(l->gids), ~uint64_t(0));
    std::fill(std::begin(l->ctx), std::end(l->ctx), -1);
  }
}

// Returns -1 for an id that isn't connected and also for a connected client that got no context,
// so the result must be checked before it is used as an index.
int32_t _KmStreaming::ClientLists::FindConnectedClientCtx(uint64_t gid) const
{
  for (int32_t i = 0; i < connected.count; ++i)
    if (connected.gids[i] == gid) return connected.ctx[i];
  return -1;
}

void _KmStreaming::SetServerRenderModes(uint32_t pbrMode, uint32_t raGroupingMode)
{
  mServerModes[0] = pbrMode;
  mServerModes[1] = raGroupingMode;
}

void _KmStreaming::AddInitialServerInfoListener(InitialServerInfoListener listener)
{
  mInfoListeners.push_back(std::move(listener));
}

// Returns the client side to its starting state, so that the next connection doesn't go on with
// the last one's message counter, index tests, loader contents or server records.
void _KmStreaming::ResetClientSideState()
{
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mMsgCounter = 0;
  mFirstSendChecked = false;
  flowControl.mOwn.Reset();
  mMsgIdxTest.Reset();
  Loader().ReleaseAll();
  mServerRecords.clear();
  FreeBuffers();
  // What the last connection drew goes with it.
  (mRenderer ? mRenderer->Scene() : KERendVolume::RenderContext()).ClearDebugPrimitives();
}

// Takes no lock itself; ResetClientSideState and Release call it while holding mLock.
void _KmStreaming::FreeBuffers()
{
  for (StreamBuffer* b : {&msg_assembly_buff, &msgComprBuff, &msgDecomprBuff, &mTunnelBuff}) b->Free();
  msg_ordering_arr.Release();
  compressedRACache.Release();
  for (RAtomPosList& l : rast_to_render_arr) l.Release();
}

uint32_t _KmStreaming::GetClientCount() const
{
  uint32_t n = 0;
  for (const ClientCtx& c : mClients) n += c.IsLive();
  return n;
}

void _KmStreaming::Release()
{
  ++mReleaseCount;
  // What this run's voxel stream carried: a client's sent cameras and commands, as the
  // server's counts of those it used, tell whether any were lost on the way.
  if (mDataStats.sentCameraInfos || mDataStats.recvCameraInfos || mSentClientCommands || mUsedClientCommands)
    KE_LOG_INFO("_KmStreaming::Release: camera infos sent {}, received {}; client commands sent {}, used {}",
                mDataStats.sentCameraInfos, mDataStats.recvCameraInfos, mSentClientCommands, mUsedClientCommands);
  // alive is cleared under the token's own mutex, so a holder that tests it under that mutex can't
  // see it change halfway. The mutex is released before mLock is taken, so this method never holds
  // both.
  if (mToken) {
    std::lock_guard<std::recursive_mutex> lock(mToken->mutex);
    mToken->alive = false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mServer = nullptr;
    mClientStream = nullptr;
    FreeBuffers();
  }
  // Not made again in the process's run.
  ZSTD_freeCCtx(mCCtx);
  // The pointers are nulled after freeing. When Release is called directly and then again by the
  // destructor, zstd gets null, which its free functions accept.
  ZSTD_freeDCtx(mDCtx);
  mCCtx = nullptr;
  mDCtx = nullptr;
}

// Used both when a client leaves and just before a context is given to a new one, so nothing of
// the former client carries over. An index out of range is ignored.
void _KmStreaming::ResetClientCtx(uint32_t idx)
{
  if (idx >= kMaxClients) return;
  ClientCtx& c = mClients[idx];
  // This value is what marks the context as free in the searches by gid.
  c.gid = ~uint64_t(0);
  c.renderListRequest = 0;
  c.lastCameraTime = -1;
  c.cameraInfos = 0;
  c.markedForDisconnection = 0;
  c.msgIdxStatus = 0;
  const int32_t player[4] = {0, -1, 1, -1};
  std::copy(player, player + 4, c.playerState);
  std::memset(c.counters, 0, sizeof(c.counters));
  // ConnectionRecord::Reset leaves params and peer status alone, so those two are restored by
  // hand.
  c.record.params = flowControl.mDefaultParams;
  c.record.peer = FlowControl::PeerStatus();
  c.record.Reset();
  c.assignmentTime = -1;
  c.firstRenderedFrameTime = -1;
  c.tunnelFrames = c.tunnelBytes = 0;
  mCtxMessages[idx] = CtxMessages();
}

// The entry point of a streaming step. It reads the time once and hands it on, so the intervals
// and timeouts in the step are measured against the same moment, in microseconds.
void _KmStreaming::DoServerClientStreaming(bool isServer, uint64_t renderingFrameIdx)
{
  // Static so that the throttle keeps its state between calls, while the guard itself is new in
  // each.
  static ke::ScopeTimeGuard::Throttle sThrottle;
  ke::ScopeTimeGuard guard;
  guard.start = ke::ScopeTimeGuard::Now();
  guard.maxTime = 0.05;
  guard.throttle = &sThrottle;
  guard.frame = renderingFrameIdx;
  guard.info = "DoServerClientStreaming";
  guard.file = __FILE__;
  guard.line = __LINE__;
  guard.function = __FUNCTION__;
  compressedRACache.Reset();
  const int64_t now = Now();
  StartClientServerStreamingFrame(isServer, renderingFrameIdx, now);
  if (isServer)
    _DoServerStreaming(now);
  else
    _DoClientStreaming(now);
  // At most once per 50 s. One failed index test is enough to turn the line red.
  if (now - mLastIndexLine >= 50000000) {
    mLastIndexLine = now;
    gLog.SetAttr(mMsgIdxTest.failed > 0 ? KM_ATTR_RED : KM_ATTR_GREEN)
        << "Successful message index tests: " << GroupedNumber(mMsgIdxTest.succeeded).c_str()
        << ", failed tests: " << GroupedNumber(mMsgIdxTest.failed).c_str() << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
}

// Expects the frame index to rise by exactly one per call. The first call only tests that the
// stored index is still -1; later calls compare the incoming index with stored + 1.
void _KmStreaming::StartClientServerStreamingFrame(bool isServer, uint64_t renderingFrameIdx, int64_t now)
{
  const int64_t stored = flowControl.mRenderingFrameIdx;
  if (!mFirstFrameChecked) {
    mFirstFrameChecked = true;
    if (stored == -1) {
      gLog.SetAttr(KM_ATTR_GREEN) << "_KmStreaming::StartClientServerStreamingFrame: Early anomaly not detected - "
                                     "flowControl.mRenderingFrameIdx was initialized correctly to be -1\n";
      gLog.SetAttr(KM_ATTR_GREY);
      KE_LOG_INFO("_KmStreaming::StartClientServerStreamingFrame: Early anomaly not detected - "
                  "flowControl.mRenderingFrameIdx was initialized correctly to be -1");
    } else {
      gLog.SetAttr(KM_ATTR_RED) << "_KmStreaming::StartClientServerStreamingFrame: Possible anomaly detected - "
                                   "flowControl.mRenderingFrameIdx doesn't seem to be initialized right - it should "
                                   "be -1 but it is starting being "
                                << stored << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
      KE_LOG_WARN("_KmStreaming::StartClientServerStreamingFrame: Possible anomaly detected - "
                  "flowControl.mRenderingFrameIdx doesn't seem to be initialized right - it should be -1 but it is "
                  "starting being {}",
                  stored);
    }
  }
  if (stored != -1 && int64_t(renderingFrameIdx) == stored + 1) {
    // A correct index is reported at most once per 3000 s. kLongPast means not reported yet and is
    // tested by itself, not left to the subtraction.
    if (mLaterNoteTime == kLongPast || now - mLaterNoteTime >= 3000000000) {
      mLaterNoteTime = now;
      gLog.SetAttr(KM_ATTR_GREEN) << "_KmStreaming::StartClientServerStreamingFrame: Later anomaly not detected - "
                                     "incoming rendFrameIdx seems to be correct ("
                                  << renderingFrameIdx << "), it was expected to be " << stored + 1 << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
      KE_LOG_INFO("_KmStreaming::StartClientServerStreamingFrame: Later anomaly not detected - incoming rendFrameIdx "
                  "seems to be correct ({}), it was expected to be {}",
                  renderingFrameIdx, stored + 1);
    }
  } else if (stored != -1) {
    // At most 10 of these per 60 s window.
    if (mFrameWarnWindow < 0 || now - mFrameWarnWindow >= 60000000) {
      mFrameWarnWindow = now;
      mFrameWarnCount = 0;
    }
    if (++mFrameWarnCount <= 10) {
      gLog.SetAttr(KM_ATTR_RED) << "_KmStreaming::StartClientServerStreamingFrame: Possible anomaly detected - "
                                   "incoming rendFrameIdx seems to be wrong - it was expected to be "
                                << stored + 1 << " but is " << renderingFrameIdx << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
      KE_LOG_WARN("_KmStreaming::StartClientServerStreamingFrame: Possible anomaly detected - incoming rendFrameIdx "
                  "seems to be wrong - it was expected to be {} but is {}",
                  stored + 1, renderingFrameIdx);
    }
  }
  // Stored even after a mismatch, so a single jump gives a single warning: with 10 stored, 15 is
  // reported, and 16 then fits again.
  flowControl.mRenderingFrameIdx = int64_t(renderingFrameIdx);
  flowControl.mOwn.history.mReserved[0] = int64_t(renderingFrameIdx);
  flowControl.mOwn.history.mReserved[1] = now;
  if (isServer)
    for (int32_t i = 0; i < mClientLists.connected.count; ++i) {
      // The connected list is still that of the previous step, since UpdateClientsRecordsOnServer
      // runs later. Entries can hold -1 when no context was free.
      const int32_t c = mClientLists.connected.ctx[i];
      if (c < 0 || c >= int32_t(kMaxClients)) continue;
      mClients[c].record.history.mReserved[0] = int64_t(renderingFrameIdx);
      mClients[c].record.history.mReserved[1] = now;
    }
}

// Row 0 holds running counts, row 1 their values at the last snapshot and row 2 the growth between
// the two. A count of 120 after 100 gives 20; the difference must be formed before row 1 is
// overwritten.
void _KmStreaming::SnapshotClientCounters()
{
  for (ClientCtx& c : mClients) {
    if (c.gid == ~uint64_t(0)) continue;
    for (int k = 0; k < 10; ++k) {
      c.counters[2][k] = c.counters[0][k] - c.counters[1][k];
      c.counters[1][k] = c.counters[0][k];
    }
  }
}

void _KmStreaming::_DoServerStreaming(int64_t now)
{
  if (!mServer) {
    // Still needed without a server: the id list is then empty, so contexts in use are treated as
    // disconnected and freed.
    UpdateClientsRecordsOnServer(now);
    if (mRenderer) {
      mRenderer->serverStreaming = 0;
      mRenderer->streaming.ClearAllActions();
    }
    ke::KELog::SetValue("KmServer/Dispatcher Queue", 0.0f);
    return;
  }
  UpdateClientsRecordsOnServer(now);
  if (mRenderer) mRenderer->serverStreaming = 1;
  // Taken before ingesting, so messages that arrive in this step count toward the next difference.
  SnapshotClientCounters();
  ke::KELog::ScopeBegin("NEW/_KmStreaming - Ingesting");
  IngestAccumulatedMessages(true, now);
  ke::KELog::ScopeEnd("NEW/_KmStreaming - Ingesting");
  // Placed after ingesting, to work with what the peers have just reported, and before sending, so
  // that the renderer has the new throttling values when the client data goes out.
  UpdateFlowControlOnServer(now);
  ke::KELog::ScopeBegin("NEW/_KmStreaming - Sending");
  // No renderer, no main view to send.
  if (mRenderer) SendCameraInfo(MainViewCamera());
  for (uint32_t i = 0; i < kMaxClients; ++i)
    if (mClients[i].gid != ~uint64_t(0)) SendKEVVStuff(i);
  // INT64_MIN means never printed. It is tested first because subtracting it from the current time
  // would overflow. Otherwise the printouts are at least 500 ms apart.
  if (mPrintDataStats && (mLastDataStatsMs == INT64_MIN || now / 1000 - mLastDataStatsMs >= 500)) {
    mLastDataStatsMs = now / 1000;
    DebugPrintAllDataStats(false, 100000);
  }
  ke::KELog::ScopeEnd("NEW/_KmStreaming - Sending");
  DisconnectMessedupClients();
}

// Copies the renderer's main view into a camera source. Without a renderer the result is a default
// CameraSource.
_KmStreaming::CameraSource _KmStreaming::MainViewCamera() const
{
  CameraSource cam;
  if (!mRenderer) return cam;
  const KERendVolume::_KmRendVScene& view = mRenderer->Scene();
  std::memcpy(cam.pos, view.position, sizeof(cam.pos));
  std::memcpy(cam.rot, view.eulerAngles, sizeof(cam.rot));
  std::memcpy(cam.mtx, view.cameraMatrix, sizeof(cam.mtx));
  cam.fovDegrees[0] = view.fovH;
  cam.fovDegrees[1] = view.fovV;
  cam.view[0] = mRenderer->viewportSize[0];
  cam.view[1] = mRenderer->viewportSize[1];
  cam.superSampling = SuperSamplingModeOfCode(view.scaleCode);
  // A view whose depth range was never set keeps the source's default range rather than
  // sending one the checks would refuse.
  if (view.zNear > 0.0f && view.zFar > view.zNear) {
    cam.zRange[0] = view.zNear;
    cam.zRange[1] = view.zFar;
  }
  cam.detail = view.detailLevel;
  return cam;
}

// Does nothing unless the client stream is connected. Ingesting comes before the flow control
// updates, which read the timing, peer status and history of the connection.
void _KmStreaming::_DoClientStreaming(int64_t now)
{
  if (!mClientStream || mClientStream->GetState() != ke::network::ClientConnectionState::Connected) return;
  if (mRenderer) mRenderer->localClientId = uint32_t(mClientStream->GetClientId());
  // The flag is cleared once the report has been handed over, so one overflow doesn't send a
  // message in each step.
  if (Loader().mLoaderFull) {
    SendDebugTextMessage(-1,
                         "_KmStreaming::_DoClientStreaming: message loader got full, failed to load additional "
                         "messages from network layer",
                         true, false);
    Loader().mLoaderFull = false;
  }
  ke::KELog::ScopeBegin("NEW/_KmStreaming - Ingesting");
  IngestSyncStreamKEVVMessages(now);
  IngestAccumulatedMessages(false, now);
  ke::KELog::ScopeEnd("NEW/_KmStreaming - Ingesting");
  FlowControl::ConnectionRecord& own = flowControl.mOwn;
  // The same three controls as for a client on the server, but AdjustLimits is not called here,
  // and silence is measured from the stamp of the last camera received.
  own.dataVolume.Update(now, int64_t(own.history.mSentTotals.sum), own.params);
  own.silence.Update(now, mLastCamera.receiveStamp, own.params);
  own.lag.Update(now, own.timing, own.peer, own.params);
  own.CombineStates();
  if (mRenderer) SendCameraInfo(MainViewCamera());
  SendClientObjsTransforms();
  SendClientCommands();
  SendPlayerBubble();
  if (mInteractionBlock.HasEvents()) SendInteractionCommands();
}

// Compares the server's ids with the ids held in the contexts. Contexts whose id has vanished are
// freed first, ids without a context then get one, and last the connected list is given its
// context indices. The renderer is told of both changes.
void _KmStreaming::UpdateClientsRecordsOnServer(int64_t now)
{
  // Read before Reset clears the list, so the count change can be logged below.
  const int32_t before = mClientLists.connected.count;
  mClientLists.Reset();
  ClientLists::List& conn = mClientLists.connected;
  if (mServer) {
    std::vector<uint64_t> ids;
    mServer->GetClientIds(ids);
    uint64_t queued = 0;
    for (uint64_t id : ids) queued += mServer->GetSendQueueSize(id);
    ke::KELog::SetValue("KmServer/Dispatcher Queue", float(queued));
    for (uint64_t id : ids) {
      // This id would look like a free context in all the searches, so it can't be held as a
      // client.
      if (id == ~uint64_t(0)) continue;
      // The lists and contexts hold kMaxClients entries. Ids beyond that are left out of this
      // step, with at most one warning per second.
      if (conn.count == int32_t(kMaxClients)) {
        if (now - mTooManyWarned >= 1000000) {
          mTooManyWarned = now;
          gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: _KmStreaming::UpdateClientsRecordsOnServer: Too many clients ("
                                       << uint64_t(ids.size()) << ") seem to be connected/ing (like one with GID=" << id
                                       << ") - ignoring it and possibly others\n";
          gLog.SetAttr(KM_ATTR_GREY);
        }
        break;
      }
      conn.gids[conn.count++] = id;
    }
    if (conn.count != before) KE_LOG_DEBUG("ClientCountChanged: {}", conn.count);
  }
  bool freedNow[kMaxClients] = {};
  ClientLists::List& gone = mClientLists.disconnected;
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientCtx& c = mClients[i];
    if (c.gid == ~uint64_t(0)) continue;
    bool present = false;
    for (int32_t k = 0; k < conn.count && !present; ++k) present = conn.gids[k] == c.gid;
    if (present) continue;
    gone.gids[gone.count] = c.gid;
    gone.ctx[gone.count++] = int32_t(i);
    gLog.SetAttr(KM_ATTR_CYAN) << "Client #" << i << " with GID=" << c.gid << " disconnected.\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("_KmStreaming::UpdateClientsRecordsOnServer: Client at ctx_i={} with client ID {} seems to have "
                "disconnected after {}s",
                i, c.gid, double(now - c.assignmentTime) * 1e-6);
    // The details have to be printed before ResetClientCtx below wipes the context's id, counters
    // and times.
    DebugPrintClientInfoOnDisconnect(i);
  }
  if (gone.count && mRenderer) {
    uint32_t slots[kMaxClients];
    for (int32_t k = 0; k < gone.count; ++k) slots[k] = uint32_t(gone.ctx[k]);
    mRenderer->streaming.RemoveClients(slots, uint32_t(gone.count));
  }
  // Runs after the renderer has removed the clients. freedNow remembers the slots so that the
  // assignment below can avoid giving them out in the same step.
  for (int32_t k = 0; k < gone.count; ++k) {
    ForgetClientInteractions(int64_t(gone.gids[k]));
    ResetClientCtx(uint32_t(gone.ctx[k]));
    freedNow[gone.ctx[k]] = true;
  }
  ClientLists::List& fresh = mClientLists.fresh;
  for (int32_t k = 0; k < conn.count; ++k) {
    bool held = false;
    for (const ClientCtx& c : mClients) held = held || c.gid == conn.gids[k];
    if (held) continue;
    fresh.gids[fresh.count++] = conn.gids[k];
    gLog.SetAttr(KM_ATTR_CYAN) << "New client with GID=" << conn.gids[k] << " connected.\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("_KmStreaming::UpdateClientsRecordsOnServer: New client with client ID {} has connected", conn.gids[k]);
  }
  // More connected than fresh means an older client remains: with three connected and one fresh,
  // the renderer's data is kept. When all are new, nobody's marks can be reused, so the data is
  // invalidated and produced again from scratch.
  if (fresh.count && conn.count > fresh.count) {
    gLog.SetAttr(KM_ATTR_YELLOW) << "_KmStreaming::UpdateClientsRecordsOnServer: Not invalidating renderer data - "
                                    "renderer will update new clients based on marks of an older one\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("_KmStreaming::UpdateClientsRecordsOnServer: Not invalidating renderer data - renderer will update "
                "new clients based on marks of an older one");
  } else if (fresh.count) {
    if (!mInvalidationNoted) {
      mInvalidationNoted = true;
      gLog.SetAttr(KM_ATTR_YELLOW)
          << "NOTE: _KmStreaming::UpdateClientsRecordsOnServer: Invalidating data after a client connected when no "
             "other clients were present.\n"
          << "       This way the client will be synced with new data just as the server processes it from scratch "
             "(this is the old LOD-reset way).\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    if (mRenderer) {
      // A box of 2^25 units to each side on all three axes, with both masks fully set.
      const KmAabbI all{{-33554432, -33554432, -33554432}, {33554432, 33554432, 33554432}};
      const uint64_t masks[2] = {~uint64_t(0), ~uint64_t(0)};
      mRenderer->InvalidateEntityData(all, 3, masks, 0, false);
    }
    KE_LOG_INFO("_KmStreaming::UpdateClientsRecordsOnServer: Invalidating renderer data as no client was connected "
                "before");
  }
  int32_t assigned = 0;
  for (int32_t k = 0; k < fresh.count; ++k) {
    // Prefers a context that was not freed in this step and falls back to one that was. With
    // context 1 just freed and context 2 free for longer, 2 is taken; if 1 is the only free one,
    // it is used. Contexts below mFirstClientCtx are never assigned.
    int32_t pick = -1, lastFree = -1;
    for (uint32_t i = std::min(mFirstClientCtx, kMaxClients); i < kMaxClients && pick < 0; ++i) {
      if (mClients[i].gid != ~uint64_t(0)) continue;
      lastFree = int32_t(i);
      if (!freedNow[i]) pick = int32_t(i);
    }
    if (pick < 0) pick = lastFree;
    if (pick < 0) {
      if (now - mAssignWarned >= 2000000) {
        mAssignWarned = now;
        gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: _KmStreaming::UpdateClientsRecordsOnServer: Failed to assign a client "
                                        "record to a newly connected client with GID="
                                     << fresh.gids[k] << "\n";
        gLog.SetAttr(KM_ATTR_GREY);
      }
      // With no free context for this client there is none for the rest either. Stopping here also
      // means that the assigned clients are exactly the first entries of fresh, which the copy
      // loop further down relies on.
      break;
    }
    gLog.SetAttr(KM_ATTR_CYAN) << "New client with GID=" << fresh.gids[k] << " assigned to cam/ctx idx=" << pick
                               << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    fresh.ctx[k] = pick;
    // Must come before the fields below are set, since it clears the id, the assignment time and
    // the flow-control record.
    ResetClientCtx(uint32_t(pick));
    ClientCtx& c = mClients[pick];
    c.gid = fresh.gids[k];
    c.unresponsiveTimeouts[0] = mUnresponsiveTimeouts[0];
    c.unresponsiveTimeouts[1] = mUnresponsiveTimeouts[1];
    c.assignmentTime = now;
    c.record.params = flowControl.mDefaultParams;
    KE_LOG_INFO("_KmStreaming::UpdateClientsRecordsOnServer: New client with client ID {} has been assigned cam/ctx "
                "idx={}",
                c.gid, pick);
    ++assigned;
  }
  // Done after the assignment so that new clients are found as well. A client without a context
  // keeps the -1 set by Reset.
  for (int32_t k = 0; k < conn.count; ++k)
    for (uint32_t i = 0; i < kMaxClients; ++i)
      if (mClients[i].gid == conn.gids[k]) conn.ctx[k] = int32_t(i);
  PrintConnectedClients(now);
  if (assigned) {
    int32_t ctx[kMaxClients];
    uint32_t slots[kMaxClients];
    uint64_t gids[kMaxClients];
    for (int32_t k = 0; k < assigned; ++k) {
      ctx[k] = fresh.ctx[k];
      slots[k] = uint32_t(fresh.ctx[k]);
      gids[k] = fresh.gids[k];
    }
    if (mRenderer) mRenderer->streaming.AddClients(slots, gids, uint32_t(assigned), nullptr);
    SendInitialServerInfo(ctx, uint32_t(assigned));
  }
}

// Updates the controls of each live client, collects the worst values for the summary, passes the
// throttling on to the renderer and, when a client is stalling, starts the check for unresponsive
// ones.
void _KmStreaming::UpdateFlowControlOnServer(int64_t now)
{
  mFlowSummary = FlowSummary();
  bool log = false;
  if (mFlowVerbosity >= 10) {
    log = true;
  } else if (mFlowVerbosity > 0) {
    // The wait between logs is the cube of the gap in milliseconds, so it shrinks quickly as
    // verbosity rises: level 1 gives 36, so 46656 ms, level 5 gives 20, so 8000 ms, and level 9
    // gives 4, so 64 ms. From level 10 on each call logs.
    const int64_t ms = now / 1000, gap = int64_t(10 - mFlowVerbosity) * 4;
    if (ms - mLastFlowLogMs > gap * gap * gap) {
      log = true;
      mLastFlowLogMs = ms;
    }
  }
  uint32_t live[kMaxClients];
  uint32_t liveCount = 0;
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientCtx& c = mClients[i];
    if (!c.IsLive()) continue;
    FlowControl::ConnectionRecord& r = c.record;
    r.dataVolume.Update(now, int64_t(r.history.mSentTotals.sum), r.params);
    r.silence.Update(now, c.lastCameraTime, r.params);
    r.lag.Update(now, r.timing, r.peer, r.params);
    r.dataVolume.AdjustLimits(now, r.history, r.peer, r.params, log, int32_t(i), c.gid);
    r.CombineStates();
    FlowSummary& s = mFlowSummary;
    // A context of -1 means no client has been noted yet, so the first live one is taken whatever
    // its value, even a negative one.
    if (s.silenceCtx < 0 || r.silence.excess > s.silenceExcess) {
      s.silenceCtx = int32_t(i);
      s.silenceCameraTime = c.lastCameraTime;
      s.silenceExcess = r.silence.excess;
    }
    if (s.transitCtx < 0 || r.lag.transitDeviation > s.transitDeviation) {
      s.transitCtx = int32_t(i);
      s.transitDeviation = r.lag.transitDeviation;
    }
    // The part of the deviation above the lag jam threshold. With the default threshold of 80000,
    // a deviation of 95000 counts as 15000; at or below the threshold nothing is noted.
    const int64_t beyond = r.lag.transitDeviation - r.params.values2[0];
    if (beyond > 0 && beyond > s.transitBeyondJam) {
      s.transitBeyondJam = beyond;
      s.transitBeyondJamCtx = int32_t(i);
    }
    if (r.localFraction < s.lowestLocalFraction) {
      s.lowestLocalFraction = r.localFraction;
      s.lowestLocalCtx = int32_t(i);
    }
    // A client is counted once, by the worse of its sender and local states: stalling on one side
    // and jamming on the other adds to stalling only.
    if (r.senderState == FlowControl::STALLING || r.localState == FlowControl::STALLING)
      ++s.stalling;
    else if (r.senderState == FlowControl::JAMMING || r.localState == FlowControl::JAMMING)
      ++s.jamming;
    live[liveCount++] = i;
  }
  if (mRenderer)
    for (uint32_t k = 0; k < liveCount; ++k) {
      const FlowControl::ConnectionRecord& r = mClients[live[k]].record;
      // Passes on FLOWING, JAMMING and STALLING, and turns any other value into 0, which is
      // NOT_SET.
      const uint32_t state = r.senderState >= 1 && r.senderState <= 3 ? r.senderState : 0;
      // Credit is signed and can't be cast as it is: a negative value would turn into a huge
      // unsigned allowance, so it is raised to 0 first.
      mRenderer->streaming.ClientStreamRecAt(live[k]).SetThrottling(state, r.senderFraction,
                                                          uint64_t(std::max<int64_t>(r.dataVolume.credit, 0)));
    }
  if (!mFlowSummary.jamming && !mFlowSummary.stalling) return;
  // At most two summaries per 4 s window; the window restarts at the first call 4 s after its start.
  if (mSummaryWindowStart == kLongPast || now - mSummaryWindowStart >= 4000000) {
    mSummaryWindowStart = now;
    mSummaryWindowCount = 0;
  }
  if (++mSummaryWindowCount <= 2) DebugPrintClientsFlowControlSummary();
  // Not tied to the limit on printed summaries, so the check runs in each step in which a client
  // is stalling.
  if (mFlowSummary.stalling) DisconnectUnresponsiveClients(liveCount);
}

} // namespace kmstreaming

namespace kmstreaming {

// Builds a line such as "Connected clients: 1 GIDs: 1,234 (ctx#2) @(10.0,0.0,-3.5)[m], ".
// Positions are divided by 8192 to get metres, so a stored 81920 prints as 10.0.
std::string _KmStreaming::ConnectedClientsLine() const
{
  const ClientLists::List& conn = mClientLists.connected;
  if (conn.count == 0) return "Connected clients: 0\n";
  std::string line = "Connected clients: " + std::to_string(conn.count) + " GIDs: ";
  const KERendVolume::_ClientView* views = mRenderer ? mRenderer->streaming.ClientRenderStateAt(0) : nullptr;
  for (int32_t k = 0; k < conn.count; ++k) {
    const int32_t c = conn.ctx[k];
    float p[3] = {0.0f, 0.0f, 0.0f};
    // A client without a context, or any client while there is no renderer, is still listed, with
    // the position left at zero.
    if (const KERendVolume::_ClientView* v = c >= 0 && mRenderer ? mRenderer->streaming.ClientRecAt(views, uint32_t(c)) : nullptr) {
      p[0] = v->camera.row[3][0];
      p[1] = v->camera.row[3][1];
      p[2] = v->camera.row[3][2];
    }
    line += GroupedNumber(int64_t(conn.gids[k])) + " (ctx#" + std::to_string(c) + ") @(" +
            FixedText(p[0] / 8192.0, 1) + "," + FixedText(p[1] / 8192.0, 1) + "," + FixedText(p[2] / 8192.0, 1) +
            ")[m], ";
  }
  return line + "\n";
}

// Prints at most every 4 s with clients and every 20 s without. The interval follows the present
// count: if the last line came 6 s ago with nobody connected, a new client makes the next call
// print at once.
void _KmStreaming::PrintConnectedClients(int64_t now)
{
  const int64_t interval = mClientLists.connected.count ? 4000000 : 20000000;
  if (mClientsLineTime != kLongPast && now - mClientsLineTime < interval) return;
  mClientsLineTime = now;
  gLog.SetAttr(KM_ATTR_GREEN) << ConnectedClientsLine().c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace kmstreaming
