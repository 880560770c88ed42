// The voxel world driver on the Null backend, windowless: the scene's construction and
// destruction on both sides, the collections, the VRAM budget and storage, the entity
// operations, the lines object and the debug-draw sink.
#include "VoxelWorldFixture.h"
#include "Studio/Kelvane/VramDataLoader.h"
#include "Studio/Kelvane/FirstSceneDebugSink.h"
#include "Studio/Kelvane/FirstSceneUtils.h"
#include "Studio/Kelvane/KmStreaming.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Text/CommandLine.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Material.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendLegacyRecords.h"
#include "kmRendScene/kmRendSampleFormats.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "kmRendScene/kmRendTSegmMan.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/Tests/KmTestLog.h"
#include "km_t/tSampleAttrImpl.h"
#include "kmRendScene/Tests/RendTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using KERendVolume::KevvRenderer;
using KERendVolume::RenderContext;

// Marks a render mode that nobody has chosen yet. UpdateRenderFlags fills a flag from the server's
// value while it still holds this number and leaves any other value alone, so 0 is a real choice
// and cannot stand for unset.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

using test::EnsureHeads;

// Base of the world tests here. It adds to the shared fixture a known start for the two render
// modes, which live in the process-wide render context and not in the scene.
class VoxelWorldTest : public test::VoxelWorldFixture
{
protected:
  // Without this reset the outcome would depend on test order: the server-info test leaves pbrMode
  // at 0 and the command-line flags test leaves it at 1, and a later world would pick those values
  // up from the shared context.
  void SetUp() override
  {
    VoxelWorldFixture::SetUp();
    RenderContext().pbrMode = kUnset;
    RenderContext().raGroupingMode = kUnset;
  }
};

// ---- construction and destruction

TEST_F(VoxelWorldTest, BothSidesBuildThroughTheMakerAndTearDownEverythingTheyDrove)
{
  // The second server world is built after a torn-down one, as a reload does.
  for (const bool client : {false, true, false}) {
    // Both sides run through the same body, so a failing expectation needs the side in its
    // message.
    SCOPED_TRACE(client ? "client" : "server");
    // SetUp made the heads for the first round. The teardown at the end of a round deletes them
    // and leaves mCount at 0, so the second and third worlds need them made again before
    // construction.
    EnsureHeads();
    // The capture opens before the world is made and stays open past its destruction, because both
    // the construction text and the allocator self-test text of the teardown are looked for in it.
    kmtest::GLogCapture legacy;
    const VoxelWorldSetup setup = mSetup;
    // The maker captures setup by reference, which holds because it is called and then cleared
    // within this same loop round, while setup is still alive.
    SetFirstSceneMaker([&setup](bool c, bool ibl) { return MakeVoxelFirstScene(c, ibl, setup); });
    std::unique_ptr<FirstScene> world = GetFirstSceneMaker()(client, false);
    // The maker is process-wide, so leaving it set would keep a lambda with a dangling reference
    // to setup once the round ends.
    SetFirstSceneMaker(nullptr);
    ASSERT_TRUE(world);
    // The maker above returns what MakeVoxelFirstScene builds, so the downcast needs no run-time
    // check. The reference dies with world.reset() further down; what follows that call looks at
    // globals alone.
    auto& scene = static_cast<VoxelFirstScene&>(*world);
    EXPECT_EQ(world->GetVoxelContext(), static_cast<IVoxelContext*>(&scene));
    ASSERT_TRUE(scene.voxelObject);
    EXPECT_EQ(scene.voxelObject->serverSide, !client);
    EXPECT_EQ(scene.voxelObject->owner, &scene);
    ASSERT_TRUE(scene.debugLines);
    EXPECT_EQ(scene.debugLines->GetLineCapacity(), 20000);
    EXPECT_TRUE(scene.debugLines->material) << "the built-in lines material";
    ASSERT_TRUE(scene.memLeakDetector);
    // Both sides set up the renderer (a server holds its world through it on every device)
    // and draw through the world's own sink.
    ASSERT_NE(KevvRenderer().GetDebugDraw(), nullptr);
    EXPECT_NE(dynamic_cast<FirstSceneDebugSink*>(KevvRenderer().GetDebugDraw()), nullptr);
    EXPECT_EQ(scene.IsVRAMAllocated(), !client) << "a client waits for the server's texel format";
    // A client listens for the server's information and a server does not, hence one listener
    // against none. The count returns to 0 after the teardown, which shows that the client took
    // its listener off again.
    EXPECT_EQ(kmstreaming::KmGetStreaming().initialServerInfoReceived.Count(), client ? 1u : 0u);
    EXPECT_FALSE(scene.IsCommonDBInitialized()) << "no collection is set up yet";
    EXPECT_NE(legacy.Text().find("Creating FirstScene\nAdding debug objects.. Lines object.. done\n"),
              std::string::npos);
    // The release count runs on across worlds, so the teardown is measured as a difference of one
    // from here, not as an absolute number.
    const uint32_t released = kmstreaming::KmGetStreaming().GetReleaseCount();
    world.reset();
    EXPECT_NE(legacy.Text().find("TSizedAllocator::DebugTestSizedElmManHashFunc: Size->hash[status]: "),
              std::string::npos)
      << "the R-atom element allocator's self-test runs at teardown";
    EXPECT_EQ(kmstreaming::KmGetStreaming().GetReleaseCount(), released + 1);
    // Destroying the world empties the project core's head set. This is the reason for each
    // EnsureHeads call between two worlds in these tests.
    EXPECT_EQ(KmGetProjCore()->mHeads.mCount, 0);
    // The world's sink went with it; the renderer's reset left a plain one.
    ASSERT_NE(KevvRenderer().GetDebugDraw(), nullptr);
    // The sink draws into the world's lines object. A renderer still holding it after the teardown
    // would draw through a destroyed object, so the dynamic type is checked again.
    EXPECT_EQ(dynamic_cast<FirstSceneDebugSink*>(KevvRenderer().GetDebugDraw()), nullptr);
    EXPECT_EQ(kmstreaming::KmGetStreaming().initialServerInfoReceived.Count(), 0u);
    EXPECT_EQ(FirstSceneDebugDraw::Get(), nullptr);
  }
}

// Follows stub objects through one world to see which call drives which step: Update ages the
// primitives and labels and hands out the viewport, RenderObjs draws the primitives and the extra
// object, and RenderDebugLabels draws the labels.
TEST_F(VoxelWorldTest, AttachedDebugPrimitivesAgeWithTheWorldsUpdate)
{
  VoxelFirstScene& scene = Make(true);
  // Counts its calls and has no vertex buffer. In Render the comma operator raises the counter
  // first and then returns true, the answer of a draw that succeeded.
  struct Primitives final : DebugPrimitivesObject
  {
    Primitives() : DebugPrimitivesObject("DebugObject", nullptr) {}
    void ExpireItems() override { ++aged; }
    bool Render() override { return ++drawn, true; }
    render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
    int aged = 0, drawn = 0;
  };
  // Records the view number of each viewport request as well as the counts, so the test can tell
  // that view 0 was asked for once per update.
  struct Labels final : TextLabelObject
  {
    void AddLabel(const float*, const std::string&, uint32_t, uint32_t) override { ++count; }
    void ExpireLabels() override { ++aged; }
    bool UseViewViewport(uint64_t view) override { return views.push_back(view), true; }
    bool Render() override { return ++drawn, true; }
    render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
    int count = 0, aged = 0, drawn = 0;
    std::vector<uint64_t> views;
  };
  // Stands for an object the scene does not own: it lives on this test's stack and is attached by
  // plain pointer.
  struct Extra final : SceneRenderObject
  {
    bool UseViewViewport(uint64_t view) override { return views.push_back(view), true; }
    bool Render() override { return ++drawn, true; }
    render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
    int drawn = 0;
    std::vector<uint64_t> views;
  } extra;
  // The scene keeps the bare address, so it has to be cleared before extra goes out of scope; the
  // fixture destroys the scene later, in TearDown.
  scene.debugExtra = &extra;
  auto primitives = std::make_unique<Primitives>();
  auto labels = std::make_unique<Labels>();
  // The plain pointers are taken before ownership moves into the scene. They stay usable because
  // the scene holds the same objects, as the two asserts after the attachment confirm.
  Primitives* p = primitives.get();
  Labels* l = labels.get();
  scene.AttachDebugDrawing(std::move(primitives), std::move(labels));
  ASSERT_EQ(scene.debugPrims, p);
  ASSERT_EQ(scene.debugText, l);
  // Two updates tell once per update from once per world: the counters must read 2 and the view
  // lists must hold two zeros.
  scene.Update();
  scene.Update();
  EXPECT_EQ(p->aged, 2);
  // The labels age once per update and, like the extra object, take view 0's viewport.
  EXPECT_EQ(l->aged, 2);
  EXPECT_EQ(l->views, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(extra.views, (std::vector<uint64_t>{0, 0}));
  scene.RenderObjs();
  EXPECT_EQ(p->drawn, 1);
  EXPECT_EQ(l->drawn, 0) << "the labels are drawn after the scene, not with the world's objects";
  EXPECT_EQ(extra.drawn, 1);
  scene.RenderDebugLabels();
  EXPECT_EQ(l->drawn, 1);
  EXPECT_EQ(p->drawn, 1);
  // Disabling the label object stops its drawing, so the counter stays at 1. The next lines show
  // that a disabled object still accepts new labels.
  l->enabled = 0;
  scene.RenderDebugLabels();
  EXPECT_EQ(l->drawn, 1);
  const float at[3] = {0, 0, 0}, c[4] = {1, 1, 1, 1};
  scene.DrawDebugText(at, "label", c, 1);
  EXPECT_EQ(l->count, 1);
  // Detaches the stack object before it is destroyed, since the scene lives on until the fixture's
  // TearDown.
  scene.debugExtra = nullptr;
}

TEST_F(VoxelWorldTest, ShadowViewsGrowToTheSlotAndDebugTextNeedsItsObject)
{
  VoxelFirstScene& scene = Make(false);
  // The frame is 7 and the slot is 5. Writing slot 5 into an empty list has to grow it to six
  // entries, and slots 0 to 4 exist from then on without having been filled.
  scene.SetShadowViewFromMatrices(7, 5, TMatrix4<float>(), TMatrix4<float>(), 1024, 1.0f);
  EXPECT_EQ(scene.voxelObject->shadowViews.size(), 6u);
  EXPECT_EQ(scene.voxelObject->shadowViews[5].frame, 7u);
  // Six planes of four floats. Just the first is given, a normal along x and a distance of 5, and
  // the rest are zero; the 5 must come out as the w of plane 0.
  const float planes[24] = {1, 0, 0, 5};
  // Slot 1 already exists after the growth to six, so this write reuses it and marks it as built
  // from planes.
  static_cast<FirstScene&>(scene).SetShadowViewFromPlanes(8, 1, planes, 512, 2.0f);
  EXPECT_TRUE(scene.voxelObject->shadowViews[1].fromPlanes);
  EXPECT_FLOAT_EQ(scene.voxelObject->shadowViews[1].planes[0].w, 5.0f);
  // The voxel object keeps the base's size: its own name and nothing more.
  EXPECT_EQ(scene.voxelObject->GetSizeInBytes(),
            sizeof(SceneRenderObject) + scene.voxelObject->name.capacity());
  // The values exercise conversion and clamping. Position 8192 becomes 1 metre. Colour 2 clamps to
  // 255, 0.5 gives 127.5 cut to 127 or 0x7F, and -1 clamps to 0, so with red in the low byte the
  // word is 0xFF007FFF.
  const float p[3] = {8192, 0, 0}, c[4] = {2, 0.5f, -1, 1};
  scene.DrawDebugText(p, "ignored", c, 1); // no text object: nothing happens
  // Keeps the last label it was given, so the test sees the position, text and packed colour just
  // as they arrive after the scene's conversion.
  struct Labels : TextLabelObject
  {
    void AddLabel(const float pos[3], const std::string& text, uint32_t rgba, uint32_t) override
    {
      x = pos[0], last = text, colour = rgba;
    }
    void ExpireLabels() override {}
    render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
    float x = 0;
    std::string last;
    uint32_t colour = 0;
  } labels;
  scene.debugText = &labels;
  // The text holds both printf and brace placeholders. It must come out unchanged; passed on as a
  // format string, %s and %n would read arguments that do not exist.
  scene.DrawDebugText(p, "%s%n{}", c, 1);
  EXPECT_FLOAT_EQ(labels.x, 1.0f);
  EXPECT_EQ(labels.last, "%s%n{}") << "texts are data";
  EXPECT_EQ(labels.colour, 0xFF00'7FFFu);
  // The label object is on the stack and the scene outlives it, so the pointer is cleared first.
  scene.debugText = nullptr;
}

// ---- collections

TEST_F(VoxelWorldTest, CollectionsDefaultToInMemoryStorageAndClearingRebuildsThem)
{
  VoxelFirstScene& scene = Make(false);
  kmtest::ProcessLogCapture log;
  // An empty path with the in-memory switch sets up collection 0 with no file behind it.
  // Afterwards the plotter head and the legacy scene must refer to the same layer manager.
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  _KmVPlotterHead* common = KmGetProjCore()->mHeads.mHeads[0];
  ASSERT_NE(KmGetVmScene().GetCollection(0), nullptr);
  EXPECT_EQ(common->GetLayerManager(), KmGetVmScene().GetCollection(0));
  EXPECT_EQ(common->GetName(), "surface0");
  EXPECT_EQ(common->GetSlotName(0).rfind("surface0/", 0), 0u);
  EXPECT_EQ(KmGetVmScene().GetCollection(0)->GetLoadLimit(), ~uint64_t(0)) << "in memory: no load limit";

  // The valid ids are 0 to 3, matching the four heads. The id one past the end and a negative one
  // are both refused with -1.
  EXPECT_EQ(scene.SetupCollection(4, 0, true, FilePath()), -1);
  EXPECT_EQ(scene.SetupCollection(-1, 0, true, FilePath()), -1);

  // Collection 3 was never set up here, yet clearing it leaves a usable empty manager under its
  // default name. Clearing therefore means rebuilding, and callers find a manager there
  // afterwards, not null.
  scene.ClearCollection(3);
  database::LayerManager* atlas = KmGetVmScene().GetCollection(3);
  ASSERT_NE(atlas, nullptr);
  EXPECT_EQ(atlas->GetManagerName(), "dummy-atlas-lman-name.km");
  EXPECT_EQ(KmGetProjCore()->mHeads.mHeads[3]->GetName(), "atlas");
  EXPECT_TRUE(log.Contains("FirstScene::ClearCollection: 3"));

  // A file that cannot be opened keeps the manager in place.
  database::LayerManager* before = KmGetVmScene().GetCollection(0);
  // The path names a file that does not exist. The same manager pointer must still be in place
  // afterwards, so a failed load costs the user nothing that was open before.
  EXPECT_EQ(scene.SetupCollection(0, 0, false, FilePath(mRoot + "missing.kedb")), -1);
  EXPECT_EQ(KmGetVmScene().GetCollection(0), before);
  EXPECT_TRUE(log.Contains("Failed to load kedb file named '" + mRoot + "missing.kedb' into collection #0"));
}

TEST_F(VoxelWorldTest, PagedStorageByPresenceAndSizeOptionsRangeChecked)
{
  // The swap folder is new and empty, so anything found in it after the set-up was put there by
  // paged storage.
  const std::string swap = mRoot + "swap";
  std::filesystem::create_directories(swap);
  VoxelFirstScene& scene =
      Make(false, "-db-use-paged-storage 0 -db-swap-file-location " + swap + " -db-load-limit-mb 99999999999999999");
  kmtest::ProcessLogCapture log;
  // The first option has the value 0 and still turns paged storage on, because its presence is
  // what counts. The size option is read as a number, and its oversized value is reported and
  // replaced by the default.
  ASSERT_EQ(scene.SetupCollection(1, 0, false, FilePath()), 0);
  EXPECT_TRUE(log.Contains("option db-load-limit-mb out of range"));
  // The default limit is 16384 MiB; shifted left by 20 that is 2^34 bytes, a value that needs the
  // 64-bit type before the shift.
  EXPECT_EQ(KmGetVmScene().GetCollection(1)->GetLoadLimit(), uint64_t(16384) << 20);
  EXPECT_FALSE(std::filesystem::is_empty(swap)) << "the swap file of paged storage";
  EXPECT_EQ(KmGetVmScene().GetCollection(1)->GetManagerName(), "dummy-impex-lman-name.km");

  // The fallback is 7, so a row expecting 7 is a text that was refused: no option, a negative
  // number, trailing characters as in 1e3, or a size beyond the accepted range. 1000 and 16777216
  // MiB, which is 2^44 bytes, are taken as written.
  struct Case
  {
    const char* text;
    uint64_t expected;
  } cases[] = {{"", 7}, {"-client-vram-mb 1000", 1000}, {"-client-vram-mb=-5", 7}, {"-client-vram-mb 1e3", 7},
               {"-client-vram-mb 18446744073709551615", 7}, {"-client-vram-mb 16777216", 16777216}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandLine cmd(c.text, "/bin/test");
    VoxelWorldSetup setup = mSetup;
    setup.commandLine = &cmd;
    // The old world goes first. Assigning straight to the pointer would build the new world before
    // destroying the old, and the old one's teardown would then delete the heads and reset the
    // renderer under the new one.
    mScene.reset();
    EnsureHeads();
    mScene = std::make_unique<VoxelFirstScene>(false, false, setup);
    EXPECT_EQ(mScene->GetSizeOptionMiB("client-vram-mb", 7), c.expected);
  }
}

// ---- VRAM

TEST(VoxelWorldBudget, BudgetsTexturesAndGeometryIn64Bits)
{
  // A DXT1 texture takes 32 MiB and a 32-bit one 256 MiB, and the count rounds up: 1280 / 32 is
  // 40, while 1000 / 256 gives 4 and 300 / 256 gives 2. An option of 0 means no option, so the
  // default applies: 1280 MiB for DXT1, 2560 at 32 bits, 3072 for the full budget.
  struct Case
  {
    bool full, pbr, dxt1, nullAdapter;
    uint64_t option, budget, textures, geometry;
  } cases[] = {
      {false, false, true, false, 0, 1280, 40, 536870912},
      {false, true, false, false, 1000, 1000, 4, 104857600},
      {false, true, false, false, 300, 300, 2, 29360128},
      // Below 40 MiB at 32 bits the geometry budget rounds down to nothing.
      {false, true, false, false, 16, 16, 1, 0},
      {false, false, false, false, 0, 2560, 10, 268435456},
      {true, false, true, true, 0, 3072, 96, 1287651328},
      {true, true, false, false, 0, 3072, 12, 318767104},
      // Past what 32 bits hold once shifted: 8192 << 23 is 2^36.
      {false, true, false, false, 8192, 8192, 32, 855638016},
      {false, true, false, false, 1u << 20, 1u << 20, 4096, 109949485056},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pbr << c.dxt1 << " " << c.option);
    // Geometry follows from U, the budget in bytes divided by 4 at 32 bits and taken whole for
    // DXT1, as ((U / 20) >> 19) << 22. For 1000 MiB, U is 262144000, a twentieth is 13107200, the
    // right shift gives 25, and 25 times 4 MiB is 104857600.
    const VRAMBudget b = VoxelFirstScene::ComputeVRAMBudget(c.full, c.pbr, c.dxt1, c.nullAdapter, c.option);
    EXPECT_EQ(b.budgetMiB, c.budget);
    EXPECT_EQ(b.textureCount, c.textures);
    EXPECT_EQ(b.geometryBytes, c.geometry);
    // The last shift by 22 makes the size a multiple of 4 MiB, zero included. Changing the order
    // of the two shifts would lose this.
    EXPECT_EQ(b.geometryBytes % (4u << 20), 0u);
  }
}

// Checks the two steps together: the device name decides whether the rasteriser is software, and
// that answer lowers the default budget to 256 MiB. An explicit option wins in either case.
TEST(VoxelWorldBudget, ASoftwareRasteriserDefaultsToASmallBudgetThatTheOptionOverrides)
{
  // The word Mesa alone must not count as software, as the Intel row keeps the 32-bit default of
  // 2560. An empty device name is treated as hardware too.
  struct Case
  {
    const char* device;
    uint64_t option, budget;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 256},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 1000, 1000},
      {"softpipe", 0, 256},
      {"Mesa DRI SWRAST", 0, 256},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 0, 2560},
      {"NVIDIA GeForce RTX 3080/PCIe/SSE2", 512, 512},
      {"", 0, 2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.device << " " << c.option);
    const bool software = VoxelFirstScene::IsSoftwareRasteriser(c.device);
    const VRAMBudget b = VoxelFirstScene::ComputeVRAMBudget(false, true, false, false, c.option, software);
    EXPECT_EQ(b.budgetMiB, c.budget);
  }
  // The server's full budget is not the default's to shrink.
  EXPECT_EQ(VoxelFirstScene::ComputeVRAMBudget(true, true, false, false, 0, true).budgetMiB, 3072u);
}

// Fixes the search order for shipped files: common assets, then app data, then, for the HU set
// alone, a generated file in the user folder. Every case gets a temporary directory of its own, so
// files from one case cannot satisfy the next.
TEST(VoxelWorldFiles, ShippedFilesComeFromTheCommonAssetsThenTheAppDataFolder)
{
  namespace fs = std::filesystem;
  // The HU set files are told apart by their second word.
  constexpr uint32_t kCommonWord = 0x11111111u, kAppWord = 0x22222222u, kGeneratedWord = 0x33333333u;
  // The four rows are all combinations of the two shipped folders. The word tells which copy was
  // really read, which the path alone would not prove.
  struct Case
  {
    const char* name;
    bool inCommon, inApp;
    const char* readFrom; // "common", "app" or "user" (generated there)
    uint32_t word;
  } cases[] = {
      {"both hold them", true, true, "common", kCommonWord},
      {"the common assets folder only", true, false, "common", kCommonWord},
      {"the app data folder only", false, true, "app", kAppWord},
      {"neither", false, false, "user", kGeneratedWord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rendtest::TempDir dir;
    const fs::path root = dir.Path();
    for (const char* folder : {"common", "app", "user"}) fs::create_directories(root / folder);
    // Writes both shipped files into a folder. The HU set is all zeros apart from word 1, which
    // carries the folder's mark, and has the full file size so that it is accepted as a set.
    const auto ship = [&](const char* folder, uint32_t word) {
      fs::create_directories(root / folder / "Materials/Data");
      fs::create_directories(root / folder / "Textures/skybox");
      std::vector<uint32_t> words(KE_SAMPLE_ATTR::_HUSet::kWordCount, 0);
      words[1] = word;
      std::ofstream(root / folder / VoxelFirstScene::kHUSetFile, std::ios::binary)
          .write(reinterpret_cast<const char*>(words.data()), std::streamsize(KE_SAMPLE_ATTR::_HUSet::kFileBytes));
      std::ofstream(root / folder / VoxelFirstScene::kDefaultSkyFile) << folder;
    };
    if (c.inCommon) ship("common", kCommonWord);
    if (c.inApp) ship("app", kAppWord);
    // A snapshot of the tree before any lookup. What appears later and is not in this list was
    // written by the code under test.
    std::vector<fs::path> before;
    for (const auto& entry : fs::recursive_directory_iterator(root)) before.push_back(entry.path());

    VoxelWorldSetup setup;
    setup.commonAssetsFolder = FilePath((root / "common").string());
    setup.appDataFolder = FilePath((root / "app").string());
    setup.userDataFolder = FilePath((root / "user").string());
    const FilePath hu = VoxelFirstScene::HUSetFilePath(setup);
    // The user folder has a file name of its own for the generated set, so the expected path
    // differs in the name as well as in the folder.
    const std::string expectedHU = std::string(c.readFrom) == "user"
                                       ? (root / "user" / VoxelFirstScene::kGeneratedHUSetFile).string()
                                       : (root / c.readFrom / VoxelFirstScene::kHUSetFile).string();
    EXPECT_EQ(hu.ToString(), expectedHU);
    const FilePath sky = VoxelFirstScene::FindShippedFile(setup, VoxelFirstScene::kDefaultSkyFile);
    // The sky image has no generated stand-by: when neither folder holds it the lookup gives an
    // empty path, and the caller has to cope with having no sky.
    if (std::string(c.readFrom) == "user") EXPECT_TRUE(sky.IsEmpty()) << sky.ToString();
    else EXPECT_EQ(sky.ToString(), (root / c.readFrom / VoxelFirstScene::kDefaultSkyFile).string());

    // The set is read from that file, or generated and written to the user folder alone.
    std::vector<uint32_t> table(KE_SAMPLE_ATTR::_HUSet::kWordCount, 0);
    // The second argument is the generator, called when the set has to be made. This one fills the
    // table with zeros and puts its own mark in word 1, so generated content cannot be mistaken
    // for either shipped copy.
    KE_SAMPLE_ATTR::HUSetState state(table.data(), [](uint32_t* t, uint32_t) {
      std::fill_n(t, KE_SAMPLE_ATTR::_HUSet::kWordCount, 0u);
      t[1] = 0x33333333u; // kGeneratedWord
    });
    // Init succeeds in all four cases. In the last one the path points at a file that does not
    // exist yet, and success means that the set was generated and stored there.
    ASSERT_EQ(state.Init(hu.ToString().c_str(), 0), 0);
    EXPECT_EQ(table[1], c.word);
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (std::find(before.begin(), before.end(), entry.path()) == before.end()) written.push_back(entry.path());
    // Generation must leave exactly one new file, the one in the user folder. When a shipped file
    // was found nothing may be written, so the shipped folders can be read-only.
    if (std::string(c.readFrom) == "user") EXPECT_EQ(written, std::vector<fs::path>{fs::path(expectedHU)});
    else EXPECT_TRUE(written.empty()) << written.front();
  }

  // Without a user folder a set neither folder holds is generated and written nowhere.
  VoxelWorldSetup bare;
  // A default setup names no folders. The empty result keeps the generated set in memory, because
  // there is no place to store it.
  EXPECT_TRUE(VoxelFirstScene::HUSetFilePath(bare).IsEmpty());
}

// Takes one client through the whole life of its storage: idle pre-allocation in the PBR layout, a
// server that agrees, a server that does not, and the release. At no point may the scene ask to
// exit, which is what the empty exit reason shows.
TEST_F(VoxelWorldTest, ServerInfoKeepsMatchingStorageAndReallocatesWithoutLeaving)
{
  VoxelFirstScene& scene = Make(true, "-client-vram-mb 64 -client-prealloc-vram 1");
  kmtest::ProcessLogCapture log;
  // BeginFrame advances the frame counter and Update acts on it, so thirty calls followed by a
  // single Update land exactly on frame 30.
  for (int i = 0; i < 30; ++i) scene.BeginFrame();
  scene.Update(); // frame 30: the idle pre-allocation, PBR layout
  ASSERT_TRUE(scene.IsVRAMAllocated()) << mExitReason;
  EXPECT_TRUE(scene.idlePreallocDone);
  EXPECT_TRUE(scene.allocatedPbr);
  // 64 MiB is less than one 32-bit texture of 256 MiB, and the count rounds up to 1. This is why
  // the log reports 256 MiB allocated for 64 requested.
  EXPECT_EQ(scene.voxelObject->textures.size(), 1u);
  EXPECT_EQ(scene.voxelObject->tsegmTextureDesc.pixelFormat, uint32_t(PixelFormat::UInt32));
  // A non-negative index means that the texture manager has a material to place tiles in, so the
  // textures were registered as well as created.
  const uint32_t materials = RenderContext().tsegmMan.FindFirstUsableMat() >= 0 ? 1 : 0;
  EXPECT_EQ(materials, 1u);
  EXPECT_TRUE(log.Contains("AllocVRAMResources: allocating 64 of dummy (null graphics adapter!) MBytes for TSegms"));
  EXPECT_TRUE(log.Contains("AllocVRAMResources: allocated 256 MBytes of dummy (null graphics adapter!) for TSegms "
                           "in 1 textures (requested 64 MBytes)"));
  // 64 MiB at 32 bits: U = 16 MiB, G = ((U / 20) >> 19) << 22 = 4 MiB.
  ASSERT_TRUE(scene.voxelObject->geometryBuffer);
  EXPECT_EQ(scene.voxelObject->geometryBuffer->name, "ke_vpuzzle");

  // A DXT1 tile reaches the PBR texture through the helper image made from the material.
  {
    VPuzzleObject::VRAMDataLoader loader(*scene.voxelObject);
    // DXT1 stores 4 by 4 texels in 8 bytes, so a 64 by 64 tile is 16 by 16 blocks, that is 256
    // words of 64 bits.
    std::vector<uint64_t> blocks(256, 0x0000F800F800ull);
    EXPECT_EQ(loader.PushTSegmToTargetRenderer(0, 64, 128, 64, 64, 1, blocks.data()), 0);
    ASSERT_TRUE(scene.voxelObject->helperTSegmImage);
    EXPECT_EQ(scene.voxelObject->helperTSegmImage->format, PixelFormat::UInt32);
    EXPECT_EQ(scene.voxelObject->helperTSegmImage->levels[0].width, 64u);
    // The uploads are completed while the loader is still in scope. The loader is gone before the
    // storage it writes to is reallocated further down.
    EXPECT_TRUE(loader.CompleteUploads());
  }
  // Set by hand so that the reallocation below can be seen to leave it alone. A new allocation
  // does not prove that an earlier failure is over.
  scene.voxelObject->voxelDrawsSuspended = 1; // as after a failed upload

  // Agrees with the PBR layout chosen by the pre-allocation. The server's information then finds
  // matching storage and must keep it, where a reallocation would throw away tiles already
  // uploaded.
  RenderContext().pbrMode = 1u;
  kmstreaming::KmGetStreaming().initialServerInfoReceived.Emit();
  EXPECT_TRUE(log.Contains("AllocVRAMResources: server info received, reusing existing storage (PBR true)"));

  // A server without PBR: everything of the old layout goes, then one allocation for RGBA.
  RenderContext().pbrMode = 0u;
  kmstreaming::KmGetStreaming().initialServerInfoReceived.Emit();
  EXPECT_TRUE(log.Contains("AllocVRAMResources: stream format changed, releasing and reallocating storage"));
  EXPECT_FALSE(scene.allocatedPbr);
  // One texture again, not two: the PBR texture was released before the RGBA one was made, so the
  // two layouts do not occupy memory together.
  EXPECT_EQ(scene.voxelObject->textures.size(), 1u);
  EXPECT_EQ(scene.voxelObject->tsegmTextureDesc.pixelFormat, uint32_t(PixelFormat::RGBA8888));
  EXPECT_EQ(RenderContext().tsegmMan.FindMatWithMostFreeTSegms() >= 0, true);
  EXPECT_EQ(scene.voxelObject->voxelDrawsSuspended, 1) << "only a new scene lifts the suspension";
  EXPECT_FALSE(scene.voxelObject->helperTSegmImage) << "the old format's upload tile goes";
  EXPECT_TRUE(mExitReason.empty());
  scene.ReleaseVRAMResources();
  EXPECT_FALSE(scene.IsVRAMAllocated());
  // A negative index means that no material is usable. One left registered would let a later tile
  // be placed in a texture that is gone.
  EXPECT_LT(RenderContext().tsegmMan.FindFirstUsableMat(), 0) << "no material points at a freed texture";
}

TEST_F(VoxelWorldTest, AnAllocationTunesTheTSegmMethodLodPaletteAndGeometrySwitches)
{
  // The two flags vary together, so the second round expects the opposite of the first for
  // nonLegacy and paramsOwnedHere, and the same for the rest.
  struct Case
  {
    bool legacy, keep;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy);
    mScene.reset();
    EnsureHeads();
    // Has to be set before Make, which hands mSetup to the scene's constructor.
    mSetup.legacyFlag = c.legacy;
    VoxelFirstScene& scene = Make(true, "-client-vram-mb 64");
    // These starting values are written after construction, because building a world resets the
    // legacy records and would wipe them. They differ from the expected results, so a field that
    // the allocation forgets to write is noticed.
    KmRendLegacyContext().flagWord = 0x10;
    RenderContext().tsegmMethodParams = {};
    // Fills all 16 rows of 4 floats with 9, a value not found in the palette, by treating the
    // two-dimensional array as 64 floats in a row.
    std::fill(&RenderContext().lodDebugPalette[0][0], &RenderContext().lodDebugPalette[0][0] + 64, 9.0f);
    KevvRenderer().geometrySwitches = {0, 7, 7, 0x1F, 0};
    ASSERT_GT(scene.AllocTextures(0, 64), 0u);
    // The texture array of the class takes the allocated set's format and size.
    EXPECT_EQ(VPuzzleTextureArray::preferredPixelFormat, uint32_t(PixelFormat::RGBA8888));
    EXPECT_EQ(VPuzzleTextureArray::preferredDimensions[0], 8192u);
    EXPECT_EQ(VPuzzleTextureArray::preferredDimensions[2], 1u);
    // The start value 0x10 combined with bit 1, which is 0x02, gives 0x12. A plain assignment
    // would have lost the 0x10.
    EXPECT_EQ(KmRendLegacyContext().flagWord, 0x12u) << "bit 1 joins what was set";
    const auto& m = RenderContext().tsegmMethodParams;
    EXPECT_EQ(m.a, 0);
    EXPECT_EQ(m.b, 16);
    EXPECT_FLOAT_EQ(m.c, 2.0f);
    EXPECT_EQ(m.d, 2);
    // The palette has 16 rows but 8 colours, so rows 8 to 15 repeat rows 0 to 7. Comparing rows 0
    // and 8 and rows 7 and 15 catches a repeat that is off by one at either end.
    const float(&p)[16][4] = RenderContext().lodDebugPalette;
    const float first[4] = {1.0f, 0.1f, 0.1f, 0.0f}, eighth[4] = {1.0f, 0.5f, 0.5f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(p[0][k], first[k]);
      EXPECT_FLOAT_EQ(p[8][k], first[k]) << "the eight colours again";
      EXPECT_FLOAT_EQ(p[7][k], eighth[k]);
      EXPECT_FLOAT_EQ(p[15][k], eighth[k]);
    }
    EXPECT_FLOAT_EQ(p[4][1], 1.0f);
    EXPECT_FLOAT_EQ(p[4][2], 1.0f);

    // 4 MiB is one step of the geometry budget, the smallest size above zero that
    // ComputeVRAMBudget can give.
    ASSERT_GT(scene.AllocGElmBuffers(c.keep, 0, uint64_t(4) << 20), 0u);
    const auto& sw = KevvRenderer().geometrySwitches;
    EXPECT_EQ(sw.bufferReady, 1);
    EXPECT_EQ(sw.nonLegacy, c.legacy ? 0 : 1);
    EXPECT_EQ(sw.paramsOwnedHere, c.keep ? 0 : 1);
    // 0x1F is 11111 in binary; with the two low bits cleared it is 11100, which is 0x1C.
    EXPECT_EQ(sw.modeWord, 0x1Cu) << "only the two low bits clear";
    EXPECT_EQ(sw.level, 13);
  }
  mSetup.legacyFlag = false;
}

TEST_F(VoxelWorldTest, TextureRequestsMakeWholeTexturesAndAnEmptyOneSucceeds)
{
  Make(true);
  // With a count of zero there is nothing to create, and that counts as success. A caller that
  // takes an empty list for a failure would reject a valid request.
  KmTSegmTextureSetDesc none;
  VoxelFirstScene::CreateTSegmTextures(none);
  EXPECT_TRUE(none.success);
  EXPECT_TRUE(none.textures.empty());

  // Size, format and count are the inputs; CreateTSegmTextures writes the textures and the success
  // flag back into the same descriptor.
  KmTSegmTextureSetDesc two;
  two.width = two.height = 64;
  two.pixelFormat = uint32_t(PixelFormat::RGBA8888);
  two.count = 2;
  VoxelFirstScene::CreateTSegmTextures(two);
  ASSERT_TRUE(two.success);
  ASSERT_EQ(two.textures.size(), 2u);
  EXPECT_EQ(two.textures[1]->name, "ke_puzzle");
  EXPECT_TRUE(two.textures[1]->GetResourceHandle().IsValid());
}

TEST_F(VoxelWorldTest, TheRenderReportSelfTestPassesOnceAfterTheFirstRAtomState)
{
  // The option is looked up once per process, with the first world's command line: the
  // check runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process and ends in exit, never in a return. With the threadsafe style the
  // child starts the test program anew and runs this test from its set-up, so the option lookup
  // cached for the process has not happened yet.
  const auto child = [this] {
    VoxelFirstScene& scene = Make(true, "-render-report");
    kmtest::ProcessLogCapture log;
    {
      VPuzzleObject::VRAMDataLoader l(*scene.voxelObject);
      const int32_t pos[3] = {0, 0, 0};
      // Two rounds of begin and draw reach the R-atom state twice. A self-test that ran on every
      // draw would be counted as two passes and fail the check.
      for (int i = 0; i < 2; ++i)
        if (l.BeginRADraw(0, 0) == 0) l.DrawRA(pos, 3, nullptr, nullptr, nullptr, 0);
    }
    size_t passed = 0, failed = 0;
    // A pass is recognised by its prefix, since more text may follow it; a failure has to match
    // the whole line.
    for (const auto& e : log.Entries()) {
      passed += e.text.rfind("RenderVoxelAtomStateTest: PASSED", 0) == 0;
      failed += e.text == "RenderVoxelAtomStateTest: FAILED";
    }
    // The parent matches this line against the child's standard error, so it must go there, and
    // the numbers then also show up when the check fails.
    std::fprintf(stderr, "self-test: passed %zu failed %zu\n", passed, failed);
    std::exit(passed == 1 && failed == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "self-test: passed 1 failed 0");
}

// 16 MiB at 32 bits leaves a geometry budget of zero, because the size is below one 4 MiB step.
// The texture still fits the plan, so it is the geometry step that fails, and the scene records a
// reason to exit and suspends voxel draws.
TEST_F(VoxelWorldTest, AFailedGeometryAllocationSuspendsDrawsAndAsksToExit)
{
  VoxelFirstScene& scene = Make(true, "-client-vram-mb 16");
  scene.AllocVRAMResources(false, 1);
  EXPECT_EQ(mExitReason, "voxel geometry allocation failed");
  EXPECT_EQ(scene.voxelObject->voxelDrawsSuspended, 1);
}

// Runs one frame past the thirtieth. The decision is marked as taken even though nothing is
// allocated, so it is not made again on later frames, and the storage then waits for the server's
// information.
TEST_F(VoxelWorldTest, WithoutThePreallocOptionFrameThirtyOnlyMarksTheDecision)
{
  VoxelFirstScene& scene = Make(true, "-client-vram-mb 64");
  for (int i = 0; i < 31; ++i) {
    scene.BeginFrame();
    scene.Update();
  }
  EXPECT_TRUE(scene.idlePreallocDone);
  EXPECT_FALSE(scene.IsVRAMAllocated());
}

// ---- renderer options

TEST_F(VoxelWorldTest, RendererClientOptionsAndTheLodColouringAmount)
{
  // A non-zero amount also switches the colouring mode to 3, and an amount of 0 leaves the mode at
  // 0. The scan option is read as a truth value, so 7 is stored as 1, and without the option it is
  // on.
  struct Case
  {
    const char* text;
    float amount;
    uint32_t mode;
    uint8_t fastScan;
  } cases[] = {{"", 0.0f, 0, 1},
               {"-kevvrend-lodcol-amount 0.5 -fast-entity-root-scan 0", 0.5f, 3, 0},
               {"-kevvrend-lodcol-amount 0 -fast-entity-root-scan 7", 0.0f, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The render context outlives each world, so the amount and mode of the previous row are
    // cleared here. Otherwise the last row would still see 0.5 and 3.
    RenderContext().lodDebugColAmount = 0.0f;
    RenderContext().lodDebugMode = 0;
    mScene.reset();
    EnsureHeads();
    Make(true, c.text);
    EXPECT_FLOAT_EQ(RenderContext().lodDebugColAmount, c.amount);
    EXPECT_EQ(RenderContext().lodDebugMode, c.mode);
    EXPECT_EQ(KevvRenderer().freezeRoots, c.fastScan);
    EXPECT_EQ(RenderContext().detailLevelI, 400);
  }
  // A texture allocation sets the amount and keeps the mode.
  mScene.reset();
  EnsureHeads();
  VoxelFirstScene& scene = Make(true, "-kevvrend-lodcol-amount 0.5 -client-vram-mb 32");
  scene.AllocVRAMResources(false, 0);
  // The allocation replaces the 0.5 of the command line with a fixed 0.25, and the mode that the
  // option had set stays at 3. The order matters: an amount set before an allocation does not
  // survive it.
  EXPECT_FLOAT_EQ(RenderContext().lodDebugColAmount, 0.25f);
  EXPECT_EQ(RenderContext().lodDebugMode, 3u);
  // Puts the shared context back, so that later tests do not start with the colouring switched on.
  RenderContext().lodDebugColAmount = 0.0f;
  RenderContext().lodDebugMode = 0;
}

TEST_F(VoxelWorldTest, ConstructionResetsTheLegacyRecordsAndTheClientTakesViewZero)
{
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "server");
    mScene.reset();
    EnsureHeads();
    // The values from here to the palette entry are deliberately wrong ones. Each must be replaced
    // by the construction, which shows that a new world does not inherit the state of an earlier
    // one.
    KmRendLegacyContext().flagWord = 0xFF;
    KmRendLegacyContext().SetRenderDetail(5);
    KmRendUpdateRecord().Reset();
    KmGetLegacyRefs() = {};
    RenderContext().detailLevel = 3200.0f;
    RenderContext().detailLevelI = 3200;
    RenderContext().quadBufferCount = 7;
    RenderContext().quadCounters[1] = 9;
    RenderContext().tables.paletteB[0].rgba[0] = 0;
    // The detail starts over and then takes the option's 250, so neither the old 3200 nor the
    // default of 400 may be seen afterwards. Both the float and the integer copy have to agree.
    Make(client, "-kevvrend-detail 250");
    // The render context's detail settings start over; the renderer's set-up, on both
    // sides, then takes the option.
    EXPECT_FLOAT_EQ(RenderContext().detailLevel, 250.0f);
    EXPECT_EQ(RenderContext().detailLevelI, 250);
    EXPECT_EQ(RenderContext().quadBufferCount, 256u);
    EXPECT_EQ(RenderContext().quadCounters[1], 0u);
    EXPECT_EQ(RenderContext().tables.paletteB[0].rgba[0], 2147483647);
    const _KmRendContext& context = KmRendLegacyContext();
    // Only the server has its storage yet; a client allocates on the server's information.
    EXPECT_EQ(context.flagWord, client ? 0u : _KmRendContext::kTSegmTexturesAllocated);
    EXPECT_EQ(context.renderDetail, 250);
    EXPECT_FLOAT_EQ(context.renderDetailF, 250.0f);
    for (const uint8_t flag : context.switches) EXPECT_EQ(flag, 1);
    EXPECT_EQ(context.values[0], 3);
    EXPECT_EQ(context.values[1], 14);
    EXPECT_EQ(context.values[2], 36);

    const _KmRendUpdateRecord& update = KmRendUpdateRecord();
    EXPECT_TRUE(update.flagA);
    EXPECT_TRUE(update.flagB);
    EXPECT_FLOAT_EQ(update.limits[0], 20000.0f);
    EXPECT_FLOAT_EQ(update.limits[1], 8000.0f);
    EXPECT_FLOAT_EQ(update.factors[0], 4.0f);
    EXPECT_FLOAT_EQ(update.factors[1], 0.2f);
    // The legacy code reaches the render context and the voxel scene through these plain pointers,
    // which had been cleared above. Construction has to connect them again.
    EXPECT_EQ(KmGetLegacyRefs().view, &RenderContext());
    EXPECT_EQ(KmGetLegacyRefs().voxelScene, static_cast<void*>(&KmGetVmScene()));
    // View 0 is the client's own camera, or the server's own record.
    EXPECT_EQ(KevvRenderer().clientIds[0], client ? KERendVolume::_KEVVRenderer::kLocalClientId
                                                  : KERendVolume::_KEVVRenderer::kServerClientId);
    EXPECT_EQ(KevvRenderer().clientCameras[0].localCamera, 1);
    // The comparison is by bytes over all four floats, which is stricter than a comparison by
    // value: a negative zero would fail it.
    const float block[4] = {0.0f, 81920.0f, 0.0f, 40960.0f};
    EXPECT_EQ(std::memcmp(gHUDebugSettings, block, sizeof block), 0) << "the HU normal set's debug block";
  }
}

// ---- PBR lighting

// An agent that records each generation and answers what the test asks.
struct AgentLog
{
  // One generation request with the values the agent received, kept in the order of the parameters
  // of GenerateLFDataFromImage so that the brace initialisation lines up.
  struct Call
  {
    std::string path;
    int32_t type;
    float premultiply, gamma, bottomLightness, bottomExponent, amplitudeLimit, yaw;
  };
  std::vector<Call> calls;
  // Returned by GetSettings. A test can change it while the scene is running, and the next
  // lighting change then fills its gaps from these values.
  ILightprobeAgent::Settings settings;
  // The result that the agent reports for a generation. Setting it to false plays a failed one,
  // with the request still being recorded.
  bool answer = true;
};

// Forwards everything to the log. The scene owns the agent, but the log is shared, so the recorded
// calls can still be read after the scene has destroyed its agent.
class RecordingAgent final : public ILightprobeAgent
{
public:
  explicit RecordingAgent(std::shared_ptr<AgentLog> log) : mLog(std::move(log)) {}
  Settings GetSettings() const override { return mLog->settings; }
  bool GenerateLFDataFromImage(const std::string& path, int32_t type, float premultiply, float gamma, float bl,
                               float be, float limit, float yaw) override
  {
    mLog->calls.push_back({path, type, premultiply, gamma, bl, be, limit, yaw});
    return mLog->answer;
  }

private:
  std::shared_ptr<AgentLog> mLog;
};

class PBRLightingTest : public VoxelWorldTest
{
protected:
  // Differs from the fixture's Make in two ways: the scene gets an agent factory, and the second
  // constructor argument turns image-based lighting on. The scene is a client.
  VoxelFirstScene& MakeLit(const std::string& options)
  {
    // The factory holds its own reference to the log, and each scene built from this setup gets a
    // new agent writing to that same log.
    mSetup.makeLightprobeAgent = [log = mAgent] { return std::make_unique<RecordingAgent>(log); };
    mCommandLine = std::make_unique<CommandLine>(options, "/bin/test");
    mSetup.commandLine = mCommandLine.get();
    mScene = std::make_unique<VoxelFirstScene>(true, true, mSetup);
    return *mScene;
  }
  // Shared by all scenes of one test, which is why the tests clear the calls before they count
  // again.
  std::shared_ptr<AgentLog> mAgent = std::make_shared<AgentLog>();
};

TEST_F(PBRLightingTest, StartUpHandsTheOptionsToTheAgentAndRefreshesOnSuccess)
{
  struct Case
  {
    const char* options;
    std::string path;
    int32_t type;
    float premultiply, gamma, limit;
    bool answer;
  };
  const std::string sky = mSetup.commonAssetsFolder.Join("Textures/skybox/day_lightflow.jpg").ToString();
  // The type is accepted as a number or as a name: 1 stays 1 and Cube becomes 3, while the unknown
  // name Box falls back to the default 2. Omitted options take the shipped sky and the defaults
  // seen in the first row.
  const Case cases[] = {
      {"", sky, 2, 1.0f, 2.2f, 100.0f, true},
      {"-env-image-pathname /tmp/sky.png -env-image-type 1 -env-image-premultiply 0.5 -env-image-gamma 1.8 "
       "-env-image-to-lp-max 40",
       "/tmp/sky.png", 1, 0.5f, 1.8f, 40.0f, false},
      {"-env-image-type Cube", sky, 3, 1.0f, 2.2f, 100.0f, true},
      {"-env-image-type Box", sky, 2, 1.0f, 2.2f, 100.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    mScene.reset();
    EnsureHeads();
    mAgent->calls.clear();
    // Has to be set before the scene is built, since the one generation happens inside the
    // constructor.
    mAgent->answer = c.answer;
    kmtest::GLogCapture legacy;
    VoxelFirstScene& scene = MakeLit(c.options);
    ASSERT_EQ(mAgent->calls.size(), 1u);
    const AgentLog::Call& call = mAgent->calls[0];
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.type, c.type);
    EXPECT_FLOAT_EQ(call.premultiply, c.premultiply);
    EXPECT_FLOAT_EQ(call.gamma, c.gamma);
    EXPECT_FLOAT_EQ(call.bottomLightness, 0.2f);
    EXPECT_FLOAT_EQ(call.bottomExponent, 0.2f);
    EXPECT_FLOAT_EQ(call.amplitudeLimit, c.limit);
    EXPECT_EQ(call.yaw, 0.0f);
    // The refresh follows the agent's answer. After a failed generation neither the grid scale nor
    // the probe parameters are set, so the lighting is not told to use data that was not produced.
    EXPECT_EQ(scene.voxelObject->lightProbeGridScaleSets, c.answer ? 1u : 0u);
    EXPECT_EQ(scene.voxelObject->defaultLProbeParamsSets, c.answer ? 1u : 0u);
    EXPECT_NE(legacy.Text().find("PBR lighting data initialized in "), std::string::npos);
  }

  // Without image-based lighting no image is asked for.
  mScene.reset();
  EnsureHeads();
  // The agent factory is still in the setup from the loop above. The empty list therefore comes
  // from the second constructor argument being false, not from a missing agent.
  mAgent->calls.clear();
  mCommandLine = std::make_unique<CommandLine>("", "/bin/test");
  mSetup.commandLine = mCommandLine.get();
  mScene = std::make_unique<VoxelFirstScene>(true, false, mSetup);
  EXPECT_TRUE(mAgent->calls.empty());
}

TEST_F(PBRLightingTest, AChangeFillsOmittedValuesFromTheCurrentSettings)
{
  VoxelFirstScene& scene = MakeLit("");
  // Each value differs from its start-up default, so a gap filled from the defaults instead of
  // from the current settings would show.
  mAgent->settings = {"sky.exr", 3, 0.75f, 1.9f, 0.3f, 0.4f, 55.0f, 1.25f};
  mAgent->calls.clear();
  // Taken after the start-up refresh, so that the changes below are measured on their own.
  const uint32_t refreshed = scene.voxelObject->defaultLProbeParamsSets;

  // With every argument null the current settings are used in full. This still counts as a request
  // and generates once.
  scene.ChangeServerPBRLightingParams(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::string path = "other.png";
  const int32_t type = 1;
  const float gamma = 2.4f, yaw = -0.5f;
  // Makes the second change fail. Its values are recorded all the same, but it must not refresh
  // the lighting.
  mAgent->answer = false;
  scene.ChangeServerPBRLightingParams(&path, &type, nullptr, &gamma, nullptr, &yaw);
  ASSERT_EQ(mAgent->calls.size(), 2u);
  const AgentLog::Call& kept = mAgent->calls[0];
  EXPECT_EQ(kept.path, "sky.exr");
  EXPECT_EQ(kept.type, 3);
  EXPECT_FLOAT_EQ(kept.premultiply, 0.75f);
  EXPECT_FLOAT_EQ(kept.gamma, 1.9f);
  EXPECT_FLOAT_EQ(kept.bottomLightness, 0.3f);
  EXPECT_FLOAT_EQ(kept.bottomExponent, 0.4f);
  EXPECT_FLOAT_EQ(kept.amplitudeLimit, 55.0f);
  EXPECT_FLOAT_EQ(kept.yaw, 1.25f);
  const AgentLog::Call& changed = mAgent->calls[1];
  EXPECT_EQ(changed.path, "other.png");
  EXPECT_EQ(changed.type, 1);
  EXPECT_FLOAT_EQ(changed.premultiply, 0.75f);
  EXPECT_FLOAT_EQ(changed.gamma, 2.4f);
  EXPECT_FLOAT_EQ(changed.amplitudeLimit, 55.0f);
  EXPECT_FLOAT_EQ(changed.yaw, -0.5f);
  // Only the regeneration that happened refreshes the lighting; no grid-scale write here.
  EXPECT_EQ(scene.voxelObject->defaultLProbeParamsSets, refreshed + 1);
  // The single write comes from the start-up. A change at run time renews the probe parameters and
  // leaves the grid scale as it was.
  EXPECT_EQ(scene.voxelObject->lightProbeGridScaleSets, 1u);

  // A world without an agent keeps its lighting.
  scene.lightprobeAgent.reset();
  scene.ChangeServerPBRLightingParams(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mAgent->calls.size(), 2u);
}

// The function holds no state of its own: the window's start is passed by reference, and it moves
// when a line is written.
TEST(PBRLightingReport, OneUpdateLinePerFiveSecondWindow)
{
  // A negative start means that no window is open. That is why time 0 is reported at once,
  // although just one second separates it from -1.
  double start = -1.0;
  const struct
  {
    double now;
    // With a window opened at 0, 4.999 is too early and 5.0 opens the next. If a refused call
    // moved the start too, 5.0 would be compared with 4.999 and refused.
    bool written;
  } steps[] = {{0.0, true}, {4.999, false}, {5.0, true}, {9.5, false}, {10.0, true}, {14.5, false}, {100.0, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    EXPECT_EQ(VoxelFirstScene::OpenReportWindow(start, step.now, 5.0), step.written);
  }
}

// ---- render flags from the command line

TEST_F(VoxelWorldTest, CommandLineFlagsSetTheRenderViewAndTheRendererTakesThem)
{
  // Flags missing on a client stay unset, so that the server can supply them later. A server has
  // nobody to wait for and settles a missing flag to 0.
  struct Case
  {
    const char* text;
    bool server;
    uint32_t pbr, grouping;
  } cases[] = {{"", false, kUnset, kUnset},
               {"-pbr", false, 1, kUnset},
               {"-kevvrend-ra-sibling-grouping 2", false, kUnset, 2},
               {"", true, 0, 0},
               {"-pbr -kevvrend-ra-sibling-grouping 1", true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RenderContext().pbrMode = kUnset;
    RenderContext().raGroupingMode = kUnset;
    ApplyCommandLineRenderFlags(CommandLine(c.text, "/bin/test"), c.server);
    EXPECT_EQ(RenderContext().pbrMode.load(), c.pbr);
    EXPECT_EQ(RenderContext().raGroupingMode.load(), c.grouping);
  }
  // The renderer's set-up copies the pair; the server's value then fills only what is unset.
  RenderContext().pbrMode = 1u;
  RenderContext().raGroupingMode = kUnset;
  // The two flags are set in the context directly, and the empty option text leaves them alone, so
  // the renderer must take over exactly 1 and unset.
  Make(true);
  EXPECT_EQ(KevvRenderer().pbrFlag.load(), 1u);
  // The renderer keeps this mode in a signed field, so the unset mark is converted back before it
  // is compared.
  EXPECT_EQ(uint32_t(KevvRenderer().renderMode.load()), kUnset);
  // The server offers 0 and 2. The PBR flag was already 1 and stays, while the grouping was unset
  // and takes the 2.
  KevvRenderer().UpdateRenderFlags(0, 2, false, false, nullptr);
  EXPECT_EQ(KevvRenderer().pbrFlag.load(), 1u);
  EXPECT_EQ(KevvRenderer().renderMode.load(), 2);
  EXPECT_EQ(KevvRenderer().chunkSizeA.load(), 16u);
}

// ---- entity operations

class EntityOpsTest : public VoxelWorldTest
{
protected:
  // Gives every test a server world with one source and one entity at level 20. A failed assertion
  // in here stops the test body from running, so the bodies can rely on a valid id.
  void SetUp() override
  {
    VoxelWorldTest::SetUp();
    Make(false);
    KERendVolume::_KEVVRenderer& r = KevvRenderer();
    source = r.AllocSource();
    // The 64-bit argument packs 4 into the high half and -3 into the low half. The cast to
    // uint32_t is needed: a sign-extended -3 would turn all the high bits on and destroy the 4.
    r.SetSource(source, 0, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
    id = r.CreateEntity(source, 20);
    ASSERT_GE(id, 0);
  }
  int32_t source = -1, id = -1;
};

// The return codes are not uniform. The flag setters give -1 for a negative id, -2 for a missing
// entity and 0 for success; the parameter setters give -1 for missing, 1 for unchanged and 0 for
// changed. SetEntityAabb reports the reverse: 1 for a change, 0 for no change or no entity.
TEST_F(EntityOpsTest, CodesForBadIdsMissingEntitiesAndUnchangedValues)
{
  IVoxelContext& vc = *mScene;
  KERendVolume::_Entity* e = KevvRenderer().GetEntity(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vc.GetEntity(uint32_t(id)), e);
  EXPECT_EQ(vc.RemoveEntity(-5), -1);
  EXPECT_EQ(vc.SetEntityFlagBit1(-1, true), -1);
  EXPECT_EQ(vc.SetEntityFlagBit1(id + 1, true), -2);
  EXPECT_EQ(vc.SetEntityFlagBit2(id + 1, true), -2);
  EXPECT_EQ(vc.SetEntityParam(999, 1.0f), -1);
  EXPECT_EQ(vc.SetEntityLevelParam(999, 1.0f), -1);
  EXPECT_EQ(vc.InvalidateEntityTransform(999), -1);
  EXPECT_EQ(vc.SetEntityTransformAtAabbCentre(999, TMatrix4<float>()), -1);
  EXPECT_EQ(vc.SetEntityAabb(999, KmAabbI{}), 0);
  // 0xFFFFFFFB is the bit pattern of -5.
  EXPECT_EQ(vc.GetEntity(0xFFFFFFFBu), nullptr) << "a negative id read as unsigned is out of range";
  EXPECT_FALSE(vc.GetEntityMatrix(999).valid);
  const KmAabbI empty = vc.GetEntityAabb(999);
  // A missing entity answers with an empty box, whose minimum lies above its maximum, and there is
  // no separate error code for it.
  EXPECT_GT(empty.min[0], empty.max[0]);
  EXPECT_FALSE(vc.GetEntitySourceAabb(uint32_t(id)).valid) << "the source's box is empty";

  // Bit 1 is written without marking; bit 2 marks.
  e->mInfoPendingMask = 0;
  EXPECT_EQ(vc.SetEntityFlagBit1(id, true), 0);
  EXPECT_EQ(e->mRenderFlags & 2, 2);
  EXPECT_EQ(e->mInfoPendingMask, 0u);
  // The bit's start value is read, not assumed, so that the first call really repeats it and the
  // second really flips it.
  const bool bit2 = (e->mRenderFlags & 4) != 0;
  EXPECT_EQ(vc.SetEntityFlagBit2(id, bit2), 0);
  EXPECT_EQ(e->mInfoPendingMask, 0u) << "an unchanged bit marks nothing";
  EXPECT_EQ(vc.SetEntityFlagBit2(id, !bit2), 0);
  EXPECT_NE(e->mInfoPendingMask, 0u);

  // What the client scene hands over each frame: visibility, the outline bit, the owner and
  // the follows-server switch, none of it marked for the stream.
  struct State
  {
    // The fourth input drives bit 3 and the fifth does not: the first row has false and true there
    // and the bit stays clear, while the third has true and false and the bit is set.
    IVoxelContext::ClientEntityState in;
    uint8_t renderBits;  // bits 1 and 3
    uint32_t clientFlags;
  };
  const State states[] = {{{true, true, 7, false, true}, 2, 1},
                          {{false, false, 0, true, true}, 8, 0},
                          {{true, false, 3, true, false}, 10, 0}};
  for (const State& c : states) {
    e->mInfoPendingMask = 0;
    vc.ApplyClientEntityState(e, c.in);
    // The mask 10 is bit 1 plus bit 3, the values 2 and 8, so one comparison covers visibility and
    // the follows-server switch.
    EXPECT_EQ(e->mRenderFlags & 10, c.renderBits);
    EXPECT_EQ(e->mClientFlags & 1u, c.clientFlags);
    EXPECT_EQ(e->mOwnerId, c.in.owner);
    EXPECT_EQ(e->mInfoPendingMask, 0u);
  }
  vc.ApplyClientEntityState(nullptr, {});

  e->mInfoPendingMask = 0;
  // Writes back the entity's own value. The answer 1 means unchanged, and the pending mask stays
  // clear, so repeated calls with the same value cause no stream traffic.
  EXPECT_EQ(vc.SetEntityParam(uint32_t(id), e->mDetailDelta), 1);
  EXPECT_EQ(e->mInfoPendingMask, 0u);
  EXPECT_EQ(vc.SetEntityParam(uint32_t(id), e->mDetailDelta + 1.0f), 0);
  EXPECT_NE(e->mInfoPendingMask, 0u);
  EXPECT_EQ(vc.SetEntityLevelParam(uint32_t(id), e->mPredictionCf), 1);
  EXPECT_EQ(vc.SetEntityLevelParam(uint32_t(id), 0.5f), 0);

  const KmAabbI box{{0, 0, 0}, {8192, 16384, 4096}};
  // The first call changes the box and the second repeats it, so the answers are 1 and then 0.
  EXPECT_EQ(vc.SetEntityAabb(uint32_t(id), box), 1);
  EXPECT_EQ(vc.SetEntityAabb(uint32_t(id), box), 0);
  EXPECT_EQ(vc.GetEntityAabb(uint32_t(id)), box);
  e->mTransformPendingMask = 0;
  EXPECT_EQ(vc.InvalidateEntityTransform(uint32_t(id)), 0);
  EXPECT_NE(e->mTransformPendingMask, 0u);

  // Translated in its local space by the box centre before it is set.
  EXPECT_EQ(vc.SetEntityTransformAtAabbCentre(uint32_t(id), TMatrix4<float>()), 0);
  // The box centre is (4096, 8192, 2048). With the identity as the requested transform, that
  // centre must land on the origin, which is what the transformed point shows.
  const EntityMatrixResult m = vc.GetEntityMatrix(uint32_t(id));
  ASSERT_TRUE(m.valid);
  TVector3<float> p;
  e->mTransformRec.xf.TransformPoint(p, {4096.0f, 8192.0f, 2048.0f}, {0, 0, 0});
  EXPECT_FLOAT_EQ(p.x, 0.0f);
  EXPECT_FLOAT_EQ(p.y, 0.0f);
  EXPECT_FLOAT_EQ(p.z, 0.0f);

  // Starts with a stale entry to show that the list is replaced and not appended to.
  std::vector<uint32_t> list{99};
  vc.ListCommonCollectionEntities(list);
  EXPECT_EQ(list, std::vector<uint32_t>{uint32_t(id)});
  vc.ListKEVVStreamEntities(list);
  EXPECT_TRUE(list.empty());

  // Server indices go through the stream's map: unmapped, none; mapped, the local entity.
  EXPECT_EQ(vc.GetClientEntityIndex(77), -1);
  EXPECT_EQ(vc.GetEntityOfServerIndex(77), nullptr);
  // Maps server index 77 to the local id, as the stream would when the server announces an entity.
  KevvRenderer().streaming.entityMap.Set(77, id);
  EXPECT_EQ(vc.GetClientEntityIndex(77), id);
  EXPECT_EQ(vc.GetEntityOfServerIndex(77), e);
  EXPECT_EQ(vc.GetEntityOfServerIndex(-1), nullptr);
  // On a side that streams as the server there is no translation from server to client: the index
  // lookup answers -2, apart from the -1 of an unmapped index, and the entity lookup gives null.
  KevvRenderer().serverStreaming = 1;
  EXPECT_EQ(vc.GetClientEntityIndex(77), -2);
  EXPECT_EQ(vc.GetEntityOfServerIndex(77), nullptr);
  // The renderer is shared by all tests, so the streaming switch and the map are put back by hand.
  KevvRenderer().serverStreaming = 0;
  KevvRenderer().streaming.entityMap = KERendVolume::ServerClientTranslationMap{};

  EXPECT_EQ(vc.RemoveEntity(id), 0);
  // The id is still in range after the removal but has no entity behind it, hence -2 and not -1.
  EXPECT_EQ(vc.SetEntityFlagBit1(id, true), -2);
}

// What the client scene hands over each frame lands on the entity: visibility, outline,
// owner and the follows-server switch, which falls back to a received transform.
TEST_F(EntityOpsTest, TheClientScenesStateReachesTheEntity)
{
  IVoxelContext& vc = *mScene;
  KERendVolume::_Entity* e = KevvRenderer().GetEntity(id);
  ASSERT_NE(e, nullptr);
  e->mInfoPendingMask = 0;
  vc.ApplyClientEntityState(e, {false, true, 7, false, false});
  EXPECT_EQ(e->mRenderFlags & 2, 0);
  EXPECT_EQ(e->mClientFlags & 1u, 1u);
  EXPECT_EQ(e->mOwnerId, 7u);
  EXPECT_EQ(e->mRenderFlags & 8, 0) << "no longer follows the server";

  _KmTransform received;
  received.SetTranslation(0, {8192, 0, 0});
  e->SetExternalTransform(received);
  // Moves the current transform away from the received one. Otherwise the comparison further down
  // would hold even if nothing had been restored.
  e->mTransformRec.xf.SetIdentity();
  vc.ApplyClientEntityState(e, {true, false, 0, true, true});
  EXPECT_EQ(e->mRenderFlags & 2, 2);
  EXPECT_EQ(e->mClientFlags & 1u, 0u);
  EXPECT_EQ(e->mOwnerId, 0u);
  EXPECT_EQ(e->mRenderFlags & 8, 8);
  EXPECT_TRUE(e->mTransformRec.xf.Equals(received)) << "owned elsewhere: back to the received transform";
  EXPECT_EQ(e->mInfoPendingMask, 0u) << "nothing here marks the entity changed";
  vc.ApplyClientEntityState(nullptr, {}); // no entity: nothing to do
}

// The setters return whether the stored value changed, which the caller can use to skip work for a
// repeated value.
TEST_F(VoxelWorldTest, IntersectionDisplayReportsChangesAndNaNAlwaysDiffers)
{
  IVoxelContext& vc = Make(false);
  EXPECT_TRUE(vc.SetIntersectionTint(1, 0, 0, 1));
  EXPECT_FALSE(vc.SetIntersectionTint(1, 0, 0, 1));
  EXPECT_TRUE(vc.SetIntersectionSphere(0, 0, 0, 2));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(vc.SetIntersectionTint(nan, 0, 0, 1));
  // NaN is unequal to itself, so setting the same NaN again still reports a change. A comparison
  // of bytes would have said unchanged.
  EXPECT_TRUE(vc.SetIntersectionTint(nan, 0, 0, 1));
  const IntBoxSetRecord record;
  EXPECT_EQ(record.id, -1);
  EXPECT_EQ(record.count, 1);
  EXPECT_TRUE(record.boxes[4].IsEmpty());
  EXPECT_TRUE(vc.SetIntersectionBox({1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}));
  EXPECT_FALSE(vc.SetIntersectionBox({1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}));
}

// ---- lines object and the debug-draw sink

TEST_F(VoxelWorldTest, LinesAreStoredInMetresGrowAndExpireUnsigned)
{
  // Room for two lines. The third one added below doubles the capacity to four, and the lines
  // already stored must survive the growth.
  LinesObject lines(2);
  // With no lines there is no vertex buffer yet, and rendering still succeeds because there is
  // nothing to draw.
  EXPECT_EQ(lines.GetVertexBuffer(), nullptr);
  EXPECT_TRUE(lines.Render());
  const float a[3] = {8192, 0, 16384}, b[3] = {0, 0, 0};
  const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  lines.AddLine(a, b, orange, orange, 0);
  lines.AddLine(a, b, orange, orange, 1);
  // Read as a signed number this lifetime would be negative and the line would expire first; as
  // unsigned it outlasts the other two.
  lines.AddLine(a, b, orange, orange, 0xF0000000u); // long, not negative
  EXPECT_EQ(lines.GetLineCapacity(), 4);
  LinesObject::Vertex va, vb;
  uint32_t lifetime = 0;
  ASSERT_TRUE(lines.GetLine(0, va, vb, lifetime));
  EXPECT_FLOAT_EQ(va.position[0], 1.0f);
  EXPECT_FLOAT_EQ(va.position[2], 2.0f);
  EXPECT_EQ(va.colour[0], 255);
  EXPECT_EQ(va.colour[1], 127);
  EXPECT_EQ(va.colour[2], 0);
  EXPECT_EQ(va.colour[3], 255);
  // Lifetime 0 goes at once; the last line moves into its slot.
  lines.ExpireLinesBy(0);
  ASSERT_EQ(lines.GetLineCount(), 2);
  ASSERT_TRUE(lines.GetLine(0, va, vb, lifetime));
  EXPECT_EQ(lifetime, 0xF0000000u);
  lines.ExpireLinesBy(1);
  EXPECT_EQ(lines.GetLineCount(), 1);
  // Memory is counted by capacity, not by the one line left: four lifetimes of 4 bytes and eight
  // vertices of 16 bytes, two per line.
  EXPECT_EQ(lines.GetSizeInBytes(), 424 + 4 * 4 + 16 * 8 + render::VertexBuffer("lines").GetSizeInBytes());

  // The grid: n + 1 lines each way; no step of zero.
  LinesObject grid(4);
  const float white[4] = {1, 1, 1, 1};
  // A step of zero, a negative one and NaN are all refused without adding a line; dividing the
  // extent by them would give no usable line count.
  grid.AddGrid(0, 10.0f, 0.0f, white, 1);
  grid.AddGrid(0, 10.0f, -1.0f, white, 1);
  grid.AddGrid(0, 10.0f, std::numeric_limits<float>::quiet_NaN(), white, 1);
  EXPECT_EQ(grid.GetLineCount(), 0);
  // An extent of 10 with a step of 4 makes five lines each way, ten in all. The positions come out
  // as -10 and 10, so the grid takes metres, unlike AddLine, which divides by 8192.
  grid.AddGrid(0, 10.0f, 4.0f, white, 1);
  ASSERT_EQ(grid.GetLineCount(), 10);
  ASSERT_TRUE(grid.GetLine(0, va, vb, lifetime));
  EXPECT_FLOAT_EQ(va.position[0], -10.0f);
  EXPECT_FLOAT_EQ(vb.position[2], 10.0f);
}

// Counts lines per shape. The sphere's 56 and the capsule's 72 are well above the starting
// capacity of 16, so the growth is exercised as well.
TEST_F(VoxelWorldTest, ShapesBuildTheirLineCounts)
{
  LinesObject lines(16);
  const float colour[4] = {0, 1, 0, 1};
  const float box[6] = {0, 0, 0, 8192, 8192, 8192}, rgb[3] = {0, 1, 0};
  AddBox(lines, box, 0, rgb, 1);
  EXPECT_EQ(lines.GetLineCount(), 12);
  LinesObject sphere(16);
  const float s[4] = {0, 0, 0, 8192};
  AddSphere(sphere, s, colour, 1, 0, true, true, nullptr);
  // 4 rings of 8: ring 0 meridians only, rings 1-3 latitude and meridian.
  EXPECT_EQ(sphere.GetLineCount(), 8 + 3 * 16);
  LinesObject capsule(16);
  const float from[3] = {0, 0, 0}, up[3] = {0, 1, 0};
  AddCapsule(capsule, from, up, 8192, 4096, colour, 1, 0);
  // 8 side lines; the end at a: rings 2 and 3; the end at b: rings 0 and 1 and the closing ring.
  EXPECT_EQ(capsule.GetLineCount(), 8 + (16 + 16) + (8 + 16 + 8));
}

TEST_F(VoxelWorldTest, RendererShapesReachTheLinesObjectThroughTheSink)
{
  VoxelFirstScene& scene = Make(true);
  KERendVolume::_KEVVRenderer& r = KevvRenderer();
  const float rgb[3] = {0, 0, 1};
  const int32_t box[6] = {0, 0, 0, 8192, 8192, 8192};
  r.DebugDrawMarkerI(box, 1, rgb, 10000);
  const float quad[4][3] = {{0, 0, 0}, {8192, 0, 0}, {8192, 8192, 0}, {0, 8192, 0}};
  r.DebugDrawQuad(quad, false, 1, rgb, 10000);
  KERendVolume::_KEVVRenderer::Ray ray{{0, 0, 0}, {1, 0, 0}, 8192};
  r.DebugDrawRay(ray, 1, rgb, 10000);
  // Twelve box edges, four sides of the quad and one ray, in the order they were drawn. Index 16
  // is therefore the ray.
  EXPECT_EQ(scene.debugLines->GetLineCount(), 12 + 4 + 1);
  LinesObject::Vertex a, b;
  uint32_t lifetime = 0;
  ASSERT_TRUE(scene.debugLines->GetLine(16, a, b, lifetime));
  // The ray runs 8192 units along x, which is 1 metre once stored.
  EXPECT_FLOAT_EQ(b.position[0], 1.0f);
  EXPECT_EQ(b.colour[2], 255);
  EXPECT_EQ(lifetime, 10000u);
  // The volume agents' hook is the same sink.
  ASSERT_NE(FirstSceneDebugDraw::Get(), nullptr);
  const float c4[4] = {1, 1, 1, 1}, p[3] = {0, 0, 0};
  FirstSceneDebugDraw::Get()->DrawLine(p, p, c4, c4, 1, -3);
  EXPECT_EQ(scene.debugLines->GetLineCount(), 18);
  // A frame ages them; drawing with lines records one line-list draw.
  scene.debugLines->ExpireLinesBy(20000);
  EXPECT_EQ(scene.debugLines->GetLineCount(), 0);
}

// ---- utilities

TEST_F(VoxelWorldTest, LeakDetectorTimesFollowTheCoefficient)
{
  kmtest::GLogCapture legacy;
  VoxelFirstScene& scene = Make(false, "-legacy-memleaktest-time-cf 0.5");
  ASSERT_TRUE(scene.memLeakDetector);
  // The expected times are those for a coefficient of 0.5, in seconds: 15 for the early trigger,
  // 300 for the late one and 900 for the measurement period.
  EXPECT_DOUBLE_EQ(scene.memLeakDetector->mEarlyState.mTriggerTimestampS, 15.0);
  EXPECT_DOUBLE_EQ(scene.memLeakDetector->mLateState.mTriggerTimestampS, 300.0);
  EXPECT_DOUBLE_EQ(scene.memLeakDetector->mCurrentMeasurementPeriodS, 900.0);
  EXPECT_NE(legacy.Text().find("  mCurrentMeasurementPeriodS: 900.00\n"), std::string::npos);
  scene.InitMemLeakDetector();
  EXPECT_DOUBLE_EQ(scene.memLeakDetector->mAllowedGrowthPerHourPct, 1.0);
  // The streaming source reports the streaming object's own memory list, the message
  // loader's entries included.
  std::vector<scene::DebugLegacyCodeMemLeakDetector::Measurement::ClassRec> buffers;
  scene::DebugLegacyCodeMemLeakDetector::GetSources().streamingBuffers(buffers);
  std::vector<std::string> names;
  for (const auto& b : buffers) names.push_back(b.name);
  for (const char* name : {"km_streaming.msgComprBuff", "km_streaming.compressedRACache", "km_streaming.msg_ordering_arr",
                           "km_streaming.rast_to_render_arr", "km_streaming.mMessageLoader.chunk_man"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // A name that must not be reported, so the list is checked for an unwanted entry as well as for
  // missing ones.
  EXPECT_EQ(std::find(names.begin(), names.end(), "km_streaming.mTunnelBuff"), names.end());

  const int32_t v[4] = {1, -2, 3, 4};
  EXPECT_STREQ(TmpStrInt4(v, false), "(1,-2,3,4)");
  EXPECT_STREQ(TmpStrInt4(v, true), "(1,-2,3,4)\n");
  float n[3];
  const float in[3] = {1, -2, 0};
  Vec3Negate(in, n);
  EXPECT_FLOAT_EQ(n[1], 2.0f);

  // Red is the low byte and alpha the high one. A channel is clamped to 0..1, multiplied by 255,
  // raised by 0.5 and truncated. 0.001 gives 0.755, which cuts to 0, and then the word is forced
  // to 1 because 0 is kept for a colour that is exactly zero.
  struct Pack
  {
    TVector4<float> rgba;
    uint32_t word;
  } packs[] = {{{0.001f, 0, 0, 0}, 1u},                  // faint, never all zero
               {{0, 0, 0, 0}, 0u},
               {{1, 0.5f, 0, 1}, 0xFF0080FFu},           // 127.5 + 0.5 rounds up
               {{2, -1, 0.002f, 0.5f}, 0x800100FFu},      // clamped; 0.51 + 0.5 truncates to 1
               {{0, 0, 0, 0.001f}, 1u}};
  for (const Pack& p : packs) EXPECT_EQ(PackColorRGBA8(p.rgba), p.word) << p.rgba.x << " " << p.rgba.w;
}

// The list is a function-local static because the statistics routine below is a lambda without
// captures and needs somewhere to record its calls.
std::vector<int32_t>& MatterStatsCalls()
{
  static std::vector<int32_t> calls;
  return calls;
}

TEST_F(VoxelWorldTest, VoxelStatsCountTheSurfaceOfASmallCollection)
{
  VoxelFirstScene& scene = Make(false);
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  const _KmVPlotterHead* head = KmGetProjCore()->mHeads.mHeads[0];
  database::ILayer* layer = head->GetLayerManager()->GetLayerSafe(head->GetSlotLayerId(0));
  ASSERT_NE(layer, nullptr);
  // A solid cube of 16^3 voxels across BT borders: all but its 14^3 inside is surface.
  const database::LayerLod& lod = *layer->GetLod(0);
  // Voxel positions are given in units of the finest level, so one voxel of this level of detail
  // is 1 << level units wide.
  const int32_t unit = 1 << lod.GetLevel();
  // Sixteen positions per axis, 4 to 19, make 4096 voxels. Those with neighbours on all sides
  // number 14^3 or 2744, which leaves 1352 on the surface, the figure expected in both logs.
  for (int32_t x = 4; x < 20; ++x)
    for (int32_t y = 4; y < 20; ++y)
      for (int32_t z = 4; z < 20; ++z)
        ASSERT_EQ(database::VoxelWriter::SetVoxel(lod, x * unit, y * unit, z * unit), 0);

  MatterStatsCalls().clear();
  // Writes a line of its own into the legacy log, so that its place between the title and the
  // surface count can be checked.
  kmstreaming::SetMatterStatsRoutine([](_KmProjCore* core, int32_t id, int32_t) {
    EXPECT_EQ(core, KmGetProjCore());
    MatterStatsCalls().push_back(id);
    gLog << "matter of " << id << "\n";
  });
  {
    kmtest::GLogCapture legacy;
    kmtest::ProcessLogCapture log;
    scene.PrintVoxelMatterStats(0);
    const std::string& t = legacy.Text();
    const size_t title = t.find("Calculating voxel stats.."), matter = t.find("matter of 0\n"),
                 surface = t.find("Surface voxels (may take a while): Surface voxels: 1,352 (total tested: 4,096)\n");
    ASSERT_NE(title, std::string::npos) << t;
    ASSERT_NE(surface, std::string::npos) << t;
    // Both comparisons together fix the order: title, then matter statistics, then surface count.
    // The legacy text groups the thousands with commas, the process log does not.
    EXPECT_LT(title, matter);
    EXPECT_LT(matter, surface);
    EXPECT_TRUE(log.Contains("Surface voxels: 1352 (total tested: 4096"));
    EXPECT_EQ(MatterStatsCalls(), std::vector<int32_t>{0});
  }
  // The routine is process-wide and is removed both for the next block, which needs the built-in
  // walk, and for later tests.
  kmstreaming::SetMatterStatsRoutine(nullptr);
  {
    // Without a routine of its own the game core walks the collection's layers.
    kmtest::GLogCapture legacy;
    scene.PrintVoxelMatterStats(0);
    EXPECT_EQ(legacy.Count("Generating stats for ph[0]='"), 1u) << legacy.Text();
    EXPECT_EQ(legacy.Count("Full templ BT elms: "), 1u);
  }

  // A collection never set up, and ids outside the set: an error, no walk.
  for (const int32_t id : {2, 4, -1}) {
    SCOPED_TRACE(id);
    kmtest::GLogCapture legacy;
    kmtest::ProcessLogCapture log;
    scene.PrintVoxelMatterStats(id);
    EXPECT_TRUE(log.Contains("VoxelFirstScene::PrintVoxelMatterStats: collection " + std::to_string(id) +
                             " is not set up"));
    EXPECT_EQ(legacy.Text().find("Surface voxels"), std::string::npos);
  }
  EXPECT_EQ(MatterStatsCalls().size(), 1u) << "no statistics of a collection not set up";
}

} // namespace
} // namespace ke::studio
