// The opening of a world's folder and the scripts bundle sent again, with the real client
// against a server's ends on loopback: a server that switches ids again and again over
// folders of many files, and one that sends its Hello and bundle again and again. What a
// player sees: the frames go on, the world in the end is the last Hello's, and the world's
// messages after it apply to it.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

// The server's ends with the client joined, sending UI messages of chunks in order.
class SwitchingWorld : public LoopbackWorld {
public:
  using LoopbackWorld::LoopbackWorld;

  bool SendChunks(const std::vector<std::pair<uint16_t, ChunkFields>>& chunks)
  {
    XFile m;
    m.WriteU32(kUIMessageMarker);
    m.WriteU32(mNextMessage++);
    for (const auto& [type, fields] : chunks)
      if (!WriteChunk(m, ChunkDirection::ToClient, type, fields)) return false;
    return SendUI(std::move(m));
  }
  bool SendChunk(uint16_t type, const ChunkFields& fields) { return SendChunks({{type, fields}}); }
  bool SendHello(const Guid& plexa)
  {
    return SendChunk(UIBufferChunk::Hello, {uint64_t{5}, uint16_t{1}, plexa, std::string(), uint32_t{0}, uint32_t{0}});
  }
  // Frames until the client has taken every message sent so far.
  bool TakeAll()
  {
    return Frames([&] { return client->GetReceiver().GetExpectedMessageId() >= mNextMessage; });
  }
  uint32_t Sent() const { return mNextMessage; }

private:
  uint32_t mNextMessage = 0;
};

class WorldOpeningTest : public ClientTest {
protected:
  fs::path FolderOf(const Guid& id) const { return User() / ("Plexa-Client-" + id.ToString()); }
  static bool IsOpen(Client& client, const fs::path& folder)
  {
    return client.GetPlexaFolder().ToString() == FilePath(folder).ToString() && !client.GetWorldOpening().IsOpening();
  }
};

// A server alternates the ids of two worlds whose folders hold many small files (which a
// world can bring within its quota): every Hello supersedes the opening under way, the
// frames go on while a folder is listed, only the last Hello's folder is opened, and the
// world's messages after it wait for it and apply to it.
TEST_F(WorldOpeningTest, AlternatingHellosOverFoldersOfManyFilesOpenOnlyTheLastWhileTheFramesGoOn)
{
  constexpr int kFiles = 20000;
  ke::test::LogCapture log;
  SwitchingWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid a = Guid::Generate(), b = Guid::Generate();
  // Each world joined once (so its folder is listed as its own), then given its files.
  for (const auto& [id, tag] : {std::pair{a, "A"}, std::pair{b, "B"}}) {
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.Frames([&] { return IsOpen(*world.client, FolderOf(id)); }));
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = FolderOf(id) / tag / std::to_string(i % 100) / (std::to_string(i) + ".txt");
      if (i < 100) fs::create_directories(file.parent_path());
      std::ofstream(file) << "x\n";
    }
  }
  const WorldOpening& opening = world.client->GetWorldOpening();
  const uint64_t finished = opening.GetFinishedCount(), dropped = opening.GetDroppedCount();
  mShell->statuses.clear();
  // B is open; A, B, A, B, A follow, each once the client took the one before.
  uint64_t framesOpening = 0, framesSaid = 0;
  const auto frame = [&] {
    if (!world.client->GetWorldOpening().IsOpening()) return;
    ++framesOpening;
    const std::vector<std::string> notices = world.client->CollectViewNotices();
    framesSaid += std::any_of(notices.begin(), notices.end(), [](const std::string& line) {
      return line.rfind("Opening the world's folder 'Plexa-Client-", 0) == 0;
    });
  };
  const std::vector<Guid> hellos = {a, b, a, b, a};
  for (const Guid& id : hellos) {
    ASSERT_TRUE(world.SendHello(id));
    ASSERT_TRUE(world.Frames([&] {
      frame();
      return world.client->GetReceiver().GetExpectedMessageId() >= world.Sent();
    }));
  }
  // The world's bundle, after its last Hello.
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, {{"Scripts/Main.lua", "m = 1\n"}})));
  ASSERT_TRUE(world.Frames([&] {
    frame();
    return world.client->IsFullyStarted();
  }, 120.0));
  std::printf("Hellos A, B, A, B, A over folders of %d files: %llu frames ran while a folder was listed, %llu "
              "openings finished, %llu superseded\n",
              kFiles, static_cast<unsigned long long>(framesOpening),
              static_cast<unsigned long long>(opening.GetFinishedCount() - finished),
              static_cast<unsigned long long>(opening.GetDroppedCount() - dropped));
  EXPECT_GT(framesOpening, 0u) << "the frames go on while a folder is listed";
  EXPECT_EQ(framesSaid, framesOpening) << "and the view says so";
  EXPECT_EQ(opening.GetFinishedCount() - finished, 1u) << "only the last Hello's folder is opened";
  // A's opening, three times, each dropped by the next Hello of B, the open world, but the last.
  EXPECT_EQ(opening.GetDroppedCount() - dropped, 2u) << "each Hello after an opening drops it";
  EXPECT_TRUE(IsOpen(*world.client, FolderOf(a)));
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->mRootFolder, FilePath(FolderOf(a)).ToString() + "/");
  EXPECT_NE(source->FindAssetByRelPath("A/99/19999.txt"), nullptr) << "A's files listed";
  EXPECT_EQ(source->FindAssetByRelPath("B/99/19999.txt"), nullptr) << "none of B's";
  EXPECT_TRUE(fs::exists(FolderOf(a) / "Scripts/Main.lua")) << "the bundle went to the last Hello's world";
  EXPECT_FALSE(fs::exists(FolderOf(b) / "Scripts/Main.lua"));
  const std::string shown = "Connected; opening the world's folder 'Plexa-Client-" + a.ToString() + "'...";
  EXPECT_NE(std::find(mShell->statuses.begin(), mShell->statuses.end(), shown), mShell->statuses.end())
    << ::testing::PrintToString(mShell->statuses);
  EXPECT_EQ(mShell->statuses.back(), world.client->RunningStatus());
}

// A Hello that comes while another folder is listed supersedes that opening: one of the
// open world leaves the client where it is, one of a third world opens that world's folder
// instead. What follows applies to the world of the last Hello.
TEST_F(WorldOpeningTest, AHelloDuringAnOpeningSupersedesItWithoutOpeningTheFolderListed)
{
  struct Case
  {
    const char* what;
    bool third; // the second Hello names a third world, else the open one
    uint64_t opened;
  };
  for (const Case& c : {Case{"back to the open world", false, 0}, Case{"on to a third world", true, 1}}) {
    SwitchingWorld world(*mShell);
    ASSERT_TRUE(world.connected) << c.what;
    const Guid a = Guid::Generate(), b = Guid::Generate(), third = Guid::Generate();
    ASSERT_TRUE(world.SendHello(a));
    ASSERT_TRUE(world.Frames([&] { return IsOpen(*world.client, FolderOf(a)); })) << c.what;
    const Guid last = c.third ? third : a;
    const uint64_t finished = world.client->GetWorldOpening().GetFinishedCount();
    // In one burst: the second Hello is found while the first one's folder is listed.
    ASSERT_TRUE(world.SendHello(b));
    ASSERT_TRUE(world.SendHello(last));
    ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, Bundle(1, {{"Scripts/Main.lua", "m = 1\n"}})));
    ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); })) << c.what;
    EXPECT_TRUE(IsOpen(*world.client, FolderOf(last))) << c.what;
    EXPECT_EQ(world.client->GetWorldOpening().GetFinishedCount() - finished, c.opened) << c.what;
    EXPECT_TRUE(fs::exists(FolderOf(last) / "Scripts/Main.lua")) << c.what;
    EXPECT_FALSE(fs::exists(FolderOf(b) / "Scripts/Main.lua")) << c.what;
    EXPECT_EQ(Assets::Get().FindSourceByName("Plexa-Client")->mRootFolder, FilePath(FolderOf(last)).ToString() + "/")
      << c.what;
  }
}

// The scripts bundle sent again, unchanged (each repeated Hello of the open world brings
// it), is recognised without a file compared, as long as the folder's files are the last
// bundle's: once something else changed them, or a bundle differs, the files are compared
// and written as before.
TEST_F(WorldOpeningTest, TheScriptsBundleSentAgainIsRecognisedWhileTheFolderHoldsItAsSent)
{
  ke::test::LogCapture log;
  SwitchingWorld world(*mShell);
  ASSERT_TRUE(world.connected);
  const Guid id = Guid::Generate();
  const fs::path folder = FolderOf(id);
  std::vector<BundleEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"Scripts/S" + std::to_string(i) + ".lua", "s = " + std::to_string(i) + "\n"});
  const ChunkFields same = Bundle(1, entries);
  std::vector<BundleEntry> changedEntries = entries;
  changedEntries[7].text = "s = 'changed'\n";
  const ChunkFields changed = Bundle(1, changedEntries);
  ASSERT_TRUE(world.SendHello(id));
  ASSERT_TRUE(world.SendChunk(UIBufferChunk::LuaScripts, same));
  ASSERT_TRUE(world.Frames([&] { return world.client->IsFullyStarted(); }));
  const fs::path edited = folder / "Scripts/S3.lua";
  struct Step
  {
    const char* what;
    std::function<void()> before;
    std::vector<std::pair<uint16_t, ChunkFields>> chunks;
    bool recognised;
  };
  const ChunkFields hello = {uint64_t{5}, uint16_t{1}, id, std::string(), uint32_t{0}, uint32_t{0}};
  const std::vector<Step> steps = {
    {"the same bundle again", nullptr, {{UIBufferChunk::LuaScripts, same}}, true},
    {"a Hello of the open world and the same bundle", nullptr,
     {{UIBufferChunk::Hello, hello}, {UIBufferChunk::LuaScripts, same}}, true},
    {"the same bundle after a script of the folder was edited",
     [&] {
       // As the studio's frame hands on the watcher's change: to the asset, then the client.
       std::ofstream(edited) << "s = 'mine'\n";
       Assets::Get().UpdateAssetAtPath(FilePath(edited).ToString(), 3, std::string(), Guid(), false);
       world.client->HandleChangedFiles({{FilePath(edited), FilePath(folder), FileSystemWatcher::ChangeKind::Modified}});
     },
     {{UIBufferChunk::LuaScripts, same}}, false},
    {"the same bundle once more", nullptr, {{UIBufferChunk::LuaScripts, same}}, true},
    {"a bundle with one file changed", nullptr, {{UIBufferChunk::LuaScripts, changed}}, false},
    // The last one taken came after the Hello's whole set: a Hello's first bundle is
    // compared, so that what later ones added goes.
    {"a Hello and the changed bundle", nullptr, {{UIBufferChunk::Hello, hello}, {UIBufferChunk::LuaScripts, changed}},
     false},
    {"a Hello and the changed bundle again", nullptr,
     {{UIBufferChunk::Hello, hello}, {UIBufferChunk::LuaScripts, changed}}, true},
  };
  for (const Step& step : steps) {
    if (step.before) step.before();
    const size_t recognised = CountLines(log, "is the bundle the client holds");
    const size_t taken = CountLines(log, "UI - LuaScripts: 300 files");
    ASSERT_TRUE(world.SendChunks(step.chunks)) << step.what;
    ASSERT_TRUE(world.Frames([&] { return CountLines(log, "UI - LuaScripts: 300 files") > taken; })) << step.what;
    EXPECT_EQ(CountLines(log, "is the bundle the client holds") - recognised, step.recognised ? 1u : 0u) << step.what;
  }
  std::ifstream in(edited);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "s = 3\n") << "the edit was compared and replaced";
  std::ifstream seventh(folder / "Scripts/S7.lua");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seventh), {}), "s = 'changed'\n");
  EXPECT_TRUE(IsOpen(*world.client, folder));
}

} // namespace
} // namespace ke::studio
