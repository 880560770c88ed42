// ke_rt_render: a still frame of a ".km" scene through the raytracer, written
// as a PNG. The camera is one state (--eye, --yaw, --pitch) or a key path of
// up to 16 keys evaluated at --t, by default a view of the whole content from
// outside it; the image is traced locally or on worker processes (ke_rt_worker,
// beside this tool) and shown through one map property (0: tone-mapped colour).
// Positions are in scene units: 2^scale per finest voxel (scale 10 by default,
// 8192 units per metre for 12.5 cm voxels); angles in radians.
//
//   ke_rt_render <scene.km> [--scale k] [--sky picture] [--size WxH | --preset n]
//                [--eye x,y,z --yaw a --pitch b | --key x,y,z,yaw,pitch ... --t t]
//                [--workers n] [--property p] [--tone-mode m] [--blur count,first,growth]
//                [--bounces n] [--samples n] [--file-lods] --out file.png
#include "game_core/Raytrace/KERaytrace.h"
#include "LegacyGraphics/KmCamState.h"
#include "RtScene.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmImport2D/kmImport2D.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using CamState = _KmProjBatchParam::_CamState;

constexpr const char* kUsage =
    "usage: ke_rt_render <scene.km> [--scale k] [--sky picture] [--size WxH | --preset n] "
    "[--eye x,y,z --yaw a --pitch b | --key x,y,z,yaw,pitch ... --t t] [--workers n] [--property p] "
    "[--tone-mode m] [--blur count,first,growth] [--bounces n] [--samples n] [--file-lods] --out file.png\n"
    "  positions in scene units, 2^scale per finest voxel (scale 0..16, default 10: 8192 per metre);\n"
    "  yaw and pitch in radians; without a camera the view takes in the whole content from outside;\n"
    "  the sky is the shipped day sky unless --sky names a picture;\n"
    "  a file with only its finest level gets the coarser ones built, unless --file-lods keeps its own.\n";
constexpr int kMaxKeys = 16;
constexpr int kMaxSide = 8192;
constexpr int kMaxWorkers = 16;

struct Options
{
  std::string km, sky, out;
  int scale = rttool::kDefaultScale;
  int width = 640, height = 360;
  int preset = -1;
  bool eye = false;
  float eyePos[3] = {}, yaw = 0.0f, pitch = 0.0f;
  bool yawSet = false, pitchSet = false, tSet = false;
  std::vector<std::vector<float>> keys;
  float t = 0.0f;
  int workers = 0;
  int property = 0;
  bool toneSet = false;
  int toneMode = 4;
  bool blurSet = false;
  float blur[3] = {};
  int bounces = 1;
  int samples = 16;
  bool fileLods = false;
};

// Finite numbers only, comma-separated, exactly n of them.
bool Floats(const char* text, int n, float* out)
{
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !std::isfinite(v) || std::fabs(v) > 3.0e38) return false;
    out[i] = float(v);
    p = end;
    if (i + 1 < n) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

bool Int(const char* text, int lo, int hi, int& out)
{
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

bool Parse(int argc, char** argv, Options& o)
{
  if (argc < 2) return false;
  o.km = argv[1];
  bool sizeSet = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--file-lods") {
      o.fileLods = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    float f[5];
    if (a == "--scale") {
      if (!Int(v, 0, 16, o.scale)) return false;
    } else if (a == "--sky") {
      o.sky = v;
    } else if (a == "--size") {
      const char* x = std::strchr(v, 'x');
      if (!x || sizeSet || o.preset >= 0) return false;
      const std::string w(v, x);
      if (!Int(w.c_str(), 1, kMaxSide, o.width) || !Int(x + 1, 1, kMaxSide, o.height)) return false;
      sizeSet = true;
    } else if (a == "--preset") {
      if (sizeSet || !Int(v, 0, _KERaytrace::_ResolutionPresets::kCapacity - 1, o.preset)) return false;
    } else if (a == "--eye") {
      if (!Floats(v, 3, o.eyePos)) return false;
      o.eye = true;
    } else if (a == "--yaw") {
      if (!Floats(v, 1, &o.yaw)) return false;
      o.yawSet = true;
    } else if (a == "--pitch") {
      if (!Floats(v, 1, &o.pitch)) return false;
      o.pitchSet = true;
    } else if (a == "--key") {
      if (!Floats(v, 5, f) || int(o.keys.size()) >= kMaxKeys) return false;
      o.keys.emplace_back(f, f + 5);
    } else if (a == "--t") {
      if (!Floats(v, 1, &o.t)) return false;
      o.tSet = true;
    } else if (a == "--workers") {
      if (!Int(v, 0, kMaxWorkers, o.workers)) return false;
    } else if (a == "--property") {
      if (!Int(v, 0, 17, o.property)) return false;
    } else if (a == "--tone-mode") {
      if (!Int(v, INT_MIN, INT_MAX, o.toneMode)) return false;
      o.toneSet = true;
    } else if (a == "--blur") {
      if (!Floats(v, 3, o.blur) || o.blur[0] != std::trunc(o.blur[0])) return false;
      o.blurSet = true;
    } else if (a == "--bounces") {
      if (!Int(v, 0, 8, o.bounces)) return false;
    } else if (a == "--samples") {
      if (!Int(v, 0, 1000, o.samples)) return false;
    } else if (a == "--out") {
      o.out = v;
    } else {
      return false;
    }
  }
  // One camera form: a state, or keys with their parameter.
  if (!o.keys.empty() && (o.eye || o.yawSet || o.pitchSet)) return false;
  if (o.tSet && o.keys.empty()) return false;
  if ((o.yawSet || o.pitchSet) && !o.eye) return false;
  return !o.out.empty();
}

CamState StateAt(const float p[3], float yaw, float pitch)
{
  CamState s;
  s.mTransform[12] = p[0], s.mTransform[13] = p[1], s.mTransform[14] = p[2];
  s.mYaw = yaw;
  s.mPitch = pitch;
  s.Normalize(1);
  return s;
}

// The raytracer's view of a camera state: rows right, up, forward and the
// position; the view keeps its right axis negated.
void ViewOf(const CamState& s, _KERaytrace::_ViewRec& v)
{
  std::memcpy(v.mCamera, s.mTransform, sizeof v.mCamera);
  for (int a = 0; a < 3; ++a) {
    v.mPosition[a] = s.mTransform[12 + a];
    v.mRight[a] = -s.mTransform[a];
    v.mUp[a] = s.mTransform[4 + a];
    v.mForward[a] = s.mTransform[8 + a];
  }
  v.mNear = s.mNear;
  for (int i = 0; i < 6; ++i) {
    const KmPlane& p = s.mFrustum.planes[i];
    v.mPlanes[i][0] = p.n.x, v.mPlanes[i][1] = p.n.y, v.mPlanes[i][2] = p.n.z, v.mPlanes[i][3] = p.d;
  }
}

// The shipped day sky: in the data folder beside the tool, else in the tree it was built from.
std::string DefaultSky()
{
  constexpr const char* kSky = "Textures/skybox/day_lightflow.jpg";
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path beside = self.parent_path() / "Data" / kSky;
  if (!ec && std::filesystem::is_regular_file(beside, ec)) return beside.string();
  return std::string(KE_SHIPPED_DATA_DIR) + "/" + kSky;
}

// The camera's pitch over the content when none is given: about 29 degrees down.
constexpr float kFramePitch = -0.5f;

// A view from outside the content towards its centre, from the low-z side and above, as
// near as it can be with every corner of the content's box inside the field of view.
CamState FramingState(const Box3<int>& content, float& reach)
{
  const double lo[3] = {double(content.min.x), double(content.min.y), double(content.min.z)};
  const double hi[3] = {double(content.max.x), double(content.max.y), double(content.max.z)};
  const double centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  const float origin[3] = {0, 0, 0};
  const CamState probe = StateAt(origin, 0.0f, kFramePitch);
  const TVector3<float> right = probe.Row(0), up = probe.Row(1), forward = probe.Row(2);
  const double tanH = std::tan(double(probe.mFovH) / 2), tanV = std::tan(double(probe.mFovV) / 2);
  // A corner c (from the centre) is in view from distance d when its sideways and upward
  // offsets stay within the half-angles at its depth d + c.forward.
  double distance = 2.0 * probe.mNear, radius = 1.0;
  for (int corner = 0; corner < 8; ++corner) {
    double c[3];
    for (int a = 0; a < 3; ++a) c[a] = ((corner >> a) & 1 ? hi[a] : lo[a]) - centre[a];
    const double x = c[0] * right.x + c[1] * right.y + c[2] * right.z;
    const double y = c[0] * up.x + c[1] * up.y + c[2] * up.z;
    const double z = c[0] * forward.x + c[1] * forward.y + c[2] * forward.z;
    distance = std::max({distance, std::fabs(x) / tanH - z, std::fabs(y) / tanV - z, probe.mNear - z});
    radius = std::max(radius, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
  }
  distance *= 1.05; // a margin around the content
  const float eye[3] = {float(centre[0] - forward.x * distance), float(centre[1] - forward.y * distance),
                        float(centre[2] - forward.z * distance)};
  reach = float(distance + 2 * radius);
  return StateAt(eye, 0.0f, kFramePitch);
}

std::string WorkerPath()
{
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("ke_rt_worker") : (self.parent_path() / "ke_rt_worker").string();
}

// A process's start time (clock ticks since boot, /proc/<pid>/stat field 22), or
// empty when it is gone: with the pid it names one process, even once the pid is reused.
std::string StartTimeOf(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return {};
  return field;
}

// Removes the worker folders of runs whose owner is dead (killed before it could
// clean up). Only folders of this user with a readable owner record are touched,
// so a run that is still starting, or anyone else's, keeps its folder.
void SweepStaleFolders()
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind("ke_rt_render_", 0) != 0) continue;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::ifstream in(dir / "owner");
    long pid = 0;
    std::string start;
    if (!(in >> pid >> start) || pid <= 1 || pid > INT_MAX) continue;
    if (StartTimeOf(pid_t(pid)) == start) continue; // alive
    std::error_code rm;
    fs::remove_all(dir, rm);
  }
}

// Worker processes over blocks in a private folder; every one is stopped and
// reaped when the run is over. The folder's owner record (this process's pid and
// start time) lets workers see that their submitter is gone and a later run
// remove a folder a killed run left.
struct Workers
{
  std::filesystem::path folder;
  KmMutexTable mutexes;
  KmProjIPCSharedMem blocks{0};
  std::vector<pid_t> pids;

  bool Start(const Options& o)
  {
    // In the temporary folder TMPDIR names, as every temporary file of the user's.
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "ke_rt_render_XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) return false;
    folder = pattern;
    {
      std::ofstream owner(folder / "owner");
      owner << ::getpid() << ' ' << StartTimeOf(::getpid()) << '\n';
      if (!owner.flush()) return false;
    }
    blocks.mLocalFolder = folder.string() + "/";
    const std::string exe = WorkerPath(), scale = std::to_string(o.scale);
    const std::string sky = o.sky.empty() ? "-" : o.sky;
    for (int i = 0; i < o.workers; ++i) {
      const std::string name = "b" + std::to_string(i);
      if (blocks.OpenBlock(name.c_str(), 2, true, mutexes) != i) return false;
      const char* argv[] = {exe.c_str(), folder.c_str(), name.c_str(), o.km.c_str(), sky.c_str(), scale.c_str(),
                            o.fileLods ? "file-lods" : "coarser-lods", nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::fprintf(stderr, "ke_rt_render: cannot start \"%s\"\n", exe.c_str());
        return false;
      }
      pids.push_back(pid);
    }
    return true;
  }
  ~Workers()
  {
    if (blocks.mBlockCount > 0) blocks.ReleaseBlocks(2000, 200);
    for (const pid_t p : pids) {
      int status = 0;
      // A worker that missed its term command is stopped.
      for (int i = 0; i < 50 && ::waitpid(p, &status, WNOHANG) == 0; ++i) ::usleep(20000);
      if (::waitpid(p, &status, WNOHANG) == 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, &status, 0);
      }
    }
    KmCloseMutexTable(mutexes);
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

int Fail(const char* what, const std::string& arg)
{
  std::fprintf(stderr, "ke_rt_render: %s \"%s\"\n", what, arg.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv)
{
  SweepStaleFolders();
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto manager = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  auto core = std::make_unique<_KmProjCore>();
  if (!manager) return Fail("cannot read", o.km);
  if (const std::string why = rttool::LoadScene(*manager, *core, o.km, o.scale, !o.fileLods); !why.empty())
    return Fail(why.c_str(), o.km);
  _KmVPlotterHead* head = core->mHeads.mHeads[0];
  if (o.sky.empty()) o.sky = DefaultSky();
  Box3<int> content{true};
  head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);

  auto rt = std::make_unique<_KERaytrace>(core.get(), nullptr, nullptr, nullptr);
  if (!o.sky.empty()) {
    Bitmap<uint8_t> picture;
    const bool ok = KmImportImage(picture, o.sky.c_str()) == 0 && rt->mSky.Load(picture, 1, 1.0f, 1.0f, 100.0f, nullptr) == 0;
    picture.Create(0, 0, true, nullptr);
    if (!ok) return Fail("cannot load the sky", o.sky);
  }
  if (o.preset >= 0) {
    if (o.preset >= rt->mPresets.mCount) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const _KERaytrace::_ResolutionPreset& p = rt->mPresets.mEntries[o.preset];
    o.width = int(p.mWidth), o.height = int(p.mHeight);
    if (o.width < 1 || o.height < 1 || o.width > kMaxSide || o.height > kMaxSide) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  rt->mShowProperty = o.property;
  if (o.toneSet) rt->mToneMap.mMode = o.toneMode;
  if (o.blurSet) {
    rt->mBlurParams.mCount = int32_t(std::fmax(std::fmin(o.blur[0], 1e6f), -1e6f));
    rt->mBlurParams.mFirst = o.blur[1];
    rt->mBlurParams.mGrowth = o.blur[2];
  }

  // The camera: a key path (open, through every key; angles blended), one
  // state, or a view of the whole content from outside it.
  CamState cam;
  float framedReach = 0.0f;
  if (!o.keys.empty()) {
    std::vector<CamState> keys;
    for (const auto& k : o.keys) keys.push_back(StateAt(k.data(), k[3], k[4]));
    _KmKeyPath path;
    path.mKeys = keys.data();
    path.mCapacity = uint32_t(keys.size());
    path.mCount = int32_t(keys.size());
    path.mLoopMode = 2;
    path.mRotationMode = 1;
    path.Evaluate(cam, o.t);
    path.mKeys = nullptr;
  } else if (o.eye) {
    cam = StateAt(o.eyePos, o.yaw, o.pitch);
  } else if (content.min.x <= content.max.x) {
    cam = FramingState(content, framedReach);
  }
  std::printf("camera %.1f,%.1f,%.1f yaw %.4f pitch %.4f; content %d,%d,%d .. %d,%d,%d\n", cam.mTransform[12],
              cam.mTransform[13], cam.mTransform[14], cam.mYaw, cam.mPitch, content.min.x, content.min.y,
              content.min.z, content.max.x, content.max.y, content.max.z);

  _KERaytrace::_ViewRec view;
  ViewOf(cam, view);
  _KERaytrace::_RaySettings settings;
  settings.mMaxDistance = std::max(3276800.0f * std::ldexp(1.0f, std::max(o.scale - 10, 0)), framedReach);
  settings.mMaxBounces = uint32_t(o.bounces);
  settings.mDiffuseSamples = uint32_t(o.samples);
  settings.mSpecularSamples = 0;
  int32_t rc;
  if (o.workers > 0) {
    Workers w;
    if (!w.Start(o)) return Fail("cannot start the workers in", w.folder.string());
    rc = rt->RenderImageRemote(view, cam.mFrustum, o.width, o.height, &settings, w.blocks, w.mutexes, 60000, 300000);
  } else {
    rc = rt->RenderImage(view, cam.mFrustum, o.width, o.height, &settings);
  }
  if (rc != 0) return Fail("the image could not be traced:", o.km);
  // Drawn once more as a whole, so the picture does not depend on the order
  // in which tiles came back.
  if (rt->SaveMap(o.property, 0, 0, o.width - 1, o.height - 1) != 0 || !rt->mHelperBitmap.data)
    return Fail("cannot show property", std::to_string(o.property));

  // The maps hold the image turned half a turn: their row 0 is the bottom and
  // column 0 the camera's right.
  Bitmap<ke::Colori> png;
  if (png.Create(o.width, o.height, true, nullptr) != 0) return Fail("out of memory for", o.out);
  const Bitmap<ke::Colori>& h = rt->mHelperBitmap;
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      png.data[int64_t(png.stride) * y + x] = h.data[int64_t(h.stride) * (o.height - 1 - y) + (o.width - 1 - x)];
  const unsigned err = KmSavePNG(png, o.out.c_str());
  png.Create(0, 0, true, nullptr);
  rt.reset();
  core.reset();
  if (err != 0) return Fail("cannot write", o.out);
  return 0;
}
