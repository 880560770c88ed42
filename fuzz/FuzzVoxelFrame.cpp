// Voxel streaming frames as a peer sends them: the arrival checks
// (kmstreaming::_KmStreaming::CheckArrivedFrame), the decompression hint and
// decompression of a twin type, and the client's receive path into the message
// loader and back. A frame that passes the checks must read back unchanged.
#include "FuzzCommon.h"

#include "game_core/Streaming/kmStreaming.h"

#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kmstreaming;
  static _KmStreaming& s = *new _KmStreaming(); // lives past the fuzzer's exit handlers
  static bool sized = [] { return _KmStreaming::Loader().ReserveChunks(64) >= 0; }();
  (void)sized;
  if (!_KmStreaming::CheckArrivedFrame(data, size)) return 0;
  MsgHeader h;
  std::memcpy(&h, data, sizeof(h));
  if (GetMsgTypeTwin(h.msg_type - 1) == uint32_t(h.msg_type) || h.msg_type == RA_COMPR_DATA) {
    if (s.CheckDecompressionHint(h.msg_type, data + 32, h.data_size, h.uncompr_data_size_hint)) {
      StreamBuffer out;
      if (s.DecompressMessageData(data + 32, h.data_size, h.uncompr_data_size_hint, out) == 0 &&
          out.capacity * 8 < h.uncompr_data_size_hint)
        std::abort();
    }
  }
  MessageLoader& loader = _KmStreaming::Loader();
  s.OnClientBinMessage(ke::XFile(data, size), ke::NetMsgTimestamps{});
  for (uint32_t i = 0; i < loader.RecordHighWater(); ++i) {
    const MessageLoader::Record* r = loader.GetRecord(int32_t(i));
    if (!r) continue;
    std::vector<uint8_t> back(size_t(r->payloadSize));
    loader.ReadPayload(int32_t(i), back.data(), true);
    if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  return 0;
}
