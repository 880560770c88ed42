// Writes the sample plexa's voxel volume (Data/Sdk/Plexa/Voxels/Terrain.km): a
// 96 x 96 voxel terrain of rolling hills from value noise with a fixed seed,
// with four layers as a voxel collection holds them:
//   "volume"       occupancy (data type 1)
//   "rend/color32" C32 colour (data type 15): grass, soil and stone by depth
//   "rend/n16"     N16 normal (data type 22) of the top voxels, from the height gradient
//   "matratio"     4-bit material value (data type 110): 1 grass, 2 soil, 3 stone
// Only the raw output of std::mt19937 and plain arithmetic are used, so the
// file is the same on every build. Usage:
//   ke_make_sample_volume <out.km>            zstd blocks, the exporter's defaults
//   ke_make_sample_volume --forms <folder>    terrain_plain.km, terrain_lzma.km, terrain_zstd.km
//   ke_make_sample_volume --seeds <folder>    a 12 x 12 terrain in the three forms (fuzz seeds)
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "KmSceneExport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace ke::database;

namespace {

constexpr uint32_t kSeed = 20261227;

struct Noise
{
  float grid[13][13];
  explicit Noise(uint32_t seed)
  {
    std::mt19937 rng(seed);
    for (auto& row : grid)
      for (float& v : row) v = float(rng() >> 8) / float(1 << 24);
  }
  // Smoothly interpolated lattice values, one lattice cell per 8 voxels.
  float At(float x, float z) const
  {
    const int ix = int(x / 8), iz = int(z / 8);
    float fx = x / 8 - float(ix), fz = z / 8 - float(iz);
    fx = fx * fx * (3 - 2 * fx), fz = fz * fz * (3 - 2 * fz);
    const float a = grid[ix][iz] + (grid[ix + 1][iz] - grid[ix][iz]) * fx;
    const float b = grid[ix][iz + 1] + (grid[ix + 1][iz + 1] - grid[ix][iz + 1]) * fx;
    return a + (b - a) * fz;
  }
};

// C32: red bits 0-10, green 11-21, blue 22-31.
uint32_t C32(uint32_t r, uint32_t g, uint32_t b) { return r | g << 11 | b << 22; }

// The N16 word of a unit direction: bit 15 the sign of z, bits 7-14 and 0-6
// the encoded y and (scaled) x of the direction unpacking.
uint16_t PackN16(float x, float y, float z)
{
  auto enc = [](float v) { return std::copysign(std::acos(1 - 2 * std::fabs(v)) / 3.14159265f, v); };
  const float a = enc(std::clamp(y, -1.f, 1.f));
  const float xs = std::clamp(x / std::max(std::sqrt(std::max(1 - y * y, 0.f)), 0.001f), -1.f, 1.f);
  const float b = enc(xs);
  const uint32_t A = uint32_t(std::lround(a * 127 + 128)) & 0xFF, B = uint32_t(std::lround(b * 63 + 64)) & 0x7F;
  const uint16_t w = uint16_t((z < 0 ? 0x8000 : 0) | A << 7 | B);
  return w ? w : 1;
}

void SetElement(ILayer& layer, int32_t x, int32_t y, int32_t z, uint64_t value)
{
  const uint32_t k = layer.GetAttribBitExponent();
  const VoxelAddress a = LocateVoxel(x, y, z, 0, 3, k);
  BtHandle h;
  layer.GetBtForWrite(h, 0, a.bt);
  uint8_t* mask = h.GetMaskForWrite();
  const uint32_t bits = 1u << k;
  if (bits >= 8) {
    std::memcpy(mask + a.element * (bits / 8), &value, bits / 8);
  } else {
    const uint32_t bit = a.element * bits;
    mask[bit / 8] = uint8_t((mask[bit / 8] & ~(((1u << bits) - 1) << (bit % 8))) | value << (bit % 8));
  }
}

// size is at most 96: the noise lattice covers 96 voxels.
std::unique_ptr<LayerManager> Build(int size)
{
  auto m = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
  auto add = [&](const char* name, uint32_t type, uint32_t exponent, uint32_t methodA) {
    ILayer* l = m->GetLayer(int32_t(m->AddLayer()));
    l->SetName(name);
    l->SetDataType(type, false);
    l->SetAttribBitExponent(exponent);
    l->SetLodMethods(methodA, 4);
    l->AddLod(3, 0);
    return l;
  };
  ILayer* volume = add("volume", 1, 0, 1);
  ILayer* colour = add("rend/color32", 15, 5, 0);
  ILayer* normal = add("rend/n16", 22, 4, 0);
  ILayer* material = add("matratio", 110, 2, 0);
  const Noise hills(kSeed), detail(kSeed + 1);
  auto height = [&](int x, int z) {
    return int(8 + 20 * hills.At(float(x), float(z)) + 4 * detail.At(float((x * 3) % 96), float((z * 3) % 96)));
  };
  for (int x = 0; x < size; ++x)
    for (int z = 0; z < size; ++z) {
      const int h = height(x, z);
      const float dx = float(height(std::min(x + 1, size - 1), z) - height(std::max(x - 1, 0), z)) / 2;
      const float dz = float(height(x, std::min(z + 1, size - 1)) - height(x, std::max(z - 1, 0))) / 2;
      const float len = std::sqrt(dx * dx + 1 + dz * dz);
      for (int y = 0; y < h; ++y) {
        VoxelWriter::SetVoxel(*volume->GetLod(0), x, y, z);
        const int depth = h - 1 - y;
        // Only the shell near the surface carries attributes.
        if (depth > 3) continue;
        const uint32_t shade = uint32_t((x * 7 + z * 13 + y * 5) % 9);
        const bool stone = h > 24 || depth >= 3;
        const uint32_t mat = stone ? 3 : depth == 0 ? 1 : 2;
        const uint32_t c = mat == 1 ? C32(300 + shade * 10, 1100 + shade * 20, 200)
                           : mat == 2 ? C32(900 + shade * 10, 600 + shade * 8, 200)
                                      : C32(1000 + shade * 20, 1000 + shade * 20, 500 + shade * 10);
        SetElement(*colour, x, y, z, c);
        SetElement(*material, x, y, z, mat);
        if (depth == 0) SetElement(*normal, x, z, y, PackN16(-dx / len, 1 / len, -dz / len));
      }
    }
  m->RebuildBtDictionary();
  return m;
}

bool Write(LayerManager& m, const std::string& path, uint32_t format)
{
  KmExportSettings s = KmExportSettings::ExportDefaults();
  s.format = format;
  if (!ExportSceneFile(m, path.c_str(), &s, nullptr)) {
    std::fprintf(stderr, "ke_make_sample_volume: writing %s failed\n", path.c_str());
    return false;
  }
  return true;
}

} // namespace

namespace {

constexpr const char kUsage[] = "usage: ke_make_sample_volume <out.km>          the sample volume (zstd blocks)\n"
                                "       ke_make_sample_volume --forms <folder>  terrain_plain.km, terrain_lzma.km, "
                                "terrain_zstd.km\n"
                                "       ke_make_sample_volume --seeds <folder>  a 12 x 12 terrain in the three forms\n";

} // namespace

int main(int argc, char** argv)
{
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && (first == "--forms" || first == "--seeds")) {
    auto m = Build(first == "--seeds" ? 12 : 96);
    const std::string dir = argv[2];
    return Write(*m, dir + "/terrain_plain.km", 0) && Write(*m, dir + "/terrain_lzma.km", 2) &&
               Write(*m, dir + "/terrain_zstd.km", 3)
             ? 0
             : 1;
  }
  // An option it does not know is not taken for the name of the file to write.
  if (argc != 2 || first.empty() || first[0] == '-') {
    if (argc == 2 && !first.empty()) std::fprintf(stderr, "ke_make_sample_volume: unknown option '%s'\n", first.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto m = Build(96);
  return Write(*m, first, 3) ? 0 : 1;
}
