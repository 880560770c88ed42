// UI stream messages as a peer sends them: the first input byte picks the reading side
// (even: the server reads a client's message, odd: the client reads the server's), the
// rest is the message. The prefix is read, then chunk after chunk; every chunk read is
// written back from its fields to the same bytes, and nothing but the load failure (or a
// record's own refusal) leaves the reader.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::studio;
  if (size < 1) return 0;
  ke::fuzz::EnsureTypes();
  const ChunkDirection direction = (data[0] & 1) ? ChunkDirection::ToClient : ChunkDirection::ToServer;
  ke::XFile message(data + 1, size - 1);
  MessagePrefix prefix;
  if (!ReadMessagePrefix(message, prefix)) {
    ke::fuzz::Require(message.readPos == 0, "a refused prefix leaves the position");
    return 0;
  }
  ke::fuzz::Require(prefix.IsUI() || prefix.IsSync(), "only the two markers pass");
  if (!prefix.IsUI()) return 0;
  try {
    uint64_t start = message.readPos;
    ReadChunks(message, direction, [&](uint16_t type, ChunkFields& fields) {
      ke::XFile again;
      ke::fuzz::Require(WriteChunk(again, direction, type, fields), "what was read can be written");
      ke::fuzz::Require(std::string_view(again.data) ==
                          std::string_view(message.data).substr(start, message.readPos - start),
                        "a chunk is written back to the bytes it was read from");
      start = message.readPos;
    });
  } catch (const std::exception&) {
    // A short body or a refused record ends the message; nothing else is expected.
  }
  return 0;
}
