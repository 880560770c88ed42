// The still-frame tool over the sample terrain (scaled 2^10) and the shipped
// sky: the unshaded image against a march over the finest voxels, worker runs
// against local ones, the tone-mapped image against its reference picture,
// key-path frames against their evaluated camera states, and refused
// arguments.
#include "KERaytrace.h"
#include "KmCamState.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmImport2D/kmImport2D.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using CamState = _KmProjBatchParam::_CamState;
namespace fs = std::filesystem;

const std::string kKm = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
const std::string kSky = std::string(KE_SOURCE_ROOT) + "/Data/Textures/skybox/day_lightflow.jpg";
const std::string kReference = std::string(KE_TEST_DATA_DIR) + "/rt_render_terrain.png";

// A view over the terrain towards its far side, sky above the horizon.
const float kViewNumbers[5] = {49152, 40000, -40000, 0.0f, -0.15f};
const std::vector<std::string> kView = {"--eye", "49152,40000,-40000", "--yaw", "0", "--pitch", "-0.15"};

// The tool in a folder of its own (it caches its direction sets there).
struct Tool
{
  fs::path dir;
  std::string err;
  Tool()
  {
    char pattern[] = "/tmp/ke_rt_render_test_XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Tool()
  {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The exit code; stderr in err.
  int Run(std::vector<std::string> args)
  {
    args.insert(args.begin(), KE_RT_RENDER);
    const std::string errPath = (dir / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 2), ::dup2(null, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(errPath);
    std::stringstream s;
    s << in.rdbuf();
    err = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out(const char* name) const { return (dir / name).string(); }
};

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more)
{
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

struct Picture
{
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  explicit Picture(const std::string& path)
  {
    int n = 0;
    // The image loader leaves this thread's flag set for bottom-up rows.
    stbi_set_flip_vertically_on_load_thread(0);
    if (uint8_t* p = stbi_load(path.c_str(), &w, &h, &n, 4)) {
      rgba.assign(p, p + size_t(w) * size_t(h) * 4);
      stbi_image_free(p);
    }
  }
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
};

// The share of pixels whose channels differ by more than tolerance.
double Differing(const Picture& a, const Picture& b, int tolerance)
{
  size_t bad = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > tolerance) {
        ++bad;
        break;
      }
  return double(bad) / double(a.rgba.size() / 4);
}

CamState StateAt(float x, float y, float z, float yaw, float pitch)
{
  CamState s;
  s.mTransform[12] = x, s.mTransform[13] = y, s.mTransform[14] = z;
  s.mYaw = yaw, s.mPitch = pitch;
  s.Normalize(1);
  return s;
}

// The terrain's finest voxels, marched cell by cell.
struct Terrain
{
  std::unique_ptr<ke::database::LayerManager> db =
      ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  std::unique_ptr<_KERaytrace> rt;
  const ke::database::LayerLod* lod = nullptr;
  Box3<int> content{true};
  int32_t voxel = 0;

  Terrain()
  {
    Box3<int> box(true);
    if (!ke::database::ImportSceneFile(*db, kKm.c_str(), &box, nullptr)) return;
    core->mHeads.Clear();
    auto* head = new _KmVPlotterHead(0);
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    head->Init(0, nullptr, db.get(), nullptr);
    if (head->PrepareRenderLayers(1) != 0) return;
    head->ScaleByPoT(10);
    head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);
    lod = head->GetLodRecord(0).slots[0].lod;
    voxel = 1 << head->GetLodRecord(0).VoxelShift();
    rt = std::make_unique<_KERaytrace>(core.get(), nullptr, nullptr, nullptr);
    Bitmap<uint8_t> picture;
    if (KmImportImage(picture, kSky.c_str()) != 0 || rt->mSky.Load(picture, 1, 1.0f, 1.0f, 100.0f, nullptr) != 0)
      lod = nullptr;
    picture.Create(0, 0, true, nullptr);
  }
  ~Terrain()
  {
    rt.reset();
    core.reset();
  }
  bool Solid(int64_t x, int64_t y, int64_t z) const
  {
    const int64_t v = voxel;
    if (x * v < content.min.x || y * v < content.min.y || z * v < content.min.z || x * v >= content.max.x ||
        y * v >= content.max.y || z * v >= content.max.z)
      return false;
    return ke::database::VoxelReader::IsVoxelSet(*lod, int32_t(x * v), int32_t(y * v), int32_t(z * v));
  }
  // A 3D DDA from o along d (voxel units) up to far; true at the first solid cell.
  bool Hits(const double o[3], const double d[3], double far) const
  {
    int64_t c[3];
    double next[3], step[3];
    int dirStep[3];
    for (int a = 0; a < 3; ++a) {
      c[a] = int64_t(std::floor(o[a]));
      dirStep[a] = d[a] > 0 ? 1 : -1;
      step[a] = d[a] != 0 ? std::fabs(1.0 / d[a]) : 1e300;
      const double edge = d[a] > 0 ? double(c[a] + 1) - o[a] : o[a] - double(c[a]);
      next[a] = d[a] != 0 ? edge * step[a] : 1e300;
    }
    for (double t = 0; t < far;) {
      if (Solid(c[0], c[1], c[2])) return true;
      const int a = next[0] < next[1] ? (next[0] < next[2] ? 0 : 2) : (next[1] < next[2] ? 1 : 2);
      t = next[a];
      next[a] += step[a];
      c[a] += dirStep[a];
    }
    return false;
  }
};

uint8_t Byte(float c)
{
  const float v = c * 255.0f + 0.5f;
  return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v);
}

TEST(RtRender, UnshadedImageMatchesAVoxelMarchAndWorkersGiveTheSameBytes)
{
  Terrain t;
  ASSERT_NE(t.lod, nullptr);
  Tool tool;
  const auto base = Args({kKm, "--scale", "10", "--sky", kSky, "--bounces", "0", "--property", "1"}, kView);
  ASSERT_EQ(tool.Run(Args(base, {"--out", tool.Out("local.png")})), 0) << tool.err;
  const Picture local(tool.Out("local.png"));
  ASSERT_EQ(local.w, 640);
  ASSERT_EQ(local.h, 360);

  // The reference: the camera state of the view, a ray per pixel (column 0
  // on the camera's left, row 0 at the top), black on terrain, the sky's
  // radiance (as the map's half floats hold it) elsewhere.
  const float* vw = kViewNumbers;
  const CamState cam = StateAt(vw[0], vw[1], vw[2], vw[3], vw[4]);
  const TVector3<float> right = cam.Row(0), up = cam.Row(1), fwd = cam.Row(2);
  const double th = std::tan(double(cam.mFovH) / 2), tv = std::tan(double(cam.mFovV) / 2);
  auto job = std::make_unique<_KERaytrace::_Job>();
  const double o[3] = {vw[0] / double(t.voxel), vw[1] / double(t.voxel), vw[2] / double(t.voxel)};
  // Casts take coarser levels with distance, so the terrain may cover some
  // sky the finest voxels leave open; it must never leave a hole, and every
  // sky pixel must hold the sky's radiance.
  size_t terrain = 0, agree = 0, holes = 0, wrongSky = 0, coarse = 0;
  for (int py = 0; py < 360; ++py)
    for (int px = 0; px < 640; ++px) {
      const double u = ((px + 0.5) / 640 - 0.5) * 2 * th, v = (0.5 - (py + 0.5) / 360) * 2 * tv;
      double d[3] = {fwd.x + u * right.x + v * up.x, fwd.y + u * right.y + v * up.y, fwd.z + u * right.z + v * up.z};
      const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double& c : d) c /= n;
      const bool hit = t.Hits(o, d, 3276800.0 / t.voxel);
      uint8_t sky[3] = {0, 0, 0};
      if (!hit) {
        const float df[3] = {float(d[0]), float(d[1]), float(d[2])};
        float radiance[3];
        t.rt->_SkyLookup(radiance, *job, df, 0);
        for (int c = 0; c < 3; ++c) sky[c] = Byte(KmHalfToFloat(KmFloatToHalf(radiance[c])));
      }
      const uint8_t* got = local.At(px, py);
      const auto near = [&](const uint8_t* e) {
        return std::abs(int(got[0]) - int(e[0])) <= 2 && std::abs(int(got[1]) - int(e[1])) <= 2 &&
               std::abs(int(got[2]) - int(e[2])) <= 2;
      };
      const uint8_t black[3] = {0, 0, 0};
      terrain += hit;
      if (near(hit ? black : sky)) ++agree;
      else if (hit) ++holes;
      else if (near(black)) ++coarse;
      else ++wrongSky;
    }
  const double all = 640.0 * 360.0;
  std::printf("unshaded: %zu of %zu pixels as the march, %zu covered by coarser levels\n", agree, size_t(all), coarse);
  EXPECT_GT(terrain, size_t(all / 10)) << "the view shows the terrain";
  EXPECT_LT(terrain, size_t(all * 9 / 10)) << "and the sky";
  EXPECT_LE(double(holes + wrongSky) / all, 0.001) << holes << " holes, " << wrongSky << " wrong sky pixels";
  EXPECT_GE(double(agree) / all, 0.95);

  ASSERT_EQ(tool.Run(Args(base, {"--workers", "2", "--out", tool.Out("workers.png")})), 0) << tool.err;
  const Picture workers(tool.Out("workers.png"));
  EXPECT_EQ(workers.rgba, local.rgba);
}

TEST(RtRender, ToneMappedImageMatchesTheReferencePicture)
{
  Tool tool;
  ASSERT_EQ(tool.Run(Args({kKm, "--scale", "10", "--sky", kSky, "--samples", "4", "--out", tool.Out("lit.png")}, kView)), 0)
      << tool.err;
  const Picture lit(tool.Out("lit.png")), reference(kReference);
  ASSERT_EQ(lit.w, 640);
  ASSERT_EQ(lit.h, 360);
  ASSERT_EQ(reference.w, 640);
  ASSERT_EQ(reference.h, 360);
  double sum = 0;
  for (size_t i = 0; i < lit.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(lit.rgba[i + c]) - int(reference.rgba[i + c]));
  EXPECT_LE(sum / (640.0 * 360.0 * 3.0), 2.0);
}

TEST(RtRender, KeyPathFrameIsTheImageOfItsEvaluatedState)
{
  const float keys[4][5] = {{20000, 40000, -40000, 0.2f, -0.1f},
                            {40000, 42000, -42000, 0.1f, -0.15f},
                            {60000, 44000, -41000, -0.1f, -0.2f},
                            {80000, 43000, -39000, -0.3f, -0.15f}};
  std::vector<std::string> args = {kKm, "--scale", "10", "--sky", kSky, "--bounces", "0", "--property", "1",
                                   "--size", "160x90"};
  _KmKeyPath path;
  std::vector<CamState> states;
  for (const auto& k : keys) {
    char text[128];
    std::snprintf(text, sizeof text, "%.9g,%.9g,%.9g,%.9g,%.9g", k[0], k[1], k[2], k[3], k[4]);
    args.insert(args.end(), {"--key", text});
    states.push_back(StateAt(k[0], k[1], k[2], k[3], k[4]));
  }
  path.mKeys = states.data();
  path.mCapacity = 4, path.mCount = 4;
  path.mLoopMode = 2, path.mRotationMode = 1;
  CamState mid;
  path.Evaluate(mid, 0.5f);
  path.mKeys = nullptr;
  EXPECT_NE(mid.mTransform[12], keys[1][0]);

  Tool tool;
  ASSERT_EQ(tool.Run(Args(args, {"--t", "0.5", "--out", tool.Out("keys.png")})), 0) << tool.err;
  ASSERT_EQ(tool.Run(Args(args, {"--t", "0", "--out", tool.Out("start.png")})), 0) << tool.err;
  char eye[128], yaw[32], pitch[32];
  std::snprintf(eye, sizeof eye, "%.9g,%.9g,%.9g", mid.mTransform[12], mid.mTransform[13], mid.mTransform[14]);
  std::snprintf(yaw, sizeof yaw, "%.9g", mid.mYaw);
  std::snprintf(pitch, sizeof pitch, "%.9g", mid.mPitch);
  ASSERT_EQ(tool.Run({kKm, "--scale", "10", "--sky", kSky, "--bounces", "0", "--property", "1", "--size", "160x90",
                      "--eye", eye, "--yaw", yaw, "--pitch", pitch, "--out", tool.Out("state.png")}),
            0)
      << tool.err;
  const Picture a(tool.Out("keys.png")), b(tool.Out("state.png")), start(tool.Out("start.png"));
  ASSERT_EQ(a.w, 160);
  EXPECT_LE(Differing(a, b, 0), 0.002);
  EXPECT_GT(Differing(a, start, 2), 0.05);
}

TEST(RtRender, RefusesBadArguments)
{
  Tool tool;
  const std::string out = tool.Out("x.png");
  std::vector<std::string> k17;
  for (int i = 0; i < 17; ++i) k17.insert(k17.end(), {"--key", "0,0,0,0,0"});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {kKm},
      {kKm, "--size", "0x10", "--out", out},
      {kKm, "--size", "8193x10", "--out", out},
      {kKm, "--size", "64", "--out", out},
      {kKm, "--eye", "nan,0,0", "--out", out},
      {kKm, "--eye", "1,2", "--out", out},
      {kKm, "--eye", "1,2,3", "--yaw", "inf", "--out", out},
      {kKm, "--t", "0.5", "--out", out},
      {kKm, "--key", "0,0,0,0,0", "--eye", "1,2,3", "--out", out},
      Args({kKm, "--out", out}, k17),
      {kKm, "--workers", "99", "--out", out},
      {kKm, "--property", "18", "--out", out},
      {kKm, "--scale", "-1", "--out", out},
      {kKm, "--preset", "1000", "--out", out},
      {kKm, "--frobnicate", "1", "--out", out},
      {kKm, "--out"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c) line += a + " ";
    EXPECT_EQ(tool.Run(c), 2) << line;
    EXPECT_EQ(tool.err.rfind("usage: ke_rt_render <scene.km>", 0), 0u) << line << ": " << tool.err;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(tool.Run({tool.Out("missing.km"), "--out", out}), 1);
  EXPECT_FALSE(fs::exists(out));
}

} // namespace
