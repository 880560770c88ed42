/*
 * Exercises the project core from construction to process exit: the folder paths it derives, its
 * default heads and tools, its clean-up and the order of the whole shut-down. The smaller tests
 * build a core of their own. The shut-down test instead plants one item of each kind in the
 * process-wide core, renderer and legacy scene, calls KmProjShutdown and looks for what is left.
 * Releasing is repeated throughout, because several exit paths may reach it. The last test runs in
 * a process of its own and reports through its exit code.
 */
#include "kmRendScene/kmRendVScene.h"
#include "KmGameCoreStatics.h"
#include "KmProjCore.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "kmLegacyScene/VmScene.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// N comes from the array itself, so a text too long for the field is cut to N - 1 characters and
// still terminated.
template <size_t N>
void Put(char (&field)[N], const char* text)
{
  std::snprintf(field, N, "%s", text);
}

} // namespace

TEST(ProjCoreFolders, PathsFromTheFields)
{
  struct Case
  {
    // An empty root becomes "." and an empty part is left out together with its slash: root "" and
    // data "" turn "compiled" into "./compiled".
    const char* root;
    const char* data;
    const char* compiled;
    const char* temp;
    const char* video;
    // Bit 0 moves the shade folder from the temp path to the compiled path, with compiledSub in
    // between when it is not empty: flags 1, "sub" and "sv" give "./data/compiled/sub/sv".
    uint32_t flags;
    const char* compiledSub;
    const char* shadeFolder;
    const char* wantCompiled;
    const char* wantTemp;
    const char* wantVideo;
    // The video path plus "/rt", even when the video folder is empty: "/srv/demo/data" gives
    // "/srv/demo/data/rt".
    const char* wantVideoOut;
    const char* wantShade;
  };
  const Case cases[] = {
    {"", "data", "compiled", "temp", "video/tga", 0, "", "shade_volumes", "./data/compiled", "./data/temp",
     "./data/video/tga", "./data/video/tga/rt", "./data/temp/shade_volumes"},
    {"", "", "compiled", "temp", "video/tga", 0, "", "shade_volumes", "./compiled", "./temp", "./video/tga",
     "./video/tga/rt", "./temp/shade_volumes"},
    {"/srv/demo", "data", "compiled", "temp", "", 0, "", "", "/srv/demo/data/compiled", "/srv/demo/data/temp",
     "/srv/demo/data", "/srv/demo/data/rt", "/srv/demo/data/temp"},
    {"", "data", "compiled", "temp", "video/tga", 1, "", "sv", "./data/compiled", "./data/temp", "./data/video/tga",
     "./data/video/tga/rt", "./data/compiled/sv"},
    {"", "data", "compiled", "temp", "video/tga", 1, "sub", "sv", "./data/compiled", "./data/temp",
     "./data/video/tga", "./data/video/tga/rt", "./data/compiled/sub/sv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + "|" + c.data + "|" + c.video + "|" + std::to_string(c.flags));
    _KmProjCore::_Folders f;
    Put(f.root, c.root), Put(f.data, c.data), Put(f.compiled, c.compiled), Put(f.temp, c.temp);
    Put(f.video, c.video), Put(f.compiledSub, c.compiledSub), Put(f.shadeVolumes, c.shadeFolder);
    f.flags = c.flags;
    // Must follow the writes above: videoOut and shadeVolumePath are read below as plain fields,
    // which hold what this call stored.
    f.DeriveFields();
    EXPECT_STREQ(f.CompiledPath(), c.wantCompiled);
    EXPECT_STREQ(f.TempPath(), c.wantTemp);
    EXPECT_STREQ(f.VideoPath(), c.wantVideo);
    EXPECT_STREQ(f.videoOut, c.wantVideoOut);
    EXPECT_STREQ(f.shadeVolumePath, c.wantShade);
  }
}

TEST(ProjCoreFolders, FieldFilledToItsLastByteIsCutThere)
{
  _KmProjCore::_Folders f;
  // Leaves no terminator in the field, so the path has to stop at the field's size instead of
  // reading into the next one.
  std::memset(f.temp, 'x', sizeof f.temp);
  EXPECT_EQ(std::string(f.TempPath()), "./data/" + std::string(sizeof f.temp, 'x'));
}

TEST(ProjCore, ImportModeNames)
{
  // Modes 0 to 3 have names; the first value past them and the negative ones share "unknown".
  const std::pair<int32_t, const char*> cases[] = {{0, "COMMON"}, {1, "IMPEX"},   {2, "ASYNC_IMPEX"}, {3, "ATLAS"},
                                                   {4, "unknown"}, {-1, "unknown"}, {INT_MIN, "unknown"}};
  for (const auto& [mode, name] : cases) EXPECT_STREQ(_KmProjCore::ImportModeName(mode), name) << mode;
}

TEST(ProjCore, ConstructionDefaults)
{
  _KmProjCore core;
  EXPECT_EQ(core.mHeads.mCount, 4);
  for (int i = 0; i < 4; ++i) {
    // An assertion, because the next line dereferences the head.
    ASSERT_NE(core.mHeads.mHeads[i], nullptr);
    EXPECT_EQ(core.mHeads.mHeads[i]->mCollectionIndex, i);
  }
  // Bits 2 to 14 make 0x7FFC and bits 16 and 17 make 0x30000, together 0x37FFC.
  EXPECT_EQ(core.mOptionFlags, 0x37FFCu) << "bits 2-14, 16 and 17";
  EXPECT_STREQ(core.mDemoIniName, "data/ke_demo.ini");
  EXPECT_STREQ(core.mFolders.camPathFile, "cam_path.ini");
  EXPECT_EQ(core.mCamPath.path, -1);
  EXPECT_EQ(core.mJobExchange.mCore, &core);

  struct Tool
  {
    const char* name;
    float colour[4];
    int32_t colourIndex;
    float radius, secondary;
    uint32_t flagsA;
    float factor, embed;
  };
  // Rows stand in the order of mTools and are compared by index. A surplus row does not compile,
  // but a missing one is silently filled with zeros.
  const Tool tools[_KmProjCore::kToolCount] = {
    {"none", {1, 0, 0, 1}, 0, 0.0f, 0.05f, 0x280000, 1.0f, 0.0f},
    {"Brush", {0.9f, 0.3f, 0.1f, 1}, 2, 0.1f, 0.1f, 0x280000, 1.0f, 0.5f},
    {"Blob", {0.9f, 0.3f, 0.1f, 1}, 2, 0.1f, 0.1f, 0x8280000, 0.5f, 0.5f},
    {"Removal", {1, 0, 0, 1}, 0, 0.2f, 0.2f, 0x280038, 1.0f, 0.5f},
    {"Erosion", {1, 0, 0, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
    {"Color Picker", {1, 1, 1, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
    {"Explosion", {1, 0, 0, 1}, 0, 0.2f, 1.0f, 0x280000, 1.0f, 0.5f},
    {"PSys int.", {1, 0, 0, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
  };
  for (int i = 0; i < _KmProjCore::kToolCount; ++i) {
    const _KmLegacyTool& t = core.mTools[i];
    const Tool& w = tools[i];
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(t.name.Get(), w.name);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(t.colour[k], w.colour[k]);
    EXPECT_EQ(t.colourIndex, w.colourIndex);
    EXPECT_FLOAT_EQ(t.radiusM, w.radius);
    EXPECT_FLOAT_EQ(t.secondarySize, w.secondary);
    EXPECT_EQ(t.flagsA, w.flagsA);
    EXPECT_EQ(t.flagsB, 7u);
    EXPECT_FLOAT_EQ(t.factor, w.factor);
    EXPECT_FLOAT_EQ(t.embedCoef, w.embed);
    EXPECT_FLOAT_EQ(t.vector[3], -1.0f);
  }
  // The Blob takes its colour from the tool colour table's entry 2.
  EXPECT_EQ(std::memcmp(core.mTools[2].colour, kKmToolColours[2], sizeof kKmToolColours[2]), 0);
}

// The legacy HTML log, when one is open, gets its closing tags and is closed.
TEST(ProjCore, CleanupClosesTheLegacyLog)
{
  const std::string path = ::testing::TempDir() + "proj_core_legacy_log.html";
  _KmProjCore core;
  ASSERT_EQ(core.mLogStream.OpenFile(path.c_str(), true), 0);
  core.mLegacyLogOpen = true;
  core.mLegacyLogState = 3;
  core.Cleanup();
  // The second call must not write the closing tags again; the comparison of the file's text at
  // the end would show a second copy.
  core.Cleanup();
  EXPECT_EQ(core.mLogStream.mFile, nullptr);
  EXPECT_FALSE(core.mLegacyLogOpen);
  EXPECT_EQ(core.mLegacyLogState, 1u);
  std::FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // The expected text has 19 characters, so even a doubled one of 38 would fit and be seen.
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, in);
  std::fclose(in);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(text, n), "</a></body></html>\n");
}

TEST(ProjCore, CleanupTwiceEqualsOnce)
{
  _KmProjCore core;
  // Gives the clean-up a vehicle slot to clear, since a new core might pass the count of 0 without
  // any work.
  core.mVehicles.mSlots[0].objectId = 5;
  // Packs the state into one string: head count, vehicle count, then one mark per tool and per
  // head slot. A null tool name shows as "-" and a null head as ".".
  auto snapshot = [&core] {
    std::string s = std::to_string(core.mHeads.mCount) + "/" + std::to_string(core.mVehicles.CountVehicles());
    for (const _KmLegacyTool& t : core.mTools) s += t.name.Get() ? t.name.Get() : "-";
    for (const _KmVPlotterHead* h : core.mHeads.mHeads) s += h ? "h" : ".";
    return s;
  };
  core.Cleanup();
  const std::string once = snapshot();
  core.Cleanup();
  EXPECT_EQ(snapshot(), once);
  // Both counts are 0, the eight dashes are the eight tools without names, and there is one dot
  // for each head slot.
  EXPECT_EQ(once, "0/0--------" + std::string(KmPlotterHeadSet::kCapacity, '.'));
}

TEST(ProjShutdown, StepsRunInOrder)
{
  _KmProjCore* core = KmGetProjCore();
  ASSERT_NE(core, nullptr);
  // The table owns this array from here on. The shut-down has to release it, and the test only
  // checks that pointer and count are cleared.
  core->mMutexTable.mEntries = new KmMutexTable::Entry[2];
  core->mMutexTable.mCount = 2;
  // The renderer's entities and the R-atom file slots are the first to go.
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const int32_t source = renderer.AllocSource();
  // The word carries 4 in its upper half and -3 in its lower. Without the cast to uint32_t, the
  // sign of -3 would spread over the upper half and wipe out the 4.
  renderer.SetSource(source, 3, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
  const int32_t entity = renderer.CreateEntity(source, 20);
  ASSERT_GE(entity, 0);
  const int32_t file = KERendVolume::RAtomManager().AllocFileRec();
  ASSERT_NE(KERendVolume::RAtomManager().GetFileRec(file), nullptr);
  // The legacy scene's objects and collections go too.
  VmScene& scene = KmGetVmScene();
  const int32_t oidx = scene.objects.AllocBy1024(true);
  scene.objects.Set(oidx, _VmObj2_::Alloc(true));
  ASSERT_TRUE(scene.CreateMemoryCollection(0, 13));
  // The render context is reset: its debug primitives go.
  KERendVolume::_KmRendVScene& renderScene = KERendVolume::RenderContext();
  ASSERT_NE(renderScene.debugPrimitives[2].Add(1), nullptr);
  // The legacy scene is cleared, the render scene's resources released, then the
  // scene cleared once more: a record the first clear leaves in the render scene
  // is gone, and the scene saw two clears.
  struct Clears
  {
    int count = 0;
    // Stays -1 if the hook never runs, which the assertion after the shut-down catches before the
    // value is used as an index.
    int32_t record = -1;
  } clears;
  // The scene outlives this test, so the hook found here is kept and put back.
  const VmScene::PreResetHook oldHook = scene.GetPreResetHook();
  void* const oldUser = scene.PreResetUser();
  scene.SetPreResetHook(
    [](VmScene&, void* user) {
      auto* c = static_cast<Clears*>(user);
      // Only the first clear adds a record. One added by the second clear would come after the
      // release and still be there at the check.
      if (++c->count == 1) c->record = KERendVolume::RenderContext().AddExtendedInfo();
    },
    &clears);
  KmProjShutdown();
  // Restored while clears still exists; a later clear of the scene would otherwise write through a
  // dangling pointer.
  scene.SetPreResetHook(oldHook, oldUser);
  EXPECT_EQ(clears.count, 2);
  ASSERT_GE(clears.record, 0);
  EXPECT_EQ(renderScene.ExtendedInfo(clears.record), nullptr);
  EXPECT_TRUE(renderScene.debugPrimitives[2].Empty());
  EXPECT_EQ(scene.GetObjectCount(), 0);
  EXPECT_EQ(scene.GetCollection(0), nullptr);
  EXPECT_EQ(renderer.GetEntity(entity), nullptr);
  EXPECT_EQ(KERendVolume::RAtomManager().GetFileRec(file), nullptr);
  // The source is given back by the test itself, after the shut-down has removed the entity that
  // used it.
  renderer.ReleaseSource(source);
  EXPECT_EQ(core->mHeads.mCount, 0);
  EXPECT_EQ(core->mMutexTable.mCount, 0);
  EXPECT_EQ(core->mMutexTable.mEntries, nullptr);
  EXPECT_EQ(core->mTools[1].name.Get(), nullptr);
  // A second shut-down (the studio's, then the exit path) finds everything released.
  KmProjShutdown();
  EXPECT_EQ(scene.GetObjectCount(), 0);
}

TEST(ProjShutdown, JobBlocksAreReleasedOnce)
{
  const int fd = memfd_create("job-block", 0);
  ASSERT_GE(fd, 0);
  // A new memfd is empty, and touching a mapped page beyond the end of its file raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);

  KmProjIPCSharedMem exchange(0);
  EXPECT_EQ(exchange.mFolder, "data\\ipc\\");
  // Descriptor and view now belong to the exchange, so the test neither unmaps nor closes them.
  exchange.mBlocks[1].file.mMapping = fd;
  exchange.mBlocks[1].file.mView = view;
  exchange.mBlocks[1].file.mViewSize = 4096;
  exchange.mBlockCount = 99; // a count past the set is clamped, not followed
  exchange.ReleaseBlocks(1000, 1500);
  EXPECT_EQ(exchange.mBlocks[1].file.mView, nullptr);
  EXPECT_EQ(exchange.mBlocks[1].file.mMapping, -1);
  // fcntl fails with -1 on a closed number. This holds as long as nothing opens a descriptor in
  // between and gets the same number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the mapping's descriptor is closed";
  EXPECT_EQ(exchange.mBlockCount, 0);
  // Released again (the exit path after the studio's shut-down): nothing left to close.
  exchange.mBlockCount = 2;
  // The count was raised again so that this call passes slot 1 once more, now with a null view and
  // a mapping of -1.
  exchange.ReleaseBlocks(1000, 1500);
  EXPECT_EQ(exchange.mBlockCount, 0);
}

namespace {

// A static built before the game core's owner, so destroyed after it: its
// destructor stands for another translation unit's static that still reaches
// the project core at exit.
struct LateReleaser
{
  ~LateReleaser()
  {
    KmProjShutdown();
    // _Exit stops at once without running further destructors, and its code 3 differs from the 0
    // the test expects. Both getters must give null once the owner is gone.
    if (KmGetProjCore() != nullptr || KmGetDemoRendGraph() != nullptr) std::_Exit(3);
  }
};

} // namespace

TEST(ProjShutdownDeathTest, ReleasePathsAfterTheStaticsAreGoneSkipThem)
{
  // This style runs the test binary anew for the child. A plain fork would inherit statics that
  // earlier tests had already built, and the late static would no longer be older than the core's
  // owner.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block ends in std::exit, not _Exit, because the destructors of statics have to run: they
  // are what is tested.
  EXPECT_EXIT(
    {
      static LateReleaser late;
      KmGameCoreStatics::Get().mProjCore.mMutexTable.mEntries = new KmMutexTable::Entry[1];
      KmGameCoreStatics::Get().mProjCore.mMutexTable.mCount = 1;
      std::exit(0);
    },
    testing::ExitedWithCode(0), "");
}
