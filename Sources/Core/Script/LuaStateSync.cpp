// The script sync records of a side's state: one buffer per connected client on the
// server, one buffer for the server on the client; each frame's records behind a
// 12-byte header (marker, 0xFFFFFFFF, the sync generation).
#include "Core/AssetLink.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"

#include <algorithm>

namespace ke {

namespace {

// These numbers are written as the first two bytes of each record, so writer and reader must agree
// on them. The value 3 is not used.
enum : uint16_t {
  kRegisterScript = 0,
  kUnregisterScript = 1,
  kRegisterVoxelData = 2,
  kUnregisterVoxelData = 4,
  kRPC = 5,
  kSceneReset = 6,
  kObjectPath = 7,
  kObjectDestroyed = 8,
  kSceneData = 9,
  kParticles = 10,
};

void WriteBlock(XFile& buffer, std::string_view bytes)
{
  if (!buffer.WriteBytes(bytes)) {
    // Too large for a u32 length: an empty block keeps the record readable.
    KE_LOG_ERROR("LuaState::Sync: byte block of {} bytes is too large, sent empty", bytes.size());
    buffer.WriteBytes({});
  }
}

// Count first, then each entry with its id before its name, the reverse of the pair's order. A
// reader has to follow the same sequence.
void WritePath(XFile& buffer, const LuaState::SyncPath& entries)
{
  buffer.WriteU32(static_cast<uint32_t>(entries.size()));
  for (const auto& [name, id] : entries) {
    id.Save(buffer);
    buffer.WriteString(name);
  }
}

} // namespace

// Safe to call before every record: only an empty buffer gets the header, three u32 values making
// 12 bytes. The generation is the one current when the buffer's first record is written.
void LuaState::BeginSyncRecord(XFile& buffer) const
{
  if (!buffer.data.empty()) return;
  buffer.WriteU32(kSyncMarker);
  buffer.WriteU32(0xFFFFFFFFu);
  buffer.WriteU32(mSyncGeneration);
}

// Runs write once per client buffer, so the callback must append the same record each time and not
// consume what it captured.
template <typename F>
void LuaState::ForEachClientRecord(F&& write)
{
  for (auto& [id, buffer] : mClientSyncRecords) {
    BeginSyncRecord(buffer);
    write(buffer);
  }
}

// An id without a buffer is skipped silently and no buffer is made for it; AddClientRecord has to
// come first.
template <typename F>
void LuaState::ForClientRecord(int64_t clientId, F&& write)
{
  auto it = mClientSyncRecords.find(clientId);
  if (it == mClientSyncRecords.end()) return;
  BeginSyncRecord(it->second);
  write(it->second);
}

void LuaState::SyncRegisterScript(int64_t clientId, const Guid& componentId, const AssetLink& scriptLink,
                                  const SyncPath& entries, std::string_view valueBytes)
{
  auto write = [&](XFile& b) {
    b.WriteU16(kRegisterScript);
    componentId.Save(b);
    scriptLink.Save(b);
    WritePath(b, entries);
    WriteBlock(b, valueBytes);
  };
  // Any id below 1 means all clients, negative ones included. The object path, scene data and
  // particle records treat only 0 that way.
  if (clientId < 1) ForEachClientRecord(write);
  else ForClientRecord(clientId, write);
}

void LuaState::SyncRegisterVoxelData(int64_t clientId, const Guid& componentId, uint64_t value,
                                     const SyncPath& entries)
{
  auto write = [&](XFile& b) {
    b.WriteU16(kRegisterVoxelData);
    componentId.Save(b);
    b.WriteU64(value);
    WritePath(b, entries);
  };
  if (clientId < 1) ForEachClientRecord(write);
  else ForClientRecord(clientId, write);
}

void LuaState::SyncUnregisterScript(const Guid& componentId)
{
  ForEachClientRecord([&](XFile& b) {
    b.WriteU16(kUnregisterScript);
    componentId.Save(b);
  });
}

void LuaState::SyncUnregisterVoxelData(const Guid& componentId)
{
  ForEachClientRecord([&](XFile& b) {
    b.WriteU16(kUnregisterVoxelData);
    componentId.Save(b);
  });
}

void LuaState::SyncSceneReset()
{
  ForEachClientRecord([](XFile& b) {
    b.WriteU16(kSceneReset);
    b.WriteU64(0);
  });
}

void LuaState::SyncObjectDestroyed(const Guid& objectId)
{
  // Without per-client buffers there is nobody to send this to, so the call does nothing.
  if (!mPerClientSync) return;
  ForEachClientRecord([&](XFile& b) {
    b.WriteU16(kObjectDestroyed);
    objectId.Save(b);
  });
}

void LuaState::SyncObjectPath(int64_t clientFilter, std::string_view bytes)
{
  if (!mPerClientSync) return;
  auto write = [&](XFile& b) {
    b.WriteU16(kObjectPath);
    WriteBlock(b, bytes);
  };
  // Only 0 addresses all clients. Another value is looked up as an id, so -1 is dropped unless a
  // buffer is registered under it.
  if (clientFilter == 0) ForEachClientRecord(write);
  else ForClientRecord(clientFilter, write);
}

void LuaState::SyncSceneData(int64_t clientFilter, std::string_view bytes)
{
  if (!mPerClientSync) return;
  auto write = [&](XFile& b) {
    b.WriteU16(kSceneData);
    WriteBlock(b, bytes);
  };
  if (clientFilter == 0) ForEachClientRecord(write);
  else ForClientRecord(clientFilter, write);
}

void LuaState::SyncParticles(int64_t clientFilter, std::string_view bytes)
{
  if (!mPerClientSync) return;
  auto write = [&](XFile& b) {
    b.WriteU16(kParticles);
    WriteBlock(b, bytes);
  };
  if (clientFilter == 0) ForEachClientRecord(write);
  else ForClientRecord(clientFilter, write);
}

// Returns the bytes added over all buffers written, or 0 when the client has no buffer. Without
// per-client sync the record goes into the single buffer and clientId is ignored.
uint64_t LuaState::SyncRPC(int64_t clientId, const Guid& targetId, const std::string& functionName, bool hasArguments,
                           std::string_view argumentBytes)
{
  uint64_t appended = 0;
  auto write = [&](XFile& b) {
    // The header of a first record was written just before: count it too.
    const size_t before = b.data.size() == kSyncHeaderSize ? 0 : b.data.size();
    b.WriteU16(kRPC);
    targetId.Save(b);
    b.WriteString(functionName);
    // The flag tells the reader whether an argument block follows; with 0 the record ends here.
    b.WriteU8(hasArguments ? 1 : 0);
    if (hasArguments) WriteBlock(b, argumentBytes);
    appended += b.data.size() - before;
  };
  if (!mPerClientSync) {
    BeginSyncRecord(mSyncBuffer);
    write(mSyncBuffer);
    return appended;
  }
  if (clientId < 0) clientId = 0;
  if (clientId == 0) ForEachClientRecord(write);
  else ForClientRecord(clientId, write);
  return appended;
}

void LuaState::AddClientRecord(int64_t clientId)
{
  // An existing buffer is kept, so adding a client twice loses none of its waiting records.
  mClientSyncRecords.try_emplace(clientId);
}

// Hands over the filled buffers and leaves them empty, so the next record starts with a new
// header. Clients stay registered even when they had nothing to send.
std::vector<std::pair<int64_t, XFile>> LuaState::FinishFrameRecords()
{
  std::vector<std::pair<int64_t, XFile>> finished;
  auto take = [&finished](int64_t id, XFile& record) {
    // A buffer holding no more than the header carries no record and is not sent.
    if (record.data.size() <= kSyncHeaderSize) return;
    XFile out;
    out.data.swap(record.data);
    record.Clear();
    finished.emplace_back(id, std::move(out));
  };
  // The single buffer travels under id 0.
  if (!mPerClientSync) take(0, mSyncBuffer);
  for (auto& [id, record] : mClientSyncRecords) take(id, record);
  // Sorting by id makes the order independent of how the map iterates.
  std::sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return finished;
}

// Records not yet taken by FinishFrameRecords are dropped. Buffers are then made again for the ids
// in mClientIds, and with a null list none remain. Headers written from now on carry the new
// generation.
void LuaState::ResetFrameRecords(uint32_t generation)
{
  mSyncGeneration = generation;
  mSyncBuffer.Clear();
  mClientSyncRecords.clear();
  if (mClientIds)
    for (int64_t id : *mClientIds) AddClientRecord(id);
}

} // namespace ke
