// What a client renderer takes from a paired server and a server from its
// clients: the input is a run of stream actions (fixed-size records, the last
// one zero-padded) handed one by one to a client renderer, and, when its
// first byte is 0, a player bubble handed to a server renderer. No index,
// count, shift or float in them may grow a table past its bound, make more
// entities than there were entity records, or leave a bubble out of range.
#include "FuzzCommon.h"

#include "kmRendScene/kmRendKEVV.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using namespace KERendVolume;

void Bubble(const uint8_t* data, size_t size)
{
  auto server = std::make_unique<_KEVVRenderer>();
  server->serverStreaming = 1;
  const uint32_t slot[] = {1};
  const uint64_t gid[] = {3};
  server->streaming.AddClients(slot, gid, 1, nullptr);
  PlayerBubble b{};
  std::memcpy(&b, data, std::min(size, sizeof b));
  server->ReceivePlayerBubbleOnServer(1, b);
  const PlayerBubble& kept = server->lodBubbles[1];
  ke::fuzz::Require(kept.count >= 0 && kept.count <= PlayerBubble::kMaxShapes, "a kept bubble holds 0..8 shapes");
  for (int32_t i = 0; i < kept.count; ++i) {
    const float* f = &kept.shapes[i].start[0];
    for (int k = 0; k < 17; ++k) ke::fuzz::Require(std::isfinite(f[k]), "a kept shape is finite");
    ke::fuzz::Require(kept.shapes[i].damping >= 0.0f && kept.shapes[i].damping <= 1.0f, "damping in [0, 1]");
  }
  server->_ExtrapolatePlayerBubbles();
  const float corner[3] = {0, 0, 0}, axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, edge[3] = {8192, 8192, 8192};
  _Entity e{};
  server->EvaluatePlayerLODPriorityBubbles(e, KmObb::Make(corner, axes, edge));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 0 && data[0] == 0) Bubble(data + 1, size - 1);
  auto client = std::make_unique<_KEVVRenderer>();
  client->clientStreaming = 1;
  uint32_t entityRecords = 0;
  for (size_t at = 0; at < size; at += sizeof(StreamAction)) {
    StreamAction a{};
    std::memcpy(static_cast<void*>(&a), data + at, std::min(sizeof a, size - at));
    entityRecords += a.kind == ENTITY_INFO;
    client->ReceiveStreamAction(a, 0);
  }
  uint32_t entities = 0;
  for (uint32_t i = 0; i < client->EntityMan().slots.highWater; ++i) entities += client->GetEntity(int32_t(i)) != nullptr;
  ke::fuzz::Require(entities <= entityRecords, "no entity without an entity record");
  const _Streaming& s = client->streaming;
  ke::fuzz::Require(s.entityMap.serverToClient.size() <= size_t(s.entityMap.maxIdx) + 1 &&
                        s.entityMap.clientToServer.size() <= size_t(s.entityMap.maxIdx) + 1,
                    "the entity map stays within its bound");
  ke::fuzz::Require(s.sourceMap.serverToClient.size() <= size_t(s.sourceMap.maxIdx) + 1 &&
                        s.sourceMap.clientToServer.size() <= size_t(s.sourceMap.maxIdx) + 1,
                    "the source map stays within its bound");
  for (uint32_t i = 0; i < client->EntityMan().slots.highWater; ++i)
    if (const _Entity* e = client->GetEntity(int32_t(i))) {
      ke::fuzz::Require(e->mRootSdp <= 28, "a root sdp from a peer stays a valid shift");
      ke::fuzz::Require(e->mNodeSdpMin >= 0 && e->mNodeSdpMin <= e->mNodeSdpMax && e->mNodeSdpMax <= 28,
                        "node sdps from a peer stay valid shifts");
    }
  return 0;
}
