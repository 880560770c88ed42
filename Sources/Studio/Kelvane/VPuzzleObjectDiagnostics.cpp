// The voxel object's developer diagnostics: the two collision test systems and the
// distance-query probe. All are switched and placed by statistics-registry values,
// which scripts and panels can set, so every value is checked before it reaches the
// renderer's queries; they draw through the renderer's debug drawing (the scene's
// lines object) and report to the engine text log.
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Math/Frustum.h"
#include "Render/PreRender/PreRender.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace ke::studio {

namespace {

// Renderer units per unit of studio length; results are divided by it again before they are logged
// or published.
constexpr float kUnit = 8192.0f;

// Directions of the star drawn at a hit. All ten have a negative y, and they are already close to
// unit length.
const float hitMarkerDirections[10][3] = {
    {0.0844813f, -0.8443702f, -0.5290574f},  {0.2243233f, -0.8989256f, -0.3763133f},
    {0.4632781f, -0.8299022f, -0.3108629f},  {-0.3484452f, -0.9365055f, -0.0392843f},
    {-0.4884343f, -0.8558456f, -0.1701771f}, {-0.1598477f, -0.9746388f, -0.1566137f},
    {0.0957131f, -0.9728463f, -0.2107345f},  {0.5356036f, -0.8405546f, -0.0812211f},
    {0.3263530f, -0.9328578f, -0.1525456f},  {-0.4308164f, -0.8865711f, 0.1684903f},
};

// A single NaN or infinite component makes the whole vector unusable.
bool Finite3(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The render view's camera: P and the three unit axes of its matrix; false when
// any of them is not usable.
bool TestCamera(float p[3], float axes[3][3])
{
  const KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  for (int a = 0; a < 3; ++a) {
    p[a] = rv.position[a];
    // Rows start four floats apart, and the fourth float of each is not part of the axis.
    const float* row = &rv.cameraMatrix[4 * a];
    const float len = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    // The negated comparison also catches NaN, which a plain "len <= 0" would let through.
    // Refusing here comes before the division, and the outputs may then be partly written, so
    // callers must not use them after false.
    if (!(len > 0.0f) || !std::isfinite(len)) return false;
    for (int k = 0; k < 3; ++k) axes[a][k] = row[k] / len;
  }
  return Finite3(p);
}

// Both collision tests take their settings from here, so they query under the same conditions. The
// debug flags and log thresholds are read from the renderer on each call, so a change there
// applies to the next test run.
KERendVolume::CDParams TestParams(const KERendVolume::KEVVRendererWithCD& r)
{
  KERendVolume::CDParams params;
  params.quadLevelHits = 0;
  params.frontFacesOnly = 1;
  params.sampleMargin = 0.05f;
  params.mEntityVisibilityMask = 8;
  params.lodDistanceFactor = 0.01f;
  params.minDescentVoxelSize = 1228;
  params.stateTime = 0;
  params.debugFlags = r.cdLogSettings.debugFlags;
  params.reserved1 = r.cdLogSettings.reserved;
  params.logMinCpuUs = r.cdLogSettings.logMinCpuUs;
  params.logIntervalCollisionUs = r.cdLogSettings.logIntervalCollisionUs;
  params.logIntervalOtherUs = r.cdLogSettings.logIntervalOtherUs;
  return params;
}

// Takes distances in renderer units and prints them divided by kUnit, so 4096 appears as 0.500.
// The capsule flag only selects the label, "depth" or "t".
void Report(int32_t prevStatus, double prevValue, const KERendVolume::CDResult& res, double value, bool capsule)
{
  const std::string text = fmt::format(
      "\n!!!\nCD result changed abruptly: status: {}->{} {}:{:.3f}->{:.3f} ent={} @vx_msdp={} @({},{},{}) took "
      "{:.3f}ms\n!!!\n",
      prevStatus, res.result, capsule ? "depth" : "t", prevValue / kUnit, value / kUnit, uint32_t(res.entityId),
      uint32_t(res.voxelMSDP), res.raPos.x, res.raPos.y, res.raPos.z, res.cpuTime * 1000.0);
  // A status change is written with attribute 13, a change of value alone with 14. The attribute
  // is put back to grey afterwards so that later log text does not inherit it.
  gLog.SetAttr(res.result != prevStatus ? 13 : 14);
  gLog << text.c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}

// The band scales with the previous value: after 1000, results from 950 to 1050 pass as unchanged.
// After exactly 0 the band has no width, so any other number counts as a change.
bool OutsideFivePercent(double value, double previous) { return value < 0.95 * previous || value > 1.05 * previous; }

// Draws ten lines crossing at the hit point, each reaching dist / divisor to both sides: a
// distance of 4096 with divisor 20 gives 204.8 units per side. A negative distance, as from a
// penetrating capsule, only swaps the two ends of a line.
void MarkHit(KERendVolume::_KEVVRenderer& r, const KERendVolume::CDResult& res, double divisor, bool normalise)
{
  static const float cyan[4] = {0, 1, 1, 1};
  const float hit[3] = {float(res.point[0]), float(res.point[1]), float(res.point[2])};
  for (const auto& d : hitMarkerDirections) {
    float v[3] = {d[0], d[1], d[2]};
    if (normalise) {
      const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (float& c : v) c /= len;
    }
    const float s = float(res.dist / divisor);
    const float from[3] = {hit[0] - v[0] * s, hit[1] - v[1] * s, hit[2] - v[2] * s};
    const float to[3] = {hit[0] + v[0] * s, hit[1] + v[1] * s, hit[2] + v[2] * s};
    r.DebugDrawLine(from, to, cyan, cyan, 1.0f, 1);
  }
}

// One line per refusal reason, so a hostile value set every frame cannot flood the log.
void RefuseOnce(bool& said, const char* text)
{
  // The flag belongs to the caller, so each caller limits its own messages and can clear the flag
  // to have the next refusal logged.
  if (said) return;
  said = true;
  KE_LOG_WARN("{}", text);
}

// Result of the watched ray from the previous run. It lives at file level, so all voxel objects
// share one history, and valid stays false until the first run has something to compare with.
struct RayHistory
{
  bool valid = false;
  int32_t prevStatus = 0;
  double prevDistance = 0.0;
} sRayHistory;

// The same for the capsule, holding the penetration depth, which is the negated distance of the
// result.
struct CapsuleHistory
{
  bool valid = false;
  int32_t prevStatus = 0;
  double prevDepth = 0.0;
} sCapsuleHistory;

} // namespace

// Casts a 20 by 20 grid of short rays near the camera, draws each in red for a hit or blue
// otherwise, and compares one of them with the previous run to report sudden changes.
void VPuzzleObject::TestVVCDSystem()
{
  if (KELog::GetValue("Dev/Collisions/TestVVCDSystem", 0.0f) == 0.0f) return;
  static bool sRefused = false;
  float p[3], axes[3][3];
  if (!TestCamera(p, axes)) {
    RefuseOnce(sRefused, "VPuzzleObject::TestVVCDSystem: the camera is not usable (not finite)");
    return;
  }
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  const KERendVolume::CDParams params = TestParams(r);
  float centre[3];
  // The grid's centre is moved 6 * kUnit against the camera's third axis and one kUnit along its
  // second.
  for (int a = 0; a < 3; ++a) centre[a] = p[a] - 6.0f * kUnit * axes[2][a] + kUnit * axes[1][a];
  static const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  KERendVolume::CDResult watched;
  for (int i = 0; i < 400; ++i) {
    // Index 0 gives column and row -10, index 399 gives 9 and 9. With a step of 7/20 the offsets
    // run from -3.5 to 3.15 times kUnit, so the grid is not quite symmetrical about its centre.
    const float column = float(i % 20 - 10), row = float(i / 20 - 10);
    KERendVolume::CDRay ray;
    ray.origin[0] = centre[0] + column * kUnit * 7.0f / 20.0f;
    ray.origin[1] = centre[1];
    ray.origin[2] = centre[2] + row * kUnit * 7.0f / 20.0f;
    // The rays point down the world's y axis and the grid lies level in x and z, however the
    // camera is tilted.
    ray.direction[0] = 0.0f, ray.direction[1] = -1.0f, ray.direction[2] = 0.0f;
    ray.length = kUnit;
    // Copied before the query, so the drawn line does not depend on what the call does with the
    // ray.
    const float from[3] = {ray.origin[0], ray.origin[1], ray.origin[2]};
    KERendVolume::CDResult res;
    r.CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0);
    const float to[3] = {from[0], from[1] - kUnit, from[2]};
    const bool hit = res.result == KERendVolume::kCDCollision;
    r.DebugDrawLine(from, to, hit ? red : blue, hit ? red : blue, 1.0f, 1);
    // Ray 0, at the grid's corner, stands for the whole grid in the change report.
    if (i == 0) watched = res;
    if (hit) MarkHit(r, res, 20.0, false);
  }
  if (sRayHistory.valid) {
    // The distance is compared whatever the status, unlike in the capsule test, where it counts
    // only on a hit.
    if (watched.result != sRayHistory.prevStatus || OutsideFivePercent(watched.dist, sRayHistory.prevDistance))
      Report(sRayHistory.prevStatus, sRayHistory.prevDistance, watched, watched.dist, false);
  }
  sRayHistory.valid = true;
  sRayHistory.prevStatus = watched.result;
  sRayHistory.prevDistance = watched.dist;
}

// Tests a single capsule that follows the camera, and reports when its status or, during a hit,
// its depth jumps between runs.
void VPuzzleObject::TestVVCDSystemCapsule()
{
  if (KELog::GetValue("Dev/Collisions/TestVVCDSystemCapsule", 0.0f) == 0.0f) return;
  static bool sRefused = false;
  float p[3], axes[3][3];
  if (!TestCamera(p, axes)) {
    RefuseOnce(sRefused, "VPuzzleObject::TestVVCDSystemCapsule: the camera is not usable (not finite)");
    return;
  }
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  const KERendVolume::CDParams params = TestParams(r);
  KERendVolume::CDCapsule capsule;
  for (int a = 0; a < 3; ++a) {
    // Placed 2 * kUnit against the third axis and 0.7 * kUnit along the other two. The direction
    // is the negated second axis, so the capsule tilts with the camera while the rays of the other
    // test do not.
    capsule.origin[a] = p[a] - 2.0f * kUnit * axes[2][a] + 0.7f * kUnit * axes[1][a] + 0.7f * kUnit * axes[0][a];
    capsule.direction[a] = -axes[1][a];
  }
  capsule.length = kUnit;
  // 0.15 times kUnit.
  capsule.radius = 1228.8f;
  KERendVolume::CDResult res;
  r.CDWithVVCapsule(&capsule, 0.0, &res, &params, nullptr, 0);
  // Penetration arrives as a negative distance, so -819.2 becomes a depth of 819.2, printed as
  // 0.100.
  const double depth = -res.dist;
  // The first run seeds the history with its own result, so the comparison below finds no status
  // change.
  if (!sCapsuleHistory.valid) {
    sCapsuleHistory.valid = true;
    sCapsuleHistory.prevStatus = res.result;
    sCapsuleHistory.prevDepth = depth;
  }
  const bool hit = res.result == KERendVolume::kCDCollision;
  if (hit) {
    MarkHit(r, res, 10.0, true);
    if (depth >= 0.0 && depth <= 0.001) gLog << " touching? ";
  }
  // Depth is compared only on a hit, since the distance of a miss may vary freely without being
  // worth a report.
  if (res.result != sCapsuleHistory.prevStatus || (hit && OutsideFivePercent(depth, sCapsuleHistory.prevDepth)))
    Report(sCapsuleHistory.prevStatus, sCapsuleHistory.prevDepth, res, depth, true);
  sCapsuleHistory.prevStatus = res.result;
  sCapsuleHistory.prevDepth = depth;
}

// Turns the settings into two points and a radius for the renderer's query. A radius of -1 marks
// the query as off; the points and the smallest node are written only after every check has
// passed, so a refusal leaves their old values in place.
void VPuzzleObject::SetDistanceQuery(float fwdPos, float sphereR, float sphereFwd, float smallestNode)
{
  KERendVolume::_KEVVRenderer::DistanceQuery& q = KERendVolume::KevvRenderer().distanceQuery;
  static bool sRefused = false, sNoView = false;
  // Negative distances place the points behind the camera and a negative smallest node
  // admits every node: only values that are not numbers or not finite turn the query off.
  const bool usable = std::isfinite(fwdPos) && std::isfinite(sphereFwd) && std::isfinite(smallestNode) &&
                      std::isfinite(sphereR) && sphereR >= 0.0f;
  if (!usable) {
    // A negative sphere radius is the documented way to switch the query off.
    if (!(sphereR < 0.0f && std::isfinite(sphereR)))
      RefuseOnce(sRefused, "VPuzzleObject::SetDistanceQuery: a distance query value is not finite (query off)");
    q.radius = -1.0f;
    return;
  }
  const render::PreRender& pre = render::PreRender::Get();
  const std::vector<ViewRecord>* views = pre.viewStack.empty() ? nullptr : &pre.viewStack.back();
  if (!views || views->empty()) {
    RefuseOnce(sNoView, "VPuzzleObject::SetDistanceQuery: no current view (query off)");
    q.radius = -1.0f;
    return;
  }
  // Uses the first view of the top table, not the current view, so the query does not move when
  // another view of that table is being drawn.
  const CameraState camera((*views)[0].eye, (*views)[0].projPersp);
  const TVector3<float> c = camera.GetPosition();
  TVector3<float> f = camera.GetForward();
  // The tiny term keeps a zero forward vector from becoming 0/0: the direction is then zero and
  // both points fall on the camera. Next to a normal length it is too small to change the float.
  const float len = std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z) + 1e-18f;
  f = TVector3<float>{f.x / len, f.y / len, f.z / len};
  const float cc[3] = {c.x * kUnit, c.y * kUnit, c.z * kUnit}, ff[3] = {f.x, f.y, f.z};
  float a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    // Subtracting the vector puts positive distances in front of the camera. A fwdPos of 2 moves
    // the point 16384 units, whereas a sphereFwd of 15 below moves it just 15.
    a[k] = cc[k] - ff[k] * fwdPos * kUnit;
    // sphereFwd is taken as renderer units, as the renderer has always read it.
    b[k] = cc[k] - ff[k] * sphereFwd;
  }
  // Finite inputs can still overflow when scaled: 1e36 times 8192 exceeds the float range and
  // becomes infinite, which the first check could not see.
  if (!Finite3(a) || !Finite3(b) || !std::isfinite(sphereR * kUnit)) {
    RefuseOnce(sRefused, "VPuzzleObject::SetDistanceQuery: a distance query value is not finite (query off)");
    q.radius = -1.0f;
    return;
  }
  // A usable query arms both warnings again, so a later failure is logged once more.
  sRefused = sNoView = false;
  for (int k = 0; k < 3; ++k) q.pointA[k] = a[k], q.pointB[k] = b[k];
  q.radius = sphereR * kUnit;
  q.smallestNode = smallestNode;
}

// Copies the renderer's latest result into the caller's object and returns that same object, so
// the reference lives as long as the argument does.
KERendVolume::_NearestNodeProbe& VPuzzleObject::GetDistanceQueryResult(KERendVolume::_NearestNodeProbe& out) const
{
  out = KERendVolume::KevvRenderer().distanceQueryResult;
  return out;
}

// Draws the query point as a marker with a line downwards and, if a node was found, its box, lines
// to the nearest point and the distance as text.
void VPuzzleObject::DebugDrawDistanceQuery()
{
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  const KERendVolume::_KEVVRenderer::DistanceQuery& q = r.distanceQuery;
  // The negative radius set by SetDistanceQuery ends the drawing here.
  if (q.radius < 0.0f || !std::isfinite(q.radius) || !Finite3(q.pointA)) return;
  float qc[3] = {0, 0, 0};
  const render::PreRender& pre = render::PreRender::Get();
  if (!pre.viewStack.empty() && !pre.viewStack.back().empty()) {
    const CameraState camera(pre.viewStack.back()[0].eye, pre.viewStack.back()[0].projPersp);
    const TVector3<float> c = camera.GetPosition();
    qc[0] = c.x * kUnit, qc[1] = c.y * kUnit, qc[2] = c.z * kUnit;
  }
  const float dx = q.pointA[0] - qc[0], dy = q.pointA[1] - qc[1], dz = q.pointA[2] - qc[2];
  // Half the marker's size is one hundredth of its distance from the camera, so it looks about
  // equally large near and far: at 81920 units it is 819.2. Without a view the distance is
  // measured from the world's origin.
  const float s = std::sqrt(dx * dx + dy * dy + dz * dz) * 0.01f;
  int32_t box[6];
  for (int k = 0; k < 3; ++k) {
    // Clamped before the cast: a far point must not overflow the integer box.
    box[k] = int32_t(std::clamp(std::trunc(q.pointA[k] - s), -2147483520.0f, 2147483520.0f));
    // 2147483520 is the largest float below 2^31; writing 2147483647 as a float would round up to
    // 2^31, which no longer fits the integer.
    box[3 + k] = int32_t(std::clamp(std::trunc(q.pointA[k] + s), -2147483520.0f, 2147483520.0f));
  }
  static const float magenta3[3] = {1, 0, 1}, magenta[4] = {1, 0, 1, 1}, yellow[3] = {1, 1, 0},
                     blue[4] = {0, 0, 1, 1};
  r.DebugDrawMarkerI(box, 1.0f, magenta3, 1);
  // The line ends 300 * kUnit below the point.
  const float down[3] = {q.pointA[0], q.pointA[1] - 2457600.0f, q.pointA[2]};
  r.DebugDrawLine(q.pointA, down, magenta, magenta, 1.0f, 1);

  const KERendVolume::_NearestNodeProbe& res = r.distanceQueryResult;
  // An entity id of all ones means no node was found; the marker and its line are already drawn by
  // then.
  if (res.bestEntity == 0xFFFFFFFFu) return;
  const auto& wb = res.bestWorldBox;
  r.DebugDrawOrientedBox(wb[0], wb[1], wb[2], wb[3], 2.0f, yellow, 1);
  // The three bits of k choose the low or high side for x, y and z: k = 5 takes the high x, the
  // low y and the high z.
  for (int k = 0; k < 8; ++k) {
    const float corner[3] = {float((k & 1) ? box[3] : box[0]), float((k & 2) ? box[4] : box[1]),
                             float((k & 4) ? box[5] : box[2])};
    r.DebugDrawLine(corner, res.bestPoint, blue, blue, 2.0f, 1);
  }
  if (owner) owner->DrawDebugText(res.bestPoint, fmt::format("{:.2f}", res.bestDistance / kUnit), blue, 1);
}

// Reads the settings from the registry, hands them to the query, publishes the result back to the
// registry and draws it if asked. SetDistanceQuery merely stores its values, so the result read
// straight afterwards stems from a query made before this call.
void VPuzzleObject::UpdateDistanceQuery()
{
  struct Key
  {
    const char* name;
    float defaultValue;
  };
  // The order matters: entries 0 to 3 are passed by index as the arguments of SetDistanceQuery,
  // and entry 4 is the drawing switch.
  static const Key keys[] = {{"DistQuery_FwdPos", 0.0f},     {"DistQuery_SphereR", 30.0f},
                             {"DistQuery_SphereFwd", 15.0f}, {"DistQuery_SmallestNode", 0.0f},
                             {"DistQuery_ShowNode", 0.0f}};
  static bool sRegistered = false;
  if (!sRegistered) {
    sRegistered = true;
    // Writing back the value just read makes each key present in the registry while keeping one
    // that was set earlier; the default is used only where there was none.
    for (const Key& k : keys) KELog::SetValue(k.name, KELog::GetValue(k.name, k.defaultValue));
  }
  float v[5];
  for (int i = 0; i < 5; ++i) v[i] = KELog::GetValue(keys[i].name, keys[i].defaultValue);
  SetDistanceQuery(v[0], v[1], v[2], v[3]);
  KERendVolume::_NearestNodeProbe result;
  GetDistanceQueryResult(result);
  if (result.bestEntity == 0xFFFFFFFFu) {
    KELog::SetValue("DistQueryRes_Valid", 0.0f);
    // With nothing found the distance shows the radius setting itself, 30 by default, so readers
    // need DistQueryRes_Valid to tell it from a real distance.
    KELog::SetValue("DistQueryRes_Dist", v[1]);
  } else {
    KELog::SetValue("DistQueryRes_Valid", 1.0f);
    KELog::SetValue("DistQueryRes_Dist", result.bestDistance / kUnit);
  }
  // Read as a switch only: any value but 0 (NaN included) means on.
  if (v[4] != 0.0f) DebugDrawDistanceQuery();
}

} // namespace ke::studio
