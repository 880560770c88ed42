// What a world may leave on the user's disk, with the real client against a hostile
// server's ends on loopback that send assets in the transfer's own records: the world's
// store quota, large content written as it arrives, and a store that runs out of room
// (the process's file size limit, RLIMIT_FSIZE, stands for a full disk: it needs no root
// and fails the same writes, with EFBIG).
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientLuaApi.h"
#include "Studio/Client/ClientWorldFolders.h"
#include "Studio/Client/ClientWorldsBudget.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/SmallDisk.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "Core/XFile.h"
#include "Network/Stream/TcpServer.h"
#include "Scene/ConfigStore.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <sys/resource.h>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

std::string Pattern(size_t size, uint32_t seed)
{
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Names below folder (recursively) that hold what.
std::vector<std::string> FilesLike(const fs::path& folder, const std::string& what)
{
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(what) != std::string::npos) out.push_back(it->path().filename().string());
  return out;
}

std::string ReadAll(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of the files below folder; blocks: each file and folder at what the quota charges for it.
uint64_t FolderBytes(const fs::path& folder, bool blocks = false)
{
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) bytes += blocks ? StoreFileCharge(it->file_size(ec)) : it->file_size(ec);
    else if (blocks && it->is_directory(ec)) bytes += kStoreFolderCharge;
  return bytes;
}

// The server's two ends and the client joined to them; the world's assets go out as the
// transfer's records, one sequenced sync message per UI message, as fast as the ends take
// them and never waiting for an acknowledgement.
class HostileWorld : public LoopbackWorld {
public:
  using LoopbackWorld::LoopbackWorld;

  // One asset: its announcement, its content in pieces of at most piece bytes, its end.
  bool SendAsset(const std::string& path, const std::string& content, bool compressed = false,
                 size_t piece = 2u << 20, const char* source = "Plexa-Server", const Guid& id = Guid())
  {
    AssetSidecar sidecar;
    sidecar.mId = id.IsEmpty() ? Guid::Generate() : id;
    sidecar.mName = path;
    const XFile announce = Announcement(sidecar, path, content.size(), compressed, source);
    size_t sent = 0;
    do {
      XFile body;
      if (sent == 0) body.data = announce.data;
      const size_t n = std::min(piece, content.size() - sent);
      body.WriteU8(AssetSync::Chunk);
      sidecar.mId.Save(body);
      body.WriteString(std::string_view(content).substr(sent, n));
      sent += n;
      if (sent == content.size()) {
        body.WriteU8(AssetSync::Complete);
        sidecar.mId.Save(body);
      }
      if (!SendSync(body.data)) return false;
    } while (sent < content.size());
    return true;
  }

  // An asset's announcement alone, its size whatever the test states.
  static XFile Announcement(const AssetSidecar& sidecar, const std::string& path, uint64_t size, bool compressed,
                            const char* source = "Plexa-Server")
  {
    XFile announce;
    announce.WriteU8(AssetSync::Announce);
    sidecar.Save(announce);
    announce.WriteString(path);
    announce.WriteString(source);
    announce.WriteU32(1);
    announce.WriteU64(size);
    announce.WriteU8(compressed ? 1 : 0);
    return announce;
  }

  bool SendSync(const std::string& records)
  {
    XFile sync;
    sync.WriteU16(AssetSync::kVersion);
    sync.WriteU64(++mSequence);
    sync.WriteU64(0);
    sync.data += records;
    return SendChunk(UIBufferChunk::AssetSync, {ChunkBytes{std::move(sync.data)}});
  }

  bool SendChunk(uint16_t type, const ChunkFields& fields) { return SendChunks({{type, fields}}); }

  // One UI message of the chunks, in order.
  bool SendChunks(const std::vector<std::pair<uint16_t, ChunkFields>>& chunks)
  {
    XFile m;
    m.WriteU32(kUIMessageMarker);
    m.WriteU32(mNextMessage++);
    for (const auto& [type, fields] : chunks)
      if (!WriteChunk(m, ChunkDirection::ToClient, type, fields)) return false;
    // The end's queue takes what the socket does not: the client reads at its frames.
    return SendUI(std::move(m));
  }

  // The Hello naming plexa (none when empty), which chooses the world's folder.
  bool SendHello(const Guid& plexa, uint64_t clientId = 5)
  {
    return SendChunk(UIBufferChunk::Hello, {clientId, uint16_t{1}, plexa, std::string(), uint32_t{0}, uint32_t{0}});
  }

private:
  uint64_t mSequence = 0;
  uint32_t mNextMessage = 0;
};

class WorldStoreTest : public ClientTest {
protected:
  void TearDown() override
  {
    GlobalConfig::Get().Remove("Network/WorldStoreQuotaMiB");
    GlobalConfig::Get().Remove("Network/WorldStoresTotalMiB");
    ClientTest::TearDown();
  }
  fs::path World() const { return User() / "Plexa-Client"; }
};

TEST_F(WorldStoreTest, AWorldPastItsStoreQuotaIsRefusedWithALineNamingTheWorldAndTheSizes)
{
  // The user's own setting: a world's script that sets it changes its own session only.
  EXPECT_TRUE(ProgramSettings::IsProgramSetting("Network/WorldStoreQuotaMiB"));
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 3, KETYPE_int32);
  // What an earlier session left in the generic folder, which every start empties, takes
  // none of the quota; nor does what a killed run left of a transfer.
  fs::create_directories(World());
  std::ofstream(World() / "earlier.bin", std::ios::binary) << Pattern(600u << 10, 1);
  const fs::path stale = World() / ".incoming.tmp999999-0";
  std::ofstream(stale, std::ios::binary) << Pattern(1u << 20, 1);
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(World() / "earlier.bin"));
  // 600 KiB first, then 600 KiB (held in memory), 1100 KiB (on disk as it arrives) and
  // 1200 KiB past the 3 MiB; the same asset sent again replaces its file and takes nothing
  // more.
  ASSERT_TRUE(world.SendAsset("first.bin", Pattern(600u << 10, 1)));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "first.bin"); }));
  const std::string a = Pattern(600u << 10, 2);
  ASSERT_TRUE(world.SendAsset("a.bin", a));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "a.bin"); }));
  ASSERT_TRUE(world.SendAsset("a.bin", a));
  ASSERT_TRUE(world.SendAsset("b.bin", Pattern(1100u << 10, 3)));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "b.bin"); }));
  ASSERT_TRUE(world.SendAsset("c.bin", Pattern(1200u << 10, 4)));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "is over its storage quota") >= 1; }));
  // The used bytes: the three files, whole blocks each, and their sidecars, a block each.
  const std::string line = "refused 'c.bin' (1228800 bytes): world 'Plexa-Client' is over its storage quota (";
  ASSERT_EQ(CountLines(log, line), 1u);
  for (const std::string& text : log.Texts()) {
    const size_t at = text.find(line);
    if (at == std::string::npos) continue;
    const uint64_t used = std::stoull(text.substr(at + line.size()));
    EXPECT_EQ(used, 2355200u + 3 * 4096u);
    EXPECT_NE(text.find(" of 3145728 bytes stored)"), std::string::npos) << text;
  }
  world.Frames([] { return false; }, 0.3);
  EXPECT_FALSE(fs::exists(World() / "c.bin"));
  EXPECT_FALSE(fs::exists(World() / "c.bin.qva"));
  EXPECT_EQ(ReadAll(World() / "a.bin"), a);
  EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
  // Said over the view and to the shell (whose status says it), once for the world: the
  // file, the bytes it needs more and the setting with the value that stores it.
  const std::string head = "world 'Plexa-Client' is over its storage quota: 'c.bin' needs 1228800 bytes, ";
  const std::string tail = " bytes stored); set \"Network/WorldStoreQuotaMiB\" (now 3) to at least 4 to store it";
  const std::string said = mShell->worldFilesProblem;
  EXPECT_EQ(said.rfind(head, 0), 0u) << said;
  ASSERT_GE(said.size(), tail.size());
  EXPECT_EQ(said.substr(said.size() - tail.size()), tail) << said;
  const uint64_t more = std::stoull(said.substr(head.size()));
  // What is stored (the blocks counted above) and the file, past the quota.
  EXPECT_EQ(more, 2355200u + 3 * 4096u + 1228800u - 3145728u);
  const std::vector<std::string> notices = world.client->CollectViewNotices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "World files error: " + said), notices.end());
  ASSERT_TRUE(world.SendAsset("d.bin", Pattern(1300u << 10, 5)));
  world.Frames([] { return false; }, 0.3);
  EXPECT_FALSE(fs::exists(World() / "d.bin"));
  EXPECT_EQ(mShell->worldFilesProblem, said) << "the first refusal is the one said";
  EXPECT_EQ(CountLines(log, "(said over the view and in the status)"), 1u);
  std::printf("A world past its quota: %s\n", said.c_str());
}

// A world that nests every one-line file under folders of its own: each folder takes a
// block of the quota as the file and its sidecar do, so the disk its files take stays
// within the quota, and the folder's count at the next join agrees with the store's. A
// path nested too deep or too long is refused alone with a line saying why, and the
// files after it are stored.
TEST_F(WorldStoreTest, AWorldsFoldersAreChargedAsItsFilesAreAndItsPathsAreBounded)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 1, KETYPE_int32);
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  const fs::path folder = User() / ("Plexa-Client-" + id.ToString());
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString() == FilePath(folder).ToString(); }));
  const struct
  {
    std::string path;
    const char* why;
  } refused[] = {
    {"deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/x.line", "a world's path may nest at most 16 folders (it nests 17)"},
    {"long/" + std::string(201, 'n') + ".line", "a name in a world's path may take at most 200 bytes (one takes 206)"},
    {std::string(199, 'w') + "/" + std::string(199, 'w') + "/" + std::string(199, 'w') + "/" + std::string(199, 'w') +
       "/" + std::string(199, 'w') + "/" + std::string(199, 'w'),
     "a world's path may take at most 1024 bytes (it takes 1199)"},
  };
  for (const auto& r : refused) ASSERT_TRUE(world.SendAsset(r.path, "one line\n"));
  // 40 files, each under its own 12 folders: 14 blocks a file, 18 of them in 1 MiB.
  constexpr int kFiles = 40;
  constexpr uint64_t kBlocksAFile = 12 + 2;
  const auto path = [](int i) { return "f" + std::to_string(i) + "/a/b/c/d/e/f/g/h/i/j/k/one.line"; };
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(world.SendAsset(path(i), "one line\n"));
  const std::shared_ptr<AssetSync::UploadQuota> quota = world.client->GetAssetSync().mQuota;
  int stored = 0;
  ASSERT_TRUE(world.Frames([&] {
    stored = 0;
    for (int i = 0; i < kFiles; ++i) stored += fs::exists(folder / path(i)) && fs::exists(folder / (path(i) + ".qva"));
    return world.client->GetAssetSync().PendingStoreCount() == 0 && stored + int(quota->mRefusals) >= kFiles;
  }));
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(CountLines(log, r.why), 1u);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(folder / r.path, ec));
  }
  EXPECT_FALSE(fs::exists(folder / "deep"));
  EXPECT_FALSE(fs::exists(folder / "long"));
  // The first files whole, in turn, then a refusal for each of the rest.
  EXPECT_EQ(uint64_t(stored), (1u << 20) / (kBlocksAFile * kStoreBlockBytes));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fs::exists(folder / path(i)), i < stored) << i;
  EXPECT_EQ(quota->mRefusals, uint32_t(kFiles - stored));
  // What the files took of the disk, their folders with them, is what the quota counted.
  uint64_t disk = 0;
  for (int i = 0; i < kFiles; ++i)
    if (fs::exists(folder / ("f" + std::to_string(i)))) disk += kStoreFolderCharge + FolderBytes(folder / ("f" + std::to_string(i)), true);
  EXPECT_EQ(disk, stored * kBlocksAFile * kStoreBlockBytes);
  EXPECT_EQ(quota->mStoredBytes, disk);
  EXPECT_LE(disk, 1u << 20);
  std::printf("Nested folders: %d of %d one-line files under 12 folders each stored, %llu KiB of disk charged for a "
              "%d KiB quota\n",
              stored, kFiles, static_cast<unsigned long long>(disk >> 10), 1024);
  // The world's folder counted again by the list, as a later join finds it: the same.
  const FilePath user(User());
  const std::string name = folder.filename().string();
  WorldFolders::RecordFolderBytes(user, name, -1);
  const uint64_t client = WorldFolders::ListedFolderBytes(user, name) - disk;
  EXPECT_LT(client, 64u * 1024) << "only the client's own files beside the world's";
}

// A world's own folder keeps its files from one session to the next: what it holds counts
// against the world's quota when the world opens it. A folder of the id's name that the
// world list does not hold is no world's: the world that names the id starts it empty.
TEST_F(WorldStoreTest, AListedWorldsFolderCountsAgainstItsQuotaAnUnlistedOneStartsEmpty)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 3, KETYPE_int32);
  const Guid id = Guid::Generate();
  const fs::path named = User() / ("Plexa-Client-" + id.ToString());
  const fs::path settings = User() / (named.filename().string() + ".keConfig");
  fs::create_directories(named);
  std::ofstream(named / "unlisted.bin", std::ios::binary) << Pattern(600u << 10, 1);
  std::ofstream(settings) << "another world's settings";
  const auto join = [&] {
    auto client = std::make_unique<Client>();
    client->Init(true);
    client->SetPlexaId(id);
    OpenNamedWorld(*client);
    EXPECT_EQ(client->GetPlexaFolder().ToString(), FilePath(named).ToString());
    return client;
  };
  {
    ke::test::LogCapture log;
    const std::unique_ptr<Client> client = join();
    EXPECT_FALSE(fs::exists(named / "unlisted.bin"));
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_LT(client->GetAssetSync().mQuota->mStoredBytes, 8192u);
    EXPECT_EQ(CountLines(log, "which no listed world holds, is removed: a new world starts empty"), 2u);
  }
  std::ofstream(named / "earlier.bin", std::ios::binary) << Pattern(600u << 10, 1);
  const std::unique_ptr<Client> client = join();
  ASSERT_TRUE(fs::exists(named / "earlier.bin"));
  const AssetSync::UploadQuota& quota = *client->GetAssetSync().mQuota;
  EXPECT_GE(quota.mStoredBytes, 600u << 10);
  EXPECT_LT(quota.mStoredBytes, (600u << 10) + 8192u);
  EXPECT_EQ(quota.mStoredBytesLimit, 3u << 20);
  EXPECT_EQ(quota.mWorldName, named.filename().string());
}

// Every world's folder together has a budget: a world that needs room past it takes the
// room of the least recently joined worlds (folder, settings and list line), never its own.
TEST_F(WorldStoreTest, PastTheBudgetOfAllWorldsTheLeastRecentlyJoinedGoNeverTheCurrentOne)
{
  EXPECT_TRUE(ProgramSettings::IsProgramSetting("Network/WorldStoresTotalMiB"));
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  const Guid a = Guid::Generate(), b = Guid::Generate(), c = Guid::Generate();
  const auto folder = [&](const Guid& id) { return User() / ("Plexa-Client-" + id.ToString()); };
  const auto list = [&] { return ReadAll(User() / "Plexa-Client-Worlds.txt"); };
  // A line edited to name a place outside the user data folder, least recently joined of all.
  fs::create_directories(mDir / "outside");
  fs::create_directories(User());
  std::ofstream(mDir / "outside/kept.txt") << "not a world's";
  std::ofstream(User() / "Plexa-Client-Worlds.txt") << "../outside\tevil.example:1/x\n";
  ke::test::LogCapture log;
  std::unique_ptr<HostileWorld> world;
  const auto join = [&](const Guid& id) {
    world.reset();
    world = std::make_unique<HostileWorld>(*mShell);
    ASSERT_TRUE(world->connected);
    ASSERT_TRUE(world->SendHello(id));
    ASSERT_TRUE(world->Frames([&] { return world->client->GetPlexaFolder().ToString() == FilePath(folder(id)).ToString(); }));
  };
  const auto store = [&](const Guid& id, const char* name, size_t size) {
    ASSERT_TRUE(world->SendAsset(name, Pattern(size, static_cast<uint32_t>(size))));
    ASSERT_TRUE(world->Frames([&] { return fs::exists(folder(id) / name); }));
  };
  // Joined a, b, then a again: b is the least recently joined.
  join(a);
  store(a, "a.bin", 1200u << 10);
  join(b);
  store(b, "b.bin", 1200u << 10);
  std::ofstream(User() / (folder(b).filename().string() + ".keConfig")) << "b's settings";
  join(a);
  join(c);
  EXPECT_EQ(CountLines(log, "to make room"), 0u) << "nothing goes before a world needs the room";
  store(c, "c.bin", 1200u << 10);
  // b gives up its received files; its settings and its line stay.
  EXPECT_FALSE(fs::exists(folder(b)));
  EXPECT_TRUE(fs::exists(User() / (folder(b).filename().string() + ".keConfig")));
  EXPECT_TRUE(fs::exists(folder(a) / "a.bin"));
  EXPECT_TRUE(fs::exists(mDir / "outside/kept.txt"));
  const auto removedFiles = [&](const Guid& id) {
    return "removed the received files of world 'studio:0/" + id.ToString() + "' ('" + folder(id).filename().string() +
           "', ";
  };
  EXPECT_EQ(CountLines(log, removedFiles(b)), 1u);
  EXPECT_EQ(CountLines(log, "; its settings stay), the least recently joined of its site's ids, to make room for the "
                            "files of '" +
                              folder(c).filename().string() + "' within the 3145728 bytes all worlds' folders may take"),
            1u);
  const auto line = [&](const Guid& id) {
    return folder(id).filename().string() + "\tstudio:0/" + id.ToString() + "\tstudio\n";
  };
  // The line an older client wrote gets its site.
  const std::string outside = "../outside\tevil.example:1/x\tevil.example\n";
  EXPECT_EQ(list(), outside + line(b) + line(a) + line(c));
  // More than the budget holds even with every other world's files gone: nothing goes, the
  // current world keeps what it has and is refused the file.
  ASSERT_TRUE(world->SendAsset("big.bin", Pattern(2u << 20, 3)));
  ASSERT_TRUE(world->Frames([&] { return CountLines(log, "is over its storage quota") >= 1; }));
  EXPECT_TRUE(fs::exists(folder(a) / "a.bin"));
  EXPECT_FALSE(fs::exists(folder(c) / "big.bin"));
  EXPECT_EQ(CountLines(log, removedFiles(a)), 0u);
  // A file that fits once a's files are gone: they go; no world's settings go for files.
  store(c, "fits.bin", 1500u << 10);
  EXPECT_FALSE(fs::exists(folder(a)));
  EXPECT_TRUE(fs::exists(folder(c) / "c.bin"));
  EXPECT_EQ(CountLines(log, removedFiles(a)), 1u);
  EXPECT_EQ(CountLines(log, "removed the settings"), 0u);
  EXPECT_TRUE(fs::exists(User() / (folder(b).filename().string() + ".keConfig")));
  EXPECT_TRUE(fs::exists(mDir / "outside/kept.txt"));
  EXPECT_EQ(list(), outside + line(b) + line(a) + line(c));
}

// A world the user joined before on another server: its folder with a file, its settings
// and its list line, the least recently joined.
struct UsersOtherWorld {
  UsersOtherWorld(const fs::path& user, size_t bytes, size_t files = 1)
      : folder(user / ("Plexa-Client-" + id.ToString())), settings(user / (folder.filename().string() + ".keConfig"))
  {
    fs::create_directories(folder / "many");
    for (size_t i = 0; i < files; ++i)
      std::ofstream(folder / (i == 0 ? fs::path("own.bin") : fs::path("many") / std::to_string(i)), std::ios::binary)
        << Pattern(i == 0 ? bytes : 1, 7);
    std::ofstream(settings, std::ios::binary) << Pattern(100u << 10, 8);
    std::ofstream(user / "Plexa-Client-Worlds.txt", std::ios::app)
      << folder.filename().string() << "\tuser.example:7000/" << id.ToString() << "\n";
  }
  bool Whole() const { return fs::exists(folder / "own.bin") && fs::exists(settings); }
  const Guid id = Guid::Generate();
  const fs::path folder, settings;
};

// As a browser's quota is a site's: every id one server names shares one quota and counts
// as one in the budget. A server naming a new id at each Hello, each id saving a large
// settings file, makes room from its own older ids only, when its ids' settings files alone
// pass its quota (the oldest goes whole) and else from their files; never from the user's
// other world.
TEST_F(WorldStoreTest, AServerCyclingItsIdsMakesRoomFromItsOwnOlderIdsNeverFromTheUsersOtherWorld)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 4, KETYPE_int32);
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 2, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10);
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
  std::vector<Guid> ids;
  const auto folder = [&](const Guid& id) { return User() / ("Plexa-Client-" + id.ToString()); };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ids.push_back(Guid::Generate());
    ASSERT_TRUE(world.SendHello(ids.back()));
    ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString() == FilePath(folder(ids.back())).ToString(); }));
    // What its scripts saved of its settings, and one file of its own.
    ASSERT_TRUE(config.mWorldConfig.Set("Big", Pattern(900u << 10, static_cast<uint32_t>(i)), KETYPE_string));
    ASSERT_TRUE(config.SaveWorldStore());
    ASSERT_TRUE(world.SendAsset("own.bin", Pattern(100u << 10, static_cast<uint32_t>(i))));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(folder(ids.back()) / "own.bin"); }));
  }
  EXPECT_TRUE(users.Whole());
  EXPECT_EQ(CountLines(log, users.id.ToString()), 0u);
  // Each new id past the second: the oldest of its site whole, for its settings.
  EXPECT_EQ(CountLines(log, "the least recently joined of its site's ids, to make room for the settings of"), 6u);
  EXPECT_EQ(CountLines(log, "which the settings files alone pass"), 6u);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::exists(folder(ids[i])), i + 2 >= ids.size());
    EXPECT_EQ(fs::exists(User() / (folder(ids[i]).filename().string() + ".keConfig")), i + 2 >= ids.size());
  }
}

// One server serving two worlds in turn (a game and its test world), joined over the
// network: at each switch the other world gives up its received files, never its saved
// settings, and a Hello takes room for what the new world's settings file holds, not for
// what its settings quota would let it grow to.
TEST_F(WorldStoreTest, TwoWorldsOfOneServerTakeTurnsWithTheirFilesAndKeepTheirSettings)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 3, KETYPE_int32);
  // A settings bound of about 1.3 MiB, which a Hello reserved: with the first world's files
  // it passed the quota, and the first world went with its settings at the second Hello.
  GlobalConfig::Get().Set(scene::ConfigMap::kMaxWorldMBKey, 1, KETYPE_int32);
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  const Guid a = Guid::Generate(), b = Guid::Generate();
  const auto folder = [&](const Guid& id) { return User() / ("Plexa-Client-" + id.ToString()); };
  const auto settings = [&](const Guid& id) { return User() / (folder(id).filename().string() + ".keConfig"); };
  scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
  // A join: the Hello, the player's join count saved, the world's two files of 1200 KiB.
  const auto join = [&](const Guid& id) {
    const size_t before = CountLines(log, "to make room");
    EXPECT_TRUE(world.SendHello(id));
    EXPECT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString() == FilePath(folder(id)).ToString(); }));
    EXPECT_EQ(CountLines(log, "to make room"), before) << "the Hello of a world that fits removes nothing";
    const int joins = config.mWorldConfig.Get<int>("Joins", 0) + 1;
    config.mWorldConfig.Set("Joins", joins, KETYPE_int32);
    EXPECT_TRUE(config.SaveWorldStore());
    for (const char* name : {"one.bin", "two.bin"}) {
      EXPECT_TRUE(world.SendAsset(name, Pattern(1200u << 10, static_cast<uint32_t>(joins))));
      EXPECT_TRUE(world.Frames([&] { return fs::exists(folder(id) / name); }));
    }
    return joins;
  };
  EXPECT_EQ(join(a), 1);
  EXPECT_EQ(join(b), 1);
  EXPECT_EQ(join(a), 2) << "a's saved settings stayed";
  EXPECT_EQ(join(b), 2) << "b's saved settings stayed";
  // Each switch but the first took the other world's files, never its settings.
  EXPECT_EQ(CountLines(log, "removed the received files of world '127.0.0.1:"), 3u);
  EXPECT_EQ(CountLines(log, "the least recently joined of its site's ids, to make room for the files of"), 3u);
  EXPECT_EQ(CountLines(log, "removed the settings"), 0u);
  EXPECT_TRUE(fs::exists(settings(a)));
  EXPECT_TRUE(fs::exists(settings(b)));
  EXPECT_FALSE(fs::exists(folder(a)));
  GlobalConfig::Get().Remove(scene::ConfigMap::kMaxWorldMBKey);
}

// Every id of one host shares one quota whatever its port, and a name of the loopback is
// the loopback: one world joined on five ports, by two names, pays from its own files at
// each port, never from the user's world of another host.
TEST_F(WorldStoreTest, AHostOnSeveralPortsAndNamesIsOneSiteWithOneQuota)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 4, KETYPE_int32);
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 2, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10);
  ke::test::LogCapture log;
  const Guid id = Guid::Generate();
  std::set<uint16_t> ports;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    HostileWorld world(*mShell, i % 2 ? "localhost" : "127.0.0.1");
    ASSERT_TRUE(world.connected);
    ports.insert(world.Port());
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
    const std::string own = world.client->GetPlexaFolder().ToString() + "/own.bin";
    ASSERT_TRUE(world.SendAsset("own.bin", Pattern(1500u << 10, static_cast<uint32_t>(i))));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(own); }));
  }
  EXPECT_EQ(ports.size(), 5u);
  EXPECT_TRUE(users.Whole());
  EXPECT_EQ(CountLines(log, users.id.ToString()), 0u);
  EXPECT_EQ(CountLines(log, "of its site's ids, to make room for the files of"), 4u);
  // Five worlds (each port's own folder), one site.
  const std::string list = ReadAll(User() / "Plexa-Client-Worlds.txt");
  size_t loopback = 0;
  for (size_t at = list.find("\tloopback\n"); at != std::string::npos; at = list.find("\tloopback\n", at + 1))
    ++loopback;
  EXPECT_EQ(loopback, 5u) << list;
}

// The site of a host as the user typed it: a name by the name (whatever it resolves to),
// one for every loopback address and name, an address literal by its address (its short
// forms too), an IPv6 address by its /64, and NAT64's prefix by the IPv4 address inside.
TEST(WorldSitesTest, ASiteIsTheHostAsTypedAndAnAddressLiteralByItsAddress)
{
  const struct
  {
    const char* host;
    const char* site;
  } rows[] = {
    {"localhost", "loopback"},
    {"LocalHost.", "loopback"},
    {"game.localhost", "loopback"},
    {"127.0.0.1", "loopback"},
    {"127.4.5.6", "loopback"},
    {"127.1", "loopback"},
    {"::1", "loopback"},
    {"[::1]", "loopback"},
    {"::ffff:127.0.0.1", "loopback"},
    {"64:ff9b::7f00:1", "loopback"},
    {"::ffff:10.1.2.3", "10.1.2.3"},
    {"10.1.2.3", "10.1.2.3"},
    {"0x0a010203", "10.1.2.3"},
    {"[64:ff9b::a09:1]", "10.9.0.1"},
    {"64:FF9B::10.9.0.5", "10.9.0.5"},
    {"Play.Example.COM.", "play.example.com"},
    {"HOSTILE.test", "hostile.test"},
    {"deadbeef.example", "deadbeef.example"},
    {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
    {"2001:DB8:1:2:ffff::9", "2001:db8:1:2::/64"},
    {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
    {"64:ff9b:1::a09:1", "64:ff9b:1::/64"},
  };
  for (const auto& row : rows) EXPECT_EQ(WorldFolders::SiteOf(row.host), row.site) << row.host;
}

// Room is taken for bytes as they arrive, never for a size announced ahead: a server that
// announces a large file and stalls removes nothing; its bytes, once they come, take the
// room from the user's other world's files, never from its settings.
TEST_F(WorldStoreTest, ASizeAnnouncedAheadRemovesNothingUntilItsBytesArrive)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10);
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  const std::string folder = world.client->GetPlexaFolder().ToString();
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mName = "big.bin";
  const std::string big = Pattern(2u << 20, 5);
  ASSERT_TRUE(world.SendSync(HostileWorld::Announcement(sidecar, "big.bin", big.size(), false).data));
  // A small file after it: once it is in place the announcement has been read.
  ASSERT_TRUE(world.SendAsset("after.bin", Pattern(4096, 1)));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(folder + "/after.bin"); }));
  world.Frames([] { return false; }, 0.5);
  EXPECT_TRUE(users.Whole());
  EXPECT_EQ(CountLines(log, "to make room"), 0u);
  XFile rest;
  rest.WriteU8(AssetSync::Chunk);
  sidecar.mId.Save(rest);
  rest.WriteString(big);
  rest.WriteU8(AssetSync::Complete);
  sidecar.mId.Save(rest);
  ASSERT_TRUE(world.SendSync(rest.data));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(folder + "/big.bin"); }));
  EXPECT_EQ(ReadAll(folder + "/big.bin"), big);
  EXPECT_FALSE(fs::exists(users.folder));
  EXPECT_TRUE(fs::exists(users.settings));
  EXPECT_EQ(CountLines(log, "removed the received files of world 'user.example:7000/" + users.id.ToString()), 1u);
}

// No Hello walks another world's folder: what a listed folder holds is counted once a run
// and kept as the stores change. A server naming a new id at each Hello, with the user's
// world of many files listed, walks none, and that world still counts.
TEST_F(WorldStoreTest, AHelloWalksNoOtherWorldsFolder)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 100, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 4096, 2000);
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  const uint64_t walks = WorldFolders::FolderWalks();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Guid id = Guid::Generate();
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
    const std::string own = world.client->GetPlexaFolder().ToString() + "/own.bin";
    ASSERT_TRUE(world.SendAsset("own.bin", Pattern(100u << 10, static_cast<uint32_t>(i))));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(own); }));
  }
  EXPECT_EQ(WorldFolders::FolderWalks(), walks);
  // The user's world (2000 files of a block each, and its settings) still counts.
  EXPECT_LE(world.client->GetAssetSync().mQuota->mStoredBytesLimit, (100u << 20) - 2000u * 4096u - (100u << 10));
}

// Where the trash cannot take a folder (another file system: here a file stands in its
// place), the folder is removed beside itself off the frame: the room is made and the
// world's files stored; a start removes what a killed run left there.
TEST_F(WorldStoreTest, WhereTheTrashCannotTakeAFolderItIsRemovedBesideItself)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10, 50);
  std::ofstream(User() / ".Plexa-Client-Trash") << "not a folder";
  const fs::path left = User() / ".Plexa-Client-Trash-left.1-0";
  fs::create_directories(left / "deep");
  std::ofstream(left / "deep/file.bin") << "a killed run's";
  const auto asideGone = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(User(), ec))
      if (entry.path().filename().string().rfind(".Plexa-Client-Trash-", 0) == 0) return false;
    return true;
  };
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  ASSERT_TRUE(world.Frames(asideGone));
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  const std::string big = world.client->GetPlexaFolder().ToString() + "/big.bin";
  ASSERT_TRUE(world.SendAsset("big.bin", Pattern(2u << 20, 2)));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(big); }));
  EXPECT_FALSE(fs::exists(users.folder));
  EXPECT_TRUE(fs::exists(users.settings));
  EXPECT_EQ(CountLines(log, "could not be removed"), 0u);
  ASSERT_TRUE(world.Frames(asideGone));
  EXPECT_TRUE(fs::is_regular_file(User() / ".Plexa-Client-Trash"));
}

// A world list that exists but cannot be read (a folder stands in its place) stops every
// removal and the list's rewrite for the run, and is said: a listed world's folder and
// settings stay when its id's Hello comes; and a removal the room needs that the list stops
// is said in the status while the file is refused.
TEST_F(WorldStoreTest, AnUnreadableWorldListStopsRemovalsAndIsSaid)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  fs::create_directories(User());
  const fs::path list = User() / "Plexa-Client-Worlds.txt";
  {
    const UsersOtherWorld users(User(), 1200u << 10);
    fs::remove(list);
    fs::create_directories(list / "held");
    ke::test::LogCapture log;
    HostileWorld world(*mShell, "127.0.0.1");
    ASSERT_TRUE(world.connected);
    ASSERT_TRUE(world.SendHello(users.id));
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, "InitPlexaClient: ") >= 1; }));
    EXPECT_TRUE(users.Whole());
    EXPECT_TRUE(fs::is_directory(list / "held"));
    EXPECT_EQ(CountLines(log, "exists but cannot be read; no world's folder or settings are removed"), 1u);
    fs::remove_all(list);
  }
  fs::remove_all(User());
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10);
  ke::test::LogCapture log;
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  // The list goes unreadable while the world plays.
  fs::remove(list);
  fs::create_directories(list / "held");
  ASSERT_TRUE(world.SendAsset("big.bin", Pattern(2u << 20, 2)));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "refused 'big.bin'") >= 1; }));
  ASSERT_TRUE(world.Frames([&] { return !mShell->worldFilesProblem.empty(); }));
  EXPECT_NE(mShell->worldFilesProblem.find("could not be removed to make room (the world list cannot be read)"),
            std::string::npos)
    << mShell->worldFilesProblem;
  EXPECT_TRUE(users.Whole());
}

// The transfer's caps come before the quota, and a world goes only when its going lets
// the file in hand be stored: a header past the caps, or a file no removal makes room
// for, removes nothing.
TEST_F(WorldStoreTest, AFileThatCannotBeStoredWhateverGoesRemovesNothing)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 4, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10);
  // A frame header stating 1.5 GiB ahead of 2 MiB of anything: within the ratio a packed
  // file may unpack to, past the cap of one asset.
  std::string stating = Pattern(2u << 20, 9);
  const uint64_t stated = 1536ull << 20;
  const unsigned char header[] = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  stating.replace(0, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
  for (int b = 0; b < 8; ++b) stating[sizeof header + b] = static_cast<char>((stated >> (8 * b)) & 0xFF);
  ASSERT_EQ(ZSTD_getFrameContentSize(stating.data(), stating.size()), stated);
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  struct Row {
    const char* name;
    std::function<bool()> send;
    std::string refusal;
  } rows[] = {
    {"a header announcing 2^60 bytes",
     [&] {
       AssetSidecar sidecar;
       sidecar.mId = Guid::Generate();
       return world.SendSync(HostileWorld::Announcement(sidecar, "huge.bin", 1ull << 60, false).data);
     },
     "refused 'huge.bin' (1152921504606846976 bytes): over the transfer limits"},
    {"a packed file stating past one asset's cap", [&] { return world.SendAsset("stating.bin", stating, true, 1u << 20); },
     "failed to decompress asset 'stating.bin'"},
    {"a file larger than the whole budget", [&] { return world.SendAsset("large.bin", Pattern(5u << 20, 3)); },
     "refused 'large.bin' (5242880 bytes): world '"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.send());
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, row.refusal) >= 1; }));
    EXPECT_TRUE(users.Whole());
    EXPECT_EQ(CountLines(log, "to make room"), 0u);
  }
  EXPECT_TRUE(FilesLike(world.client->GetPlexaFolder().ToString(), ".tmp").empty());
}

// Removing a world's folder holds no frame: it is renamed into the trash at once, so it is
// never read half removed, its bytes no longer count, and a worker removes it; a start
// removes what a killed run left in the trash, and the unfinished transfer files a killed
// run left in any world's folder or in the shared common assets, whatever world it joins.
TEST_F(WorldStoreTest, AnEvictedFolderIsRenamedAwayAtOnceAndRemovedByAWorkerAStartSweepsWhatARunLeft)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  fs::create_directories(User());
  const UsersOtherWorld users(User(), 1200u << 10, 5000);
  const fs::path trash = User() / ".Plexa-Client-Trash";
  fs::create_directories(trash / "left.123-0/deep");
  std::ofstream(trash / "left.123-0/deep/file.bin") << "a killed run's";
  const fs::path stale = users.folder / ".incoming.tmp999999-0";
  const fs::path staleCommon = User() / "Common Assets/.incoming.tmp999999-1";
  fs::create_directories(staleCommon.parent_path());
  for (const fs::path& path : {stale, staleCommon}) std::ofstream(path, std::ios::binary) << Pattern(1u << 20, 1);
  const auto trashEmpty = [&] {
    std::error_code ec;
    return fs::is_empty(trash, ec);
  };
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleCommon));
  EXPECT_TRUE(fs::exists(users.folder / "own.bin"));
  ASSERT_TRUE(world.Frames(trashEmpty));
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  ASSERT_TRUE(world.SendAsset("big.bin", Pattern(2u << 20, 2)));
  // The frame that removed it: the folder is no longer in its place (its settings stay).
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "to make room") >= 1; }));
  EXPECT_FALSE(fs::exists(users.folder));
  EXPECT_TRUE(fs::exists(users.settings));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(world.client->GetPlexaFolder().ToString() + "/big.bin"); }));
  ASSERT_TRUE(world.Frames(trashEmpty));
}

// Received files of the source "Common Assets" land in the shared folder of every world:
// what it holds counts in the budget of all worlds.
TEST_F(WorldStoreTest, TheSharedCommonAssetsCountInTheBudgetOfAllWorlds)
{
  GlobalConfig::Get().Set("Network/WorldStoresTotalMiB", 3, KETYPE_int32);
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const auto join = [&](const Guid& id) {
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString().find(id.ToString()) != std::string::npos; }));
  };
  join(Guid::Generate());
  ASSERT_TRUE(world.SendAsset("shared.bin", Pattern(2u << 20, 1), false, 2u << 20, "Common Assets"));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(User() / "Common Assets/shared.bin"); }));
  // Another id, another session of the shared folder: the 2 MiB there leave it less than 1.
  join(Guid::Generate());
  EXPECT_LE(world.client->GetAssetSync().mQuota->mStoredBytesLimit, 1u << 20);
  ASSERT_TRUE(world.SendAsset("next.bin", Pattern(1500u << 10, 2)));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "refused 'next.bin' (1536000 bytes)") >= 1; }));
}

// A Hello naming another world on the connection whose scripts run: those scripts are
// the last world's and stop, so nothing of theirs writes into the new world's store.
TEST_F(WorldStoreTest, AnotherWorldsHelloStopsTheLastWorldsScripts)
{
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid first = Guid::Generate();
  ASSERT_TRUE(world.SendHello(first));
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, {{"Scripts/Main.lua", "m = 1\n"}})));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 1 files") >= 1; }));
  const auto mark = [&] { return RunLua(world.client->GetLuaState()->GetL(), "return tostring(lastWorldsMark)"); };
  RunLua(world.client->GetLuaState()->GetL(), "lastWorldsMark = 1");
  ASSERT_EQ(mark(), "1");
  // The same world again keeps them; another stops them.
  const uint32_t taken = world.client->GetReceiver().GetExpectedMessageId();
  ASSERT_TRUE(world.SendHello(first));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetReceiver().GetExpectedMessageId() > taken; }));
  EXPECT_EQ(mark(), "1");
  ASSERT_TRUE(world.SendHello(Guid::Generate()));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "the last world's scripts stop") >= 1; }));
  EXPECT_EQ(mark(), "nil");
}

// The server's Hello sent again, unchanged, with many files from an earlier visit in the
// world's folder: nothing is purged and no folder is walked, so the frames go on as before.
TEST_F(WorldStoreTest, ARepeatedHelloOfTheOpenWorldPurgesNothingAndWalksNoFolder)
{
  constexpr int kFiles = 20000;
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, {{"Scripts/Main.lua", "m = 1\n"}})));
  ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); }));
  const fs::path folder = User() / ("Plexa-Client-" + id.ToString());
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = folder / ("Earlier/" + std::to_string(i % 100)) / (std::to_string(i) + ".lua");
    if (i < 100) fs::create_directories(file.parent_path());
    std::ofstream(file) << "e = 1\n";
  }
  double longest = 0.0;
  const size_t purges = CountLines(log, "ahead of the LuaScripts bundle");
  const FileSystem::OpCounters before = FileSystem::GetOpCounters();
  for (int n = 0; n < 5; ++n) {
    const uint32_t taken = world.client->GetReceiver().GetExpectedMessageId();
    ASSERT_TRUE(world.SendHello(id));
    auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.Frames([&] {
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, std::chrono::duration<double>(now - last).count());
      last = now;
      return world.client->GetReceiver().GetExpectedMessageId() > taken;
    }));
  }
  const FileSystem::OpCounters after = FileSystem::GetOpCounters();
  std::printf("Five repeated Hellos with %d files in the world's folder: longest frame %.3f s, %llu folders listed\n",
              kFiles, longest, static_cast<unsigned long long>(after.dir - before.dir));
  EXPECT_EQ(after.dir, before.dir) << "no folder walked";
  EXPECT_EQ(CountLines(log, "ahead of the LuaScripts bundle"), purges) << "nothing purged at a repeat";
  EXPECT_TRUE(fs::exists(folder / "Scripts/Main.lua"));
  EXPECT_TRUE(fs::exists(folder / "Earlier/99/19999.lua"));
  EXPECT_EQ(world.client->GetPlexaFolder().ToString(), FilePath(folder).ToString());
}

// A Hello that opens a world's folder again (the next session) removes the script and
// shader files the client wrote for that world, and nothing else: the bundle's packed
// asset, a transferred asset, a script the client did not write stay. The new bundle is
// written after the purge, never removed by it.
TEST_F(WorldStoreTest, AHelloThatOpensTheFolderRemovesOnlyTheScriptsAndShadersTheClientWrote)
{
  const Guid id = Guid::Generate();
  const fs::path folder = User() / ("Plexa-Client-" + id.ToString());
  const std::vector<BundleEntry> first = {{"Scripts/Main.lua", "m = 1\n"},
                                          {"Scripts/Old.lua", "o = 1\n"},
                                          {"Shaders/s.frag", "// shader\n", Guid::Generate(), 1016},
                                          {"Images/packed.png", "png", Guid::Generate(), 1}};
  {
    HostileWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, first)));
    ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); }));
    ASSERT_TRUE(world.SendAsset("Sent.lua", "sent = 1\n"));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(folder / "Sent.lua"); }));
    world.client->GetReceiver().GetWrittenScripts().WaitIdle();
  }
  std::ofstream(folder / "Scripts/Mine.lua") << "mine = 1\n";
  for (const BundleEntry& entry : first) ASSERT_TRUE(fs::exists(folder / entry.path)) << entry.path;
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  ASSERT_TRUE(world.SendChunks({{UIBufferChunk::Hello, {uint64_t{5}, uint16_t{1}, id, std::string(), uint32_t{0},
                                                        uint32_t{0}}},
                                {UIBufferChunk::LuaScripts, Bundle(2, {{"Scripts/Main.lua", "m = 2\n"}})}}));
  ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); }));
  EXPECT_EQ(CountLines(log, "InitPlexaClient: purged 3 script/shader files from"), 1u)
    << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(ReadAll(folder / "Scripts/Main.lua"), "m = 2\n") << "written after the purge";
  for (const char* gone : {"Scripts/Old.lua", "Scripts/Old.lua.qva", "Shaders/s.frag"})
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  for (const char* kept : {"Images/packed.png", "Sent.lua", "Scripts/Mine.lua"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  const AssetPtr old = Assets::Get().GetAssetByPath(FilePath(folder / "Scripts/Old.lua").ToString());
  EXPECT_TRUE(!old || old->IsDeleted());
  world.client->GetReceiver().GetWrittenScripts().WaitIdle();
  EXPECT_EQ(ReadAll(folder / "kelvane-written-scripts.txt"), "Scripts/Main.lua\n");
}

// A stopped world's server cannot lift the stop: Hellos naming other client ids, each
// followed by a changed script, rebuild the state with the stop kept. The user's Ctrl+F9
// runs the world again, and so does the user's new join.
TEST_F(WorldStoreTest, AStoppedWorldStaysStoppedThroughItsServersHellosUntilTheUsersKeyOrJoin)
{
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  Client& client = *world.client;
  const Guid id = Guid::Generate();
  uint32_t generation = 1;
  const auto helloAndScript = [&](uint64_t clientId) {
    const size_t started = CountLines(log, "ReloadClientLua done");
    ++generation;
    const std::string text = "g = " + std::to_string(generation) + "\n";
    return world.SendHello(id, clientId) &&
           world.SendChunk(UIBufferChunk::LuaScripts, Bundle(generation, {{"Scripts/Main.lua", text}})) &&
           world.Frames([&] {
             return client.GetReceiver().GetAppliedGeneration() == generation &&
                    CountLines(log, "ReloadClientLua done") > started;
           });
  };
  ASSERT_TRUE(helloAndScript(1));
  const std::string stopped = "The world's scripts are stopped: they held the client";
  client.GetLuaState()->StopScripts(stopped);
  int lifts = 0;
  for (uint64_t clientId = 2; clientId <= 7; ++clientId) {
    ASSERT_TRUE(helloAndScript(clientId)) << clientId;
    lifts += client.GetLuaState()->GetScriptsStoppedText().empty() ? 1 : 0;
  }
  std::printf("Hellos with client ids 2 to 7, each with a changed script: %d lifts of the stop\n", lifts);
  EXPECT_EQ(lifts, 0);
  // Another plexa id on the same connection is no join either.
  ASSERT_TRUE(world.SendHello(Guid::Generate(), 8));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "the last world's scripts stop") >= 1; }));
  EXPECT_EQ(client.GetLuaState()->GetScriptsStoppedText(), stopped);

  // The user's Ctrl+F9.
  Input& input = Input::Get();
  Event f9 = MakeEvent(ev::kKeyDown);
  f9.key.key = 0x40000042u;
  f9.key.scancode = 66;
  f9.key.down = true;
  input.mKeysHeld = {224};
  EXPECT_TRUE(client.HandleUIEditorShortcut(f9));
  input.mKeysHeld.clear();
  // The rebuild waits for the frame's start (and for the other world's folder to be ready).
  EXPECT_TRUE(world.Frames([&] {
    client.PreUpdate();
    return client.GetLuaState()->GetScriptsStoppedText().empty();
  }));

  // Stopped again, then the user's own connect: a join, whose scripts run.
  client.GetLuaState()->StopScripts(stopped);
  ASSERT_TRUE(world.Rejoin());
  ASSERT_TRUE(helloAndScript(9));
  EXPECT_EQ(client.GetLuaState()->GetScriptsStoppedText(), "");
}

// What a world that gets no folder of its own is told: where its files go and for how long.
TEST_F(WorldStoreTest, AWorldWithoutAFolderOfItsOwnIsToldWhereItsFilesGoAndWhy)
{
  const Guid id = Guid::Generate();
  const std::string generic = FilePath(World()).ToString();
  const std::string listFile = FilePath(User() / "Plexa-Client-Worlds.txt").ToString();
  const std::string where = "; this world's files go to '" + generic +
                            "', which every start empties, and its settings last for this session only";
  struct Row {
    const char* name;
    Guid plexa;
    bool listBlocked;
    std::string line;
  } rows[] = {
    {"no id", Guid(), false, "InitPlexaClient: no plexa id received (a world's server names one with -plexa-id)" + where},
    {"the list cannot be read", id, true,
     "InitPlexaClient: plexa " + id.ToString() + " gets no folder of its own: the world list '" + listFile +
       "' exists but cannot be read" + where},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder where the list would go: the list cannot replace it.
    if (row.listBlocked) fs::create_directories(User() / "Plexa-Client-Worlds.txt/held");
    ke::test::LogCapture log;
    HostileWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    ASSERT_TRUE(world.SendHello(row.plexa));
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, "InitPlexaClient: ") >= 1; }));
    EXPECT_EQ(CountLines(log, row.line), 1u);
    EXPECT_EQ(CountLines(log, "keeping"), 0u);
    if (row.listBlocked) {
      EXPECT_EQ(CountLines(log, "no plexa id received"), 0u);
    }
    EXPECT_EQ(world.client->GetPlexaFolder().ToString(), generic);
  }
}

TEST_F(WorldStoreTest, ALargeAssetIsWrittenAsItArrivesAndRenamedWhenComplete)
{
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const std::string plain = Pattern(12u << 20, 5);
  // A compressible one travels packed and unpacks into its file piece by piece.
  std::string repeated;
  for (int i = 0; i < 3; ++i) repeated += std::string_view(plain).substr(0, 4u << 20);
  std::string packed(ZSTD_compressBound(repeated.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), repeated.data(), repeated.size(), 3));
  ASSERT_FALSE(ZSTD_isError(packed.size()));
  struct Row {
    const char* path;
    std::string wire;
    bool compressed;
    const std::string& stored;
  } rows[] = {{"big.bin", plain, false, plain}, {"packed.bin", packed, true, repeated}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(world.SendAsset(row.path, row.wire, row.compressed, 1u << 20));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / row.path); }));
    EXPECT_EQ(ReadAll(World() / row.path), row.stored);
    EXPECT_TRUE(fs::exists(World() / (std::string(row.path) + ".qva")));
  }
  EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
  EXPECT_TRUE(FilesLike(World(), ".incoming").empty());
}

TEST_F(WorldStoreTest, TheContentOfATransferUnderWayIsOnDiskNotInMemory)
{
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const std::string content = Pattern(8u << 20, 6);
  // The announcement and half the content; the rest never comes.
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mName = "half.bin";
  XFile body;
  body.WriteU8(AssetSync::Announce);
  sidecar.Save(body);
  body.WriteString("half.bin");
  body.WriteString("Plexa-Server");
  body.WriteU32(1);
  body.WriteU64(content.size());
  body.WriteU8(0);
  body.WriteU8(AssetSync::Chunk);
  sidecar.mId.Save(body);
  body.WriteString(std::string_view(content).substr(0, 4u << 20));
  ASSERT_TRUE(world.SendSync(body.data));
  auto temporaries = [&] { return FilesLike(World(), ".incoming.tmp"); };
  ASSERT_TRUE(world.Frames([&] {
    const std::vector<std::string> names = temporaries();
    std::error_code ec;
    return names.size() == 1 && fs::file_size(World() / names[0], ec) == (4u << 20);
  }));
  const auto& incoming = world.client->GetAssetSync().mIncoming;
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_TRUE(incoming.begin()->second.mContent.empty());
  // The client goes: its temporary goes with it.
  world.client.reset();
  EXPECT_TRUE(temporaries().empty());
}

// The scripts bundle's files (scripts, shaders, render resources) are the world's files
// too: past its quota they are refused with the transfer's line, and the folder stays
// within it.
TEST_F(WorldStoreTest, TheBundlesFilesCountAgainstTheWorldsQuota)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 1, KETYPE_int32);
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  ASSERT_TRUE(world.SendAsset("first.bin", Pattern(700u << 10, 1)));
  ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "first.bin"); }));
  // Large enough that a whole count of it again would not fit what the quota leaves.
  const std::string small = Pattern(300u << 10, 2);
  const std::vector<BundleEntry> entries = {{"Scripts/Main.lua", "m = 1\n"},
                                            {"Textures/small.keTexture", small, Guid::Generate(), 901},
                                            {"Scripts/Big.lua", Pattern(400u << 10, 4)},
                                            {"Textures/big.keTexture", Pattern(400u << 10, 3), Guid::Generate(), 901},
                                            {"Shaders/big.glsl", Pattern(400u << 10, 5), Guid::Generate(), 1016}};
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, entries)));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 5 files") >= 1; }));
  EXPECT_EQ(ReadAll(World() / "Textures/small.keTexture"), small);
  EXPECT_EQ(ReadAll(World() / "Scripts/Main.lua"), "m = 1\n");
  // One refusal line a peer in 5 s: the first names its file.
  EXPECT_EQ(CountLines(log, "is over its storage quota ("), 1u);
  EXPECT_EQ(CountLines(log, "refused 'Scripts/Big.lua' (409600 bytes): world 'Plexa-Client' is over its storage "
                            "quota ("),
            1u);
  for (const char* refused : {"Scripts/Big.lua", "Textures/big.keTexture", "Shaders/big.glsl"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(fs::exists(World() / refused));
    EXPECT_FALSE(fs::exists(World() / (std::string(refused) + ".qva")));
  }
  EXPECT_LE(world.client->GetAssetSync().mQuota->mStoredBytes, 1u << 20);
  // The same bundle again, the world now near its quota: the unchanged file takes nothing.
  const uint64_t stored = world.client->GetAssetSync().mQuota->mStoredBytes;
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(2, {entries[1]})));
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 1 files") >= 1; }));
  EXPECT_EQ(CountLines(log, "refused 'Textures/small.keTexture'"), 0u);
  EXPECT_EQ(world.client->GetAssetSync().mQuota->mStoredBytes, stored);
  // Scripts after the first on a connection change or add to its set: what they do not
  // name stays.
  EXPECT_EQ(ReadAll(World() / "Scripts/Main.lua"), "m = 1\n");
}

// A hostile server's bundle after bundle, each after a Hello and each naming new files:
// the folder keeps the last bundle's files only and stays within the world's quota, which
// would refuse the third bundle if the earlier ones stayed. A file a bundle wrote that a
// transfer then stored is an asset of the world and stays.
TEST_F(WorldStoreTest, BundleAfterBundleWithNewNamesLeavesOnlyTheLastBundlesFilesWithinTheQuota)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 3, KETYPE_int32);
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid plexa = Guid::Generate();
  const fs::path folder = User() / ("Plexa-Client-" + plexa.ToString());
  const auto names = [](int n) {
    const std::string tag = std::to_string(n);
    return std::vector<std::string>{"Scripts/Gen" + tag + "/Main.lua", "Shaders/gen" + tag + ".glsl",
                                    "Textures/gen" + tag + ".keTexture"};
  };
  constexpr int kBundles = 6;
  constexpr size_t kFileBytes = 400u << 10; // three of them a bundle: 1.2 MiB
  for (int n = 0; n < kBundles; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(world.SendHello(plexa));
    const std::vector<std::string> paths = names(n);
    std::vector<BundleEntry> entries = {{paths[0], Pattern(kFileBytes, 10 * n + 1)},
                                        {paths[1], Pattern(kFileBytes, 10 * n + 2), Guid::Generate(), 1016},
                                        {paths[2], Pattern(kFileBytes, 10 * n + 3), Guid::Generate(), 901}};
    if (n == 0) entries.push_back({"Textures/shared.keTexture", Pattern(1000, 7), Guid::Generate(), 901});
    ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(n + 1, entries)));
    const std::string done = "UI - LuaScripts: " + std::to_string(entries.size()) + " files";
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, done) >= (n == 0 ? 1u : size_t(n)); }));
    // After the first bundle the world's server sends the shared file as an asset.
    if (n == 0) {
      ASSERT_TRUE(world.SendAsset("Textures/shared.keTexture", Pattern(1000, 8)));
      ASSERT_TRUE(world.Frames([&] { return ReadAll(folder / "Textures/shared.keTexture") == Pattern(1000, 8); }));
    }
  }
  EXPECT_EQ(CountLines(log, "is over its storage quota"), 0u);
  for (int n = 0; n < kBundles; ++n)
    for (const std::string& path : names(n)) {
      SCOPED_TRACE(path);
      EXPECT_EQ(fs::exists(folder / path), n == kBundles - 1);
      EXPECT_EQ(fs::exists(folder / (path + ".qva")), n == kBundles - 1);
    }
  EXPECT_EQ(ReadAll(folder / "Textures/shared.keTexture"), Pattern(1000, 8));
  const uint64_t onDisk = FolderBytes(folder);
  const uint64_t counted = world.client->GetAssetSync().mQuota->mStoredBytes;
  EXPECT_LE(counted, 3u << 20);
  EXPECT_LT(onDisk, 3u << 20);
  // The quota counts what the folder holds, at the blocks its files, sidecars and folders take.
  EXPECT_GE(counted, 3 * kFileBytes);
  EXPECT_LE(counted, FolderBytes(folder, true));
  std::printf("Bundles: after %d bundles of %zu KiB with new names the world's folder holds %llu KiB, %llu KiB "
              "counted\n",
              kBundles, 3 * kFileBytes / 1024, static_cast<unsigned long long>(onDisk / 1024),
              static_cast<unsigned long long>(counted / 1024));
}

// Holds the client's file writer before each batch until opened (or a generous bound
// passes, so that a fault shows as a failure, not a hang).
struct WriterGate {
  std::function<void()> Hook()
  {
    return [this] {
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(60), [&] { return open; });
    };
  }
  void Open()
  {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
};

constexpr int kFiles = 300;
std::string SmallName(int i) { return "small/" + std::to_string(i) + ".bin"; }

// kFiles small files sent with the client's writer held, until all wait for it.
::testing::AssertionResult SendHeldFiles(HostileWorld& world, WriterGate& gate)
{
  AssetSync& sync = world.client->GetAssetSync();
  sync.SetStoreBatchHook(gate.Hook());
  for (int i = 0; i < kFiles; ++i)
    if (!world.SendAsset(SmallName(i), Pattern(100, i + 1))) return ::testing::AssertionFailure() << "send " << i;
  if (!world.Frames([&] { return sync.PendingStoreCount() == size_t(kFiles); }))
    return ::testing::AssertionFailure() << sync.PendingStoreCount() << " of " << kFiles << " waiting";
  return ::testing::AssertionSuccess();
}

TEST_F(WorldStoreTest, ManySmallFilesAreWrittenOffTheFrameAndCountAsStoredOnlyOnceWholeOnDisk)
{
  WriterGate gate;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  AssetSync& sync = world.client->GetAssetSync();
  // Every file arrived while the writer is held: the frames went on, and go on.
  ASSERT_TRUE(SendHeldFiles(world, gate));
  int frames = 0;
  EXPECT_TRUE(world.Frames([&] { return ++frames >= 20; }));
  // None counts as stored, and nothing of any is in place, whole or part.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_FALSE(fs::exists(World() / SmallName(i))) << i;
    EXPECT_FALSE(Assets::Get().GetAssetByPath((World() / SmallName(i)).string())) << i;
  }
  gate.Open();
  ASSERT_TRUE(world.Frames([&] { return sync.PendingStoreCount() == 0; }));
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadAll(World() / SmallName(i)), Pattern(100, i + 1));
    const AssetPtr asset = Assets::Get().GetAssetByPath((World() / SmallName(i)).string());
    ASSERT_TRUE(asset);
    AssetSidecar sidecar;
    ASSERT_TRUE(sidecar.ReadFile((World() / (SmallName(i) + ".qva")).string()));
    EXPECT_EQ(sidecar.mId, asset->mId);
  }
  EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
}

// A bundle's scripts, shaders and render resources and the window files after it go to
// the writer, which is held here (a user folder whose syncs take as long as the test
// likes): the frames go on, the chunks and messages after the bundle wait for it, and its
// scripts start only once every file is whole on disk and registered.
TEST_F(WorldStoreTest, ABundlesFilesAreWrittenOffTheFrameAndItsScriptsWaitForThem)
{
  WriterGate gate;
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  AssetSync& sync = world.client->GetAssetSync();
  sync.SetStoreBatchHook(gate.Hook());
  constexpr int kScripts = 120;
  std::vector<BundleEntry> entries;
  for (int i = 0; i < kScripts; ++i)
    entries.push_back({"Scripts/S" + std::to_string(i) + ".lua", "s" + std::to_string(i) + " = 1\n"});
  entries.push_back({"Shaders/a.glsl", "void main() {}\n", Guid::Generate(), 1016});
  entries.push_back({"Textures/a.keTexture", Pattern(1000, 1), Guid::Generate(), 901});
  const Guid window = Guid::Generate();
  const ChunkFields windows{uint32_t{1}, ChunkRecord{SidecarBytes(window, 152, "Win.lua")}, std::string("UI/Win.lua"),
                            std::string("w = 1\n")};
  ASSERT_TRUE(world.SendChunks({{UIBufferChunk::LuaScripts, Bundle(1, entries)}, {UIBufferChunk::NewUIFiles, windows}}));
  // The permission of the message after the bundle applies after it.
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::ClientPermission, {uint16_t{3}}));
  // The longest frame from the one that applies the bundle on (printed, not checked).
  double longest = 0.0;
  auto last = std::chrono::steady_clock::now();
  const auto timed = [&] {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration<double>(now - last).count());
    last = now;
  };
  ASSERT_TRUE(world.Frames([&] {
    timed();
    return sync.PendingStoreCount() == entries.size();
  }));
  int frames = 0;
  EXPECT_TRUE(world.Frames([&] {
    timed();
    return ++frames >= 20;
  }));
  EXPECT_EQ(CountLines(log, "UI - LuaScripts:"), 0u);
  EXPECT_FALSE(world.client->IsFullyStarted());
  EXPECT_NE(world.client->GetClientPermission(), 3u);
  for (const BundleEntry& entry : entries) EXPECT_FALSE(fs::exists(World() / entry.path)) << entry.path;
  EXPECT_EQ(CountLines(log, "UI - NewUIFiles:"), 0u);
  gate.Open();
  ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 122 files") >= 1; }));
  EXPECT_TRUE(world.client->IsFullyStarted());
  for (const BundleEntry& entry : entries) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(ReadAll(World() / entry.path), entry.text);
    const AssetPtr asset = Assets::Get().GetAssetByPath((World() / entry.path).string());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mId, entry.id);
  }
  // The window file went to the writer once the bundle was in place, and the message
  // after both waited for it too.
  ASSERT_TRUE(world.Frames([&] { return world.client->GetClientPermission() == 3u; }));
  EXPECT_EQ(sync.PendingStoreCount(), 0u);
  EXPECT_EQ(CountLines(log, "UI - NewUIFiles: 1 files, 1 written, 0 unchanged"), 1u);
  EXPECT_EQ(ReadAll(World() / "UI/Win.lua"), "w = 1\n");
  const AssetPtr asset = Assets::Get().GetAssetByPath((World() / "UI/Win.lua").string());
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mId, window);
  std::printf("Bundle of %zu files with the writer held: %d frames ran, the longest %.1f ms\n", entries.size(),
              frames, longest * 1000.0);
}

TEST_F(WorldStoreTest, AClientThatEndsWithFilesStillQueuedLeavesEachWholeWithItsSidecarOrNotAtAll)
{
  WriterGate gate;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  ASSERT_TRUE(SendHeldFiles(world, gate));
  gate.Open();
  world.client.reset();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const bool file = fs::exists(World() / SmallName(i));
    EXPECT_EQ(file, fs::exists(World() / (SmallName(i) + ".qva")));
    if (file) {
      EXPECT_EQ(ReadAll(World() / SmallName(i)), Pattern(100, i + 1));
    }
  }
  EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
}

// Restores the process's file size limit and the signal it raises.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &mBefore);
    mSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mBefore;
    limit.rlim_cur = bytes;
    ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &mBefore);
    std::signal(SIGXFSZ, mSignal);
  }
  bool ok = false;

private:
  rlimit mBefore{};
  void (*mSignal)(int) = SIG_DFL;
};

TEST_F(WorldStoreTest, AStoreOutOfRoomStopsTheWorldsTransfersSaysSoAndLeavesNoSidecarWithoutItsFile)
{
  struct Row {
    const char* name;
    size_t size; // held in memory below 1 MiB, on disk as it arrives from there
  } rows[] = {{"held.bin", 900u << 10}, {"streamed.bin", 3u << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ke::test::LogCapture log;
    HostileWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    ASSERT_TRUE(world.SendAsset("small.bin", Pattern(1000, 7)));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "small.bin"); }));
    {
      FileSizeLimit limit(512u << 10);
      ASSERT_TRUE(limit.ok);
      ASSERT_TRUE(world.SendAsset(row.name, Pattern(row.size, 8)));
      ASSERT_TRUE(world.Frames([&] { return !world.client->GetAssetSync().mStoreProblem.empty(); }));
    }
    // Room again: the world's next asset, within the pause after the failure, is refused
    // (a full disk costs one failed try a pause, not one an asset).
    ASSERT_TRUE(world.SendAsset("after.bin", Pattern(1000, 9)));
    world.Frames([] { return false; }, 0.3);
    EXPECT_FALSE(fs::exists(World() / "after.bin"));
    EXPECT_FALSE(fs::exists(World() / row.name));
    EXPECT_FALSE(fs::exists(World() / (std::string(row.name) + ".qva")));
    EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
    const std::string problem = "could not store '" + std::string(row.name) +
                                "' of world 'Plexa-Client' (File too large); its further assets are refused for a "
                                "while, then tried again";
    EXPECT_EQ(world.client->GetAssetSync().mStoreProblem, problem);
    // Said over the view and to the shell, whose status says it.
    const std::vector<std::string> notices = world.client->CollectViewNotices();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "World files error: " + problem), notices.end());
    EXPECT_EQ(mShell->worldFilesProblem, problem);
    EXPECT_EQ(CountLines(log, problem), 1u);
    // Once the pause is over a later asset is tried, stored, and the problem is gone.
    const double retryAt = world.client->GetAssetSync().mStoreRetryAt;
    ASSERT_TRUE(world.Frames([&] { return AssetSync::SteadySeconds() >= retryAt; }));
    ASSERT_TRUE(world.SendAsset("later.bin", Pattern(1000, 10)));
    ASSERT_TRUE(world.Frames([&] { return fs::exists(World() / "later.bin"); }));
    ASSERT_TRUE(world.Frames([&] { return mShell->worldFilesProblem.empty(); }));
    EXPECT_EQ(world.client->GetAssetSync().mStoreProblem, "");
    const std::vector<std::string> after = world.client->CollectViewNotices();
    EXPECT_EQ(std::find_if(after.begin(), after.end(),
                           [](const std::string& n) { return n.rfind("World files error: ", 0) == 0; }),
              after.end())
      << ::testing::PrintToString(after);
  }
}

// A full disk fails every file of a batch the writer has queued: the first failure says
// why, one line says how many more failed, not one line a file.
TEST_F(WorldStoreTest, AFullDiskDuringABatchSaysTheFirstFailureAndHowManyMoreFailed)
{
  constexpr int kQueued = 40;
  WriterGate gate;
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  AssetSync& sync = world.client->GetAssetSync();
  sync.SetStoreBatchHook(gate.Hook());
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(world.SendAsset(SmallName(i), Pattern(100u << 10, i + 1)));
  ASSERT_TRUE(world.Frames([&] { return sync.PendingStoreCount() == size_t(kQueued); }));
  {
    FileSizeLimit limit(64u << 10);
    ASSERT_TRUE(limit.ok);
    gate.Open();
    ASSERT_TRUE(world.Frames([&] { return sync.PendingStoreCount() == 0; }));
  }
  // The first job may have been taken alone, before the rest were queued: at most two
  // batches, each saying its first failure with its reason and counting the rest.
  const size_t first = CountLines(log, "failed to write asset file '");
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, 2u);
  size_t more = 0;
  for (const std::string& text : log.Texts()) {
    if (text.find("failed to write asset file '") != std::string::npos) {
      EXPECT_NE(text.find("' (File too large)"), std::string::npos) << text;
    }
  }
  const std::string counted = "AssetSync: failed to write ";
  for (const std::string& text : log.Texts()) {
    const size_t at = text.find(counted);
    // The line names the batch's last failed file and its reason.
    const std::string last = " more asset files of the same batch (the last: '" + (World() / "small/").string();
    if (at == std::string::npos || text.find(last) == std::string::npos ||
        text.find(".bin', File too large)") == std::string::npos)
      continue;
    more += std::stoul(text.substr(at + counted.size()));
  }
  EXPECT_EQ(first + more, size_t(kQueued));
  for (int i = 0; i < kQueued; ++i) EXPECT_FALSE(fs::exists(World() / SmallName(i))) << i;
  EXPECT_TRUE(FilesLike(World(), ".tmp").empty());
}

// A scripts bundle cut by a full disk: the writer fails the bundle's large shaders (the
// file size limit stands for the disk) and writes its small scripts. The count line says
// what was written and what was not stored, the view and the status say the scripts did not
// start and why, and they do not start on part of the bundle, by a reload neither. The same
// bundle sent again once there is room is stored whole and its scripts start.
TEST_F(WorldStoreTest, ABundleCutByAFullDiskIsCountedTrulySaidAndItsScriptsDoNotStart)
{
  constexpr int kScripts = 10, kShaders = 5;
  WriterGate gate;
  ke::test::LogCapture log;
  HostileWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  AssetSync& sync = world.client->GetAssetSync();
  sync.SetStoreBatchHook(gate.Hook());
  std::vector<BundleEntry> entries;
  for (int i = 0; i < kScripts; ++i)
    entries.push_back({"Scripts/S" + std::to_string(i) + ".lua", "s" + std::to_string(i) + " = 1\n"});
  for (int i = 0; i < kShaders; ++i)
    entries.push_back({"Shaders/s" + std::to_string(i) + ".glsl", "// " + Pattern(200u << 10, i) + "\n",
                       Guid::Generate(), 1016});
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(2, entries)));
  ASSERT_TRUE(world.Frames([&] { return sync.PendingStoreCount() == entries.size(); }));
  {
    FileSizeLimit limit(64u << 10);
    ASSERT_TRUE(limit.ok);
    gate.Open();
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 15 files") >= 1; }));
  }
  EXPECT_EQ(CountLines(log, "UI - LuaScripts: 15 files (1000 KB), 10 written, 0 unchanged, 5 not stored, in "), 1u);
  const std::string problem = "the world's scripts (generation 2) did not start: 5 of the 15 files of its scripts "
                              "bundle could not be stored (the first, 'Shaders/s";
  EXPECT_EQ(CountLines(log, problem), 1u);
  EXPECT_EQ(CountLines(log, "': File too large)"), 1u) << "the problem names the first file and its reason";
  EXPECT_FALSE(world.client->IsFullyStarted());
  EXPECT_EQ(world.client->GetReceiver().GetAppliedGeneration(), 0u);
  const std::string said = world.client->GetReceiver().GetBundleProblem();
  EXPECT_EQ(said.rfind(problem, 0), 0u) << said;
  ASSERT_FALSE(mShell->statuses.empty());
  EXPECT_EQ(mShell->statuses.back(), "Connected; " + said);
  world.Frames([] { return false; }, 0.2);
  const std::vector<std::string> notices = world.client->CollectViewNotices();
  EXPECT_NE(std::find_if(notices.begin(), notices.end(), [&](const std::string& n) { return n.rfind(problem, 0) == 0; }),
            notices.end());
  for (int i = 0; i < kShaders; ++i) EXPECT_FALSE(fs::exists(World() / entries[kScripts + i].path)) << i;
  // A reload asked for (the user's Ctrl+F9, a world's request) asks for the bundle again and
  // starts nothing.
  world.client->RequestLuaReset();
  world.client->PreUpdate();
  world.Frames([] { return false; }, 0.2);
  EXPECT_FALSE(world.client->IsReloadLuaRequested());
  EXPECT_EQ(world.client->GetReceiver().GetAppliedGeneration(), 0u);
  EXPECT_FALSE(world.client->IsFullyStarted());
  // With room again the same bundle is stored whole: its scripts start.
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(2, entries)));
  ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); }));
  EXPECT_EQ(CountLines(log, "UI - LuaScripts: 15 files (1000 KB), 5 written, 10 unchanged, in "), 1u);
  EXPECT_EQ(world.client->GetReceiver().GetAppliedGeneration(), 2u);
  EXPECT_EQ(world.client->GetReceiver().GetBundleProblem(), "");
  // Nor does the store's line stay over the view once its files are stored.
  const std::vector<std::string> after = world.client->CollectViewNotices();
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  for (const BundleEntry& entry : entries) EXPECT_EQ(ReadAll(World() / entry.path), entry.text) << entry.path;
  std::printf("Bundle cut by a full disk: %s\n", said.c_str());
}

// Another site's world filled the user data disk (a real small disk) within its quota: the
// current world's file fails for want of room, and the store makes room as the quota does.
// The other world's received files go, its settings file and its list line stay; after the
// pause the client asks for the file again and stores it when the server sends it. Where
// the other world's settings file is what fills the disk, it stays, and the file is still
// refused.
TEST_F(WorldStoreTest, AFullDiskMakesRoomFromAnotherSitesWorldsFilesNeverFromItsSettings)
{
  struct Row {
    const char* name;
    size_t ownBytes;     // the other world's one received file
    bool settingsFill;   // its settings file fills the disk, else its received files do
  } rows[] = {{"its files fill the disk", 1u << 20, false}, {"its settings fill the disk", 4u << 10, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ke::test::SmallDisk disk(User(), 4u << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
    const UsersOtherWorld users(User(), row.ownBytes);
    const std::string list = ReadAll(User() / "Plexa-Client-Worlds.txt");
    // What the other world brought or saved fills the disk but for a few blocks.
    ASSERT_TRUE(disk.FillBut(row.settingsFill ? users.settings : users.folder / "many" / "filled.bin", 128u << 10));
    const std::string settings = ReadAll(users.settings);
    ke::test::LogCapture log;
    HostileWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    AssetSync& sync = world.client->GetAssetSync();
    const Guid id = Guid::Generate();
    const std::string content = Pattern(600u << 10, 5);
    ASSERT_TRUE(world.SendAsset("honest.bin", content, false, 2u << 20, "Plexa-Server", id));
    ASSERT_TRUE(world.Frames([&] { return !sync.mStoreProblem.empty(); }));
    EXPECT_NE(sync.mStoreProblem.find("could not store 'honest.bin' of world 'Plexa-Client' (No space left on device)"),
              std::string::npos)
      << sync.mStoreProblem;
    // The other world's files are gone from the disk; its settings and its line are kept.
    ASSERT_TRUE(world.Frames([&] { return !fs::exists(users.folder) && !WorldFolders::TrashBusy(); }));
    EXPECT_EQ(ReadAll(users.settings), settings);
    EXPECT_EQ(ReadAll(User() / "Plexa-Client-Worlds.txt"), list);
    EXPECT_EQ(CountLines(log, "removed the received files of world 'user.example:7000/" + users.id.ToString() +
                                "' ('" + users.folder.filename().string() + "', "),
              1u);
    EXPECT_EQ(CountLines(log, "of 'Plexa-Client' on the full disk ("), 1u);
    // The pause over, the client asks for the file again and the server sends it.
    const double firstTry = sync.mStoreRetryAt;
    ASSERT_TRUE(world.Frames([&] { return sync.mAskAgain.empty() && sync.mCatalogueRequested.count(id) != 0; }));
    ASSERT_TRUE(world.SendAsset("honest.bin", content, false, 2u << 20, "Plexa-Server", id));
    if (!row.settingsFill) {
      ASSERT_TRUE(world.Frames([&] { return ReadAll(World() / "honest.bin") == content; }));
      ASSERT_TRUE(world.Frames([&] { return sync.mStoreProblem.empty(); }));
      EXPECT_EQ(sync.mCatalogueRequested.count(id), 0u);
    } else {
      // Tried again and refused again: nothing more goes, the settings least of all.
      ASSERT_TRUE(world.Frames([&] { return sync.mStoreRetryAt > firstTry; }));
      EXPECT_FALSE(fs::exists(World() / "honest.bin"));
      EXPECT_EQ(ReadAll(users.settings), settings);
    }
    EXPECT_EQ(CountLines(log, "to make room for"), 1u);
    EXPECT_EQ(CountLines(log, "removed the settings"), 0u);
  }
}

// The bytes this process handed to write calls so far.
uint64_t BytesWritten()
{
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// A world's end (another id's Hello) with many of its scripts' saves still waiting: the
// frame writes none of them, they land later through the writer, and the site's pace
// goes on across the switch (the next id's saves take the same one, no new burst); the
// process's end writes what still waits.
TEST_F(WorldStoreTest, AWorldsEndLeavesWhatItsScriptsSavedToTheWriterAtItsSitesPace)
{
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  HostileWorld world(*mShell, "127.0.0.1");
  ASSERT_TRUE(world.connected);
  GatheredSidecars& gathered = GatheredSidecars::Get();
  const Guid a = Guid::Generate(), b = Guid::Generate();
  const auto folder = [&](const Guid& id) { return User() / ("Plexa-Client-" + id.ToString()); };
  ASSERT_TRUE(world.SendHello(a));
  ASSERT_TRUE(world.Frames([&] { return world.client->GetPlexaFolder().ToString() == FilePath(folder(a)).ToString(); }));
  constexpr size_t kBytes = 256u << 10;
  const auto text = [&](int i) {
    std::string t = "text " + std::to_string(i) + ":";
    t.resize(kBytes, static_cast<char>('a' + i % 26));
    return t;
  };
  // 64 texts of a's scripts, then 8 of b's.
  std::vector<std::pair<std::string, int>> saves;
  for (int i = 0; i < 64; ++i) saves.emplace_back((folder(a) / ("s" + std::to_string(i) + ".lua.qva")).string(), i);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(gathered.Offer(saves[i].first, text(i), gathered.WorldQuota().get()));
  // The site's burst spent before the switch: a pace made anew there would write another.
  const uint64_t start = gathered.BytesWritten();
  const Clock::time_point begun = Clock::now();
  ASSERT_TRUE(world.Frames([&] { return gathered.BytesWritten() - start >= GatheredSidecars::kPaceBurstBytes; }));
  // The switch, and the longest frame while the client opens b's folder.
  double longest = 0.0;
  Clock::time_point last = Clock::now();
  const uint64_t beforeSwitch = gathered.BytesWritten();
  ASSERT_TRUE(world.SendHello(b));
  ASSERT_TRUE(world.Frames([&] {
    longest = std::max(longest, since(last));
    last = Clock::now();
    return world.client->GetPlexaFolder().ToString() == FilePath(folder(b)).ToString();
  }));
  const uint64_t atSwitch = gathered.BytesWritten() - beforeSwitch;
  EXPECT_LE(atSwitch, 2 * kBytes) << "the switch wrote what waited";
  size_t waiting = 0;
  std::string held;
  for (const auto& [path, i] : saves) waiting += gathered.Pending(path, held);
  EXPECT_GE(waiting, 48u);
  for (int i = 0; i < 8; ++i) {
    saves.emplace_back((folder(b) / ("s" + std::to_string(i) + ".lua.qva")).string(), 100 + i);
    ASSERT_TRUE(gathered.Offer(saves.back().first, text(100 + i), gathered.WorldQuota().get()));
  }
  world.Frames([&] { return since(begun) >= 4.0; }, 20.0);
  gathered.WaitIdle();
  const double elapsed = since(begun);
  const uint64_t paced = gathered.BytesWritten() - start;
  EXPECT_GT(gathered.BytesWritten() - beforeSwitch, atSwitch) << "what waited lands later through the writer";
  // One burst and the minute's pace for the time, whatever ids the site named.
  EXPECT_LE(paced, GatheredSidecars::kPaceBurstBytes +
                     static_cast<uint64_t>(elapsed * GatheredSidecars::kPaceBytesPerMinute / 60.0) + kBytes);
  std::printf("A world's end: the frame held %.3f s at the switch, %llu bytes written there; %llu bytes in %.1f s "
              "across it, %zu of 64 texts waiting after it\n",
              longest, static_cast<unsigned long long>(atSwitch), static_cast<unsigned long long>(paced), elapsed,
              waiting);
  // The process's end: every last text on disk.
  world.client->Shutdown();
  for (const auto& [path, i] : saves) {
    EXPECT_FALSE(gathered.Pending(path, held)) << path;
    EXPECT_EQ(ReadAll(path), text(i)) << path;
  }
}

// The real client joined to worlds over the network (its scripts are the world's), with
// the Config global on its own Lua state; each join is a Hello of a world.
class WorldSettingsTest : public WorldStoreTest {
protected:
  void SetUp() override
  {
    WorldStoreTest::SetUp();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    LuaStudioHook hook;
    hook.registerApi = &RegisterClientApi;
    SetLuaStudioHook(hook);
    client = std::make_unique<Client>();
    client->Init(false);
    ASSERT_NE(client->GetLuaState(), nullptr);
    L = client->GetLuaState()->GetL();
    // The tests' registration leaves the class out: bound here, and the global given again.
    lua_pushnil(L);
    lua_setglobal(L, "Config");
    scene::ConfigMap::LuaReg(L);
    lb::Push(L, std::shared_ptr<scene::ConfigMap>(std::shared_ptr<scene::ConfigMap>(), scene::ConfigMap::GetInstance()));
    lua_setglobal(L, "Config");
  }
  void TearDown() override
  {
    client.reset();
    SetLuaStudioHook({});
    scene::ConfigMap::GetInstance()->BeginSession(false);
    WorldStoreTest::TearDown();
  }
  std::string Join(const char* host, const Guid& id, uint16_t port = 7000)
  {
    GetVoxelStreamSlot()->SetHost(host);
    GetVoxelStreamSlot()->SetPort(port);
    GetSceneStreamSlot()->SetHost(host);
    GetSceneStreamSlot()->SetPort(port + 1);
    client->SetPlexaId(id);
    OpenNamedWorld(*client);
    return fs::path(client->GetPlexaFolder().ToString()).filename().string();
  }
  std::string Run(const std::string& code) { return RunLua(L, code); }

  std::unique_ptr<Client> client;
  lua_State* L = nullptr;
};

// Worlds one after the other in one client process: from its Hello on, a world reads none
// of the world before's own keys, temporary keys or session changes of the user's
// settings, also when neither names an id; the same world's Hello again keeps them.
TEST_F(WorldSettingsTest, AWorldAfterAnotherInOneClientProcessSeesNothingOfTheOnesKeys)
{
  const std::string user = "'Network/WorldStoreQuotaMiB'";
  const std::string fill = "Config:Set('Own', 1); Config:TempSet('T', 2); Config:SetInt(" + user + ", 3)";
  const std::string read = "return tostring(Config:Get('Own')) .. ' ' .. tostring(Config:TempGet('T')) .. ' ' .. "
                           "Config:GetInt(" + user + ", 0)";
  const Guid id = Guid::Generate(), other = Guid::Generate();
  EXPECT_EQ(Join("first.example", Guid()), "Plexa-Client");
  EXPECT_EQ(Run(fill), "nil");
  EXPECT_EQ(Join("first.example", Guid()), "Plexa-Client");
  EXPECT_EQ(Run(read), "1 2 3") << "the same world again";
  const struct
  {
    const char* host;
    Guid id;
  } next[] = {{"second.example", Guid()}, {"third.example", id}, {"fourth.example", other}, {"fifth.example", Guid()}};
  for (const auto& world : next) {
    SCOPED_TRACE(world.host);
    Join(world.host, world.id);
    EXPECT_EQ(Run(read), "nil nil 0");
    EXPECT_EQ(Run(fill), "nil");
  }
  // The worlds that named an id kept their own keys on disk; none is in the user's store.
  client->Shutdown();
  for (const Guid& named : {id, other}) {
    ConfigMapBasic saved;
    ASSERT_TRUE(saved.LoadFromFile(FilePath(User() / ("Plexa-Client-" + named.ToString() + ".keConfig"))));
    EXPECT_EQ(saved.Count(), 1u);
    EXPECT_EQ(saved.Get<int>("Own", 0), 1);
  }
  EXPECT_FALSE(GlobalConfig::Get().Exists("Own"));
}

// A world's saves still waiting for the writer go with its folder: the generic folder the
// next world without an id starts empty, and a listed world's folder that is removed,
// never have the last world's texts written into them later.
TEST_F(WorldSettingsTest, AWorldsWaitingSavesGoWithItsFolderNeverIntoTheNextWorlds)
{
  GatheredSidecars& gathered = GatheredSidecars::Get();
  const auto settle = [&] {
    gathered.WriteDue(GatheredSidecars::Clock::now() + 2 * GatheredSidecars::kInterval);
    gathered.WaitIdle();
  };
  std::string held;
  ASSERT_EQ(Join("first.example", Guid()), "Plexa-Client");
  const std::string generic = client->GetPlexaFolder().ToString() + "/s.lua.qva";
  ASSERT_TRUE(gathered.Offer(generic, "first's", nullptr));
  Join("second.example", Guid());
  settle();
  EXPECT_FALSE(gathered.Pending(generic, held));
  EXPECT_FALSE(fs::exists(generic)) << "the first world's save in the second's folder";
  const std::string name = Join("third.example", Guid::Generate());
  const std::string listed = (User() / name / "s.lua.qva").string();
  ASSERT_TRUE(gathered.Offer(listed, "third's", nullptr));
  Join("fourth.example", Guid::Generate());
  ASSERT_TRUE(WorldFolders::Forget(FilePath(User()), name));
  settle();
  EXPECT_FALSE(gathered.Pending(listed, held));
  EXPECT_FALSE(fs::exists(listed));
}

// Over the network, a world's quota leaves room for what its settings file holds (not for
// what its settings quota would let it grow to), beside the folders and settings files of
// its site's other ids whatever their port; another site's world counts in the budget of
// all worlds only.
TEST_F(WorldSettingsTest, AWorldsQuotaLeavesRoomForWhatItsSettingsFileHoldsAndIsSharedWithItsSitesOtherIds)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 4, KETYPE_int32);
  const auto limit = [&] { return client->GetAssetSync().mQuota->mStoredBytesLimit; };
  const std::string earlier = Join("cycling.example", Guid::Generate());
  std::ofstream(User() / (earlier + ".keConfig"), std::ios::binary) << Pattern(500u << 10, 1);
  Join("other.example", Guid::Generate());
  EXPECT_EQ(limit(), 4u << 20) << "another site's settings take none of this one's quota, a new world's nothing yet";
  Join("Cycling.Example.", Guid::Generate(), 7100);
  EXPECT_EQ(limit(), (4u << 20) - (500u << 10)) << "the same host on another port: its earlier id's settings";
}

// A site is the host as typed, whatever it resolved to: a line an older client keyed by
// the address its name had then is that name's site (the name's other ids share its
// quota) and still holds its world's folder.
TEST_F(WorldSettingsTest, AnOlderListsLineKeyedByAnAddressIsTheTypedHostsSite)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 4, KETYPE_int32);
  const Guid earlier = Guid::Generate();
  const std::string name = "Plexa-Client-" + earlier.ToString();
  fs::create_directories(User() / name);
  std::ofstream(User() / name / "kept.bin", std::ios::binary) << Pattern(500u << 10, 1);
  std::ofstream(User() / "Plexa-Client-Worlds.txt")
    << name << "\thostile.test:7000/" << earlier.ToString() << "\t10.9.0.1\n";
  Join("HOSTILE.test.", Guid::Generate(), 7100);
  EXPECT_EQ(client->GetAssetSync().mQuota->mStoredBytesLimit,
            (4u << 20) - (500u << 10))
    << "the earlier id's files count in the typed host's quota";
  EXPECT_EQ(Join("hostile.test", earlier), name);
  EXPECT_TRUE(fs::exists(User() / name / "kept.bin"));
  EXPECT_NE(ReadAll(User() / "Plexa-Client-Worlds.txt").find(name + "\thostile.test:7000/" + earlier.ToString() +
                                                              "\thostile.test\n"),
            std::string::npos);
}

// A world's settings file takes its room as it is written: past what its site's quota
// leaves it, with every other id's files gone, it is kept for the session and said, and
// written once it fits; the files' room is what the written file leaves.
TEST_F(WorldSettingsTest, SettingsPastTheRoomLeftAreKeptForTheSessionAndWrittenOnceTheyFit)
{
  GlobalConfig::Get().Set("Network/WorldStoreQuotaMiB", 1, KETYPE_int32);
  ke::test::LogCapture log;
  const Guid id = Guid::Generate();
  Join("saver.example", id);
  scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
  const fs::path file = User() / ("Plexa-Client-" + id.ToString() + ".keConfig");
  ASSERT_TRUE(config.mWorldConfig.Set("Big", Pattern(1500u << 10, 1), KETYPE_string));
  EXPECT_FALSE(config.SaveWorldStore());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(CountLines(log, "are not written to '" + FilePath(file).ToString() + "': no room is left"), 1u);
  ASSERT_TRUE(config.mWorldConfig.Set("Big", Pattern(100u << 10, 1), KETYPE_string));
  EXPECT_TRUE(config.SaveWorldStore());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(client->GetAssetSync().mQuota->mStoredBytesLimit,
            (1u << 20) - WorldFolders::StoredFileCharge(fs::file_size(file)));
}

// A world's script that saves its store near the quota three times a frame: its file is
// written every few seconds, not at each Save, and holds the last state when the client
// leaves the world (another world's Hello: the test above).
TEST_F(WorldSettingsTest, AWorldsSavesEveryFrameAreGatheredAndItsFileHoldsTheLastState)
{
  const Guid id = Guid::Generate();
  Join("saver.example", id);
  // About 7.7 MB of the world's 8 MiB.
  ASSERT_EQ(Run("local big = string.rep('x', 65000)\n"
                "for i = 1, 118 do Config:SetString('Big' .. i, big) end"),
            "nil");
  scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
  const uint64_t writes = config.WorldStoreWrites();
  const uint64_t bytes = BytesWritten();
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int frames = 0;
  RunFrames(
    *client,
    [&] {
      ++frames;
      EXPECT_EQ(Run("for i = 1, 3 do n = (n or 0) + 1; Config:SetInt('Frame', n); Config:Save() end"), "nil");
      return seconds() >= 3.0;
    },
    120.0);
  const double elapsed = seconds();
  const uint64_t written = config.WorldStoreWrites() - writes;
  const uint64_t bytesWritten = BytesWritten() - bytes;
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 2u + static_cast<uint64_t>(elapsed / 5.0));
  std::printf("World settings: %d frames, %d saves in %.1f s: %llu writes of the world's file, %llu bytes written\n",
              frames, 3 * frames, elapsed, static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(bytesWritten));
  client->DisconnectByUser();
  ConfigMapBasic saved;
  ASSERT_TRUE(saved.LoadFromFile(FilePath(User() / ("Plexa-Client-" + id.ToString() + ".keConfig"))));
  EXPECT_EQ(saved.Get<int>("Frame", 0), 3 * frames);
  EXPECT_EQ(saved.Count(), 119u);
}

} // namespace
} // namespace ke::studio
