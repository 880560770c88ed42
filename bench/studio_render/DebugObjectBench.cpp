// Filling the debug object to its limit (2000 boxes and 2000 spheres, wire and solid mixed)
// and writing both shapes' instance data, against a memcpy of the same bytes into buffers
// of the same size. The buffers are checked identical first.
#include "Studio/Render/DebugObject.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using ke::studio::DebugObject;

// Builds one reproducible item list and feeds it to the debug object, and to a plain
// reconstruction of the instance streams that the object should produce. That reconstruction
// serves twice: as the reference for the check that runs before the object is timed, and as the
// source of the memcpy benchmark. Both timings therefore cover the same bytes, split into an
// offset stream and a matrix stream for each shape.
struct Item {
  float position[3];
  float size[3];
  TMatrix4<float> matrix;
  bool box, solid;
};

// The first 2000 items are boxes, the rest spheres, and every third index is solid. That gives 667
// solid and 1333 wire items of each shape, interleaved, so the grouping by style is really
// exercised.
std::vector<Item> MakeItems()
{
  std::mt19937 random(5489);
  std::uniform_real_distribution<float> at(-100.0f, 100.0f);
  std::vector<Item> out;
  for (int i = 0; i < 4000; ++i) {
    Item item{{at(random), at(random), at(random)}, {1.0f, 2.0f, 3.0f}, TMatrix4<float>(), i < 2000, (i % 3) == 0};
    // A random value in each matrix makes a swapped pair of matrices visible to the comparison.
    item.matrix.row[3] = {at(random), 0.0f, 0.0f, 1.0f};
    out.push_back(item);
  }
  return out;
}

// Lifetime -1: the next ageing step empties the object again.
void Fill(DebugObject& object, const std::vector<Item>& items)
{
  for (const Item& item : items) {
    if (item.box) object.AddBox(item.position, item.size, item.matrix, -1, item.solid);
    else object.AddSphere(item.position, item.size, item.matrix, -1, item.solid);
  }
  object.WriteInstanceData(DebugObject::kBox);
  object.WriteInstanceData(DebugObject::kSphere);
}

// The instance bytes of one shape in stream order: wire items, then solid ones.
void Expected(const std::vector<Item>& items, bool box, std::vector<float>& offsets, std::vector<TMatrix4<float>>& m)
{
  // The outer pass over solid puts wire items first while each group keeps its input order: items
  // 0 to 4 alone would come out as 1, 2, 4, 0, 3.
  for (bool solid : {false, true})
    for (const Item& item : items) {
      if (item.box != box || item.solid != solid) continue;
      // Position and size are appended together, six floats or 24 bytes an item; the matrix goes
      // to its own stream.
      offsets.insert(offsets.end(), item.position, item.position + 3);
      offsets.insert(offsets.end(), item.size, item.size + 3);
      m.push_back(item.matrix);
    }
}

void CheckSame(const std::vector<Item>& items)
{
  DebugObject object;
  Fill(object, items);
  for (bool box : {true, false}) {
    std::vector<float> offsets;
    std::vector<TMatrix4<float>> matrices;
    Expected(items, box, offsets, matrices);
    const auto shape = box ? DebugObject::kBox : DebugObject::kSphere;
    // The vector comparison covers length as well as values, so a wrong item count is caught
    // before the matrices are compared as raw bytes.
    if (object.InstanceOffsets(shape) != offsets ||
        std::memcmp(object.InstanceMatrices(shape).data(), matrices.data(), matrices.size() * 64) != 0) {
      std::fprintf(stderr, "debug instance data differs\n");
      std::abort();
    }
  }
}

void BM_DebugObjectFillAndWrite(benchmark::State& state)
{
  const std::vector<Item> items = MakeItems();
  CheckSame(items);
  DebugObject object;
  for (auto _ : state) {
    Fill(object, items);
    benchmark::DoNotOptimize(object.InstanceOffsets(DebugObject::kSphere).data());
    // Emptying the object is left out of the timing but must happen in each round, since one Fill
    // already reaches the limit of both shapes.
    state.PauseTiming();
    object.ExpireItems();
    state.ResumeTiming();
  }
  // 24 bytes of offsets and 64 of matrix for 4000 items: 352000 bytes an iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * 4000 * (24 + 64));
}
BENCHMARK(BM_DebugObjectFillAndWrite);

void BM_MemcpySameBytes(benchmark::State& state)
{
  const std::vector<Item> items = MakeItems();
  std::vector<float> offsets[2];
  std::vector<TMatrix4<float>> matrices[2];
  // Index 0 holds the boxes and index 1 the spheres, in all four arrays.
  Expected(items, true, offsets[0], matrices[0]);
  Expected(items, false, offsets[1], matrices[1]);
  std::vector<float> outOffsets[2];
  std::vector<TMatrix4<float>> outMatrices[2];
  for (int s = 0; s < 2; ++s) {
    // Destinations get their full size up front, so the loop times copying and no allocation.
    outOffsets[s].resize(offsets[s].size());
    outMatrices[s].resize(matrices[s].size());
  }
  for (auto _ : state) {
    for (int s = 0; s < 2; ++s) {
      std::memcpy(outOffsets[s].data(), offsets[s].data(), offsets[s].size() * 4);
      std::memcpy(outMatrices[s].data(), matrices[s].data(), matrices[s].size() * 64);
    }
    benchmark::DoNotOptimize(outOffsets[1].data());
    benchmark::DoNotOptimize(outMatrices[1].data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4000 * (24 + 64));
}
BENCHMARK(BM_MemcpySameBytes);

} // namespace
