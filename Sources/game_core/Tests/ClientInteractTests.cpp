/*
 * Follows a client's interaction event from receipt to edit. The sanitizer refuses or repairs it,
 * validation turns the client's gid into a slot, and the executor finds the hit, updates that
 * slot's stroke capsule and lets the tool change the voxels. Down builds the events; Prior gives a
 * fixed hit where the ray's own would be too loose. Results are read from voxel fingerprints, tool
 * states and captured log text. The client table, tool states and log counters are shared by the
 * process, so tests reset or restore them.
 */
#include "MatterFixture.h"

#include "game_core/Edit/KmClientInteract.h"

#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"

#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace mtest;
using kmstreaming::ClientInteractEvent;

// A slot of the streaming object's client table, given back at the end.
struct ClientSlot
{
  int slot;
  uint64_t old;
  ClientSlot(int s, uint64_t gid) : slot(s), old(kmstreaming::KmGetStreaming().mClients[s].gid)
  {
    kmstreaming::KmGetStreaming().mClients[s].gid = gid;
  }
  // The saved gid stays the one from before construction, so the destructor restores the first
  // owner however often the slot changes hands.
  void Set(uint64_t gid) { kmstreaming::KmGetStreaming().mClients[slot].gid = gid; }
  ~ClientSlot() { kmstreaming::KmGetStreaming().mClients[slot].gid = old; }
};

// Straight down onto the slab top at (x, z).
ClientInteractEvent Down(int16_t tool, float x, float z, float r)
{
  ClientInteractEvent e;
  e.ray_wc.o[0] = x, e.ray_wc.o[1] = 1000.0f, e.ray_wc.o[2] = z;
  e.ray_wc.d[1] = -1.0f;
  e.ray_wc.l = 2000.0f;
  // Equal ids mean that the tool was not just switched. The constant key lets successive events
  // count as one stroke; a test that wants a new stroke changes it.
  e.tool_id = e.prev_tool_id = tool;
  e.strokeKey = 7;
  e.tool_embed_cf = 0.5f;
  e.r[0] = e.r[1] = r;
  const float colour[4] = {0.2f, 0.6f, 0.9f, 1.0f};
  KmSetClientEventColour(e, colour);
  return e;
}

// A ready hit for Execute's last argument. The capsule is placed from this position and not from
// where the ray would land, so a test can choose exact coordinates and the LOD to edit.
KESceneIsect::_VolumeIsectInfo Prior(int x, int y, int z, int8_t lod = 0)
{
  KESceneIsect::_VolumeIsectInfo h;
  h.position = h.pos = V(x, y, z);
  h.collection_id = 0;
  h.lod_i = lod;
  return h;
}

// Everything the edits can change, as a fingerprint.
std::vector<uint32_t> Snapshot(const _KmVPlotterHead& h)
{
  // A set voxel is stored as 1 plus its colour, so one with colour 0 still differs from an empty
  // one. Edits outside x and z 128..383 and y 0..127 are not seen.
  std::vector<uint32_t> out;
  for (int z = 128; z < 384; z += kEdge)
    for (int y = 0; y < 128; y += kEdge)
      for (int x = 128; x < 384; x += kEdge) out.push_back(IsSet(h, V(x, y, z)) ? 1u + C32(h, V(x, y, z)) : 0u);
  return out;
}

std::vector<bool> Occupancy(const _KmVPlotterHead& h)
{
  std::vector<bool> out;
  for (int z = 128; z < 384; z += kEdge)
    for (int y = 0; y < 128; y += kEdge)
      for (int x = 128; x < 384; x += kEdge) out.push_back(IsSet(h, V(x, y, z)));
  return out;
}

struct InteractWorld : World
{
  InteractWorld() : World(true, false)
  {
    // Tool states outlive a world. Without the reset, the first event of a test could continue a
    // stroke left by an earlier one.
    KmClientToolStatesReset();
    // Wide boxes keep the pen checks from refusing ordinary edits. LOD 1 then starts at z=4096,
    // where LOD 0 ends, because a coarse edit that reaches into the finer LOD's box is refused.
    for (int i = 0; i < KmPenCount(T()); ++i) T().GetLodRecord(i).box = KmBoxIMake(-4096, -4096, -4096, 4096, 4096, 4096);
    // LOD 1 reaches only where LOD 0 does not.
    T().GetLodRecord(1).box = KmBoxIMake(-4096, -4096, 4096, 4096, 4096, 65536);
  }
  ClientInteractEventExec Exec(int32_t level = 1)
  {
    ClientInteractEventExec x;
    x.world = core.get();
    x.logLevel = level;
    return x;
  }
};

TEST(ClientInteract, ReceiptChecks)
{
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case
  {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, so NaN and infinity are
    // passed as arguments.
    void (*spoil)(ClientInteractEvent&, float, float);
  };
  const Case cases[] = {
    {"NaN origin", [](ClientInteractEvent& e, float n, float) { e.ray_wc.o[0] = n; }},
    {"Inf radius", [](ClientInteractEvent& e, float, float i) { e.r[1] = i; }},
    {"1e30 origin", [](ClientInteractEvent& e, float, float) { e.ray_wc.o[2] = 1e30f; }},
    {"origin past 2^30", [](ClientInteractEvent& e, float, float) { e.ray_wc.o[1] = 1.1e9f; }},
    {"short direction", [](ClientInteractEvent& e, float, float) { e.ray_wc.d[1] = -0.4f; }},
    {"long direction", [](ClientInteractEvent& e, float, float) { e.ray_wc.d[1] = -2.1f; }},
    {"negative length", [](ClientInteractEvent& e, float, float) { e.ray_wc.l = -1.0f; }},
    {"too long", [](ClientInteractEvent& e, float, float) { e.ray_wc.l = kMaxToolRayLength * 1.01f; }},
    {"negative radius", [](ClientInteractEvent& e, float, float) { e.r[0] = -1.0f; }},
    {"huge radius", [](ClientInteractEvent& e, float, float) { e.r[0] = kMaxToolRadius * 2.0f; }},
    {"NaN colour", [](ClientInteractEvent& e, float n, float) {
       float c[4] = {n, 0, 0, 0};
       KmSetClientEventColour(e, c);
     }},
  };
  for (const Case& c : cases) {
    ClientInteractEvent e = Down(2, 256, 256, 64);
    c.spoil(e, nan, inf);
    const char* why = nullptr;
    EXPECT_FALSE(KmSanitizeClientEvent(e, &why)) << c.what;
    EXPECT_NE(why, nullptr);
  }
  // Values that are merely off are repaired: a direction of length 1.5 lies between the refused
  // 0.4 and 2.1 and is scaled to 1, embed 3 is cut to 1, and colour channels are clamped, 2 to 1
  // and -1 to 0.
  ClientInteractEvent e = Down(2, 256, 256, 64);
  e.ray_wc.d[1] = -1.5f;
  e.tool_embed_cf = 3.0f;
  const float colour[4] = {2.0f, -1.0f, 0.5f, 9.0f};
  KmSetClientEventColour(e, colour);
  ASSERT_TRUE(KmSanitizeClientEvent(e, nullptr));
  EXPECT_FLOAT_EQ(e.ray_wc.d[1], -1.0f);
  EXPECT_EQ(e.tool_embed_cf, 1.0f);
  float c[4];
  KmClientEventColour(e, c);
  EXPECT_EQ(c[0], 1.0f);
  EXPECT_EQ(c[1], 0.0f);
  EXPECT_EQ(c[3], 1.0f);
}

TEST(ClientInteract, HostileEventsLeaveTheWorldUnchanged)
{
  InteractWorld w;
  KmClientInteractContext& ctx = KmClientInteract();
  ctx.renderer = nullptr;
  // The sender must own a slot, or its events would be dropped as those of a gone client and the
  // refusal line below would not appear.
  ClientSlot client(5, 4242);
  const std::vector<uint32_t> before = Snapshot(w.T());
  std::vector<ClientInteractEvent> events;
  for (float bad : {std::nanf(""), float(INFINITY), 1e30f}) {
    ClientInteractEvent e = Down(2, 256, 256, 64);
    e.ray_wc.o[1] = bad;
    events.push_back(e);
  }
  ClientInteractEvent neg = Down(2, 256, 256, 64);
  neg.r[0] = -5.0f;
  events.push_back(neg);
  events.push_back(Down(8, 256, 256, 64));
  events.push_back(Down(-1, 256, 256, 64));
  kmtest::GLogCapture log;
  for (const ClientInteractEvent& e : events) DemoExecuteClientInteractEvent(w.core.get(), 4242, &e);
  const ClientInteractEvent good = Down(2, 256, 256, 64);
  DemoExecuteClientInteractEvent(w.core.get(), 999, &good); // a gone client
  EXPECT_EQ(Snapshot(w.T()), before);
  // The fingerprint alone would not show that the tools stayed idle, since a tool that ran and
  // missed leaves it equal too.
  EXPECT_EQ(log.Count("Tool '"), 0u);
  EXPECT_EQ(log.Count("Refused an interaction event of client_GID=4,242"), 1u) << "one throttled line per client";
}

TEST(ClientInteract, ValidationAndLogCadence)
{
  InteractWorld w;
  kmtest::GLogCapture log;
  const ClientInteractEvent e = Down(5, 256, 256, 64);
  // No slot holds gid 1234, so the lookup gives -1. Once ClientSlot puts 77 into slot 9, the same
  // event yields 9, the slot index.
  EXPECT_EQ(DemoValidateClientInteractEvent(w.core.get(), &e, 1234, 1), -1);
  EXPECT_EQ(log.Text(), "It seems Server tries to execute an interaction event coming from Client that has already "
                        "disconnected: client_GID=1,234 (hex=00000000000004d2)\n");
  EXPECT_EQ(gLog.mAttr, KM_ATTR_GREY);
  ClientSlot client(9, 77);
  EXPECT_EQ(DemoValidateClientInteractEvent(w.core.get(), &e, 77, 0), 9);

  // The count behind the cadence is kept between tests and has to start afresh for the 1st and
  // 101st events to be the logged ones.
  KmClientInteractLogReset();
  const ClientInteractEvent none = Down(0, 256, 256, 64);
  kmtest::GLogCapture cadence;
  for (int i = 0; i < 101; ++i) DemoExecuteClientInteractEvent(w.core.get(), kLocalUserGid, &none);
  EXPECT_EQ(cadence.Count("DemoExecuteClientInteractEvent"), 2u) << "the first and the 101st";

  // A zero ray length passes the receipt checks and meets the executor's own refusal.
  KmClientInteractLogReset();
  ClientInteractEvent zero = Down(5, 256, 256, 64);
  zero.ray_wc.l = 0.0f;
  kmtest::GLogCapture refusal;
  EXPECT_EQ(DemoExecuteClientInteractEvent(w.core.get(), 77, &zero), 0);
  EXPECT_EQ(refusal.Count("Zero ray length coming from client with client_GID=77\n"), 1u);
  EXPECT_EQ(refusal.Count("Refused an interaction event"), 0u);
}

TEST(ClientInteract, TheEventsTimeGuardCarriesTheFrame)
{
  ke::Time& time = ke::Time::Get();
  const uint64_t frame = time.mAppFrame;
  time.mAppFrame = 4321;
  ke::ScopeTimeGuard guard;
  KmStartClientEventGuard(guard, 17);
  // The frame number is put back before Finish runs, so a message that still says 4321 shows that
  // the guard stored it at the start.
  time.mAppFrame = frame;
  EXPECT_EQ(guard.maxTime, 0.025);
  EXPECT_EQ(guard.info, nullptr);
  ASSERT_NE(guard.throttle, nullptr);
  kmtest::GLogCapture log;
  // Finish takes the end time as an argument, so nothing has to wait: 0.03 s exceeds the limit of
  // 0.025 s, and true means that a line was written.
  EXPECT_TRUE(guard.Finish(guard.start + 0.03));
  EXPECT_EQ(log.Count("Execution time anomaly in frame 4321 of scope starting on line 17 in func "
                      "`DemoExecuteClientInteractEvent`: time=0.03000s > maxTime=0.02500s"),
            1u);
  // Within the second that follows, the next overrun is not reported.
  EXPECT_FALSE(guard.Finish(guard.start + 0.5));
}

TEST(ClientInteract, ExecuteSteps)
{
  InteractWorld w;
  ClientInteractEventExec x = w.Exec();
  kmtest::GLogCapture log;
  ClientInteractEvent e = Down(9, 256, 256, 64);
  EXPECT_EQ(x.Execute(e, 1, 0, nullptr).lod_i, -1);
  EXPECT_EQ(log.Count("Invalid tool_id coming from client with client_GID=1\n"), 1u);
  e = Down(5, 256, 256, 64);
  e.ray_wc.l = 0.0f;
  x.Execute(e, 1, 0, nullptr);
  EXPECT_EQ(log.Count("Zero ray length coming from client with client_GID=1\n"), 1u);

  // The local user (slot -1) has a state of its own; tool 0 clears the capsule.
  const KESceneIsect::_VolumeIsectInfo hit = x.Execute(Down(5, 256, 256, 64), kLocalUserGid, -1, nullptr);
  EXPECT_EQ(hit.lod_i, 0);
  EXPECT_EQ(log.Count("Tool 'Color Picker' target geometry: Static=Yes Dynamic=Yes\n"), 1u);
  EXPECT_GT(KmClientToolState(-1).capsule.radius, 0.0f);
  // Slot 0 still has radius 0 because both of its events above were refused before a capsule was
  // set.
  EXPECT_EQ(KmClientToolState(0).capsule.radius, 0.0f);
  x.Execute(Down(0, 256, 256, 64), kLocalUserGid, -1, nullptr);
  EXPECT_EQ(KmClientToolState(-1).capsule.radius, 0.0f);

  // No target bits: no query.
  w.core->mTools[5].flagsB = 0;
  EXPECT_EQ(x.Execute(Down(5, 256, 256, 64), 1, 0, nullptr).lod_i, -1);
  EXPECT_EQ(log.Count("Error: ClientInteractEvent::GetRayIsect: No target enabled.\n"), 1u);
  w.core->mTools[5].flagsB = 7;
}

struct LineSink final : ke::studio::FirstSceneDebugDraw
{
  std::vector<std::array<float, 7>> lines;
  void DrawLine(const float a[3], const float b[3], const float c[4], const float[4], float, int32_t) override
  {
    const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    lines.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, std::sqrt(dx * dx + dy * dy + dz * dz),
                     c[0], c[1], c[2]});
  }
};

// The renderer's debug texts with where they stand.
struct LabelSink final : KERendVolume::_KEVVRenderer::_DebugDraw
{
  // Points to a vector the test owns, since the renderer takes over the sink itself. It must be
  // set before the first AddText, which uses it unchecked.
  std::vector<std::pair<std::string, std::array<float, 3>>>* labels = nullptr;
  void AddText(const float at[3], const char* text, const float*, uint32_t, uint32_t, const float*) override
  {
    labels->push_back({text, {at[0], at[1], at[2]}});
  }
};

TEST(ClientInteract, DebugMarksCrossTheHit)
{
  InteractWorld w;
  LineSink sink;
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  std::vector<std::pair<std::string, std::array<float, 3>>> labels;
  auto labelSink = std::make_unique<LabelSink>();
  labelSink->labels = &labels;
  KERendVolume::KevvRenderer().SetDebugDraw(std::move(labelSink));
  ClientInteractEventExec x = w.Exec(0);
  x.renderer = &KERendVolume::KevvRenderer();
  x.Execute(Down(5, 256, 256, 64), 1, 0, nullptr);
  EXPECT_TRUE(sink.lines.empty()) << "debug drawing is off by default";
  EXPECT_TRUE(labels.empty());
  w.core->mDebugDrawing = 1;
  const KESceneIsect::_VolumeIsectInfo hit = x.Execute(Down(5, 256, 256, 64), 1, 0, nullptr);
  // Both sinks come out before the assertions: a failing ASSERT leaves the function at once, and
  // the installed pointer would then outlive the local sink.
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  KERendVolume::KevvRenderer().SetDebugDraw(nullptr);
  // The level of detail's label at the end of the first segment.
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].first, std::to_string(int32_t(hit.lod_i)));
  EXPECT_NEAR(labels[0].second[1], float(hit.position.y), 1e-3f);
  EXPECT_GT(std::fabs(labels[0].second[0] - float(hit.position.x)) + std::fabs(labels[0].second[2] - float(hit.position.z)),
            1.0f);
  ASSERT_EQ(sink.lines.size(), 2u);
  for (const auto& l : sink.lines) {
    EXPECT_FLOAT_EQ(l[0], float(hit.position.x));
    EXPECT_FLOAT_EQ(l[1], float(hit.position.y));
    EXPECT_NEAR(l[3], 2 * 0.01f * (1000.0f - float(hit.position.y)), 0.01f) << "1 % of the distance each side";
    EXPECT_EQ(l[4], 1.0f);
    EXPECT_EQ(l[5], 0.0f);
    EXPECT_EQ(l[6], 1.0f);
  }
}

TEST(ClientInteract, StrokeContinuesWithinItsDistances)
{
  struct Case
  {
    float d, r;
    bool extends;
  };
  // For radius 100 the lower limit lies between 163 and 164 and the upper one between 24576 and
  // 24600. With radius 10000 a distance of 29000 still continues the stroke, so the upper limit
  // grows with the radius.
  const Case cases[] = {{163.0f, 100, false}, {164.0f, 100, true},  {24576.0f, 100, true},
                        {24600.0f, 100, false}, {29000.0f, 10000, true}, {30100.0f, 10000, false}};
  for (const Case& c : cases) {
    InteractWorld w;
    ClientInteractEventExec x = w.Exec(0);
    const KESceneIsect::_VolumeIsectInfo p = Prior(256, 60, 256);
    ClientInteractEvent e = Down(5, 256, 256, c.r);
    x.Execute(e, 1, 0, &p);
    _DemoClientToolState& st = KmClientToolState(0);
    st.capsule.origin.x -= c.d; // the stroke's last sphere, d away from the next centre
    // Must be taken after the shift and before the next Execute overwrites the capsule: a
    // continued stroke starts where the last capsule ended.
    const TVector3<float> end = st.capsule.origin + st.capsule.dir * st.capsule.length;
    x.Execute(e, 1, 0, &p);
    if (c.extends) {
      EXPECT_NEAR(st.capsule.origin.x, end.x, 1e-3f) << c.d;
      EXPECT_GT(st.capsule.length, c.d - 1.0f) << c.d;
    } else {
      // Outside the limits a new stroke starts at the hit, with a length of a hundredth of the
      // radius: 1 for radius 100, 100 for radius 10000.
      EXPECT_EQ(st.capsule.origin.x, 256.0f) << c.d;
      EXPECT_FLOAT_EQ(st.capsule.length, c.r / 100.0f) << c.d;
    }
  }
}

TEST(ClientInteract, ASlotTakenOverGoesOnFromItsState)
{
  InteractWorld w;
  ClientInteractEventExec x = w.Exec(0);
  ClientSlot client(3, 1001);
  const KESceneIsect::_VolumeIsectInfo a = Prior(256, 60, 256), b = Prior(256 + 1000, 60, 256);
  x.Execute(Down(5, 256, 256, 100), 1001, 3, &a);
  // The state belongs to the slot and not to the gid, so a new owner does not clear it. The
  // centres are 1000 apart, which for radius 100 is within the distances that continue a stroke.
  client.Set(2002);
  x.Execute(Down(5, 1256, 256, 100), 2002, 3, &b);
  // The new client's first event continues the slot's stroke: a capsule from
  // the end of the previous client's sphere.
  EXPECT_EQ(KmClientToolState(3).capsule.origin.x, 256.0f);
  EXPECT_NEAR(KmClientToolState(3).capsule.length, 1000.0f, 1.5f);
}

TEST(ClientInteract, EmbedAndPenChecks)
{
  InteractWorld w;
  ClientInteractEventExec x = w.Exec(1);
  const KESceneIsect::_VolumeIsectInfo p = Prior(256, 60, 256);
  ClientInteractEvent e = Down(3, 256, 256, 40);
  w.core->mTools[3].flagsA = 0x280000; // mode 0: sand only, none here: nothing removed
  x.Execute(e, 1, 0, &p);
  EXPECT_EQ(KmClientToolState(0).capsule.origin.y, 60.0f) << "embed 0.5: no normal estimate";
  e.tool_embed_cf = 0.0f;
  // A new key starts a new stroke, so the origin below depends on the embed factor and not on the
  // sphere placed just before.
  e.strokeKey = 8;
  x.Execute(e, 1, 0, &p);
  EXPECT_GT(KmClientToolState(0).capsule.origin.y, 90.0f) << "embed 0 moves the sphere out along the normal";

  const std::vector<uint32_t> before = Snapshot(w.T());
  kmtest::GLogCapture log;
  // The sphere around x=256 with radius 64 reaches 320 and so passes the box's edge at 300.
  w.T().GetLodRecord(0).box = KmBoxIMake(0, 0, 0, 300, 300, 300);
  x.Execute(Down(2, 256, 256, 64), 1, 0, &p);
  // The box texts are empty.
  EXPECT_EQ(log.Count("Prim aabb extending out of pen AABB: AABB= ([m]: ).\n"), 1u);
  const KESceneIsect::_VolumeIsectInfo coarse = Prior(256, 48, 256, 1);
  // Now the sphere fits the widened box of LOD 1 but overlaps LOD 0's box of 0..300, so the second
  // check is the one that refuses it.
  w.T().GetLodRecord(1).box = KmBoxIMake(-4096, -4096, -4096, 4096, 4096, 4096);
  x.Execute(Down(2, 256, 256, 64), 1, 0, &coarse);
  EXPECT_EQ(log.Count("Prim aabb extending into sub-pen AABB:\n  pen AABB: ([m]: ).\n  sub-pen AABB: ([m]: ).\n"), 1u);
  EXPECT_EQ(Snapshot(w.T()), before);
}

// An edit at a coarser LOD rebuilds from that LOD up: the finer LOD has no data
// there, and a rebuild from it would clear the whole changed box.
TEST(ClientInteract, AnEditAtACoarserLodKeepsThatLodsMatter)
{
  InteractWorld w;
  const LayerLod& coarse = Vol(w.T(), 1);
  // The block starts at z=8320, beyond the end of LOD 0's box at 4096, and is written straight
  // into LOD 1.
  for (int z = 8320; z < 8576; z += 16)
    for (int y = 0; y < 64; y += 16)
      for (int x = 128; x < 384; x += 16) ke::database::VoxelWriter::SetVoxel(coarse, x, y, z);
  auto set = [&](int x, int y, int z) { return ke::database::VoxelReader::IsVoxelSet(coarse, x, y, z); };
  ClientInteractEventExec x = w.Exec(0);
  const KESceneIsect::_VolumeIsectInfo hit = Prior(256, 56, 8448, 1);
  x.Execute(Down(3, 256, 8448, 48), 1, 0, &hit);
  EXPECT_FALSE(set(256, 48, 8448)) << "the sphere's matter goes";
  // Beside the sphere, inside the removed box.
  EXPECT_TRUE(set(304, 16, 8496));
  EXPECT_TRUE(set(208, 0, 8400));
}

TEST(ClientInteract, ToolsEditLikeDirectCalls)
{
  InteractWorld w, copy;
  ClientInteractEventExec x = w.Exec(0);
  kmtest::GLogCapture log;
  const KESceneIsect::_VolumeIsectInfo hit = x.Execute(Down(2, 256, 256, 64), 1, 0, nullptr);
  ASSERT_EQ(hit.lod_i, 0);
  // The colour has to repeat the one Down puts into the event, and the sphere reuses the first
  // world's hit; otherwise the two worlds would get different edits.
  _DemoMatterParams p;
  p.colour[0] = 0.2f, p.colour[1] = 0.6f, p.colour[2] = 0.9f, p.alpha = 1.0f;
  p.material = 10, p.spare = 0.3f, p.noise = 0.1f, p.keep = 1.0f;
  const float sphere[4] = {float(hit.position.x), float(hit.position.y), float(hit.position.z), 64.0f};
  Box3<int> o(true), c(true);
  DemoPlotMatter(copy.core.get(), &hit, 0, sphere, p, nullptr, &o, &c);
  World::Rebuild(copy.T());
  EXPECT_TRUE(IsSet(w.T(), V(256, 80, 256)));
  EXPECT_EQ(Occupancy(w.T()), Occupancy(copy.T()));
  EXPECT_NE(C32(w.T(), V(256, 120, 256)), 0u) << "the shell is coloured";
  EXPECT_EQ(C32(w.T(), V(256, 120, 256)), C32(copy.T(), V(256, 120, 256)));

  // Removal in mode 7: the stroke capsule's matter goes.
  x.Execute(Down(3, 128, 128, 48), 1, 0, nullptr);
  EXPECT_FALSE(IsSet(w.T(), V(128, 56, 128)));
  EXPECT_EQ(log.Count("Tool 'Blob' target geometry: Static=Yes Dynamic=Yes\n"), 1u);
  EXPECT_EQ(log.Count("Tool 'Removal' target geometry: Static=Yes Dynamic=Yes\n"), 1u);
}

TEST(ClientInteract, ExplosionRunsFourStepsUnlessTheFirstMisses)
{
  InteractWorld w;
  KmClientInteract().renderer = nullptr;
  // This setting is shared by the process. The test uses EXPECT throughout, so it reaches the line
  // that turns threading back on even when a check fails.
  KmExplosion().multiThreaded = false;
  kmtest::GLogCapture log;
  ClientInteractEvent e = Down(6, 256, 256, 40);
  e.r[1] = 160.0f;
  DemoExecuteClientInteractEvent(w.core.get(), kLocalUserGid, &e);
  EXPECT_EQ(log.Count("Tool '"), 4u);
  EXPECT_EQ(log.Count("EXPLOSION: Removal: "), 1u);
  EXPECT_EQ(log.Count("EXPLOSION: Erosion: "), 3u);
  EXPECT_EQ(log.Count("Removed "), 3u);
  EXPECT_FALSE(IsSet(w.T(), V(256, 56, 256)));

  kmtest::GLogCapture miss;
  ClientInteractEvent up = e;
  // From y=1000 upwards the ray meets nothing. The first step still logs its tool line, then the
  // miss ends the run before the erosions.
  up.ray_wc.d[1] = 1.0f;
  DemoExecuteClientInteractEvent(w.core.get(), kLocalUserGid, &up);
  EXPECT_EQ(miss.Count("Tool '"), 1u);
  EXPECT_EQ(miss.Count("EXPLOSION: Erosion: "), 0u);

  // The third crater is 1.3 times r[1], also past the largest tool radius.
  kmtest::GLogCapture wide;
  ClientInteractEvent big = Down(6, 128, 384, 40);
  big.r[1] = kMaxToolRadius;
  DemoExecuteClientInteractEvent(w.core.get(), kLocalUserGid, &big);
  // The largest radius prints as 10.00, so 13.00 is 1.3 times it: the limit on the event's radii
  // does not cut the crater derived from them.
  EXPECT_EQ(wide.Count("EXPLOSION: Erosion: 13.00\n"), 1u);
  KmExplosion().multiThreaded = true;
}

} // namespace
