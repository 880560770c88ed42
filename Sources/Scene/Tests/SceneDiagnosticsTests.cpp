// The legacy memory-leak detector under a short time unit and a stepped clock, its growth
// thresholds and texts, the scene's memory statistics on a record both sides fill, and
// the diagnostic tables scripts read.
#include "ScriptApiTestUtil.h"

#include "Core/Tests/LogCapture.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "Scene/MeshIndex.h"
#include "Core/MemoryStats.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <filesystem>
#include <stdlib.h>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using Detector = DebugLegacyCodeMemLeakDetector;
using ClassRec = Detector::Measurement::ClassRec;

// The second constructor argument is the time unit that scales the trigger times: with 0.01, the
// early state is due at 30 units (0.3 s), the late one at 600 (6 s) and the repeating current one
// after 1800 (18 s). The test replaces the clock and calls Update by hand, so no real time has to
// pass.
TEST(LeakDetectorTest, TimingUnderAShortUnit)
{
  ke::test::LogCapture log;
  Detector d(1.0, 0.01);
  double now = 0;
  // The lambda holds a reference to now, so assigning now moves the detector's time; now has to
  // live as long as the detector uses this clock.
  d.mClock = [&] { return now; };
  EXPECT_DOUBLE_EQ(d.mEarlyState.mTriggerTimestampS, 0.3);
  EXPECT_DOUBLE_EQ(d.mLateState.mTriggerTimestampS, 6.0);
  EXPECT_DOUBLE_EQ(d.mCurrentMeasurementPeriodS, 18.0);

  const struct
  {
    // The flags give the state expected after the Update at that time. The times sit just before
    // and after each threshold; at exactly 18.0 the current state is still unmeasured, so a period
    // has to be exceeded and not merely reached.
    double at;
    bool early, late, current;
  } steps[] = {{0.29, false, false, false}, {0.31, true, false, false}, {6.01, true, true, false},
               {18.0, true, true, false},   {18.01, true, true, true}};
  for (const auto& s : steps) {
    now = s.at;
    d.Update();
    EXPECT_EQ(d.mEarlyState.IsMeasured(), s.early) << s.at;
    EXPECT_EQ(d.mLateState.IsMeasured(), s.late) << s.at;
    EXPECT_EQ(d.mCurrentState.IsMeasured(), s.current) << s.at;
  }
  // The late and current measurements at 6.01 and 18.01 must not overwrite the early one, which
  // stays a fixed reference point.
  EXPECT_DOUBLE_EQ(d.mEarlyState.mMeasurementTimestampS, 0.31) << "measured once, kept";
  EXPECT_TRUE(HasLine(log, "DebugLegacyCodeMemLeakDetector: Current state:"));
  const std::string first =
      "DebugLegacyCodeMemLeakDetector::Update: This is the first update - nothing to compare the current state with";
  EXPECT_EQ(CountLine(log, first), 1u);
  const std::string clean = "DebugLegacyCodeMemLeakDetector::EvaluateChangeInGeometryClasses: no anomalies were detected";
  // The next period runs from the last measurement at 18.01, not from a multiple of 18. At 36.0
  // only 17.99 s have passed, so nothing is compared yet; at 36.02 it is 18.01 s and the
  // comparison runs.
  now = 36.0;
  d.Update();
  EXPECT_FALSE(HasLine(log, clean)) << "not yet a period after the last";
  now = 36.02;
  d.Update();
  EXPECT_TRUE(HasLine(log, clean));
  EXPECT_DOUBLE_EQ(d.mCurrentState.mMeasurementTimestampS, 36.02);

  // Changing the unit recomputes the three times from the same factors: 1800, 30 and 600 times 0.5
  // give 900, 15 and 300.
  d.SetTimeUnit(0.5);
  EXPECT_DOUBLE_EQ(d.mCurrentMeasurementPeriodS, 900.0);
  EXPECT_DOUBLE_EQ(d.mEarlyState.mTriggerTimestampS, 15.0);
  EXPECT_DOUBLE_EQ(d.mLateState.mTriggerTimestampS, 300.0);
  // Zero, negative and NaN units are ignored and the previous unit stays in force. NaN needs its
  // own case because ordinary comparisons with it are false.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    d.SetTimeUnit(bad);
    EXPECT_DOUBLE_EQ(d.GetTimeUnit(), 0.5) << bad;
  }
}

// Growth is judged on the allocated count: the used count is 1 in each record here, yet anomalies
// are still reported. A renamed or missing class is logged but does not add to the number of
// anomalies.
TEST(LeakDetectorTest, GrowthThresholdsAndTexts)
{
  ke::test::LogCapture log;
  Detector d(1.0, 1.0);
  const struct
  {
    // From 1000 to 1005 is 0.5 percent and passes, while 1006 is 0.6 percent and is reported. A
    // previous count of 0 is treated as 1, which avoids dividing by zero: (5 - 1) / 1 gives the
    // 400.0 percent in the text.
    uint64_t prev, curr;
    int anomaly;
    const char* line;
  } cases[] = {
      {1000, 1005, 0, nullptr},
      {1000, 1006, 1, "Possible anomaly detected - class #3 has grown by 0.6 percent in the past 1800.0 seconds:"},
      {0, 5, 1, "Possible anomaly detected - class #3 has grown by 400.0 percent in the past 1800.0 seconds:"},
  };
  for (const auto& c : cases) {
    const ClassRec prev{"P", 16, c.prev, 1};
    const ClassRec curr{"P", 16, c.curr, 1};
    // The current record comes before the previous one here, whereas EvaluateChangeInTContObjects
    // below takes the earlier measurement first. The first argument is only the class number
    // printed in the text.
    EXPECT_EQ(d.EvaluateChange(3, curr, prev, 1800.0), c.anomaly) << c.curr;
    if (c.line) { EXPECT_TRUE(HasLine(log, c.line)) << c.line; }
  }
  // The record fields are name, object size, allocated count and used count, so 16 bytes times
  // 1000 allocated objects gives the 16,000 bytes shown.
  EXPECT_TRUE(HasLine(log, "    prev state:  name=P   objSize=16 bytes   usedC=1 (16 bytes)   allC=1,000 (16,000 bytes)"));

  Detector::Measurement before, after;
  before.mMeasurementTimestampS = 0;
  after.mMeasurementTimestampS = 1800;
  // Classes are paired by index. Index 0 grows from 10 to 100 and is the one anomaly; index 1
  // grows as much but has another name, so it is not compared; index 2 has no counterpart in the
  // later measurement.
  before.mTContClasses = {{"A", 8, 10, 1}, {"B", 8, 10, 1}, {"C", 8, 10, 1}};
  after.mTContClasses = {{"A", 8, 100, 1}, {"Renamed", 8, 100, 1}};
  EXPECT_EQ(d.EvaluateChangeInTContObjects(before, after), 1);
  EXPECT_TRUE(HasLine(log, "Cannot compare the footprint of objects of the class #1 - class names do not match: "));
  EXPECT_TRUE(HasLine(
      log, "Cannot compare the footprint of objects of the class #2 - current state doesn't contain such class: "));
  EXPECT_TRUE(HasLine(log, "DebugLegacyCodeMemLeakDetector::EvaluateChangeInTContObjects: 1 anomalies were detected!"));
}

// Two scenes fill one record, as a server and a client in the same process would. Per-scene values
// add up, while the process-wide "Memory KE" must stay a single total rather than being doubled by
// the second call.
TEST(SceneMemoryStatsTest, BothSidesAddIntoOneRecordAndMemoryKEOnce)
{
  EnsureSceneTypes();
  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
  studio::MemoryStatsRecord stats;
  server->GetMemoryStats(stats);
  client->GetMemoryStats(stats);
  EXPECT_EQ(std::count(stats.memoryOrder.begin(), stats.memoryOrder.end(), "Memory KE"), 1);
  // The expected total is measured after the record was filled, so this equality needs the tracked
  // memory to stay unchanged in between.
  EXPECT_EQ(stats.memory["Memory KE"], Detector::Measurement::MeasureNow(0.0).GetTotal());
  // Neither scene has meshes, so each contributes the footprint of an empty index, and the sum
  // shows that the second call adds to the entry instead of replacing it.
  EXPECT_EQ(stats.memory["Scene - Mesh Storage"], 2 * MeshIndex().GetMemoryFootprint());
  EXPECT_EQ(stats.counters["Objects"], 2u) << "both roots";
  EXPECT_EQ(std::count(stats.memoryOrder.begin(), stats.memoryOrder.end(), "Scene - Sys"), 1);
}

// The sources are callbacks set for the whole detector, so the test puts back an empty set after
// each use; otherwise these fixed numbers would leak into later measurements.
TEST(SceneMemoryStatsTest, TheVoxelLayersSourcesBecomeRecordsAndCounterRows)
{
  Detector::Sources sources;
  sources.streamingBuffers = [](std::vector<Detector::Measurement::ClassRec>& out) {
    out.push_back({"km_streaming.msgComprBuff", 4096, 1, 1});
  };
  sources.rendererBytes = [] { return uint64_t(123456); };
  sources.entityCount = [] { return uint64_t(7); };
  sources.legacyObjectCount = []() -> std::optional<uint64_t> { return 3; };
  Detector::SetSources(sources);
  const Detector::Measurement m = Detector::Measurement::MeasureNow(0.0);
  Detector::SetSources({});
  ASSERT_EQ(m.mMiscClasses.size(), 2u);
  EXPECT_EQ(m.mMiscClasses[0].name, "km_streaming.msgComprBuff");
  EXPECT_EQ(m.mMiscClasses[1].name, "kevv_rend");
  EXPECT_EQ(m.mMiscClasses[1].objSize, 123456u);
  uint64_t tcont = 0;
  for (const auto& r : m.mTContClasses) tcont += r.objSize * r.allC;
  // The total is object size times allocated count over the container classes, plus the two
  // miscellaneous records: 4096 for the one buffer and 123456 for the renderer bytes, which are
  // stored as a single object of that size.
  EXPECT_EQ(m.GetTotal(), tcont + 4096 + 123456);

  // The entity and legacy object counts are asked for while the rows are collected, not stored in
  // the measurement, so the sources have to be set again here. The two miscellaneous rows come
  // from m.
  Detector::SetSources(sources);
  const std::vector<Scene::LegacyClassRow> rows = Scene::CollectLegacyClassRows(m);
  Detector::SetSources({});
  ASSERT_GE(rows.size(), 4u);
  // Rows are addressed from the end, with 1 as the last, because the number of rows before these
  // four is not fixed by the test.
  const auto row = [&](size_t fromEnd) { return rows[rows.size() - fromEnd]; };
  EXPECT_EQ(row(4).name, "ke misc km_streaming.msgComprBuff");
  EXPECT_EQ(row(3).name, "ke misc kevv_rend");
  EXPECT_EQ(row(2).name, "Entity");
  EXPECT_EQ(row(2).value, 7u);
  EXPECT_EQ(row(1).name, "VmObj2");
  EXPECT_EQ(row(1).group, "counter");
  EXPECT_EQ(row(1).value, 3u);
  // Without a legacy scene there is no "VmObj2" row.
  EXPECT_EQ(Scene::CollectLegacyClassRows(m).back().name, "Entity");
}

using SceneTablesTest = ScriptApiTest;

// The scene holds just its root, so the tables scripts read have known contents: one object, empty
// lists and zero particle counts.
TEST_F(SceneTablesTest, CountsAndLogCounters)
{
  ScenePtr scene = MakeScene("ServerScene");
  SetGlobalScene(*scene);
  // The log counter table mixes named fields with an array of rows. After the reset the
  // differences must be 0, except in the "legacy" group, which the loop leaves unchecked. The
  // closing "Entity" row is a plain counter and so has no "all" field.
  EXPECT_EQ(Run("local s = Scene:GetSimpleStats()\n"
                "assert(s['Objects Cnt'] == 1 and s['Objects Registered'] >= 0 and s.UsedVoxelDBs == 0)\n"
                "assert(next(Scene:GetVDRStats()) == nil)\n"
                "assert(#Scene:GetPointLights() == 0 and #Scene:GetMissingAssetRefs() == 0)\n"
                "local p = Scene:GetParticleStats()\n"
                "assert(p.systems == 0 and p.remoteSystems == 0 and p.remoteParticles == 0)\n"
                "assert(#Scene:GetScriptsProfiling() == 0)\n"
                "Scene:ResetLogCountersDif()\n"
                "local c = Scene:GetLogCounters()\n"
                "assert(c.triggerTimestampS == 0.0 and c.measurementTimestampS == 0.0)\n"
                "assert(math.type(c.totalAllocatedBytes) == 'integer')\n"
                "local geom = 0\n"
                "for _, r in ipairs(c) do\n"
                "  if r.group == 'geom' then\n"
                "    geom = geom + 1\n"
                "    if r.name == 'ke geom mSizedElms' then\n"
                "      assert(r.cnt == 0 and r.all == 0 and r.usedBytes == 0 and r.allocBytes == 0)\n"
                "    end\n"
                "  end\n"
                "  if r.group ~= 'legacy' then assert(r.dif == 0, r.name) end\n"
                "end\n"
                "assert(geom == 5 and c[#c].name == 'Entity' and c[#c].group == 'counter' and c[#c].all == nil)"),
            "");
  // The scene is a local of this test, so the global is cleared before the scene goes away.
  lua_pushnil(L);
  lua_setglobal(L, "Scene");
}

// The same two objects are built on both sides, and one material is known only to the client
// source. The server must therefore report both references, and the client just the one that no
// source has.
TEST_F(SceneTablesTest, MissingAssetRefsFollowTheScenesSide)
{
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "ke-missing-refs-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so from here on tmpl holds the name of the
  // real folder.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  Assets::Get().RemoveAllSources();
  AssetSource* clientOnly = Assets::Get().AddSource(tmpl, "Plexa-Client", false, false, false, true);
  ASSERT_NE(clientOnly, nullptr);
  const Guid onClient = Guid::Generate(), nowhere = Guid::Generate();
  ASSERT_TRUE(clientOnly->AddAsset("Stone.keMaterial", onClient, "Stone"));

  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
  for (Scene* scene : {server.get(), client.get()}) {
    auto parent = scene->CreateObject(nullptr, "parent");
    auto child = scene->CreateObject(parent.get(), "child");
    auto clientMesh = std::static_pointer_cast<Mesh>(parent->AddMesh());
    clientMesh->mMaterial.mId = onClient;
    clientMesh->mMaterial.mType = KETYPE_Material;
    auto lost = std::static_pointer_cast<Mesh>(child->AddMesh());
    lost->mMaterial.mId = nowhere;
    lost->mMaterial.mType = KETYPE_Material;
    child->AddMesh(); // a zero id is never listed
  }
  const struct
  {
    // The expected text also fixes the order, parent before child, and shows that the third mesh
    // with its zero id adds no entry.
    Scene* scene;
    const char* expected;
  } cases[] = {
      {server.get(), "parent Mesh Material|child Mesh Material|"},
      {client.get(), "child Mesh Material|"},
  };
  for (const auto& c : cases) {
    SetGlobalScene(*c.scene);
    ASSERT_EQ(Run("local out = ''\n"
                  "for _, r in ipairs(Scene:GetMissingAssetRefs()) do\n"
                  "  assert(#r.objectId == 32 and #r.assetId == 32)\n"
                  "  out = out .. r.object .. ' ' .. r.component .. ' ' .. r.assetType .. '|'\n"
                  "end\n"
                  "result = out"),
              "");
    lua_getglobal(L, "result");
    // The string belongs to Lua and is valid while its value is on the stack, so the pop comes
    // after the comparison.
    EXPECT_STREQ(lua_tostring(L, -1), c.expected) << (c.scene == server.get() ? "server" : "client");
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  lua_setglobal(L, "Scene");
  Assets::Get().RemoveAllSources();
  // With an error code, a failed cleanup does not throw and cannot fail the test. The sources are
  // removed first, so none still points at the deleted folder.
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// Three systems cover where a shape's parameters come from: a system without emitters reports its
// own, an emitter with ownParams reports its own, and one without falls back to the system's. The
// directions reported are unit vectors turned with the object.
TEST_F(SceneTablesTest, ParticleSystemShapes)
{
  ScenePtr scene = MakeScene("ClientScene");
  auto add = [&](const char* name) {
    auto o = scene->CreateObject(nullptr, name);
    // A quarter turn about z: up becomes -x.
    o->GetTransform()->SetWorldRotation({0, 0, std::sqrt(0.5f), std::sqrt(0.5f)});
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    scene->AttachComponent(p.get());
    scene->RegisterComponentUid(p);
    return p;
  };
  auto bare = add("bare");
  // A zero direction has no length to normalise; the script still expects (-1, 0, 0), which is the
  // default up direction after the quarter turn.
  bare->params->direction = {0, 0, 0};
  auto own = add("own");
  // Shape 1 is reported as "Sphere", and the value 9 comes out as "Cone". The direction (0, 5, 0)
  // has length 5 and must be reported with length 1.
  for (uint8_t shape : {1, 9}) {
    auto e = std::make_shared<ParticleEmitterTime>();
    e->ownParams = true;
    e->params->shape = ParticleEmitterParams::Shape(shape);
    e->params->direction = {0, 5, 0};
    own->emitters.push_back(e);
  }
  auto mixed = add("mixed");
  mixed->emitters.push_back(std::make_shared<ParticleEmitterTime>());
  mixed->emitters.push_back(std::make_shared<ParticleEmitterTime>());
  mixed->emitters.back()->ownParams = true;
  mixed->emitters.back()->params->shape = ParticleEmitterParams::Shape::Line;

  SetGlobalScene(*scene);
  const std::string bareId = bare->GetObject()->GetUid().ToString();
  // Each system becomes a string of shape names, with "+" for own parameters and "-" for the
  // system's. The strings are sorted before comparing, so the check does not depend on the order
  // in which the systems are listed.
  EXPECT_EQ(Run("local near = function(v, x, y, z) return math.abs(v.x - x) + math.abs(v.y - y) + math.abs(v.z - z) < 1e-5 end\n"
                "local systems = Scene:GetParticleSystems()\n"
                "assert(#systems == 3)\n"
                "local seen = {}\n"
                "for _, s in ipairs(systems) do\n"
                "  assert(s.remote == false)\n"
                "  local kinds = {}\n"
                "  for i, sh in ipairs(s.shapes) do\n"
                "    assert(near(sh.direction, -1, 0, 0), 'direction turned with the system')\n"
                "    kinds[i] = sh.shape .. (sh.own and '+' or '-')\n"
                "  end\n"
                "  seen[#seen + 1] = table.concat(kinds, ' ')\n"
                "  if s.objectId == '" + bareId + "' then\n"
                "    local sh = s.shapes[1]\n"
                "    assert(sh.spreadAngle == 180 and sh.shapeRadius == 1 and sh.shapeThickness == 1)\n"
                "    assert(sh.shapeSize.x == 1 and sh.shapeOutward == false and sh.neckRadius == 0)\n"
                "  end\n"
                "end\n"
                "table.sort(seen)\n"
                "assert(table.concat(seen, ',') == 'Cone-,Cone- Line+,Sphere+ Cone+', table.concat(seen, ','))\n"),
            "");
  lua_pushnil(L);
  lua_setglobal(L, "Scene");
}

} // namespace
} // namespace ke::scene::test
