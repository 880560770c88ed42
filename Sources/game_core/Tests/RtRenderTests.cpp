// The still-frame tool over the sample terrain (scaled 2^10) and the shipped
// sky: the unshaded image against a march of its own over the terrain's BTs, worker runs
// against local ones, the tone-mapped image against its reference picture,
// key-path frames against their evaluated camera states, the coarser levels it
// builds for the one-level sample, and refused arguments.
#include "game_core/Raytrace/KERaytrace.h"
#include "LegacyGraphics/KmCamState.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmImport2D/kmImport2D.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <chrono>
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

// The tool in a folder of its own, which is also its cache folder (it keeps its direction
// sets there).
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
      // Its scratch files go to the user's cache folder: here, the test's own.
      if (::chdir(dir.c_str()) != 0 || ::setenv("XDG_CACHE_HOME", dir.c_str(), 1) != 0) ::_exit(127);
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

// The terrain's BTs with their voxels, and a march along a pixel's ray that
// follows the rule of the raytracer's casts: the ray runs in segments from
// the near distance, each twice as long as the one before, and in a segment a
// BT, 4 x 4 x 4 cell or 2 x 2 x 2 group narrower than a pixel seen from the
// segment's start is met as its bounding sphere, while wider ones open down to
// voxels, which are met as theirs.
struct Terrain
{
  std::unique_ptr<ke::database::LayerManager> db =
      ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  std::unique_ptr<_KERaytrace> rt;
  const ke::database::LayerLod* lod = nullptr;
  int32_t shift = 0;   // voxel edge exponent
  int32_t btShift = 0; // BT edge exponent
  double pixelAngle = 0.1; // a pixel's width over its distance: below it a node is met whole
  // Voxel x + 8 y + 64 z of each BT, by BT key.
  std::map<std::array<int32_t, 3>, std::bitset<512>> bts;
  int32_t keyMin[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, keyMax[3] = {INT32_MIN, INT32_MIN, INT32_MIN};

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
    lod = head->GetLodRecord(0).slots[0].lod;
    shift = int32_t(lod->GetLevel());
    btShift = int32_t(lod->GetBtEdgeExponent());
    ke::database::ReadBtIterator it;
    lod->ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      const ke::database::BtKey k = it.GetBtPosition();
      const int32_t key[3] = {k.x, k.y, k.z};
      std::bitset<512>& bits = bts[{k.x, k.y, k.z}];
      for (int a = 0; a < 3; ++a) keyMin[a] = std::min(keyMin[a], key[a]), keyMax[a] = std::max(keyMax[a], key[a]);
      for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            bits[size_t(x + 8 * y + 64 * z)] = ke::database::VoxelReader::IsVoxelSet(
                *lod, (k.x << btShift) + (x << shift), (k.y << btShift) + (y << shift), (k.z << btShift) + (z << shift));
    }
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

  struct Seg
  {
    double q[3], d[3], length;
  };
  struct Hit
  {
    double t = -1;
    double centre[3] = {};
  };

  // Near: the cube [o, o + edge] seen from the segment's start is wider than a pixel.
  bool Near(const Seg& s, const double o[3], double edge) const
  {
    double d2 = 0;
    for (int a = 0; a < 3; ++a) {
      const double e = s.q[a] < o[a] ? o[a] - s.q[a] : s.q[a] > o[a] + edge ? s.q[a] - o[a] - edge : 0.0;
      d2 += e * e;
    }
    return edge * edge > d2 * pixelAngle * pixelAngle;
  }
  // Whether the segment meets the cube [o, o + edge] (slabs).
  static bool Meets(const Seg& s, const double o[3], double edge)
  {
    double lo = 0, hi = s.length;
    for (int a = 0; a < 3; ++a) {
      if (s.d[a] == 0) {
        if (s.q[a] < o[a] || s.q[a] > o[a] + edge) return false;
        continue;
      }
      double t0 = (o[a] - s.q[a]) / s.d[a], t1 = (o[a] + edge - s.q[a]) / s.d[a];
      if (t0 > t1) std::swap(t0, t1);
      lo = std::max(lo, t0), hi = std::min(hi, t1);
    }
    return lo <= hi;
  }
  // The sphere around the centre of [o, o + edge] whose radius is the
  // truncated half diagonal; the entry distance along the segment, when within it.
  static void Sphere(const Seg& s, const double o[3], double edge, Hit& best)
  {
    const double c[3] = {o[0] + edge / 2, o[1] + edge / 2, o[2] + edge / 2};
    const double R = std::trunc(std::sqrt(3.0) * edge / 2);
    double pc[3], D2 = 0, t0 = 0;
    for (int a = 0; a < 3; ++a) pc[a] = c[a] - s.q[a], D2 += pc[a] * pc[a], t0 += pc[a] * s.d[a];
    double t = -1;
    if (D2 <= R * R) {
      t = 0;
    } else if (t0 >= 0 && D2 - t0 * t0 <= R * R) {
      t = std::max(t0 - std::sqrt(std::max(R * R - (D2 - t0 * t0), 0.0)), 0.0);
      if (t >= s.length) t = -1;
    }
    if (t < 0 || (best.t >= 0 && t >= best.t)) return;
    best.t = t;
    std::copy(c, c + 3, best.centre);
  }

  void MeetBt(const Seg& s, const std::array<int32_t, 3>& key, const std::bitset<512>& bits, Hit& best) const
  {
    const double v = std::ldexp(1.0, shift);
    const double o[3] = {std::ldexp(double(key[0]), btShift), std::ldexp(double(key[1]), btShift),
                         std::ldexp(double(key[2]), btShift)};
    if (!Near(s, o, 8 * v)) return Sphere(s, o, 8 * v, best);
    for (int c = 0; c < 8; ++c) {
      const int cx = 4 * (c & 1), cy = 2 * (c & 2), cz = c & 4;
      bool any = false;
      for (int i = 0; i < 64 && !any; ++i) any = bits[size_t(cx + (i & 3) + 8 * (cy + ((i >> 2) & 3)) + 64 * (cz + (i >> 4)))];
      if (!any) continue;
      const double co[3] = {o[0] + cx * v, o[1] + cy * v, o[2] + cz * v};
      if (!Near(s, co, 4 * v)) {
        Sphere(s, co, 4 * v, best);
        continue;
      }
      if (!Meets(s, co, 4 * v)) continue;
      for (int g = 0; g < 8; ++g) {
        const int gx = cx + 2 * (g & 1), gy = cy + (g & 2), gz = cz + ((g & 4) >> 1);
        bool set = false;
        for (int i = 0; i < 8 && !set; ++i) set = bits[size_t(gx + (i & 1) + 8 * (gy + ((i >> 1) & 1)) + 64 * (gz + (i >> 2)))];
        if (!set) continue;
        const double go[3] = {o[0] + gx * v, o[1] + gy * v, o[2] + gz * v};
        if (!Near(s, go, 2 * v)) {
          Sphere(s, go, 2 * v, best);
          continue;
        }
        if (!Meets(s, go, 2 * v)) continue;
        for (int i = 0; i < 8; ++i) {
          const int x = gx + (i & 1), y = gy + ((i >> 1) & 1), z = gz + (i >> 2);
          if (!bits[size_t(x + 8 * y + 64 * z)]) continue;
          const double vo[3] = {o[0] + x * v, o[1] + y * v, o[2] + z * v};
          Sphere(s, vo, v, best);
        }
      }
    }
  }

  // The nearest meeting in one segment: the BTs along it (a walk over the BT grid).
  Hit Meet(const Seg& s) const
  {
    Hit best;
    const double e = std::ldexp(1.0, btShift);
    // The part of the segment inside the grid of BTs, one BT wider for the spheres.
    double lo = 0, hi = s.length;
    for (int a = 0; a < 3; ++a) {
      const double b0 = (keyMin[a] - 1) * e, b1 = (keyMax[a] + 2) * e;
      if (s.d[a] == 0) {
        if (s.q[a] < b0 || s.q[a] > b1) return best;
        continue;
      }
      double t0 = (b0 - s.q[a]) / s.d[a], t1 = (b1 - s.q[a]) / s.d[a];
      if (t0 > t1) std::swap(t0, t1);
      lo = std::max(lo, t0), hi = std::min(hi, t1);
    }
    if (lo > hi) return best;
    int64_t c[3];
    double next[3], step[3];
    int dir[3];
    for (int a = 0; a < 3; ++a) {
      const double p = s.q[a] + s.d[a] * lo;
      c[a] = int64_t(std::floor(p / e));
      dir[a] = s.d[a] > 0 ? 1 : -1;
      step[a] = s.d[a] != 0 ? e / std::fabs(s.d[a]) : 1e300;
      const double edge = s.d[a] > 0 ? double(c[a] + 1) * e - p : p - double(c[a]) * e;
      next[a] = s.d[a] != 0 ? lo + edge / std::fabs(s.d[a]) : 1e300;
    }
    for (double t = lo; t <= hi;) {
      const auto it = bts.find({int32_t(c[0]), int32_t(c[1]), int32_t(c[2])});
      if (it != bts.end()) MeetBt(s, it->first, it->second, best);
      const int a = next[0] < next[1] ? (next[0] < next[2] ? 0 : 2) : (next[1] < next[2] ? 1 : 2);
      t = next[a];
      next[a] += step[a];
      c[a] += dir[a];
    }
    return best;
  }

  // The pixel ray's march: segments near .. first, first .. 2 first, ..., at
  // most 16, ending at the maximum distance; true when it meets the terrain.
  bool Hits(const double o[3], const double d[3], double scale, double nearT, double firstT, double maxT) const
  {
    double t0 = nearT, t1 = firstT;
    for (int i = 0; i < 16; ++i) {
      const double a = t0 * scale, b = std::min(t1 * scale, maxT);
      if (a >= maxT * 0.999 || b - a <= 1.0) return false;
      Seg s{{o[0] + d[0] * a, o[1] + d[1] * a, o[2] + d[2] * a}, {d[0], d[1], d[2]}, b - a};
      const Hit h = Meet(s);
      if (h.t >= 0) {
        double d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += (h.centre[k] - o[k]) * (h.centre[k] - o[k]);
        return std::sqrt(d2) < maxT;
      }
      t0 = t1, t1 *= 2;
    }
    return false;
  }
};

uint8_t Byte(float c)
{
  const float v = c * 255.0f + 0.5f;
  return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v);
}

TEST(RtRender, UnshadedImageMatchesAMarchOverTheBtsAndWorkersGiveTheSameBytes)
{
  Terrain t;
  ASSERT_NE(t.lod, nullptr);
  Tool tool;
  // The march follows the file's own level: the tool is kept from building coarser ones.
  // A quarter of the default picture keeps the sanitised runs within minutes.
  constexpr int kW = 320, kH = 180;
  const auto base = Args({kKm, "--scale", "10", "--sky", kSky, "--bounces", "0", "--property", "1", "--file-lods",
                          "--size", "320x180"},
                         kView);
  ASSERT_EQ(tool.Run(Args(base, {"--out", tool.Out("local.png")})), 0) << tool.err;
  const Picture local(tool.Out("local.png"));
  ASSERT_EQ(local.w, kW);
  ASSERT_EQ(local.h, kH);

  // The reference: the camera state of the view, a ray per pixel (column 0
  // on the camera's left, row 0 at the top), black on terrain, the sky's
  // radiance (as the map's half floats hold it) elsewhere.
  const float* vw = kViewNumbers;
  const CamState cam = StateAt(vw[0], vw[1], vw[2], vw[3], vw[4]);
  const TVector3<float> right = cam.Row(0), up = cam.Row(1), fwd = cam.Row(2);
  const double th = std::tan(double(cam.mFovH) / 2), tv = std::tan(double(cam.mFovV) / 2);
  t.pixelAngle = 2 * th / kW;
  auto job = std::make_unique<_KERaytrace::_Job>();
  const double o[3] = {vw[0], vw[1], vw[2]};
  // The first segment ends where a pixel spans two voxels, as the image's tiles begin.
  const double maxT = 3276800.0, nearT = cam.mNear;
  double firstT = std::max(std::ldexp(2.0, t.shift) * kW / th * 0.5, nearT + 1);
  while (nearT >= firstT) firstT *= 2;
  size_t terrain = 0, agree = 0;
  for (int py = 0; py < kH; ++py)
    for (int px = 0; px < kW; ++px) {
      const double u = ((px + 0.5) / kW - 0.5) * 2 * th, v = (0.5 - (py + 0.5) / kH) * 2 * tv;
      double d[3] = {fwd.x + u * right.x + v * up.x, fwd.y + u * right.y + v * up.y, fwd.z + u * right.z + v * up.z};
      const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double& c : d) c /= n;
      const double along = d[0] * fwd.x + d[1] * fwd.y + d[2] * fwd.z;
      const bool hit = t.Hits(o, d, 1 / along, nearT, firstT, maxT);
      uint8_t want[3] = {0, 0, 0};
      if (!hit) {
        const float df[3] = {float(d[0]), float(d[1]), float(d[2])};
        float radiance[3];
        t.rt->_SkyLookup(radiance, *job, df, 0);
        for (int c = 0; c < 3; ++c) want[c] = Byte(KmHalfToFloat(KmFloatToHalf(radiance[c])));
      }
      const uint8_t* got = local.At(px, py);
      terrain += hit;
      agree += std::abs(int(got[0]) - int(want[0])) <= 2 && std::abs(int(got[1]) - int(want[1])) <= 2 &&
               std::abs(int(got[2]) - int(want[2])) <= 2;
    }
  const double all = double(kW) * kH;
  std::printf("unshaded: %zu of %zu pixels as the march\n", agree, size_t(all));
  EXPECT_GT(terrain, size_t(all / 10)) << "the view shows the terrain";
  EXPECT_LT(terrain, size_t(all * 9 / 10)) << "and the sky";
  EXPECT_GE(double(agree) / all, 0.99);

  ASSERT_EQ(tool.Run(Args(base, {"--workers", "2", "--out", tool.Out("workers.png")})), 0) << tool.err;
  const Picture workers(tool.Out("workers.png"));
  EXPECT_EQ(workers.rgba, local.rgba);
}

TEST(RtRender, ToneMappedImageMatchesTheReferencePicture)
{
  Tool tool;
  ASSERT_EQ(tool.Run(Args({kKm, "--scale", "10", "--sky", kSky, "--samples", "4", "--file-lods", "--size", "320x180",
                           "--out", tool.Out("lit.png")},
                          kView)),
            0)
      << tool.err;
  const Picture lit(tool.Out("lit.png")), reference(kReference);
  ASSERT_EQ(lit.w, 320);
  ASSERT_EQ(lit.h, 180);
  ASSERT_EQ(reference.w, 320);
  ASSERT_EQ(reference.h, 180);
  double sum = 0;
  for (size_t i = 0; i < lit.rgba.size(); i += 4)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(lit.rgba[i + c]) - int(reference.rgba[i + c]));
  EXPECT_LE(sum / (320.0 * 180.0 * 3.0), 2.0);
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

// With nothing but the scene and the output, the tool frames the whole terrain from
// outside under the shipped sky: the sample's grass and dirt show in their colours, the sky
// around them, and its scratch files (the direction sets) go to the cache folder, none into
// the working folder. The terrain is its voxels' surface, not a field of whole blocks met as
// spheres: those are discs each many pixels wide, shaded smoothly and mostly in the grey of
// their averaged matter, where the surface changes from pixel to pixel and its top is grass.
TEST(RtRender, TheDefaultRunShowsTheTerrainInItsColoursAndKeepsTheWorkingFolderClean)
{
  Tool tool;
  ASSERT_EQ(tool.Run({kKm, "--size", "160x90", "--out", tool.Out("default.png")}), 0) << tool.err;
  const Picture p(tool.Out("default.png"));
  ASSERT_EQ(p.w, 160);
  ASSERT_EQ(p.h, 90);
  // By hue: the terrain's grass (about 125 degrees, as its voxels' 42,147,50), its dirt
  // (about 25 degrees, as 120,81,50) and the sky's blues.
  enum Kind { kOther, kGrass, kDirt, kSky };
  std::vector<Kind> kinds(size_t(p.w) * size_t(p.h), kOther);
  size_t grass = 0, dirt = 0, sky = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const uint8_t* c = p.At(x, y);
      const int hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]});
      if (hi < 40 || hi - lo < hi * 3 / 10) continue; // dark or grey
      double hue = 0;
      if (hi == c[0]) hue = 60.0 * (double(c[1]) - c[2]) / (hi - lo);
      else if (hi == c[1]) hue = 120.0 + 60.0 * (double(c[2]) - c[0]) / (hi - lo);
      else hue = 240.0 + 60.0 * (double(c[0]) - c[1]) / (hi - lo);
      if (hue < 0) hue += 360.0;
      Kind& k = kinds[size_t(y) * size_t(p.w) + size_t(x)];
      if (hue >= 72 && hue <= 162) k = kGrass, ++grass;
      else if (hue >= 11 && hue <= 50) k = kDirt, ++dirt;
      else if (hue >= 200 && hue <= 290) k = kSky, ++sky;
    }
  const size_t all = size_t(p.w) * size_t(p.h), terrain = all - sky;
  EXPECT_GE(sky * 10, all) << sky << " sky pixels of " << all;
  EXPECT_GE(terrain * 5, all) << terrain << " terrain pixels of " << all;
  EXPECT_GE(grass * 5, terrain) << grass << " grass pixels of " << terrain << " terrain pixels";
  EXPECT_GE(dirt * 30, terrain) << dirt << " dirt pixels of " << terrain << " terrain pixels";
  // Side by side terrain pixels of (nearly) one colour: the inside of a disc.
  size_t pairs = 0, flat = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x + 1 < p.w; ++x) {
      const size_t i = size_t(y) * size_t(p.w) + size_t(x);
      if (kinds[i] == kSky || kinds[i + 1] == kSky) continue;
      const uint8_t *a = p.At(x, y), *b = p.At(x + 1, y);
      ++pairs;
      flat += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) <= 8;
    }
  EXPECT_LT(flat * 5, pairs * 2) << flat << " of " << pairs << " neighbouring terrain pixels alike: blobs";
  EXPECT_FALSE(fs::exists(tool.dir / "data")) << "scratch files in the working folder";
  EXPECT_FALSE(fs::is_empty(tool.dir / "kelvane/rt_render/raytracing"));
}

// The sample holds its finest level only. The tool builds the coarser ones, and the descent
// meets far terrain at them (the level map's colour per pixel: magenta the finest level, red,
// orange and yellow the next coarser ones, grey the sky); with the file's own level alone every
// terrain pixel is a finest-level hit. Seen from four times the framing's distance a pixel spans
// several finest voxels. Workers build the same levels, so their tiles agree.
TEST(RtRender, TheCoarserLevelsOfAOneLevelFileAreBuiltAndTracedAlikeByTheWorkers)
{
  Tool tool;
  const std::vector<std::string> base = {kKm,     "--size", "160x90", "--bounces", "0",   "--property",
                                         "10",    "--eye",  "49152,333284,-532804", "--yaw", "0", "--pitch", "-0.5"};
  ASSERT_EQ(tool.Run(Args(base, {"--out", tool.Out("lods.png")})), 0) << tool.err;
  ASSERT_EQ(tool.Run(Args(base, {"--file-lods", "--out", tool.Out("file.png")})), 0) << tool.err;
  ASSERT_EQ(tool.Run(Args(base, {"--workers", "2", "--out", tool.Out("workers.png")})), 0) << tool.err;
  const Picture lods(tool.Out("lods.png")), file(tool.Out("file.png")), workers(tool.Out("workers.png"));
  ASSERT_EQ(lods.w, 160);
  ASSERT_EQ(file.w, 160);
  struct Count
  {
    size_t terrain = 0, finest = 0;
  };
  const auto count = [](const Picture& p) {
    Count n;
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        const uint8_t* c = p.At(x, y);
        if (c[0] < 250) continue; // the sky's grey
        ++n.terrain;
        n.finest += c[1] < 5 && c[2] > 250;
      }
    return n;
  };
  const Count a = count(lods), b = count(file);
  const size_t all = size_t(lods.w) * size_t(lods.h);
  EXPECT_GT(b.terrain * 50, all) << "the view shows the terrain";
  EXPECT_EQ(b.finest, b.terrain) << "one level: every hit at the finest";
  // The coarser levels draw the terrain, not a hole where a level is too near to be a whole
  // block and too far to open into the next finer one.
  EXPECT_GT(a.terrain * 10, b.terrain * 9) << a.terrain << " terrain pixels, " << b.terrain << " with one level";
  EXPECT_GT((a.terrain - a.finest) * 2, a.terrain) << "most hits at a coarser level";
  EXPECT_EQ(workers.rgba, lods.rgba);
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
    EXPECT_NE(tool.err.find("2^scale per finest voxel"), std::string::npos) << "the usage names the units";
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(tool.Run({tool.Out("missing.km"), "--out", out}), 1);
  EXPECT_FALSE(fs::exists(out));
}

// The pids of pid's children, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
  std::vector<pid_t> kids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != "Z") kids.push_back(pid_t(std::stol(name)));
  }
  return kids;
}

std::vector<std::string> CommandLineOf(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// A killed tool takes its workers with it within two seconds, and the next run removes
// the folder it left while a live run's folder stays.
TEST(RtRender, AKilledRunLeavesNoWorkerAndTheNextRunSweepsItsFolder)
{
  // Orphaned workers come to this process, so that their end can be seen and reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Tool tool;
  // The runs' worker folders lie in a temporary folder of this test's own: another test's
  // run beside it would sweep the killed run's folder first.
  const fs::path temp = tool.dir / "tmp";
  fs::create_directories(temp);
  // The folder goes with the tool: the tests after this one get the caller's TMPDIR back.
  struct RestoreTmpdir
  {
    const bool had = ::getenv("TMPDIR") != nullptr;
    const std::string value = had ? ::getenv("TMPDIR") : "";
    ~RestoreTmpdir() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restoreTmpdir;
  ASSERT_EQ(::setenv("TMPDIR", temp.c_str(), 1), 0);
  std::vector<std::string> args = Args({KE_RT_RENDER, kKm, "--scale", "10", "--sky", kSky, "--size", "4096x2304",
                                        "--samples", "1000", "--bounces", "8", "--workers", "2", "--out",
                                        tool.Out("never.png")},
                                       kView);
  const pid_t render = ::fork();
  if (render == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1), ::dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::vector<pid_t> workers;
  for (int i = 0; i < 1200 && workers.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    workers = ChildrenOf(render);
  }
  ASSERT_EQ(workers.size(), 2u);
  const std::vector<std::string> cmd = CommandLineOf(workers[0]);
  ASSERT_GE(cmd.size(), 2u);
  const fs::path folder = cmd[1];
  EXPECT_EQ(folder.filename().string().rfind("ke_rt_render_", 0), 0u) << folder;
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the workers at their scene
  ::kill(render, SIGKILL);
  int status = 0;
  ::waitpid(render, &status, 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<pid_t> alive = workers;
  while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(alive, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(alive.empty()) << alive.size() << " workers outlived the tool";
  for (const pid_t p : alive) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(fs::exists(folder / "owner"));

  // A live owner's folder (this process's) stays; the dead run's goes.
  std::string pattern = (temp / "ke_rt_render_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path live = pattern;
  {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    std::ofstream(live / "owner") << ::getpid() << ' ' << field << '\n';
  }
  EXPECT_EQ(tool.Run({tool.Out("missing.km"), "--out", tool.Out("x.png")}), 1);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(live / "owner"));
  std::error_code ec;
  fs::remove_all(live, ec);
  fs::remove_all(folder, ec);
}

} // namespace
