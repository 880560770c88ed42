// The scan phase: per frame, the client views; per entity, the camera records
// in entity space, the root grid's placement and the walk of the node octree
// that judges every node once per camera, files the verdicts by priority,
// creates the children some camera wants and collapses what no camera needs.
#include "kmRendKEVV.h"

#include "kmRendLog.h"
#include "kmRendVScene.h"

#include "Core/Log/KELog.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "game_volume/kmVolumeAgentRCollection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

namespace KERendVolume {

using namespace detail;

namespace {

// The two angles are half fields of view in radians, about 7 and 80 degrees. Sanitize doubles them
// to bound a camera's full angles, while _SetupClientView uses them as they are on half of the
// wider angle.
constexpr float kNear = 8.192f, kFar = 8.192e7f, kAspect = 1.7777778f;
constexpr float kHalfFovMin = 0.12217305f, kHalfFovMax = 1.3962634f;

// Converting a double outside the int range is undefined in C++, so such values are pinned to the
// nearest int limit first and NaN becomes 0. Values in range lose their fraction towards zero:
// -2.7 gives -2.
int32_t SatI32(double v)
{
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return int32_t(v);
}

bool Finite(const TMatrix4<float>& m)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(m(r, c))) return false;
  return true;
}

// Points are row vectors here: the rows of the matrix are the axes and row 3 is the translation.
// There is no divide by w, so the matrix has to be affine.
void MapPoint(const TMatrix4<float>& m, const float p[3], float out[3])
{
  for (int i = 0; i < 3; ++i) out[i] = p[0] * m(0, i) + p[1] * m(1, i) + p[2] * m(2, i) + m(3, i);
}

} // namespace

// The matrix is compared exactly, without a tolerance. A transform that is off by one rounding
// step counts as a real one and merely sends _PrepareEntityCameras through the inverse matrix.
bool IsIdentityTransform(const _KmTransform& xf)
{
  if (xf.kind == _KmTransform::kIdentity) return true;
  if (xf.kind == _KmTransform::kTranslation) return xf.x == 0 && xf.y == 0 && xf.z == 0;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (xf.m(r, c) != (r == c ? 1.0f : 0.0f)) return false;
  return true;
}

namespace {

// The steady clock does not jump when the system time is changed, so intervals between log lines
// measured with it cannot turn negative.
int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

_RAtomPos NodeKey(const _RendKEVVGraphNode* n, uint64_t user)
{
  return _RAtomPos(uint32_t(n->entityId), n->x, n->y, n->z, uint8_t(n->Sdp()), user);
}

// The hash only picks the candidates. The full comparison of keys decides, so two positions with
// the same hash are not taken for one another.
bool InMarks(const RASTHashTable& set, const _RAtomPos& key)
{
  return set.Find(RASTHashTraits::Hash(key), [&](const _RAtomPos& k) { return k.Equals(key); }) != nullptr;
}

} // namespace

// ---- camera blocks and views

bool ClientCameraBlock::Sanitize()
{
  // Only a camera matrix that is not finite rejects the block; the other fields are repaired in
  // place. After a true result the angles lie between about 14 and 160 degrees and the divisors
  // between 0.001 and 1e6, so _SetupClientView can divide by them and take their sines without
  // further checks.
  if (!Finite(camera)) return false;
  for (float& f : fov) f = std::isfinite(f) ? std::clamp(f, 2 * kHalfFovMin, 2 * kHalfFovMax) : 2 * kHalfFovMin;
  for (int32_t& e : extent) e = std::clamp(e, 0, 65536);
  for (float& d : divisor) d = std::isfinite(d) && d >= 1e-3f ? std::min(d, 1e6f) : 1.0f;
  if (!std::isfinite(lodFactor) || lodFactor <= 0.0f) lodFactor = 1.0f;
  lodFactor = std::min(lodFactor, 1e6f);
  // One bad component clears the whole sphere, because a centre with a replaced coordinate would
  // be a different place. The radius is kept from being negative afterwards.
  for (float v : focusSphere)
    if (!std::isfinite(v)) {
      std::memset(focusSphere, 0, sizeof focusSphere);
      break;
    }
  focusSphere[3] = std::max(focusSphere[3], 0.0f);
  return true;
}

// Stores a client's camera for the next _Scan and returns its slot, or -1 when all 64 are taken.
// The client's own slot is looked for before a free one, so a client that is already known cannot
// end up with two.
int32_t _KEVVRenderer::SetViewCamera(int64_t clientId, const ViewCameraInput& in)
{
  int32_t slot = -1;
  for (int32_t c = 0; c < 64 && slot < 0; ++c)
    if (clientIds[c] == clientId) slot = c;
  for (int32_t c = 0; c < 64 && slot < 0; ++c)
    if (clientIds[c] == kFreeClientId) slot = c;
  if (slot < 0) return -1;
  ClientCameraBlock b{};
  b.serverCamera = in.server;
  b.localCamera = in.client;
  b.drawing = in.flag;
  b.camera = in.cameraToWorld;
  b.fov[0] = in.fovH;
  b.fov[1] = in.fovV;
  // The unsigned size is limited before the cast, as a value above INT32_MAX would turn negative.
  // Sanitize then lowers it to 65536.
  b.extent[0] = int32_t(std::min<uint32_t>(in.viewportWidth, INT32_MAX));
  b.extent[1] = int32_t(std::min<uint32_t>(in.viewportHeight, INT32_MAX));
  b.divisor[0] = in.renderScaleX;
  b.divisor[1] = in.renderScaleY;
  // As for streamed cameras: the level-of-detail factor is 1 at the detail of 400.
  b.lodFactor = in.detailLevel / 400.0f;
  b.foveated = in.foveationActive ? 1 : 0;
  // Sanitize runs only for an input that is flagged valid. A rejected camera still takes the slot
  // and its bit in activeClientMask; later steps skip it because valid is 0.
  b.valid = in.valid && b.Sanitize() ? 1 : 0;
  clientCameras[slot] = b;
  clientIds[slot] = clientId;
  activeClientMask |= uint64_t(1) << slot;
  return slot;
}

// Expects a block that has passed Sanitize. The planes, angles, resolution and level-of-detail
// scales come from the block, but currentFov, maxFov, viewDivisor and viewportSize are the
// renderer's own and the same for each client.
void _KEVVRenderer::_SetupClientView(const ClientCameraBlock& b, _ClientView& v)
{
  static KmOnceSwitch sNote;
  if (sNote.First())
    Plain("TODO: kevv_rend has to be checked for the correct usage of the 3 stereo-cameras:\n      - graph processing "
          "has to be done with the mid_cam\n      - final clipping, if any, has to be done with the eye-cams\n");
  v = _ClientView{};
  v.frameTime = frameInfo.frameTime;
  _KmFrustum f;
  TVector3<float> outFov;
  const TVector3<float> eye(b.camera(3, 0), b.camera(3, 1), b.camera(3, 2));
  const TMatrix3<float> axes(TVector3<float>(b.camera(0, 0), b.camera(0, 1), b.camera(0, 2)),
                             TVector3<float>(b.camera(1, 0), b.camera(1, 1), b.camera(1, 2)),
                             TVector3<float>(b.camera(2, 0), b.camera(2, 1), b.camera(2, 2)));
  f.SetFromCamera(outFov, eye, axes, kNear, kFar, b.fov[0], b.fov[1], kAspect);
  for (int k = 0; k < 6; ++k) {
    v.planes[k][0] = f.planes[k].n.x, v.planes[k][1] = f.planes[k].n.y, v.planes[k][2] = f.planes[k].n.z;
    v.planes[k][3] = f.planes[k].d;
  }
  v.fov[0] = b.fov[0], v.fov[1] = b.fov[1];
  v.outsideScale = 1.0f;
  v.foveation = b.foveated ? foveationSettings : nullptr;

  const int32_t w0 = SatI32(double(b.extent[0]) / double(b.divisor[0]));
  const int32_t h0 = SatI32(double(b.extent[1]) / double(b.divisor[1]));
  // The longer side is brought into 320 to 1920 and the shorter one follows in proportion, with a
  // floor of 80 for each. 3840 x 2160 becomes 1920 x 1080, and 200 x 100 becomes 320 x 160. An
  // empty viewport divides by 1 and ends at 80 x 80. The products are 64-bit because a small
  // divisor can make the sides run into the millions.
  const int64_t n = std::max(w0, h0), m = std::clamp<int64_t>(n, 320, 1920), div = std::max<int64_t>(n, 1);
  v.resolution[0] = std::max<int32_t>(int32_t(int64_t(w0) * m / div), 80);
  v.resolution[1] = std::max<int32_t>(int32_t(int64_t(h0) * m / div), 80);
  v.resolutionScale = 1.0f;
  v.lodScale = b.lodFactor;
  // A narrow view magnifies, so it needs finer nodes at the same distance. The factor 0.5 / sin(h)
  // is 1 at a half angle of 30 degrees, so a 60 degree view 1920 pixels wide keeps lodFactor
  // unchanged, and narrower views raise it.
  if (fovLodScaling) {
    const float h = std::clamp(std::max(b.fov[0], b.fov[1]) / 2, kHalfFovMin, kHalfFovMax);
    v.outsideScale = std::sqrt(h);
    v.resolutionScale = float(std::max(v.resolution[0], v.resolution[1])) / 1920.0f;
    v.lodScale = 0.5f / std::sin(h) * v.resolutionScale * b.lodFactor;
  }
  // Multiplies distances in _EvaluateNode. A lodScale of 4 makes a node count as four times
  // nearer; one below 1 is treated as 1, so the scale can add detail but not take it away.
  v.distanceScale = 1.0f / std::max(v.lodScale, 1.0f);
  v.cosFov = std::cos(currentFov);
  // The floor avoids a division by zero when currentFov is 0 and its cosine is 1.
  v.invOneMinusCosFov = 1.0f / std::max(1.0f - v.cosFov, 1e-6f);
  v.viewParam = b.viewParam;
  v.camera = b.camera;
  std::memcpy(v.focusSphere, b.focusSphere, sizeof v.focusSphere);

  // The second range reads like a slip of the ray-sphere form (cos^2(a) d^2):
  // the formula is kept, its root guarded so that no NaN reaches the readers.
  const double dx = double(eye.x) - b.focusSphere[0], dy = double(eye.y) - b.focusSphere[1],
               dz = double(eye.z) - b.focusSphere[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz), r = b.focusSphere[3];
  const double ca = std::cos(double(maxFov) / 2);
  v.focusRange[0] = float(r - d);
  v.focusRange[1] = float(ca * d + std::sqrt(std::max(0.0, ca * d * d - d * d + r * r)));
  v.invDivisor = viewDivisor > 0.0f ? 1.0f / viewDivisor : 0.0f;
  // Over the renderer's viewport; an unset viewport counts as one pixel wide.
  const double vw = std::max(viewportSize[0], 1), vh = std::max(viewportSize[1], 1);
  const double ps = std::min(std::tan(double(b.fov[0]) / 2) * (r - d) / vw, std::tan(double(b.fov[1]) / 2) * (r - d) / vh);
  v.pixelSize = float(ps);
  // A pixel size of 0, when the eye is exactly on the focus sphere, gives an infinite inverse,
  // which is stored as 0. The level below takes the logarithm of at least 1 and so does not go
  // negative: a size of 8 gives level 3, and sizes up to 1 give level 0.
  const float inv = 1.0f / v.pixelSize;
  v.invPixelSize = std::isfinite(inv) ? inv : 0.0f;
  v.pixelSizeLevel = float(std::log2(std::max(ps, 1.0)));
  v.pixelSizeLevelInt = int32_t(v.pixelSizeLevel);
  v.valid = 1;
}

// Moves each active client's view into the space of one entity and returns the box around the
// camera positions, which stays empty when no view is valid. The records in mEntityCameras are
// shared by all entities and overwritten by each call, so they hold only until the next entity is
// prepared.
KmAabbI _KEVVRenderer::_PrepareEntityCameras(const _Entity& e, const _ClientView* views)
{
  KmAabbI box = KmAabbI::Empty();
  const _KmTransform& xf = e.mTransformRec.xf;
  const bool transformed = !IsIdentityTransform(xf);
  TMatrix4<float> inv;
  float s = 1.0f;
  if (transformed) {
    TMatrix4<float> m;
    xf.GetMatrix(m);
    inv = m.GetInverted();
    // The length of the inverse's first row is the scale from world to entity units along one
    // axis. It is used for the focus radius as a whole, so it is exact only for a uniform scale.
    s = std::sqrt(inv(0, 0) * inv(0, 0) + inv(0, 1) * inv(0, 1) + inv(0, 2) * inv(0, 2));
  }
  // Visits the set bits from the lowest up: mask & (mask - 1) clears the lowest one, and ctz gives
  // its slot number.
  for (uint64_t mask = activeClientMask; mask; mask &= mask - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(mask));
    const _ClientView& v = views[c];
    EntityCameraRecord& r = mEntityCameras[c];
    // The reset comes before the validity test, so a client without a view does not keep the
    // record made for the previous entity.
    r = EntityCameraRecord{};
    if (!v.valid) continue; // no view this frame: no verdicts from this camera
    const float pos[3] = {v.camera(3, 0), v.camera(3, 1), v.camera(3, 2)};
    const float back[3] = {-v.camera(2, 0), -v.camera(2, 1), -v.camera(2, 2)};
    const float centre[3] = {v.focusSphere[0], v.focusSphere[1], v.focusSphere[2]};
    float p[3], fc[3];
    if (transformed) {
      MapPoint(inv, pos, p);
      // A direction takes only the matrix's rotation and scale, not its translation row, and is
      // not brought back to unit length.
      for (int i = 0; i < 3; ++i) r.dir[i] = back[0] * inv(0, i) + back[1] * inv(1, i) + back[2] * inv(2, i);
      KmTransformPlanes6(v.planes, r.planes, &inv.row[0].x);
      MapPoint(inv, centre, fc);
    } else {
      std::memcpy(p, pos, sizeof p);
      std::memcpy(r.dir, back, sizeof r.dir);
      std::memcpy(r.planes, v.planes, sizeof r.planes);
      std::memcpy(fc, centre, sizeof fc);
    }
    for (int i = 0; i < 3; ++i) {
      r.pos[i] = SatI32(p[i]);
      r.focusSphere[i] = SatI32(fc[i]);
    }
    r.focusSphere[3] = SatI32(double(v.focusSphere[3]) * s);
    // A scaled entity changes the length of the plane normals. Dividing all four numbers by that
    // length makes the plane equation yield true distances in entity units, which _EvaluateNode
    // compares with a node's radius.
    for (auto& pl : r.planes) {
      const float len = std::sqrt(pl[0] * pl[0] + pl[1] * pl[1] + pl[2] * pl[2]);
      // The test is written as a negation so that a NaN length also ends in the replacement plane
      // instead of spreading into the node distances.
      if (!(len >= 1e-5f)) {
        pl[0] = 0, pl[1] = 1, pl[2] = 0, pl[3] = 0;
      } else {
        for (float& x : pl) x /= len;
      }
    }
    if (v.foveation) std::memcpy(r.gaze, v.foveation->gaze[0], sizeof r.gaze);
    r.transformed = transformed ? 1 : 0;
    r.valid = 1;
    for (int i = 0; i < 3; ++i) {
      box.min[i] = std::min(box.min[i], r.pos[i]);
      box.max[i] = std::max(box.max[i], r.pos[i]);
    }
  }
  return box;
}

// ---- the frame's scan

void _KEVVRenderer::_Scan(float distanceScale, uint32_t refPointMode, float refPointLerp, float refPointBack,
                          uint32_t setting3, int32_t setting4, float maxRefDistance)
{
  std::lock_guard lock(mFrameMutex);
  Scene().ClearStats();
  Scene().tsegmMan.currentMat = -1;
  struct ScopeCloser
  {
    // The destructor ends the log scope on leaving _Scan by whatever path, an exception included.
    ~ScopeCloser() { ke::KELog::ScopeEnd("NEW/KEVVRenderer - Scan Phase"); }
  };
  ke::KELog::ScopeBegin("NEW/KEVVRenderer - Scan Phase");
  ScopeCloser closer;
  static ke::ScopeTimeGuard::Throttle sThrottle;
  ke::ScopeTimeGuard timer;
  timer.start = ke::ScopeTimeGuard::Now();
  timer.maxTime = 0.03;
  timer.throttle = &sThrottle;
  timer.info = "_Scan";
  timer.frame = frameInfo.rendFrameIdx;
  timer.line = __LINE__;
  timer.file = __FILE__;
  timer.function = "_Scan";

  debugEntityIdx = -1;
  nodeVisits = 0;
  scanSettings = {refPointMode, refPointLerp, refPointBack, setting3, setting4};

  float d = 0.0f;
  float r[3] = {mainCameraPos[0], mainCameraPos[1], mainCameraPos[2]};
  // The reference point lies on the camera's line of sight. p0 is the point set back behind the
  // camera, and k stretches the way from p0 through the camera: with refPointLerp 1, k is 1 and
  // the point is the camera itself; with 0.5, k is about 1.91 and the point lies 0.91 times the
  // setback in front of it. In mode 0 it is the camera position, with distance 0.
  if (refPointMode != 0) {
    float back = refPointBack * distanceScale;
    // A negative maxRefDistance means no limit. The limit is in the same unit as refPointBack,
    // since both are compared before the factor of 8192.
    if (maxRefDistance >= 0.0f) back = std::min(back, maxRefDistance);
    back *= 8192.0f;
    const float k = 1.05f / (refPointLerp + 0.05f);
    float p0[3];
    for (int i = 0; i < 3; ++i) {
      p0[i] = mainCameraPos[i] - back * mainCameraDir[i];
      r[i] = p0[i] + k * (mainCameraPos[i] - p0[i]);
    }
    d = std::sqrt((p0[0] - r[0]) * (p0[0] - r[0]) + (p0[1] - r[1]) * (p0[1] - r[1]) + (p0[2] - r[2]) * (p0[2] - r[2]));
  }
  for (int i = 0; i < 3; ++i) refPoint[i] = r[i], refPointInt[i] = SatI32(r[i]);
  refPoint[3] = d;
  refPointInt[3] = SatI32(d);
  frameTransform.SetIdentity();

  // Rows 0 to 2 move to 1 to 3 and the oldest drops out, so row 0 is free for this frame's views.
  // The ranges overlap, which memcpy does not allow.
  std::memmove(&clientViewHistory[1], &clientViewHistory[0], 3 * sizeof clientViewHistory[0]);
  for (int c = 0; c < 64; ++c) {
    // Works on a copy, so the stored block stays as it was delivered. All 64 slots are written,
    // including unused ones; otherwise row 0 would still show the last frame's view of a client
    // that has gone.
    ClientCameraBlock b = clientCameras[c];
    if (b.valid && b.Sanitize())
      _SetupClientView(b, clientViewHistory[0][c]);
    else
      clientViewHistory[0][c] = _ClientView{};
  }
  _ExtrapolatePlayerBubbles();
  MarkClientEntityChanges(false);
  ReviewClientsMarksSyncing();
  // Has to come last: it reads the views just written to row 0 of the history.
  ScanGraphs();
}

// The record is filled in either case, but on false its valid flag stays 0 and the main camera
// keeps its last good position and direction. _Scan reads those two members, so this has to run
// before it to take effect in the same frame.
bool _KEVVRenderer::PrepareScanCamera(const _KmRendVScene& view, StreamingCameraRecord& record, float scanFactor,
                                      int32_t distance)
{
  record = StreamingCameraRecord{};
  record.scanFactor = scanFactor;
  record.streamingDistance = distance;
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) record.camera(r, k) = view.cameraMatrix[4 * r + k];
  bool finite = std::isfinite(scanFactor);
  for (float v : view.cameraMatrix) finite = finite && std::isfinite(v);
  // Holds the squared length, summed in double so that large components do not overflow.
  double length = 0.0;
  for (int i = 0; i < 3; ++i) {
    record.position[i] = view.cameraMatrix[12 + i];
    finite = finite && std::isfinite(view.viewDir[i]);
    length += double(view.viewDir[i]) * double(view.viewDir[i]);
  }
  constexpr float kRadians = 0.017453292f;
  record.fov[0] = view.fovH * kRadians;
  record.fov[1] = view.fovV * kRadians;
  record.viewport[0] = view.viewportWidth;
  record.viewport[1] = view.viewportHeight;
  // A camera that is not finite (or looks nowhere) would move the scan's reference point
  // to NaN and every distance with it.
  if (!finite || !(length > 1e-12) || !std::isfinite(length)) return false;
  // The direction must have unit length because _Scan multiplies it by a setback distance.
  const float inv = float(1.0 / std::sqrt(length));
  for (int i = 0; i < 3; ++i) {
    record.direction[i] = view.viewDir[i] * inv;
    mainCameraPos[i] = record.position[i];
    mainCameraDir[i] = record.direction[i];
  }
  record.valid = 1;
  return true;
}

void _KEVVRenderer::LoadDBSourceLayers()
{
  for (uint32_t id = 0; id < mSourceTable.highWater; ++id) {
    // Ids below the high-water mark may belong to released slots, for which there is no source.
    _Source* s = GetSource(int32_t(id));
    if (!s || !s->dbCollection) continue;
    // The head's layers come and go with edits: the list is made again on every scan.
    KEPlotterAgent::_RendCollectionLoaderAgent agent;
    using A = KEPlotterAgent::_RendCollectionLoaderAgent;
    agent.mHead = s->dbCollection;
    agent.mCollection = &s->rendCollection;
    for (const int on : {A::kColour, A::kNormals, A::kPrecedenceMats, A::kMetalRough, A::kProbes}) agent.mSwitch[on] = 1;
    // The lighting layers (occlusion, fog, shine, dynamic shade, indirect light) follow
    // render settings that this renderer does not have: they stay off.
    agent.InitCollection();
    agent._LoadCollectionLayers();
  }
}

// The layers are loaded before the entity loop because _CheckEntitySource accepts a database
// source only if its base group has a layer. An entity that fails the check is left out of this
// scan and tried again in the next.
void _KEVVRenderer::ScanGraphs()
{
  static KmOnceSwitch sNote;
  if (sNote.First()) Plain("Node graph: node-size=" + std::to_string(sizeof(_RendKEVVGraphNode)) + " bytes.\n");
  LoadDBSourceLayers();
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id) {
    _Entity* e = GetEntity(int32_t(id));
    if (!e || _CheckEntitySource(int32_t(id)) != 0) continue;
    const int64_t t0 = mClock.GetElapsedUs();
    _ScanEntity(*e, *GetSource(e->mSourceId), clientViewHistory[0]);
    // Written after the walk because _ScanEntity clears the three counters at its start. The
    // microseconds are capped at 65535 to fit 16 bits.
    e->mScanStats[0] = uint16_t(std::clamp<int64_t>(mClock.GetElapsedUs() - t0, 0, 65535));
  }
}

// Returns 0 when the entity's source can be scanned: it has a stream, or a layer manager together
// with a layer in the first entry of its base group. A 0 also guarantees that the source exists,
// which ScanGraphs relies on when it dereferences it.
int32_t _KEVVRenderer::_CheckEntitySource(int32_t entityId)
{
  static bool sLogged = false;
  static int64_t sLogMs = 0;
  const _Entity* e = GetEntity(entityId);
  const _Source* s = e ? GetSource(e->mSourceId) : nullptr;
  const ke::database::ILayer* layer = nullptr;
  if (s) {
    const _RendCollection& rc = s->rendCollection;
    // A negative index stands for an empty group, so it is tested before it is compared as an
    // unsigned number.
    const int16_t first = rc.groups[_RendCollection::GROUP_BASE].first;
    if (rc.layerManager && first >= 0 && uint32_t(first) < rc.entryCount) layer = rc.entries[first].layer;
    if (s->rAtomStream || (rc.layerManager && layer)) return 0;
  }
  const int64_t now = SteadyMs();
  // The timer is shared by all entities, so a second broken entity within three seconds is not
  // logged. The flag lets the first message through whatever the clock reads.
  if (!sLogged || now - sLogMs >= 3000) {
    sLogged = true;
    sLogMs = now;
    std::string text = "Error: _KEVVRenderer::ScanGraphs: Source #" + std::to_string(e ? e->mSourceId : -1) +
                       " of entity #" + std::to_string(entityId) + " is not in a good shape - was it released "
                       "recently? ";
    if (s) {
      char coder[32], lman[32], vlay[32];
      std::snprintf(coder, sizeof coder, "%p", static_cast<const void*>(s->rAtomStream));
      std::snprintf(lman, sizeof lman, "%p", static_cast<const void*>(s->rendCollection.layerManager));
      std::snprintf(vlay, sizeof vlay, "%p", static_cast<const void*>(layer));
      text += std::string("Source coder=") + coder + " collection=" + std::to_string(s->dbCollectionIdx) +
              " is_atlas=" + (s->defaultDbSource ? "Yes" : "No") + " vscheme=" +
              (s->dbCollection ? "Valid" : "Invalid") + " lman=" + lman + " vLay=" + vlay + "\n";
    } else {
      text += "Source coder=<error> collection=<error> is_atlas=<error> vscheme=<error> lman=<error> vLay=<error>\n";
    }
    Error(text);
  }
  return -1;
}

// Holds what stays the same during the walk of one entity. What changes from node to node, such as
// the boxes and the bubble mask, is passed as arguments to _ScanNode.
struct _KEVVRenderer::ScanContext
{
  _Entity& entity;
  _Source& source;
  const _ClientView* views;
  // Meaningful only while dataPresent is set; without it no node is ruled out by its position.
  KmAabbI dataBox;
  bool dataPresent;
  bool stream;
  bool visible;
  uint64_t cameras; // active cameras with a view this frame
};

// Turns the time accumulated by _ScanEntity into a position on the stream's own scale: first to
// microseconds, then to the stream's unit, then into the range from timeFrom to timeTo according
// to the mode. An entity without a playback mode gets 0, not timeFrom.
int32_t _KEVVRenderer::_UpdateEntityTime(const Playback& pb, const StreamTiming& timing)
{
  if (pb.mode == Playback::MODE_NONE) return 0;
  int64_t t = 0;
  if (pb.kind == Playback::KIND_FRAMES) {
    const double v = double(timing.frameDurationUs) * pb.rate;
    // The bounds lie just inside the 64-bit range, as converting a larger double would be
    // undefined.
    t = std::isfinite(v) ? int64_t(std::clamp(v, -9.0e18, 9.0e18)) : 0;
  } else if (pb.kind == Playback::KIND_TIME || pb.kind == Playback::KIND_FIXED) {
    t = int64_t(pb.period);
  }
  switch (timing.timingMode) {
  // With 40000 us per frame, 500000 us becomes frame 12. A missing frame duration gives 0 rather
  // than a division by zero.
  case TIMING_FRAMES: t = timing.frameDurationUs > 0 ? t / timing.frameDurationUs : 0; break;
  case TIMING_MS: t /= 1000; break;
  case TIMING_US: break;
  default: t = 0; break;
  }
  const int64_t from = timing.timeFrom;
  // At least 1, because the wrap below takes a remainder by it. With a span of 10, t = -3 gives r
  // = 7.
  const int64_t span = std::max<int64_t>(1, int64_t(timing.timeTo) - from);
  // Positions before the start wrap like any other: ((t mod s) + s) mod s.
  const int64_t r = ((t % span) + span) % span;
  int64_t out = from;
  switch (pb.mode) {
  case Playback::MODE_CLAMP: out = t < 0 ? from : from + std::min(t, span); break;
  case Playback::MODE_LOOP: out = from + r; break;
  case Playback::MODE_PING_PONG: {
    // t - r is an exact multiple of the span, so the division also rounds down for negative times:
    // t = -3 with a span of 10 gives r = 7 and q = -1. The remainder of an odd negative q is -1,
    // which is why the test below is against 0 and not against 1.
    const int64_t q = (t - r) / span; // floor(t / span)
    out = (q % 2 == 0) ? from + (span - r) : from + r;
    break;
  }
  default: break;
  }
  return int32_t(std::clamp<int64_t>(out, INT_MIN, INT_MAX));
}

// Advances the playback, prepares the cameras and walks the root nodes. The time moves on before
// the first return, so a hidden or skipped entity does not fall behind and jump when it comes
// back.
void _KEVVRenderer::_ScanEntity(_Entity& e, _Source& source, const _ClientView* views)
{
  static bool sStreamLogged = false, sDbLogged = false;
  static int64_t sStreamMs = 0, sDbMs = 0;

  e.mScanStats[0] = e.mScanStats[1] = e.mScanStats[2] = 0;
  Playback& pb = e.mPlayback;
  // The first flag bit pauses playback by setting the speed to 0. The start is still moved to the
  // current frame, so the paused time is not added on resuming.
  const float speed = (pb.flags & 1) ? 0.0f : pb.param;
  // A start taken before the clock ran (all ones, or a negative frame) is the first scan's.
  if ((pb.kind == Playback::KIND_TIME || pb.kind == Playback::KIND_FIXED) && frameInfo.frameTime != kNoFrame) {
    if (pb.start != kNoFrame) {
      const double delta = (double(frameInfo.frameTime) - double(pb.start)) * double(speed);
      // period is unsigned but holds a signed sum: a negative step wraps round, and
      // _UpdateEntityTime reads it back as negative. This is what makes a negative speed play
      // backwards.
      pb.period += uint64_t(int64_t(std::clamp(delta, -9.0e18, 9.0e18)));
    }
    pb.start = frameInfo.frameTime;
  } else if (pb.kind == Playback::KIND_FRAMES && frameInfo.rendFrameIdx != kNoFrame) {
    if (pb.startFrame >= 0.0) pb.rate += (double(frameInfo.rendFrameIdx) - pb.startFrame) * double(speed);
    pb.startFrame = double(frameInfo.rendFrameIdx);
  }
  const StreamInfo::Summary& si = source.sourceInfo;
  pb.currentTime = _UpdateEntityTime(pb, {si.timingMode, si.frameDurationUs, si.timeFrom, si.timeTo});

  const bool visible = (e.mRenderFlags & 4) != 0;
  // An entity that has just been hidden is scanned once more, with visible false, so that its
  // nodes get the heavy penalty in _EvaluateNode and can collapse. From the next scan on it
  // returns here.
  if (!visible && (e.mFlags & _Entity::kInvisible)) return;
  if (visible)
    e.mFlags &= ~_Entity::kInvisible;
  else
    e.mFlags |= _Entity::kInvisible;
  if (e.mPreparedAabb.min[0] > e.mPreparedAabb.max[0]) return;

  const KmAabbI box = GetEntityAabb(e.mId, true, true);
  const bool present = box.min[0] <= box.max[0];
  // Has to precede the walk, as _EvaluateNode reads the camera records made here.
  const KmAabbI camerasBox = _PrepareEntityCameras(e, views);
  Prerender(e, camerasBox);

  const bool stream = source.rAtomStream != nullptr;
  const int64_t now = ClockMs();
  if (stream && !present) {
    // One timer serves all entities, so the warning appears at most once in 15 seconds however
    // many of them are affected.
    if (!sStreamLogged || now - sStreamMs >= 15000) {
      sStreamLogged = true;
      sStreamMs = now;
      KM_REND_LOG(Warn, "VV entity {} has invalid stream-info AABB -> skipping for now", e.mId);
      detail::Plain("VV entity " + std::to_string(e.mId) + " has invalid stream-info AABB -> skipping for now\n");
    }
    return;
  }
  if (!stream && e.mBounds.aabb.IsEmpty()) {
    if (!sDbLogged || now - sDbMs >= 15000) {
      sDbLogged = true;
      sDbMs = now;
      KM_REND_LOG(Warn, "Voxel DB entity {} has invalid AABB -> skipping for now", e.mId);
      detail::Plain("Voxel DB entity " + std::to_string(e.mId) + " has invalid AABB -> skipping for now\n");
    }
    return;
  }

  TMatrix4<float> m;
  e.mTransformRec.xf.GetMatrix(m);
  const KmObb world = CDBoxFromMatrix(present ? box : e.mPreparedAabb, m);
  // The edge of a root in world units: the length of each axis row of the matrix times 2 to the
  // power of the root level. At level 13 and a scale of 2 this is 16384. The shift needs a level
  // from 0 to 31.
  float rootEdge[3];
  for (int a = 0; a < 3; ++a)
    rootEdge[a] = std::sqrt(m(a, 0) * m(a, 0) + m(a, 1) * m(a, 1) + m(a, 2) * m(a, 2)) * float(1u << e.mRootSdp);
  const uint64_t bubbleMask = EvaluatePlayerLODPriorityBubbles(e, world);

  uint64_t cameras = 0;
  // Keeps only the active clients that have a valid record for this entity; mask & -mask isolates
  // the lowest set bit.
  for (uint64_t mask = activeClientMask; mask; mask &= mask - 1)
    if (mEntityCameras[__builtin_ctzll(mask)].valid) cameras |= mask & -mask;
  ScanContext ctx{e, source, views, box, present, stream, visible, cameras};
  for (int32_t i = 0; i < 512; ++i) {
    ++e.mScanStats[1];
    _RootSlot& slot = e.mRoots[i];
    auto* root = static_cast<_RendKEVVGraphNode*>(slot.node);
    if (present) {
      bool overlap = true;
      // Strict comparisons: boxes that only touch do not overlap.
      for (int a = 0; a < 3; ++a)
        overlap = overlap && slot.box.min[a] < box.max[a] && box.min[a] < slot.box.max[a];
      if (!overlap) {
        // Marks all eight children as empty, and the root is not walked in this scan.
        if (root) root->childFlags |= 255u;
        continue;
      }
    }
    if (!root) continue;
    const float p[3] = {float(root->x), float(root->y), float(root->z)};
    float corner[3];
    MapPoint(m, p, corner);
    const KmObb rootObb = CDBoxFromAxes(corner, world.axis, rootEdge);
    _ScanNode(root, slot.box, rootObb, ctx, bubbleMask);
  }
}

// Judges the node first and goes on to its children only if it survives. Stream nodes are brought
// in line with the current time in between, so that children are looked up for a parent that is up
// to date. Children that turn out empty are removed by the parent after the recursive call, not by
// themselves.
void _KEVVRenderer::_ScanNode(_RendKEVVGraphNode* node, const KmAabbI& nodeBox, const KmObb& nodeObb,
                              ScanContext& ctx, uint64_t callerBubbles)
{
  _Entity& e = ctx.entity;
  ++e.mScanStats[2];
  ++nodeVisits;
  ++stats.nodesScanned;
  // Every entity's nodes are offered: nothing narrows the probe to a range of entities.
  if (mProbeThreshold >= 0 && std::ldexp(1.0f, node->Sdp()) >= mProbeThreshold) {
    const int32_t box[6] = {nodeBox.min[0], nodeBox.min[1], nodeBox.min[2],
                            nodeBox.max[0], nodeBox.max[1], nodeBox.max[2]};
    distanceQueryResult.Consider(uint32_t(e.mId), e.mClientFlags != 0, e.mTransformRec.xf, node,
                                 uint32_t(node->Sdp()), box);
  }
  node->childFlags &= ~_RendKEVVGraphNode::kLoadTaken;
  // Clears the low 16 bits, which hold the marks of the last scan, and leaves the upper ones.
  node->visitFlags &= ~0xFFFFu;
  // bubbleMask is a copy of the caller's. _EvaluateNode may take cameras out of it, which affects
  // this subtree but not the siblings.
  uint64_t refineMask = 0, bubbleMask = callerBubbles;
  const int32_t action = _EvaluateNode(node, nodeBox, nodeObb, ctx, refineMask, bubbleMask);
  // The node is not touched again after the cleanup call.
  if (action == 2) {
    _HandleCleanupAction(node);
    return;
  }
  if (node->Status() == NODE_STATUS_EMPTY) return;
  const int32_t time = e.mPlayback.currentTime;
  if (ctx.stream) {
    if (_ApplyClientMarks(e, ctx.source, node) == 1) return;
    _StreamRec* stream = ctx.source.rAtomStream;
    // A standby node on the server is woken when its timeline has gone or when a state of that
    // timeline covers the current time. Until then it stays as it is.
    if (serverStreaming && node->Status() == NODE_STATUS_STANDBY && node->timelineIdx >= 0) {
      if (!stream->timelines.IsUsed(uint32_t(node->timelineIdx))) {
        _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, true, _SentUserWord(node), false);
        return;
      }
      if (FindStateAtTime(stream->timelines.slots[node->timelineIdx], time) >= 0)
        _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, false, _SentUserWord(node), false);
    }
    // A state is valid from stateBegin up to but not including stateEnd. With 10 and 20, time 19
    // keeps it and time 20 releases it.
    if (node->stateIdx >= 0 && (time < node->stateBegin || time >= node->stateEnd)) {
      // Read before the two releases, so that the status change below gets the value from before
      // them.
      const uint64_t sentUser = _SentUserWord(node);
      _ReleaseStreamResource(node, false);
      _ReleaseOutStreamResource(node);
      _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, false, sentUser, false);
    }
  }
  // Nothing is looked for below a terminal node or one at the entity's finest level.
  if (node->Status() == NODE_STATUS_TERM_DATA || node->Sdp() <= e.mNodeSdpMin) return;

  for (int32_t i = 0; i < 8; ++i) {
    // Boxes are split only for children that are visited or may be made.
    if (!node->child[i] && (action != 1 || ((node->childFlags >> i) & 1u))) continue;
    const KmAabbI childBox = KmAabbI::Octant(nodeBox, i);
    if (!node->child[i]) {
      if (ctx.dataPresent) {
        bool overlap = true;
        for (int a = 0; a < 3; ++a)
          overlap = overlap && childBox.min[a] < ctx.dataBox.max[a] && ctx.dataBox.min[a] < childBox.max[a];
        if (!overlap) {
          node->childFlags |= 1u << i;
          continue;
        }
      }
      // The checks run before creation, and each can end the matter for this child: the data box,
      // then the client's marks, then the stream or database lookup.
      if (_CheckClientEmptyChild(e, ctx.source, node, i, childBox.min) == 1) continue;
      int32_t timeline = -1, state = -1, range[2] = {-1, -1};
      uint8_t grandchildren = 0;
      if (_CheckChildData(e, ctx.source, node, i, childBox.min, node->Sdp() - 1, time, timeline, state, range,
                          grandchildren) == 1)
        continue;
      // A nonzero result means that no child was made, so the pointer read below is valid only
      // past this point.
      if (_CreateChildNode(e, &ctx.source, node, i, childBox.min, timeline, state, range, refineMask,
                           grandchildren) != 0)
        continue;
    }
    _RendKEVVGraphNode* child = node->child[i];
    _ScanNode(child, childBox, CDBoxChildOctant(nodeObb, i), ctx, bubbleMask);
    // The empty bit is set in the parent before the child is removed, so the next scan does not
    // create it again. A streaming client keeps its empty nodes.
    if (child->Status() == NODE_STATUS_EMPTY && !clientStreaming) {
      _SetChildEmptyBits(node, 1u << i, true, true, kDbUserWord);
      _CleanupNode(child, true, false, -1);
    }
  }
  // With all eight children empty there is nothing finer to show. The node becomes terminal, and
  // the next scan stops there without testing the children.
  if (node->EmptyChildMask() == 255 &&
      (node->Status() == NODE_STATUS_NON_TERM_DATA || node->Status() == NODE_STATUS_DATA))
    node->SetStatusBits(NODE_STATUS_TERM_DATA);
  if (node->HasDataStatus()) ++stats.nodesScannedWithData;
}

// Returns 2 to collapse, 1 to refine and 0 to leave the node as it is. For each camera a margin m
// is worked out in octree levels: the node's level minus the base-2 logarithm of its distance and
// minus penalties. One camera with a positive margin is enough to refine, while collapsing needs
// all of them to agree.
int32_t _KEVVRenderer::_EvaluateNode(_RendKEVVGraphNode* node, const KmAabbI& box, const KmObb& nodeObb,
                                     ScanContext& ctx, uint64_t& refineMask, uint64_t& bubbleMask)
{
  using N = _RendKEVVGraphNode;
  ++stats.nodesEvaluated;
  if (node->Status() == NODE_STATUS_SUPERNODE) {
    // A supernode is not judged by distance. It is refined for all active clients as long as at
    // least one child is not known to be empty, and the bubble mask passes through unchanged.
    if (node->EmptyChildMask() < 255) {
      node->visitFlags |= N::kVisitRefine | N::kVisitCoarse;
      node->coarseMask = activeClientMask;
      refineMask = activeClientMask;
      _SyncNodeCameraMask(node);
      return 1;
    }
    node->visitFlags &= ~(N::kVisitRefine | N::kVisitCoarse);
    node->coarseMask = 0;
    _SyncNodeCameraMask(node);
    return 0;
  }
  node->refineMask = node->coarseMask = node->outsideMask = 0;
  const _Entity& e = ctx.entity;
  float c[3];
  // Summed in 64 bits, as two large coordinates would overflow an int.
  for (int a = 0; a < 3; ++a) c[a] = float((int64_t(box.min[a]) + int64_t(box.max[a])) / 2);
  // Half the diagonal of the cube, which is the edge times half the square root of 3: an edge of
  // 64 gives about 55.4. The sphere of this radius around c encloses the node.
  const float rho = float(int64_t(box.max[0]) - int64_t(box.min[0])) * 0.866026f;
  const int32_t sdp = node->Sdp();
  const int32_t minSdp = int32_t(minSdpBias) + e.mNodeSdpMin;
  // Nodes below the lowest wanted level and those of a hidden entity lose 18 levels in the base
  // below, which normally puts them under the collapse threshold.
  const float h = (sdp < minSdp || !ctx.visible) ? 1.0f : 0.0f;
  const bool parentSuper = node->parent && node->parent->Status() == NODE_STATUS_SUPERNODE;
  // Refining starts at a margin of 0, but collapsing only below this value. The gap stops a node
  // from being built and removed in turn when a camera moves slightly.
  const float threshold = clientStreaming ? -1.3f : -2.01f;
  // With no offset or penalties and a distance scale of 1, level 10 gives a base of 4. The margin
  // reaches 0 at distance 15, since log2(16) is 4, and falls below -2.01 beyond a distance of
  // about 63.
  const float base = float(sdp - 6) - 18.0f * h + e.mDetailDelta;
  constexpr float kLn2 = 0.6931472f;
  const float lo[3] = {float(box.min[0]), float(box.min[1]), float(box.min[2])};
  const float hi[3] = {float(box.max[0]), float(box.max[1]), float(box.max[2])};

  // The all-flags start true, so an entity without any valid camera has its ordinary nodes
  // collapsed.
  bool anyRefine = false, allCoarse = true, allOutside = true, allCollapse = true;
  uint32_t minP = 255, minQ = 255;
  for (uint64_t mask = ctx.cameras; mask; mask &= mask - 1) {
    const uint32_t cam = uint32_t(__builtin_ctzll(mask));
    const uint64_t bit = uint64_t(1) << cam;
    const EntityCameraRecord& E = mEntityCameras[cam];
    const _ClientView& V = ctx.views[cam];
    // A camera keeps its bubble down the tree while a shape touches the node
    // and the node is still coarser than 32 times the shape's target size.
    bool bubbleHit = false, bubbleRefine = false;
    if (bubbleMask & bit) {
      const PlayerBubble& b = lodBubbles[cam];
      float k = 3.4e38f;
      for (int32_t i = 0; i < std::min(b.count, PlayerBubble::kMaxShapes); ++i) {
        const PlayerBubbleShape& sh = b.shapes[i];
        const float capsule[8] = {sh.start[0], sh.start[1], sh.start[2], sh.dir[0], sh.dir[1], sh.dir[2], sh.length, sh.radius};
        if (CapsuleIntersectsBox(capsule, nodeObb)) k = std::min(k, sh.targetSize);
      }
      const float edge = std::max({nodeObb.size[0], nodeObb.size[1], nodeObb.size[2]});
      // With a target size of 4, nodes with an edge above 256 are refined, and those above 128 and
      // up to 256 are held against collapse. Smaller ones fall back to the distance rule.
      bubbleHit = k < 3.4e38f && edge > 32.0f * k;
      bubbleRefine = bubbleHit && edge > 64.0f * k;
    }
    // Once cleared, the bit is missing for the whole subtree, so the capsule tests are not
    // repeated further down.
    if (!bubbleHit) bubbleMask &= ~bit;
    // A client throttled at state 3 gets its invalidated nodes later.
    float penalty = 0.0f;
    if (!clientStreaming && streaming.clients[cam].throttlingState == 3 &&
        node->Status() == NODE_STATUS_INVALIDATED && !bubbleHit) {
      penalty = 4.0f;
      ++stats.throttlePenalties;
    } else {
      ++stats.unthrottledEvaluations;
    }

    // The distance to the nearest point of the box, which is 0 while the camera is inside it.
    float d2 = 0;
    for (int a = 0; a < 3; ++a) {
      const float p = float(E.pos[a]);
      const float d = p < lo[a] ? lo[a] - p : (p > hi[a] ? p - hi[a] : 0.0f);
      d2 += d * d;
    }
    const float d0 = std::sqrt(d2);
    // The planes face inwards, so o is how far the centre lies beyond the worst of them. After the
    // radius is taken off, a value of 0 or more means that the enclosing sphere is completely
    // outside the view.
    float o = -1e38f;
    for (const auto& pl : E.planes) o = std::max(o, -(pl[0] * c[0] + pl[1] * c[1] + pl[2] * c[2] + pl[3]));
    o -= rho;
    // Nodes out of view are not dropped but treated as further away, so they become coarser the
    // further outside they lie.
    const float dist = d0 + std::max(o, 0.0f) * outsideFactor * V.outsideScale;
    const float f = V.foveation ? _FoveationPenalty(*V.foveation, c, rho, E.gaze, 3.0f) : 0.0f;
    const float m = base - std::log(dist * V.distanceScale + 1.0f) / kLn2 - penalty - f;

    int32_t verdict = 0;
    // A node that deserves refining but is terminal or at the finest level gets 0: it stays,
    // without children.
    if (m >= 0.0f || bubbleRefine)
      verdict = (sdp > e.mNodeSdpMin && node->Status() != NODE_STATUS_TERM_DATA) ? 1 : 0;
    else if (m < threshold && !parentSuper && !bubbleHit)
      verdict = 2;
    // Maps the margin to a priority in which smaller is more urgent: m = 0 gives 127, m = 10 gives
    // 3 and m = -10 gives 254. NaN gets the least urgent value, as converting it would be
    // undefined.
    const double pv = (1.0 - (double(m) * 0.05 + 0.5)) * 254.0 + 0.5;
    const uint32_t p = std::isnan(pv) ? 254u : uint32_t(std::clamp(pv, 3.0, 254.0));
    // The computed priority is never below 3, which leaves 1 for nodes in a bubble and 2 for the
    // children of a supernode, so both come ahead of the rest.
    const uint32_t q = bubbleHit ? 1u : parentSuper ? 2u : p;
    minP = std::min(minP, p);
    minQ = std::min(minQ, q);
    _SetNodeCameraRequest(node, cam, verdict, q, p);
    if (verdict == 1) {
      node->refineMask |= bit;
      refineMask |= bit;
      anyRefine = true;
    }
    if (verdict != 2) allCollapse = false;
    if (m < -1.0f)
      node->coarseMask |= bit;
    else
      allCoarse = false;
    if (o >= 0.0f)
      node->outsideMask |= bit;
    else
      allOutside = false;
  }
  // Only the three verdict bits are replaced; other visit flags stay.
  uint32_t v = node->visitFlags & ~(N::kVisitRefine | N::kVisitCoarse | N::kVisitOutside);
  if (anyRefine) v |= N::kVisitRefine;
  if (allCoarse) v |= N::kVisitCoarse;
  if (allOutside) v |= N::kVisitOutside;
  node->visitFlags = v;
  node->SetPriorities(minQ, minP);
  if (allCollapse) return 2;
  return anyRefine ? 1 : 0;
}

// Row 0 is always the newest record, the one _PrepareEntityCameras copies. The oldest row drops
// out, and the count stops at the length of the history.
void _FoveationSettings::PushGaze(const float record[12])
{
  std::memmove(gaze[1], gaze[0], sizeof gaze[0] * (kGazeHistory - 1));
  std::memcpy(gaze[0], record, sizeof gaze[0]);
  gazeCount = std::min<uint32_t>(gazeCount + 1, kGazeHistory);
}

// Returns how many levels a node loses for lying away from the gaze, at most cap. The first three
// numbers of the record are the eye and the next three a unit direction. The angle is taken to the
// point of the node's sphere nearest the gaze line, so a large node that reaches into the centre
// of view is not punished for its distant middle.
float _KEVVRenderer::_FoveationPenalty(const _FoveationSettings& s, const float c[3], float rho, const float gaze[12],
                                       float cap)
{
  // The mode is an index into the two factor tables below, so other values mean no penalty.
  if (s.currentMode < 0 || s.currentMode > 3) return 0.0f;
  const double o[3] = {gaze[0], gaze[1], gaze[2]}, g[3] = {gaze[3], gaze[4], gaze[5]};
  double along = 0;
  for (int i = 0; i < 3; ++i) along += (c[i] - o[i]) * g[i];
  double q[3], e[3], e2 = 0;
  for (int i = 0; i < 3; ++i) {
    q[i] = o[i] + along * g[i];
    e[i] = q[i] - c[i];
    e2 += e[i] * e[i];
  }
  // The tiny addend keeps the divisions finite when the gaze line runs exactly through the centre
  // or the point coincides with the eye.
  const double len = std::sqrt(e2) + 1e-18;
  double p[3];
  // If the line misses the sphere, the point on its surface towards the line is taken, otherwise
  // the point on the line itself. In the second case a node in front of the eye has a dot of 1 and
  // no penalty.
  for (int i = 0; i < 3; ++i) p[i] = e2 > double(rho) * rho ? c[i] + e[i] / len * rho : q[i];
  double w[3], wl = 0;
  for (int i = 0; i < 3; ++i) {
    w[i] = p[i] - o[i];
    wl += w[i] * w[i];
  }
  wl = std::sqrt(wl) + 1e-18;
  double dot = 0;
  for (int i = 0; i < 3; ++i) dot += w[i] / wl * g[i];
  const double a = s.factorA[s.currentMode], b = s.factorB[s.currentMode];
  // With a = 0 and b = 1, a node 60 degrees off the gaze has a dot of 0.5 and loses one level.
  return float(std::min(2.0 * (1.0 - dot) * (a + 1.0) * b, double(cap)));
}

// Returns 1 when a streaming client should not create this child now. The key uses the child's own
// level, one below the node's.
int32_t _KEVVRenderer::_CheckClientEmptyChild(_Entity& e, _Source& source, _RendKEVVGraphNode* node, int32_t i,
                                              const int32_t pos[3])
{
  if (!clientStreaming) return 0;
  const _RAtomPos key(uint32_t(e.mId), pos[0], pos[1], pos[2], uint8_t(node->Sdp() - 1), kDbUserWord);
  if (InMarks(source.emptyMarks, key)) {
    node->childFlags |= 1u << i;
    return 1;
  }
  // Children have to wait until an invalidated parent has its data. No empty bit is set, so the
  // question is asked again in the next scan.
  return node->Status() == NODE_STATUS_INVALIDATED ? 1 : 0;
}

// Returns 1 if the child is known to be empty and 0 if it may be created. On 0 the timeline, state
// and range describe its data; they remain -1 where nothing was found, and the child is made all
// the same.
int32_t _KEVVRenderer::_CheckChildData(_Entity& e, _Source& source, _RendKEVVGraphNode* node, int32_t i,
                                       const int32_t pos[3], int32_t childSdp, int32_t time, int32_t& timelineIdx,
                                       int32_t& stateIdx, int32_t range[2], uint8_t& emptyGrandchildren)
{
  timelineIdx = stateIdx = -1;
  if (childSdp > e.mNodeSdpMax) return 0;
  if (_StreamRec* stream = source.rAtomStream) {
    // The shift turns a position into a cell number at the child's level and also rounds down for
    // negative positions: 96 at level 5 gives cell 3.
    const int32_t t = stream->timelines.hash.Find(pos[0] >> childSdp, pos[1] >> childSdp, pos[2] >> childSdp,
                                                  childSdp - 13);
    if (t >= 0 && stream->timelines.IsUsed(uint32_t(t))) {
      const _RAtomTimeline& tl = stream->timelines.slots[t];
      timelineIdx = t;
      stateIdx = FindStateAtTime(tl, time);
      if (stateIdx >= 0) range[0] = tl.states[stateIdx].begin, range[1] = tl.states[stateIdx].end;
      return 0;
    }
    // On a client a missing timeline does not prove that there is no data, so the child is
    // created. Elsewhere it settles the matter, and the child is marked empty.
    if (clientStreaming) return 0;
    ++stats.emptyChildren;
    _SetChildEmptyBits(node, 1u << i, true, true, kDbUserWord);
    return 1;
  }
  return _CheckDbChildData(e, source, node, i, pos, childSdp, emptyGrandchildren);
}

// Applies what a streaming client knows about an invalidated node. Returns 1 only when the node
// became empty, which ends its visit in _ScanNode.
int32_t _KEVVRenderer::_ApplyClientMarks(_Entity&, _Source& source, _RendKEVVGraphNode* node)
{
  if (!clientStreaming || !source.rAtomStream || node->Status() != NODE_STATUS_INVALIDATED) return 0;
  const _RAtomPos key = NodeKey(node, kDbUserWord);
  if (InMarks(source.emptyMarks, key)) {
    if (node->parent) node->parent->childFlags |= 1u << node->IndexInParent();
    _SetNodeStatus(node, NODE_STATUS_EMPTY, -1, true, true, kDbUserWord, true);
    return 1;
  }
  // A node without a surface counts as having data, so that the walk can go on to finer levels; at
  // the finest level it becomes terminal at once.
  if (InMarks(source.noSurfaceMarks, key)) {
    const _Entity* e = NodeEntity(node);
    const bool deeper = e && node->Sdp() > e->mNodeSdpMin;
    _SetNodeStatus(node, deeper ? NODE_STATUS_DATA : NODE_STATUS_TERM_DATA, -1, true, false, kDbUserWord, true);
    // The negative state index keeps the time check in _ScanNode from releasing a state that this
    // node does not have.
    node->stateBegin = node->stateEnd = -1;
    node->timelineIdx = node->stateIdx = -2;
  }
  return 0;
}

} // namespace KERendVolume
