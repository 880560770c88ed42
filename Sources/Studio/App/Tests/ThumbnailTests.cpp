// Object thumbnails and target-framed captures: the script options and the supersampled
// render size, the framing sphere and camera, the request queue, the refusals without a
// renderer; the capture target's bounds and texts on a windowless studio; and a thumbnail
// rendered by the GL device on a private X server, read back and saved as a PNG.
#include "AppDataFolder.h"
#include "Studio/Assistant/CaptureRequest.h"
#include "Context.h"
#include "LuaReg.h"
#include "NoServerSide.h"
#include "ObjectThumbnail.h"
#include "Studio.h"
#include "StubClient.h"
#include "StubServer.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Image/Image.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Renderer.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Scene/Tests/VoxelTestSupport.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/ServerSide.h"
#include "kmRendScene/Shared/KmObb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ke::studio {
namespace {

bool Logged(const test::LogCapture& log, const std::string& text)
{
  for (const std::string& t : log.Texts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

TEST(ObjectThumbnail, TheSphereAroundABoxAndTheCameraThatFramesIt)
{
  // A box turned 90 degrees about y: its edges run along +z, +y and -x.
  KmObb box{};
  const float origin[3] = {10.0f, 0.0f, 0.0f};
  const float axes[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
  const float sizes[3] = {4.0f, 2.0f, 6.0f};
  for (int i = 0; i < 3; ++i) {
    box.origin[i] = origin[i];
    box.size[i] = sizes[i];
    for (int k = 0; k < 3; ++k) box.axis[i][k] = axes[i][k];
  }
  Vec3f centre;
  float radius = 0.0f;
  BoundingSphereOfBox(box, centre, radius);
  EXPECT_FLOAT_EQ(centre.x, 7.0f);
  EXPECT_FLOAT_EQ(centre.y, 1.0f);
  EXPECT_FLOAT_EQ(centre.z, 2.0f);
  EXPECT_FLOAT_EQ(radius, std::sqrt(56.0f) * 0.5f);

  // The eye sits along the view direction at the distance that fits the sphere in 40
  // degrees; a direction along the up vector turns the up vector to +z.
  struct Case {
    bool hasDir;
    Vec3f dir, wantDir, wantUp;
  };
  const float n = std::sqrt(0.25f + 0.1225f + 1.0f);
  const Vec3f front(-0.5f / n, 0.35f / n, 1.0f / n);
  const Case cases[] = {
    {false, {0, 0, 1}, front, {0, 1, 0}},
    {true, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}},
    {true, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    ObjectThumbnailRequest request;
    request.width = 200;
    request.height = 100;
    request.hasDir = c.hasDir;
    request.dir = c.dir;
    FrameThumbnailSphere(request, Vec3f(1.0f, 2.0f, 3.0f), 2.0f);
    const float d = 2.0f / std::sin(0.34906584f) * 1.05f;
    const TVector4<float>* rows = request.cameraWorld.row;
    EXPECT_NEAR(rows[3].x, 1.0f + c.wantDir.x * d, 1e-3f);
    EXPECT_NEAR(rows[3].y, 2.0f + c.wantDir.y * d, 1e-3f);
    EXPECT_NEAR(rows[3].z, 3.0f + c.wantDir.z * d, 1e-3f);
    // The camera looks along its -z: its z row is the direction towards the camera.
    EXPECT_NEAR(rows[2].x, c.wantDir.x, 1e-4f);
    EXPECT_NEAR(rows[2].y, c.wantDir.y, 1e-4f);
    EXPECT_NEAR(rows[2].z, c.wantDir.z, 1e-4f);
    EXPECT_GT(rows[1].x * c.wantUp.x + rows[1].y * c.wantUp.y + rows[1].z * c.wantUp.z, 0.5f);
    const Frustum frustum(request.projection);
    EXPECT_NEAR(frustum.GetNearPlane(), std::max(d - 4.0f, 0.01f), 1e-3f);
    EXPECT_NEAR(frustum.GetFarPlane(), d + 8.0f, 1e-2f);
  }
}

// An asset thumbnail is written beside its asset, unless the asset's source ships with the
// studio (below the app data folder, which after a build is the checkout): then it goes
// below the user's folders, in a source of its own the thumbnail lookup searches.
TEST(ObjectThumbnail, AssetThumbnailsOfShippedSourcesGoBelowTheUsersFolders)
{
  std::string pattern = (std::filesystem::temp_directory_path() / "ke_asset_thumb_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  Context& context = GetContext();
  const FilePath appData = context.mAppDataPath, persist = context.mPersistPath, user = context.mUserDataPath;
  context.mAppDataPath = FilePath((dir / "app").string());
  context.mPersistPath = FilePath();
  context.mUserDataPath = FilePath((dir / "user").string());

  AssetSource shipped;
  shipped.mRootFolder = (dir / "app/Plexa").string() + "/";
  AssetSource own;
  own.mRootFolder = (dir / "user/Plexa").string() + "/";
  const std::string userFolder = (dir / "user/Studio/Thumbnails").string() + "/";
  EXPECT_EQ(AssetThumbnailFolder(shipped), userFolder + ".ke-thumbnails");
  EXPECT_TRUE(std::filesystem::is_directory(userFolder + ".ke-thumbnails"));
  const AssetSource* thumbnails = Assets::Get().FindSourceByRoot(userFolder);
  ASSERT_NE(thumbnails, nullptr);
  EXPECT_EQ(thumbnails->mName, "User Thumbnails");
  EXPECT_EQ(AssetThumbnailFolder(own), own.mRootFolder + ".ke-thumbnails");
  EXPECT_FALSE(std::filesystem::exists(dir / "app")) << "nothing is written below the app data folder";

  Assets::Get().RemoveAllSources();
  context.mAppDataPath = appData;
  context.mPersistPath = persist;
  context.mUserDataPath = user;
  std::filesystem::remove_all(dir);
}

TEST(ObjectThumbnail, RequestsQueueInArrivalOrderAndTheNextStartsWhenOneFinishes)
{
  test::LogCapture log;
  Context& context = GetContext();
  for (const char* name : {"first", "second", "third"}) {
    ObjectThumbnailRequest request;
    request.name = name;
    SubmitObjectThumbnail(request);
  }
  EXPECT_TRUE(Logged(log, "Object thumbnail: starting 'first'"));
  EXPECT_TRUE(Logged(log, "Object thumbnail: queued 'third' (2 waiting)"));
  EXPECT_EQ(context.mObjectThumbnail.name, "first");
  EXPECT_TRUE(context.mObjectThumbnail.active);
  FinishObjectThumbnail(nullptr);
  EXPECT_TRUE(Logged(log, "Object thumbnail: finished 'first'"));
  EXPECT_TRUE(Logged(log, "Object thumbnail: starting queued 'second' (1 more waiting)"));
  EXPECT_EQ(context.mObjectThumbnail.name, "second");
  EXPECT_TRUE(context.mObjectThumbnail.active) << "a queued request is active";
  FinishObjectThumbnail(nullptr);
  FinishObjectThumbnail(nullptr);
  EXPECT_TRUE(Logged(log, "Object thumbnail: starting queued 'third' (0 more waiting)"));
  EXPECT_FALSE(context.mObjectThumbnail.active);
  EXPECT_TRUE(context.mThumbnailQueue.empty());
}

// A side's state with the script API (a studio registered the types), for option tables
// built by Lua code.
class ScriptTables {
public:
  explicit ScriptTables(const std::filesystem::path& dir)
  {
    std::filesystem::create_directories(dir / "Plexa");
    std::filesystem::create_directories(dir / "ScriptSys");
    EXPECT_TRUE(mState.OpenLua(FilePath((dir / "Plexa").string()), FilePath((dir / "ScriptSys").string())));
    EXPECT_TRUE(LuaRegisterStudioApi(mState.GetL(), false, true));
  }
  // The value of a Lua expression.
  lb::Object Eval(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = mState.DoScript("return " + code, err);
    EXPECT_EQ(err, "") << code;
    if (!err.empty() || r.Count() == 0) return {};
    return lb::Object(mState.GetL(), r.Index());
  }

private:
  LuaState mState{true, nullptr};
};

// ---- a studio with stand-in sides and a stand-in voxel world, each in a process of its own

// Mesa unloads its software driver at exit with an allocation still held; pinned, the
// driver keeps its name in the leak report, where the suppression file matches it.
void PinSoftwareDriver()
{
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
}

constexpr int32_t kEntity = 7;

// What the stand-ins saw.
struct Journal {
  std::vector<Guid> notedAssets;
  std::vector<int32_t> thumbnailEntities;
  std::vector<int> clientScenes;
};

// A server side with a scene of its own, found by the capture framing like the real one.
class SceneServer : public StubServer {
public:
  explicit SceneServer(Journal& journal) : mJournal(journal) {}
  ~SceneServer() override
  {
    if (scene) scene->ForceDestroyAllObjects();
  }
  void CreateScene(FirstScene&) override
  {
    scene = std::make_unique<scene::Scene>("ServerScene", nullptr, nullptr, true, nullptr);
  }
  bool IsUIStreamListening() const override { return true; }
  bool IsVoxelStreamListening() const override { return true; }
  bool HasScene() const override { return scene != nullptr; }
  bool FindCaptureTarget(const Guid& id, float, bool, const Vec3f&, CaptureTargetBounds& out,
                         std::string& error) override
  {
    out.object = scene ? scene->FindObjectByUid(id) : nullptr;
    if (!out.object) error = "no object with id " + id.ToString();
    return out.object != nullptr;
  }
  void NoteAssetForClients(const Guid& id) override { mJournal.notedAssets.push_back(id); }

  std::unique_ptr<scene::Scene> scene;

private:
  Journal& mJournal;
};

// A client side whose scene pass paints the whole target green: a thumbnail must not show it.
class PaintingClient : public StubClient {
public:
  explicit PaintingClient(Journal& journal) : mJournal(journal) {}
  void RenderClientScene(uint32_t view) override
  {
    mJournal.clientScenes.push_back(int(view));
    render::PreRender& preRender = render::PreRender::Get();
    const render::ClearValue green = render::MakeColorClearValue(0.0f, 1.0f, 0.0f, 1.0f);
    Studio* studio = Studio::GetProcessStudio();
    const render::RenderTargetInfo& target = studio->GetRenderInputs().mainTarget;
    if (target.handle.IsValid()) preRender.ClearTarget(&target, 8, std::span<const render::ClearValue>(&green, 1));
  }

private:
  Journal& mJournal;
};

// A voxel world with one entity: its box is what the framing reads, and while a
// thumbnail names it, its draw is a red square over the middle of the scene target.
class OneEntityWorld : public FirstScene, public scene::test::FakeVoxels {
public:
  explicit OneEntityWorld(Journal& journal) : mJournal(journal) {}
  ~OneEntityWorld() override { mPatch = render::RenderTargetInfo{}; }
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return false; }
  IVoxelContext* GetVoxelContext() override { return this; }
  void SetThumbnailEntity(int32_t entity) override
  {
    mThumbnail = entity;
    mJournal.thumbnailEntities.push_back(entity);
  }
  void SetPassTargets(const PassTargets& targets) override { mScene = targets.scene; }
  bool GetEntityWorldBox(int32_t index, KmObb& out) override
  {
    if (index != kEntity) return false;
    out = box;
    return true;
  }
  bool GetLocalFrame(Vec3f& origin, Vec3f (&axes)[3]) override
  {
    if (!hasFrame) return false;
    origin = frameOrigin;
    axes[0] = Vec3f(1, 0, 0);
    axes[1] = Vec3f(0, 1, 0);
    axes[2] = Vec3f(0, 0, 1);
    return true;
  }
  void RenderObjs() override
  {
    if (mThumbnail != kEntity || !mScene) return;
    render::PreRender& preRender = render::PreRender::Get();
    if (!mPatch.handle.IsValid()) {
      render::TextureDescription d;
      d.type = render::TextureType::Texture2D;
      d.format = PixelFormat::RGBA8888;
      d.usageFlags = 1 | 2 | 4 | 16;
      d.width = d.height = 4;
      d.depth = d.layers = d.levelCount = 1;
      std::vector<render::ResourceHandle> colour{
        preRender.CreateTexture(d, PixelFormat::Unknown, {}, false, "Thumbnail test patch")};
      render::RenderTargetSize size;
      size.width = size.height = 4;
      size.attachmentMask = 8;
      mPatch = preRender.CreateRenderTargetFromAttachments(size, colour, "Thumbnail test patch");
    }
    const render::ClearValue red = render::MakeColorClearValue(1.0f, 0.0f, 0.0f, 1.0f);
    preRender.ClearTarget(&mPatch, 8, std::span<const render::ClearValue>(&red, 1));
    const int32_t w = int32_t(mScene->width), h = int32_t(mScene->height);
    preRender.BlitRenderTarget(&mPatch, {0, 0, 4, 4}, mScene, {w / 4, h / 4, w / 2, h / 2}, 8);
    preRender.SetRenderTarget(mScene);
  }

  KmObb box{};
  bool hasFrame = false;
  Vec3f frameOrigin{0.0f, 0.0f, 0.0f};

private:
  Journal& mJournal;
  int32_t mThumbnail = -1;
  const render::RenderTargetInfo* mScene = nullptr;
  render::RenderTargetInfo mPatch;
};

// A box of edge 2 m (in renderer units) with its corner at `corner` metres.
KmObb BoxAt(const Vec3f& corner, float edge = 2.0f)
{
  KmObb box{};
  for (int i = 0; i < 3; ++i) {
    box.origin[i] = corner[i] * 8192.0f;
    box.size[i] = edge * 8192.0f;
    for (int k = 0; k < 3; ++k) box.axis[i][k] = i == k ? 1.0f : 0.0f;
  }
  return box;
}

class ThumbnailStudio : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_thumbstudio_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  // Each studio runs in a fresh process (the context's exit request never clears), with
  // the stand-in server, client and world. `withX` gives it an X server of its own; the
  // result is false (the test then skips) when that could not be started.
  bool RunIsolated(const std::function<void(Journal&, OneEntityWorld*&, SceneServer*&)>& body, bool withX)
  {
    constexpr int kNoXServer = 77;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    auto exited = [&code](int status) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code == 0 || code == kNoXServer;
    };
    EXPECT_EXIT(
      {
        ::dup2(2, 1);
        test::XServerSession x;
        if (withX) {
          x.Start();
          if (x.display.empty()) std::_Exit(kNoXServer);
          PinSoftwareDriver();
          ::unsetenv("VK_ICD_FILENAMES"); // the default WebGPU device falls back to GL
        } else {
          ::unsetenv("DISPLAY");
          ::unsetenv("WAYLAND_DISPLAY");
        }
        ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
        InstallStudioRenderBackends();
        Journal journal;
        OneEntityWorld* world = nullptr;
        SceneServer* server = nullptr;
        SetFirstSceneMaker([&](bool, bool) {
          auto made = std::make_unique<OneEntityWorld>(journal);
          world = made.get();
          return made;
        });
        SetServerMaker([&] {
          auto made = std::make_unique<SceneServer>(journal);
          server = made.get();
          return made;
        });
        SetClientMaker([&] { return std::make_unique<PaintingClient>(journal); });
        body(journal, world, server);
        SetClientMaker(nullptr);
        SetServerMaker(nullptr);
        if (withX) x.StopAll();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      exited, "");
    return code != kNoXServer;
  }

  std::filesystem::path mDir;
};

TEST_F(ThumbnailStudio, ThumbnailOptionsAndTheSupersampledRenderSize)
{
  RunIsolated(
    [&](Journal&, OneEntityWorld*&, SceneServer*&) {
      CommandLine cmd("-windowless -disable-main-thread-watchdog", MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ScriptTables tables(mDir);
      const auto Eval = [&](const std::string& code) { return tables.Eval(code); };

      struct Case {
        const char* opts;
        int32_t width, height, renderWidth, renderHeight;
        bool explicitCamera, hasFocus, jpg;
        int32_t warmup;
        const char* name;
      };
      const Case cases[] = {
        {"{}", 512, 512, 2048, 2048, false, false, false, 20, ""},
        {"{size = 100}", 100, 100, 400, 400, false, false, false, 20, ""},
        {"{size = 1500}", 1500, 1500, 3000, 3000, false, false, false, 20, ""},
        {"{size = 3000}", 3000, 3000, 3000, 3000, false, false, false, 20, ""},
        {"{size = 0}", 1, 1, 4, 4, false, false, false, 20, ""},
        {"{size = Vec2(64.9, 32)}", 64, 32, 256, 128, false, false, false, 20, ""},
        {"{camPos = Vec3(1, 2, 3)}", 512, 512, 2048, 2048, false, false, false, 20, ""},
        {"{camPos = Vec3(1, 2, 3), camRot = Vec3(0, 90, 0)}", 512, 512, 2048, 2048, true, false, false, 20, ""},
        {"{focus = Vec3(1, 1, 1)}", 512, 512, 2048, 2048, false, false, false, 20, ""},
        {"{focus = Vec3(1, 1, 1), radius = 2}", 512, 512, 2048, 2048, false, true, false, 20, ""},
        {"{warmupFrames = -3, jpg = true, name = 'shot'}", 512, 512, 2048, 2048, false, false, true, 0, "shot"},
        // Values of the wrong type are left out.
        {"{size = 'big', jpg = 1, name = 5, warmupFrames = 2.5, bgColor = 3}", 512, 512, 2048, 2048, false, false,
         false, 20, ""},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        ObjectThumbnailRequest request;
        ReadThumbnailOptions(Eval(c.opts), request);
        SetThumbnailRenderSize(request);
        EXPECT_EQ(request.width, c.width);
        EXPECT_EQ(request.height, c.height);
        EXPECT_EQ(request.renderWidth, c.renderWidth);
        EXPECT_EQ(request.renderHeight, c.renderHeight);
        EXPECT_EQ(request.explicitCamera, c.explicitCamera);
        EXPECT_EQ(request.hasFocus, c.hasFocus);
        EXPECT_EQ(request.jpg, c.jpg);
        EXPECT_EQ(request.warmupFrames, c.warmup);
        EXPECT_EQ(request.name, c.name);
        EXPECT_EQ(request.bgColor[3], 0.0f) << "transparent unless a Color is given";
      }
      ObjectThumbnailRequest coloured;
      ReadThumbnailOptions(Eval("{bgColor = Color(1, 0.5, 0.25, 1), focus = Vec3(1, 2, 3), radius = 4}"), coloured);
      EXPECT_EQ(coloured.bgColor[0], 1.0f);
      EXPECT_EQ(coloured.bgColor[1], 0.5f);
      EXPECT_EQ(coloured.bgColor[2], 0.25f);
      EXPECT_EQ(coloured.focus.y, 2.0f);
      EXPECT_EQ(coloured.radius, 4.0f);

      studio.Shutdown();
    },
    false);
}

// The Null device is no renderer: both script functions refuse before anything is queued.
TEST_F(ThumbnailStudio, WithoutARendererBothScriptFunctionsRefuseAtOnce)
{
  RunIsolated(
    [&](Journal&, OneEntityWorld*&, SceneServer*&) {
      CommandLine cmd("-windowless -disable-main-thread-watchdog", MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ScriptTables tables(mDir);
      const auto Eval = [&](const std::string& code) { return tables.Eval(code); };

      test::LogCapture log;
      EXPECT_EQ(LuaRequestObjectThumbnail(nullptr, lb::Object(), Eval("{size = 64}")), "");
      EXPECT_TRUE(Logged(log, "CaptureObjectThumbnail: no renderer available (headless?)"));
      EXPECT_EQ(LuaMakeAssetThumbnail(nullptr, lb::Object(), lb::Object()), "");
      EXPECT_TRUE(Logged(log, "MakeThumbnailForAsset: no renderer available (headless?)"));
      EXPECT_FALSE(GetContext().mObjectThumbnail.active);

      // The target: an object the renderer shows (a voxel entity); none, or one without an
      // entity, is refused with the one line.
      scene::Scene scene("ServerScene", nullptr, nullptr, true, nullptr);
      scene::Object& object = *scene.CreateObject(nullptr, "Unshown");
      const std::string refused = "CaptureObjectThumbnail: no target object (pass an Object or select a voxel object)";
      for (const bool withObject : {false, true}) {
        log.Reset();
        EXPECT_FALSE(IsThumbnailTarget(withObject ? &object : nullptr));
        EXPECT_EQ(log.Texts(), std::vector<std::string>{refused}) << withObject;
      }
      object.mEntityId = 3;
      log.Reset();
      EXPECT_TRUE(IsThumbnailTarget(&object));
      EXPECT_TRUE(log.Texts().empty());

      studio.Shutdown();
    },
    false);
}

TEST_F(ThumbnailStudio, CaptureTargetsAreFramedFromTheirBoundsOrRefusedWithTheReason)
{
  RunIsolated(
    [&](Journal&, OneEntityWorld*& world, SceneServer*& server) {
      CommandLine cmd("-windowless -disable-main-thread-watchdog", MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      for (int i = 0; i < 3 && (!server || !server->scene); ++i) studio.StepFrame();
      ASSERT_TRUE(world && server && server->scene) << "the stand-in world and scene were not made";
      scene::Scene& scene = *server->scene;

      // An object shown by the world's entity 7, one that is inactive, one without voxel
      // data, one whose voxel data has no content yet, and one whose data knows its bounds.
      scene::Object& shown = *scene.CreateObject(nullptr, "Shown");
      shown.mEntityId = kEntity;
      world->box = BoxAt(Vec3f(4.0f, 0.0f, -1.0f));
      scene::Object& hidden = *scene.CreateObject(nullptr, "Hidden");
      hidden.SetActive(false);
      scene::Object& bare = *scene.CreateObject(nullptr, "Bare");
      scene::Object& streaming = *scene.CreateObject(nullptr, "Streaming");
      ASSERT_TRUE(streaming.AddVoxelData());
      scene::Object& known = *scene.CreateObject(nullptr, "Known");
      auto* data = static_cast<scene::VoxelData*>(known.AddVoxelData().get());
      ASSERT_NE(data, nullptr);
      data->CreateResource();
      ASSERT_TRUE(data->mResource);
      data->mResource->mContentBounds.min[0] = data->mResource->mContentBounds.min[1] =
        data->mResource->mContentBounds.min[2] = 0;
      data->mResource->mContentBounds.max[0] = data->mResource->mContentBounds.max[1] =
        data->mResource->mContentBounds.max[2] = 9;
      data->mResource->mVoxelCount = 1000; // its voxels counted
      data->mResource->mStatisticsValid = 1;
      const float voxel = data->mResource->GetVoxelSize();
      known.GetTransform()->SetWorldPosition(Vec3f(-3.0f, 1.0f, 0.0f));
      // Bounds without a voxel in them, in a scene that marks voxel content as required: nothing
      // to frame there.
      scene.SetVoxelContentRequired(true);
      scene::Object& empty = *scene.CreateObject(nullptr, "Empty");
      auto* emptyData = static_cast<scene::VoxelData*>(empty.AddVoxelData().get());
      ASSERT_NE(emptyData, nullptr);
      emptyData->CreateResource();
      ASSERT_TRUE(emptyData->mResource);
      emptyData->mResource->mContentBounds = data->mResource->mContentBounds;

      const Guid missing = Guid::Generate();
      struct Case {
        const char* label;
        Guid id;
        float hint;
        bool useFallback;
        bool framed;
        Vec3f centre;
        std::string error;
      };
      const auto named = [](scene::Object& o) { return "object " + o.GetUid().ToString() + " (" + o.GetName(); };
      const Case cases[] = {
        {"entity bounds", shown.GetUid(), 0.0f, false, true, {5.0f, 1.0f, 0.0f}, ""},
        {"entity bounds near the hint", shown.GetUid(), 1.0f, false, true, {5.0f, 1.0f, 0.0f}, ""},
        // Ten times the hint: not taken; the fallback stands in.
        {"implausible bounds, fallback", shown.GetUid(), 0.17f, true, true, {9.0f, 9.0f, 9.0f}, ""},
        {"implausible bounds, nothing else", shown.GetUid(), 0.17f, false, false, {},
         named(shown) + ") has no VoxelData to frame"},
        {"missing", missing, 0.0f, false, false, {}, "no object with id " + missing.ToString()},
        {"inactive", hidden.GetUid(), 0.0f, true, false, {},
         named(hidden) + ") is not visible on the server - inactive in hierarchy"},
        {"no voxel data", bare.GetUid(), 0.0f, false, false, {}, named(bare) + ") has no VoxelData to frame"},
        {"not streamed", streaming.GetUid(), 0.0f, false, false, {},
         named(streaming) + ") is not streamed yet - retry"},
        {"no voxel content", empty.GetUid(), 0.0f, false, false, {}, named(empty) + ") has no voxel content to frame"},
        {"voxel data bounds", known.GetUid(), 0.0f, false, true,
         {-3.0f + 5.0f * voxel, 1.0f + 5.0f * voxel, 5.0f * voxel}, ""},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Vec3f position, rotation;
        std::string error;
        const bool framed = studio.FrameCaptureTarget(c.id, position, rotation, Vec3f(9.0f, 9.0f, 9.0f), c.hint,
                                                      c.useFallback, 10.0f, error);
        EXPECT_EQ(framed, c.framed);
        EXPECT_EQ(error, c.error);
        if (!framed) continue;
        // The camera stands 10 m from the centre, up and behind along (0, 0.55, 1), looking at it.
        const float n = std::sqrt(0.55f * 0.55f + 1.0f);
        EXPECT_NEAR(position.x, c.centre.x, 1e-3f);
        EXPECT_NEAR(position.y, c.centre.y + 5.5f / n, 1e-3f);
        EXPECT_NEAR(position.z, c.centre.z + 10.0f / n, 1e-3f);
        EXPECT_NEAR(rotation.x, 0.0f, 1e-3f); // yaw, then pitch
        EXPECT_NEAR(rotation.y, -std::atan2(0.55f, 1.0f) * 57.2957763671875f, 1e-2f);
      }

      // Without the mark (a streamed object's voxels are the renderer's) its bounds frame it.
      scene.SetVoxelContentRequired(false);
      {
        Vec3f position, rotation;
        std::string error;
        EXPECT_TRUE(studio.FrameCaptureTarget(empty.GetUid(), position, rotation, {}, 0.0f, false, 10.0f, error))
          << error;
      }

      // With a local frame the last usable centre is kept per entity: the same implausible
      // bounds are then framed where the entity was last seen, after the frame moved.
      world->hasFrame = true;
      world->frameOrigin = Vec3f(0.0f, 0.0f, 0.0f);
      Vec3f position, rotation;
      std::string error;
      ASSERT_TRUE(studio.FrameCaptureTarget(shown.GetUid(), position, rotation, {}, 0.0f, false, 10.0f, error));
      ASSERT_EQ(studio.Captures().GetFramingCache().count(kEntity), 1u);
      world->frameOrigin = Vec3f(8192.0f, 0.0f, 0.0f);
      ASSERT_TRUE(studio.FrameCaptureTarget(shown.GetUid(), position, rotation, {}, 0.17f, false, 10.0f, error))
        << error;
      EXPECT_NEAR(position.x, 6.0f, 1e-3f) << "the cached centre, one metre on with the frame";
      studio.Shutdown();
    },
    false);
}

// A thumbnail on the GL device: only its entity's draw on its clear colour, read back,
// scaled down from the supersampled target and saved as a PNG; as an asset thumbnail it
// becomes the asset's Texture and the server's clients are told of it. Afterwards the
// frames are the normal ones again.
TEST_F(ThumbnailStudio, AThumbnailShowsOnlyItsEntityOnItsClearColourAndIsSaved)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolated(
    [&](Journal& journal, OneEntityWorld*& world, SceneServer*& server) {
      CommandLine cmd("-disable-main-thread-watchdog -window-size 320x200 -client-vram-mb 256",
                      MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_EQ(studio.GetBackendType(), render::BackendType::GL);
      for (int i = 0; i < 3 && (!server || !server->scene); ++i) studio.StepFrame();
      ASSERT_TRUE(world && server && server->scene);
      world->box = BoxAt(Vec3f(-1.0f, -1.0f, -1.0f));
      AssetSource* source = Assets::Get().GetAppDataSource();
      ASSERT_NE(source, nullptr);

      ObjectThumbnailRequest request;
      request.entityId = kEntity;
      request.width = request.height = 32;
      request.bgColor[2] = request.bgColor[3] = 1.0f; // opaque blue
      request.assetId = Guid::Generate();
      request.name = request.assetId.ToString();
      request.outputFolder = source->mRootFolder + ".ke-thumbnails";
      request.warmupFrames = 3;
      SetThumbnailRenderSize(request);
      const std::string path = ThumbnailPathOf(request);
      SubmitObjectThumbnail(request);
      Context& context = GetContext();
      for (int i = 0; i < 300 && context.mObjectThumbnail.active; ++i) studio.StepFrame();
      ASSERT_FALSE(context.mObjectThumbnail.active) << "the thumbnail never finished";

      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      const Image image{FilePath(path)};
      ASSERT_FALSE(image.levels.empty());
      const Image::Level& level = image.levels[0];
      ASSERT_EQ(level.width, 32u);
      ASSERT_EQ(level.height, 32u);
      const uint32_t channels = level.size / (32u * 32u);
      ASSERT_GE(channels, 3u);
      const auto at = [&](uint32_t x, uint32_t y) { return level.data + (size_t(y) * 32 + x) * channels; };
      size_t red = 0, blue = 0, other = 0;
      for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
          const uint8_t* p = at(x, y);
          if (p[0] > 240 && p[1] < 16 && p[2] < 16) ++red;
          else if (p[0] < 16 && p[1] < 16 && p[2] > 240) ++blue;
          else ++other;
        }
      // The middle half of each side is the entity's, the rest the clear colour; only the
      // one row and column where the two meet may blend.
      EXPECT_GE(red, 14u * 14u);
      EXPECT_GE(blue, 32u * 32u - 18u * 18u);
      EXPECT_LE(other, 4u * 32u) << "nothing else of the frame (the client's green scene) shows";
      const uint8_t* middle = at(16, 16);
      EXPECT_GT(middle[0], 240);
      const uint8_t* corner = at(1, 1);
      EXPECT_GT(corner[2], 240);

      EXPECT_NE(Assets::Get().FindThumbnailForAsset(request.assetId), nullptr);
      ASSERT_EQ(journal.notedAssets.size(), 1u);
      EXPECT_EQ(journal.notedAssets[0], request.assetId);

      // The world drew only the entity while the thumbnail ran, and every entity after.
      ASSERT_FALSE(journal.thumbnailEntities.empty());
      EXPECT_NE(std::find(journal.thumbnailEntities.begin(), journal.thumbnailEntities.end(), kEntity),
                journal.thumbnailEntities.end());
      studio.StepFrame();
      EXPECT_EQ(journal.thumbnailEntities.back(), -1);
      EXPECT_NE(studio.GetRenderInputs().mainTarget.width, 128u) << "the main target has the drawable's size again";
      studio.Shutdown();
    },
    true);
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

// A thumbnail's name comes from scripts (a client's, or a server's the client joined): only
// one plain file name is taken, and the write lands in its folder, replacing only a
// thumbnail the studio made there, never a file of the user's nor what a link points at.
TEST_F(ThumbnailStudio, ScriptNamesStayInTheThumbnailFolderAndReplaceOnlyTheStudiosThumbnails)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolated(
    [&](Journal&, OneEntityWorld*& world, SceneServer*& server) {
      CommandLine cmd("-disable-main-thread-watchdog -window-size 320x200 -client-vram-mb 256",
                      MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      for (int i = 0; i < 3 && (!server || !server->scene); ++i) studio.StepFrame();
      ASSERT_TRUE(world && server && server->scene);
      world->box = BoxAt(Vec3f(-1.0f, -1.0f, -1.0f));
      ScriptTables tables(mDir);

      struct NameCase {
        const char* opts;
        bool taken;
      };
      const NameCase names[] = {
        {"{name = '../../x'}", false},
        {"{name = '/home/u/notes.txt\\0'}", false},
        {"{name = 'a/b/c/x'}", false},
        {"{name = 'a\\\\b'}", false},
        {"{name = '..'}", false},
        {"{name = 'x\\0y'}", false},
        {"{name = 'line\\nbreak'}", false},
        {"{name = ''}", false},
        {"{name = string.rep('n', 129)}", false},
        {"{name = string.rep('n', 128)}", true},
        {"{name = 'thumb 2026-12-30 10-00-00'}", true},
        {"{name = 'a..b'}", true},
      };
      for (const NameCase& c : names) {
        SCOPED_TRACE(c.opts);
        ObjectThumbnailRequest request;
        EXPECT_EQ(ReadThumbnailOptions(tables.Eval(c.opts), request), c.taken);
        if (!c.taken) {
          EXPECT_EQ(request.name, "") << "a refused name is not kept";
        }
      }

      // The screenshots folder with a file of the user's and a link to one outside.
      ObjectThumbnailRequest probe;
      probe.name = "probe";
      const std::filesystem::path folder = std::filesystem::path(ThumbnailPathOf(probe)).parent_path();
      std::filesystem::create_directories(folder);
      {
        std::ofstream(folder / "notes.png") << "the user's own file";
        std::ofstream(mDir / "outside.txt") << "outside";
      }
      std::filesystem::create_symlink(mDir / "outside.txt", folder / "link.png");

      Context& context = GetContext();
      const auto Shoot = [&](const char* name) {
        ObjectThumbnailRequest request;
        request.entityId = kEntity;
        request.width = request.height = 16;
        request.name = name;
        request.warmupFrames = 2;
        SetThumbnailRenderSize(request);
        SubmitObjectThumbnail(request);
        for (int i = 0; i < 300 && context.mObjectThumbnail.active; ++i) studio.StepFrame();
        EXPECT_FALSE(context.mObjectThumbnail.active) << name << ": the thumbnail never finished";
      };
      test::LogCapture log;
      Shoot("notes");
      Shoot("link");
      Shoot("fresh");
      const auto Read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
      };
      EXPECT_EQ(Read(folder / "notes.png"), "the user's own file");
      EXPECT_EQ(Read(mDir / "outside.txt"), "outside");
      EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.png"));
      EXPECT_TRUE(Logged(log, "Object thumbnail: '" + (folder / "notes.png").string() +
                                "' exists and is not a thumbnail the studio made; it is left as it is"));
      ASSERT_TRUE(std::filesystem::is_regular_file(folder / "fresh.png"));
      const std::string first = Read(folder / "fresh.png");
      EXPECT_NE(first.find("Kelvane Studio thumbnail"), std::string::npos);
      const Image image{FilePath((folder / "fresh.png").string())};
      ASSERT_FALSE(image.levels.empty()) << "the marked file still decodes";
      EXPECT_EQ(image.levels[0].width, 16u);
      // The studio's own thumbnail is replaced by the next one of the same name.
      std::filesystem::last_write_time(folder / "fresh.png", std::filesystem::file_time_type::clock::now() -
                                                                 std::chrono::hours(1));
      const auto before = std::filesystem::last_write_time(folder / "fresh.png");
      Shoot("fresh");
      EXPECT_GT(std::filesystem::last_write_time(folder / "fresh.png"), before);
      studio.Shutdown();
    },
    true);
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

} // namespace
} // namespace ke::studio
