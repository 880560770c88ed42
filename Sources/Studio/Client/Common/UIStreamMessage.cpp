/*
 * Turns the body of a stream chunk into a flat list of typed values and back. WalkBody holds the
 * layout for each type and direction and calls a BodyWalker field by field; the walker's mode
 * decides whether those calls read and keep, read and drop, or write. On the receiving side
 * ReadChunks takes a type, checks it against the direction's mask, asks the gate, then reads or
 * skips the body; ReadMessagePrefix must have moved the read position past the prefix before that.
 * Input that breaks a bound throws, while a field list that does not fit makes WriteChunk return
 * false.
 */
#include "UIStreamMessage.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEAny.h"
#include "Core/XFile.h"

#include <array>
#include <cstring>

namespace ke::studio {

namespace {

// Indexed by the numeric type, so the order must follow the enum. The array has Count slots
// whatever is listed: a type added to the enum without a name here would leave a null pointer in
// the last slot, which GetName would return.
constexpr std::array<const char*, UIBufferChunk::Count> kChunkNames = {
  "Hello",
  "LuaScriptsRequest",
  "LuaScripts",
  "ProductAnalytics",
  "HWInfo",
  "ClientPermission",
  "NetworkThrottlingNow",
  "RunLuaOverNetwork",
  "RunLuaOverNetworkResult",
  "GetLuaErrorsOverNetwork",
  "GetLuaErrorsOverNetworkResult",
  "GetLuaErrorsFromClientRequest",
  "GetLuaErrorsFromClientResult",
  "RunLuaOnClientFromServer",
  "RunLuaOnClientFromServerResult",
  "MCPScreenshotRequest",
  "MCPScreenshotResult",
  "SendMusicFiles",
  "PUIWindowOpen",
  "PUIWindowClose",
  "PUIRpc",
  "NewUIFiles",
  "PUIResyncWindows",
  "AgentLogFiles",
  "AssetSync",
  "PUIWindowVisible",
  "SceneResyncRequest",
};

// Bit n set: type n is taken by that side's reader.
constexpr uint32_t kServerAccepts = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) |
                                    (1u << 7) | (1u << 9) | (1u << 12) | (1u << 14) | (1u << 16) | (1u << 17) |
                                    (1u << 18) | (1u << 19) | (1u << 20) | (1u << 21) | (1u << 23) | (1u << 24) |
                                    (1u << 25) | (1u << 26);
// Together with the server's mask this covers types 0 to 26; bits 0, 2, 5, 20, 21 and 24 are set
// in both, so those types travel both ways. A new type needs its bit in the mask of the side that
// reads it, or ReadChunks stops at it.
constexpr uint32_t kClientAccepts = (1u << 0) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 10) |
                                    (1u << 11) | (1u << 13) | (1u << 15) | (1u << 20) | (1u << 21) | (1u << 22) |
                                    (1u << 24);

// Walks one body's layout. Reading appends each field read from the message; writing
// takes the fields in order and appends them to the message. The layouts below are
// written once against this interface, so reader and writer follow the same table.
class BodyWalker {
public:
  // Skipping reads and checks a body as reading does but keeps none of it: a refused
  // chunk costs its bytes' walk, never their copies.
  enum class Mode : uint8_t { Read, Write, Skip };
  // Keeps references to the file and the field list, so both must outlive the walker. Skip leaves
  // both flags false, which means it takes the reading branches and then drops the value.
  BodyWalker(XFile& file, ChunkFields& fields, Mode mode)
    : mFile(file), mFields(fields), mWriting(mode == Mode::Write), mKeeping(mode == Mode::Read)
  {
  }

  // Entries (counted list items and string list strings) the rest of the body may hold.
  void SetEntryBudget(uint64_t entries) { mEntriesLeft = entries; }

  // Set only when writing; bad input on the reading side throws instead.
  bool Failed() const { return mFailed; }
  // Writing: every field was used.
  bool UsedAll() const { return mNext == mFields.size(); }

  uint8_t U8() { return Plain<uint8_t>(); }
  uint16_t U16() { return Plain<uint16_t>(); }
  uint32_t U32() { return Plain<uint32_t>(); }
  uint64_t U64() { return Plain<uint64_t>(); }
  float F32() { return Plain<float>(); }

  void String()
  {
    if (mWriting) {
      if (const std::string* s = Take<std::string>()) mFile.WriteString(*s);
      return;
    }
    if (!mKeeping) {
      SkipString();
      return;
    }
    std::string s;
    ReadCanonicalString(s);
    mFields.emplace_back(std::move(s));
  }

  void Bytes()
  {
    if (mWriting) {
      if (const ChunkBytes* b = Take<ChunkBytes>())
        if (!mFile.WriteBytes(b->bytes)) mFailed = true;
      return;
    }
    // A skipped byte block still has its u32 length read, and Skip checks that against the bytes
    // left before moving.
    if (!mKeeping) {
      const uint32_t length = mFile.ReadU32();
      Skip(length);
      return;
    }
    ChunkBytes b;
    mFile.ReadBytes(b.bytes);
    mFields.emplace_back(std::move(b));
  }

  void GuidField()
  {
    if (mWriting) {
      if (const Guid* g = Take<Guid>()) g->Save(mFile);
      return;
    }
    Guid g;
    // The load runs in skip mode too, since it is what moves the read position past the value.
    g.Load(mFile);
    if (mKeeping) mFields.emplace_back(g);
  }

  void StringList()
  {
    if (mWriting) {
      if (const auto* list = Take<std::vector<std::string>>()) mFile.SaveStringVector(*list);
      return;
    }
    // Every string takes at least its length byte; the count is checked against that and
    // the entry budget before it sizes anything.
    const uint32_t count = mFile.ReadU32();
    if (count > mFile.Remaining()) XFile::ThrowLoadFailed();
    Spend(count);
    if (!mKeeping) {
      for (uint32_t i = 0; i < count; ++i) SkipString();
      return;
    }
    // Sized in one go, which the two checks above keep bounded: under the default budget at most
    // 65536 empty strings are made here, whatever count the peer sent.
    std::vector<std::string> list(count);
    for (std::string& s : list) ReadCanonicalString(s);
    mFields.emplace_back(std::move(list));
  }

  // The record has no length in front, so it is parsed into a temporary just to find where it
  // ends; Record then keeps the bytes walked over, not the parsed object.
  void Sidecar()
  {
    Record([](XFile& file) {
      AssetSidecar record;
      record.Load(file, ReceivedSidecarTypes());
    });
  }
  void AssetLinkRecord()
  {
    Record([](XFile& file) {
      AssetLink link;
      link.Load(file);
    });
  }

  // A u32 count of entries that take at least minEntryBytes each: a count the bytes
  // left cannot hold is refused before any loop or allocation sees it.
  uint32_t Count(uint32_t minEntryBytes)
  {
    // With 100 bytes left and 24 per entry, 100 / 24 = 4, so a count of 5 throws. Dividing the
    // bytes left avoids the overflow that multiplying a large count could cause. When writing, the
    // count comes from the field list and neither check applies.
    const uint32_t n = U32();
    if (!mWriting && minEntryBytes > 0 && n > mFile.Remaining() / minEntryBytes) XFile::ThrowLoadFailed();
    if (!mWriting) Spend(n);
    // After a failed write the result is 0, so the caller's loop or optional part is not entered.
    return mFailed ? 0 : n;
  }

private:
  // Hands out the next field if it holds exactly type T. A wrong type or an exhausted list sets
  // the failure flag, and from then on each call returns null, so later fields cannot slip into
  // the wrong place.
  template <typename T>
  const T* Take()
  {
    if (mFailed || mNext >= mFields.size()) {
      mFailed = true;
      return nullptr;
    }
    const T* value = std::get_if<T>(&mFields[mNext]);
    if (!value) {
      mFailed = true;
      return nullptr;
    }
    ++mNext;
    return value;
  }

  // Returns the value in all three modes, because layouts branch on it: a count or a flag must
  // steer the walk even when nothing is kept.
  template <typename T>
  T Plain()
  {
    if (mWriting) {
      const T* v = Take<T>();
      if (!v) return T{};
      mFile.Write(*v);
      return *v;
    }
    T v{};
    mFile.Read(v);
    if (mKeeping) mFields.emplace_back(v);
    return v;
  }

  void Spend(uint64_t entries)
  {
    // Compared before subtracting, since the unsigned budget would otherwise wrap around to a huge
    // value.
    if (entries > mEntriesLeft) XFile::ThrowLoadFailed();
    mEntriesLeft -= entries;
  }

  void Skip(uint64_t length)
  {
    if (length > mFile.Remaining()) XFile::ThrowLoadFailed();
    mFile.readPos += length;
  }

  // The length of a string: a short one in its byte, from 255 on the byte 255 and a u32.
  // The writer never gives a short length the long form, so a peer's such length is
  // refused: it would read as a string that writes back to other bytes.
  uint64_t StringLength()
  {
    // A length of 254 is the single byte 254; a length of 255 is the byte 255 followed by a u32 of
    // 255, five bytes in total.
    uint64_t length = mFile.ReadU8();
    if (length != 255) return length;
    length = mFile.ReadU32();
    if (length < 255) XFile::ThrowLoadFailed();
    return length;
  }

  void SkipString() { Skip(StringLength()); }

  void ReadCanonicalString(std::string& out)
  {
    const uint64_t length = StringLength();
    // Checked before the assign, so a claimed length near 4 GiB in a tiny message throws instead
    // of allocating.
    if (length > mFile.Remaining()) XFile::ThrowLoadFailed();
    out.assign(mFile.data.data() + mFile.readPos, static_cast<size_t>(length));
    mFile.readPos += length;
  }

  template <typename TLoad>
  void Record(TLoad load)
  {
    if (mWriting) {
      if (const ChunkRecord* r = Take<ChunkRecord>()) mFile.WriteRaw(r->bytes.data(), r->bytes.size());
      return;
    }
    // The kept bytes are the span the loader consumed: a record read from position 20 to 52 yields
    // 32 bytes, which a later write puts back unchanged.
    const uint64_t start = mFile.readPos;
    load(mFile);
    if (!mKeeping) return;
    ChunkRecord r;
    r.bytes.assign(mFile.data.data() + start, static_cast<size_t>(mFile.readPos - start));
    mFields.emplace_back(std::move(r));
  }

  XFile& mFile;
  ChunkFields& mFields;
  bool mWriting;
  bool mKeeping;
  // Counts down over the whole body, nested lists included; WalkBody sets it again before the
  // first field.
  uint64_t mEntriesLeft = kMaxChunkEntries;
  size_t mNext = 0;
  bool mFailed = false;
};

void RunLuaRecord(BodyWalker& w)
{
  w.String();
  w.U64();
  w.U64();
  w.StringList();
  w.StringList();
  w.StringList();
}

// The body layouts. False for a type outside the table.
bool WalkBody(BodyWalker& w, ChunkDirection direction, uint16_t type)
{
  const bool toServer = direction == ChunkDirection::ToServer;
  w.SetEntryBudget(type == UIBufferChunk::Hello ? kMaxHelloChunkEntries : kMaxChunkEntries);
  switch (type) {
  case UIBufferChunk::Hello:
    if (toServer) {
      for (uint32_t i = 0, n = w.Count(16); i < n && !w.Failed(); ++i) w.GuidField();
      return true;
    }
    w.U64();
    w.U16();
    w.GuidField();
    w.String();
    // An entry is a 16-byte GUID and a u64, hence 24 bytes.
    for (uint32_t i = 0, n = w.Count(24); i < n && !w.Failed(); ++i) {
      w.GuidField();
      w.U64();
    }
    // A u32 that serves as a flag for an optional part. The minimum of 0 turns off the check
    // against the bytes left, yet the value is still charged to the entry budget, so a huge flag
    // throws. The value itself is stored and writes back the same.
    if (w.Count(0) > 0) {
      w.U8();
      w.Bytes();
    }
    return true;
  case UIBufferChunk::LuaScripts:
    if (toServer) {
      for (uint32_t i = 0, n = w.Count(2); i < n && !w.Failed(); ++i) {
        w.String();
        w.String();
      }
      return true;
    }
    w.U32();
    if (w.Count(0) > 0) {
      w.U8();
      w.Bytes();
    }
    return true;
  case UIBufferChunk::ProductAnalytics:
    w.U32();
    w.U32();
    return true;
  case UIBufferChunk::HWInfo:
  case UIBufferChunk::RunLuaOnClientFromServer:
    w.String();
    return true;
  case UIBufferChunk::ClientPermission:
    w.U16();
    return true;
  case UIBufferChunk::RunLuaOverNetwork:
    w.String();
    w.U64();
    return true;
  case UIBufferChunk::RunLuaOverNetworkResult:
    // The smallest record is 33 bytes: an empty string's length byte, two u64 and the u32 counts
    // of three empty lists. Strings in those lists draw on the same budget as the records, so 10
    // records holding 300 strings spend 310.
    for (uint32_t i = 0, n = w.Count(1 + 8 + 8 + 4 + 4 + 4); i < n && !w.Failed(); ++i) RunLuaRecord(w);
    return true;
  case UIBufferChunk::GetLuaErrorsOverNetworkResult:
  case UIBufferChunk::GetLuaErrorsFromClientResult:
  case UIBufferChunk::SendMusicFiles:
    w.StringList();
    return true;
  case UIBufferChunk::RunLuaOnClientFromServerResult:
    RunLuaRecord(w);
    return true;
  case UIBufferChunk::MCPScreenshotRequest:
    w.U32();
    w.U32();
    w.U32();
    w.U8(); // use current view: 1 keeps the camera
    for (int i = 0; i < 6; ++i) w.F32();
    w.U8();
    w.GuidField();
    w.F32();
    return true;
  case UIBufferChunk::MCPScreenshotResult:
    // This byte picks the body's form: 0 is followed by a string, another value by bytes. In a
    // failed write U8 gives 0, and String then writes nothing because Take keeps refusing.
    if (w.U8() == 0) w.String();
    else w.Bytes();
    return true;
  case UIBufferChunk::PUIWindowOpen:
    w.GuidField();
    w.AssetLinkRecord();
    return true;
  case UIBufferChunk::PUIWindowClose:
    w.GuidField();
    return true;
  case UIBufferChunk::PUIRpc:
    w.GuidField();
    w.String();
    w.Bytes();
    return true;
  case UIBufferChunk::NewUIFiles:
    for (uint32_t i = 0, n = w.Count(4 + 1 + 1); i < n && !w.Failed(); ++i) {
      w.Sidecar();
      w.String();
      w.String();
    }
    return true;
  case UIBufferChunk::AgentLogFiles:
    for (uint32_t i = 0, n = w.Count(2); i < n && !w.Failed(); ++i) {
      w.String();
      w.String();
    }
    return true;
  case UIBufferChunk::AssetSync:
    w.Bytes();
    return true;
  case UIBufferChunk::PUIWindowVisible:
    w.GuidField();
    w.U8();
    return true;
  // Types without a body still need a case: returning true with no field taken makes them valid,
  // and writing one with a non-empty list fails UsedAll.
  case UIBufferChunk::LuaScriptsRequest:
  case UIBufferChunk::NetworkThrottlingNow:
  case UIBufferChunk::GetLuaErrorsOverNetwork:
  case UIBufferChunk::GetLuaErrorsFromClientRequest:
  case UIBufferChunk::PUIResyncWindows:
  case UIBufferChunk::SceneResyncRequest:
    return true;
  default:
    return false;
  }
}

} // namespace

const char* UIBufferChunk::GetName(uint16_t type) { return type < Count ? kChunkNames[type] : "Unknown"; }

bool IsChunkAccepted(ChunkDirection direction, uint16_t type)
{
  // Also guards the shift below, which is undefined on a 32-bit mask for shifts of 32 or more.
  if (type >= UIBufferChunk::Count) return false;
  const uint32_t mask = direction == ChunkDirection::ToServer ? kServerAccepts : kClientAccepts;
  return (mask >> type) & 1u;
}

void BeginUIMessage(XFile& message)
{
  message.WriteU32(kUIMessageMarker);
  // Takes up the index's four bytes, so that StampMessageIndex can patch them later without moving
  // what follows.
  message.WriteU32(kUnsentMessageIndex);
}

void BeginSyncMessage(XFile& message)
{
  message.WriteU32(kSyncMessageMarker);
  message.WriteU32(kUnsentMessageIndex);
}

bool HasMessageBody(const XFile& message) { return message.data.size() > kMessagePrefixSize; }

void StampMessageIndex(XFile& message, uint32_t index) { message.PatchU32(kMessageIndexOffset, index); }

bool ReadMessagePrefix(XFile& message, MessagePrefix& out)
{
  if (message.data.size() < kMessagePrefixSize) return false;
  uint32_t marker = 0;
  uint32_t index = 0;
  // Peeks by copying instead of reading through the file, so a foreign marker leaves the read
  // position and out as they were.
  std::memcpy(&marker, message.data.data(), 4);
  std::memcpy(&index, message.data.data() + 4, 4);
  if (marker != kUIMessageMarker && marker != kSyncMessageMarker) return false;
  out.marker = marker;
  out.index = index;
  message.readPos = kMessagePrefixSize;
  return true;
}

void ReadChunkBody(XFile& message, ChunkDirection direction, uint16_t type, ChunkFields& out)
{
  // ReadChunks passes the same list for one chunk after another, so leftovers must go first. If
  // the walk throws, the list holds the fields read up to then.
  out.clear();
  BodyWalker walker(message, out, BodyWalker::Mode::Read);
  if (!WalkBody(walker, direction, type)) XFile::ThrowLoadFailed();
}

void SkipChunkBody(XFile& message, ChunkDirection direction, uint16_t type)
{
  ChunkFields none;
  BodyWalker walker(message, none, BodyWalker::Mode::Skip);
  if (!WalkBody(walker, direction, type)) XFile::ThrowLoadFailed();
}

bool WriteChunk(XFile& message, ChunkDirection direction, uint16_t type, const ChunkFields& fields)
{
  // Built in a scratch buffer and appended at the end, because a mismatch can show up after
  // several fields have been written.
  XFile body;
  body.WriteU16(type);
  ChunkFields& source = const_cast<ChunkFields&>(fields); // the walker only reads them when writing
  BodyWalker walker(body, source, BodyWalker::Mode::Write);
  // Three refusals: a type without a layout, a missing or mistyped field, and fields left over. A
  // ClientPermission given two u16 values fails on the last.
  if (!WalkBody(walker, direction, type) || walker.Failed() || !walker.UsedAll()) return false;
  message.WriteRaw(body.data.data(), body.data.size());
  return true;
}

bool ReadChunks(XFile& message, ChunkDirection direction, const ChunkHandler& handler, uint16_t* currentType,
                const ChunkGate& admit, const ChunkSkipped& skipped)
{
  ChunkFields fields;
  while (message.readPos < message.data.size()) {
    const uint16_t type = message.ReadU16();
    // Set before the checks, so it also names a type that is then refused.
    if (currentType) *currentType = type;
    if (!IsChunkAccepted(direction, type)) return false;
    if (admit && !admit(type)) {
      SkipChunkBody(message, direction, type);
      if (skipped) skipped(type);
      continue;
    }
    ReadChunkBody(message, direction, type, fields);
    // The handler gets the list by mutable reference and may move values out of it, but must not
    // hold on to references into it: the next body read reuses the list.
    if (handler) handler(type, fields);
  }
  return true;
}

} // namespace ke::studio
