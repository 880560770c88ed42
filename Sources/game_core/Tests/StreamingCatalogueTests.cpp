// The voxel streaming message catalogue, ingestion, client health and
// diagnostics on one streaming object, with a recording server end and,
// where render data lands, a real renderer.
#include "game_core/Streaming/kmStreaming.h"

#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"
#include "Network/Stream/TcpServer.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendScan.h"
#include "kmRendScene/kmRendStream.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>
#include <zstd.h>

using namespace kmstreaming;
using KERendVolume::_RAtomPos;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts the captured log entries that contain the text; an entry holding it twice still counts
// once. Comparing the count with 1 catches a missing line as well as a repeated one.
size_t Logged(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(what) != std::string::npos;
  return n;
}

// Stands in for the server end. ids is set by the test and decides who counts as connected;
// outgoing payloads and disconnect requests are appended in call order. A disconnect neither
// removes the id from ids nor calls the DoneFunction, so a client stays connected here until the
// test itself changes ids.
class RecordingServer : public ke::network::IAmServer
{
public:
  std::vector<uint64_t> ids;
  std::vector<std::pair<uint64_t, std::string>> sent;
  std::vector<std::pair<uint64_t, std::string>> disconnects;

  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t id, ke::NetMsgType, ke::network::MessagePriority, ke::XFile payload) override
  {
    sent.emplace_back(id, payload.data);
    return true;
  }
  void DisconnectClient(uint64_t id, const std::string& reason, DoneFunction) override
  {
    disconnects.emplace_back(id, reason);
  }
  uint32_t GetClientCount() override { return uint32_t(ids.size()); }
  void GetClientIds(std::vector<uint64_t>& out) override { out = ids; }
  std::string GetClientName(uint64_t) override { return {}; }
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}

  // The headers of what went to one client.
  std::vector<MsgHeader> HeadersTo(uint64_t id) const
  {
    // A payload under 32 bytes has no whole header and is skipped. The header is copied out
    // because a string's bytes needn't be aligned for MsgHeader.
    std::vector<MsgHeader> out;
    for (const auto& [to, f] : sent)
      if (to == id && f.size() >= 32) {
        MsgHeader h;
        std::memcpy(&h, f.data(), 32);
        out.push_back(h);
      }
    return out;
  }
};

// A frame as a peer would send it: header, data, padding, check word.
Bytes Frame(int16_t type, int64_t idx, const void* data, uint32_t size, uint32_t hint = 0)
{
  MsgHeader h;
  h.sender_msg_idx = idx;
  h.msg_type = type;
  h.data_size = size;
  h.uncompr_data_size_hint = hint;
  // The buffer starts as zeros, so any padding after the data is zero too. The check word covers
  // everything but its own last 4 bytes, which is why it is computed after header and data are in
  // place.
  Bytes f(FrameSize(size), 0);
  std::memcpy(f.data(), &h, 32);
  if (size && data) std::memcpy(f.data() + 32, data, size);
  const uint32_t check = FrameCheckWord(f.data(), f.size() - 4);
  std::memcpy(f.data() + f.size() - 4, &check, 4);
  return f;
}

Bytes Compressed(int16_t twin, int64_t idx, const Bytes& raw)
{
  // ZSTD_compressBound gives the largest size the compressor can need, and the second resize cuts
  // the buffer to what was written. The frame's data size is then the compressed size and its hint
  // the raw size, which a receiver has to hold against what it unpacks.
  Bytes c(ZSTD_compressBound(raw.size()));
  c.resize(ZSTD_compress(c.data(), c.size(), raw.data(), raw.size(), 5));
  return Frame(twin, idx, c.data(), uint32_t(c.size()), uint32_t(raw.size()));
}

_RAtomPos Pos(int32_t x, uint16_t entity = 3)
{
  _RAtomPos p;
  p.x = x;
  p.y = 2;
  p.z = 1;
  p.level = 0;
  p.entityId = entity;
  p.user = 0;
  return p;
}

// The wire form is the 24 bytes of each position one after another, so two positions make 48
// bytes.
Bytes PosList(std::initializer_list<_RAtomPos> list)
{
  Bytes b;
  for (const _RAtomPos& p : list) {
    const auto* q = reinterpret_cast<const uint8_t*>(&p);
    b.insert(b.end(), q, q + 24);
  }
  return b;
}

// Each 32-byte entry has the position in bytes 0 to 23 and the action kind in 24 to 27; the last 4
// stay zero.
Bytes Actions(std::initializer_list<std::pair<_RAtomPos, uint32_t>> list)
{
  Bytes b(list.size() * 32, 0);
  uint8_t* e = b.data();
  for (const auto& [p, kind] : list) {
    std::memcpy(e, &p, 24);
    std::memcpy(e + 24, &kind, 4);
    e += 32;
  }
  return b;
}

Bytes Camera(float detail)
{
  _KmStreaming::_CameraInfo c;
  c.detail = detail;
  Bytes b(sizeof(c));
  std::memcpy(b.data(), &c, sizeof(c));
  return b;
}

Bytes Cut(Bytes b, size_t n)
{
  b.resize(n);
  return b;
}

// The process's loader, emptied, with room for the test's frames.
MessageLoader& FreshLoader()
{
  // The loader is shared by the whole process, so records left by an earlier test would be
  // ingested by the next. They are released first, then chunks are reserved for the frames the
  // test stores.
  MessageLoader& loader = _KmStreaming::Loader();
  loader.ReleaseAll();
  loader.ReserveChunks(4096);
  return loader;
}

// Puts a frame into the loader as the network layer would. The arrival number is static and keeps
// counting from test to test, so no two frames stored here share one. Sender -2 is the server as a
// client sees it; a server-side test passes the client's id instead. A failed store ends this
// helper only, though the test is still marked as failed.
void Store(const Bytes& frame, int64_t sender = -2, uint32_t loadArg = 0)
{
  static uint64_t arrival = 0;
  const double times[8] = {};
  ASSERT_GE(_KmStreaming::Loader().LoadMessageFromNetLayer(arrival++, sender, frame.data(), frame.size(), times, 0,
                                                           loadArg),
            0);
}

// A server object with connected clients (ids), their contexts assigned.
struct ServerSide
{
  RecordingServer server;
  _KmStreaming s;
  std::unique_ptr<KERendVolume::_KEVVRenderer> r;

  explicit ServerSide(std::vector<uint64_t> ids, bool renderer = false)
  {
    if (renderer) {
      r = std::make_unique<KERendVolume::_KEVVRenderer>();
      s.SetRenderer(r.get());
    }
    // ids are filled in after the server is attached; the update then gives the clients their
    // contexts, so that with {7, 8} client 7 is context 0 and client 8 is context 1. Whatever this
    // sends to new clients is cleared, so sent starts empty for the test.
    s.CreateServer(&server);
    server.ids = std::move(ids);
    s.UpdateClientsRecordsOnServer(s.Now());
    server.sent.clear();
  }
};

} // namespace

// ---- camera records

TEST(StreamingCamera, BadRecordsAreDroppedOrRepairedForTheViewSlot)
{
  // The table holds the expected log line, whether the record is stored, and the lod factor in the
  // view slot. A detail of 800 gives a factor of 2.0; 4.0 is out of range but repairable and ends
  // as 1.0; NaN and a cut record are dropped.
  const struct
  {
    const char* name;
    Bytes data;
    const char* line;
    bool stored;
    float lodFactor;
  } cases[] = {
      {"NaN detail", Camera(NAN), "are not valid", false, 0.0f},
      {"detail 4.0", Camera(4.0f), "are out of range", true, 1.0f},
      {"100 bytes", Cut(Camera(400.0f), 100),
       "Camera info message too small: message size is 100B vs _CameraInfo size of 152B!", false, 0.0f},
      {"good", Camera(800.0f), nullptr, true, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSide side({7}, true);
    kmtest::GLogCapture legacy;
    side.r->clientCameras[0].valid = 0;
    side.r->clientCameras[0].lodFactor = 77.0f;
    const Bytes f = Frame(CAMERA_INFO, 0, c.data.data(), uint32_t(c.data.size()), uint32_t(c.data.size()));
    side.s.UseCameraInfoMessage(1234, 7, f.data());
    if (c.line) { EXPECT_EQ(legacy.Count(c.line), 1u) << legacy.Text(); }
    const _KmStreaming::CtxMessages& m = side.s.mCtxMessages[0];
    EXPECT_EQ(m.lastCamera.receiveStamp, c.stored ? 1234 : -1);
    EXPECT_EQ(side.s.mLastCamera.receiveStamp, c.stored ? 1234 : -1);
    const KERendVolume::ClientCameraBlock& slot = side.r->clientCameras[0];
    EXPECT_EQ(slot.valid, c.stored ? 1 : 0);
    if (!c.stored) { EXPECT_EQ(slot.lodFactor, 77.0f); }
    if (c.stored) {
      // The slot has the repaired detail; the context keeps the record as sent.
      EXPECT_FLOAT_EQ(slot.lodFactor, c.lodFactor);
      float sent;
      // Byte 144 is where detail lies in the 152-byte record; comparing with it shows that the
      // context kept 4.0 although the slot was given a repaired value.
      std::memcpy(&sent, c.data.data() + 144, 4);
      EXPECT_EQ(m.lastCamera.detail, sent);
    }
  }
}

// Client 8 isn't among the connected ids, so it has no context. Its record still becomes the
// object's last camera with stamp 99, while the slot and context of client 7 must stay as they
// were, and one line reports the odd sender.
TEST(StreamingCamera, RecordOfAClientWithoutContextStillBecomesTheLastCamera)
{
  ServerSide side({7}, true);
  const Bytes data = Camera(500.0f);
  const Bytes f = Frame(CAMERA_INFO, 0, data.data(), 152, 152);
  kmtest::GLogCapture legacy;
  const float before = side.r->clientCameras[0].lodFactor;
  side.s.UseCameraInfoMessage(99, 8, f.data());
  EXPECT_EQ(side.s.mLastCamera.receiveStamp, 99);
  EXPECT_FLOAT_EQ(side.s.mLastCamera.detail, 500.0f);
  EXPECT_EQ(side.r->clientCameras[0].lodFactor, before);
  EXPECT_EQ(side.s.mCtxMessages[0].lastCamera.receiveStamp, -1);
  EXPECT_EQ(legacy.Count("Received camera info from client 8 (8) but such client doesn't seem to have a ctx/camera"),
            1u);
}

// A client receives the server's camera record (sender -2) several times a second; without
// following it, it is no record of a missing client.
TEST(StreamingCamera, TheServersRecordOnAClientIsNoMissingContext)
{
  _KmStreaming s;
  auto r = std::make_unique<KERendVolume::_KEVVRenderer>();
  s.SetRenderer(r.get());
  const Bytes data = Camera(400.0f);
  const Bytes f = Frame(CAMERA_INFO, 0, data.data(), 152, 152);
  kmtest::GLogCapture legacy;
  // Stamps run from 10 to 10 + 249 = 259, so the last check shows that the final record was taken
  // too, though none was logged as a missing context.
  for (int i = 0; i < 250; ++i) s.UseCameraInfoMessage(10 + i, -2, f.data());
  EXPECT_EQ(legacy.Count("doesn't seem to have a ctx/camera on server"), 0u) << legacy.Text();
  EXPECT_EQ(s.mLastCamera.receiveStamp, 259);
}

// A client that follows the server's camera takes its pose from the Euler angles the
// record carries, as the sender built its own camera from them.
TEST(StreamingCamera, AFollowedCameraIsBuiltFromItsEulerAngles)
{
  // The render context is shared by the process and following a camera overwrites it. Angles,
  // position, matrix and field of view are saved here and put back at the end, or later tests
  // would start from this pose.
  KERendVolume::_KmRendVScene& rv = KERendVolume::RenderContext();
  float savedAngles[3], savedPos[3], savedMatrix[16];
  std::memcpy(savedAngles, rv.eulerAngles, sizeof savedAngles);
  std::memcpy(savedPos, rv.position, sizeof savedPos);
  std::memcpy(savedMatrix, rv.cameraMatrix, sizeof savedMatrix);
  const float savedFov[2] = {rv.fovH, rv.fovV};

  ServerSide side({7}, true);
  side.s.followServerCamera = 1;
  _KmStreaming::_CameraInfo c;
  c.rotf[1] = 0.5f; // the matrix field stays the identity
  c.posf[0] = 8192.0f;
  Bytes data(sizeof c);
  std::memcpy(data.data(), &c, sizeof c);
  const Bytes f = Frame(CAMERA_INFO, 0, data.data(), 152, 152);
  side.s.UseCameraInfoMessage(1, 7, f.data());
  float axes[9];
  KmEulerToMat3(c.rotf, axes);
  // cameraMatrix has four floats to a row and axes has three, hence the two strides; the position
  // starts at element 12. Had the pose come from the record's matrix, which is still the identity,
  // the rotated axes wouldn't match.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(rv.cameraMatrix[4 * r + k], axes[3 * r + k]) << r << " " << k;
  EXPECT_EQ(rv.cameraMatrix[12], 8192.0f);

  std::memcpy(rv.eulerAngles, savedAngles, sizeof savedAngles);
  std::memcpy(rv.position, savedPos, sizeof savedPos);
  std::memcpy(rv.cameraMatrix, savedMatrix, sizeof savedMatrix);
  rv.fovH = savedFov[0], rv.fovV = savedFov[1];
  rv.SetCameraInfo(false, -1.0f, nullptr);
}

TEST(StreamingCamera, ServerPacesCamerasByTheClientsState)
{
  ServerSide side({7});
  FlowControl::ConnectionRecord& r = side.s.mClients[0].record;
  // A record goes out when the time since the last one is greater than the state's gap; equal
  // isn't enough. Flowing needs 10 ms, stalling 40 ms, and jamming lies between them by its
  // fraction: 10 + 0.5 * 30 = 25 ms. A state that isn't set sends nothing, even after a second.
  const struct
  {
    uint32_t state;
    float fraction;
    int64_t gap; // us after the previous send
    bool sent;
  } cases[] = {{FlowControl::FLOWING, 0.0f, 10001, true}, {FlowControl::FLOWING, 0.0f, 10000, false},
               {FlowControl::JAMMING, 0.5f, 25001, true}, {FlowControl::JAMMING, 0.5f, 25000, false},
               {FlowControl::STALLING, 0.0f, 40001, true}, {FlowControl::STALLING, 0.0f, 40000, false},
               {FlowControl::NOT_SET, 0.0f, 1000000, false}};
  _KmStreaming::CameraSource cam;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.gap);
    // Each case is a first pass: no earlier pass gaps to wait within.
    side.s.mCameraPassTime = INT64_MIN;
    std::fill(std::begin(side.s.mCameraPassGaps), std::end(side.s.mCameraPassGaps), 0);
    side.s.mCtxMessages[0].lastCameraSent = 1000000;
    side.s.mNowOverride = 1000000 + c.gap;
    r.senderState = c.state;
    r.senderFraction = c.fraction;
    side.server.sent.clear();
    EXPECT_EQ(side.s.SendCameraInfo(cam), 0);
    EXPECT_EQ(side.server.sent.size(), c.sent ? 1u : 0u);
  }
  ASSERT_EQ(side.server.HeadersTo(7).size(), 0u);
  // INT64_MIN stands for never sent, so the record goes out at once. The loop's last case left
  // sent empty, so the one header found below is this record's.
  side.s.mCtxMessages[0].lastCameraSent = INT64_MIN;
  r.senderState = FlowControl::FLOWING;
  side.s.SendCameraInfo(cam);
  const std::vector<MsgHeader> h = side.server.HeadersTo(7);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].msg_type, CAMERA_INFO);
  EXPECT_EQ(h[0].data_size, 152u);
  EXPECT_EQ(h[0].uncompr_data_size_hint, 152u);
}

// A server at 30 frames a second paces a jamming client's records (about 37 ms apart at a
// fraction of 0.9) to its frames: never so that the client hears nothing for longer than its
// silence jam threshold, which would keep the client reporting a jam that is none.
TEST(StreamingCamera, PacedRecordsNeverLeaveTheClientSilentPastItsJamThreshold)
{
  for (const uint32_t state : {FlowControl::JAMMING, FlowControl::STALLING}) {
    SCOPED_TRACE(state);
    ServerSide side({7});
    FlowControl::ConnectionRecord& r = side.s.mClients[0].record;
    r.senderState = state;
    r.senderFraction = 0.9f;
    _KmStreaming::CameraSource cam;
    int64_t last = -1, widest = 0;
    for (int frame = 0; frame < 60; ++frame) {
      // 33333 us a frame is 30 frames a second. With a fraction of 0.9 the gap is 10 + 0.9 * 30 =
      // 37 ms; keeping to it strictly would send on every second frame, 66.7 ms apart, which is
      // past the 50 ms threshold. The widest distance seen over 60 frames must stay within that
      // threshold.
      const int64_t now = 1000000 + frame * 33333;
      side.s.mNowOverride = now;
      side.server.sent.clear();
      ASSERT_EQ(side.s.SendCameraInfo(cam), 0);
      if (side.server.sent.empty()) continue;
      if (last >= 0) widest = std::max(widest, now - last);
      last = now;
    }
    EXPECT_GT(last, 0);
    EXPECT_LE(widest, r.params.values1[2]);
  }
}

TEST(StreamingCamera, RecordsCarryTheViewsSuperSamplingDepthRangeAndDetail)
{
  auto scene = std::make_unique<KERendVolume::_KmRendVScene>();
  ServerSide side({7}, true);
  side.r->SetRenderContext(scene.get());
  side.s.mClients[0].record.senderState = FlowControl::FLOWING;
  // Scale code 2x2 is sent as 2.0 on both axes, 1.5 as 1.5, and a code with no factor of its own
  // as 1.0. A depth range of 0 to 0 counts as unset and is replaced by 81.92 and 8192000, one
  // centimetre and one kilometre at 8192 units a metre.
  const struct
  {
    const char* name;
    uint32_t scaleCode;
    float zNear, zFar, detail;
    float ss, sentNear, sentFar;
  } cases[] = {
      {"2x2, own range", KERendVolume::ScaleCode("2x2"), 100.0f, 900000.0f, 800.0f, 2.0f, 100.0f, 900000.0f},
      {"1.5", KERendVolume::ScaleCode("1.5"), 50.0f, 60.0f, 400.0f, 1.5f, 50.0f, 60.0f},
      {"unknown code, range unset", KERendVolume::ScaleCode("1x1b"), 0.0f, 0.0f, 3200.0f, 1.0f, 81.92f, 8192000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene->scaleCode = c.scaleCode;
    scene->zNear = c.zNear;
    scene->zFar = c.zFar;
    scene->detailLevel = c.detail;
    // Without this the pacing would hold the second and third records back, as all three are sent
    // within moments of each other.
    side.s.mCtxMessages[0].lastCameraSent = INT64_MIN;
    side.server.sent.clear();
    ASSERT_EQ(side.s.SendCameraInfo(side.s.MainViewCamera()), 0);
    ASSERT_EQ(side.server.sent.size(), 1u);
    _KmStreaming::_CameraInfo rec;
    std::memcpy(&rec, side.server.sent[0].second.data() + 32, sizeof(rec));
    EXPECT_EQ(rec.ss[0], c.ss);
    EXPECT_EQ(rec.ss[1], c.ss);
    EXPECT_FLOAT_EQ(rec.z_n_f[0], c.sentNear);
    EXPECT_FLOAT_EQ(rec.z_n_f[1], c.sentFar);
    EXPECT_EQ(rec.detail, c.detail);
  }

  // A client that follows the server's camera takes its super-sampling and depth range.
  side.s.followServerCamera = 1;
  // The way back: a factor of 3.0 becomes the 3x3 code, while 1.0 needs no scaling and becomes
  // code 0.
  const struct
  {
    float ss;
    uint32_t code;
  } back[] = {{3.0f, KERendVolume::ScaleCode("3x3")}, {1.0f, 0u}};
  for (const auto& b : back) {
    SCOPED_TRACE(b.ss);
    _KmStreaming::_CameraInfo rec;
    rec.ss[0] = rec.ss[1] = b.ss;
    rec.z_n_f[0] = 200.0f;
    rec.z_n_f[1] = 5.0e6f;
    Bytes data(sizeof(rec));
    std::memcpy(data.data(), &rec, sizeof(rec));
    const Bytes f = Frame(CAMERA_INFO, 0, data.data(), 152, 152);
    side.s.UseCameraInfoMessage(5, -2, f.data());
    EXPECT_EQ(scene->scaleCode, b.code);
    EXPECT_FLOAT_EQ(scene->zNear, 200.0f);
    EXPECT_FLOAT_EQ(scene->zFar, 5.0e6f);
  }
  side.r->SetRenderContext(nullptr);
}

// ---- interaction events, commands, bubble

namespace {

// The header is 16 bytes with the count at byte 8, and the events follow at 96 bytes each. count
// is given apart from the list so that a test can declare more events than the frame carries.
Bytes Events(uint32_t count, std::initializer_list<ClientInteractEvent> events)
{
  Bytes b(16 + events.size() * 96, 0);
  std::memcpy(b.data() + 8, &count, 4);
  size_t at = 16;
  for (const ClientInteractEvent& e : events) {
    std::memcpy(b.data() + at, &e, 96);
    at += 96;
  }
  return b;
}

ClientInteractEvent Event(int16_t tool, int32_t stroke, bool continuation, float length = 1.0f)
{
  ClientInteractEvent e;
  e.client_GID = 12345; // replaced by the sender's id
  e.tool_id = tool;
  e.strokeKey = stroke;
  e.continuation = continuation;
  e.ray_wc.l = length;
  return e;
}

ClientInteractEvent Queued(const _KmStreaming& s, uint32_t i)
{
  ClientInteractEvent e;
  std::memcpy(&e, s.mServerEvents.events[i], 96);
  return e;
}

} // namespace

// The first frame queues stroke 5, marked as continuing, and stroke 6, which isn't. In the second
// frame stroke 5 is merged into its continuing entry, whose length becomes 9, while stroke 6 finds
// no continuing entry and is appended, which makes three. The 125 new strokes that follow bring
// the queue to exactly 128.
TEST(StreamingInteraction, EventsMergeIntoContinuedStrokesAndTheQueueHolds128)
{
  ServerSide side({7});
  _KmStreaming& s = side.s;
  const Bytes first = Events(2, {Event(1, 5, true), Event(1, 6, false)});
  s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 0, first.data(), uint32_t(first.size())).data());
  ASSERT_EQ(s.mServerEvents.eventCount, 2u);
  EXPECT_EQ(Queued(s, 0).client_GID, 7);
  // Same tool and stroke: merged into the continued one; not into the other.
  const Bytes second = Events(2, {Event(1, 5, false, 9.0f), Event(1, 6, true)});
  s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 1, second.data(), uint32_t(second.size())).data());
  ASSERT_EQ(s.mServerEvents.eventCount, 3u);
  EXPECT_EQ(Queued(s, 0).ray_wc.l, 9.0f);
  EXPECT_EQ(Queued(s, 2).strokeKey, 6);

  // Up to 128; the first discard is reported; a hostile count reads only what fits.
  kmtest::GLogCapture legacy;
  for (int k = 0; k < 125; ++k) {
    const Bytes one = Events(1, {Event(2, 100 + k, false)});
    s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 2 + k, one.data(), uint32_t(one.size())).data());
  }
  EXPECT_EQ(s.mServerEvents.eventCount, 128u);
  EXPECT_EQ(legacy.Count("Too many interaction events put into the event manager"), 0u);
  // Declares 100000 events but carries one. Reading stops where the unpacked data ends; the one
  // real event finds the queue full, so the count stays 128 and the warning comes once.
  const Bytes lying = Events(100000, {Event(3, 1, false)});
  const Bytes twin = Compressed(INTERACTION_COMMANDS_TWIN, 200, lying);
  s.UseClientInteracionEventsMessage(7, twin.data());
  EXPECT_EQ(s.mServerEvents.eventCount, 128u);
  EXPECT_EQ(legacy.Count("Too many interaction events put into the event manager - some will be discarded.\n"), 1u);
}

// With two clients each may fill half of the queue: one client's flood leaves the other's
// events their room, and the refusal says whose share is full.
TEST(StreamingInteraction, EachLiveClientHasItsShareOfTheQueue)
{
  ServerSide side({7, 8});
  _KmStreaming& s = side.s;
  ke::test::LogCapture log;
  // Two live clients share 128 entries, 64 each. Of client 7's 100 events the first 64 are queued
  // and the other 36 refused with a single line; client 8's three then bring the count to 67, with
  // its last at index 66.
  for (int k = 0; k < 100; ++k) {
    const Bytes one = Events(1, {Event(2, 100 + k, false)});
    s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, k, one.data(), uint32_t(one.size())).data());
  }
  EXPECT_EQ(s.mServerEvents.eventCount, 64u);
  EXPECT_EQ(Logged(log, "client 7 has its share of 64 queued interaction events"), 1u);
  const Bytes other = Events(3, {Event(1, 1, false), Event(1, 2, false), Event(1, 3, false)});
  s.UseClientInteracionEventsMessage(8, Frame(INTERACTION_COMMANDS, 0, other.data(), uint32_t(other.size())).data());
  ASSERT_EQ(s.mServerEvents.eventCount, 67u);
  EXPECT_EQ(Queued(s, 66).client_GID, 8);
}

TEST(StreamingInteraction, ExecutionRunsTheInstalledHandlerAndAlwaysClearsTheQueue)
{
  _KmStreaming s;
  // Events are written straight into the queue's storage, past the message path, so the test
  // chooses the client id itself and makes the events visible by setting eventCount.
  for (int k = 0; k < 3; ++k) {
    ClientInteractEvent e = Event(int16_t(k), k, false);
    e.client_GID = 40 + k;
    std::memcpy(s.mServerEvents.events[k], &e, 96);
  }
  s.mServerEvents.eventCount = 3;
  s.ExecuteClientInteracionEventsMessages(); // no handler: cleared unexecuted
  EXPECT_EQ(s.mServerEvents.eventCount, 0u);

  std::vector<int64_t> ran;
  s.mClientPermission = [](uint64_t) { return 1; };
  // The handler gets the queued client's id, the event itself, a flag of 0 and a result buffer
  // whose byte 15 must arrive as zero. It is installed together with a permission lookup, because
  // without one no tool event runs.
  s.mInteractHandler = [&](int64_t client, const ClientInteractEvent& e, int32_t flag, uint8_t* result) {
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(result[15], 0);
    EXPECT_EQ(client, e.client_GID);
    ran.push_back(client);
    return 0;
  };
  for (int k = 0; k < 3; ++k) {
    ClientInteractEvent e = Event(int16_t(k), k, false);
    e.client_GID = 40 + k;
    std::memcpy(s.mServerEvents.events[k], &e, 96);
  }
  s.mServerEvents.eventCount = 3;
  s.ExecuteClientInteracionEventsMessages();
  EXPECT_EQ(ran, (std::vector<int64_t>{40, 41, 42}));
  EXPECT_EQ(s.mServerEvents.eventCount, 0u);
  s.mInteractBudgetMs = 0.0; // no budget: nothing runs
  s.mServerEvents.eventCount = 1;
  s.ExecuteClientInteracionEventsMessages();
  EXPECT_EQ(ran.size(), 3u);
}

// A pass runs the queue in order until its budget is spent; then the whole queue is
// cleared, the events that did not run included, and the overrun shortens the next pass.
TEST(StreamingInteraction, AnOverrunningPassStopsInOrderAndClearsTheWholeQueue)
{
  _KmStreaming s;
  s.mInteractBudgetMs = 10.0;
  s.mClientPermission = [](uint64_t) { return _KmStreaming::kEditPermission; };
  auto put = [&](int64_t client, int32_t stroke) {
    ClientInteractEvent e = Event(2, stroke, false);
    e.client_GID = client;
    std::memcpy(s.mServerEvents.events[s.mServerEvents.eventCount++], &e, 96);
  };
  // A departed client's queued events go with it.
  put(1, 1);
  put(2, 2);
  // Removing client 1's event closes the gap it leaves: client 2's event moves from index 1 to 0,
  // and the count falls to one.
  s.ForgetClientInteractions(1);
  ASSERT_EQ(s.mServerEvents.eventCount, 1u);
  EXPECT_EQ(Queued(s, 0).client_GID, 2);
  s.mServerEvents.Clear();

  // The 12 ms sleep is longer than the 10 ms budget, so the first event spends it all. The five
  // behind it don't run, client 2's included, and are cleared all the same.
  for (int k = 0; k < 4; ++k) put(1, 10 + k); // client 1's tool is slow
  put(2, 20);
  put(2, 21);
  std::vector<std::pair<int64_t, int32_t>> ran;
  s.mInteractHandler = [&](int64_t client, const ClientInteractEvent& e, int32_t, uint8_t*) {
    ran.emplace_back(client, e.strokeKey);
    if (client == 1) std::this_thread::sleep_for(std::chrono::milliseconds(12));
    return 0;
  };
  s.ExecuteClientInteracionEventsMessages();
  EXPECT_EQ(ran, (std::vector<std::pair<int64_t, int32_t>>{{1, 10}}));
  EXPECT_EQ(s.mServerEvents.eventCount, 0u) << "the events that did not run are cleared too";
  EXPECT_GT(s.mInteractOverrunMs, 0.0) << "carried into the next pass";
  s.mInteractOverrunMs = 0.0; // a loaded machine's overrun would leave the next pass no budget

  // Stroke 30 is quick, so 31 starts within the budget and then overruns it; 32 is left out. The
  // budget is looked at between events and doesn't interrupt one that is running.
  put(2, 30);
  put(1, 31);
  put(2, 32);
  s.ExecuteClientInteracionEventsMessages();
  EXPECT_EQ(ran, (std::vector<std::pair<int64_t, int32_t>>{{1, 10}, {2, 30}, {1, 31}}))
      << "queue order, whoever overran last time";
  EXPECT_EQ(s.mServerEvents.eventCount, 0u);
}

// Events that find the queue full are counted per client and reported with the count.
TEST(StreamingInteraction, DroppedEventsAreCountedAndLoggedPerClient)
{
  _KmStreaming s;
  ke::test::LogCapture log;
  // No server is attached, so the queue isn't divided and client 7 alone fills all 128 entries.
  // The three frames after that lose their three events each: 3 for client 8 and 3 + 3 = 6 for
  // client 7.
  for (int k = 0; k < 128; ++k) {
    const Bytes one = Events(1, {Event(2, 100 + k, false)});
    s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, k, one.data(), uint32_t(one.size())).data());
  }
  const Bytes three = Events(3, {Event(3, 1, false), Event(3, 2, false), Event(3, 3, false)});
  s.UseClientInteracionEventsMessage(8, Frame(INTERACTION_COMMANDS, 200, three.data(), uint32_t(three.size())).data());
  s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 201, three.data(), uint32_t(three.size())).data());
  s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 202, three.data(), uint32_t(three.size())).data());
  EXPECT_EQ(s.InteractDropsOf(7), 6u);
  EXPECT_EQ(s.InteractDropsOf(8), 3u);
  EXPECT_EQ(Logged(log, "dropped 3 interaction events of client 8 (3 in all)"), 1u);
  EXPECT_EQ(Logged(log, "dropped 3 interaction events of client 7 (3 in all)"), 1u);
  EXPECT_EQ(Logged(log, "of client 7 (6 in all)"), 0u); // the second loss within the interval
}

TEST(StreamingInteraction, OnlyClientsWhoseUIContextMayEditRunToolEvents)
{
  // Client 40 has no UI context, 41 views, 42 edits, 43 debugs.
  _KmStreaming s;
  s.mInteractBudgetMs = 1e9;
  // Yields -1 for client 40, 0 for 41, 1 for 42 and 2 for 43; from 1 upwards tool events run.
  s.mClientPermission = [](uint64_t id) { return id == 40 ? -1 : int32_t(id) - 41; };
  std::vector<int64_t> ran;
  s.mInteractHandler = [&](int64_t client, const ClientInteractEvent&, int32_t, uint8_t*) {
    ran.push_back(client);
    return 0;
  };
  ke::test::LogCapture log;
  for (int round = 0; round < 2; ++round) {
    // Eight events go round the four clients, two for each. Per round 42 and 43 run twice and 40
    // and 41 are refused twice, so two rounds give eight runs and eight refusals.
    for (int k = 0; k < 8; ++k) {
      ClientInteractEvent e = Event(int16_t(k % 4), k, false);
      e.client_GID = 40 + k % 4;
      std::memcpy(s.mServerEvents.events[k], &e, 96);
    }
    s.mServerEvents.eventCount = 8;
    s.ExecuteClientInteracionEventsMessages();
  }
  EXPECT_EQ(ran, (std::vector<int64_t>{42, 43, 42, 43, 42, 43, 42, 43}));
  EXPECT_EQ(s.mInteractEventsRefused, 8u);
  EXPECT_EQ(s.mServerEvents.eventCount, 0u); // refused events do not wait for a later pass
  // One line per refused client, however many of its events came.
  EXPECT_EQ(Logged(log, "client 40 has no UI stream: its tool 0 event is refused"), 1u);
  EXPECT_EQ(Logged(log, "client 41 may only view: its tool 1 event is refused"), 1u);
  EXPECT_EQ(Logged(log, "is refused"), 2u);

  // A server that installed no lookup has no client with a UI context.
  s.mClientPermission = nullptr;
  ClientInteractEvent e = Event(1, 1, false);
  e.client_GID = 42;
  std::memcpy(s.mServerEvents.events[0], &e, 96);
  s.mServerEvents.eventCount = 1;
  s.ExecuteClientInteracionEventsMessages();
  EXPECT_EQ(ran.size(), 8u);
}

// The command record is 72 bytes: a bit mask from byte 8 and a time as a double at byte 64. 0x05
// sets bits 0 and 2, which are logged as the two groups looked for below.
TEST(StreamingCommands, CommandsReachTheContextAndBubblesTheRenderer)
{
  ServerSide side({7}, true);
  _KmStreaming& s = side.s;
  uint8_t commands[72] = {};
  commands[8] = 0x05; // commands 0 and 2
  const double time = 12.5;
  std::memcpy(commands + 64, &time, 8);
  kmtest::GLogCapture legacy;
  s.UseClientCommandsMessage(7, Frame(CLIENT_COMMANDS, 0, commands, 72).data());
  EXPECT_EQ(s.mCtxMessages[0].commands.time, 12.5);
  EXPECT_EQ(s.mCtxMessages[0].commands.mask[0], 0x05);
  EXPECT_NE(legacy.Text().find("{0->61}{2->63}"), std::string::npos);

  // Every message writes its set bits, the same state again included, as bare groups.
  for (int k = 0; k < 10; ++k) s.UseClientCommandsMessage(7, Frame(CLIENT_COMMANDS, 1 + k, commands, 72).data());
  EXPECT_EQ(legacy.Count("{0->61}{2->63}"), 11u);
  EXPECT_EQ(legacy.Count("commands: "), 0u);

  KERendVolume::PlayerBubble bubble{};
  bubble.count = 1;
  bubble.shapes[0].radius = 8192.0f;
  bubble.shapes[0].length = 1.0f;
  bubble.shapes[0].dir[0] = 1.0f;
  // The bubble travels as its 560 bytes in memory. The compressed form has to be unpacked to that
  // size before it reaches slot 0 of the renderer, which belongs to client 7's context.
  Bytes raw(560);
  std::memcpy(raw.data(), &bubble, 560);
  s.UsePlayerPriorityBubbleMessage(7, Compressed(PLAYER_LOD_PRIORITY_BUBBLE_COMPR, 1, raw).data());
  EXPECT_EQ(side.r->lodBubbles[0].count, 1);

  // On a participant without a server end the bubble is ignored with its warning.
  _KmStreaming client;
  legacy.Clear();
  client.UsePlayerPriorityBubbleMessage(-2, Frame(PLAYER_LOD_PRIORITY_BUBBLE, 0, raw.data(), 560).data());
  EXPECT_EQ(legacy.Count("Received a PLAYER_LOD_PRIORITY_BUBBLE message on client - why?\n"), 1u);
}

// ---- hostile frames

TEST(StreamingHostile, EachBadFrameIsDroppedWithItsLineAndStreamingGoesOn)
{
  const Bytes one = PosList({Pos(1)});
  Bytes shortRA(64, 0);
  // The sizes in an R-atom record stand at bytes 40 and 60 of its 64-byte header. shortRA declares
  // 1000 bytes of tsegm but ends with the header; badG has 80 - 64 = 16 bytes left and declares 17
  // of geometry, one too many.
  const uint32_t bigT = 1000;
  std::memcpy(shortRA.data() + 40, &bigT, 4);
  Bytes badG(80, 0);
  const uint32_t t = 0, bigG = 17;
  std::memcpy(badG.data() + 40, &t, 4);
  std::memcpy(badG.data() + 60, &bigG, 4);
  const Bytes events = Events(3, {Event(1, 1, false)});
  const uint8_t commands[40] = {};
  const uint8_t info[4] = {};
  Bytes overHint = Compressed(RA_REMOVE_COMPR_LIST, 0, one);
  {
    // A cap of 65536 positions allows 65536 * 24 bytes; this hint asks for one position more. The
    // frame is built anew around the same compressed data so that its check word fits the changed
    // header and the hint is the sole thing wrong.
    MsgHeader h;
    std::memcpy(&h, overHint.data(), 32);
    h.uncompr_data_size_hint = 65536u * 24u + 24u;
    overHint = Frame(RA_REMOVE_COMPR_LIST, 0, overHint.data() + 32, h.data_size, h.uncompr_data_size_hint);
  }
  const struct
  {
    const char* name;
    Bytes frame;
    const char* line;
  } cases[] = {
      {"unknown type", Frame(45, 0, nullptr, 0), "won't be handled - no branch takes care of it.\n"},
      {"debug text", Frame(DEBUG_TEXT_MESSAGE, 0, "x", 1), "DEBUG_TEXT_MESSAGE won't be handled"},
      {"zero hint", Frame(RA_ACTION_COMPR_LIST, 0, one.data(), 24, 0),
       "_KmStreaming::UseRASTActionMessage: Invalid message uncompressed size hint.\n"},
      {"zero hint entity info", Frame(REND_ENTITY_INFO_COMPR, 0, one.data(), 24, 0),
       "_KmStreaming::UseRendEntityInfoMessage: Invalid message uncompressed size hint.\n"},
      {"hint over the cap", overHint, "size hint out of range"},
      {"hint not the data's", Frame(RA_REMOVE_COMPR_LIST, 0, one.data(), 24, 24), "size hint differs"},
      {"short camera", Frame(CAMERA_INFO, 0, one.data(), 24, 24), "Camera info message too small"},
      {"short server info", Frame(INITIAL_SERVER_INFO, 0, info, 4), "message too short (4B)"},
      {"T past the data", Frame(RA_UNCOMPR_DATA, 0, shortRA.data(), 64), "tsegm size past the data"},
      {"G past the data", Frame(RA_UNCOMPR_DATA, 0, badG.data(), 80), "geometry size past the data"},
      {"short R-atom record", Frame(RA_UNCOMPR_DATA, 0, one.data(), 24), "R-atom record too short"},
      {"short entity property", Frame(REND_ENTITY_TRANSF, 0, one.data(), 24), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLoader& loader = FreshLoader();
    _KmStreaming s;
    s.mCollectRenderLists = 1;
    // The bad frame takes index 0, ahead of two FRAME_COMPLETED messages with a good render list
    // between them. The list has to be applied as if nothing had happened, giving the one item
    // with x = 9.
    Store(c.frame);
    const Bytes good = PosList({Pos(9)});
    Store(Frame(FRAME_COMPLETED, 1, good.data(), 24));
    Store(Frame(RA_RENDER_LIST, 2, good.data(), 24));
    Store(Frame(FRAME_COMPLETED, 3, good.data(), 24));
    kmtest::GLogCapture legacy;
    ke::test::LogCapture log;
    s.IngestAccumulatedMessages(false, 0);
    if (c.line) { EXPECT_TRUE(legacy.Count(c.line) == 1 || Logged(log, c.line) == 1) << legacy.Text(); }
    // The bad frame's record is released along with the good ones; a dropped message that kept its
    // record would take up room in the loader for good.
    EXPECT_EQ(loader.RecordsInUse(), 0u);
    ASSERT_EQ(s.rast_to_render_arr[0].count, 1u);
    EXPECT_EQ(s.rast_to_render_arr[0].items[0].x, 9);
  }

  // On the server: short commands and a lying event count.
  ServerSide side({7});
  kmtest::GLogCapture legacy;
  ke::test::LogCapture log;
  side.s.UseClientCommandsMessage(7, Frame(CLIENT_COMMANDS, 0, commands, 40).data());
  EXPECT_EQ(Logged(log, "UseClientCommandsMessage: message too short (40B of 72B)"), 1u);
  side.s.UseClientInteracionEventsMessage(7, Frame(INTERACTION_COMMANDS, 1, events.data(), uint32_t(events.size())).data());
  EXPECT_EQ(side.s.mServerEvents.eventCount, 1u);
  side.s.UsePlayerPriorityBubbleMessage(7, Frame(PLAYER_LOD_PRIORITY_BUBBLE, 2, commands, 40).data());
  EXPECT_EQ(Logged(log, "UsePlayerPriorityBubbleMessage: message too short (40B of 560B)"), 1u);
  side.s.UsePlayerPriorityBubbleMessage(7, Frame(PLAYER_LOD_PRIORITY_BUBBLE_COMPR, 3, commands, 40, 0).data());
  EXPECT_EQ(legacy.Count("UsePlayerPriorityBubbleMessage: Invalid message uncompressed size hint.\n"), 1u);
}

TEST(StreamingHostile, TunnelMessagesNeedTheirWholeFrame)
{
  _KmStreaming s;
  s.mCollectRenderLists = 1;
  const Bytes list = PosList({Pos(4)});
  const Bytes frame = Frame(RA_RENDER_LIST, 0, list.data(), 24);
  // Builds a tunnel message: marker, two zero fields, the message type, the declared frame size
  // and then the frame's bytes. declared and carried are separate so that the size field can
  // disagree with what follows.
  auto tunnel = [&](uint32_t declared, size_t carried) {
    ke::XFile m;
    m.Write(kTunnelMarker);
    m.Write(uint32_t(0));
    m.Write(uint64_t(0));
    m.Write(int32_t(RA_RENDER_LIST));
    m.Write(declared);
    m.WriteRaw(frame.data(), carried);
    return m;
  };
  const struct
  {
    const char* name;
    ke::XFile message;
    bool applied;
  } cases[] = {
      {"whole", tunnel(uint32_t(frame.size()), frame.size()), true},
      {"size past the message", tunnel(0x7FFFFFFF, frame.size()), false},
      {"cut frame", tunnel(uint32_t(frame.size()), frame.size() - 4), false},
      {"size 0", tunnel(0, 0), false},
      {"short header", ke::XFile("abc", 3), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ke::test::LogCapture log;
    s.rast_to_render_arr[0].Clear();
    ke::XFile m = c.message;
    EXPECT_EQ(s.IngestTunnelMessage(m), c.applied);
    EXPECT_EQ(s.rast_to_render_arr[0].count, c.applied ? 1u : 0u);
  }
  // One case declares 0x7FFFFFFF bytes, almost 2 GiB. The buffer has to stay below 1 << 22 bytes,
  // 4 MiB, so the declared size must be held against the message's real length before room is made
  // for it.
  EXPECT_LT(s.mTunnelBuff.capacity * 8, uint64_t(1) << 22); // never sized by the lying field
}

// ---- ingestion

TEST(StreamingIngest, RenderDataWaitsForItsFrameAndOldRenderListsGoUnread)
{
  // S and L below are the FRAME_COMPLETED messages with index 1 and 4. A pass goes by index, not
  // by arrival: render data between the two is applied, older data is dropped and newer messages
  // wait. So x = 12 comes from the render list and 13 from the action list, while indices 5 and 6
  // remain as the two records in use.
  MessageLoader& loader = FreshLoader();
  _KmStreaming s;
  s.mCollectRenderLists = 1;
  const Bytes blank = PosList({_RAtomPos()});
  const Bytes cam = Camera(400.0f);
  // Arrival order differs from the senders' order.
  Store(Frame(FRAME_COMPLETED, 4, blank.data(), 24));
  Store(Frame(RA_RENDER_LIST, 0, PosList({Pos(10)}).data(), 24));          // before S: released unread
  Store(Frame(RA_ACTION_LIST, 0, Actions({{Pos(11), 10}}).data(), 32));    // before S: already rendered
  Store(Frame(FRAME_COMPLETED, 1, blank.data(), 24));                     // S
  Store(Frame(RA_RENDER_LIST, 2, PosList({Pos(12)}).data(), 24));         // applied
  Store(Frame(RA_ACTION_LIST, 3, Actions({{Pos(13), 10}}).data(), 32));   // applied
  Store(Frame(RA_RENDER_LIST, 5, PosList({Pos(14)}).data(), 24));         // after L: not looked at
  Store(Frame(CAMERA_INFO, 6, cam.data(), 152, 152));                     // after L: not looked at
  s.IngestAccumulatedMessages(false, 777);
  ASSERT_EQ(s.rast_to_render_arr[0].count, 2u);
  EXPECT_EQ(s.rast_to_render_arr[0].items[0].x, 12);
  EXPECT_EQ(s.rast_to_render_arr[0].items[1].x, 13);
  EXPECT_EQ(loader.RecordsInUse(), 2u);
  EXPECT_EQ(s.mLastCamera.receiveStamp, -1);
  EXPECT_EQ(s.mDataStats.sortCalls, 1);
  EXPECT_EQ(s.mDataStats.sortLastMsgs, 8);

  // Without a FRAME_COMPLETED: render data stays, the camera is applied at once.
  s.IngestAccumulatedMessages(false, 888);
  EXPECT_EQ(loader.RecordsInUse(), 1u);
  EXPECT_EQ(s.mLastCamera.receiveStamp, 888);
  EXPECT_EQ(s.rast_to_render_arr[0].count, 2u);
  loader.ReleaseAll();
}

TEST(StreamingIngest, ServerAppliesClientTransformsAtOnceAndMarksBadIndices)
{
  MessageLoader& loader = FreshLoader();
  ServerSide side({7, 8}, true);
  KERendVolume::_KEVVRenderer& r = *side.r;
  const int32_t source = r.AllocSource();
  r.SetSource(source, 0, nullptr, 0, 0, {{0, 0, 0}, {1, 1, 1}});
  const int32_t e = r.CreateEntity(source, 16);
  r.GetEntity(e)->mOwnerId = 7;
  r.GetEntity(e)->mRenderFlags |= 8;
  // A client-owned entity's transform arrives; the frame names the other client.
  uint8_t rec[76] = {};
  const uint32_t id = uint32_t(e);
  std::memcpy(rec, &id, 4);
  _KmTransform t;
  TMatrix4<float> m;
  m(3, 0) = 8192.0f * 5;
  t.SetMatrix(8, m);
  std::memcpy(rec + 4, &t, 72);
  r.serverStreaming = 1;
  Store(Frame(REND_ENTITY_TRANSF, 0, rec, 76), 8);
  // The last argument, 2, is the index status given to this message when it is loaded. Ingestion
  // carries it over to client 7's msgIdxStatus and marks the client for disconnection; client 8,
  // whose frame had no such status, is left alone.
  Store(Frame(PING, 0, nullptr, 0), 7, 2);
  side.s.IngestAccumulatedMessages(true, 0);
  EXPECT_EQ(loader.RecordsInUse(), 0u);
  EXPECT_EQ(side.s.mDataStats.recvMsgs, 1);
  // The renderer's owner check sees the loader's sender, not the transform's id.
  EXPECT_EQ(r.GetEntity(e)->mTransformRec.xf.m(3, 0), 0.0f);
  // The same record, now from the owner, client 7: this time the translation of 5 * 8192 units,
  // five metres, reaches the entity.
  Store(Frame(REND_ENTITY_TRANSF, 1, rec, 76), 7);
  side.s.IngestAccumulatedMessages(true, 0);
  EXPECT_EQ(r.GetEntity(e)->mTransformRec.xf.m(3, 0), 8192.0f * 5);
  EXPECT_EQ(side.s.mClients[0].markedForDisconnection, 1);
  EXPECT_EQ(side.s.mClients[0].msgIdxStatus, 2u);
  EXPECT_EQ(side.s.mClients[1].markedForDisconnection, 0);
  side.s.DisconnectMessedupClients();
  ASSERT_EQ(side.server.disconnects.size(), 1u);
  EXPECT_EQ(side.server.disconnects[0],
            (std::pair<uint64_t, std::string>(7, "Disconnected due to messed up message indices, status=BAD_FIRST_INDEX")));
  // The recording server keeps client 7 in ids, so a second call would disconnect it again if the
  // first hadn't used up the mark.
  side.s.DisconnectMessedupClients(); // once per mark
  EXPECT_EQ(side.server.disconnects.size(), 1u);
}

TEST(StreamingIngest, UnhandledTypesWarnAtTheFirstAndEveryHundredth)
{
  MessageLoader& loader = FreshLoader();
  _KmStreaming s;
  kmtest::GLogCapture legacy;
  for (int k = 0; k < 101; ++k) Store(Frame(PING_RETURN, k, nullptr, 0));
  s.IngestAccumulatedMessages(false, 0);
  EXPECT_EQ(loader.RecordsInUse(), 0u);
  EXPECT_EQ(legacy.Count("This (recently added?) message of type PING_RETURN won't be handled"), 2u);
}

// ---- R-atoms, sources, entities

TEST(StreamingRAtoms, SmallRecordsGoRawAndOneCompressionServesTwoClients)
{
  // 127 bytes go out raw, with a hint of 0 as nothing has to be unpacked; 4096 bytes are
  // compressed and the hint carries the raw size. With two clients the second send finds the first
  // one's result in the cache, hence one compression and one hit.
  ServerSide side({7, 8});
  _KmStreaming& s = side.s;
  const _RAtomPos p = Pos(5);
  Bytes record(127, 0);
  ASSERT_GT(s.SendRAtomRecord(0, p, record.data(), 127, 5, nullptr), 0);
  std::vector<MsgHeader> h = side.server.HeadersTo(7);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].msg_type, RA_UNCOMPR_DATA);
  EXPECT_EQ(h[0].uncompr_data_size_hint, 0u);
  EXPECT_EQ(s.mRACompressions, 0u);

  s.compressedRACache.Reset();
  record.assign(4096, 0);
  const _RAtomPos q = Pos(6);
  s.SendRAtomRecord(0, q, record.data(), 4096, 5, nullptr);
  s.SendRAtomRecord(1, q, record.data(), 4096, 5, nullptr);
  EXPECT_EQ(s.mRACompressions, 1u);
  const MsgHeader a = side.server.HeadersTo(7).back(), b = side.server.HeadersTo(8).back();
  EXPECT_EQ(a.msg_type, RA_COMPR_DATA);
  EXPECT_EQ(b.msg_type, RA_COMPR_DATA);
  EXPECT_EQ(a.data_size, b.data_size);
  EXPECT_EQ(b.uncompr_data_size_hint, 4096u);
  EXPECT_EQ(s.mRACacheStats[0], 1u); // one hit
  // After a reset the same position and bytes are compressed again. The cache must not outlive its
  // frame, or data from an earlier frame could be sent for a position whose content has changed.
  s.compressedRACache.Reset();        // the next frame
  s.SendRAtomRecord(1, q, record.data(), 4096, 5, nullptr);
  EXPECT_EQ(s.mRACompressions, 2u);

  // One live client: the cache is not used.
  ServerSide alone({9});
  alone.s.SendRAtomRecord(0, q, record.data(), 4096, 5, nullptr);
  alone.s.SendRAtomRecord(0, q, record.data(), 4096, 5, nullptr);
  EXPECT_EQ(alone.s.mRACompressions, 2u);
}

TEST(StreamingRAtoms, TheDrainBatchesRunsAndPunchThroughGoesAhead)
{
  ServerSide side({7}, true);
  _KmStreaming& s = side.s;
  KERendVolume::_ClientStreamRec& q = side.r->streaming.clients[0];
  ASSERT_TRUE(q.IsLive());
  // 1243 is one more than a message holds: 1242 records of 32 bytes are 39744, and the last one
  // has to go into a second message. The kinds that follow are two normal transforms, 5, around
  // one punch-through transform, 6, then an unknown kind 16 and the frame's end.
  for (uint32_t k = 0; k < 1243; ++k) q.Append(KERendVolume::SOURCE_INFO)->source.sourceIdx = k;
  for (uint32_t kind : {5u, 6u, 5u}) q.Append(kind)->transform.transform.SetIdentity();
  q.Append(16);
  q.Append(KERendVolume::FRAME_COMPLETED);
  // Sends the kind 6 action ahead of everything queued before it. The drain below must not send it
  // again, which is why it finds just two transforms.
  s.SendPunchThroughEntityProps(0, false);
  std::vector<MsgHeader> h = side.server.HeadersTo(7);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].msg_type == REND_ENTITY_TRANSF_PT || h[0].msg_type == REND_ENTITY_TRANSF_PT_COMPR);
  side.server.sent.clear();
  kmtest::GLogCapture legacy;
  s.SendKEVVStuff(0);
  // The unknown kind costs one error line and is skipped; the FRAME_COMPLETED behind it still goes
  // out and the queue ends empty.
  EXPECT_EQ(legacy.Count("Error: _KmStreaming::SendKEVVStuff: Unknown action to be done/sent to client.\n"), 1u);
  EXPECT_EQ(q.actions.count, 0u);
  h = side.server.HeadersTo(7);
  std::vector<int32_t> types;
  for (const MsgHeader& m : h) types.push_back(m.msg_type);
  // 1242 sources in one message, the 1243rd in the next; two normal transforms; the frame end.
  ASSERT_EQ(types.size(), 5u);
  EXPECT_TRUE(types[0] == REND_SOURCE_INFO || types[0] == REND_SOURCE_INFO_COMPR);
  EXPECT_EQ(h[0].uncompr_data_size_hint, 1242u * 32u);
  EXPECT_EQ(h[1].uncompr_data_size_hint, 32u);
  for (int k : {2, 3}) EXPECT_TRUE(types[k] == REND_ENTITY_TRANSF || types[k] == REND_ENTITY_TRANSF_COMPR);
  EXPECT_EQ(types[4], FRAME_COMPLETED);
  // 32 bytes of header, one 24-byte position and the 4-byte check word make 60.
  EXPECT_EQ(side.server.sent.back().second.size(), 60u);
}

TEST(StreamingEntities, EntityAndSourceRecordsRoundTripThroughTheTranslationMaps)
{
  ServerSide side({7}, true);
  KERendVolume::_ClientStreamRec& q = side.r->streaming.clients[0];
  // The source is queued before the entity that names it by server index 30, so the client already
  // has it mapped when the entity arrives.
  KERendVolume::StreamAction* src = q.Append(KERendVolume::SOURCE_INFO);
  src->source.sdpOffset = 13;
  src->source.mSdpMin = 2;
  src->source.mSdpMax = 9;
  src->source.aabb = {{0, 0, 0}, {64, 64, 64}};
  src->source.sourceIdx = 30;
  KERendVolume::StreamAction* ent = q.Append(KERendVolume::ENTITY_INFO);
  ent->entity.flags = 3 | (15 << 2);
  ent->entity.sdpOffset = 13;
  ent->entity.rootSdp = 18;
  ent->entity.detail = -37;
  ent->entity.globalColorTint = 0xAABBCCDD;
  ent->entity.aabb = {{1, 2, 3}, {40, 50, 60}};
  for (int i = 0; i < 20; ++i) ent->entity.lightOccluder[i] = uint8_t(i + 1);
  ent->entity.sourceIdx = 30;
  ent->entity.entityIdx = 500;
  side.s.SendKEVVStuff(0);
  const auto& sent = side.server.sent;
  ASSERT_GE(sent.size(), 2u);

  _KmStreaming client;
  KERendVolume::_KEVVRenderer cr;
  cr.clientStreaming = 1;
  client.SetRenderer(&cr);
  for (size_t k = 0; k < 2; ++k) {
    const std::string& f = sent[k].second;
    ASSERT_TRUE(_KmStreaming::CheckArrivedFrame(f.data(), f.size()));
    client.UseKEVVMessage(-2, reinterpret_cast<const uint8_t*>(f.data()), false);
  }
  // Server indices 30 and 500 mean nothing in the client's own tables; the maps give the local
  // indices, and the entity must point at the local source, cs, instead of 30.
  const int32_t cs = cr.streaming.sourceMap.GetClientIdx(30);
  ASSERT_GE(cs, 0);
  ASSERT_NE(cr.GetSource(cs), nullptr);
  EXPECT_NE(cr.GetSource(cs)->rAtomStream, nullptr);
  const int32_t ce = cr.streaming.entityMap.GetClientIdx(500);
  ASSERT_GE(ce, 0);
  const KERendVolume::_Entity* E = cr.GetEntity(ce);
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->mSourceId, cs);
  EXPECT_EQ(E->mGlobalColorTint, 0xAABBCCDDu);

  // Removal through the maps; an unknown server id is reported and ignored.
  kmtest::GLogCapture legacy;
  EXPECT_EQ(client.RemoveClientKEVVRendEntity(500), 0);
  // The removal also clears the map entry, which is why a second one for the same server index
  // finds nothing and returns -1.
  EXPECT_EQ(cr.streaming.entityMap.GetClientIdx(500), -1);
  EXPECT_EQ(client.RemoveClientKEVVRendEntity(500), -1);
  EXPECT_EQ(legacy.Count("server entity #500 doesn't seem to have a client-side counterpart!\n"), 1u);
  EXPECT_EQ(client.RemoveClientKEVVRendSource(30), 0);
  EXPECT_EQ(client.RemoveClientKEVVRendSource(30), -1);
}

TEST(StreamingEntities, UnmappedOwnEntitiesAreReportedAtGrowingGaps)
{
  _KmStreaming s;
  KERendVolume::_KEVVRenderer r;
  s.SetRenderer(&r);
  // Local client 0 owns the entity, so its transforms are due to be sent, but the entity was made
  // here and has no server index in the map. That is the failure whose log line is being paced.
  r.localClientId = 0;
  const int32_t source = r.AllocSource();
  r.SetSource(source, 0, nullptr, 0, 0, {{0, 0, 0}, {1, 1, 1}});
  const int32_t e = r.CreateEntity(source, 16);
  r.GetEntity(e)->mOwnerId = 0;
  s.mTransformByteRate = 0.0;
  ke::test::LogCapture log;
  const int64_t at[] = {0, 1000000, 2000000, 4000000, 6999999, 7000000, 10000000};
  for (int64_t t : at) {
    s.mNowOverride = t;
    // The pending bits are set again before each call, so each of the seven calls has something to
    // send; three lines then show that time, not missing work, held back the others.
    r.GetEntity(e)->mTransformPendingMask = ~uint64_t(0);
    s.SendClientObjsTransforms();
  }
  // At 0, then 2 s after (2 s), then 3 s after (5 s would be; 7 s), then 4 s after (11 s: not yet).
  EXPECT_EQ(Logged(log, "Failed to map client entity #" + std::to_string(e) + " to server entity"), 3u);
}

// The server's render flags are logged to the process log only.
TEST(StreamingEntities, ServerInfoSetsTheRenderFlagsWithLoggerLinesOnly)
{
  _KmStreaming s;
  KERendVolume::_KEVVRenderer r;
  s.SetRenderer(&r);
  KERendVolume::_KmRendVScene& rv = KERendVolume::RenderContext();
  // Both modes are saved because the render context outlives the test. They are set to 0xFFFFFFFF
  // first, so the 1 from the message is a change and can't be mistaken for a value that was
  // already there.
  const uint32_t saved[2] = {rv.pbrMode.load(), rv.raGroupingMode.load()};
  rv.pbrMode = 0xFFFFFFFFu;
  rv.raGroupingMode = 0xFFFFFFFFu;
  r.pbrFlag = 0xFFFFFFFFu;
  kmtest::GLogCapture legacy;
  kmtest::ProcessLogCapture log;
  const uint32_t info[2] = {1, 0};
  s.UseInitialServerInfoMessage(info, sizeof info);
  EXPECT_EQ(rv.pbrMode.load(), 1u);
  EXPECT_TRUE(log.Contains("_KmStreaming::UseInitialServerInfoMessage: Setting rv PBR mode to 1"));
  EXPECT_EQ(legacy.Count("Setting rv PBR mode"), 0u);
  rv.pbrMode = saved[0];
  rv.raGroupingMode = saved[1];
}

// ---- client health

TEST(StreamingHealth, SilentStallingClientsAreDisconnectedPastTheirTimeOut)
{
  // A client goes when its silence beyond the 50 ms threshold exceeds its limit: 10050001 - 50000
  // = 10000001 us is over 10 s, while 10050000 leaves exactly 10 s and isn't. A lone client is
  // given 60 s although its own time-out says 10, and a time-out of 0 turns the check off.
  const struct
  {
    const char* name;
    std::vector<uint64_t> ids;
    int64_t silenceUs; // time since the last camera; the jam threshold is 50 ms
    float timeout;
    bool disconnected;
  } cases[] = {
      {"two clients, 10.05 s", {7, 8}, 10050001, 10.0f, true},
      {"two clients, 10.05 s exactly", {7, 8}, 10050000, 10.0f, false},
      {"one client, 30 s", {7}, 30000000, 10.0f, false},
      {"one client, 60.05 s", {7}, 60050001, 10.0f, true},
      {"policy off", {7, 8}, 100000000, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSide side(c.ids);
    _KmStreaming::ClientCtx& ctx = side.s.mClients[0];
    ctx.unresponsiveTimeouts[0] = c.timeout;
    ctx.record.silence.Update(c.silenceUs, 0, ctx.record.params);
    ctx.record.senderState = FlowControl::STALLING;
    side.s.DisconnectUnresponsiveClients(uint32_t(c.ids.size()));
    ASSERT_EQ(side.server.disconnects.size(), c.disconnected ? 1u : 0u);
    if (c.disconnected) {
      EXPECT_EQ(side.server.disconnects[0].second, "Disconnected due to inactivity - did you tab away?");
    }
  }
}

// The jam report counts the clients whose camera records have not come for longer than the
// silence jam threshold. A peer that keeps up sends one each frame, however unevenly its
// frames come, and is never counted, even while the receiver's own frames are uneven too
// and the peer's records are slowed (it was told of a jam); one that stops is counted.
TEST(StreamingHealth, OnlyAPeerThatStopsIsReportedAsJamming)
{
  MessageLoader& loader = FreshLoader();
  ServerSide peer({9}); // paces its records to a receiver that reported a jam
  FlowControl::ConnectionRecord& paced = peer.s.mClients[0].record;
  paced.senderState = FlowControl::JAMMING;
  paced.senderFraction = 0.9f; // records about 37 ms apart
  ServerSide receiver({7});
  const Bytes cam = Camera(400.0f);
  const int64_t peerGaps[] = {20000, 45000, 25000, 42000, 18000, 47000, 30000};   // about 30 a second
  const int64_t receiverGaps[] = {33000, 16000, 41000, 28000, 36000};
  kmtest::GLogCapture legacy;
  const std::string jamLine = "It seems that 1 clients' connections are jamming and 0 clients seem to be stalling\n";
  int64_t nextPass = 1000000, t = 1000000, lastRecord = -1, index = 0;
  const int64_t stop = 4000000;
  uint32_t jammingFrames = 0, stallingFrames = 0, k = 0, j = 0;
  while (t < stop + 300000) {
    t += receiverGaps[k++ % std::size(receiverGaps)];
    // Catches up with the peer: its passes up to the receiver's time t are run, and the records
    // they send are stored before the receiver looks. Passes end at stop, 4 s, and the receiver
    // runs for another 0.3 s to notice the silence.
    for (; nextPass <= t && nextPass < stop; nextPass += peerGaps[j++ % std::size(peerGaps)]) {
      peer.s.mNowOverride = nextPass;
      peer.server.sent.clear();
      ASSERT_EQ(peer.s.SendCameraInfo({}), 0);
      // The pacing may hold a record back; index and lastRecord move on with sent records only, so
      // the receiver sees no hole in the numbering.
      if (peer.server.sent.empty()) continue;
      // The peer calls its own client 9, but to the receiver these records come from its client 7,
      // so they are stored under that id.
      Store(Frame(CAMERA_INFO, index++, cam.data(), 152, 152), 7);
      lastRecord = nextPass;
    }
    receiver.s.mNowOverride = t;
    receiver.s.IngestAccumulatedMessages(true, t);
    receiver.s.UpdateFlowControlOnServer(t);
    const FlowControl::SilenceControl& silence = receiver.s.mClients[0].record.silence;
    if (t < stop) {
      ASSERT_EQ(receiver.s.mFlowSummary.jamming + receiver.s.mFlowSummary.stalling, 0u)
          << "at " << t << ": silent for " << silence.silence << " us";
      continue;
    }
    jammingFrames += receiver.s.mFlowSummary.jamming;
    stallingFrames += receiver.s.mFlowSummary.stalling;
    const int64_t quiet = t - lastRecord;
    // Nothing is asserted up to 60 ms or from 190 to 210 ms of quiet. Those margins lie around the
    // changes of state, so the exact frame on which a change happens doesn't decide the test.
    if (quiet > 60000 && quiet < 190000) { EXPECT_EQ(silence.state, FlowControl::JAMMING) << quiet; }
    if (quiet > 210000) { EXPECT_EQ(silence.state, FlowControl::STALLING) << quiet; }
  }
  EXPECT_GT(index, 80) << "the peer's records went out";
  EXPECT_GT(jammingFrames, 0u);
  EXPECT_GT(stallingFrames, 0u);
  EXPECT_EQ(legacy.Count(jamLine), 1u) << legacy.Text();
  EXPECT_TRUE(receiver.server.disconnects.empty()) << "a single client has 60 s";
  loader.ReleaseAll();
}

// ---- diagnostics

TEST(StreamingDiagnostics, StartUpChecksAndTheFlowLine)
{
  _KmStreaming s;
  kmtest::GLogCapture legacy;
  // Creation counts as time 0 here, so the override is the object's age: 3000.000 ms still passes
  // as normal, while 3000.100 ms is reported as an anomaly.
  s.mNowOverride = 3000000;
  s.DebugEvalCtorToInitTime("P: ");
  EXPECT_EQ(legacy.Count("P: km_streaming object initialized 3000.000ms after it was created\n"), 1u);
  s.mNowOverride = 3000100;
  s.DebugEvalCtorToInitTime("P: ");
  EXPECT_EQ(legacy.Count("P: Possible anomaly - km_streaming object initialized 3000.100ms after it was created\n"), 1u);
  s.mNowOverride = 5000100;
  s.DebugEvalCtorToFrameTime("F: ");
  EXPECT_EQ(legacy.Count("F: Possible anomaly - first frame started 5000.100ms after km_streaming was created\n"), 1u);

  s.mClients[2].gid = 11;
  FlowControl::DataVolumeControl& v = s.mClients[2].record.dataVolume;
  // The client is 2 MB in debt at 1 MB a second, so it has to wait 2.000 s; the summary line shows
  // both figures.
  v.credit = -2000000;
  v.limit = 1000000;
  legacy.Clear();
  s.DebugPrintClientsFlowControlSummary(2);
  EXPECT_EQ(legacy.Count("  #2/GID=11"), 1u);
  EXPECT_EQ(legacy.Count("(cap=-2.000MB->2.000s@"), 1u) << legacy.Text();
  {
    // Red: more than 0.4 s to wait.
    static std::string coloured;
    coloured.clear();
    const TLogConsoleWriter old = gLog.mConsoleWriter;
    // coloured is static so that the lambda can use it without a capture and still be assigned as
    // the console writer. It is emptied first, as it would keep text from an earlier run, and the
    // old writer is put back before anything is checked.
    gLog.mConsoleWriter = [](const char* text) {
      if (gLog.mAttr == KM_ATTR_RED) coloured += text;
    };
    s.DebugPrintClientsFlowControlSummary(2);
    gLog.mConsoleWriter = old;
    EXPECT_NE(coloured.find(" data vol=N_S (cap=-2.000MB->2.000s@"), std::string::npos) << coloured;
  }

  // A type threshold of 0 lists every type that has bytes, and only those.
  FlowControl::ConnectionRecord& r = s.mClients[2].record;
  // The sizes are 300 and 5000 bytes: 5000 / 1024 = 4.88 and 300 / 1024 = 0.29, the figures
  // expected below. A threshold of 1000 then hides the 300-byte type and keeps the other.
  r.OnMessageSent(0, 0, 1000, 300, CAMERA_INFO);
  r.OnMessageSent(0, 1, 2000, 5000, RA_COMPR_DATA);
  legacy.Clear();
  s.DebugPrintDataStats(2, false, 0);
  EXPECT_EQ(legacy.Count(" sent-per-type[MB]: CAMERA_INFO:0.0/1 RA_COMPR_DATA:0.0/1 \n"), 1u) << legacy.Text();
  // Each message on its own, newest first, not the 100 ms interval both fall into.
  EXPECT_EQ(legacy.Count(" sent-messages[KB]: 4.88 0.29 \n"), 1u) << legacy.Text();
  legacy.Clear();
  s.DebugPrintDataStats(2, false, 1000);
  EXPECT_EQ(legacy.Count(" sent-per-type[MB]: RA_COMPR_DATA:0.0/1 \n"), 1u) << legacy.Text();
}

TEST(StreamingDiagnostics, TheFlowSummaryComesAtMostTwicePerFourSeconds)
{
  ServerSide side({7});
  side.s.mFlowVerbosity = 100; // the summary's own interval is then 1 ms
  side.s.mClients[0].lastCameraTime = 0; // silent from the start: stalling
  kmtest::GLogCapture legacy;
  const std::string line = "It seems that 0 clients' connections are jamming and 1 clients seem to be stalling\n";
  // Forty calls, 100 ms apart, from 1.0 to 4.9 s fall within one window of four seconds and give
  // two lines. The call at 5.0 s opens the next window, so it and the two after it bring two more.
  for (int64_t t = 1000000; t < 5000000; t += 100000) {
    side.s.mNowOverride = t;
    side.s.UpdateFlowControlOnServer(t);
  }
  EXPECT_EQ(legacy.Count(line), 2u);
  // The window restarts at the first call 4 s after its start.
  for (int64_t t = 5000000; t < 5300000; t += 100000) {
    side.s.mNowOverride = t;
    side.s.UpdateFlowControlOnServer(t);
  }
  EXPECT_EQ(legacy.Count(line), 4u);
  EXPECT_TRUE(side.server.disconnects.empty()) << "a single client has 60 s";
}

TEST(StreamingDiagnostics, StatisticsWithoutSortCallsAndTheMemoryEntries)
{
  _KmStreaming s;
  kmtest::GLogCapture legacy;
  // sortCalls is 0, so an average has no divisor: the printed statistics say N/A and the published
  // value is 0. The default of -1 in GetValue tells a published 0 from a value that isn't there.
  _KmStreaming::DataStats stats;
  stats.recvMsgs = 1234567;
  s.DebugPrintStats(stats, true);
  EXPECT_EQ(legacy.Count("ops average:N/A\n"), 2u);
  EXPECT_EQ(legacy.Count("RECV: msgs:1,234,567"), 1u);
  s.DebugPublishStats(stats);
  EXPECT_EQ(ke::KELog::GetValue("kmStreaming/MSG SORT/ops average", -1.0f), 0.0f);
  EXPECT_EQ(ke::KELog::GetValue("kmStreaming/RECV/msgs:", -1.0f), 1234567.0f);

  std::vector<MemoryEntry> list;
  s.GetMemoryUsage(&list);
  std::vector<std::string> names;
  for (const MemoryEntry& e : list) names.push_back(e.name);
  for (const char* n : {"km_streaming.msg_ordering_arr", "km_streaming.rast_to_render_arr",
                        "km_streaming.mMessageLoader.chunk_man"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST(StreamingRAtoms, DataRecordStoredOnTheClientSendsBackTheSameBytes)
{
  // A client renderer with a received source (its coder) and entity 500 of the server.
  KERendVolume::_KEVVRenderer cr;
  cr.clientStreaming = 1;
  _KmStreaming client;
  client.SetRenderer(&cr);
  const KmAabbI box{{0, 0, 0}, {64, 64, 64}};
  // The client first gets the source, then the entity that refers to it by server index 30; after
  // that a record for entity 500 can find its coder.
  const int32_t cs = client.InitGPUClientSource(30, box, 0, -1);
  ASSERT_GE(cs, 0);
  // The coder's link: mode 17, full time ranges, user byte 255, timed by change every 40 ms.
  const KERendVolume::_StreamRec* coder = cr.GetSource(cs)->rAtomStream;
  ASSERT_NE(coder, nullptr);
  ASSERT_EQ(coder->fileCount, 1u);
  const auto& link = coder->files[0];
  EXPECT_EQ(link.mode, uint32_t(KERendVolume::STREAM_LINK));
  EXPECT_EQ(link.flags, 2u);
  EXPECT_EQ(link.userByte, 255);
  EXPECT_EQ(link.timingMode, uint32_t(KERendVolume::TIMING_BY_CHANGE));
  EXPECT_EQ(link.frameDurationUs, 40000u);
  EXPECT_EQ(cr.streamTiming.timingMode, uint32_t(KERendVolume::TIMING_BY_CHANGE));
  EXPECT_EQ(cr.streamTiming.frameDurationUs, 40000u);
  KERendVolume::EntityInfoRecord info{};
  info.flags = 1;
  info.sdpOffset = 13;
  info.rootSdp = 18;
  info.aabb = box;
  info.sourceIdx = 30;
  info.entityIdx = 500;
  ASSERT_GE(cr.ReceiveEntity(-1, info), 0);
  const int32_t ce = cr.streaming.entityMap.GetClientIdx(500);
  ASSERT_GE(ce, 0);

  // One 32 x 32 tsegm of 8-bit samples and one gchunk of three 8-byte gelms (room for four).
  uint8_t th[16] = {}, gh[16] = {};
  th[0] = th[1] = 32;
  th[2] = 1;
  th[4] = 8;
  // T is 32 * 32 samples of one byte, 1024. G is one chunk with room for 4 gelms of 8 bytes, 32;
  // the three gelms in use fill 24 and the last 8 bytes stay zero.
  const uint32_t T = 1024, G = 32;
  std::memcpy(th + 12, &T, 4);
  gh[0] = 1;  // chunks
  gh[2] = 4;  // per chunk
  gh[4] = 3;  // gelms
  gh[6] = 8;  // gelm bytes
  gh[8] = 1;  // a 1-bit field at 0
  gh[10] = 1; // and another
  Bytes tsegm(T), geom(G, 0);
  for (uint32_t i = 0; i < T; ++i) tsegm[i] = uint8_t(i * 7);
  for (uint32_t i = 0; i < 24; ++i) geom[i] = uint8_t(i + 1);
  _RAtomPos p = Pos(5, 500);
  StreamBuffer record;
  const int64_t size = client.BuildRAtomRecord(p, 0x0003, th, tsegm.data(), T, gh, geom.data(), G, record);
  ASSERT_EQ(size, 64 + 1024 + 32);
  const Bytes wire = Frame(RA_UNCOMPR_DATA, 0, record.data, uint32_t(size));
  {
    // The first new state names its encoding, the first replaced one gets the note; once.
    kmtest::GLogCapture legacy;
    // The first call makes a new state, the second replaces it, and the third replaces it again
    // without a further line.
    ASSERT_EQ(client.UseRAGeometryDataMessage(wire.data()), 0);
    ASSERT_EQ(client.UseRAGeometryDataMessage(wire.data()), 0);
    ASSERT_EQ(client.UseRAGeometryDataMessage(wire.data()), 0);
    EXPECT_EQ(legacy.Count("_KmStreaming::UseRAGeometryDataMessage: RAST gelms sibIdx encoding: BlockEncoding::"), 1u);
    EXPECT_EQ(legacy.Count("Ignore the following Note (applies to server, not client): "), 1u);
  }

  // The same renderer as a server: the entity's coder now holds the state.
  RecordingServer server;
  _KmStreaming host;
  host.SetRenderer(&cr);
  host.CreateServer(&server);
  server.ids = {7};
  host.UpdateClientsRecordsOnServer(0);
  server.sent.clear();
  _RAtomPos local = p;
  // The renderer knows the entity by its local index ce, not by the server's 500, so the position
  // has to be translated before the state can be found.
  local.entityId = uint16_t(ce);
  local.user = uint64_t(1) << 32; // the record's time range (0, 1)
  {
    kmtest::GLogCapture legacy;
    ASSERT_GT(host.SendKEVVRASTData(0, local, 0, 0x0003, nullptr), 0);
    EXPECT_EQ(legacy.Count("_KmStreaming::SendKEVVRASTData: Outgoing RAST gelms sibIdx encoding: BlockEncoding::"), 1u);
  }
  ASSERT_EQ(server.sent.size(), 1u);
  const std::string& f = server.sent[0].second;
  MsgHeader h;
  std::memcpy(&h, f.data(), 32);
  EXPECT_EQ(h.msg_type, RA_UNCOMPR_DATA);
  ASSERT_EQ(h.data_size, uint32_t(size));
  Bytes back(f.begin() + 32, f.begin() + 32 + size), sent(static_cast<const uint8_t*>(static_cast<void*>(record.data)),
                                                          static_cast<const uint8_t*>(static_cast<void*>(record.data)) + size);
  // Bytes 14 and 15 are the entity id within the leading position: 500 in the record that was
  // received, the local index in the one sent out. They are evened out so that the rest can be
  // compared byte for byte.
  back[14] = sent[14], back[15] = sent[15]; // the entity id is each side's own
  EXPECT_EQ(back, sent);
  host.CreateServer(nullptr);
  host.SetRenderer(nullptr);
  client.SetRenderer(nullptr);
}

TEST(StreamingRAtoms, ActionListsAndDynamicsRecords)
{
  ServerSide side({7}, true);
  _KmStreaming& s = side.s;
  KERendVolume::_ClientStreamRec& q = side.r->streaming.clients[0];
  // 1242 entries of 32 bytes fill one action list, so the 1243rd starts a second; with the
  // dynamics record that makes three messages.
  for (uint32_t k = 0; k < 1243; ++k) q.Append(KERendVolume::MARK_EMPTY)->ra.pos = Pos(int32_t(k));
  // Dynamics of an entity the renderer does not know, for a context whose player is entity 77.
  s.mClients[0].playerState[0] = 1;
  s.mClients[0].playerState[3] = 77;
  KERendVolume::StreamAction* d = q.Append(KERendVolume::ENTITY_DYNAMICS_PT);
  d->dynamics.entityIdx = 77;
  d->dynamics.record.flags = KERendVolume::EntityDynamicsRecord::kValid | KERendVolume::EntityDynamicsRecord::kPredicted;
  d->dynamics.record.pose[0] = 5.0f;
  s.SendKEVVStuff(0);
  const std::vector<MsgHeader> h = side.server.HeadersTo(7);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].uncompr_data_size_hint, 1242u * 32u);
  EXPECT_EQ(h[1].uncompr_data_size_hint, 32u);
  EXPECT_TRUE(h[2].msg_type == REND_ENTITY_DYNAMICS_PT || h[2].msg_type == REND_ENTITY_DYNAMICS_PT_COMPR);

  // Read back on a client renderer: the record as the server rewrote it.
  Bytes body;
  {
    const std::string& f = side.server.sent.back().second;
    MsgHeader m;
    std::memcpy(&m, f.data(), 32);
    if (m.msg_type == REND_ENTITY_DYNAMICS_PT_COMPR) {
      body.resize(m.uncompr_data_size_hint);
      ZSTD_decompress(body.data(), body.size(), f.data() + 32, m.data_size);
    } else {
      body.assign(f.begin() + 32, f.begin() + 32 + m.data_size);
    }
  }
  ASSERT_EQ(body.size(), 176u);
  uint32_t id, flags;
  std::memcpy(&id, body.data(), 4);
  std::memcpy(&flags, body.data() + 8, 4);
  EXPECT_EQ(id, 77u);
  EXPECT_TRUE(flags & (1u << 4));  // punch-through
  EXPECT_TRUE(flags & (1u << 1));  // the context's own player
  EXPECT_FALSE(flags & (1u << 2)); // no renderer state: not predicted
  float weight, carried, pose0;
  std::memcpy(&weight, body.data() + 48, 4);
  std::memcpy(&carried, body.data() + 52, 4);
  std::memcpy(&pose0, body.data() + 108, 4);
  // The queued pose had 5.0 in its first element. As the renderer has no entity 77, the server
  // doesn't pass that on but sends an identity pose, whose first element is 1, and clears the
  // predicted flag that was queued.
  EXPECT_EQ(weight, 1.0f);
  EXPECT_EQ(carried, 1.0f);
  EXPECT_EQ(pose0, 1.0f); // the identity for an unknown entity
}
