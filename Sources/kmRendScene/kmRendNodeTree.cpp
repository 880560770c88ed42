// The render-graph dump: an entity's header, its roots and the node graph
// below each, one line per node, written to a legacy stream (the dump file,
// or any stream a caller hands in).
#include "kmRendKEVV.h"
#include "kmRendNodeGraph.h"

#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <string>

namespace KERendVolume {

namespace {

// Highest bit first, so child 0 is the rightmost digit: 0x05 gives "00000101".
std::string Bits8(uint8_t v)
{
  std::string s(8, '0');
  for (int b = 0; b < 8; ++b)
    if (v >> (7 - b) & 1) s[size_t(b)] = '1';
  return s;
}

} // namespace

// Prints the children of node, not node itself; a root's own line comes from DumpRoot. Each
// child's line is written before its subtree, so parents precede their descendants. The depth only
// sets the indentation.
void _KEVVRenderer::PrintNodeTree(TLogStream& stream, const _RendKEVVGraphNode* node, int32_t depth)
{
  if (!node) return;
  for (int i = 0; i < 8; ++i) {
    const _RendKEVVGraphNode* c = node->child[i];
    if (!c) continue;
    // Looked up from each child's own entity id rather than passed down. An unknown entity still
    // gets its line, with source -1 and both marks N.
    const _Entity* e = GetEntity(c->entityId);
    _Source* src = e ? GetSource(e->mSourceId) : nullptr;
    const uint32_t st = c->Status();
    // Without an entity the root-level test and the marks read as not met.
    const bool rootData = e && c->HasDataStatus() && c->Sdp() == int32_t(e->mRootSdp) && c->vramResource >= 0;
    // The key combines the child's entity id, position and sdp, so a mark on the same position at
    // another sdp does not match.
    const auto mark = [&](const RASTHashTable& set) {
      return Marked(set, _RAtomPos(uint32_t(c->entityId), c->x, c->y, c->z, uint8_t(c->Sdp()), kDbUserWord)) ? "Y"
                                                                                                          : "N";
    };
    const uint32_t v = c->visitFlags;
    // Both prefixes are four characters wide, which keeps the columns aligned; at depth 2, "child"
    // starts after 4 + 8 characters.
    std::string line = rootData ? " (*)" : "    ";
    line += std::string(size_t(depth) * 4, ' ');
    // Positions are divided by 8192 to print metres: x = 12288 shows as 1.50. The msdp value is
    // the sdp minus 13. The top three bits of visitFlags print as separate 0 or 1 digits.
    line += fmt::format("child[{}] is {} ent:{} src:{} coder:{} emptyM:{} nosurfM:{} minUsageListIdRaw:{} "
                        "minUsageListIdEP:{} sdp,msdp:{},{} depth:{} oct_empty:{} too_lrg_for_some:{} "
                        "too_small_for_all:{} out_of_all_frust:{} eidx:{} posm:({:.2f},{:.2f},{:.2f})\n",
                        i, NodeStatusName(st, true), c->entityId, e ? e->mSourceId : -1,
                        src ? src->rAtomStreamId : -1, src ? mark(src->emptyMarks) : "N",
                        src ? mark(src->noSurfaceMarks) : "N", c->RawPriority(), c->Priority(), c->Sdp(),
                        c->Sdp() - 13, c->Depth(), Bits8(c->EmptyChildMask()), v >> 29 & 1u, v >> 30 & 1u,
                        v >> 31 & 1u, c->vramResource, c->x / 8192.0, c->y / 8192.0, c->z / 8192.0);
    stream << line.c_str();
    PrintNodeTree(stream, c, depth + 1);
  }
}

// An unknown id writes nothing. With a known entity but no source, the ids print as -1, the stream
// range as (0,0) and out_stream as No.
void _KEVVRenderer::DumpEntityHeader(TLogStream& stream, int32_t id)
{
  const _Entity* e = GetEntity(id);
  if (!e) return;
  const _Source* s = GetSource(e->mSourceId);
  const std::string text = fmt::format(
      "id:{}\n entry_node_sdp,msdp:{},{}\n term_node_sdp,msdp:{},{}\n term_data_vlod_i:{}\n source:{} vx_db_id:{} "
      "coder_id:{} stream_RA_msdp<>:({},{}) out_stream:{}\n",
      id, e->mNodeSdpMax, e->mNodeSdpMax - 13, e->mNodeSdpMin, e->mNodeSdpMin - 13, e->mTermDataLodIndex,
      e->mSourceId, s ? s->dbCollectionIdx : -1, s ? s->rAtomStreamId : -1, s ? s->sourceInfo.mSdpMin : 0,
      s ? s->sourceInfo.mSdpMax : 0, s && s->outStream ? "Yes" : "No");
  stream << text.c_str();
}

void _KEVVRenderer::DumpRoot(TLogStream& stream, int32_t slot, const _RendKEVVGraphNode* root)
{
  if (!root) return;
  const std::string text = fmt::format("    Root[{}] is {} @sdp,msdp={},{}\n", slot,
                                       NodeStatusName(root->Status(), false), root->Sdp(), root->Sdp() - 13);
  stream << text.c_str();
  // Depth 0 gives the root's children no indentation beyond their four-character prefix.
  PrintNodeTree(stream, root, 0);
}

} // namespace KERendVolume
