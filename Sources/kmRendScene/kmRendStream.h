// Render-node streaming between a server-side and a client-side renderer:
// the R-atom mark sets, the server-client index maps, the outgoing action
// record and the per-client stream record, and `_Streaming`, the renderer's
// streaming member that queues actions for every connected client. The
// streaming protocol reads the action lists after the frame and sends them;
// in the tests a client renderer takes them straight from the list.
//
// Everything here runs on the renderer's frame thread; nothing is locked.
// All that arrives from a peer (indices, shifts, counts, floats) is bounded
// before it sizes or indexes anything.
#pragma once

#include "kmRendClientDyn.h"
#include "kmRendVolumeVideo.h"

#include "LegacyGraphics/KmTransform.h"
#include "kmRendScene/Shared/KmChainHashTable.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KERendVolume {

class _KEVVRenderer;
struct _Entity;
struct _Source;
struct ClientCameraBlock;
struct _ClientView;
class _KmRendVScene;

// ---- mark sets

struct RASTHashTraits
{
  // All products and sums modulo 2^32.
  static uint32_t Hash(const _RAtomPos& k)
  {
    const uint32_t entity = k.GetEntityId();
    return uint32_t(k.x) * 1593743317u + uint32_t(k.y) * 313752091u + uint32_t(k.z) * 917135663u +
           entity * 226356187u + uint32_t(uint8_t(k.level)) * 861477251u + uint32_t(k.user) * 564532679u +
           uint32_t(k.user >> 32) * 798125131u;
  }
};

// A set of R-atom positions keyed with their user word: grows by doubling
// from 16 buckets and never shrinks.
class RASTHashTable : public KmChainHashTable<_RAtomPos, RASTHashTraits>
{
public:
  using Base = KmChainHashTable<_RAtomPos, RASTHashTraits>;
  using Base::Find;

  RASTHashTable() { ResetParams(); }
  // No buckets and the mark-set parameters.
  void ResetParams()
  {
    Release();
    Setup(16, false, true, 1.6f, 0.0f);
  }
  static uint32_t Hash(const _RAtomPos& k) { return RASTHashTraits::Hash(k); }
  static bool SameKey(const _RAtomPos& a, const _RAtomPos& b) { return a.Equals(b) && a.user == b.user; }

  HTElm* Find(const _RAtomPos& key) const
  {
    return Base::Find(Hash(key), [&](const _RAtomPos& k) { return SameKey(k, key); });
  }
  bool Contains(const _RAtomPos& key) const { return Find(key) != nullptr; }
  // The equal element or a new one; null when no element or bucket array can be had.
  HTElm* FindOrAdd(const _RAtomPos& key);
  // 0, or -1 when the key is absent.
  int32_t Remove(const _RAtomPos& key);
};

// ---- index maps

// A server index to the client's index and back; -1 unmapped.
struct ServerClientTranslationMap
{
  // The largest server index a map takes: one message may not allocate more.
  static constexpr int32_t kMaxEntityIdx = 65534;
  static constexpr int32_t kMaxSourceIdx = 4095;

  std::vector<int32_t> serverToClient;
  std::vector<int32_t> clientToServer;
  int32_t maxIdx = kMaxEntityIdx;
  int64_t lastErrorMs = -1;

  explicit ServerClientTranslationMap(int32_t bound = kMaxEntityIdx) : maxIdx(bound) {}
  int32_t GetClientIdx(int32_t serverIdx) const;
  int32_t GetServerIdx(int32_t clientIdx) const;
  void Set(int32_t serverIdx, int32_t clientIdx, int64_t nowMs = 0);
};

// ---- actions

enum StreamActionKind : uint32_t {
  SA_DELETED = 0xFFFFFFFFu,
  RA_RENDER = 0,
  SOURCE_INFO = 1,
  SOURCE_REMOVE = 2,
  ENTITY_INFO = 3,
  ENTITY_REMOVE = 4,
  ENTITY_TRANSF = 5,
  ENTITY_TRANSF_PT = 6,
  ENTITY_DYNAMICS = 7,
  ENTITY_DYNAMICS_PT = 8,
  RA_REMOVE = 9,
  MARK_EMPTY = 11,
  UNMARK_EMPTY = 12,
  MARK_NOSURF = 13,
  UNMARK_NOSURF = 14,
  FRAME_COMPLETED = 15,
};

struct SourceInfoPayload
{
  uint8_t sdpOffset; // 13; 255 in SOURCE_REMOVE
  uint8_t mSdpMin, mSdpMax;
  uint8_t spare;
  KmAabbI aabb;
  uint32_t sourceIdx;
};

// The entity info record handed to ReceiveEntity.
struct EntityInfoRecord
{
  uint8_t flags; // bit 0 global visibility, 1 static geometry, 2-5 prediction level
  uint8_t sdpOffset;
  uint8_t rootSdp;
  int8_t detail;
  uint32_t globalColorTint;
  int8_t nodeSdpMin, nodeSdpMax;
  uint8_t spare[2];
  KmAabbI aabb;
  uint8_t lightOccluder[20];
  uint32_t sourceIdx;
  uint32_t entityIdx;
};
static_assert(sizeof(EntityInfoRecord) == 64);

struct TransformPayload
{
  uint32_t entityIdx;
  uint32_t spare;
  _KmTransform transform;
};

struct DynamicsPayload
{
  uint32_t entityIdx;
  uint32_t spare;
  EntityDynamicsRecord record;
};

struct RAtomPayload
{
  _RAtomPos pos;
  uint16_t childCodes;
};

// One outgoing action: the kind, then the payload from byte 8.
struct StreamAction
{
  uint32_t kind;
  uint32_t spare;
  union
  {
    RAtomPayload ra;
    SourceInfoPayload source;
    EntityInfoRecord entity;
    uint32_t entityIdx; // ENTITY_REMOVE
    TransformPayload transform;
    DynamicsPayload dynamics;
  };
};

// Peers exchange the record whole: its size is part of the pairing.
static_assert(sizeof(StreamAction) == 184);

// The ENTITY_INFO occluder bytes from the entity's eight floats, and back.
void EncodeLightOccluder(const float occluder[8], uint8_t out[20]);
void DecodeLightOccluder(const uint8_t packed[20], float out[8]);

// ---- clients

struct _ClientStreamRec
{
  static constexpr uint64_t kFree = ~uint64_t(0);
  struct ActionArray
  {
    uint32_t capacity = 0;
    uint32_t count = 0;
    StreamAction* items = nullptr;
  };
  struct Budgets
  {
    int32_t minRAtoms, maxRAtoms;
  };

  uint64_t gid = kFree;
  uint64_t reserved = 0;
  ActionArray spare;
  ActionArray actions;
  RASTHashTable emptyMarks;
  RASTHashTable noSurfaceMarks;
  int32_t minRAtomsPerFrame = 40;
  int32_t maxRAtomsPerFrame = 10000;
  uint32_t throttlingState = 0;
  float rateFactor = 1.0f;
  uint64_t byteBudgetPerFrame = 0;
  // Past this capacity the list refuses to grow: a client that never drains
  // its list cannot take the server's memory.
  uint32_t maxActions = 1u << 20;

  _ClientStreamRec() = default;
  _ClientStreamRec(const _ClientStreamRec&) = delete;
  _ClientStreamRec& operator=(const _ClientStreamRec&) = delete;
  ~_ClientStreamRec();

  static bool IsLiveGid(uint64_t g) { return g < 0xFFFFFFFFFFFFFFFDull; }
  bool IsLive() const { return IsLiveGid(gid); }
  void Init(uint64_t newGid, const Budgets* budgets);
  void Reset();
  void Clear();
  void SetThrottling(uint32_t state, float rate, uint64_t byteBudget);
  // 0, or -1 when the list cannot grow.
  int32_t GrowActions();
  // A zeroed slot at the end of the list, or null.
  StreamAction* Append(uint32_t kind);
};

struct StreamCandidate
{
  void* node; // _RendKEVVGraphNode
  uint32_t packed; // bits 0-5 client slot, 6-13 priority class
  uint32_t spare;
};

// The legacy objects of the physics engine that a client's entity transform
// moves on the server (the world driver installs them).
class LegacyObjectMover
{
public:
  virtual ~LegacyObjectMover() = default;
  virtual bool Exists(uint32_t objectId) const = 0;
  // Driven by the physics engine itself; such an object is not moved.
  virtual bool IsExternallyDriven(uint32_t objectId) const = 0;
  // The integer position from the translation row, the 3 x 3 rotation from
  // the first three rows; the two flags are forwarded.
  virtual void KmLegacyObjectSetTransform(uint32_t objectId, const float m[16], uint8_t a, bool b) = 0;
  virtual void SetObjectFlags(uint32_t objectId, uint32_t flags) = 0;
  // For listings; empty when unknown.
  virtual std::string ObjectName(uint32_t) const { return {}; }
  virtual std::string ObjectPath(uint32_t) const { return {}; }
};

// ---- the streaming member

class _Streaming
{
public:
  static constexpr uint32_t kMaxClients = 64;

  explicit _Streaming(_KEVVRenderer& renderer);
  _Streaming(const _Streaming&) = delete;
  _Streaming& operator=(const _Streaming&) = delete;

  _ClientStreamRec clients[kMaxClients];
  uint8_t forceMarks = 0;
  uint8_t forcePriority2 = 0;
  // Set by Reset; nothing in the renderer reads it yet.
  uint8_t afterForceSwitches = 1;
  _FrameClock frameClock;
  ClientDynamicsRecordSync dynamicsSync;
  ServerClientTranslationMap sourceMap{ServerClientTranslationMap::kMaxSourceIdx};
  ServerClientTranslationMap entityMap{ServerClientTranslationMap::kMaxEntityIdx};
  int32_t defaultMinRAtoms = 40;
  int32_t defaultMaxRAtoms = 10000;
  // Marks a client mirror may hold; past it the mark is not recorded.
  uint32_t maxMarksPerClient = 1u << 22;
  // The same for each mark set of a source on the client.
  uint32_t maxMarksPerSource = 1u << 22;

  // Marks (client mask null: every active client).
  void QueueEmptyMark(const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask);
  void QueueNosurfMark(const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask);
  void QueueRAtomRemove(const _RAtomPos& key, uint64_t& streamedToMask, bool force);
  int32_t QueueRAtomRender(uint32_t c, int32_t x, int32_t y, int32_t z, int32_t level, uint32_t entity, uint64_t user,
                           uint16_t childCodes);
  int32_t QueueRAtomAction(uint32_t c, uint32_t kind, const _RAtomPos& pos);

  // Entity and source actions (server-side indices).
  int32_t QueueSourceInfo(uint32_t c, int32_t sourceIdx, const _Source& source, bool info);
  int32_t QueueEntityInfo(uint32_t c, int32_t entityIdx, const _Entity& entity, bool info);
  int32_t QueueEntityTransform(uint32_t c, int32_t entityIdx, const _Entity& entity, bool punchThrough);
  int32_t QueueEntityDynamics(uint32_t c, int32_t entityIdx, const _Entity& entity, bool punchThrough);
  void EnsureSourceInfoSent(uint32_t c, int32_t sourceIdx);
  void EnsureEntityInfoSent(uint32_t c, int32_t entityIdx);
  void BroadcastEntityRemoval(int32_t entityIdx);
  void BroadcastSourceRemoval(int32_t sourceIdx);
  void FlushSourceInfos();
  void FlushEntityInfos();
  void FlushEntityTransforms(bool punchThrough, bool skipWhenDynamicsPending);
  void FlushEntityDynamics(bool punchThrough);

  // Back to no clients: the switches off, the dynamics sync emptied, the frame
  // clock restarted, every client record cleared, the default budgets.
  void Reset();

  // Clients. Without a camera block each admitted client gets one built from
  // the render context's view settings.
  static ClientCameraBlock DefaultCameraBlock(const _KmRendVScene& context);
  void AddClients(const uint32_t* slots, const uint64_t* gids, uint32_t n, const ClientCameraBlock* camera);
  void RemoveClients(const uint32_t* slots, uint32_t n);
  void ClearAllActions();
  void DropSentActions(uint32_t c, uint32_t n);
  uint32_t CountClientCameras(bool all) const;
  // The streaming protocol and the studio reach the client stream records
  // through these.
  _ClientStreamRec& ClientStreamRecAt(uint32_t i) { return clients[i & (kMaxClients - 1)]; }
  const _ClientStreamRec& ClientStreamRecAt(uint32_t i) const { return clients[i & (kMaxClients - 1)]; }
  // The lowest slot holding a live client, or -1.
  int32_t FindFirstLiveClient() const;
  // No client of the mask is live and below throttling state 3.
  bool AllClientsThrottled(uint64_t mask) const;
  // The 64 client views of history frame k (0 newest .. 3), and client c's view in one; null out of range.
  const _ClientView* ClientRenderStateAt(uint32_t k) const;
  const _ClientView* ClientRecAt(const _ClientView* frame, uint32_t c) const;
  uint32_t ClientActionCount(uint32_t c) const { return c < kMaxClients ? clients[c].actions.count : 0; }
  // Null when j is negative or not below the count.
  const StreamAction* ClientActionAt(uint32_t c, int64_t j) const
  {
    return c < kMaxClients && j >= 0 && j < int64_t(clients[c].actions.count) ? &clients[c].actions.items[j] : nullptr;
  }

  // The latest sample, the one shown before it and the extrapolated state of
  // each entity (client side); null past the entity bound.
  EntityMotion* Motion(int32_t entityId);
  const EntityMotion* MotionIfAny(int32_t entityId) const
  {
    return entityId >= 0 && size_t(entityId) < mMotion.size() ? &mMotion[size_t(entityId)] : nullptr;
  }
  void ForgetMotion(int32_t entityId);

private:
  bool ClientLive(uint32_t c) const;
  void QueueMark(bool empty, const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask);

  _KEVVRenderer& mR;
  std::vector<EntityMotion> mMotion;
};

using _KmStreaming = _Streaming;

} // namespace KERendVolume
