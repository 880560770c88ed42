/*
 * Keeps the renderer's tables of entities and sources and its frame state. Both kinds of record
 * are reached by id through GetEntity and GetSource, which return null for an id not in use, so
 * callers look up again rather than hold pointers. An entity takes its node range from its source,
 * so the source has to be set before the entity is created on it. Setters compare first and mark
 * clients as pending only on a real change. Removal releases the octree, tells streaming clients,
 * gives back an owned source and only then hands the id to the entity manager, which frees it at
 * once or after a delay.
 */
#include "kmRendKEVV.h"
#include "kmRendVScene.h"
#include "kmRendDebugDraw.h"

#include "kmRendLog.h"

#include "km_t/TCont.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace KERendVolume {

using namespace detail;

namespace {

using DelayedEntityRec = _EntityMan::DelayedEntityRec;

// One bit per client, all set: assigning this to a pending mask means that each of the 64 client
// slots still has to be told.
constexpr uint64_t kAll = ~uint64_t(0);

// A monotonic count with an arbitrary origin, so only differences between two readings mean
// anything.
int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool MatrixEqual(const TMatrix4<float>& a, const TMatrix4<float>& b)
{
  for (int r = 0; r < 4; ++r)
    if (!KmVec4Equal(a.row[r], b.row[r])) return false;
  return true;
}

// Saturates where a plain cast would wrap: 133 becomes 127, not -123.
int8_t ClampI8(int64_t v) { return int8_t(std::clamp<int64_t>(v, INT8_MIN, INT8_MAX)); }

std::string Pair(int64_t a, int64_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

} // namespace

// ---- playback

void Playback::SetFixed(uint64_t t)
{
  kind = KIND_FIXED;
  start = t;
  period = 0;
  startFrame = rate = -1.0;
}

void Playback::SetByTime(uint64_t ms)
{
  kind = KIND_TIME;
  // Stored in microseconds: an argument of 1500 ms becomes 1500000.
  start = ms * 1000;
  period = 0;
  startFrame = rate = -1.0;
}

void Playback::SetByFrames(double frame)
{
  kind = KIND_FRAMES;
  startFrame = frame;
  // All ones marks the two time fields as unset, the same value that Reset gives them. Position in
  // this mode is carried by rate instead.
  start = period = ~uint64_t(0);
  rate = 0.0;
}

void Playback::SetFramePosition(double r)
{
  // Ignored for the other kinds, whose rate stays at -1.
  if (kind == KIND_FRAMES) rate = r;
}

void Playback::SetTimePosition(uint64_t us)
{
  // The counterpart for the time-based kinds: the position lands in period. In frame mode the call
  // does nothing, so period keeps its unset value.
  if (kind == KIND_TIME || kind == KIND_FIXED) period = us;
}

// ---- entity records

void _Entity::Reset()
{
  // Wipes the whole record, root pointers and id included, without releasing anything. The octree
  // must already have been released, as SetEntity does, or its nodes become unreachable. The
  // assignments below cover the fields whose neutral value is not zero.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mSourceId = -1;
  mTransformRec.Reset();
  mSceneTransform.SetIdentity();
  mBounds.aabb = KmAabbI::Empty();
  mPreparedAabb = KmAabbI::Empty();
  for (_RootSlot& r : mRoots) r = {KmAabbI::Empty(), nullptr};
  // A reset record is news to everyone, so all three kinds of update start out pending for each
  // client.
  mInfoPendingMask = mTransformPendingMask = mDynamicsPendingMask = kAll;
  mPlayback.param = 1.0f;
  mPlayback.start = mPlayback.period = ~uint64_t(0);
  mPlayback.startFrame = mPlayback.rate = -1.0;
  mPassMask = 1;
  mGlobalColorTint = 255;
  // Bits 1, 2 and 3 set and bit 0 clear, so SetFlagBit2(true) and SetFlagBit3(true) on a fresh
  // record find their flag already on.
  mRenderFlags = 0x0E;
  mFallbackAabb = KmAabbI::Empty();
  mLightOccluder[7] = -8192.0f;
}

bool _Entity::SetAabb(const KmAabbI& box)
{
  // The return value tells the caller whether the box differed; an equal box causes no resend.
  if (mBounds.aabb == box) return false;
  mBounds.aabb = box;
  MarkChanged();
  return true;
}

void _Entity::SetByteParamPair(uint8_t nodeSdpMin, uint8_t nodeSdpMax)
{
  // Compared after the same narrowing that the store uses. Comparing the raw byte with the signed
  // field would see 200 and -56 as different and mark a change on each call.
  if (mNodeSdpMin == int8_t(nodeSdpMin) && mNodeSdpMax == int8_t(nodeSdpMax)) return;
  mNodeSdpMin = int8_t(nodeSdpMin);
  mNodeSdpMax = int8_t(nodeSdpMax);
  MarkChanged();
}

void _Entity::SetByteParam(uint8_t termDataLodIndex)
{
  if (mTermDataLodIndex == int8_t(termDataLodIndex)) return;
  mTermDataLodIndex = int8_t(termDataLodIndex);
  MarkChanged();
}

void _Entity::SetGlobalColorTint(uint32_t tint)
{
  if (mGlobalColorTint == tint) return;
  mGlobalColorTint = tint;
  // Only the info record is resent; the transform and dynamics masks are left as they are.
  mInfoPendingMask = kAll;
}

void _Entity::SetFlagBit0(bool on)
{
  if (bool(mRenderFlags & 1) == on) return;
  mRenderFlags = uint8_t(on ? (mRenderFlags | 1) : (mRenderFlags & ~1));
  mInfoPendingMask = kAll;
}

void _Entity::SetFlagBit2(bool on)
{
  if (bool(mRenderFlags & 4) == on) return;
  mRenderFlags = uint8_t(on ? (mRenderFlags | 4) : (mRenderFlags & ~4));
  mInfoPendingMask = kAll;
}

void _Entity::SetFlagBit3(bool on, bool apply)
{
  // The scene transform is copied only when the flag goes from off to on, so the old flag must be
  // read before it is rewritten below. Setting an already set flag keeps the current transform. No
  // pending mask is raised here, unlike in the setters for bits 0 and 2.
  if (!(mRenderFlags & 8) && on && apply && mSceneTransform.kind != _KmTransform::kIdentity)
    mTransformRec.xf.Assign(mSceneTransform);
  mRenderFlags = uint8_t(on ? (mRenderFlags | 8) : (mRenderFlags & ~8));
}

void _Entity::SetIntParam(float detailDelta)
{
  if (mDetailDelta == detailDelta) return;
  mDetailDelta = detailDelta;
  mInfoPendingMask = kAll;
}

namespace {

// Quantises a factor into 16 levels: 0.5 gives 8, and 0.95 gives 15.2 and so 15. Zero, negative
// values and NaN give 0. The upper limit is tested before the cast because converting a float too
// large for the integer type is undefined.
int32_t LevelOf(float x)
{
  const float v = x * 16.0f;
  if (!(v > 0.0f)) return 0; // NaN too
  return v >= 15.0f ? 15 : int32_t(v);
}

} // namespace

// Stores the exact value but resends only when its level moves. Going from 0.50 to 0.55 stays on
// level 8 and sends nothing; 0.57 gives 9.12, level 9, and marks all clients.
int32_t _Entity::SetLevelParam(float x)
{
  const int32_t before = LevelOf(mPredictionCf), after = LevelOf(x);
  mPredictionCf = x;
  if (after != before) mInfoPendingMask = kAll;
  return after;
}

void _Entity::SetTransform(const _KmTransform& transform, bool onlyIfChanged)
{
  // Without the check the transform is replaced silently: no comparison and no change mark, so
  // telling the clients is left to the caller.
  if (!onlyIfChanged) {
    mTransformRec.xf.Assign(transform);
    return;
  }
  if (mTransformRec.xf.Equals(transform)) return;
  mTransformRec.xf.Assign(transform);
  MarkTransformChanged();
}

void _Entity::SetMatrix(uint32_t transformId, const TMatrix4<float>& m)
{
  const _KmTransform& xf = mTransformRec.xf;
  // The update is skipped only for a valid id. An id with its top bit set reads as negative and
  // counts as a change even when the matrix is the same.
  if (xf.id == transformId && int32_t(transformId) >= 0 && xf.kind == _KmTransform::kMatrix && MatrixEqual(xf.m, m))
    return;
  mTransformRec.xf.SetMatrix(transformId, m);
  MarkTransformChanged();
}

void _Entity::SetMatrixChecked(uint32_t transformId, const TMatrix4<float>& m, bool onlyIfChanged)
{
  // Same contract as SetTransform: the checked path compares and marks, the other one just stores.
  if (onlyIfChanged)
    SetMatrix(transformId, m);
  else
    mTransformRec.xf.SetMatrix(transformId, m);
}

void _Entity::SetInfoPending(int32_t client, bool clear)
{
  // The mask keeps the shift within 64 bits, where a larger one would be undefined. It also means
  // that ids wrap: client 64 would address the bit of client 0.
  const uint64_t bit = uint64_t(1) << (client & 63);
  mInfoPendingMask = clear ? (mInfoPendingMask & ~bit) : (mInfoPendingMask | bit);
}

// ---- entity manager

void _EntityMan::Free(int32_t id)
{
  // Freeing an unused id does nothing, which lets Clear and FreeDue call this without checking.
  // Octree nodes are not released here; the renderer does that before it calls Remove.
  if (!slots.IsUsed(id)) return;
  if (_Entity* e = At(id)) {
    if (auto* pool = TCont::Instance<_Entity>()) pool->Free(e);
  }
  slots.Free(id);
}

void _EntityMan::Remove(int32_t id)
{
  if (id < 0) return;
  // Both delays must be off for an immediate free; one of them alone is enough to queue the
  // entity.
  if (removalDelayMs < 1 && removalDelayFrames < 1) {
    Free(id);
    return;
  }
  if (uint32_t(id) >= pendingWords * 32u) {
    // Enough words for the id, rounded up to a multiple of 16. For id 600: 632 / 32 gives 19
    // words, and (19 + 15) / 16 * 16 gives 32 words, covering ids up to 1023.
    const uint32_t words = ((uint32_t(id) + 32) / 32 + 15) / 16 * 16;
    // The result goes into its own variable because a failed realloc leaves the old block alive,
    // and pending must go on pointing at it.
    auto* grown = static_cast<uint32_t*>(std::realloc(pending, size_t(words) * sizeof(uint32_t)));
    if (!grown) {
      // Without room to mark it pending the entity cannot wait: free it now.
      Free(id);
      return;
    }
    // realloc does not initialise the added tail; stray bits there would make live entities look
    // as if they were waiting for removal.
    std::memset(grown + pendingWords, 0, size_t(words - pendingWords) * sizeof(uint32_t));
    pending = grown;
    pendingWords = words;
  }
  // Queued before the bit is set, so that a failed allocation cannot leave a bit behind that no
  // queue record would ever clear.
  if (!delayed.AllocBack({id, nowMs, nowFrame, nullptr, nullptr})) {
    Free(id);
    return;
  }
  // From here on GetEntity returns null for the id, while the slot stays in use until FreeDue
  // runs. Id 37 is bit 5 of word 1.
  pending[id >> 5] |= 1u << (id & 31);
}

void _EntityMan::FreeDue()
{
  // Records are appended in order of removal and share the same delays, so the first one not yet
  // due ends the walk. Both delays must have passed: with a frame delay of 3, an entity removed in
  // frame 100 stays at least until frame 103.
  while (DelayedEntityRec* rec = delayed.head) {
    // 64-bit sums: the stamps are i32 and may sit near their limits.
    if (int64_t(nowFrame) < int64_t(rec->frame) + removalDelayFrames ||
        int64_t(nowMs) < int64_t(rec->timeMs) + removalDelayMs)
      break;
    // The queue record goes last, because its id is still needed to free the slot and to clear the
    // pending bit.
    Free(rec->id);
    pending[rec->id >> 5] &= ~(1u << (rec->id & 31));
    delayed.Free(rec);
  }
}

void _EntityMan::Clear()
{
  // Waiting entities are freed without regard to their delay. Their slots are then unused, so the
  // loop over the slot table below meets only entities that were never queued and no record is
  // freed twice.
  for (DelayedEntityRec* rec = delayed.head; rec; rec = rec->next) Free(rec->id);
  delayed.FreeAll();
  std::free(pending);
  // A null block with zero words is a valid start: the next delayed removal grows it through
  // realloc, which then acts like malloc.
  pending = nullptr;
  pendingWords = 0;
  for (uint32_t id = 0; id < slots.highWater; ++id)
    if (slots.IsUsed(int32_t(id)))
      if (_Entity* e = At(int32_t(id)))
        if (auto* entities = TCont::Instance<_Entity>()) entities->Free(e);
  slots.Clear();
}

// ---- sources

_Source::_Source()
{
  // Reset does not touch the two mark tables, so they are set up separately here and released in
  // Clear. A source that went through Clear has no set-up tables any more; the renderer deletes it
  // straight afterwards.
  Reset();
  emptyMarks.Setup(16, false, true, 1.6f, 0.0f);
  noSurfaceMarks.Setup(16, false, true, 1.6f, 0.0f);
}

void _Source::Reset()
{
  name.reset();
  dbCollectionIdx = -1;
  defaultDbSource = 0;
  rendCollection.Reset();
  dbCollection = nullptr;
  rAtomStreamId = -1;
  // Only forgets the stream, even an owned one. ReleaseSource hands owned streams back to the
  // manager before the record gets here.
  rAtomStream = nullptr;
  ownsRAtomStream = 0;
  // The empty stream summary, and every client still to be told.
  ResetInfo();
  releaseStreamResources = clientCreated = 0;
  outStreamId = -1;
  outStream = nullptr;
  ownsOutStream = 0;
}

void _Source::Clear()
{
  emptyMarks.Release();
  noSurfaceMarks.Release();
  Reset();
}

void _Source::SetSourceName(const char* text)
{
  if (!name) name = std::make_unique<std::string>();
  name->assign(text ? text : "");
}

void _Source::SetSourceSdpRange(uint64_t range)
{
  // The low half is the minimum and the high half the maximum: 0x0000000500000002 means 2 to 5.
  const int32_t lo = int32_t(uint32_t(range)), hi = int32_t(uint32_t(range >> 32));
  if (sourceInfo.mSdpMin == lo && sourceInfo.mSdpMax == hi) return;
  sourceInfo.mSdpMin = lo;
  sourceInfo.mSdpMax = hi;
  MarkChanged();
}

void _Source::SetSourceAabb(const KmAabbI& box)
{
  if (std::memcmp(sourceInfo.aabb, &box, sizeof box) == 0) return;
  std::memcpy(sourceInfo.aabb, &box, sizeof box);
  MarkChanged();
}

// ---- renderer object

void _KEVVRenderer::RenderCamera::Reset()
{
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  a[0] = a[1] = a[2] = -1;
  std::fill(std::begin(b), std::end(b), -1.0f);
  c = -1;
  std::fill(std::begin(d), std::end(d), -1.0f);
  e = -1000;
  matrix[0] = matrix[5] = matrix[10] = matrix[15] = 1.0f;
  box = KmAabbI::Empty();
}

_KEVVRenderer::_KEVVRenderer()
{
  // The pools and the R-atom manager must outlive a static renderer, whose
  // destructor gives records back to them: made first, they go last.
  TCont::Instance<_Entity>();
  TCont::Instance<DelayedEntityRec>();
  TCont::Instance<RASTHashTable::Node>();
  TCont::Instance<_RendKEVVGraphNode>();
  TCont::Instance<NodeCameraRecord>();
  TCont::Instance<NodeCameraRecordHashTable::Node>();
  RAtomManager();
  // Done once here because the renderer's own Reset leaves the camera alone; it therefore also
  // survives RemoveAllEntities.
  renderCamera.Reset();
  Reset();
}

_KEVVRenderer::~_KEVVRenderer()
{
  // Must come first: it needs the source table, the stream queue and the node manager still in
  // working order.
  RemoveAllEntities();
  mCallbackObject.reset();
  // RemoveAllEntities ends with Reset, which installs a new debug sink, so the sink has to be
  // dropped a second time.
  mDebugDraw = nullptr;
  mChangeDetector.reset();
  FreeSourceTable();
  mEntityMan.Clear();
}

int64_t _KEVVRenderer::ClockMs() const { return mClock.GetElapsedUs() / 1000; }

// Uses the installed clock if there is one and the steady clock otherwise. With the fallback the
// value is not a time of day, so use it for intervals only.
int64_t _KEVVRenderer::WallClockMs() const { return mWallClockMs ? mWallClockMs() : SteadyMs(); }

void _KEVVRenderer::Reset()
{
  sceneContext = nullptr;
  // The node manager's root state; with nodes still live their ids stay unique.
  if (nodeMan.liveNodes == 0) nodeMan.nextNodeId = 0;
  // The source table must already be empty here; a leftover record is freed
  // rather than leaked.
  FreeSourceTable();
  stats.Reset();
  nodeVisits = 0;
  // A fresh debug sink: the front ends always have one to draw into until the
  // world driver installs its own.
  SetDebugDraw(std::make_unique<_DebugDraw>());
  activeClientMask = newClientMask = 0;
  for (auto& frame : clientViewHistory)
    for (_ClientView& v : frame) v = {};
  std::fill(std::begin(clientIds), std::end(clientIds), kFreeClientId);
  streamCandidates.count = 0;
  streamCandidates.items.clear();
  for (auto& list : loadLists) list.clear();
  renderStartSwitches[0] = renderStartSwitches[1] = 0;
  mClock.Restart();
  mBubbleErrorUs = -1; // a stamp of the clock before its restart
  serverStreaming = clientStreaming = 0;
  localClientId = 0;
  streaming.Reset();
  comAngularPredictionFactor = 0.0f;
  angularPredictionFactor = 1.0f;
  // This value tells StartFrame that no frame came before, so that the first index it receives is
  // accepted without a sequence check.
  frameInfo.rendFrameIdx = frameInfo.frameTime = frameInfo.prevFrameTime = kNoFrame;
  rootSdpMin = 52;
  rootSdpMax = 130;
  enforceLoadEntryNodes = freezeRoots = 0;
  mChangeDetector.reset();
  debugDrawFlags = 0;
  showCdPrimitives = showObjDescription = 0;
  showCdPrimitivesDetail = 1;
  printFrameNodePrepStats = showNodePrioListSizes = depthBucketAffinityColor = showShadowMapsFrustums = 0;
  showShadowSubpassRAIndex = -1;
  debugStatsFrameLimit = 18921600000ull;
}

void _KEVVRenderer::Init(void* context, uint64_t param)
{
  // Reset drops the change detector, so the new one can only be made after it.
  Reset();
  sceneContext = context;
  initParam = param;
  mChangeDetector = std::make_unique<RAtomChangeDetector>();
  mChangeDetector->SetRenderer(this);
  Note("Entity size=" + std::to_string(sizeof(_Entity)) + "B\n");
}

void _KEVVRenderer::SetCommonParams(uint32_t range, float fov, uint64_t viewport, uint64_t rootSdpHint, uint64_t pbr,
                                    uint64_t mode)
{
  pbrFlag = uint32_t(pbr);
  renderMode = int32_t(uint32_t(mode));
  fovLodScaling = 1;
  minSdpBias = 0;
  viewDivisor = 4.0f;
  outsideFactor = 5.0f;
  currentFov = 0.5235988f;
  maxFov = fov;
  RenderFlagsRecord r;
  // A scratch record: only the two chunk sizes chosen for the mode are taken from it.
  ApplyRenderMode(r, renderMode);
  chunkSizeA = r.chunkSizeA;
  chunkSizeB = r.chunkSizeB;
  viewRange = range;
  viewportSize[0] = int32_t(uint32_t(viewport));
  viewportSize[1] = int32_t(uint32_t(viewport >> 32));
  // Distance to the edge of the view at half the opening angle. With range 1000 and fov 1.0472,
  // 1000 / cos(0.5236) is about 1154.
  const double diagonal = double(range) / std::cos(double(fov) * 0.5);
  // As fov nears pi the cosine nears zero and the quotient grows without bound. The comparisons
  // reject infinity, NaN and values outside int32 before the cast, and INT_MAX stands in for them.
  viewRangeDiagonal = (std::isfinite(diagonal) && diagonal < 2147483647.0 && diagonal > -2147483648.0)
                          ? int32_t(diagonal)
                          : INT_MAX;
  const uint32_t r2 = KmRoundUpPow2(uint32_t(viewRangeDiagonal));
  const int32_t s = KmFloorLog2(r2);
  // Both hints are raised to at least the exponent that covers the diagonal: 1154 rounds up to
  // 2048, which gives 11, so hints of 9 and 14 become 11 and 14. The log shows them less 13, as -2
  // and 1.
  rootSdpMin = std::max(int32_t(uint32_t(rootSdpHint)), s);
  rootSdpMax = std::max(int32_t(uint32_t(rootSdpHint >> 32)), s);
  Note("Note: _KEVVRenderer: Final entity root node size mSDP range hint is " + std::to_string(rootSdpMin - 13) +
       ".." + std::to_string(rootSdpMax - 13) + "\n");
  KM_REND_LOG(Info, "_KEVVRenderer: Final entity root node size mSDP range hint is {}..{}", rootSdpMin - 13,
              rootSdpMax - 13);
}

void _KEVVRenderer::ApplyRenderMode(RenderFlagsRecord& record, int32_t mode)
{
  record.renderMode = mode;
  // The sizes by mode are 32 and 32 for 0 and below, 32 and 16 for 1, 16 and 16 for 2, and 32 and
  // 16 again above that.
  record.chunkSizeA = mode == 2 ? 16 : 32;
  record.chunkSizeB = mode < 1 ? 32 : 16;
}

void _KEVVRenderer::StartFrame(uint64_t index, uint64_t time)
{
  std::lock_guard lock(mFrameMutex);
  // Read before frameInfo is overwritten below; both checks compare against the previous frame's
  // index.
  const uint64_t stored = frameInfo.rendFrameIdx;
  const int64_t nowMs = mWallClockMs ? mWallClockMs() : SteadyMs();
  if (mFirstFrameChecked.First()) {
    if (stored == kNoFrame) {
      const char* text =
          "_KEVVRenderer::StartFrame: Early anomaly not detected - kevv_rend.frameInfo was initialized correctly to "
          "be -1";
      Note(std::string(text) + "\n");
      KM_REND_LOG(Info, "{}", text);
    } else {
      const std::string text = "_KEVVRenderer::StartFrame: Possible anomaly detected - kevv_rend.frameInfo doesn't "
                               "seem to be initialized right - it should be -1 but it is starting being ";
      Error(text + Grouped(int64_t(stored)) + "\n");
      KM_REND_LOG(Warn, "{}{}", text, Grouped(int64_t(stored)));
    }
  }
  if (stored != kNoFrame) {
    const std::string expected = Grouped(int64_t(stored + 1)), got = Grouped(int64_t(index));
    // After frame 41 only 42 counts as correct; a repeat or a gap is reported. The check only
    // logs, and the incoming index is adopted below in either case.
    if (index == stored + 1) {
      // The confirmation is written on the first good frame and then at most once every 3000
      // seconds, since otherwise it would appear each frame.
      if (!mCorrectNoteWritten || nowMs - mCorrectNoteMs >= 3000 * 1000) {
        mCorrectNoteWritten = true;
        mCorrectNoteMs = nowMs;
        Note("_KEVVRenderer::StartFrame: Later anomaly not detected - incoming rendFrameIdx seems to be correct (" +
             got + "), it was expected to be " + expected + "\n");
        KM_REND_LOG(Info,
                    "_KEVVRenderer::StartFrame: Later anomaly not detected - incoming rendFrameIdx seems to be "
                    "correct ({}), it was expected to be {}",
                    got, expected);
      }
    } else {
      // The window opens with a wrong index, not on a fixed beat: the first one arriving 60
      // seconds or more after the last opening starts a new window and resets the count to 1.
      if (!mWarnWindowOpen || nowMs - mWarnWindowMs >= 60 * 1000) {
        mWarnWindowOpen = true;
        mWarnWindowMs = nowMs;
        mWarnCount = 1;
      } else {
        ++mWarnCount;
      }
      // Ten reports per window; later ones are counted but not written, so a caller that is
      // permanently out of step cannot flood the log.
      if (mWarnCount <= 10) {
        Error("_KEVVRenderer::StartFrame: Possible anomaly detected - incoming rendFrameIdx seems to be wrong - it "
              "was expected to be " +
              expected + " but is " + got + "\n");
        KM_REND_LOG(Warn,
                    "_KEVVRenderer::StartFrame: Possible anomaly detected - incoming rendFrameIdx seems to be wrong - "
                    "it was expected to be {} but is {}",
                    expected, got);
      }
    }
  }
  // Has to precede the new time. On the first frame after a reset the previous time is therefore
  // still kNoFrame.
  frameInfo.prevFrameTime = frameInfo.frameTime;
  frameInfo.rendFrameIdx = index;
  frameInfo.frameTime = time;
  // Ages in the geometry buffers' caches count frames.
  Scene().quadBuffers.AdvanceFrame();
  BeginDistanceProbe();
}

void _KEVVRenderer::BeginDistanceProbe()
{
  const DistanceQuery& q = distanceQuery;
  // Result and threshold are cleared before the query is checked, so a refused query leaves an
  // empty result and a threshold of -1 rather than last frame's values.
  distanceQueryResult = _NearestNodeProbe{};
  mProbeThreshold = -1.0f;
  bool finite = std::isfinite(q.radius) && std::isfinite(q.smallestNode);
  for (int k = 0; k < 3; ++k) finite = finite && std::isfinite(q.pointA[k]) && std::isfinite(q.pointB[k]);
  if (!finite || q.radius < 0 || q.smallestNode < 0) return;
  for (int k = 0; k < 3; ++k) {
    // lround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The clamp keeps large
    // coordinates from wrapping in the narrowing to int32.
    distanceQueryResult.point[k] = int32_t(std::clamp(std::lround(q.pointA[k]), long(INT32_MIN), long(INT32_MAX)));
    distanceQueryResult.sphere[k] = q.pointB[k];
  }
  distanceQueryResult.sphere[3] = q.radius;
  // A smallest node of 0 gives a threshold of 0, which stays distinct from the -1 of a refused
  // query.
  mProbeThreshold = q.smallestNode * 8192.0f;
}

// ---- entities

_Entity* _KEVVRenderer::GetEntity(int32_t id) const
{
  // An entity waiting for its delayed removal is treated as gone, although its record still
  // exists.
  if (!mEntityMan.slots.IsValid(id) || mEntityMan.IsPending(id)) return nullptr;
  return mEntityMan.At(id);
}

int32_t _KEVVRenderer::CreateEntity(int32_t sourceId, int32_t rootSdpHint)
{
  const int32_t id = mEntityMan.slots.Grow(true);
  if (id < 0) {
    Error("Error: _KEVVRenderer::CreateEntity: Failed to allocate an entity slot!\n");
    return -1;
  }
  // R-atom keys store the entity id in 16 bits with 65535 meaning none, so no
  // id from 65535 on may be handed out.
  if (id > kMaxEntityId) {
    mEntityMan.slots.Free(id);
    Error("Error: _KEVVRenderer::CreateEntity: Entity id " + std::to_string(id) + " is past the last usable id " +
          std::to_string(kMaxEntityId) + "!\n");
    return -1;
  }
  auto* pool = TCont::Instance<_Entity>();
  void* memory = pool ? pool->Alloc() : nullptr;
  if (!memory) {
    // Each failure after Grow gives the slot back, so that no id stays taken without a record.
    mEntityMan.slots.Free(id);
    Error("Error: _KEVVRenderer::CreateEntity: Failed to allocate an entity record!\n");
    return -1;
  }
  // SetEntity resets the record first; a second reset here would only clear
  // the same 30 KB twice.
  auto* entity = new (memory) _Entity;
  // SetEntity releases the old octree before its reset; a fresh record has none.
  for (_RootSlot& slot : entity->mRoots) slot.node = nullptr;
  // The slot must hold the record before SetEntity runs, because SetEntity finds it through
  // GetEntity.
  mEntityMan.slots.Set(id, entity);
  // A refused source does not fail the creation: the id is returned all the same, for an entity
  // with source -1 and no prepared root.
  SetEntity(uint32_t(id), sourceId, uint32_t(rootSdpHint));
  return id;
}

void _KEVVRenderer::SetEntity(uint32_t entityId, int32_t sourceId, uint32_t rootSdpHint)
{
  // Ids above INT32_MAX would turn negative in the cast, so they are rejected before the lookup.
  _Entity* e = entityId <= uint32_t(INT32_MAX) ? GetEntity(int32_t(entityId)) : nullptr;
  if (!e) {
    Error("Error: _KEVVRenderer::SetEntity: Invalid entity_id == " + std::to_string(int32_t(entityId)) + "!\n");
    return;
  }
  // Before Reset, which overwrites the root pointers with null.
  _ReleaseEntityRoots(*e);
  e->Reset();
  // The record keeps its own id also when the source is refused, so that it
  // never claims another entity's slot.
  e->mId = int32_t(entityId);
  _Source* s = GetSource(sourceId);
  if (!s) {
    Error("Error: _KEVVRenderer::SetEntity: Invalid source_id == " + std::to_string(sourceId) + "!\n");
    return;
  }
  e->mSourceId = sourceId;
  // Entities store the range shifted up by 13: a source range of -5 to 7 becomes 8 to 20. An
  // extreme source range saturates instead of wrapping into the other sign.
  const int8_t lo = ClampI8(int64_t(s->sourceInfo.mSdpMin) + 13), hi = ClampI8(int64_t(s->sourceInfo.mSdpMax) + 13);
  if (lo != e->mNodeSdpMin || hi != e->mNodeSdpMax) {
    e->mNodeSdpMin = lo;
    e->mNodeSdpMax = hi;
    e->MarkChanged();
  }
  KM_REND_LOG(Debug,
              "_KEVVRenderer::SetEntity: Entity #{} node mSDP range: {}\n                          Source #{} RAST "
              "mSDP range: {}\n                          rootNodeSdpHint: {} (mSDP={})",
              entityId, Pair(e->mNodeSdpMin - 13, e->mNodeSdpMax - 13), sourceId,
              Pair(s->sourceInfo.mSdpMin, s->sourceInfo.mSdpMax), rootSdpHint, int64_t(rootSdpHint) - 13);
  if (e->mTermDataLodIndex != 0) {
    e->mTermDataLodIndex = 0;
    e->MarkChanged();
  }
  const int32_t origin[3] = {0, 0, 0};
  _PrepareRoot(*e, origin, rootSdpHint);
}

void _KEVVRenderer::UpdateEntity(int32_t entityId, uint32_t transformId, const _KmTransformRec& header,
                                 const _EntityBounds& bounds, int32_t termDataLodIndex, uint32_t nodeSdpMin,
                                 uint32_t rootSdp, bool log)
{
  _Entity* e = GetEntity(entityId);
  if (!e) {
    Error("Error: _KEVVRenderer::UpdateEntity: Invalid entity_id == " + std::to_string(entityId) + "\n");
    return;
  }
  if (std::memcmp(&e->mBounds, &bounds, sizeof bounds) != 0) {
    e->mBounds = bounds;
    e->MarkChanged();
  }
  e->mTransformRec.pos = header.pos;
  e->mTransformRec.collection_id = header.collection_id;
  e->mTransformRec.lod_i = header.lod_i;
  e->mTransformRec.spare = header.spare;
  const _KmTransform& xf = e->mTransformRec.xf;
  // This path installs a default-constructed matrix under the given id. Clients are marked only if
  // the id, the kind or the matrix differs; a negative stored id forces the update each time.
  if (int32_t(xf.id) < 0 || xf.id != transformId || xf.kind != _KmTransform::kMatrix ||
      !MatrixEqual(xf.m, TMatrix4<float>())) {
    e->mTransformRec.xf.SetMatrix(transformId, TMatrix4<float>());
    e->MarkTransformChanged();
  }
  const int8_t lo = int8_t(nodeSdpMin), hi = int8_t(bounds.nodeSdpMaxHint);
  if (lo != e->mNodeSdpMin || hi != e->mNodeSdpMax) {
    e->mNodeSdpMin = lo;
    e->mNodeSdpMax = hi;
    e->MarkChanged();
  }
  int32_t lod = termDataLodIndex;
  // Both -1 and -2 mean that the value comes from the bounds. Shifting left moves bit 6 into the
  // sign position, and the signed shift back spreads it: 0x05 stays 5, 0x7F becomes -1 and 0x40
  // becomes -64.
  if (lod == -1 || lod == -2) lod = int8_t(uint8_t(bounds.termLodBits << 1)) >> 1; // sign-extend 7 bits
  if (int8_t(lod) != e->mTermDataLodIndex) {
    e->mTermDataLodIndex = int8_t(lod);
    e->MarkChanged();
  }
  const int32_t origin[3] = {0, 0, 0};
  _PrepareRoot(*e, origin, rootSdp);
  if (log) {
    const std::string text = "Entity id=" + std::to_string(entityId) + " Source id=" + std::to_string(e->mSourceId) +
                             " NodeSdpRange=" + std::to_string(e->mNodeSdpMin) + "," +
                             std::to_string(e->mNodeSdpMax) +
                             " TermDataLODIndex=" + std::to_string(e->mTermDataLodIndex) + " ";
    KM_REND_LOG(Debug, "_KEVVRenderer::UpdateEntity: {}", text);
    Plain("_KEVVRenderer::UpdateEntity: " + text + "\n");
  }
}

int32_t _KEVVRenderer::FindEntityByTransformId(uint32_t transformId) const
{
  // A linear scan in which the lowest id wins if several entities share a transform id. Entities
  // waiting for removal are passed over by GetEntity.
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id)
    if (const _Entity* e = GetEntity(int32_t(id)))
      if (e->mTransformRec.xf.id == transformId) return int32_t(id);
  return -1;
}

void _KEVVRenderer::RemoveEntity(int32_t id)
{
  _Entity* e = GetEntity(id);
  if (!e) return;
  // Everything that needs the record happens before Remove, which may free it at once and in any
  // case hides it from GetEntity.
  _ReleaseEntityRoots(*e);
  if (serverStreaming) streaming.BroadcastEntityRemoval(id);
  if (e->mFlags & _Entity::ownsSource) {
    ReleaseSource(e->mSourceId);
    // The record may stay in the delay queue for a while; without this it would keep an id that a
    // later source can be given.
    e->mSourceId = -1;
  }
  mEntityMan.Remove(id);
}

void _KEVVRenderer::RemoveAllEntities()
{
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id) {
    _Entity* e = GetEntity(int32_t(id));
    if (!e) continue;
    _ReleaseEntityRoots(*e);
    if (serverStreaming) streaming.BroadcastEntityRemoval(int32_t(id));
    if (e->mFlags & _Entity::ownsSource) {
      ReleaseSource(e->mSourceId);
      e->mSourceId = -1;
    }
    mEntityMan.Remove(int32_t(id));
  }
  // With a removal delay set, the loop above has only queued the entities; this frees them now.
  mEntityMan.Clear();
  // The load-phase state and the node manager.
  for (auto& list : loadLists) list.clear();
  streamCandidates.count = 0;
  FreeFreedNodes();
  nodeMan.Clear();
  // Sources go after the entities that use them, and before Reset switches serverStreaming off, so
  // that their removal is still announced to the clients.
  for (uint32_t id = 0; id < mSourceTable.highWater; ++id)
    if (mSourceTable.IsValid(int32_t(id))) ReleaseSource(int32_t(id));
  FreeSourceTable();
  // The 64 client stream records' contents go with the stream queue; the
  // change detector is made again by Init.
  for (_ClientStreamRec& c : streaming.clients) c.Clear();
  streamCandidates.items.clear();
  streamCandidates.items.shrink_to_fit();
  streamCandidates.capacity = 0;
  for (auto& list : loadLists) list.shrink_to_fit();
  mCallbackObject.reset();
  mDebugDraw = nullptr;
  mChangeDetector.reset();
  // Reset leaves a fresh plain sink: the world's own sink is gone with its
  // lines, and a world built next without a renderer set-up (a server) still
  // has one to draw into.
  Reset();
}

// The two flags choose the parts. The entity box alone comes back when clipping is off, the source
// box alone when the entity box is off or empty, and otherwise their intersection: 0 to 100
// clipped by 50 to 200 gives 50 to 100. An empty source box does not clip, and an unknown id gives
// the empty box.
KmAabbI _KEVVRenderer::GetEntityAabb(int32_t id, bool useEntityAabb, bool clipToSource) const
{
  const _Entity* e = GetEntity(id);
  KmAabbI box = KmAabbI::Empty();
  if (!e) return box;
  if (useEntityAabb) box = e->mBounds.aabb;
  if (!clipToSource) return box;
  KmAabbI source = KmAabbI::Empty();
  if (const _Source* s = GetSource(e->mSourceId)) std::memcpy(&source, s->sourceInfo.aabb, sizeof source);
  if (source.IsEmpty()) return box;
  if (box.IsEmpty()) return source;
  // An overlap of zero thickness on any axis holds no voxel: the empty box.
  const KmAabbI overlap = KmAabbI::Intersect(box, source);
  for (int a = 0; a < 3; ++a)
    if (overlap.min[a] >= overlap.max[a]) return KmAabbI::Empty();
  return overlap;
}

KmAabbI _KEVVRenderer::GetEntityAabbChecked(int32_t id, bool useEntityAabb, bool clipToSource, bool& nonEmpty) const
{
  const KmAabbI box = GetEntityAabb(id, useEntityAabb, clipToSource);
  nonEmpty = box.min[0] <= box.max[0];
  return box;
}

KmObb _KEVVRenderer::GetEntityWorldAabb(const _Entity& e) const
{
  // The last resort, a cube of 8192 units. An explicit non-empty box wins over the fallback box,
  // and that one wins over the cube.
  KmAabbI box{{0, 0, 0}, {8192, 8192, 8192}};
  if (e.mBounds.boundsKind == _EntityBounds::kExplicitBox && !e.mBounds.aabb.IsEmpty())
    box = e.mBounds.aabb;
  else if (!e.mFallbackAabb.IsEmpty())
    box = e.mFallbackAabb;
  TMatrix4<float> m;
  e.mTransformRec.xf.GetMatrix(m);
  // The four rows are read as 16 consecutive floats, so this relies on the matrix storing its rows
  // without gaps.
  return KmTransformAabbI(box, &m.row[0].x);
}

uint64_t _KEVVRenderer::GetEntityMemorySize(bool withEntities) const
{
  const KmSlotTable& t = mEntityMan.slots;
  // Counts 4-byte words: a capacity of 64 with 2 bit words and 16 pending words gives 4 * (128 + 2
  // + 16) = 584 bytes.
  uint64_t size = 4 * (2 * uint64_t(t.capacity) + t.bitWords + mEntityMan.pendingWords);
  if (withEntities)
    size += sizeof(_Entity) * uint64_t(t.count) + sizeof(_EntityMan::DelayedEntityRec) * mEntityMan.delayed.count;
  return size;
}

// ---- sources

_Source* _KEVVRenderer::GetSource(int32_t id) const
{
  return mSourceTable.IsValid(id) ? static_cast<_Source*>(mSourceTable.At(id)) : nullptr;
}

int32_t _KEVVRenderer::AllocSource()
{
  const int32_t id = mSourceTable.Grow(true);
  if (id < 0) return -1;
  // The non-throwing form returns null when memory runs out, so the slot taken above can be given
  // back.
  auto* s = new (std::nothrow) _Source;
  if (!s) {
    mSourceTable.Free(id);
    return -1;
  }
  mSourceTable.Set(id, s);
  return id;
}

void _KEVVRenderer::SetSource(int32_t sourceId, _StreamRec* stream, int32_t streamId, int32_t hierarchyLevel,
                              uint8_t flag)
{
  _Source* s = GetSource(sourceId);
  if (!s) {
    Error("Error: _KEVVRenderer::SetSource: Invalid source_i == " + std::to_string(sourceId) + "!\n");
    return;
  }
  s->rAtomStream = stream;
  s->rAtomStreamId = streamId;
  // A source reads either from a stream or from a collection; each SetSource overload clears the
  // fields of the other kind.
  s->dbCollectionIdx = -1;
  s->dbCollection = nullptr;
  if (stream) {
    StreamInfo info;
    s->sourceInfo = GetStreamInfo(*stream, info, false).summary;
  }
  s->MarkChanged();
  s->releaseStreamResources = flag;
  Plain("Source " + std::to_string(sourceId) + " time range is " +
        Pair(s->sourceInfo.timeFrom, s->sourceInfo.timeTo) + "\n");
  if (stream && hierarchyLevel > s->sourceInfo.mSdpMin) {
    const int32_t n = _AddMissingParentTimelines(*stream, hierarchyLevel);
    // The maximum rises only if parents were really added. With a range of 2 to 4 and level 7, a
    // positive count makes it 2 to 7, while zero leaves it at 4.
    if (n > 0 && hierarchyLevel > s->sourceInfo.mSdpMax) {
      s->sourceInfo.mSdpMax = hierarchyLevel;
      s->MarkChanged();
    }
    Plain("_KEVVRenderer::SetSource: Completed RAtom hierarchy by adding " + Grouped(n) + " RAtom timelines.\n");
  }
}

void _KEVVRenderer::SetSource(int32_t sourceId, uint32_t collectionIdx, _KmVPlotterHead* collection,
                              uint64_t mSdpRange, uint8_t defaultDbSource, const KmAabbI& aabb)
{
  _Source* s = GetSource(sourceId);
  if (!s) {
    Error("Error: _KEVVRenderer::SetSource: Invalid source_i == " + std::to_string(sourceId) + "!\n");
    return;
  }
  s->defaultDbSource = defaultDbSource;
  s->rAtomStreamId = -1;
  s->rAtomStream = nullptr;
  s->dbCollectionIdx = int32_t(collectionIdx);
  s->dbCollection = collection;
  s->releaseStreamResources = 0;
  // A collection has no stream summary to copy, so each field is filled by hand. This also
  // overwrites what an earlier stream left in the record.
  StreamInfo::Summary& i = s->sourceInfo;
  i.timingMode = 0;
  i.frameDurationUs = -1;
  i.timeFrom = i.timeTo = -1;
  i.mSdpMin = int32_t(uint32_t(mSdpRange));
  i.mSdpMax = int32_t(uint32_t(mSdpRange >> 32));
  std::memcpy(i.aabb, &aabb, sizeof aabb);
  i.geomTimelines = ~uint64_t(0);
  i.emptyTimelines = ~uint64_t(0);
  i.corruptTimelines = 0;
  i.states = ~uint64_t(0);
  s->MarkChanged();
}

void _KEVVRenderer::SetOutStream(int32_t sourceId, int32_t streamId, uint8_t owns)
{
  _Source* s = GetSource(sourceId);
  if (!s) {
    Error("Error: _KEVVRenderer::SetOutStream: Invalid source_id == " + std::to_string(sourceId) + "!\n");
    return;
  }
  s->outStreamId = streamId;
  // The pointer is looked up from the id and may be null. A negative id detaches the output
  // without an error, while an id the manager does not know is stored but reported.
  s->outStream = RAtomManager().GetStreamRec(streamId);
  s->ownsOutStream = owns;
  if (streamId >= 0 && !s->outStream)
    Error("Error: _KEVVRenderer::SetOutStream: Invalid kevv_coder_idx == " + std::to_string(streamId) +
          " (was it freed for some reason?)!\n");
}

int32_t _KEVVRenderer::FindSourceByName(const char* name) const
{
  if (!name) return -1;
  const size_t length = std::strlen(name);
  for (uint32_t id = 0; id < mSourceTable.highWater; ++id)
    if (const _Source* s = GetSource(int32_t(id)))
      if (s->name && s->name->size() == length && std::memcmp(s->name->data(), name, length) == 0)
        return int32_t(id);
  return -1;
}

int32_t _KEVVRenderer::FindFirstDefaultDbSource() const
{
  for (uint32_t id = 0; id < mSourceTable.highWater; ++id)
    if (const _Source* s = GetSource(int32_t(id)))
      if (s->defaultDbSource) return int32_t(id);
  return -1;
}

void _KEVVRenderer::ReleaseSource(int32_t sourceId)
{
  _Source* s = GetSource(sourceId);
  if (!s) return;
  if (serverStreaming) streaming.BroadcastSourceRemoval(sourceId);
  _PrecompiledRAtomManag& manager = RAtomManager();
  // The manager is asked again because the stream may have been released elsewhere in the
  // meantime. A stream that the source does not own is left alone.
  if (s->ownsRAtomStream && manager.GetStreamRec(s->rAtomStreamId)) manager.ReleaseStreamRec(s->rAtomStreamId);
  if (s->ownsRAtomStream) {
    s->rAtomStream = nullptr;
    s->rAtomStreamId = -1;
  }
  if (s->ownsOutStream && manager.GetStreamRec(s->outStreamId)) manager.ReleaseStreamRec(s->outStreamId);
  if (s->ownsOutStream) {
    s->outStream = nullptr;
    s->outStreamId = -1;
  }
  FreeSource(sourceId);
}

void _KEVVRenderer::FreeSource(int32_t id)
{
  auto* s = static_cast<_Source*>(mSourceTable.At(id));
  if (s) s->Clear();
  delete s;
  // Cleared before the slot is given back, so that the table keeps no pointer to the deleted
  // record.
  mSourceTable.Set(id, nullptr);
  mSourceTable.Free(id);
}

// Deletes the records only: no client is told and no owned stream goes back to the manager.
// RemoveAllEntities runs ReleaseSource on each valid source first, so there this handles just what
// is left.
void _KEVVRenderer::FreeSourceTable()
{
  for (uint32_t id = 0; id < mSourceTable.highWater; ++id)
    if (mSourceTable.IsUsed(int32_t(id))) {
      auto* s = static_cast<_Source*>(mSourceTable.At(int32_t(id)));
      if (s) s->Clear();
      delete s;
    }
  mSourceTable.Clear();
}

// ---- debug lines

void _KEVVRenderer::DebugDrawLine(const float from[3], const float to[3], float width, const float rgb[3])
{
  if (mCallbackObject) mCallbackObject->DrawLine(from, to, width, rgb);
}

void _KEVVRenderer::DebugDrawIntBox(const KmAabbI& box, const float m[16], float width, const float rgb[3])
{
  if (!mCallbackObject || box.IsEmpty()) return;
  const KmObb o = KmTransformAabbI(box, m);
  float corners[8][3];
  for (int c = 0; c < 8; ++c)
    for (int i = 0; i < 3; ++i)
      corners[c][i] = o.origin[i] + ((c & 1) ? o.size[0] * o.axis[0][i] : 0.0f) +
                      ((c & 2) ? o.size[1] * o.axis[1][i] : 0.0f) + ((c & 4) ? o.size[2] * o.axis[2][i] : 0.0f);
  // An edge joins two corners that differ in one bit and is drawn from the one with that bit
  // clear. That gives each of the 12 edges once: corner 0 leads to 1, 2 and 4, and corner 3 only
  // to 7.
  for (int c = 0; c < 8; ++c)
    for (int bit = 1; bit < 8; bit <<= 1)
      if (!(c & bit)) mCallbackObject->DrawLine(corners[c], corners[c | bit], width, rgb);
}

KEVVRendererWithCD& KevvRenderer()
{
  // Built on the first call and destroyed at program exit. Its constructor creates the pools
  // before it completes, so they are destroyed after it.
  static KEVVRendererWithCD sRenderer;
  return sRenderer;
}

} // namespace KERendVolume
