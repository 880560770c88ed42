// Wheel shapes of a voxel tire: its atlas element behind the wheel object's
// 'vxm' entry and a radius map on the wheel record; the sampled flag, the
// map against the tire's analytic radius, the BMPs at verbosity 4, and the
// tire sampled again after an edit.
#include "VehicleFloorFixture.h"

#include "MatterFixture.h"
#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "game_core/KmProjCore.h"
#include "km_t/Tests/KmTestLog.h"

#include <stb/stb_image.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace mtest {
void* NewAtlasRef(int32_t x, int32_t y, int32_t z, int16_t collection, int8_t lod);
uint8_t AtlasElmPresent();
} // namespace mtest

using namespace vehtest;
namespace W = LegacyWheel;

namespace {

constexpr int32_t kC = 16384;      // the tire's centre on every axis
constexpr int32_t kVoxelEdge = 256; // the finest level's voxels


class WheelShapeTest : public VehicleSceneTest
{
public:
  WheelShapeTest()
  {
    core->mHeads.Clear();
    head = new _KmVPlotterHead(0);
    head->Init(0, nullptr, db.get(), "tire");
    head->mSlots[0] = head->CreateLayer("tire/volume", 8, 4, 1, 4, 1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    ctrl.mCore = core.get();

    setup.CreateDemoCar("car");
    vehicle = FindByName("car");
    car = setup.GetLegacyObjectCarProps(vehicle);
    radius = car->wheels[0].state[W::kRadius] * 8192.0f;
    const float width = car->wheels[0].state[W::kTireWidth] * 8192.0f;
    const float rim = car->wheels[0].state[W::kRimRadius] * 8192.0f;
    // The tire: voxels whose centres lie in the ring between rim and radius.
    const ke::database::LayerLod& vol = *head->GetLodRecord(0).slots[_KmVPlotterHead::kSlotVolume].lod;
    const int32_t R = int32_t(radius) + kVoxelEdge;
    for (int32_t z = kC - int32_t(width / 2); z < kC + int32_t(width / 2); z += kVoxelEdge)
      for (int32_t y = kC - R; y < kC + R; y += kVoxelEdge)
        for (int32_t x = kC - R; x < kC + R; x += kVoxelEdge) {
          const double dx = x + kVoxelEdge / 2 - kC, dy = y + kVoxelEdge / 2 - kC;
          const double d = std::sqrt(dx * dx + dy * dy);
          if (d <= radius - kVoxelEdge / 2 && d >= rim) ke::database::VoxelWriter::SetVoxel(vol, x, y, z);
        }
    mtest::World::Rebuild(*head);
    // Its atlas element: present, 3 levels from 0 (so the finest level is
    // sampled), the box about the centre.
    const int32_t graph = head->CreateLayer("tire/atlasgraph", 0, 1, 1, 4, 1);
    head->mAtlasGraphLayerIndex = graph;
    ke::database::BtHandle h;
    db->GetLayerSafe(graph)->GetBtForWrite(h, 0, {0, 0, 0});
    uint8_t elm[32] = {mtest::AtlasElmPresent(), 0, 3, 0};
    const Box3<int> box = KmBoxIMake(kC - R, kC - R, kC - R, kC + R, kC + R, kC + R);
    std::memcpy(elm + 8, &box, sizeof box);
    std::memcpy(h.GetMaskForWrite(), elm, 32);

    tire = scene.GetObject(FindByName("car/wheel0"));
    ext = {_KmLegacyObjExtension::kVoxelVolumeTag, mtest::NewAtlasRef(0, 0, 0, 0, 0), nullptr};
    tire->extensions = &ext;
    EXPECT_EQ(_KmRadiusMap::Create(car->wheels[0].shape, 64, 16), 0);
  }
  ~WheelShapeTest() override
  {
    tire->extensions = nullptr;
    core.reset();
  }

  std::unique_ptr<ke::database::LayerManager> db = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  _KmVPlotterHead* head = nullptr;
  _DemoVehicleCtrl ctrl;
  int32_t vehicle = -1;
  _KmPhysCarProps* car = nullptr;
  _VmObj2_* tire = nullptr;
  _KmLegacyObjExtension ext{};
  float radius = 0;
};

TEST_F(WheelShapeTest, TireMapFollowsItsRadius)
{
  kmtest::GLogCapture log;
  ctrl._UpdateWheelShapes(scene.GetObject(vehicle), car, 0);
  EXPECT_EQ(log.Text(), "") << "verbosity 0 logs nothing";
  KmCylRadiusMap map = _KmRadiusMap::View(car->wheels[0].shape, radius / 200.0f, 1.0f);
  // The columns' maximum radii follow the tire's: samples are voxel corners
  // of a ring of voxel centres, so single columns stray by a few voxels and
  // a few stay empty; their mean lies within a voxel of the radius.
  const float voxel = float(kVoxelEdge);
  const KmCylRadiusMap::Rect& r0 = map.levels[0];
  int32_t filled = 0;
  double sum = 0;
  for (int32_t c = 0; c < r0.width; ++c) {
    const float got = float(map.At(0, c, r0.height)) * map.cellSize;
    if (map.At(0, c, r0.height) <= 1) continue;
    ++filled;
    sum += got;
    EXPECT_GT(got, radius - 4 * voxel) << c;
    EXPECT_LT(got, radius + voxel) << c;
  }
  EXPECT_GE(filled, r0.width * 85 / 100);
  EXPECT_NEAR(sum / filled, radius - voxel / 2, voxel);
  // The other wheels have no map, and a sampled wheel is skipped.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(car->wheels[i].shape.data, nullptr);
  W::SetSampled(car->wheels[0], 1);
  std::memset(car->wheels[0].shape.data, 0, size_t(car->wheels[0].shape.stride) * size_t(car->wheels[0].shape.height));
  EXPECT_EQ(ctrl._UpdateWheelShapeInfo(scene.GetObject(vehicle), car, nullptr, 0, 0), 0);
  ctrl._UpdateWheelShapes(scene.GetObject(vehicle), car, 0);
  EXPECT_EQ(map.At(0, 0, r0.height), 0u) << "skipped";

  // An edit of the tire clears the flag: the next step samples it again.
  DemoResetWheelShape(tire);
  EXPECT_EQ(W::Sampled(car->wheels[0]), 0u);
  ctrl.ControlVehicle(vehicle, _DemoVehicleCtrl::_Input{});
  EXPECT_GT(map.At(0, 0, r0.height), 0u);
}

TEST_F(WheelShapeTest, VerbosityFourWritesBitmapsAUserCanOpen)
{
  const std::filesystem::path old = std::filesystem::current_path();
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("ke_wheel_shape_" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  std::filesystem::current_path(tmp);
  {
    kmtest::GLogCapture log;
    ctrl._UpdateWheelShapes(scene.GetObject(vehicle), car, 0);
    EXPECT_FALSE(std::filesystem::exists("data")) << "verbosity 0 writes no files";
    ctrl._UpdateWheelShapes(scene.GetObject(vehicle), car, 4);
    EXPECT_EQ(log.Count(" .. shape updated in "), 1u);
    EXPECT_EQ(log.Count("Wheel #0: 'car/wheel0'-> shape-> ptr-> elm-> dlod=0"), 1u);
    // One line per wheel: the level offset, the sample count + "samples in " + the block
    // count, then the time.
    const std::string text = log.Text();
    const size_t dlod = text.find("-> dlod=0"), at = text.find("samples in ");
    ASSERT_NE(dlod, std::string::npos);
    ASSERT_NE(at, std::string::npos);
    const std::string count = text.substr(dlod + 9, at - dlod - 9);
    EXPECT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << text;
    size_t end = at + 11;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    EXPECT_GT(end, at + 11) << text;
    EXPECT_EQ(text.compare(end, 21, " .. shape updated in "), 0) << text;
  }
  for (const char* name : {"data/temp/wheel_shape/00_raw.bmp", "data/temp/wheel_shape/00_fixed.bmp"}) {
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(name, &w, &h, &n, 1);
    ASSERT_NE(px, nullptr) << name;
    EXPECT_EQ(w, car->wheels[0].shape.width);
    EXPECT_EQ(h, car->wheels[0].shape.height);
    stbi_image_free(px);
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(tmp);

  kmtest::GLogCapture log;
  Bitmap<uint8_t> empty;
  EXPECT_EQ(_KmRadiusMap::SaveBmp(empty, "unused.bmp"), -1);
  EXPECT_EQ(log.Count("Error saving invalid radius map!"), 1u);
}

} // namespace

