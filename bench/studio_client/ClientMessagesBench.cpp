// The client's message plane against plain work doing the same, both in this binary:
// - re-applying an unchanged scripts bundle (2,000 Lua files, 20 MB, one zstd frame) with
//   ProcessReceivedMessage, with the texts held by the asset database and with none held
//   (as after a restart), versus decompressing the same frame and reading each file once
//   to compare it; all must find every file unchanged. The client's file-system
//   operations per file are reported as a counter;
// - ProcessSyncMessageBody on one Objects record of 10,000 entries (the objects exist, as
//   on every re-send) versus reading the same fields with plain XFile reads; both must
//   see 10,000 entries.
#include "Client.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/XFile.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "BenchSetup.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

using bench::Require;

fs::path Folder()
{
  static const fs::path dir = bench::MakeTempFolder("ke_client_msg_bench");
  return dir;
}

class Shell final : public ShellServices {
public:
  FilePath GetAppDataFolder() const override { return FilePath(Folder() / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(Folder() / "user"); }
};

constexpr uint32_t kFiles = 2000;
constexpr size_t kFileBytes = 10 * 1000;
constexpr uint32_t kObjects = 10000;

struct Setup {
  Shell shell;
  std::unique_ptr<Client> client;
  XFile bundleMessage; // a whole UI message holding the LuaScripts chunk
  std::string frame;   // the bundle's zstd frame
  uint64_t bundleBytes = 0;
  std::string objectsBody; // a sync body: one Objects record
  Setup()
  {
    SetShellServices(&shell);
    client = std::make_unique<Client>();
    client->Init(true);
    XFile plain;
    for (uint32_t i = 0; i < kFiles; ++i) {
      AssetSidecar sidecar;
      sidecar.mId = Guid(0xB0, i + 1);
      sidecar.mType = 152;
      sidecar.Save(plain);
      plain.WriteString("Scripts/Folder" + std::to_string(i % 20) + "/S" + std::to_string(i) + ".lua");
      std::string text = "-- script " + std::to_string(i) + "\n";
      while (text.size() < kFileBytes) text += "local v" + std::to_string(text.size()) + " = " + std::to_string(i) + "\n";
      bundleBytes += text.size();
      plain.WriteString(text);
    }
    XFile packed;
    Require(XFile::CompressZstd(plain.data, packed, 5), "compress");
    frame = packed.data;
    BeginUIMessage(bundleMessage);
    StampMessageIndex(bundleMessage, 0);
    Require(WriteChunk(bundleMessage, ChunkDirection::ToClient, UIBufferChunk::LuaScripts,
                       ChunkFields{uint32_t{1}, kFiles, uint8_t{1}, ChunkBytes{frame}}),
            "bundle chunk");
    // The first application writes the files and opens the scripts.
    XFile first(bundleMessage.data.data(), bundleMessage.data.size());
    first.readPos = kMessagePrefixSize;
    client->ProcessReceivedMessage(first);
    // The files go to the writer; the scripts open once they are on disk.
    client->GetAssetSync().FlushStores();
    Require(client->GetReceiver().FinishHeldFiles(), "bundle written");
    Require(client->GetReceiver().GetScriptGeneration() == 1, "bundle applied");

    XFile entries;
    entries.WriteU32(kObjects);
    for (uint32_t i = 0; i < kObjects; ++i) {
      Guid(0xC0, i + 1).Save(entries);
      entries.WriteString("Object" + std::to_string(i));
      entries.WriteU32(0);
    }
    XFile body;
    body.WriteU16(static_cast<uint16_t>(SyncRecordType::Objects));
    body.WriteBytes(entries.data);
    objectsBody = body.data;
    XFile firstSync(objectsBody.data(), objectsBody.size());
    client->ProcessSyncMessageBody(firstSync);
    Require(client->GetClientScene()->GetObjectRegistry().size() >= kObjects, "objects made");
  }
};

Setup& S()
{
  static Setup setup;
  return setup;
}

void BM_Bundle_ClientReappliesUnchanged(benchmark::State& state)
{
  Setup& s = S();
  const FileSystem::OpCounters before = FileSystem::GetOpCounters();
  uint64_t runs = 0;
  for (auto _ : state) {
    XFile m(s.bundleMessage.data.data(), s.bundleMessage.data.size());
    m.readPos = kMessagePrefixSize;
    s.client->ProcessReceivedMessage(m);
    ++runs;
  }
  Require(!s.client->IsReloadLuaRequested() && s.client->GetReloadCount() == 1, "every file unchanged");
  const FileSystem::OpCounters d = FileSystemOpsSince(before);
  state.counters["fs_ops_per_file"] = double(d.stat + d.open + d.dir) / double(runs * kFiles);
  state.SetBytesProcessed(int64_t(runs * s.bundleBytes));
}
BENCHMARK(BM_Bundle_ClientReappliesUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with no script text held in memory, as after a restart: each file is read once.
void BM_Bundle_ClientReappliesUnchangedFromDisk(benchmark::State& state)
{
  Setup& s = S();
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  Require(source != nullptr, "plexa source");
  uint64_t runs = 0, ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const AssetPtr& asset : source->GetAllAssets()) asset->ClearTextContent();
    const FileSystem::OpCounters before = FileSystem::GetOpCounters();
    state.ResumeTiming();
    XFile m(s.bundleMessage.data.data(), s.bundleMessage.data.size());
    m.readPos = kMessagePrefixSize;
    s.client->ProcessReceivedMessage(m);
    state.PauseTiming();
    const FileSystem::OpCounters d = FileSystemOpsSince(before);
    ops += d.stat + d.open + d.dir;
    ++runs;
    state.ResumeTiming();
  }
  Require(!s.client->IsReloadLuaRequested() && s.client->GetReloadCount() == 1, "every file unchanged");
  state.counters["fs_ops_per_file"] = double(ops) / double(runs * kFiles);
  state.SetBytesProcessed(int64_t(runs * s.bundleBytes));
}
BENCHMARK(BM_Bundle_ClientReappliesUnchangedFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bundle_ZstdAndOneReadPerFile(benchmark::State& state)
{
  Setup& s = S();
  const std::string root = s.client->GetPlexaFolder().ToString();
  uint64_t runs = 0;
  for (auto _ : state) {
    XFile plain;
    Require(XFile::DecompressZstd(s.frame, plain), "decompress");
    uint32_t unchanged = 0;
    for (uint32_t i = 0; i < kFiles; ++i) {
      AssetSidecar sidecar;
      sidecar.Load(plain);
      std::string path, text;
      plain.ReadString(path);
      plain.ReadString(text);
      std::ifstream in(root + "/" + path, std::ios::binary);
      const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      unchanged += disk == text;
    }
    Require(unchanged == kFiles, "every file unchanged on disk");
    ++runs;
  }
  state.SetBytesProcessed(int64_t(runs * s.bundleBytes));
}
BENCHMARK(BM_Bundle_ZstdAndOneReadPerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sync_ClientObjects10k(benchmark::State& state)
{
  Setup& s = S();
  for (auto _ : state) {
    XFile body(s.objectsBody.data(), s.objectsBody.size());
    s.client->ProcessSyncMessageBody(body);
    Require(body.Remaining() == 0, "whole body read");
  }
  Require(s.client->GetClientScene()->FindObjectByUid(Guid(0xC0, kObjects)) != nullptr, "last object there");
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_Sync_ClientObjects10k)->Unit(benchmark::kMicrosecond);

void BM_Sync_RawXFileReads10k(benchmark::State& state)
{
  Setup& s = S();
  for (auto _ : state) {
    XFile body(s.objectsBody.data(), s.objectsBody.size());
    body.ReadU16();
    XFile entries;
    body.ReadBytes(entries.data);
    const uint32_t count = entries.ReadU32();
    uint32_t read = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Guid id;
      id.Load(entries);
      std::string name;
      entries.ReadString(name);
      benchmark::DoNotOptimize(entries.ReadU32());
      benchmark::DoNotOptimize(id);
      ++read;
    }
    Require(read == kObjects && body.Remaining() == 0, "every entry read");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_Sync_RawXFileReads10k)->Unit(benchmark::kMicrosecond);

} // namespace
