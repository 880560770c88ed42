// The shell's periphery: where crash reports go, the statistics collector's order, the
// shader reload and error lines, screen captures through a readback-scripted device and
// on the Null device, screenshot names and files, and the script drawing and fade hooks.
#include "AppDataFolder.h"
#include "Studio/Assistant/CaptureRequest.h"
#include "Context.h"
#include "EngineTypes.h"
#include "Core/MemoryStats.h"
#include "ScriptDrawing.h"
#include "Studio.h"
#include "StubClient.h"
#include "StubServer.h"
#include "StudioCrashReporting.h"
#include "TestDrawAssets.h"

#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Image/Image.h"
#include "Core/Math/Frustum.h"
#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Tests/XServerSession.h"
#include "NoServerSide.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/Backend/WebGPU/WgpuTable.h"
#include "Render/PreRender/Renderer.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "Scene/ConfigStore.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Render/PostprocessEffect.h"
#include "Studio/Server/ServerSide.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <iterator>
#include <unistd.h>
#include <utility>

namespace ke::studio {
namespace {

using render::BackendType;

bool Logged(const test::LogCapture& log, std::string_view text)
{
  for (const std::string& t : log.Texts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// The Null device with a surface readback the test scripts: a 8x4 picture of one colour,
// held back while `hold` is set, or a readback the device forgets at once.
class ReadbackBackend final : public render::BackendNull {
public:
  explicit ReadbackBackend(const render::RenderDeviceSettings& settings) : BackendNull(settings) { sCurrent = this; }
  ~ReadbackBackend() override { sCurrent = nullptr; }

  uint64_t RequestSurfaceReadback() override
  {
    ++requests;
    if (refuse) return 0;
    mHeld = ++mNext;
    return mHeld;
  }
  uint8_t IsReadbackReady(uint64_t id) override { return id == mHeld && !forget ? 1 : 0; }
  bool TakeReadbackResult(uint64_t id, render::ReadbackResult& out) override
  {
    if (id != mHeld || hold || forget) return false;
    out.state = 2;
    out.width = 8;
    out.height = 4;
    out.data.clear();
    for (int i = 0; i < 8 * 4; ++i) out.data.insert(out.data.end(), {200, 30, 40, 255});
    mHeld = 0;
    return true;
  }
  void ReleaseReadback(uint64_t id) override
  {
    if (id == mHeld) mHeld = 0;
    ++releases;
  }

  static inline ReadbackBackend* sCurrent = nullptr;
  bool refuse = false, hold = false, forget = false;
  uint32_t requests = 0, releases = 0;

private:
  uint64_t mNext = 0, mHeld = 0;
};

std::unique_ptr<render::BackendBase> MakeReadback(const render::RenderDeviceSettings& s)
{
  return std::make_unique<ReadbackBackend>(s);
}

// A client side with a screenshot request it keeps pending until it is answered.
class CaptureClient : public StubClient {
public:
  void GetViewPanelRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const override
  {
    left = panel[0];
    top = panel[1];
    right = panel[2];
    bottom = panel[3];
  }
  bool HasScreenshotRequest() const override { return request.pending; }
  bool GetScreenshotRequest(CaptureRequest& out) const override
  {
    out = request;
    return request.pending;
  }
  void DeliverScreenshot(const std::vector<uint8_t>& bytes) override
  {
    delivered.push_back(bytes);
    request.pending = false;
  }
  void FailScreenshotRequest(const std::string& error) override
  {
    failures.push_back(error);
    request.pending = false;
  }
  void AddStats(MemoryStatsRecord& record) override
  {
    record.AddMemory("Client", 10);
    record.AddCounter("Net Send Queue", 2);
  }
  void AddSceneMemoryStats(MemoryStatsRecord& record) override { record.AddMemory("Client Scene", 20); }

  void Ask(uint64_t id, uint32_t width, uint32_t height)
  {
    request = CaptureRequest{};
    request.pending = true;
    request.requestId = id;
    request.width = width;
    request.height = height;
  }

  static inline CaptureClient* sCurrent = nullptr;
  CaptureClient() { sCurrent = this; }
  ~CaptureClient() override { sCurrent = nullptr; }
  CaptureRequest request;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::string> failures;
  int32_t panel[4] = {0, 0, 0, 0}; // the view panel: left, top, right, bottom; none by default
};

// The assistant bridge's side of a capture.
class CaptureBridge : public MCP {
public:
  bool GetScreenshotRequest(CaptureRequest& out) const override
  {
    out = request;
    return request.pending;
  }
  void CaptureLocalScreenshot(const std::vector<uint8_t>& bytes) override
  {
    delivered.push_back(bytes);
    request.pending = false;
  }
  void FailScreenshotRequest(const std::string& error) override
  {
    failures.push_back(error);
    request.pending = false;
  }
  CaptureRequest request;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::string> failures;
};

// A listening server side that only reports statistics.
class StatsServer : public StubServer {
public:
  uint64_t GetClientCount() const override { return 1; }
  bool IsUIStreamListening() const override { return true; }
  bool IsVoxelStreamListening() const override { return true; }
  uint16_t GetUIStreamPort() const override { return 1; }
  uint16_t GetVoxelStreamPort() const override { return 2; }
  void AddSceneMemoryStats(MemoryStatsRecord& record) override { record.AddMemory("Server Scene", 30); }
  uint64_t GetClientSendQueueTotal() const override { return 5; }
};

class StudioPeriphery : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_periphery_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override
  {
    std::filesystem::remove_all(mDir);
#if defined(__SANITIZE_ADDRESS__)
    // After a GL run the leak check goes now, while the driver's threads sit idle: run at
    // exit, it races their teardown in the driver's own exit handlers and the checker's
    // thread tracer can crash. It checks the same and does not run again at exit.
    if (mRanGL) __lsan_do_leak_check();
#endif
  }
  bool mRanGL = false;
  void DrawTheTestTriangle(BackendType device);

  // Each studio runs in a fresh process (the context's exit request never clears).
  void RunIsolated(const std::function<void()>& body, bool readbackDevice)
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        ::dup2(2, 1);
        ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        InstallStudioRenderBackends();
        if (readbackDevice) render::SetBackendConstructor(BackendType::Null, &MakeReadback);
        SetClientMaker([] { return std::make_unique<CaptureClient>(); });
        SetServerMaker(NoServerSide); // a client-only studio in the default flavour
        // The child's failures are printed here: the parent shows only its stderr.
        ::testing::TestPartResultArray results;
        bool failed = false;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          if (!GetClientMaker()) SetClientMaker(NoClientSide); // no client side unless the test brings one
          body();
        }
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        }
        SetClientMaker(nullptr);
        std::fflush(stderr);
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }
  static std::string Options(const std::string& extra)
  {
    return "-windowless -disable-main-thread-watchdog -max-client-fps 0 " + extra;
  }

  std::filesystem::path mDir;
};

std::vector<std::filesystem::path> Screenshots()
{
  std::vector<std::filesystem::path> files;
  const std::filesystem::path folder = GetContext().mUserDataPath.ToString() + "/Screenshots";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(CrashReporting, EndpointOnlyFromTheOptionOrTheEnvironment)
{
  struct Case {
    const char* options;
    const char* environment;
    const char* endpoint;
  };
  const Case cases[] = {
    {"", nullptr, ""},
    {"", "https://key@reports.example/7", "https://key@reports.example/7"},
    {"-crash-report-endpoint https://a.example/7", "https://b.example/7", "https://a.example/7"},
    {"-crash-report-endpoint=", "https://b.example/7", "https://b.example/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(ChooseCrashReportEndpoint(CommandLine(c.options, "/bin/studio"), c.environment), c.endpoint);
  }
}

TEST(ShaderErrors, RepeatsAreCountedAndTheReloadClearsThem)
{
  Context& context = GetContext();
  render::ClearShaderErrors();
  EXPECT_TRUE(context.LogShaderErrors().empty());
  for (int i = 0; i < 3; ++i) render::AddShaderError("Water", "Fragment", "'x' undeclared");
  render::AddShaderError("Sky", "Link", "missing main");
  EXPECT_EQ(context.LogShaderErrors(),
            (std::vector<std::string>{"Shader error - effect 'Water', Fragment: 'x' undeclared (x3)",
                                      "Shader error - effect 'Sky', Link: missing main"}));

  test::LogCapture log;
  const std::string summary = ReloadShaders();
  EXPECT_EQ(summary.rfind("ReloadShaders: re-read 0 shader files (", 0), 0u) << summary;
  EXPECT_NE(summary.find(" s) and re-expanded 0 effects ("), std::string::npos) << summary;
  EXPECT_NE(summary.find(" fs ops ("), std::string::npos) << summary;
  EXPECT_NE(summary.find(" [GPU shader variants so far: "), std::string::npos) << summary;
  EXPECT_TRUE(Logged(log, summary));
  EXPECT_TRUE(context.LogShaderErrors().empty());
}

// The reload reads the built-in shader texts whenever a renderer exists, also on a device
// that started without a set; a set that does not resolve leaves the current one.
TEST_F(StudioPeriphery, TheReloadMakesABuiltinSetWhileARendererExists)
{
  RunIsolated(
    [] {
      RegisterEngineTypes();
      render::PreRender& pre = render::PreRender::Get();
      const std::string shaders = std::string(KE_SOURCE_ROOT) + "/Data/Shaders/";
      ASSERT_TRUE(Assets::Get().AddSource(shaders, "Common Assets", false, false, true, true));
      render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(shaders)});
      ReloadShaders();
      EXPECT_EQ(pre.GetBuiltinShaderSources(), nullptr) << "no renderer, no set";

      render::RendererDesc desc;
      desc.backendType = BackendType::Null;
      std::unique_ptr<render::Renderer> renderer = render::Renderer::Create(desc);
      ASSERT_TRUE(renderer);
      pre.SetRenderer(renderer.get());
      ASSERT_EQ(pre.GetBuiltinShaderSources(), nullptr);
      ReloadShaders();
      const std::shared_ptr<const render::ShaderSourceSet> set = pre.GetBuiltinShaderSources();
      ASSERT_TRUE(set);
      EXPECT_EQ(set->texts[0].rfind("#define KE_COMMAND_UI\n", 0), 0u);

      Assets::Get().RemoveAllSources();
      {
        test::LogCapture log;
        ReloadShaders();
        EXPECT_TRUE(Logged(log, "Unable to resolve built-in shader asset '32af7bbddb40bf56fa22bf5f5d204a26'"));
      }
      EXPECT_EQ(pre.GetBuiltinShaderSources(), set);
      pre.SetBuiltinShaderSources(nullptr);
      pre.SetRenderer(nullptr);
    },
    false);
}

TEST(Screenshots, NamesFollowTheLocalTimeAndCountWithinOneSecond)
{
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 1;
  time.tm_mday = 3;
  time.tm_hour = 14;
  time.tm_min = 5;
  time.tm_sec = 9;
  EXPECT_EQ(Studio::ScreenshotFileName(time, 1), "scr 2026-02-03 14-05-09.jpg");
  EXPECT_EQ(Studio::ScreenshotFileName(time, 2), "scr 2026-02-03 14-05-09 (2).jpg");
}

TEST(CaptureFraming, TheCameraLooksDownAtTheTargetFromItsComputedDistance)
{
  Vec3f position, rotation;
  ASSERT_TRUE(Studio::ComputeCaptureFraming(Vec3f(10.0f, 0.0f, 0.0f), 1.0f, 0.0f, position, rotation));
  const float distance = 1.0f / std::sin(20.0f / 57.2957763671875f) * 1.05f;
  const Vec3f offset(position.x - 10.0f, position.y, position.z);
  EXPECT_NEAR(std::sqrt(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z), distance, 1e-4f);
  EXPECT_NEAR(offset.y / offset.z, 0.55f, 1e-5f);
  EXPECT_EQ(rotation.z, 0.0f);
  // A camera posed with the angles looks at the target through its picture's middle, also
  // for targets off the axes.
  const Vec3f centres[] = {{10.0f, 0.0f, 0.0f}, {-3.0f, 2.0f, 7.0f}, {5.0f, -1.0f, -40.0f}};
  for (const Vec3f& centre : centres) {
    ASSERT_TRUE(Studio::ComputeCaptureFraming(centre, 1.0f, 0.0f, position, rotation));
    CameraState camera;
    camera.SetPosition(position);
    camera.SetEulerAngles(rotation);
    const Vec3f ray = camera.ScreenPointToDirection(TVector2<float>(0.5f, 0.5f));
    Vec3f toCentre(centre.x - position.x, centre.y - position.y, centre.z - position.z);
    toCentre = toCentre.GetNormalized();
    EXPECT_GT(ray.x * toCentre.x + ray.y * toCentre.y + ray.z * toCentre.z, 0.9999f)
      << centre.x << " " << centre.y << " " << centre.z;
    EXPECT_LT(camera.GetEulerAngles().y, -28.0f) << "pitched down";
  }
  // A radius below 0.05 frames as 0.05; a given distance is kept.
  ASSERT_TRUE(Studio::ComputeCaptureFraming(Vec3f(0.0f, 0.0f, 0.0f), 0.0f, 2.0f, position, rotation));
  EXPECT_NEAR(std::sqrt(position.x * position.x + position.y * position.y + position.z * position.z), 2.0f, 1e-5f);
}

TEST_F(StudioPeriphery, AJpegCaptureReachesTheClientAndTheScreenshotFolder)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      CaptureClient& client = *CaptureClient::sCurrent;
      ReadbackBackend& device = *ReadbackBackend::sCurrent;
      studio.StepFrame();
      // Sizes from scripts are kept to 1..4096 before any readback.
      client.Ask(1, 100000, 0);
      for (int i = 0; i < 20 && client.delivered.empty(); ++i) studio.StepFrame();
      ASSERT_EQ(client.delivered.size(), 1u);
      EXPECT_EQ(device.requests, 1u);
      const std::vector<uint8_t>& jpeg = client.delivered[0];
      ASSERT_FALSE(jpeg.empty());

      // Same second or not, the second capture gets a file of its own.
      client.Ask(2, 8, 4);
      for (int i = 0; i < 20 && client.delivered.size() < 2; ++i) studio.StepFrame();
      ASSERT_EQ(client.delivered.size(), 2u);
      const std::vector<std::filesystem::path> files = Screenshots();
      ASSERT_EQ(files.size(), 2u);
      for (const auto& file : files) {
        const std::string name = file.filename().string();
        EXPECT_EQ(name.rfind("scr ", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".jpg") << name;
      }
      auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      };
      const std::vector<std::vector<uint8_t>> written = {read(files[0]), read(files[1])};
      EXPECT_THAT(written, ::testing::UnorderedElementsAreArray(client.delivered));

      // The picture reads back as the one the device gave (JPEG keeps colours close).
      const std::vector<uint8_t>& second = client.delivered[1];
      Image image(second.data(), static_cast<uint32_t>(second.size()), 4);
      ASSERT_TRUE(image.IsValid());
      ASSERT_EQ(image.levels.at(0).width, 8u);
      ASSERT_EQ(image.levels.at(0).height, 4u);
      const uint8_t* pixel = image.levels[0].data + (2 * 8 + 4) * 4;
      EXPECT_NEAR(pixel[0], 200, 12);
      EXPECT_NEAR(pixel[1], 30, 12);
      EXPECT_NEAR(pixel[2], 40, 12);
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioPeriphery, LostOrRefusedReadbacksAnswerWithAFailure)
{
  // A readback the device forgets is released and answered with no bytes; nothing is saved.
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      CaptureClient& client = *CaptureClient::sCurrent;
      ReadbackBackend& device = *ReadbackBackend::sCurrent;
      device.forget = true;
      test::LogCapture log;
      client.Ask(1, 64, 64);
      for (int i = 0; i < 20 && client.delivered.empty(); ++i) studio.StepFrame();
      ASSERT_EQ(client.delivered.size(), 1u);
      EXPECT_TRUE(client.delivered[0].empty());
      EXPECT_EQ(device.releases, 1u);
      EXPECT_TRUE(Logged(log, "Studio::ServiceScreenCaptures: the surface readback was lost"));
      EXPECT_TRUE(Screenshots().empty());
      EXPECT_EQ(studio.Captures().GetSlot(1).readbackId, 0u);
      studio.Shutdown();
    },
    true);
  // The Null device reads nothing back: the request is refused at once, cleanly.
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_EQ(studio.GetBackendType(), BackendType::Null);
      CaptureClient& client = *CaptureClient::sCurrent;
      test::LogCapture log;
      client.Ask(1, 64, 64);
      uint32_t frames = 0;
      for (; frames < 20 && client.delivered.empty(); ++frames) studio.StepFrame();
      ASSERT_EQ(client.delivered.size(), 1u);
      EXPECT_TRUE(client.delivered[0].empty());
      EXPECT_EQ(frames, 6u) << "the starting frame, then the default five settling frames";
      EXPECT_TRUE(Logged(log, "Studio::ServiceScreenCaptures: the Null device refused the surface readback"));
      EXPECT_TRUE(Screenshots().empty());
      // Rendering goes on normally afterwards.
      const uint64_t presented = studio.GetPresentedFrames();
      studio.StepFrame();
      EXPECT_EQ(studio.GetPresentedFrames(), presented + 1);
      studio.Shutdown();
    },
    false);
}

TEST_F(StudioPeriphery, BridgeCapturesInCaptureMode)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-mode-capture"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      auto owned = std::make_unique<CaptureBridge>();
      CaptureBridge& bridge = *owned;
      GetContext().mMCP = std::move(owned);
      // Idle capture mode draws nothing.
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_EQ(studio.GetPresentedFrames(), 0u);

      // frames = 1 captures the frame after the starting one, delivered at the next frame
      // step; a PNG is not saved.
      bridge.request = CaptureRequest{};
      bridge.request.pending = true;
      bridge.request.requestId = 4;
      bridge.request.width = bridge.request.height = 16;
      bridge.request.png = true;
      bridge.request.frames = 1;
      uint32_t frames = 0;
      for (; frames < 20 && bridge.delivered.empty(); ++frames) studio.StepFrame();
      ASSERT_EQ(bridge.delivered.size(), 1u);
      EXPECT_EQ(frames, 3u);
      const std::vector<uint8_t>& png = bridge.delivered[0];
      ASSERT_GE(png.size(), 8u);
      EXPECT_EQ(png[1], 'P');
      EXPECT_TRUE(Screenshots().empty());
      EXPECT_EQ(studio.GetPresentedFrames(), 2u);

      // Framing a target without any scene fails the request at its start.
      bridge.request.pending = true;
      bridge.request.requestId = 5;
      bridge.request.targetMode = true;
      bridge.request.targetId = Guid(1, 2);
      studio.StepFrame();
      ASSERT_EQ(bridge.failures.size(), 1u);
      EXPECT_EQ(bridge.failures[0],
                "no scene to resolve target_object_id " + Guid(1, 2).ToString() + " against");
      EXPECT_EQ(ReadbackBackend::sCurrent->requests, 1u);
      GetContext().mMCP.reset();
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioPeriphery, StatisticsListTheContributorsInOrder)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      studio.StepFrame();
      Context& context = GetContext();
      StatsServer server;
      context.mServer = &server;
      MemoryStatsRecord record;
      record.AddMemory("stale", 1);
      context.ShowStatsPanel(record);
      context.mServer = nullptr;

      EXPECT_EQ(record.memory.count("stale"), 0u) << "filled from empty";
      // The renderer's lines from its last frame: the studio objects' index and vertex
      // buffers (the VR pointers' ribbon is indexed), textures by kind (the main target's are
      // 2D, the cascade shadow map a 2D array) and the readback lines, always present.
      const std::vector<std::string> head(record.memoryOrder.begin(),
                                          record.memoryOrder.begin() + std::min<size_t>(9, record.memoryOrder.size()));
      EXPECT_EQ(head, (std::vector<std::string>{"Client", "GPU Buffers (Index)", "GPU Buffers (Vertex)",
                                                "GPU Readback Staging", "GPU Textures (2D Array)", "GPU Textures (2D)",
                                                "Renderer Readback Results", "Client Scene", "Server Scene"}));
      ASSERT_FALSE(record.memoryOrder.empty());
      EXPECT_EQ(record.memoryOrder.back(), "Config");
      EXPECT_GE(record.memory.at("Config"), 312u);
      EXPECT_GT(record.memory.at("GPU Textures (2D)"), 0u) << "the main render target";
      EXPECT_EQ(record.counters.at("GPU Textures (2D)"), 3u) << "its three attachments";
      EXPECT_EQ(record.counters.count("Renderer Readback Requests"), 1u);
      EXPECT_GT(record.totals.assetsSysBytes, 0u);
      // Counters: the client's, the registry's, then the shell's own; two contributors of
      // one name sum up.
      const std::vector<std::string>& counters = record.counterOrder;
      ASSERT_GE(counters.size(), 4u);
      EXPECT_EQ(counters.front(), "Net Send Queue");
      const std::vector<std::string> tail(counters.end() - 3, counters.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"Config Values", "Thread Pool Tasks (Frame)",
                                                "Thread Pool Tasks (Long)"}));
      EXPECT_EQ(record.counters.at("Net Send Queue"), 7u);

      // The script Config's temporary store counts in both lines.
      ASSERT_TRUE(scene::ConfigMap::GetInstance()->Temporary().Set("Stats/Temp", 5));
      MemoryStatsRecord withTemp;
      context.ShowStatsPanel(withTemp);
      EXPECT_EQ(withTemp.counters.at("Config Values"), record.counters.at("Config Values") + 1);
      EXPECT_GE(withTemp.memory.at("Config"), record.memory.at("Config") + 64 + 10);
      EXPECT_GE(record.memory.at("Config"), GlobalConfig::Get().GetMemoryFootprint() + 312) << "its empty map too";
      studio.Shutdown();
    },
    false);
}

TEST(ScriptDrawing, ColoursAndFadesReachTheirEffects)
{
  SceneRendering& rendering = GetContext().mSceneRendering;
  // Without the objects every call does nothing and raises nothing.
  DrawBillboardSphere(Vec3f(1, 2, 3), 1.0f, Vec4f(1, 1, 1, 1), true);
  DrawBillboard(0, Vec3f(0, 0, 0), 2.0f, Vec4f(1, 1, 1, 1), 90.0f);
  SetOutlineColor(Vec4f(1, 0, 0, 1));
  SetScreenColor(Colorf(1, 0, 0, 0.5f), false);
  DrawBillboardTexture(nullptr, Vec3f(0, 0, 0), 1.0f, Vec4f(1, 1, 1, 1), 0.0f);

  const CommandLine options("", "studio");
  rendering.Init(nullptr, &options);
  ASSERT_TRUE(rendering.GetOutline() && rendering.GetScreenColor() && rendering.GetScreenTransition());
  SetOutlineColor(Vec4f(1, 0, 0, 1));
  SetHighlightColor(Vec4f(0, 1, 0, 0.5f));
  EXPECT_EQ(rendering.GetOutline()->mOutlineColor[0], 1.0f);
  EXPECT_EQ(rendering.GetOutline()->mHighlightColor[3], 0.5f);
  SetScreenColor(Colorf(0.2f, 0.4f, 0.6f, 0.25f), true);
  EXPECT_TRUE(rendering.GetScreenColor()->mShow);
  EXPECT_TRUE(rendering.GetScreenColor()->mPermanent);
  EXPECT_EQ(rendering.GetScreenColor()->mRequestedColor[3], 0.25f);

  ScreenTransitionEffect& fade = *rendering.GetScreenTransition();
  rendering.mBGColor[0] = 9;
  DisableRenderingWithFadeEffect(2, 0.5f);
  EXPECT_TRUE(VoxelRenderingDisabled);
  EXPECT_FALSE(fade.mReversed) << "switching off fades the colour in";
  ToggleRenderingWithFadeEffect(3, 1.5f);
  EXPECT_FALSE(VoxelRenderingDisabled);
  EXPECT_TRUE(fade.mReversed);
  EXPECT_EQ(fade.mDuration, 1.5f);
  EXPECT_EQ(fade.mFadeColor[0], 9);
  EXPECT_EQ(fade.mProgress, 0.0f);
  // The effect follows its developer values: the call's type and duration are written there.
  EXPECT_EQ(KELog::GetValue("Dev/ScreenTransition/FadeType", -1.0f), 3.0f);
  EXPECT_EQ(KELog::GetValue("Dev/ScreenTransition/AnimationDuration", -1.0f), 1.5f);

  // The flag follows the calls even without the effect.
  rendering.Deinit();
  ToggleRenderingWithFadeEffect(0, 1.0f);
  EXPECT_TRUE(VoxelRenderingDisabled);
  EnableRenderingWithFadeEffect(0, 1.0f);
  EXPECT_FALSE(VoxelRenderingDisabled);
  rendering.mBGColor[0] = 0;
}

// A client whose scene is one test draw: a triangle over the lower left half of the view in
// a material whose effect writes one colour.
class TestDrawClient : public CaptureClient {
public:
  void RenderClientScene(uint32_t) override
  {
    if (!material) material = render::GetMaterialAsset(materialId);
    if (!material || !triangle) return;
    drawn += render::PreRender::Get().DrawVertexBuffer(*triangle, material.get(), TMatrix4<float>::Identity()) ? 1 : 0;
  }
  static inline TestDrawClient* sDraw = nullptr;
  TestDrawClient() { sDraw = this; }
  Guid materialId;
  std::shared_ptr<render::Material> material;
  std::unique_ptr<render::VertexBuffer> triangle;
  uint32_t drawn = 0;
};

// The test draw on a GPU device: material binding, the draw into the main target, the blit
// and the present, read back as a screenshot and checked against reference pixels (the
// drawn half, the cleared half, the right way up), in the default worker mode (the
// overlapped one).
void StudioPeriphery::DrawTheTestTriangle(BackendType device)
{
  mRanGL = true;
  test::XServerSession x;
  x.Start();
  if (x.display.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
  InstallStudioRenderBackends();
  const std::string exe = MakeTestAppFolder(mDir);
  const Guid mat = WriteTestDrawAssets(mDir / "app" / "Data" / "TestDraw");
  SetClientMaker([] { return std::make_unique<TestDrawClient>(); });
  SetServerMaker(NoServerSide); // a client-only studio in the default flavour
  {
    CommandLine cmd(std::string("-disable-main-thread-watchdog -window-size 320x200 -max-client-fps 0 -render-device ") +
                      render::BackendTypeName(device),
                    exe);
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ASSERT_EQ(studio.GetBackendType(), device);
    TestDrawClient& client = *TestDrawClient::sDraw;
    client.materialId = mat;
    const int32_t panel[4] = {0, 0, 320, 200};
    std::copy(std::begin(panel), std::end(panel), client.panel);
    client.triangle = std::make_unique<render::VertexBuffer>("test triangle");
    const std::vector<render::VertexStreamLayoutEntry> positions{
        {uint32_t(render::GfxVertexComponent::Position0), uint32_t(render::GfxVertexComponentFormat::FloatVec3), 0, 0}};
    const float corners[9] = {-1.0f, -1.0f, 0.5f, 1.0f, -1.0f, 0.5f, -1.0f, 1.0f, 0.5f};
    ASSERT_EQ(client.triangle->AddDataStream(sizeof(corners), 12, 0, false, false, positions, "triangle"), 0u);
    ASSERT_TRUE(client.triangle->UpdateStreamRaw(0, 0, corners, sizeof(corners), true));
    client.triangle->UpdateVertexCount();
    Context& context = GetContext();
    const uint8_t background[4] = {40, 150, 220, 0};
    std::copy(std::begin(background), std::end(background), context.mSceneRendering.mBGColor);
    for (int i = 0; i < 30; ++i) studio.StepFrame();
    EXPECT_EQ(studio.GetWorkerMode(), kWorkerOverlap);
    EXPECT_EQ(studio.Overlapped().GetTotalDropped(), 0u);
    EXPECT_GT(client.drawn, 0u) << "the material binds and the draw records";
    client.Ask(1, 320, 200);
    for (int i = 0; i < 60 && client.delivered.empty(); ++i) studio.StepFrame();
    ASSERT_EQ(client.delivered.size(), 1u);
    const std::vector<uint8_t>& bytes = client.delivered.back();
    ASSERT_FALSE(bytes.empty());
    Image image(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
    ASSERT_TRUE(image.IsValid());
    ASSERT_EQ(image.levels.at(0).width, 320u);
    // Reference pixels, away from the diagonal (JPEG blocks blur it), counted from the
    // picture's top: the triangle's colour below it, the background above. The decoded
    // image keeps its rows bottom first, so a file read the wrong way up fails here.
    const uint8_t orange[3] = {255, 128, 0};
    const struct {
      int x, y;
      const uint8_t* colour;
    } reference[] = {{10, 190, orange}, {40, 150, orange}, {150, 190, orange}, {10, 60, orange},
                     {310, 10, background}, {200, 40, background}, {300, 150, background}, {60, 5, background}};
    for (const auto& r : reference) {
      const uint8_t* p = image.levels[0].data + ((199 - r.y) * 320 + r.x) * 4;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(p[c]), int(r.colour[c]), 6) << r.x << "," << r.y << " channel " << c;
    }
    client.triangle.reset();
    client.material.reset();
    studio.Shutdown();
  }
  SetClientMaker(nullptr);
  x.StopAll();
}


TEST_F(StudioPeriphery, TheGLDeviceDrawsATestTriangleIntoTheView) { DrawTheTestTriangle(BackendType::GL); }

TEST_F(StudioPeriphery, TheWebGPUDeviceDrawsTheTestTriangleTheRightWayUp)
{
  const char* home = std::getenv("HOME");
  const std::string icd = std::string(home ? home : "") + "/.cache/kelvane/webgpu/lvp_icd.json";
  const std::string library = render::ExecutableFolder() + "/" + render::kWebGPULibraryName;
  if (!std::filesystem::exists(icd) || !std::filesystem::exists(library))
    GTEST_SKIP() << "the WebGPU library or the CPU Vulkan driver is absent (scripts/install-deps.sh)";
  ::setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
  // The CPU Vulkan driver's window-system records stay in its globals until it is
  // unloaded at the instance's end; kept mapped, the leak check sees them held.
  const std::string driver = std::filesystem::path(icd).parent_path() / "libvulkan_lvp.so";
  dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  DrawTheTestTriangle(BackendType::WebGPU);
}


// The GL device on a window of a private X server reads the presented surface back: two
// captures in a row arrive as JPEGs of the window's size, the view and the window around it
// in the background colour, and each is saved as a screenshot file.
TEST_F(StudioPeriphery, TheGLDeviceCapturesTheWindowAndSavesTheScreenshots)
{
  mRanGL = true;
  test::XServerSession x;
  x.Start();
  if (x.display.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
  InstallStudioRenderBackends();
  SetClientMaker([] { return std::make_unique<CaptureClient>(); });
  SetServerMaker(NoServerSide); // a client-only studio in the default flavour
  const std::string exe = MakeTestAppFolder(mDir);
  {
    CommandLine cmd("-disable-main-thread-watchdog -window-size 320x200 -max-client-fps 0 -render-device GL", exe);
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ASSERT_EQ(studio.GetBackendType(), BackendType::GL);
    CaptureClient& client = *CaptureClient::sCurrent;
    // The view fills the window's upper half only, so that the picture shows which way up
    // it was read.
    const int32_t panel[4] = {0, 0, 320, 100};
    std::copy(std::begin(panel), std::end(panel), client.panel);
    // No scene is shown: the view is the colour every frame clears to, one far from black
    // and grey so that an unwritten surface cannot pass; alpha 0 as in the default
    // background, which a JPEG must not blend away.
    Context& context = GetContext();
    const uint8_t background[4] = {40, 150, 220, 0};
    std::copy(std::begin(background), std::end(background), context.mSceneRendering.mBGColor);
    ASSERT_TRUE(context.mPersistPath.IsEmpty());
    const std::filesystem::path folder = context.mUserDataPath.ToString() + "/Screenshots";
    test::LogCapture log;
    studio.StepFrame();

    auto read = [](const std::filesystem::path& file) {
      std::ifstream in(file, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (uint64_t id = 1; id <= 2; ++id) {
      SCOPED_TRACE(id);
      client.Ask(id, 320, 200);
      for (int i = 0; i < 60 && client.delivered.size() < id; ++i) studio.StepFrame();
      ASSERT_EQ(client.delivered.size(), id);
      const std::vector<uint8_t>& bytes = client.delivered.back();
      ASSERT_FALSE(bytes.empty()) << "the GL device gave no picture";
      Image image(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
      ASSERT_TRUE(image.IsValid());
      ASSERT_EQ(image.levels.at(0).width, 320u);
      ASSERT_EQ(image.levels.at(0).height, 200u);
      const uint8_t* pixels = image.levels[0].data;
      auto near = [&](int px, int py) {
        const uint8_t* p = pixels + (py * 320 + px) * 4;
        for (int c = 0; c < 3; ++c)
          if (std::abs(int(p[c]) - int(background[c])) > 6) return false;
        return true;
      };
      for (const auto& [px, py] : {std::pair{0, 0}, std::pair{319, 0}, std::pair{0, 94}, std::pair{319, 94},
                                   std::pair{160, 50}})
        EXPECT_TRUE(near(px, py)) << "view pixel " << px << "," << py;
      // Around the view the window is cleared to the background as well, never left as the
      // driver had it (the triangle test shows which way up the picture is read).
      for (const auto& [px, py] : {std::pair{0, 110}, std::pair{319, 199}, std::pair{160, 150}})
        EXPECT_TRUE(near(px, py)) << "pixel " << px << "," << py << " below the view";

      // Each JPEG capture is also a file of its own in the user data's screenshot folder.
      const std::vector<std::filesystem::path> files = Screenshots();
      ASSERT_EQ(files.size(), id);
      bool found = false;
      for (const auto& file : files) {
        EXPECT_EQ(file.parent_path(), folder);
        const std::string name = file.filename().string();
        EXPECT_EQ(name.rfind("scr ", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".jpg") << name;
        found = found || read(file) == bytes;
      }
      EXPECT_TRUE(found) << "no screenshot file holds the delivered picture";
      EXPECT_EQ(studio.Captures().GetSlot(1).readbackId, 0u);
    }
    EXPECT_FALSE(Logged(log, "Studio::ServiceScreenCaptures:"));
    EXPECT_TRUE(client.failures.empty());
    EXPECT_FALSE(studio.IsRenderingSuspended());
    studio.Shutdown();
  }
  SetClientMaker(nullptr);
  x.StopAll();
}

} // namespace
} // namespace ke::studio
