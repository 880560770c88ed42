// The subprobe tables, the subprobe reconstructions and the light-probe
// compiler on hand-filled probe blocks, with a fake ray tracer that answers
// one sky colour per direction; and the PNG writer, read back with stb_image.
#include "LegacyGraphics/LProbeCompiler.h"
#include "LegacyGraphics/LProbeSubprobes.h"
#include "LegacyGraphics/LegacyBitmap.h"
#include "km_t/Tests/KmTestLog.h"
#include "km_t/tSampleAttr.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Packs ten bits each of red, green and blue from the top down, with two bits of alpha lowest.
// Nothing is masked, so a channel above 1023 would spill into its neighbour; callers clamp first.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r << 22 | g << 12 | b << 2 | a; }
uint32_t R(uint32_t w) { return (w >> 22) & 1023u; }
uint32_t G(uint32_t w) { return (w >> 12) & 1023u; }
uint32_t B(uint32_t w) { return (w >> 2) & 1023u; }
uint32_t A(uint32_t w) { return w & 3u; }

// x runs fastest, then y, then z: in a 7-block the centre (3, 3, 3) is 171 and the middle of the
// top face (3, 6, 3) is 192.
int32_t Idx(int32_t N, int32_t x, int32_t y, int32_t z) { return (z * N + y) * N + x; }

// The tables read the direction set; fill it as the renderer's start-up does.
class LProbeTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The direction set has to be loaded before the tables are built from it. If loading fails,
    // the assertion leaves this function and Init is not reached.
    const std::string path = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat";
    ASSERT_EQ(KE_SAMPLE_ATTR::_HUSet::Init(path.c_str(), 0), 0);
    _LProbeSubprobeTables::Init();
  }
  static const _LProbeSubprobeTables& T() { return _LProbeSubprobeTables::Get(); }
};

// Cells of each shell of a weight grid summed.
double ShellSum(const float* grid, int32_t G, int32_t s)
{
  // Here G is the grid's side and hides the green-channel function of the same name. A shell is
  // named by the side of its cube, so the outermost one has size G and each step inwards takes off
  // 2.
  double sum = 0.0;
  for (int32_t z = 0; z < G; ++z)
    for (int32_t y = 0; y < G; ++y)
      for (int32_t x = 0; x < G; ++x) {
        // A G-grid cell's shell is its shell in a G-block.
        if (LProbeShellSize(G, x, y, z) == s) sum += grid[Idx(G, x, y, z)];
      }
  return sum;
}

TEST_F(LProbeTest, EveryShellOfBothWeightGridsSumsToOne)
{
  ASSERT_EQ(T().initialised, 1);
  EXPECT_EQ(T().oddWeights[Idx(9, 4, 4, 4)], 1.0f);
  // The grids are 9 and 10 wide, one shell more than the 7- and 8-probes on each side, and each
  // shell is normalised on its own rather than the grid as a whole.
  for (int32_t s : {1, 3, 5, 7, 9}) EXPECT_NEAR(ShellSum(T().oddWeights, 9, s), 1.0, 1e-3) << "odd shell " << s;
  for (int32_t s : {2, 4, 6, 8, 10}) EXPECT_NEAR(ShellSum(T().evenWeights, 10, s), 1.0, 1e-3) << "even shell " << s;
}

TEST_F(LProbeTest, SampleEntriesAreSortedNormalisedAndReadTheNextOuterShell)
{
  struct Case
  {
    int32_t N;
    std::vector<int32_t> shells;
  };
  const Case cases[] = {{7, {5, 3}}, {8, {6, 4, 2}}};
  for (const Case& c : cases)
    for (int32_t s : c.shells) {
      const _LProbeSampleEntry* table = c.N == 7 ? T().odd : T().even;
      int32_t texels = 0;
      for (int32_t z = 0; z < c.N; ++z)
        for (int32_t y = 0; y < c.N; ++y)
          for (int32_t x = 0; x < c.N; ++x) {
            if (LProbeShellSize(c.N, x, y, z) != s) continue;
            ++texels;
            SCOPED_TRACE(testing::Message() << "N " << c.N << " texel " << x << "," << y << "," << z);
            const _LProbeSampleEntry& e = table[Idx(c.N, x, y, z)];
            ASSERT_GE(e.count, 1);
            ASSERT_LE(e.count, 12);
            double sum = 0.0;
            for (int32_t i = 0; i < e.count; ++i) {
              const _LProbeSample& smp = e.samples[i];
              sum += smp.weight;
              if (i > 0) {
                // Heaviest first, so the strongest contributions stand at the front of the entry.
                EXPECT_GE(e.samples[i - 1].weight, smp.weight);
              }
              // Samples are offsets from the texel and land exactly one shell further out.
              // Reconstruction must therefore go from the outside in: shell 3 can only be computed
              // once shell 5 holds its values.
              EXPECT_EQ(LProbeShellSize(c.N, x + smp.dx, y + smp.dy, z + smp.dz), s + 2);
            }
            EXPECT_NEAR(sum, 1.0, 1e-5);
          }
      // A shell is a cube minus the cube inside it: 125 - 27 = 98 texels for shell 5, 8 - 0 = 8
      // for shell 2. The formula would fail for the single centre texel of a 7-probe, which is not
      // among the cases.
      EXPECT_EQ(texels, s * s * s - (s - 2) * (s - 2) * (s - 2));
    }
  // The outer shell is traced and gets no entries.
  EXPECT_EQ(T().odd[0].count, 0);
  EXPECT_EQ(T().even[0].count, 0);
}

TEST_F(LProbeTest, KernelsAreSymmetricNormalisedAndLookedUpTrilinearly)
{
  float k[17];
  MakeGaussKernel1D(k, 8);
  double sum = 0.0;
  for (int i = 0; i < 17; ++i) {
    sum += k[i];
    EXPECT_FLOAT_EQ(k[i], k[16 - i]) << i;
    if (i != 8) {
      EXPECT_LT(k[i], k[8]) << i;
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);

  const float* K = T().kernel;
  const float centre[3] = {0.5f, 0.5f, 0.5f};
  EXPECT_FLOAT_EQ(SampleKernelLUT(K, centre), K[Idx(17, 8, 8, 8)]);
  // Half a grid step beyond the lower corner: only the corner's grid value, at a quarter weight per axis pair.
  const float below[3] = {-1.0f / 32.0f, 0.0f, 0.0f};
  // The unit range spans 16 steps, so -1/32 lies half a step outside. In x the missing neighbour
  // counts as zero and K[0] gets weight 0.5; y and z fall exactly on the grid and keep weight 1.
  EXPECT_FLOAT_EQ(SampleKernelLUT(K, below), 0.5f * K[0]);
  const float outside[3] = {1.2f, 0.5f, 0.5f};
  EXPECT_EQ(SampleKernelLUT(K, outside), 0.0f);
}

std::vector<uint32_t> UniformShell(int32_t N, uint32_t word)
{
  // Only the outer shell is filled, as after tracing; the zeros inside show which texels a
  // reconstruction has written.
  std::vector<uint32_t> block(size_t(N * N * N), 0);
  for (int32_t z = 0; z < N; ++z)
    for (int32_t y = 0; y < N; ++y)
      for (int32_t x = 0; x < N; ++x)
        if (LProbeShellSize(N, x, y, z) == N) block[size_t(Idx(N, x, y, z))] = word;
  return block;
}

TEST_F(LProbeTest, SpecularSubprobesOfAUniformSevenProbeKeepItsColour)
{
  const uint32_t c = Pack(600, 300, 100, 3);
  std::vector<uint32_t> block = UniformShell(7, c);
  ReconstructSpecSubprobes7(block.data(), 0, 1, 0);
  for (int32_t i = 0; i < 343; ++i) {
    SCOPED_TRACE(i);
    // Weights that sum to one leave a uniform colour as it was, apart from one step of
    // quantisation; alpha must come through exactly.
    EXPECT_NEAR(R(block[i]), 600, 1);
    EXPECT_NEAR(G(block[i]), 300, 1);
    EXPECT_NEAR(B(block[i]), 100, 1);
    EXPECT_EQ(A(block[i]), 3u);
  }
}

TEST_F(LProbeTest, WithoutDiffuseTheInnerShellIsTheCosineLevel)
{
  // Shell 5 uniform at v: shell 3 gets about v * pi / 2; a bright value saturates.
  struct Case
  {
    uint32_t v;
    uint32_t expect;
  };
  // 200 * pi / 2 is about 314 and fits in ten bits; 900 would give about 1414 and is clamped to
  // 1023.
  const Case cases[] = {{200, uint32_t(200 * kPi / 2 + 0.5)}, {900, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::vector<uint32_t> block = UniformShell(7, Pack(c.v, c.v, c.v, 0));
    for (int32_t z = 1; z < 6; ++z)
      for (int32_t y = 1; y < 6; ++y)
        for (int32_t x = 1; x < 6; ++x) block[size_t(Idx(7, x, y, z))] = Pack(c.v, c.v, c.v, 0);
    // Shell 5 is rebuilt from the uniform shell 7 and stays v.
    ReconstructSpecSubprobes7(block.data(), 1, 1, 0);
    for (int32_t z = 2; z < 5; ++z)
      for (int32_t y = 2; y < 5; ++y)
        for (int32_t x = 2; x < 5; ++x) {
          if (LProbeShellSize(7, x, y, z) != 3) continue;
          // The cosine level is a sum over discrete directions, so it gets 6 % of slack plus one
          // quantisation step, about 20 for the expected 314.
          EXPECT_NEAR(double(R(block[size_t(Idx(7, x, y, z))])), double(c.expect), c.expect * 0.06 + 1) << "about v * pi / 2";
        }
  }

  // keepInner keeps shell 3 and recomputes only the centre from it.
  std::vector<uint32_t> block = UniformShell(7, Pack(100, 100, 100, 0));
  for (int32_t z = 2; z < 5; ++z)
    for (int32_t y = 2; y < 5; ++y)
      for (int32_t x = 2; x < 5; ++x) block[size_t(Idx(7, x, y, z))] = Pack(520, 260, 130, 0);
  // The centre is cleared so that its recomputation shows. Getting back 520, 260, 130 proves that
  // it averages shell 3 and not the 100 further out, and that the pi / 2 gain is not applied to
  // it.
  block[size_t(Idx(7, 3, 3, 3))] = 0;
  ReconstructSpecSubprobes7(block.data(), 1, 1, 1);
  EXPECT_EQ(block[size_t(Idx(7, 2, 2, 2))], Pack(520, 260, 130, 0));
  EXPECT_EQ(block[size_t(Idx(7, 3, 3, 3))], Pack(520, 260, 130, 0));
}

TEST_F(LProbeTest, DiffuseBlocksWriteTheirShellOnlyAndRefuseUnknownSources)
{
  const uint32_t sentinel = 0xDEADBEEF;
  std::vector<uint32_t> spec = UniformShell(7, Pack(400, 400, 400, 3));
  ReconstructSpecSubprobes7(spec.data(), 0, 1, 0);
  std::vector<uint32_t> diff(27, sentinel);
  // The source must already have its inner shells rebuilt, hence the call above. Of the 27 target
  // texels the 26 on the surface are written; index 13 is the centre.
  ReconstructDiffuseSubprobeMDR(diff.data(), 3, spec.data(), 7, 4);
  int32_t written = 0;
  for (int32_t i = 0; i < 27; ++i) written += diff[size_t(i)] != sentinel;
  EXPECT_EQ(written, 26);
  EXPECT_EQ(diff[13], sentinel) << "the centre is not written";

  kmtest::GLogCapture log;
  std::vector<uint32_t> other(27, sentinel);
  ReconstructDiffuseSubprobeMDR(other.data(), 3, spec.data(), 5, 4);
  ReconstructDiffuseSubprobeMDR(other.data(), 3, spec.data(), 5, 4);
  EXPECT_EQ(other, std::vector<uint32_t>(27, sentinel));
  EXPECT_EQ(log.Count("Warning: ReconstructDiffuseSubprobeMDR called with a src_probe_res=5 which is not supported.\n"),
            1u);
}

TEST_F(LProbeTest, AnEightProbeWritesShellsSixFourAndTwo)
{
  const uint32_t sentinel = 0xFFFFFFFF;
  for (uint8_t noDiffuse : {0, 1}) {
    SCOPED_TRACE(int(noDiffuse));
    std::vector<uint32_t> block = UniformShell(8, Pack(500, 500, 500, 3));
    // The outer shell is not zero and keeps its colour; the 216 texels inside get the sentinel, so
    // any that is left unwritten fails below.
    for (int32_t i = 0; i < 512; ++i)
      if (block[size_t(i)] == 0) block[size_t(i)] = sentinel;
    ReconstructSpecSubprobes8(block.data(), noDiffuse, 1, 0);
    for (int32_t i = 0; i < 512; ++i) EXPECT_NE(block[size_t(i)], sentinel) << i;
  }
}

// The fake tracer: every ray's colour from its direction, the rays kept.
std::vector<KmRayRecord>& Rays()
{
  static std::vector<KmRayRecord> rays;
  return rays;
}
const void* gSettingsSeen = nullptr;
float gSkyScale = 0.5f;
// Stands in for the renderer. On entry v[0..2] is a ray's origin and v[3..5] its direction; on
// return the first three hold the colour. The rays are copied before that, so the tests see the
// request and not the answer.
int32_t FakeTrace(KmRayRecord* rays, int32_t count, const void* settings)
{
  gSettingsSeen = settings;
  Rays().assign(rays, rays + count);
  for (int32_t i = 0; i < count; ++i) {
    float* v = rays[i].v;
    const float up = v[4];
    // Red tells the halves of the sky apart: at a scale of 0.5, upward rays give 0.5, stored as
    // 512, and the others 0.25, stored as 256.
    v[0] = gSkyScale * (up > 0 ? 1.0f : 0.5f);
    v[1] = gSkyScale;
    v[2] = 2.0f; // saturates
  }
  return 0;
}

// The tracer hook is shared by the whole process, so it is set for each test and cleared
// afterwards, even if a test has cleared it itself.
class LProbeCompilerTest : public LProbeTest
{
protected:
  void SetUp() override { KmRaytraceRun::Installed() = &FakeTrace; }
  void TearDown() override { KmRaytraceRun::Installed() = nullptr; }
};

TEST_F(LProbeCompilerTest, TheSevenProbeShellIsTracedFromItsCorners)
{
  const int32_t centre[3] = {0, 0, 0};
  const int settings = 7;
  std::vector<uint32_t> block(343, 0x12345678);
  ASSERT_EQ(_LProbeCompiler::RaytraceLProbe(centre, 13, block.data(), 7, 0, centre, &settings), 0);
  EXPECT_EQ(gSettingsSeen, &settings) << "passed through";
  ASSERT_EQ(Rays().size(), 218u);
  const float* first = Rays()[0].v;
  const float inv = float(1.0 / std::sqrt(3.0));
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(first[3 + a], -inv, 1e-6);
  EXPECT_NEAR(first[0], -351.0f, 1.0f);
  EXPECT_NEAR(first[2], -351.0f, 1.0f);
  EXPECT_EQ(first[6], 327680.0f);
  EXPECT_EQ(first[7], 4096.0f);
  // Followed for 4096 units, no ray may end below height 512. The corner ray drops about 2365 on
  // the way, so its origin has to be at about 2877 or higher.
  for (const KmRayRecord& r : Rays()) EXPECT_GE(r.v[1] + r.v[4] * 4096.0f, 512.0f - 0.01f);
  // Colours quantised and saturated, alpha 0; the inner 125 texels untouched.
  EXPECT_EQ(block[0], Pack(256, 512, 1023, 0));
  EXPECT_EQ(block[size_t(Idx(7, 3, 6, 3))], Pack(512, 512, 1023, 0));
  int32_t untouched = 0;
  for (uint32_t w : block) untouched += w == 0x12345678;
  EXPECT_EQ(untouched, 125);

  struct Case
  {
    int32_t N;
    size_t rays;
  };
  // Only the outer shell costs rays: 27 - 1, 64 - 8, 343 - 125 and 512 - 216.
  for (const Case c : {Case{3, 26}, Case{4, 56}, Case{7, 218}, Case{8, 296}}) {
    std::vector<uint32_t> b(size_t(c.N * c.N * c.N));
    ASSERT_EQ(_LProbeCompiler::RaytraceLProbe(centre, 13, b.data(), c.N, 0, centre, nullptr), 0);
    EXPECT_EQ(Rays().size(), c.rays) << c.N;
  }
  // Without a tracer nothing is traced.
  KmRaytraceRun::Installed() = nullptr;
  EXPECT_EQ(_LProbeCompiler::RaytraceLProbe(centre, 13, block.data(), 7, 0, centre, nullptr), -1);
}

TEST_F(LProbeCompilerTest, TheRayRunRefusesCountsOutsideItsLimit)
{
  kmtest::GLogCapture log;
  std::vector<KmRayRecord> rays(1025);
  EXPECT_EQ(KmRaytraceRun::Run(rays.data(), 1025, nullptr), -1);
  // A count of 0 is refused as well, but the message has already been used up by the call before.
  EXPECT_EQ(KmRaytraceRun::Run(rays.data(), 0, nullptr), -1);
  EXPECT_EQ(log.Count("Error: Raytrace started with 1025 rays (must be within <1, 1024>), job_size=53808B.. \n"), 1u);
  EXPECT_EQ(log.Count("Error: Raytrace started with"), 1u) << "logged once";
  EXPECT_EQ(KmRaytraceRun::Run(rays.data(), 1024, nullptr), 0);
}

TEST_F(LProbeCompilerTest, DarkeningBlendsOnlyTheLowerHalf)
{
  const std::vector<uint32_t> white(343, Pack(1023, 1023, 1023, 3));
  std::vector<uint32_t> block = white;
  _LProbeCompiler::DarkenSpecLProbeBottom(block.data(), 7, 1.0f, 0.2f);
  EXPECT_EQ(block, white) << "lightness 1 changes nothing";

  _LProbeCompiler::DarkenSpecLProbeBottom(block.data(), 7, 0.0f, 1.0f);
  // The blend grows with the angle below the horizon, as a share of a right angle. For a bottom
  // corner the downward part is 0.577, times 0.98 gives 0.566, an angle of 0.601 and t of about
  // 0.383, which leaves 631 of 1023.
  const double t = std::asin(0.98 / std::sqrt(3.0)) / (kPi / 2);
  const uint32_t corner = uint32_t(std::trunc(1023.0 * (1.0 - t) + 0.5));
  EXPECT_NEAR(double(corner) / 1023.0, 0.62, 0.01);
  for (int32_t i : {Idx(7, 0, 0, 0), Idx(7, 6, 0, 6), Idx(7, 0, 0, 6)}) {
    EXPECT_NEAR(R(block[size_t(i)]), corner, 1);
    EXPECT_EQ(A(block[size_t(i)]), 3u);
  }
  EXPECT_LT(R(block[size_t(Idx(7, 3, 0, 3))]), R(block[size_t(Idx(7, 0, 0, 0))])) << "straight down darkens most";
  EXPECT_EQ(block[size_t(Idx(7, 3, 1, 3))], white[0]) << "inner texels are not visited";
  // Row 3 is the horizon of a 7-probe, with no downward part, so it stays white like everything
  // above it.
  for (int32_t z = 0; z < 7; ++z)
    for (int32_t y = 3; y < 7; ++y)
      for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(block[size_t(Idx(7, x, y, z))], white[0]) << x << y << z;
}

TEST_F(LProbeCompilerTest, UnsupportedResolutionsWarnOncePerOperation)
{
  kmtest::GLogCapture log;
  std::vector<uint32_t> block(125, 0xABCDEF01);
  const std::vector<uint32_t> before = block;
  const int32_t centre[3] = {0, 0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(_LProbeCompiler::RaytraceLProbe(centre, 13, block.data(), 5, 0, centre, nullptr), -1);
    _LProbeCompiler::ReconstructSpecLProbe(block.data(), 5, 0, 0, centre, 13, 0);
    // The source is announced as a 7-probe although the block holds only 125 texels, so the
    // refusal has to come before anything is read.
    _LProbeCompiler::ReconstructDiffLProbe(block.data(), 5, block.data(), 7, 0, centre, 13);
    _LProbeCompiler::DarkenSpecLProbeBottom(block.data(), 5, 0.0f, 1.0f);
  }
  EXPECT_EQ(block, before);
  for (const char* line :
       {"Warning: _LProbeCompiler::RaytraceLProbe: Cannot raytrace LP with spec_lprobe_res=5\n",
        "Warning: _LProbeCompiler::ReconstructSpecLProbe: Cannot reconstruct spec LP with spec_lprobe_res=5\n",
        "Warning: _LProbeCompiler::ReconstructDiffLProbe: Cannot reconstruct diff LP with diff_lprobe_res=5\n",
        "Warning: _LProbeCompiler::DarkenSpecLProbeBottom: Cannot darken spec LP with specLProbeRes=5\n"})
    EXPECT_EQ(log.Count(line), 1u) << line;
  // A 4-probe is accepted and keeps its inner 2^3 texels.
  std::vector<uint32_t> four(64, 7);
  _LProbeCompiler::ReconstructSpecLProbe(four.data(), 4, 0, 0, centre, 13, 0);
  EXPECT_EQ(four, std::vector<uint32_t>(64, 7));
}

TEST_F(LProbeCompilerTest, CleanupReleasesReferencesAndNeverWrapsACount)
{
  std::vector<_LProbeInstance> instances(30);
  // Starting at 2 makes a missed release (2) and a double one (0) both differ from the expected 1.
  for (_LProbeInstance& i : instances) i.refCount = 2;
  _LProbeInstanceTable table{30, instances.data()};
  SegmLFInfo info;
  info.kind = 8;
  for (int32_t i = 0; i < 27; ++i) info.refs[i] = i;
  info.cells[3] = 1;
  info.payload[2][5] = 9;
  {
    kmtest::GLogCapture log;
    _LProbeCompiler::CleanupSegmLFInfo(table, info);
    EXPECT_EQ(log.Count("CleanupSegmLFInfo"), 0u);
  }
  for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(instances[size_t(i)].refCount, i < 27 ? 1 : 2) << i;
  // A default-constructed record is the reference for the reset state, and the fields dirtied
  // above must match it byte for byte.
  const SegmLFInfo fresh;
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(std::memcmp(info.cells, fresh.cells, sizeof info.cells), 0);
  EXPECT_EQ(std::memcmp(info.refs, fresh.refs, sizeof info.refs), 0);
  EXPECT_EQ(std::memcmp(info.payload, fresh.payload, sizeof info.payload), 0);
  EXPECT_EQ(fresh.cells[0], 0x80);
  EXPECT_EQ(fresh.refs[26], -1);

  // Bad references: the table's count, and a double release of a count at 0.
  struct Case
  {
    uint8_t kind;
    int32_t ref;
  };
  instances[4].refCount = 0;
  kmtest::GLogCapture log;
  // 30 is one past the last instance, 4 has nothing left to release, and -7 is negative without
  // being the -1 that marks an empty slot. Each case writes its reference again because cleanup
  // resets it.
  for (const Case c : {Case{2, 30}, Case{2, 4}, Case{2, -7}}) {
    info.kind = c.kind;
    info.refs[0] = c.ref;
    _LProbeCompiler::CleanupSegmLFInfo(table, info);
    EXPECT_EQ(info.refs[0], -1) << "reset all the same";
  }
  EXPECT_EQ(instances[4].refCount, 0) << "a count at 0 does not wrap to 65535";
  EXPECT_EQ(log.Count("Error: _LProbeCompiler::CleanupSegmLFInfo: Failed "), 1u) << "one line per 100 failures";
}

TEST(KmSaveBitmapPNG, RowZeroIsTheTopAndBytesAreRGBA)
{
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ke-png-" + std::to_string(::getpid()) + ".png")).string();
  Bitmap<ke::Colori> bmp;
  ASSERT_EQ(bmp.Create(3, 2, true, nullptr), 0);
  for (int32_t i = 0; i < 6; ++i) {
    // The bytes are written directly, so the test pins their order in memory without relying on
    // the colour type's constructor.
    uint8_t* p = reinterpret_cast<uint8_t*>(&bmp.data[i]);
    p[0] = uint8_t(10 * i), p[1] = uint8_t(100 + i), p[2] = 200, p[3] = uint8_t(255 - i);
  }
  EXPECT_EQ(KmSaveBitmapPNG(bmp, path.c_str()), 0u);
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels gives RGBA whatever the file stores. Rows come back top first, so pixel
  // 3 reading red 30 shows that the second row was not swapped with the first.
  unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  for (int32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(px[i * 4 + 0], 10 * i);
    EXPECT_EQ(px[i * 4 + 1], 100 + i);
    EXPECT_EQ(px[i * 4 + 2], 200);
    EXPECT_EQ(px[i * 4 + 3], 255 - i);
  }
  stbi_image_free(px);
  // The file has to go now, because the last check expects that saving an empty bitmap to this
  // path creates none.
  std::filesystem::remove(path);
  EXPECT_EQ(KmSavePNG(bmp, (std::filesystem::temp_directory_path() / "no-such-dir-ke" / "x.png").c_str()) != 0, true);
  bmp.Create(0, 0, true, nullptr);
  EXPECT_NE(KmSaveBitmapPNG(bmp, path.c_str()), 0u) << "no pixels";
  EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
