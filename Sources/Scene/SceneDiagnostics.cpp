// The scene's diagnostic tables for scripts: lights, particle systems and counts, missing
// assets, simple counts, voxel data resource figures, script profiling and the legacy
// log counters. Each call builds a fresh table; only the profiling keeps running figures.
#include "Scene/SceneDiagnostics.h"

#include "Core/Math/Color.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/PointLight.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ke::scene {

namespace {

std::string IdText(Object& o)
{
  return o.GetUid().ToString();
}

// The record itself does not say where a light came from, so the caller passes remote in. Floats
// are widened to double because they go to Lua as numbers.
lb::Table LightTable(lua_State* L, const PointLightRecord& r, bool remote)
{
  lb::Table t = lb::NewTable(L, 0, 8);
  t.Set("objectId", r.objectUid.ToString());
  t.Set("pos", TVector3<float>{r.worldPos[0], r.worldPos[1], r.worldPos[2]});
  t.Set("color", r.color);
  t.Set("intensity", double(r.intensity));
  t.Set("radius", double(r.radius));
  t.Set("inner", double(r.inner));
  t.Set("falloff", double(r.falloff));
  t.Set("remote", remote);
  return t;
}

// Seconds to whole microseconds. The cast drops the fraction instead of rounding, so 0.0000019 s
// gives 1 and anything under a microsecond gives 0.
lua_Integer Micro(double s) { return lua_Integer(s * 1000000.0); }

// v' = v + 2w(q x v) + 2 q x (q x v), q the vector part.
TVector3<float> Rotate(const TQuaternion<float>& q, const TVector3<float>& v)
{
  // Holds only for a unit quaternion. For a quarter turn about z, q = (0, 0, 0.7071, 0.7071), and
  // v = (1, 0, 0): t = (0, 0.7071, 0), tt = (-0.5, 0, 0), and the result is (1 - 1, 2 * 0.7071 *
  // 0.7071, 0) = (0, 1, 0).
  const TVector3<float> u{q.x, q.y, q.z};
  const TVector3<float> t = u.Cross(v);
  const TVector3<float> tt = u.Cross(t);
  return {v.x + 2 * q.w * t.x + 2 * tt.x, v.y + 2 * q.w * t.y + 2 * tt.y, v.z + 2 * q.w * t.z + 2 * tt.z};
}

// Only the emit direction is turned by q, the system's world rotation; the angles, radii and sizes
// go out as stored. own tells an emitter's own parameters from the system's shared ones.
lb::Table ShapeTable(lua_State* L, const ParticleEmitterParams& p, const TQuaternion<float>& q, bool own)
{
  lb::Table t = lb::NewTable(L, 0, 10);
  t.Set("direction", Rotate(q, p.GetEmitDirection()));
  t.Set("spreadAngle", double(p.spreadAngle));
  t.Set("neckRadius", double(p.neckRadius));
  t.Set("spreadNeck", double(p.spreadNeck));
  t.Set("shape", ParticleEmitterParams::ShapeName(p.shape));
  t.Set("shapeRadius", double(p.shapeRadius));
  t.Set("shapeSize", p.shapeSize);
  t.Set("shapeThickness", double(p.shapeThickness));
  t.Set("shapeOutward", p.shapeOutward);
  t.Set("own", own);
  return t;
}

// The shared parameters first when some emitter (or none at all) uses them, then each
// emitter's own.
lb::Table ShapesTable(lua_State* L, const Particles& p, const TQuaternion<float>& q)
{
  lb::Table t = lb::NewTable(L, int(p.emitters.size()) + 1, 0);
  lua_Integer n = 0;
  // A null emitter counts as a user of the shared parameters, and so does a system without
  // emitters, which would otherwise list no shape at all.
  const bool shared = p.emitters.empty() || std::any_of(p.emitters.begin(), p.emitters.end(), [](const auto& e) {
                        return !e || !e->ownParams;
                      });
  if (shared && p.params) t.Set(++n, ShapeTable(L, *p.params, q, false));
  // n grows only when a row is written, so skipped emitters leave no holes in the Lua array. With
  // one emitter on the shared parameters and one on its own, row 1 has own = false and row 2 own =
  // true.
  for (const auto& e : p.emitters)
    if (e && e->ownParams && e->params) t.Set(++n, ShapeTable(L, *e->params, q, true));
  return t;
}

} // namespace

// Collects twice to learn where the server's lights begin: the registered lights come first in
// both lists and in the same order, so every index past the local count is remote. With 2 local
// lights and 3 received ones, rows 1 and 2 are local and rows 3 to 5 remote. A change to the order
// in CollectPointLights would break the flag.
lb::Table GetPointLightsTable(Scene& scene, lua_State* L)
{
  std::vector<PointLightRecord> local, all;
  scene.CollectPointLights(local, false);
  scene.CollectPointLights(all, true);
  lb::Table t = lb::NewTable(L, int(all.size()), 0);
  for (size_t i = 0; i < all.size(); ++i) t.Set(lua_Integer(i + 1), LightTable(L, all[i], i >= local.size()));
  return t;
}

// Counts inactive systems too, so the figures can exceed the rows of GetParticleSystemsTable,
// which skips them.
lb::Table GetParticleStatsTable(Scene& scene, lua_State* L)
{
  lua_Integer particles = 0;
  // The cast is unchecked and relies on this set holding nothing but Particles components.
  for (const auto& c : scene.GetParticlesSet()) particles += static_cast<const Particles&>(*c).pool.count;
  lua_Integer remoteParticles = 0;
  for (const auto& [id, entry] : scene.GetRemoteParticles())
    if (entry.system) remoteParticles += entry.system->pool.count;
  lb::Table t = lb::NewTable(L, 0, 4);
  t.Set("systems", lua_Integer(scene.GetParticlesSet().size()));
  t.Set("remoteSystems", lua_Integer(scene.GetRemoteParticles().size()));
  t.Set("particles", particles);
  t.Set("remoteParticles", remoteParticles);
  return t;
}

lb::Table GetParticleSystemsTable(Scene& scene, lua_State* L)
{
  lb::Table t = lb::NewTable(L, int(scene.GetParticlesSet().size()), 0);
  lua_Integer n = 0;
  for (const auto& c : scene.GetParticlesSet()) {
    Object* o = c->GetObject();
    // Checked before any transform access below; a skipped system takes no index, so the array
    // stays dense.
    if (!o || !o->GetTransform() || !c->IsActiveInHierarchy()) continue;
    const TQuaternion<float> q = o->GetTransform()->GetWorldRotation();
    lb::Table sys = lb::NewTable(L, 0, 5);
    sys.Set("objectId", IdText(*o));
    sys.Set("pos", o->GetTransform()->GetWorldPosition());
    sys.Set("rot", q);
    // The same world rotation serves as "rot" and turns the shapes, so the directions scripts get
    // are already in world space and must not be rotated again.
    sys.Set("shapes", ShapesTable(L, static_cast<const Particles&>(*c), q));
    sys.Set("remote", false);
    t.Set(++n, sys);
  }
  for (const auto& [id, entry] : scene.GetRemoteParticles()) {
    // A received system has no object here to ask, so its activity, place and rotation come from
    // the entry last synced.
    if (!entry.active || !entry.system) continue;
    lb::Table sys = lb::NewTable(L, 0, 5);
    sys.Set("objectId", entry.objectId.ToString());
    sys.Set("pos", TVector3<float>{entry.position[0], entry.position[1], entry.position[2]});
    const TQuaternion<float> q{entry.rotation[0], entry.rotation[1], entry.rotation[2], entry.rotation[3]};
    sys.Set("rot", q);
    sys.Set("shapes", ShapesTable(L, *entry.system, q));
    sys.Set("remote", true);
    t.Set(++n, sys);
  }
  return t;
}

lb::Table GetMissingAssetRefsTable(Scene& scene, lua_State* L)
{
  std::vector<Object::MissingAssetRef> refs;
  // Without a root the list stays empty and the script gets an empty table, not nil.
  if (const auto& root = scene.GetRootObject()) root->CollectMissingAssetRefs(refs, scene.IsServer());
  lb::Table t = lb::NewTable(L, int(refs.size()), 0);
  lua_Integer n = 0;
  for (const auto& r : refs) {
    lb::Table e = lb::NewTable(L, 0, 5);
    e.Set("object", r.object);
    e.Set("objectId", r.objectId);
    e.Set("component", r.component);
    e.Set("assetType", r.assetType);
    e.Set("assetId", r.assetId);
    t.Set(++n, e);
  }
  return t;
}

lb::Table GetSimpleStatsTable(Scene& scene, lua_State* L)
{
  const auto& root = scene.GetRootObject();
  lb::Table t = lb::NewTable(L, 0, 7);
  // The first two figures walk the tree while the next two read the registries, so a difference
  // between them points at entries that are in one and not the other.
  t.Set("Objects Cnt", lua_Integer(root ? root->CountObjects() : 0));
  t.Set("Components", lua_Integer(root ? root->CountComponents() : 0));
  t.Set("Objects Registered", lua_Integer(scene.GetObjectRegistry().size()));
  t.Set("Components Registered", lua_Integer(scene.GetComponentRegistry().size()));
  t.Set("UsedVoxelDBs", lua_Integer(0));
  t.Set("InvalidatedMeshes", lua_Integer(scene.GetDirtyMeshes().size()));
  t.Set("ClientElmLists", lua_Integer(0));
  return t;
}

lb::Table GetVDRStatsTable(Scene&, lua_State* L) { return lb::NewTable(L, 0, 0); }

// Sums the times and traffic of all scripts sharing a name, then folds each sum into the scene's
// running figures. Each call is one sample, so the call rate sets how fast the averages move, and
// two callers would both advance them.
lb::Table GetScriptsProfilingTable(Scene& scene, lua_State* L)
{
  struct Acc
  {
    std::string name;
    double t[4] = {0, 0, 0, 0};
    uint64_t net[4] = {0, 0, 0, 0};
    lua_Integer cnt = 0;
  };
  std::map<std::string, Acc> byName;
  if (scene.GetRootObject()) {
    for (const auto& script : scene.CollectAllScripts()) {
      Acc& a = byName[script->GetName()];
      a.name = script->GetName();
      // The order of the slots (update, late, fixed, remote calls) must match ScriptProfileStats,
      // since both are indexed by the same k below.
      a.t[0] += script->mUpdateTime;
      a.t[1] += script->mLateUpdateTime;
      a.t[2] += script->mFixedUpdateTime;
      a.t[3] += script->mRpcTimeLastFrame;
      a.net[0] += script->mLastNetInBytes;
      a.net[1] += script->mLastNetInCount;
      a.net[2] += script->mLastNetOutBytes;
      a.net[3] += script->mLastNetOutCount;
      ++a.cnt;
    }
  }
  std::vector<Acc> list;
  for (auto& [name, a] : byName) list.push_back(a);
  // Most expensive first by total time; ties keep the map's name order because the sort is stable.
  std::stable_sort(list.begin(), list.end(), [](const Acc& x, const Acc& y) {
    return x.t[0] + x.t[1] + x.t[2] + x.t[3] > y.t[0] + y.t[1] + y.t[2] + y.t[3];
  });
  lb::Table t = lb::NewTable(L, int(list.size()), 0);
  lua_Integer n = 0;
  for (const Acc& a : list) {
    // Creates the entry the first time a name is seen. A name with no scripts in this call is not
    // touched, so its average and maximum stay as they were.
    ScriptProfileStats& s = scene.GetScriptProfileStats()[a.name];
    for (int k = 0; k < 4; ++k) {
      // The first sample seeds the average, which would otherwise creep up from zero.
      if (!s.started[k]) {
        s.avgS[k] = a.t[k];
        s.started[k] = true;
      } else {
        // Moves a sixtieth of the way to the new sample: from 0.002 s, a sample of 0.008 s gives
        // 0.002 + 0.006 / 60 = 0.0021 s.
        s.avgS[k] += (a.t[k] - s.avgS[k]) / 60.0;
      }
      s.maxS[k] = std::max(s.maxS[k], a.t[k]);
    }
    lb::Table e = lb::NewTable(L, 0, 18);
    e.Set("name", a.name);
    e.Set("time", Micro(a.t[0]));
    e.Set("fixed", Micro(a.t[2]));
    e.Set("avg", Micro(s.avgS[0]));
    e.Set("max", Micro(s.maxS[0]));
    e.Set("late", Micro(a.t[1]));
    e.Set("lateAvg", Micro(s.avgS[1]));
    e.Set("lateMax", Micro(s.maxS[1]));
    e.Set("fixedAvg", Micro(s.avgS[2]));
    e.Set("fixedMax", Micro(s.maxS[2]));
    e.Set("rpc", Micro(a.t[3]));
    e.Set("rpcAvg", Micro(s.avgS[3]));
    e.Set("rpcMax", Micro(s.maxS[3]));
    e.Set("netInB", lua_Integer(a.net[0]));
    e.Set("netInN", lua_Integer(a.net[1]));
    e.Set("netOutB", lua_Integer(a.net[2]));
    e.Set("netOutN", lua_Integer(a.net[3]));
    e.Set("cnt", a.cnt);
    t.Set(++n, e);
  }
  return t;
}

lb::Table GetLogCountersTable(Scene& scene, lua_State* L)
{
  const auto m = DebugLegacyCodeMemLeakDetector::Measurement::MeasureNow(0.0);
  const auto rows = Scene::CollectLegacyClassRows(m);
  const auto& baseline = scene.GetLogCounterBaseline();
  lb::Table t = lb::NewTable(L, int(rows.size()), 3);
  lua_Integer n = 0;
  for (const auto& r : rows) {
    lb::Table e = lb::NewTable(L, 0, 8);
    e.Set("name", r.name);
    e.Set("group", r.group);
    e.Set("cnt", lua_Integer(r.value));
    auto it = baseline.find(r.name);
    // Both sides are made signed before subtracting, so a count that fell from 10 to 7 shows -3
    // instead of wrapping. A name without a baseline shows its full count.
    e.Set("dif", lua_Integer(r.value) - (it == baseline.end() ? 0 : lua_Integer(it->second)));
    // Rows without a record lack these four keys, so scripts read nil there. With a size of 64, 10
    // used and 16 allocated, usedBytes is 640 and allocBytes 1024.
    if (r.hasRecord) {
      e.Set("all", lua_Integer(r.allC));
      e.Set("typeSize", lua_Integer(r.objSize));
      e.Set("usedBytes", lua_Integer(r.objSize * r.usedC));
      e.Set("allocBytes", lua_Integer(r.objSize * r.allC));
    }
    t.Set(++n, e);
  }
  t.Set("triggerTimestampS", 0.0);
  t.Set("measurementTimestampS", 0.0);
  t.Set("totalAllocatedBytes", lua_Integer(m.GetTotal()));
  return t;
}

// Makes the current counts the baseline, so "dif" in GetLogCountersTable restarts from zero.
// Entries are overwritten by name; a name absent from this measurement keeps its old baseline.
void ResetLogCountersDif(Scene& scene)
{
  for (const auto& r : Scene::CollectLegacyClassRows(DebugLegacyCodeMemLeakDetector::Measurement::MeasureNow(0.0)))
    scene.GetLogCounterBaseline()[r.name] = r.value;
}

} // namespace ke::scene
