// The voxel streaming object: one per process, on the server (a context per
// connected client) and on a client (one stream to the server). It frames,
// compresses and numbers the voxel renderer's messages, stores what arrives in
// the message loader after the sender-index test, and runs the flow control,
// once per rendered frame inside DoServerClientStreaming on the frame thread.
// The network threads enter through the client binding and the server entry.
//
// Frame: a 32-byte MsgHeader, the data, zero padding to 4 bytes and a check
// word (XOR of every word before it ^ 0x12345678). Every arriving frame is
// checked for size and check word before anything reads it.
#pragma once

#include "KmTrafficStats.h"
#include "kmStreamingDataLoader.h"

#include "Core/TSignal.h"
#include "kmRendScene/kmRendBubbles.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

namespace ke {
class CommandLine;
class Dispatcher;
class XFile;
struct NetMsgTimestamps;
enum class NetMsgType : uint32_t;
namespace network {
class IAmServer;
class ClientStream;
} // namespace network
} // namespace ke

namespace KERendVolume {
class _KEVVRenderer;
}

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kmstreaming {

enum MsgType : int16_t {
  INVALID = -1,
  DUMMY = 0,
  PING = 1,
  PING_RETURN = 2,
  THROUGHPUT_TEST_NOISE = 3,
  CAMERA_INFO = 4,
  INTERACTION_COMMANDS = 5,
  INTERACTION_COMMANDS_TWIN = 6, // has no name of its own
  CLIENT_COMMANDS = 7,
  PLAYER_LOD_PRIORITY_BUBBLE = 8,
  PLAYER_LOD_PRIORITY_BUBBLE_COMPR = 9,
  CAMERA_STATE = 10,
  RA_UNCOMPR_DATA = 11,
  RA_COMPR_DATA = 12,
  RA_REMOVE_LIST = 13,
  RA_REMOVE_COMPR_LIST = 14,
  RA_RENDER_LIST = 15,
  RA_RENDER_COMPR_LIST = 16,
  RA_MARK_EMPTY_LIST = 17,
  RA_MARK_EMPTY_COMPR_LIST = 18,
  RA_UNMARK_EMPTY_LIST = 19,
  RA_UNMARK_EMPTY_COMPR_LIST = 20,
  RA_MARK_NOSURF_LIST = 21,
  RA_MARK_NOSURF_COMPR_LIST = 22,
  RA_UNMARK_NOSURF_LIST = 23,
  RA_UNMARK_NOSURF_COMPR_LIST = 24,
  FRAME_COMPLETED = 25,
  RA_ACTION_LIST = 26,
  RA_ACTION_COMPR_LIST = 27,
  REND_SOURCE_INFO = 28,
  REND_SOURCE_INFO_COMPR = 29,
  REND_ENTITY_INFO = 30,
  REND_ENTITY_INFO_COMPR = 31,
  REND_ENTITY_TRANSF = 32,
  REND_ENTITY_TRANSF_COMPR = 33,
  REND_ENTITY_TRANSF_PT = 34,
  REND_ENTITY_TRANSF_PT_COMPR = 35,
  REND_ENTITY_DYNAMICS = 36,
  REND_ENTITY_DYNAMICS_COMPR = 37,
  REND_ENTITY_DYNAMICS_PT = 38,
  REND_ENTITY_DYNAMICS_PT_COMPR = 39,
  INITIAL_SERVER_INFO = 40,
  DEBUG_TEXT_MESSAGE = 41,
  MSG_TYPE_COUNT = 42,
};
inline constexpr uint32_t kNoTwin = 65535;

// "unknown type" outside the table, and for 6.
const char* GetMsgTypeName(int32_t type);
// The compressed twin of a raw type, kNoTwin when it has none.
uint32_t GetMsgTypeTwin(int32_t type);

struct MsgHeader
{
  int64_t sender_time_us = -1;
  int64_t sender_msg_idx = -1;
  int16_t msg_type = 0;
  uint16_t send_queue_delay_ms = 0;
  uint32_t fc_status_word = 0xC8000190u;
  uint32_t data_size = 0;
  uint32_t uncompr_data_size_hint = 0;
};
static_assert(sizeof(MsgHeader) == 32);

inline constexpr uint32_t kFrameOverhead = 36;
inline constexpr uint32_t kAssembleWarnBytes = 800000;
inline constexpr uint32_t kTunnelMarker = 0xC7C7C703u;

inline uint64_t FrameSize(uint64_t dataSize) { return ((dataSize + 3) & ~uint64_t(3)) + kFrameOverhead; }
// XOR of the 32-bit words of bytes[0, size) (size a multiple of 4) ^ 0x12345678.
uint32_t FrameCheckWord(const void* bytes, uint64_t size);

// The server's per-frame cache of compressed R-atom messages: one compression
// serves every client that gets the same R-atom state in a frame.
struct CompressedRACache
{
  static constexpr uint32_t kMaxEntries = 200;
  struct Entry
  {
    uint8_t used = 0;
    uint16_t msgType = 0xFFFF;
    uint32_t dataSize = 0;
    uint32_t uncomprDataSizeHint = 0;
    KERendVolume::_RAtomPos pos; // with its time range
    StreamBuffer data;
  };

  // count is clamped to 0..200; the entries from count on are reset and their buffers freed.
  void Init(uint32_t count);
  // Every entry unused; the buffers stay for the next frame.
  void Reset();
  // The capacities of the entries' buffers in bytes.
  uint64_t GetMemorySize() const;
  void Release();

  uint32_t count = 0;
  Entry entries[kMaxEntries];
};

// A growable list of R-atom positions that keeps its entries' memory until released.
struct RAtomPosList
{
  RAtomPosList() = default;
  RAtomPosList(const RAtomPosList&) = delete;
  RAtomPosList& operator=(const RAtomPosList&) = delete;
  ~RAtomPosList() { Release(); }

  // False, with the list as it was, when it cannot grow.
  bool Append(const KERendVolume::_RAtomPos& pos);
  void Clear() { count = 0; }
  void Release();

  uint64_t capacity = 0;
  uint64_t count = 0;
  KERendVolume::_RAtomPos* items = nullptr;
};

// The client's queued interaction events as they travel in INTERACTION_COMMANDS
// (also the layout of the server's event queue): 16 bytes, then 128 slots of 96.
struct InteractionBlock
{
  static constexpr uint32_t kMaxEvents = 128;
  static constexpr uint32_t kEventBytes = 96;
  uint64_t reserved0 = 0;
  uint32_t eventCount = 0;
  uint32_t reserved1 = 0;
  uint8_t events[kMaxEvents][kEventBytes] = {};

  void Clear() { *this = InteractionBlock(); }
  bool HasEvents() const { return eventCount != 0; }
};
static_assert(sizeof(InteractionBlock) == 12304);

// A client's tool interaction as the game core executes it (96 bytes); the
// fields the streaming layer reads are named, the rest passes through.
struct ClientInteractEvent
{
  int64_t client_GID = 0;
  struct
  {
    float o[3];
    float d[3];
    float l;
  } ray_wc = {};
  uint8_t reserved0[8] = {};
  int32_t strokeKey = 0;
  uint8_t continuation = 0;
  uint8_t reserved1[7] = {};
  int16_t prev_tool_id = 0;
  int16_t tool_id = 0;
  uint8_t reserved2[4] = {};
  float tool_embed_cf = 0.0f;
  float r[2] = {0.0f, 0.0f};
  uint8_t rest[20] = {};
};
static_assert(sizeof(ClientInteractEvent) == 96);

// The game core's executor of one queued event (client id, event, flag, the
// 16-byte result area); KmInstallClientEventExecutor installs it on the server.
using DemoInteractHandler = std::function<int32_t(int64_t, const ClientInteractEvent&, int32_t, uint8_t*)>;
// Hands one queued event to the installed executor; -1 when none is installed.
int32_t DispatchClientInteractEvent(const DemoInteractHandler& handler, int64_t clientId,
                                    const ClientInteractEvent& event, int32_t flag, uint8_t result[16]);

class _KmStreaming
{
public:
  static constexpr uint32_t kMaxClients = 64;
  // The server loader's chunks one client may hold (4 MiB): a client sends cameras,
  // commands, interactions and its own transforms, each far below this per frame.
  static constexpr uint32_t kServerLoaderShareChunks = 2048;

  // The streaming statistics: the received-message sort, the R-atom list sort,
  // the received and the sent traffic.
  struct DataStats
  {
    int64_t sortLastMsgs = 0, sortMaxMsgs = 0, sortLastOps = 0, sortMaxOps = 0, sortTotalOps = 0, sortCalls = 0;
    int64_t raSortLastCount = 0, raSortMaxCount = 0, raSortLastOps = 0, raSortMaxOps = 0, raSortTotalOps = 0,
            raSortCalls = 0;
    int64_t recvMsgs = 0, recvCameraInfos = 0, recvPlainBytes = 0, recvComprBytes = 0, recvDecomprBytes = 0,
            recvTotalBytes = 0;
    int64_t sentMsgs = 0, sentCameraInfos = 0, sentPlainBytes = 0, sentComprBytes = 0, sentDecomprBytes = 0,
            sentTotalBytes = 0;
    int64_t further[2] = {0, 0};
  };
  static_assert(sizeof(DataStats) == 26 * sizeof(int64_t));

  // One received frame in the sorted ingestion list: its header as stored and
  // its loader record (-1 once consumed).
  struct OrderingEntry
  {
    MsgHeader header;
    uint32_t record = ~uint32_t(0);
  };
  struct OrderingArray
  {
    uint32_t capacity = 0;
    uint32_t count = 0;
    std::unique_ptr<OrderingEntry[]> entries;

    void Release()
    {
      entries.reset();
      capacity = count = 0;
    }
  };

  // The message-index test of every sender's frames.
  struct SenderMsgIdxConsistencyTest
  {
    enum Result : int32_t { ALL_OK = 0, SKIPPED = 1, BAD_FIRST_INDEX = 2, BAD_LATER_INDEX = 3 };
    struct Slot
    {
      int64_t senderId = -1;
      int64_t lastAck = 0;
      int64_t lastIdx = 0;
      int64_t messages = 0;
      int64_t bytes = 0;
    };

    int32_t AckRecvMsg(int64_t senderId, const MsgHeader& header, bool checkContinuity, bool checkFirstIndex);
    void DebugDumpInfo(bool legacyLog) const;
    int32_t FindSender(int64_t senderId) const;
    void Reset() { *this = SenderMsgIdxConsistencyTest(); }

    int64_t totalAcked = 0;
    int64_t succeeded = 0;
    int64_t failed = 0;
    Slot slots[64];
  };

  struct ClientCtx
  {
    uint64_t gid = ~uint64_t(0);
    uint64_t renderListRequest = 0;
    int64_t lastCameraTime = -1; // ingestion time of the last camera record
    uint64_t cameraInfos = 0;
    uint8_t markedForDisconnection = 0;
    uint32_t msgIdxStatus = 0;
    int32_t playerState[4] = {0, -1, 1, -1};
    uint64_t counters[3][10] = {};
    FlowControl::ConnectionRecord record;
    int64_t assignmentTime = -1;
    int64_t firstRenderedFrameTime = -1; // stopwatch us; set by the world's frame-start checkup
    float unresponsiveTimeouts[2] = {10.0f, 60.0f};
    uint64_t tunnelFrames = 0;
    uint64_t tunnelBytes = 0;

    bool IsLive() const { return gid != ~uint64_t(0) && gid != ~uint64_t(0) - 1; }
  };

  struct ClientLists
  {
    struct List
    {
      uint64_t gids[64];
      int32_t ctx[64];
      int32_t count = 0;
    };
    List disconnected, fresh, connected;

    ClientLists() { Reset(); }
    void Reset();
    int32_t FindConnectedClientCtx(uint64_t gid) const;
    int32_t GetClientIdxByGid(uint64_t gid) const { return FindConnectedClientCtx(gid); }
  };

  struct FlowSummary
  {
    int32_t silenceCtx = -1;
    int64_t silenceCameraTime = -1;
    int64_t silenceExcess = 0;
    int64_t transitDeviation = 0;
    int32_t transitCtx = -1;
    int64_t transitBeyondJam = 0;
    int32_t transitBeyondJamCtx = -1;
    float lowestLocalFraction = 1.0f;
    int32_t lowestLocalCtx = -1;
    uint32_t jamming = 0;
    uint32_t stalling = 0;
  };

  // A client's frame as the server entry stored it.
  using InitialServerInfoListener = std::function<void(uint32_t pbrMode, uint32_t raGroupingMode)>;

  // ---- message catalogue records
  // The data of CAMERA_INFO (152 bytes); positions in 1/8192 m, angles in radians.
  struct _CameraInfo
  {
    uint8_t kind = 1;
    uint8_t reserved0[3] = {};
    float posf[3] = {0, 0, 0};
    float rotf[3] = {0, 0, 0};
    float mtx[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float fov[2] = {1.0471976f, 0.7853982f};
    int32_t view[2] = {640, 400};
    float ss[2] = {1.0f, 1.0f};
    float z_n_f[2] = {81.92f, 8192000.0f};
    uint8_t reserved1[4] = {};
    uint64_t sendTime = 0;
    int64_t receiveStamp = -1;
    float detail = 400.0f;
    uint8_t reserved2[4] = {};

    // True when every checked group is valid (before any fixing).
    bool CheckAndFixBadValues(float positionScale, bool checkView, bool log, bool fix);
    bool HasNaN() const;
  };
  // What SendCameraInfo builds a record from: the camera and the local view settings.
  struct CameraSource
  {
    float pos[3] = {0, 0, 0};
    float rot[3] = {0, 0, 0};
    float mtx[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float fovDegrees[2] = {60.0f, 45.0f};
    int32_t view[2] = {640, 400};
    uint32_t superSampling = 0; // 0..4: 1.0, 1.5, 2.0, 3.0, 4.0
    float zRange[2] = {81.92f, 8192000.0f};
    float detail = 400.0f;
  };
  // The render context's super-sampling code and the camera source's mode (index of the
  // factors 1.0, 1.5, 2.0, 3.0, 4.0): an unknown code is mode 0, a factor without a code 0.
  static uint32_t SuperSamplingModeOfCode(uint32_t scaleCode);
  static uint32_t ScaleCodeOfFactor(float factor);
  // A client's command state as CLIENT_COMMANDS carries it (72 bytes): the 256-bit
  // command mask at byte 8 (bit i of mask[i / 8] = command i) and the time at 64. The
  // world driver fills it from its legacy control record: the commands are the held key
  // codes, and the bytes around the mask hold the pick ray and the camera-follow flag.
  struct ClientCommands
  {
    uint32_t follow = 0;
    float rayLength = 0.0f;
    uint8_t mask[32] = {};
    float rayOrigin[3] = {0, 0, 0};
    float rayDirection[3] = {0, 0, 0};
    double time = 0.0;
  };
  static_assert(sizeof(ClientCommands) == 72 && offsetof(ClientCommands, mask) == 8 &&
                offsetof(ClientCommands, time) == 64);
  // The message state of one client context beside its ClientCtx.
  struct CtxMessages
  {
    _CameraInfo lastCamera;
    int64_t lastCameraSent = INT64_MIN;
    int64_t lastCameraArrival = -1;
    ClientCommands commands;
    bool commandsArrived = false; // commands holds a record the world driver has not taken yet
  };
  // The header and data of a frame the arrival checks passed.
  struct FrameRef
  {
    MsgHeader header;
    const uint8_t* data = nullptr;
    static FrameRef Of(const uint8_t* frame);
  };
  static constexpr uint32_t kCameraInfoBytes = 152;
  static constexpr uint32_t kClientCommandsBytes = 72;
  static constexpr uint32_t kBubbleBytes = 560;
  static constexpr uint32_t kRAtomActionBytes = 32;
  static constexpr uint32_t kRAtomActionsPerMsg = 1242;
  static constexpr uint32_t kSourceRecordBytes = 32, kSourcesPerMsg = 1242;
  static constexpr uint32_t kEntityRecordBytes = 64, kEntitiesPerMsg = 621;
  static constexpr uint32_t kTransformRecordBytes = 76, kTransformsPerMsg = 523;
  static constexpr uint32_t kDynamicsRecordBytes = 176, kDynamicsPerMsg = 225;

  _KmStreaming();
  virtual ~_KmStreaming();
  _KmStreaming(const _KmStreaming&) = delete;
  _KmStreaming& operator=(const _KmStreaming&) = delete;

  // The process's object.
  static _KmStreaming& Instance();
  static MessageLoader& Loader();

  // ---- frames
  // Total frame size, or -1 when the buffer cannot grow.
  int64_t AssembleMessage(const MsgHeader& header, const void* data, StreamBuffer& buffer);
  // 0 when out holds exactly uncompressedSize bytes, else -1.
  int32_t DecompressMessageData(const void* data, uint64_t compressedSize, uint64_t uncompressedSize,
                                StreamBuffer& out);
  // The hint of a compressed frame checked before any allocation: not above the
  // type's largest data and equal to the size the compressed data declares.
  bool CheckDecompressionHint(int32_t type, const void* data, uint64_t compressedSize, uint64_t hint) const;
  // The largest data a message of this type may carry.
  uint64_t MaxDataSize(int32_t type) const;
  // A frame from the network: length and check word; logs and refuses a bad one.
  static bool CheckArrivedFrame(const void* bytes, uint64_t size);

  // ---- send path
  int32_t SendMessageTo(const int32_t* clients, uint32_t count, int32_t type, uint32_t twin, const void* data,
                        uint32_t dataSize, struct SendVolume* volume, bool tunnel);
  void SendMsg(int64_t frameIdx, int32_t clientIdx, int64_t time, int32_t type, const void* frame, uint64_t size);
  void SendDebugTextMessage(int32_t clientIdx, const std::string& text, bool log, bool legacyLog);
  int32_t SendInitialServerInfo(const int32_t* clients, uint32_t count);

  // ---- binding
  void CreateClient(ke::network::ClientStream* stream, std::shared_ptr<ke::Dispatcher> dispatcher);
  void OnClientBinMessage(const ke::XFile& message, const ke::NetMsgTimestamps& timestamps);
  // The client side's voxel stream, which InitStreamingToThisClient binds. Handing over
  // another stream (null when the client closes its own) unbinds the bound one first.
  void SetVoxelClientStream(ke::network::ClientStream* stream, std::shared_ptr<ke::Dispatcher> dispatcher);
  bool IsVoxelClientStream(const ke::network::ClientStream* stream) const
  {
    return stream && (stream == mVoxelStream || stream == mClientStream);
  }
  // The world driver's start of streaming on a client, within a 0.1 s time guard: the
  // loader's buffer ("streaming-buffer-megs", MB), the client-start record, the own
  // connection's flow-control options and, unless the stream is already connected, the
  // binding.
  void InitStreamingToThisClient(const ke::CommandLine* options);
  // Reset whenever the client end is started; nothing here reads it yet.
  struct ClientStartState
  {
    uint16_t word = 0; // 0x0100 after a start: first byte 0, second byte 1
    uint8_t flag = 0;
    uint32_t counter = 0;
  };
  ClientStartState mClientStart;
  // "throttling-tolerance", "throttling-latency-source", "stalling-send-kbits-per-sec"
  // and "min-send-kbits-per-sec" into params; bad values leave their fields.
  static void InitStreamingThrottlingParamsByCommandLine(FlowControl::Params& params, const ke::CommandLine* options);
  // The server end of the voxel stream; its message signal calls OnServerBinMessage.
  void CreateServer(ke::network::IAmServer* server);
  // The server's main stream, which carries tunnelled frames.
  void SetMainStream(ke::network::IAmServer* mainStream) { mMainServer = mainStream; }
  void OnServerBinMessage(uint64_t clientId, ke::NetMsgType type, const ke::NetMsgTimestamps& timestamps,
                          const ke::XFile& message);
  // Before every connection attempt of a process that does not host the voxel server.
  void ResetClientSideState();
  bool HostsServer() const { return mServer != nullptr; }
  void ResetClientReceiveState() { ResetClientSideState(); }
  void Release();
  void ReleaseBuffers() { Release(); }
  uint32_t GetReleaseCount() const { return mReleaseCount; }
  // The streaming buffers' bytes, each as a named entry when a list is given, then the loader's.
  uint64_t GetMemoryUsage(std::vector<MemoryEntry>* list);
  // Live client contexts (server side).
  uint32_t GetClientCount() const;
  bool HasClients() const { return GetClientCount() != 0; }
  // Emitted on the frame thread once a received INITIAL_SERVER_INFO is applied.
  ke::TSignal<> initialServerInfoReceived;
  void SetRenderer(KERendVolume::_KEVVRenderer* renderer) { mRenderer = renderer; }
  // The two render modes the server puts into the handshake and INITIAL_SERVER_INFO.
  void SetServerRenderModes(uint32_t pbrMode, uint32_t raGroupingMode);
  void AddInitialServerInfoListener(InitialServerInfoListener listener);
  // Applies a received INITIAL_SERVER_INFO body (8 bytes).
  void UseInitialServerInfoMessage(const void* data, uint64_t size);

  // ---- frame
  void DoServerClientStreaming(bool isServer, uint64_t renderingFrameIdx);
  void StartClientServerStreamingFrame(bool isServer, uint64_t renderingFrameIdx, int64_t now);
  void _DoServerStreaming(int64_t now);
  void _DoClientStreaming(int64_t now);
  void UpdateClientsRecordsOnServer(int64_t now);
  void SnapshotClientCounters();
  void UpdateFlowControlOnServer(int64_t now);
  void ResetClientCtx(uint32_t idx);
  // The periodic "Connected clients" line: every 4 s with clients, every 20 s without.
  void PrintConnectedClients(int64_t now);
  std::string ConnectedClientsLine() const;

  int64_t Now() { return mNowOverride >= 0 ? mNowOverride : mClock.GetElapsedUs(); }
  // A fixed streaming clock (us) while not negative; the tests set it.
  int64_t mNowOverride = -1;

  // ---- camera, interaction, client commands, bubble (kmStreamingMessages.cpp)
  // 0, or -1 when assembly fails.
  int32_t SendCameraInfo(const CameraSource& camera);
  void UseCameraInfoMessage(int64_t timeValue, int64_t senderId, const uint8_t* frame);
  int32_t SendInteractionCommands();
  void UseClientInteracionEventsMessage(int64_t senderId, const uint8_t* frame);
  void ExecuteClientInteracionEventsMessages();
  int32_t SendClientCommands();
  void UseClientCommandsMessage(int64_t senderId, const uint8_t* frame);
  int32_t SendPlayerBubble();
  void UsePlayerPriorityBubbleMessage(int64_t senderId, const uint8_t* frame);
  void AccumulateRecvStats(const MsgHeader& header);
  // The frame's data, decompressed into msgDecomprBuff when its type is
  // comprType; null (with the reader's warning) when the frame is dropped.
  const uint8_t* MessageBody(const uint8_t* frame, int32_t comprType, const char* zeroHintWarning, uint64_t& size);

  // ---- R-atom streaming (kmStreamingRAtoms.cpp)
  void SendKEVVStuff(uint32_t clientIdx);
  // The frame size, or -1.
  int64_t SendKEVVRASTData(uint32_t clientIdx, const KERendVolume::_RAtomPos& pos, int32_t level, uint16_t marks,
                           SendVolume* volume);
  // The R-atom record of a state: 64 + T + G bytes into buffer; its size or -1.
  int64_t BuildRAtomRecord(const KERendVolume::_RAtomPos& pos, uint16_t marks, const uint8_t tsegmHeader[16],
                           const void* tsegm, uint32_t tsegmBytes, const uint8_t geomHeader[16], const void* geom,
                           uint32_t geomBytes, StreamBuffer& buffer);
  // Sends an R-atom data record: raw below 128 bytes, else compressed where it pays; the cache serves
  // further clients of the frame.
  int64_t SendRAtomRecord(uint32_t clientIdx, const KERendVolume::_RAtomPos& pos, const void* record,
                          uint32_t recordBytes, int32_t level, SendVolume* volume);
  uint32_t SendRAActionList(uint32_t clientIdx, uint32_t first, uint64_t counters[6], SendVolume* volume);
  int32_t SendFrameCompleted(uint32_t clientIdx, SendVolume* volume);
  void UseKEVVMessage(int64_t senderId, const uint8_t* frame, bool alreadyRendered);
  int32_t UseRAGeometryDataMessage(const uint8_t* frame);
  void UseRAMarkListMessage(const uint8_t* frame, bool emptyMark, bool set);
  void UseRASTActionMessage(const uint8_t* frame, bool alreadyRendered);
  int32_t _UseRARemoveRASTData(const KERendVolume::_RAtomPos& pos);
  int32_t ForgetKEVVRendNodeCachedStatus(const KERendVolume::_RAtomPos& pos, bool f0, bool f1, bool f2, bool f3,
                                         bool f4, bool f5);
  // Cache counters of the R-atom sends (hits, misses, hit bytes, all bytes).
  uint64_t mRACacheStats[4] = {0, 0, 0, 0};
  uint64_t mRACompressions = 0;

  // ---- render sources, entities, transforms, dynamics (kmStreamingEntities.cpp)
  uint32_t SendRendSourceInfos(uint32_t clientIdx, uint32_t first, SendVolume* volume);
  uint32_t SendRendEntityInfos(uint32_t clientIdx, uint32_t first, SendVolume* volume);
  uint32_t SendRendEntityTransforms(uint32_t clientIdx, uint32_t first, uint32_t kind, SendVolume* volume,
                                    bool tunnel);
  uint32_t SendRendEntityDynamics(uint32_t clientIdx, uint32_t first, uint32_t kind, SendVolume* volume, bool tunnel);
  void SendPunchThroughPass(uint32_t clientIdx, bool tunnel);
  void SendPunchThroughEntityProps(int64_t now, bool tunnel);
  int32_t SendClientObjsTransforms();
  void UseRendSourceInfoMessage(const uint8_t* frame);
  void UseRendEntityInfoMessage(const uint8_t* frame);
  void UseRendEntityPropMessage(int64_t senderId, const uint8_t* frame, int32_t compressedType);
  int32_t InitGPUClientSource(int32_t serverSource, const KmAabbI& box, uint64_t sdpRange, int32_t clientSource);
  int32_t RemoveClientKEVVRendEntity(int32_t serverEntity);
  int32_t RemoveClientKEVVRendSource(int32_t serverSource);
  // Bytes per second of the client's own transforms (0: unpaced).
  double mTransformByteRate = 50000.0;
  int64_t mLastTransformsSent = INT64_MIN;
  uint64_t mLastTransformsBytes = 0;
  uint32_t mDynamicsCounter = 0;

  // ---- ingestion (kmStreamingIngest.cpp)
  void IngestAccumulatedMessages(bool isServer, int64_t now);
  void CollectMessagesForIngestion(bool isServer, int64_t now);
  // The number of FRAME_COMPLETED entries; latest and second latest positions (-1: none).
  int32_t FindFrameCompletedEntries(int32_t& latest, int32_t& secondLatest) const;
  void IngestSyncStreamKEVVMessages(int64_t now);
  // One tunnel message (marker, counter, clock, type, frame size, frame); true when its frame was applied.
  bool IngestTunnelMessage(ke::XFile& message);
  // The client side's tagged queue of tunnelled frames: it returns false when empty.
  using TunnelQueue = std::function<bool(ke::XFile& out)>;
  void SetTunnelQueue(TunnelQueue queue) { mTunnelQueue = std::move(queue); }
  TunnelQueue mTunnelQueue;
  uint64_t mTunnelFramesApplied = 0;

  // ---- client health (kmStreamingHealth.cpp)
  static const char* MsgIdxStatusName(uint32_t status);
  void DisconnectMessedupClients();
  void DisconnectUnresponsiveClients(uint32_t liveCount);

  // ---- diagnostics (kmStreamingDebug.cpp)
  void DebugEvalCtorToInitTime(const char* prefix);
  void DebugEvalCtorToFrameTime(const char* prefix);
  void DebugPrintClientInfoOnDisconnect(uint32_t ctxIdx);
  void DebugPrintClientsFlowControlSummary();
  void DebugPrintClientsFlowControlSummary(uint32_t ctxIdx);
  void DebugPrintDataStats(uint32_t ctxIdx, bool received, uint64_t typeThreshold);
  void DebugPrintAllDataStats(bool received, uint64_t typeThreshold);
  void DebugPublishStats(const DataStats& stats);
  void DebugPrintStats(const DataStats& stats, bool endLines);
  static std::string MatrixToText(const float m[16], bool withSuffix, int decimals, float translationScale,
                                  const char* suffix);
  static bool IsInsideBox(const float p[3], const float lo[3], const float hi[3]);
  int64_t mCreationTime = -1;
  int64_t mInitTime = -1;
  int64_t mFirstFrameTime = -1;
  int64_t mLastSummaryMs = INT64_MIN;
  int64_t mLastDataStatsMs = INT64_MIN;
  // The camera of the renderer's main view with the local view settings.
  CameraSource MainViewCamera() const;
  // Network-thread counters published beside the statistics block.
  uint64_t mServerSignals = 0;

  // ---- message state
  CtxMessages mCtxMessages[kMaxClients];
  _CameraInfo mLastCamera;        // the last received record
  int64_t mOwnCameraSent = INT64_MIN; // the client's last camera record sent
  int64_t mCameraPassTime = INT64_MIN; // SendCameraInfo's previous call
  int64_t mCameraPassGaps[8] = {};     // and the gaps between its last eight calls
  uint32_t mCameraPassGapAt = 0;
  int64_t mMaxCameraGap = 0;
  uint64_t mCameraRecords = 0;    // received camera records
  InteractionBlock mServerEvents; // the server's queue of clients' events
  DemoInteractHandler mInteractHandler;
  // What a voxel-stream client may do, from the UI context of the same session (same
  // client id): the context's permission (0 View, 1 Edit, 2 DevDebug), or -1 when the
  // client has no UI context. The server installs it; while none is installed no client
  // has a UI context. Interaction events of a client below Edit are refused.
  std::function<int32_t(uint64_t clientId)> mClientPermission;
  static constexpr int32_t kNoUIContext = -1, kEditPermission = 1;
  int32_t ClientPermissionOf(uint64_t clientId) const;
  // False, counted and with the client's throttled line, for an event that may not run.
  bool MayRunInteractEvent(const ClientInteractEvent& e);
  // One refusal line per client at most every 10 s (steady seconds of its last line).
  std::unordered_map<uint64_t, double> mInteractRefusalLines;
  double mInteractBudgetMs = 10.0;
  double mInteractOverrunMs = 0.0;
  // Events lost per client (the queue or the client's share full) and what was last logged.
  struct InteractDrops
  {
    uint64_t count = 0;
    uint64_t logged = 0;
    int64_t lastLogUs = INT64_MIN;
  };
  std::vector<std::pair<int64_t, InteractDrops>> mInteractDrops;
  void CountInteractDrops(int64_t client, uint64_t lost);
  uint64_t InteractDropsOf(int64_t client) const;
  // A departed client's queued events and drop count go with it.
  void ForgetClientInteractions(int64_t client);
  uint64_t mInteractEventsRefused = 0; // events of clients that may not edit
  ClientCommands mClientCommandState; // outgoing (client)
  KERendVolume::LodPriorityBubbleSystem mPlayerBubble; // outgoing (client); ok marks it valid
  // The catalogue's report timers (us, INT64_MIN: never) and countdowns; one
  // object per process, so they are the process's.
  int64_t mReportTimes[40] = {};
  uint64_t mReportCounts[40] = {};
  // True at the first call and then when interval (us) has passed since the last true.
  bool ReportDue(uint32_t slot, int64_t now, int64_t interval);
  // True at the first call and then every nth.
  bool EveryNth(uint32_t slot, uint64_t n);

  // ---- state (the frame thread's; the lock guards what the network threads touch)
  std::recursive_mutex mLock;
  ke::network::IAmServer* mServer = nullptr;
  ke::network::ClientStream* mClientStream = nullptr;
  ClientCtx mClients[kMaxClients];
  float mUnresponsiveTimeouts[2] = {10.0f, 60.0f};
  ClientLists mClientLists;
  FlowControl flowControl;
  TStopwatch mClock;
  FlowSummary mFlowSummary;
  uint64_t mMsgCounter = 0;
  StreamBuffer msgComprBuff;
  StreamBuffer msg_assembly_buff;
  CompressedRACache compressedRACache;
  InteractionBlock mInteractionBlock; // outgoing (client)
  OrderingArray msg_ordering_arr;
  // Collected R-atom lists; the first is the client's render list.
  RAtomPosList rast_to_render_arr[3];
  uint8_t mCollectRenderLists = 0;
  uint8_t mSecondFlag = 1;
  uint8_t mPrintDataStats = 0;
  int32_t followServerCamera = 0; // the world driver's setting: the client takes the server's camera
  DataStats mDataStats;
  StreamBuffer mTunnelBuff;
  StreamBuffer msgDecomprBuff;
  SenderMsgIdxConsistencyTest mMsgIdxTest;
  int32_t mComprLevel = 5;
  ZSTD_CCtx_s* mCCtx = nullptr;
  ZSTD_DCtx_s* mDCtx = nullptr;
  uint64_t mRADataLimit = 16u << 20; // largest R-atom data record
  uint32_t mListEntryLimit = 65536;   // largest entry count of a list message
  int32_t mFlowVerbosity = 3;
  int64_t mComprTimeUs[2] = {0, 0};
  uint64_t mArrivalNumber = 0;
  uint64_t mReceivedMessages = 0;
  // The first context index a remote client may take: 1 while this process draws its own
  // world, whose camera and render state are the renderer's record 0.
  uint32_t mFirstClientCtx = 0;
  // Client command states sent by this client and used by this server.
  uint64_t mSentClientCommands = 0, mUsedClientCommands = 0;
  uint64_t mDebugTexts = 0;
  std::string mLastDebugText;
  // A client's frames as the server stored them: record index per frame.
  std::vector<int32_t> mServerRecords;

private:
  struct Token
  {
    std::recursive_mutex mutex;
    bool alive = true;
  };
  void OnStreamState(uint32_t state, uint64_t serial);
  void SendTunnel(uint32_t clientIdx, int32_t type, const void* frame, uint64_t size);
  void PackFor(MsgHeader& header, const FlowControl::ConnectionRecord& record);
  void FreeBuffers();
  static constexpr int64_t kLongPast = INT64_MIN;
  int64_t mLaterNoteTime = kLongPast;
  int64_t mClientsLineTime = kLongPast;
  int64_t mSummaryWindowStart = kLongPast;
  int32_t mSummaryWindowCount = 0;
  // The process's one object: its first invalidation note is the process's.
  bool mInvalidationNoted = false;

  std::shared_ptr<Token> mToken;
  // The connection (its serial) this process acknowledged last: once per connection,
  // however many times its ready state reaches a binding.
  uint64_t mAcknowledgedSerial = 0;
  std::shared_ptr<ke::Dispatcher> mDispatcher;
  KERendVolume::_KEVVRenderer* mRenderer = nullptr;
  ke::network::IAmServer* mMainServer = nullptr;
  ke::network::ClientStream* mVoxelStream = nullptr;
  std::shared_ptr<ke::Dispatcher> mVoxelStreamDispatcher;
  uint32_t mServerModes[2] = {0, 0};

public:
  uint32_t mHandshakeModes[2] = {0xFFFFFFFFu, 0xFFFFFFFFu}; // applied from the last handshake

private:
  std::vector<InitialServerInfoListener> mInfoListeners;
  bool mFirstSendChecked = false;
  int64_t mLastFlowLogMs = -1000000000;
  int64_t mLastIndexLine = -1000000000000;
  int32_t mFailCountdown = 0, mPoorCountdown = 0, mServerSizeCountdown = 0, mClientSizeCountdown = 0;
  uint64_t mComprFrames = 0, mComprRaw = 0, mComprOut = 0;
  int64_t mLastComprSummaryMs = 0;
  bool mWarnedAssemble = false;
  bool mFirstFrameChecked = false;
  uint32_t mReleaseCount = 0;
  int64_t mFrameWarnWindow = -1;
  int32_t mFrameWarnCount = 0;
  int64_t mTooManyWarned = -1000000000;
  int64_t mAssignWarned = -1000000000;
};

// The process's streaming object (the voxel world's name for Instance).
inline _KmStreaming& KmGetStreaming() { return _KmStreaming::Instance(); }

// A leaky bucket of the bytes queued towards one client for one batch of sends.
struct SendVolume
{
  double time = 0.0;
  uint64_t lastSize = 0;
  uint64_t backlog = 0;
  double delay = 0.0;
  double rate = 0.0;
  uint64_t total = 0;
  uint64_t frames = 0;

  // The delay estimate in ms for a frame of dataSize at now (s), 0..10000.
  uint16_t Add(uint64_t dataSize, double now);
};

} // namespace kmstreaming
