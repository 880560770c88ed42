// A voxel streaming client in a process of its own, for the two-process tests:
// it binds the process's streaming object to a voxel stream on
// 127.0.0.1:<voxel port>, keeps a main stream on <ui port> whose tunnel
// messages go into its tagged inbox as the client core does, and reports on
// stdout what reached it: "id", "handshake", "frame", "info" and "tunnel" lines.
// With "messages" as a fourth argument it sends, once connected, camera records
// (one out of range, one with a NaN, one cut to 100 bytes), two interaction
// events, its player bubble and its command state, and prints "sent". With
// "tools" it sends a Brush, a Blob, a Removal and an Explosion event aimed
// straight down at a slab's top, and prints "sent"; "toolflood" sends those four on
// every pass (each 5 ms), new strokes each time, until the server closes the stream
// (the join benchmark's flood, on the client executable's voxel-stream settings). With
// "control" it sends, once connected and every 100 ms from then on, a command state
// that carries a legacy control record (keys U, Space and 255, a pick ray straight
// down from (1, 2, -3) m, the follow flag), and prints "sent" after the first. With
// "renderer" a client renderer of its own takes every received frame, and after each
// that changes them it prints "rend <client entity> <entity live> <client source>
// <source live>" for server entity 0 and server source 0 (-1 unmapped, live 0 or 1).
#include "KmProjCore.h"
#include "game_core/Streaming/kmStreaming.h"
#include "kmRendScene/kmRendKEVV.h"

#include "Core/Guid.h"
#include "Core/Thread/Dispatcher.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace ke;
using namespace ke::network;
using namespace kmstreaming;

int main(int argc, char** argv)
{
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <voxel port> <ui port> <session> [messages]\n", argv[0]);
    return 2;
  }
  const bool sendMessages = argc == 5 && std::strcmp(argv[4], "messages") == 0;
  const bool toolFlood = argc == 5 && std::strcmp(argv[4], "toolflood") == 0;
  const bool sendTools = toolFlood || (argc == 5 && std::strcmp(argv[4], "tools") == 0);
  int32_t toolRound = 0;
  const bool sendControl = argc == 5 && std::strcmp(argv[4], "control") == 0;
  const bool withRenderer = argc == 5 && std::strcmp(argv[4], "renderer") == 0;
  bool sent = false;
  const uint64_t session = std::strtoull(argv[3], nullptr, 10);
  auto dispatcher = std::make_shared<Dispatcher>("peer", false, true, Dispatcher::Kind::Queue);
  dispatcher->RunThread([] { return true; }, nullptr,
                        [](Dispatcher&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });

  _KmStreaming& s = KmGetStreaming();
  _KmStreaming::Loader().ReserveChunks(1024);
  std::unique_ptr<KERendVolume::_KEVVRenderer> renderer;
  int32_t shown[4] = {-1, 0, -1, 0};
  if (withRenderer) {
    renderer = std::make_unique<KERendVolume::_KEVVRenderer>();
    renderer->clientStreaming = 1;
    s.SetRenderer(renderer.get());
  }
  // A flood is aimed at the server executable: its voxel stream speaks the client executable's version.
  studio::ClientConnectSettings vs = toolFlood ? studio::ClientConnectSettings(studio::ClientConnectSettings::VoxelStream{})
                                               : studio::ClientConnectSettings();
  vs.port = uint16_t(std::atoi(argv[1]));
  ClientStream voxel("voxel-stream", vs);
  voxel.SetSessionId(Guid(0xB0B, session));
  s.ResetClientSideState();
  s.CreateClient(&voxel, dispatcher);

  studio::ClientConnectSettings us;
  us.port = uint16_t(std::atoi(argv[2]));
  ClientStream ui("scene-stream", us);
  ui.SetSessionId(Guid(0xB0B, session));
  ui.Connect();
  voxel.Connect();

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  bool uiAcked = false, reportedHandshake = false;
  std::vector<uint8_t> frame;
  while (elapsed() < std::chrono::seconds(60)) {
    if (!uiAcked && ui.GetState() == ClientStream::ClientState::ReadyToAcknowledge) {
      uiAcked = true;
      ui.Acknowledge(XFile(), [&ui](NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
        uint32_t head[2];
        if (type != NetMsgType::Binary || payload.data.size() < 8) return;
        std::memcpy(head, payload.data.data(), 8);
        if (head[0] != kTunnelMarker) return;
        ui.PutTaggedMessage({NetMsgType::Binary, t, std::move(payload)}, kTunnelMarker, head[1]);
      });
    }
    if (!reportedHandshake && voxel.GetState() == ClientStream::ClientState::Connected &&
        s.mHandshakeModes[0] != 0xFFFFFFFFu) {
      reportedHandshake = true;
      std::printf("id %llu\nhandshake %u %u\n", (unsigned long long)voxel.GetClientId(), s.mHandshakeModes[0],
                  s.mHandshakeModes[1]);
    }
    if (sendMessages && reportedHandshake && !sent) {
      sent = true;
      std::lock_guard<std::recursive_mutex> lock(s.mLock);
      _KmStreaming::_CameraInfo cam;
      cam.detail = 4.0f;
      s.SendMessageTo(nullptr, 0, CAMERA_INFO, kNoTwin, &cam, 152, nullptr, false);
      cam.detail = NAN;
      s.SendMessageTo(nullptr, 0, CAMERA_INFO, kNoTwin, &cam, 152, nullptr, false);
      s.SendMessageTo(nullptr, 0, CAMERA_INFO, kNoTwin, &cam, 100, nullptr, false);
      for (int k = 0; k < 2; ++k) {
        ClientInteractEvent e;
        e.tool_id = kToolRemoval;
        e.strokeKey = 10 + k;
        std::memcpy(s.mInteractionBlock.events[k], &e, sizeof(e));
      }
      s.mInteractionBlock.eventCount = 2;
      s.SendInteractionCommands();
      s.mPlayerBubble.Clear();
      const float capsule[8] = {0, 0, 0, 1, 0, 0, 8192, 4096};
      const float velocity[3] = {0, 0, 0};
      s.mPlayerBubble.AddPlayerBubbleShape(capsule, velocity, 1.0f);
      s.SendPlayerBubble();
      s.mClientCommandState.mask[0] = 0x02;
      s.mClientCommandState.time = 3.25;
      s.SendClientCommands();
      std::printf("sent\n");
    }
    if (sendTools && reportedHandshake && (!sent || toolFlood)) {
      std::lock_guard<std::recursive_mutex> lock(s.mLock);
      const struct
      {
        int16_t tool;
        float x, z, r0, r1;
      } tools[4] = {{kToolBrush, 128, 128, 48, 48},
                    {kToolBlob, 256, 128, 64, 64},
                    {kToolRemoval, 384, 128, 48, 48},
                    {kToolExplosion, 256, 384, 40, 160}};
      for (int k = 0; k < 4; ++k) {
        ClientInteractEvent e;
        e.ray_wc.o[0] = tools[k].x, e.ray_wc.o[1] = 1000.0f, e.ray_wc.o[2] = tools[k].z;
        e.ray_wc.d[1] = -1.0f;
        e.ray_wc.l = 2000.0f;
        e.tool_id = e.prev_tool_id = tools[k].tool;
        e.strokeKey = 20 + k + 4 * toolRound;
        e.tool_embed_cf = 0.5f;
        e.r[0] = tools[k].r0, e.r[1] = tools[k].r1;
        const float colour[4] = {0.2f, 0.6f, 0.9f, 1.0f};
        std::memcpy(e.rest, colour, sizeof colour);
        std::memcpy(s.mInteractionBlock.events[k], &e, sizeof(e));
      }
      s.mInteractionBlock.eventCount = 4;
      s.SendInteractionCommands();
      ++toolRound;
      if (!sent) std::printf("sent\n");
      sent = true;
    }
    if (sendControl && reportedHandshake) {
      std::lock_guard<std::recursive_mutex> lock(s.mLock);
      _KmStreaming::ClientCommands& c = s.mClientCommandState;
      c = _KmStreaming::ClientCommands{};
      for (int key : {24, 44, 255}) c.mask[key / 8] |= uint8_t(1u << (key % 8));
      const float origin[3] = {8192.0f, 16384.0f, -24576.0f}, down[3] = {0.0f, -1.0f, 0.0f};
      std::memcpy(c.rayOrigin, origin, sizeof origin);
      std::memcpy(c.rayDirection, down, sizeof down);
      c.rayLength = 2457600.0f;
      c.follow = 1;
      c.time = 7.5;
      const uint64_t before = s.mSentClientCommands;
      s.SendClientCommands(); // at most every 100 ms
      if (!sent && s.mSentClientCommands != before) {
        sent = true;
        std::printf("sent\n");
      }
    }
    {
      std::lock_guard<std::recursive_mutex> lock(s.mLock);
      MessageLoader& loader = _KmStreaming::Loader();
      // Taken in the sender's order, as the client's ingestion takes them: the
      // loader's slots follow arrival, not the message index.
      std::vector<std::pair<std::vector<uint8_t>, uint32_t>> frames;
      for (uint32_t i = 0; i < loader.RecordHighWater(); ++i) {
        const MessageLoader::Record* r = loader.GetRecord(int32_t(i));
        if (!r) continue;
        const uint32_t load = r->loadArg;
        frame.resize(size_t(r->payloadSize));
        loader.ReadPayload(int32_t(i), frame.data(), true);
        frames.emplace_back(frame, load);
      }
      const auto index = [](const std::vector<uint8_t>& f) {
        MsgHeader h;
        std::memcpy(&h, f.data(), sizeof(h));
        return h.sender_msg_idx;
      };
      std::stable_sort(frames.begin(), frames.end(),
                       [&](const auto& a, const auto& b) { return index(a.first) < index(b.first); });
      for (auto& [bytes, load] : frames) {
        MsgHeader h;
        std::memcpy(&h, bytes.data(), sizeof(h));
        std::printf("frame %d %lld %zu %u\n", h.msg_type, (long long)h.sender_msg_idx, bytes.size(), load);
        if (renderer && h.msg_type != INITIAL_SERVER_INFO) {
          s.UseKEVVMessage(0, bytes.data(), false);
          const int32_t e = renderer->streaming.entityMap.GetClientIdx(0);
          const int32_t src = renderer->streaming.sourceMap.GetClientIdx(0);
          const int32_t now[4] = {e, e >= 0 && renderer->GetEntity(e) ? 1 : 0, src,
                                  src >= 0 && renderer->GetSource(src) ? 1 : 0};
          if (std::memcmp(now, shown, sizeof now) != 0) {
            std::memcpy(shown, now, sizeof now);
            std::printf("rend %d %d %d %d\n", now[0], now[1], now[2], now[3]);
          }
        }
        if (h.msg_type == INITIAL_SERVER_INFO) {
          s.UseInitialServerInfoMessage(bytes.data() + 32, h.data_size);
          uint32_t v[2];
          std::memcpy(v, bytes.data() + 32, 8);
          std::printf("info %u %u\n", v[0], v[1]);
        }
      }
    }
    ClientStream::TaggedRecord tunnelled;
    while (ui.TakeTaggedMessage(kTunnelMarker, tunnelled)) {
      int32_t type = 0;
      std::memcpy(&type, tunnelled.payload.data.data() + 16, 4);
      std::printf("tunnel %zu %d\n", tunnelled.payload.data.size(), type);
    }
    std::fflush(stdout);
    if (reportedHandshake && voxel.GetState() == ClientStream::ClientState::Disconnected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  voxel.Close();
  ui.Close();
  dispatcher->Stop(false);
  dispatcher->JoinThread();
  s.Release();
  s.SetRenderer(nullptr);
  return 0;
}
