// The voxel streaming readers over frames from a peer: the client's ingestion
// (every reader behind UseKEVVMessage, with a renderer to land in), the
// server's readers of client frames, and the client's tunnel reader over the
// raw input. Nothing may read outside the frame or size a buffer from a field
// the data does not back.
#include "FuzzCommon.h"

#include "game_core/Streaming/kmStreaming.h"

#include "Core/XFile.h"
#include "Network/Stream/TcpServer.h"
#include "kmRendScene/kmRendKEVV.h"

#include <cstring>

namespace {

class SilentServer : public ke::network::IAmServer
{
public:
  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t, ke::NetMsgType, ke::network::MessagePriority, ke::XFile) override { return true; }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return 1; }
  void GetClientIds(std::vector<uint64_t>& out) override { out = {7}; }
  std::string GetClientName(uint64_t) override { return {}; }
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kmstreaming;
  // All live past the fuzzer's exit handlers.
  static KERendVolume::_KEVVRenderer& clientRenderer = *new KERendVolume::_KEVVRenderer();
  static KERendVolume::_KEVVRenderer& serverRenderer = *new KERendVolume::_KEVVRenderer();
  static SilentServer& server = *new SilentServer();
  static _KmStreaming& client = *[] {
    auto* s = new _KmStreaming();
    clientRenderer.clientStreaming = 1;
    s->SetRenderer(&clientRenderer);
    s->mCollectRenderLists = 1;
    _KmStreaming::Loader().ReserveChunks(256);
    return s;
  }();
  static _KmStreaming& host = *[] {
    auto* s = new _KmStreaming();
    s->SetRenderer(&serverRenderer);
    s->CreateServer(&server);
    s->UpdateClientsRecordsOnServer(0);
    return s;
  }();

  {
    ke::XFile tunnel(data, size);
    client.IngestTunnelMessage(tunnel);
  }
  if (!_KmStreaming::CheckArrivedFrame(data, size)) return 0;
  MessageLoader& loader = _KmStreaming::Loader();
  loader.ReleaseAll();
  const double times[8] = {};
  MsgHeader done;
  done.sender_msg_idx = INT64_MAX;
  done.msg_type = FRAME_COMPLETED;
  done.data_size = 24;
  StreamBuffer frame;
  const uint8_t blank[24] = {};
  const int64_t doneSize = client.AssembleMessage(done, blank, frame);
  // The frame twice, around one FRAME_COMPLETED, so it meets both the old and the current frame's branch.
  loader.LoadMessageFromNetLayer(0, -2, data, size, times, 0, 0);
  loader.LoadMessageFromNetLayer(1, -2, frame.data, uint64_t(doneSize), times, 0, 0);
  loader.LoadMessageFromNetLayer(2, -2, data, size, times, 0, 0);
  client.IngestAccumulatedMessages(false, 0);
  loader.ReleaseAll();

  MsgHeader h;
  std::memcpy(&h, data, sizeof(h));
  switch (h.msg_type) {
  case CAMERA_INFO: host.UseCameraInfoMessage(1, 7, data); break;
  case INTERACTION_COMMANDS:
  case INTERACTION_COMMANDS_TWIN:
    host.UseClientInteracionEventsMessage(7, data);
    host.mServerEvents.Clear();
    break;
  case CLIENT_COMMANDS: host.UseClientCommandsMessage(7, data); break;
  case PLAYER_LOD_PRIORITY_BUBBLE:
  case PLAYER_LOD_PRIORITY_BUBBLE_COMPR: host.UsePlayerPriorityBubbleMessage(7, data); break;
  case REND_ENTITY_TRANSF:
  case REND_ENTITY_TRANSF_COMPR: host.UseKEVVMessage(7, data, false); break;
  default: break;
  }
  client.rast_to_render_arr[0].Clear();
  return 0;
}
