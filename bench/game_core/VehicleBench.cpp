// Vehicle driving:
// - UpdateControl per vehicle and step on a closed 6-key path, with the
//   camera states' intermediate frustum refreshes against the skipped ones
//   (the control's default); no plain-library peer fits.
// - Wheel-shape sampling of one generated tire (0.5 m, 0.3 m wide, 8 mm
//   voxels) into its radius map, against OpenVDB's active-voxel iteration
//   over the same voxels doing the same splat (KE_BENCH_OPENVDB); the sample
//   counts are checked equal first.
//   build/release/bench/bench_game_core --benchmark_filter=Vehicle
// The "ratio" lines are printed at exit for the pairs whose sides both ran.
#include "LegacyGraphics/KmCamState.h"
#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"
#include "game_core/Vehicles/LegacyVehicleSetup.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysKinetic.h"
#include "kmPhys/KmPhysWorld.h"

#include <benchmark/benchmark.h>

#ifdef KE_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Declared outside the unnamed namespace because names inside it have internal linkage and could
// not bind to a definition in another source file. Tire puts the presence byte into its atlas
// element and the reference into the wheel's extension.
void* VehicleBenchAtlasRef();
uint8_t VehicleBenchAtlasPresent();

namespace {

// World units per metre; lengths below are written in metres and multiplied by it.
constexpr float kM = 8192.0f;

double NowNs()
{
  return double(
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct Times
{
  std::map<std::string, double> ours, other;
  // Printed once at exit from each pair's last (measured) run: other / ours,
  // or ours / other for the pairs named in oursFirst.
  std::map<std::string, std::pair<std::string, bool>> what;
  // Runs at static destruction, after the benchmarks. A pair with one side missing is passed over,
  // so there is no division by an absent time. With ours 200 and other 300 it prints 1.50x, or
  // 0.67x if the flag is set.
  ~Times()
  {
    for (const auto& [name, w] : what)
      if (ours.count(name) && other.count(name))
        std::printf("ratio %s: %.2fx (%s)\n", name.c_str(),
                    w.second ? ours[name] / other[name] : other[name] / ours[name], w.first.c_str());
  }
} sTimes;

// ---- UpdateControl

struct Driver
{
  // The scene is shared by the whole program. It is declared before setup because members are
  // initialised in order and setup takes addresses inside it.
  VmScene& scene = KmGetVmScene();
  LegacyPhysics::LegacyVehicleSetup setup{&scene.objects, &scene.volumes, gKmPhysWorld};
  std::unique_ptr<_KmProjCore::_VehicleMan> man = std::make_unique<_KmProjCore::_VehicleMan>();
  int32_t hull = -1;

  Driver()
  {
    hull = setup.CreateLegacyObject("bench/hull", nullptr, 8192);
    setup.SetupLegacyObjectAsVehicle(hull, 10.0f);
    scene.GetObject(hull)->kinetic = _KmPhysKineticProps::Alloc();
    _KmKeyPath& p = man->mPaths[0];
    // malloc gives raw memory, so each key is constructed in place in the loop before its
    // transform is written.
    p.mKeys = static_cast<_KmProjBatchParam::_CamState*>(std::malloc(6 * sizeof(*p.mKeys)));
    for (int k = 0; k < 6; ++k) {
      new (&p.mKeys[k]) _KmProjBatchParam::_CamState();
      // The angle step is a third of pi, so six keys close a circle of 40 m radius in the xz
      // plane. Key 1 lies at x = 20 m, z = 34.6 m.
      p.mKeys[k].mTransform[12] = 40.0f * kM * std::cos(float(k) * 1.0471976f);
      p.mKeys[k].mTransform[14] = 40.0f * kM * std::sin(float(k) * 1.0471976f);
    }
    p.mCount = 6;
    p.mCapacity = 6;
    // About the circumference of the 40 m circle, 2 * pi * 40 = 251.3 m, and not the 240 m of the
    // straight lines between the keys.
    p.mLength = 251.0f;
    man->mSlots[0] = {hull, -1, 0, 0xF0000001u, ~uint64_t(0), 0, 0.0f};
    // Puts the hull 2 m inside key 0, which lies at x = 40 m, so the vehicle starts off the path
    // and not exactly on it.
    scene.GetObject(hull)->joint->world[12] = 38.0f * kM;
  }
  // Empties the shared scene so that the next benchmark does not find this hull in it.
  ~Driver() { scene.Reset(false); }
};

void BM_VehicleUpdateControl(benchmark::State& state)
{
  const bool refresh = state.range(0) != 0;
  Driver d;
  // A global switch, so it is put back to false after the loop; otherwise later benchmarks would
  // run with the refreshes on.
  KmCamStateSetRefreshIntermediates(refresh);
  _KmProjCore::_VehicleMan::_Control out;
  double total = 0.0;
  uint64_t n = 0;
  for (auto _ : state) {
    // Sweeps the path in 1000 steps, so the mean covers all of it and not one spot: pass 1250 uses
    // 0.25. Being set before t0, it stays out of the hand-taken time.
    d.man->mSlots[0].param = float(n % 1000) / 1000.0f;
    const double t0 = NowNs();
    d.man->UpdateControl(out, 0, 1.0f, false);
    total += NowNs() - t0;
    ++n;
    benchmark::DoNotOptimize(out);
  }
  KmCamStateSetRefreshIntermediates(false);
  state.counters["us/update"] = total / double(n) / 1000.0;
  (refresh ? sTimes.other : sTimes.ours)["UpdateControl"] = total / double(n);
  sTimes.what["UpdateControl"] = {"all refreshes / skipped", false};
}
BENCHMARK(BM_VehicleUpdateControl)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- wheel-shape sampling

constexpr int32_t kC = 1 << 16;
constexpr int32_t kShift = 6; // 64 units: 7.8 mm
constexpr int32_t kEdge = 1 << kShift;

struct Tire
{
  // Declared before core so that it is destroyed after it: the core's head was initialised with a
  // pointer to this database.
  std::unique_ptr<ke::database::LayerManager> db = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  VmScene& scene = KmGetVmScene();
  LegacyPhysics::LegacyVehicleSetup setup{&scene.objects, &scene.volumes, gKmPhysWorld};
  _DemoVehicleCtrl ctrl;
  _KmPhysCarProps* car = nullptr;
  int32_t vehicle = -1, wheel = -1;
  _KmLegacyObjExtension ext{};
  // Lower corners of the voxels set in the volume. The size is the sample count both sides must
  // reach, and the OpenVDB grid is filled from the same list.
  std::vector<std::array<int32_t, 3>> voxels;
  float R = 0.5f * kM, W = 0.3f * kM;

  Tire()
  {
    core->mHeads.Clear();
    auto* head = new _KmVPlotterHead(0);
    head->Init(0, nullptr, db.get(), "tire");
    head->mSlots[0] = head->CreateLayer("tire/volume", kShift, 3, 1, 4, 1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    ctrl.mCore = core.get();
    const ke::database::LayerLod& vol = *head->GetLodRecord(0).slots[_KmVPlotterHead::kSlotVolume].lod;
    const int32_t r = int32_t(R);
    // Half the width truncates to 1228 units, so z does not start on a multiple of 64. Steps of
    // one edge still put each layer into a different voxel, and 2456 / 64 rounds up to 39 layers.
    for (int32_t z = kC - int32_t(W / 2); z < kC + int32_t(W / 2); z += kEdge)
      for (int32_t y = kC - r; y < kC + r; y += kEdge)
        for (int32_t x = kC - r; x < kC + r; x += kEdge) {
          const double dx = x + kEdge / 2 - kC, dy = y + kEdge / 2 - kC, dd = std::sqrt(dx * dx + dy * dy);
          // Keeps voxels whose centre lies between 0.6 of the radius and the radius less half an
          // edge, 2457.6 to 4064 units from the axis. The result is a ring with an open middle.
          if (dd <= R - kEdge / 2 && dd >= 0.6 * R) {
            ke::database::VoxelWriter::SetVoxel(vol, x, y, z);
            voxels.push_back({x, y, z});
          }
        }
    const int32_t graph = head->CreateLayer("tire/atlasgraph", 0, 1, 1, 4, 1);
    head->mAtlasGraphLayerIndex = graph;
    ke::database::BtHandle h;
    db->GetLayerSafe(graph)->GetBtForWrite(h, 0, {0, 0, 0});
    // The element is 32 bytes: eight leading bytes, then the 24 bytes of the box's six ints, which
    // is why the box is copied to offset 8.
    uint8_t elm[32] = {VehicleBenchAtlasPresent(), 0, 3, 0};
    const Box3<int> box = KmBoxIMake(kC - r, kC - r, kC - r, kC + r, kC + r, kC + r);
    std::memcpy(elm + 8, &box, sizeof box);
    std::memcpy(h.GetMaskForWrite(), elm, 32);

    vehicle = setup.CreateLegacyObject("bench/tirecar", nullptr, 8192);
    setup.SetupLegacyObjectAsVehicle(vehicle, 10.0f);
    car = setup.GetLegacyObjectCarProps(vehicle);
    wheel = setup.CreateLegacyObject("bench/tire", nullptr, 8192);
    // The scene object gets the address of this member, so ext must outlive that use. The
    // destructor takes the pointer out before it resets the scene, leaving the scene nothing that
    // points into this struct.
    ext = {_KmLegacyObjExtension::kVoxelVolumeTag, VehicleBenchAtlasRef(), nullptr};
    scene.GetObject(wheel)->extensions = &ext;
    car->wheelCount = 1;
    car->wheels[0].state[LegacyWheel::kRadius] = R / kM;
    car->wheels[0].state[LegacyWheel::kTireWidth] = W / kM;
    // The same 256 by 32 cells as the peer's map, so both sides splat at equal resolution.
    _KmRadiusMap::Create(car->wheels[0].shape, 256, 32);
  }
  ~Tire()
  {
    scene.GetObject(wheel)->extensions = nullptr;
    scene.Reset(false);
  }
  // Samples the single wheel and returns the number of samples, which the benchmark compares with
  // the number of voxels set.
  int32_t Sample()
  {
    const int32_t wheels[1] = {wheel};
    return ctrl._UpdateWheelShapeInfo(scene.GetObject(vehicle), car, wheels, 0, 0);
  }
};

void BM_VehicleWheelShape(benchmark::State& state)
{
  Tire t;
  double total = 0.0;
  uint64_t n = 0;
  int32_t samples = 0;
  for (auto _ : state) {
    const double t0 = NowNs();
    samples = t.Sample();
    total += NowNs() - t0;
    ++n;
  }
  // Checked once after the loop, so the comparison costs no measured time. A sampling that skipped
  // voxels would look faster than it is.
  if (size_t(samples) != t.voxels.size()) state.SkipWithError("the sampling missed voxels");
  state.counters["samples"] = double(samples);
  state.counters["us/tire"] = total / double(n) / 1000.0;
  sTimes.ours["wheel shape"] = total / double(n);
  sTimes.what["wheel shape"] = {"ours / OpenVDB", true};
}
BENCHMARK(BM_VehicleWheelShape)->Unit(benchmark::kMicrosecond);

#ifdef KE_BENCH_OPENVDB
void BM_VehicleWheelShapePeer(benchmark::State& state)
{
  openvdb::initialize();
  Tire t;
  openvdb::BoolGrid::Ptr grid = openvdb::BoolGrid::create(false);
  auto acc = grid->getAccessor();
  for (const auto& v : t.voxels) acc.setValueOn(openvdb::Coord(v[0] >> kShift, v[1] >> kShift, v[2] >> kShift), true);
  std::vector<uint8_t> map(256 * 32);
  // One step of the stored byte is a 200th of the radius, 20.48 units. The tread comes out near
  // 200, which leaves room below the 255 limit.
  const double cell = double(t.R) / 200.0;
  double total = 0.0;
  uint64_t n = 0;
  size_t samples = 0;
  for (auto _ : state) {
    const double t0 = NowNs();
    samples = 0;
    // The same splat as the radius map's, over the grid's active voxels.
    for (auto it = grid->cbeginValueOn(); it; ++it) {
      const openvdb::Coord c = it.getCoord();
      const double dx = double(int64_t(c.x()) * kEdge - kC), dy = double(int64_t(c.y()) * kEdge - kC),
                   dz = double(int64_t(c.z()) * kEdge - kC);
      // A voxel on the axis has no angle. The tire is open in the middle, so none is expected here
      // and the count still matches.
      if (dx == 0.0 && dy == 0.0) continue;
      // Maps the angle from -pi..pi to 256 columns: straight up (dx = 0, dy > 0) is angle 0 and
      // column 128. An angle of exactly pi would give 256, hence the clamp.
      const int col = std::clamp(int((std::atan2(dx, dy) + M_PI) / (2.0 * M_PI) * 256), 0, 255);
      // Spreads the tire's width over 32 rows, with the middle at row 16. Rounding down to the
      // voxel grid can put the first layer slightly outside the width, and the clamp keeps it in
      // row 0.
      const int row = std::clamp(int((dz / double(t.W) + 0.5) * 32), 0, 31);
      const double q = (dx * dx + dy * dy) / (cell * cell);
      uint8_t& b = map[size_t(row) * 256 + size_t(col)];
      // Each cell keeps the largest radius seen. Squares are compared, so the root is taken only
      // when a cell is written; the lower limit of 1 tells a hit cell from an empty one, which is
      // 0.
      if (q > double(b) * double(b)) b = uint8_t(std::clamp(int(std::sqrt(q)), 1, 255));
      ++samples;
    }
    total += NowNs() - t0;
    ++n;
    benchmark::DoNotOptimize(map.data());
  }
  if (samples != t.voxels.size()) state.SkipWithError("the peer's count differs");
  state.counters["samples"] = double(samples);
  state.counters["us/tire"] = total / double(n) / 1000.0;
  sTimes.other["wheel shape"] = total / double(n);
  sTimes.what["wheel shape"] = {"ours / OpenVDB", true};
}
BENCHMARK(BM_VehicleWheelShapePeer)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
