#include "AssetTestFixture.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetTasks.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/Thread/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ke::test {
namespace {

using AssetSourceTest = AssetTest;

std::vector<std::string> Paths(const AssetList& list)
{
  std::vector<std::string> out;
  for (const auto& e : list.mEntries) out.push_back(e.relPath);
  return out;
}

TEST_F(AssetSourceTest, ListFileLines)
{
  std::vector<AssetListEntry> entries;
  AssetList::ParseListText("# comment\n"
                           "\n"
                           "  a.png  \r\n"
                           "b.png\t-\n"
                           "c.png\t4142ff\n"
                           "d.png\t414\n"
                           "e.png\t41zz\n"
                           "dir\\f.png\tnot hex\n"
                           "a.png",
                           entries);
  const struct { const char* path; bool hasSidecar; const char* bytes; } expected[] = {
      {"a.png", false, ""}, {"b.png", true, ""},  {"c.png", true, "AB\xff"},
      {"d.png", false, ""}, {"e.png", false, ""}, {"dir/f.png", false, ""}, {"a.png", false, ""},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].relPath, expected[i].path);
    EXPECT_EQ(entries[i].hasSidecar, expected[i].hasSidecar);
    EXPECT_EQ(entries[i].sidecarBytes, expected[i].bytes);
  }
}

TEST_F(AssetSourceTest, ListReconciledWithTheFolder)
{
  Write("b.png", "b");
  Write("a.png", "a");
  Write(".gitignore", "*");
  Write(".git/config", "x");
  Write("Agent Logs/run.txt", "x");
  Write("sub/.git", "x");

  AssetList list;
  // Nothing listed: the walk's files, sorted; "assets.list" itself counts once it exists.
  list.LoadAndBuild(mRoot, true, true);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_TRUE(list.mVerified);

  // Nothing removed or added: the file's order stays.
  Write("assets.list", "b.png\t-\nassets.list\t-\na.png\t-\n");
  list.LoadAndBuild(mRoot, true, true);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"b.png", "assets.list", "a.png"}));

  // A stale entry goes and the rest is sorted.
  Write("assets.list", "b.png\t-\nassets.list\t-\ngone.png\t-\na.png\t-\n");
  list.LoadAndBuild(mRoot, true, true);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"a.png", "assets.list", "b.png"}));

  // Without a scan: verified only when every entry carries its sidecar.
  list.LoadAndBuild(mRoot, true, false);
  EXPECT_TRUE(list.mVerified);
  Write("assets.list", "b.png\t-\na.png\n");
  list.LoadAndBuild(mRoot, true, false);
  EXPECT_FALSE(list.mVerified);
  // A folder that holds nothing keeps the loaded entries.
  AssetList other;
  other.LoadAndBuild(mRoot + "missing", true, true);
  EXPECT_TRUE(other.mEntries.empty());
}

// Paths from a list file or a catalogue that must never be used.
TEST_F(AssetSourceTest, HostilePathsRefused)
{
  std::filesystem::create_directories(mRoot + "in");
  std::filesystem::create_directories(mRoot + "../ke_outside_" + std::to_string(::getpid()));
  const std::string outside = std::filesystem::weakly_canonical(mRoot + "../ke_outside_" + std::to_string(::getpid())).generic_string();
  std::filesystem::create_directory_symlink(outside, mRoot + "in/link");
  Write("in/ok.png", "x");

  const struct { std::string path; bool plain; bool safe; } cases[] = {
      {"in/ok.png", true, true},
      {"Textures/a b.png", true, true},
      {".ke-thumbnails/x.png", true, true},
      {".dropped-assets/x.png", true, true},
      {".gitignore", true, true},
      {"", false, false},
      {"/etc/passwd", false, false},
      {"../x.png", false, false},
      {"a/../../x.png", false, false},
      {"a/./x.png", false, false},
      {"a//x.png", false, false},
      {"C:x.png", false, false},
      {"a\\x.png", false, false},
      {std::string("a\0b.png", 7), false, false},
      {"a\nb.png", false, false},
      {"a\x7f.png", false, false},
      {".git/config", false, false},
      {"x/Agent Logs/y", false, false},
      {".hidden/x.png", false, false},
      {"in/link/x.png", true, false}, // plain text, but the link leads out of the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPlainAssetRelPath(c.path), c.plain);
    EXPECT_EQ(IsSafeAssetRelPath(c.path, mRoot), c.safe);
  }

  // The folder walk does too: links that lead out of the root give no asset, links that
  // stay inside do.
  Write(std::string("../ke_outside_") + std::to_string(::getpid()) + "/secret.txt", "secret");
  std::filesystem::create_symlink(outside + "/secret.txt", mRoot + "in/secret.txt");
  std::filesystem::create_symlink(mRoot + "in/ok.png", mRoot + "in/alias.png");
  AssetList walked;
  walked.LoadAndBuild(mRoot, false, true);
  EXPECT_EQ(Paths(walked), (std::vector<std::string>{"in/alias.png", "in/ok.png"}));

  // The list file and the catalogue apply it.
  Write("assets.list", "in/ok.png\t-\n../x.png\t-\n/etc/passwd\t-\nin/link/x.png\t-\n");
  AssetList list;
  list.LoadAndBuild(mRoot, true, false);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"in/ok.png"}));

  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Client", false, true, false, true);
  AssetSidecar record;
  record.mName = "x";
  record.mId = Guid(7, 7);
  for (const char* bad : {"in/link/x.png", "a..b/c.png", "C:/x.png", "/x.png", "../x.png", ".git/x.png", ""})
    EXPECT_FALSE(source->RegisterRemoteAsset(bad, record, 1, true)) << bad;
  EXPECT_TRUE(source->RegisterRemoteAsset("in\\new.png", record, 1, true));
  record.mId = Guid();
  EXPECT_FALSE(source->RegisterRemoteAsset("in/zero.png", record, 1, true));
  std::filesystem::remove_all(outside);
}

TEST_F(AssetSourceTest, TheChangedIdListForAPeerListsEditsOnceAndNoScan)
{
  Write("Images/old.png", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Client", false, true, false, true);
  ASSERT_TRUE(source);
  // Off: a change lists nothing.
  Assets::Get().WriteAssetFile(mRoot + "Images/old.png", "y");
  EXPECT_TRUE(source->TakeChangedIds().empty());

  source->CollectChangedIds(true);
  AssetPtr made;
  ASSERT_TRUE(Assets::Get().WriteAssetFile(mRoot + "Images/made.png", "m", &made));
  ASSERT_TRUE(made);
  Assets::Get().WriteAssetFile(mRoot + "Images/made.png", "m2");
  const AssetPtr old = source->FindAssetByRelPath("Images/old.png");
  Assets::Get().WriteAssetFile(mRoot + "Images/old.png", "z");
  // A rescan of the same root keeps what was listed and adds nothing of its own.
  Assets::Get().ReinitSourceByRoot(mRoot);
  EXPECT_EQ(source->TakeChangedIds(), (std::vector<Guid>{made->mId, old->mId}));
  EXPECT_TRUE(source->TakeChangedIds().empty());
  Assets::Get().ReinitSourceByRoot(mRoot);
  EXPECT_TRUE(source->TakeChangedIds().empty());

  source->CollectChangedIds(false);
  Assets::Get().WriteAssetFile(mRoot + "Images/made.png", "m3");
  EXPECT_TRUE(source->TakeChangedIds().empty());
}

// A folder listed into a source of its own on another thread and adopted: the source keeps
// its name and moves to that root, the records are found through it and the database and
// point at it; the last root's records are found no more. A listing stopped between its
// files registers none after the stop.
TEST_F(AssetSourceTest, AnAdoptedListingIsTheSourcesAsAScanOfThatRootWouldLeaveIt)
{
  Write("First/old.lua", "--");
  Write("Second/Scripts/a.lua", "--");
  Write("Second/Images/b.png", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot + "First", "Plexa-Client", false, true, false, true);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->FindAssetByRelPath("old.lua"));
  const uint32_t revision = source->mRevision;
  AssetSource staged;
  std::thread([&] { staged.Init(mRoot + "Second", "Plexa-Client", false, true); }).join();
  source->AdoptListing(staged);
  EXPECT_EQ(source->mName, "Plexa-Client");
  EXPECT_EQ(source->mRootFolder, mRoot + "Second/");
  EXPECT_GT(source->mRevision, revision);
  EXPECT_EQ(source->FindAssetByRelPath("old.lua"), nullptr);
  for (const char* rel : {"Scripts/a.lua", "Images/b.png"}) {
    const AssetPtr asset = source->FindAssetByRelPath(rel);
    ASSERT_TRUE(asset) << rel;
    EXPECT_EQ(asset->GetSource(), source) << rel;
    EXPECT_EQ(Assets::Get().GetAssetByPath(mRoot + "Second/" + rel), asset) << rel;
    EXPECT_EQ(Assets::Get().FindAssetById(asset->mId), asset) << rel;
  }
  EXPECT_EQ(source->GetAssetsOfType(KETYPE_LuaFile).size(), 1u);
  EXPECT_EQ(staged.GetAssetCount(), 0u);

  AssetSource stopped;
  stopped.mInitCancel = true;
  stopped.Init(mRoot + "Second", "Plexa-Client", false, true);
  EXPECT_EQ(stopped.GetAssetCount(), 0u);
}

TEST_F(AssetSourceTest, ScanWritesSidecarsAndKeepsIds)
{
  Write("Scripts/Door.lua", "--");
  Write("Images/a.png", "x");
  Write("Images/b.TMP.png", "x");
  const char* const temps[] = {"a.tmp", "a.TMP", "b.tmp.png", "Door.lua.qva.tmp12-3", "Scripts/Door.lua.tmp12-4"};
  for (const char* temp : temps) Write(temp, "x");

  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->mAssetsById.size(), 3u);
  // An atomic replace's temporaries are not even listed.
  for (const AssetListEntry& e : source->mAssetList.mEntries)
    EXPECT_EQ(e.relPath.find(".tmp12-"), std::string::npos) << e.relPath;
  AssetPtr door = source->FindAssetByRelPath("Scripts/Door.lua");
  ASSERT_TRUE(door);
  EXPECT_EQ(door->mName, "Door");
  EXPECT_EQ(door->mType, KETYPE_LuaFile);
  EXPECT_EQ(door->mFilePath, mRoot + "Scripts/Door.lua");
  EXPECT_TRUE(source->FindAssetByRelPath("Images/b.TMP.png"));
  AssetSidecar s;
  ASSERT_TRUE(s.ReadFile(mRoot + "Scripts/Door.lua.qva"));
  EXPECT_EQ(s.mId, door->mId);

  // Again with the same root after a file went: the record stays, deleted, counted.
  const Guid doorId = door->mId;
  std::filesystem::remove(mRoot + "Images/a.png");
  AssetPtr image = source->FindAssetByRelPath("Images/a.png");
  Assets::Get().ReinitSourceByRoot(mRoot);
  EXPECT_EQ(source->mAssetsById.size(), 3u);
  EXPECT_TRUE(image->IsDeleted());
  EXPECT_EQ(source->FindAssetByRelPath("Scripts/Door.lua")->mId, doorId);
  EXPECT_FALSE(source->FindAssetByRelPath("Scripts/Door.lua")->IsDeleted());
}

// The scan registers each file and re-reads each sidecar in parallel tasks: a sidecar's
// task must never see a record whose own sidecar is not in place yet, or a sidecar
// without a name would clear the record's name.
TEST_F(AssetSourceTest, ParallelScanKeepsNamesOfSidecarsWithoutOne)
{
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "Scripts/s" + std::to_string(i) + ".lua";
    Write(rel, "--");
    AssetSidecar sidecar;
    sidecar.mId = Guid::Generate();
    sidecar.mFile = "s" + std::to_string(i) + ".lua";
    sidecar.mType = KETYPE_LuaFile;
    ASSERT_TRUE(sidecar.WriteFile(mRoot + rel + ".qva", false, false));
  }
  AssetSource* source = Assets::Get().AddSource(mRoot, "App Data", false, false, true, true);
  ASSERT_NE(source, nullptr);
  int unnamed = 0;
  for (int i = 0; i < kFiles; ++i) {
    AssetPtr a = source->FindAssetByRelPath("Scripts/s" + std::to_string(i) + ".lua");
    ASSERT_TRUE(a);
    if (a->mName != "s" + std::to_string(i)) ++unnamed;
  }
  EXPECT_EQ(unnamed, 0);
  // A sidecar changed later without a name keeps the file's stem too.
  AssetPtr first = source->FindAssetByRelPath("Scripts/s0.lua");
  AssetSidecar changed = first->mSidecar;
  changed.mWindows = {"Main"};
  ASSERT_TRUE(changed.WriteFile(mRoot + "Scripts/s0.lua.qva", false, false));
  ASSERT_TRUE(first->ReloadSidecar());
  EXPECT_EQ(first->mName, "s0");
}

TEST_F(AssetSourceTest, DuplicateIdsKeepTheFirst)
{
  Write("a.lua", "--");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  AssetPtr a = source->FindAssetByRelPath("a.lua");
  std::filesystem::copy_file(mRoot + "a.lua.qva", mRoot + "b.lua.qva");
  Write("b.lua", "--");
  EXPECT_FALSE(source->UpdateAssetByFile("b.lua", added, "", false, Guid(), false, false));
  EXPECT_FALSE(source->FindAssetByRelPath("b.lua"));
  EXPECT_EQ(source->FindAssetById(a->mId), a);
}

TEST_F(AssetSourceTest, WatcherEvents)
{
  Write("Sounds/a.ogg", "a");
  Write("Sounds/Basic/b.ogg", "b");
  Write("Sounds/Basic/c.ogg", "c");
  Write("x.png", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  EXPECT_EQ(source->GetSubfolders("Sounds"), (std::set<std::string>{"Basic"}));
  for (const char* whole : {"", ".", "./", "/"})
    EXPECT_EQ(source->GetSubfolders(whole), (std::set<std::string>{"Sounds"})) << whole;
  EXPECT_EQ(source->GetAssetsUnder("Sounds/Basic").size(), 2u);
  EXPECT_EQ(source->GetAssetsUnderWithExtension("", "ogg").size(), 3u);

  AssetPtr x = source->FindAssetByRelPath("x.png");
  const Guid id = x->mId;
  // Rename with the sidecar left behind: the record follows, the sidecar is moved.
  std::filesystem::rename(mRoot + "x.png", mRoot + "y.png");
  AssetPtr y = source->UpdateAssetByFile("y.png", renamed, "x.png", true, Guid(), false, false);
  ASSERT_EQ(y, x);
  EXPECT_EQ(y->mRelPath, "y.png");
  EXPECT_EQ(y->mName, "y");
  EXPECT_TRUE(Exists("y.png.qva"));
  EXPECT_FALSE(Exists("x.png.qva"));
  EXPECT_EQ(source->FindAssetById(id), y);
  EXPECT_FALSE(source->FindAssetByRelPath("x.png"));

  // A rename that changes the extension (its sidecar gone, so nothing to adopt): the old
  // record is deleted and the file becomes a new one.
  std::filesystem::remove(mRoot + "y.png.qva");
  std::filesystem::rename(mRoot + "y.png", mRoot + "y.jpg");
  AssetPtr jpg = source->UpdateAssetByFile("y.jpg", renamed, "y.png", true, Guid(), false, false);
  ASSERT_TRUE(jpg);
  EXPECT_NE(jpg, y);
  EXPECT_TRUE(y->IsDeleted());

  // Sidecar events: a change of content only.
  EXPECT_FALSE(source->UpdateAssetByFile("y.jpg.qva", modified, "", true, Guid(), false, false));
  AssetSidecar s = jpg->mSidecar;
  s.mName = "Renamed";
  ASSERT_TRUE(s.WriteFile(mRoot + "y.jpg.qva", false, false));
  EXPECT_EQ(source->UpdateAssetByFile("y.jpg.qva", modified, "", true, Guid(), false, false), jpg);
  EXPECT_EQ(jpg->mName, "Renamed");
  std::filesystem::remove(mRoot + "y.jpg.qva");
  EXPECT_FALSE(source->UpdateAssetByFile("y.jpg.qva", removed, "", true, Guid(), false, false));

  // Removal, return, unknown actions.
  AssetPtr a = source->FindAssetByRelPath("Sounds/a.ogg");
  EXPECT_EQ(source->UpdateAssetByFile("Sounds/a.ogg", removed, "", true, Guid(), false, false), a);
  EXPECT_TRUE(a->IsDeleted());
  EXPECT_EQ(source->UpdateAssetByFile("Sounds/a.ogg", added, "", true, Guid(), false, false), a);
  EXPECT_FALSE(a->IsDeleted());
  const uint32_t revision = a->mRevision;
  EXPECT_EQ(source->UpdateAssetByFile("Sounds/a.ogg", 5, "", true, Guid(), false, false), a);
  EXPECT_EQ(a->mRevision, revision);
  EXPECT_FALSE(source->UpdateAssetByFile("Sounds/missing.ogg", added, "", true, Guid(), false, false));
  EXPECT_FALSE(source->UpdateAssetByFile("Sounds", added, "", true, Guid(), false, false));
}

TEST_F(AssetSourceTest, OrphanedSidecarAdoptedByName)
{
  Write("old.lua", "--");
  Write("gone.lua", "--");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  AssetPtr old = source->FindAssetByRelPath("old.lua");
  AssetPtr gone = source->FindAssetByRelPath("gone.lua");
  // Moved while nobody watched: only the file went, its sidecar stayed.
  std::filesystem::create_directories(mRoot + "Sub");
  std::filesystem::rename(mRoot + "old.lua", mRoot + "Sub/old.lua");
  AssetPtr adopted = source->UpdateAssetByFile("Sub/old.lua", added, "", true, Guid(), false, false);
  EXPECT_EQ(adopted, old);
  EXPECT_EQ(adopted->mRelPath, "Sub/old.lua");
  EXPECT_TRUE(Exists("Sub/old.lua.qva"));
  EXPECT_FALSE(Exists("old.lua.qva"));

  // A new file of another name does not take the identity of one that went.
  std::filesystem::remove(mRoot + "gone.lua");
  Write("new.lua", "--");
  AssetPtr fresh = source->UpdateAssetByFile("new.lua", added, "", true, Guid(), false, false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, gone);
  EXPECT_NE(fresh->mId, gone->mId);
  EXPECT_TRUE(Exists("gone.lua.qva"));
}

TEST_F(AssetSourceTest, UnreadableSidecarKeptAndTemporaryIdGiven)
{
  Write("a.lua", "--");
  Write("a.lua.qva", "<<< broken");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  AssetPtr a = source->FindAssetByRelPath("a.lua");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->mId.IsEmpty());
  EXPECT_EQ(Read("a.lua.qva"), "<<< broken");
}

TEST_F(AssetSourceTest, ContentRequests)
{
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Client", false, true, false, true);
  AssetSidecar record;
  record.mName = "far";
  record.mId = Guid(1, 2);
  AssetPtr far = source->RegisterRemoteAsset("far.png", record, 10, true);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->mContentMissing);
  EXPECT_EQ(far->mListedSize, 10u);
  EXPECT_FALSE(source->IsContentAvailable("far.png"));
  EXPECT_FALSE(source->RequestContentByPath("far.png"));
  EXPECT_FALSE(source->RequestContentByPath("far.png"));
  std::vector<Guid> ids;
  source->TakeContentRequests(ids);
  EXPECT_EQ(ids, std::vector<Guid>{Guid(1, 2)});
  Write("far.png", "0123456789");
  source->MarkContentArrived(far);
  EXPECT_TRUE(source->IsContentAvailable("far.png"));
  // Registered again with a good local copy: the same record.
  EXPECT_EQ(source->RegisterRemoteAsset("far.png", record, 10, true), far);
}

// A failing scan or preload task must not leave others running behind the caller.
TEST_F(AssetSourceTest, AllTasksFinishBeforeAFailureIsRethrown)
{
  ThreadPool& pool = GetLongThreadPool();
  std::atomic<bool> slowDone{false};
  std::vector<std::future<void>> tasks;
  tasks.push_back(pool.TaskWithResult([]() { throw std::runtime_error("first"); }));
  tasks.push_back(pool.TaskWithResult([&slowDone]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slowDone = true;
  }));
  try {
    WaitForAllTasks(tasks);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(slowDone);
}


TEST_F(AssetSourceTest, DeferredSidecarsAreReadFromTheQueueAndYieldToLaterWrites)
{
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  SidecarWriter& writer = SidecarWriter::Get();
  Write("a.lua", "--");
  Write("b.lua", "--");
  AssetPtr a, b;
  {
    SidecarWriter::DeferScope defer;
    a = source->UpdateAssetByFile("a.lua", added, "", true, Guid(), false, false);
    b = source->UpdateAssetByFile("b.lua", added, "", true, Guid(), false, false);
  }
  ASSERT_TRUE(a && b);
  // Whether or not the worker got there yet, a read sees the registered id.
  AssetSidecar read;
  ASSERT_TRUE(read.ReadFile(mRoot + "a.lua.qva"));
  EXPECT_EQ(read.mId, a->mId);

  // A direct write of the path wins over a queued one, whatever the worker's pace.
  AssetSidecar edited = b->mSidecar;
  edited.mName = "Edited";
  ASSERT_TRUE(edited.WriteFile(mRoot + "b.lua.qva", false, false));
  writer.Flush();
  ASSERT_TRUE(read.ReadFile(mRoot + "b.lua.qva"));
  EXPECT_EQ(read.mName, "Edited");

  // A rename moves the sidecar once it is on disk.
  {
    SidecarWriter::DeferScope defer;
    Write("c.lua", "--");
    AssetPtr c = source->UpdateAssetByFile("c.lua", added, "", true, Guid(), false, false);
    ASSERT_TRUE(c);
    std::filesystem::rename(mRoot + "c.lua", mRoot + "d.lua");
    EXPECT_EQ(source->UpdateAssetByFile("d.lua", renamed, "c.lua", true, Guid(), false, false), c);
  }
  writer.Flush();
  EXPECT_TRUE(Exists("d.lua.qva"));
  EXPECT_FALSE(Exists("c.lua.qva"));
}

} // namespace
} // namespace ke::test
