// The UI stream's application messages as both sides write and read them: an 8-byte
// prefix (a u32 marker, UI or sync, and a u32 message index that the sender stamps),
// then, in a UI message, chunks of a u16 `UIBufferChunk` type and a body without a
// length. A reader knows each body's layout; one layout description per chunk type and
// direction serves the writer and the reader alike (ChunkFields below), so the two can
// never disagree about a body.
//
// Everything here reads outside data: a short body throws the XFile text
// "XFile: File data load failed.", counts are bounded by the bytes left before anything
// is reserved, and an unaccepted chunk type ends the message with false.
#pragma once

#include "Core/Guid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace ke {
class XFile;
}

namespace ke::studio {

inline constexpr uint32_t kUIMessageMarker = 0xC7C7C700u;
inline constexpr uint32_t kSyncMessageMarker = 0xC7C7C701u;
// What a writer puts where the index goes; the sender replaces it.
inline constexpr uint32_t kUnsentMessageIndex = 0xFFFFFFFFu;
inline constexpr size_t kMessagePrefixSize = 8;
inline constexpr size_t kMessageIndexOffset = 4;

struct UIBufferChunk {
  enum Type : uint16_t {
    Hello = 0,
    LuaScriptsRequest = 1,
    LuaScripts = 2,
    ProductAnalytics = 3,
    HWInfo = 4,
    ClientPermission = 5,
    NetworkThrottlingNow = 6,
    RunLuaOverNetwork = 7,
    RunLuaOverNetworkResult = 8,
    GetLuaErrorsOverNetwork = 9,
    GetLuaErrorsOverNetworkResult = 10,
    GetLuaErrorsFromClientRequest = 11,
    GetLuaErrorsFromClientResult = 12,
    RunLuaOnClientFromServer = 13,
    RunLuaOnClientFromServerResult = 14,
    MCPScreenshotRequest = 15,
    MCPScreenshotResult = 16,
    SendMusicFiles = 17,
    PUIWindowOpen = 18,
    PUIWindowClose = 19,
    PUIRpc = 20,
    NewUIFiles = 21,
    PUIResyncWindows = 22,
    AgentLogFiles = 23,
    AssetSync = 24,
    PUIWindowVisible = 25,
    SceneResyncRequest = 26,
    Count = 27,
  };

  // "Hello" ... "SceneResyncRequest"; "Unknown" for any other value.
  static const char* GetName(uint16_t type);
};

// Who sends a chunk: bodies of the same type differ by direction ("Hello", "LuaScripts").
enum class ChunkDirection : uint8_t {
  ToServer, // written by the client, read by the server
  ToClient, // written by the server, read by the client
};

// Whether the reader of that direction takes the type.
bool IsChunkAccepted(ChunkDirection direction, uint16_t type);

// Prefix writing and stamping.
void BeginUIMessage(XFile& message);
void BeginSyncMessage(XFile& message);
// A message holding nothing after its prefix is never sent.
bool HasMessageBody(const XFile& message);
// Writes the index at offset 4 (ignored on a buffer shorter than the prefix).
void StampMessageIndex(XFile& message, uint32_t index);

struct MessagePrefix {
  uint32_t marker = 0;
  uint32_t index = 0;
  bool IsUI() const { return marker == kUIMessageMarker; }
  bool IsSync() const { return marker == kSyncMessageMarker; }
};
// Reads the prefix from the start of the message and leaves the read position at 8;
// false (position unchanged) for a message shorter than the prefix or another marker.
bool ReadMessagePrefix(XFile& message, MessagePrefix& out);

// The field values of one chunk body in the order they travel. Counts and flags are
// fields too, so a body is written back from the same list it was read into.
struct ChunkBytes {
  std::string bytes;
  bool operator==(const ChunkBytes&) const = default;
};
// A sidecar or asset link record, kept as its binary form.
struct ChunkRecord {
  std::string bytes;
  bool operator==(const ChunkRecord&) const = default;
};
using ChunkValue = std::variant<uint8_t, uint16_t, uint32_t, uint64_t, float, std::string, ChunkBytes, Guid,
                                std::vector<std::string>, ChunkRecord>;
using ChunkFields = std::vector<ChunkValue>;

// Entries one chunk body may hold: items of its counted lists and strings of its string
// lists together (a Hello lists every asset the client holds, so it gets more). A body
// past its budget throws as a short one, before the entries are copied.
inline constexpr uint64_t kMaxChunkEntries = 1u << 16;
inline constexpr uint64_t kMaxHelloChunkEntries = 1u << 20;

// The body of one chunk from the read position on. Throws the XFile text on a short
// body, and the same text for a count larger than the bytes left could hold or past the
// entry budget.
void ReadChunkBody(XFile& message, ChunkDirection direction, uint16_t type, ChunkFields& out);
// Moves past one body as ReadChunkBody reads it, keeping nothing; throws as it does.
void SkipChunkBody(XFile& message, ChunkDirection direction, uint16_t type);
// Appends the chunk's type and body; false (nothing appended) when the fields do not
// fit the type's layout or the type is outside the table.
bool WriteChunk(XFile& message, ChunkDirection direction, uint16_t type, const ChunkFields& fields);

// Reads chunks from the read position to the end of the message and hands each to the
// handler. False at the first type the direction does not accept (chunks before it keep
// their effect). Short bodies throw as ReadChunkBody. `currentType` holds the type of
// the chunk being read, so a caller that catches knows which body was short. `admit`,
// when given, is asked for each accepted type before its body is read: a refused body is
// skipped (walked, nothing kept), the handler does not see it, and `skipped` (when given)
// hears of it once the whole body was walked.
using ChunkHandler = std::function<void(uint16_t type, ChunkFields& fields)>;
using ChunkGate = std::function<bool(uint16_t type)>;
using ChunkSkipped = std::function<void(uint16_t type)>;
bool ReadChunks(XFile& message, ChunkDirection direction, const ChunkHandler& handler,
                uint16_t* currentType = nullptr, const ChunkGate& admit = nullptr,
                const ChunkSkipped& skipped = nullptr);

} // namespace ke::studio
