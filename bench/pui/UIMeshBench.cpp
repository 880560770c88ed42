// The command list against plain containers doing the same work:
// - AddDraw merging of 100,000 quads over 50 texture changes vs the same merge written on a
//   plain std::vector (no command-list object, no texture references);
// - interning 1,000 distinct rounded clip records (the linear search) vs std::unordered_map
//   keyed by the records' floats.
// Each pair first checks that both sides give the same command list or the same indices.
#include "PUI/UIMesh.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using ke::ui::UIClipRecord;
using ke::ui::UIDrawCommand;
using ke::ui::UIMesh;

// Measures two UIMesh operations, merging draws and interning clip records, each beside a version
// on standard containers. Textures() and Clips() build the input once and hand the same lists to
// both sides, so pointers and indices can be compared directly. Each benchmark runs its check
// before the timed loop, and a mismatch aborts the process. Containers live outside the loops and
// are cleared at the start of each pass.
constexpr uint32_t kQuads = 100000;
constexpr uint32_t kTextureRuns = 50;
constexpr int kClips = 1000;

const std::vector<std::shared_ptr<ke::render::Texture>>& Textures()
{
  // Only the addresses matter: fifty bytes give fifty distinct pointers. No texture lives there,
  // so they must never be dereferenced.
  static std::array<char, kTextureRuns> storage{};
  // Every list entry shares ownership of this int while pointing into the storage. Copies
  // therefore do real reference counting, and releasing the last one frees the int, not a texture.
  static const auto owner = std::make_shared<int>(0);
  static const auto list = [] {
    std::vector<std::shared_ptr<ke::render::Texture>> v;
    for (uint32_t i = 0; i < kTextureRuns; ++i)
      v.emplace_back(owner, reinterpret_cast<ke::render::Texture*>(storage.data() + i));
    return v;
  }();
  return list;
}

// Each texture covers 2,000 quads: quad 1999 gives 0, quad 2000 gives 1 and quad 99999 gives 49.
// Keep kQuads a multiple of kTextureRuns, since a remainder could push the last quads past the end
// of the list.
uint32_t TextureOf(uint32_t quad) { return quad / (kQuads / kTextureRuns); }

void BuildOurs(UIMesh& mesh)
{
  mesh.Clear();
  const auto& textures = Textures();
  for (uint32_t q = 0; q < kQuads; ++q) mesh.AddDraw(textures[TextureOf(q)], q * 6, 6, 0, 0);
}

// Each texture run yields one texture command and one draw that grows by 6 indices per quad. The
// second run's draw starts at index 12000 and ends with a count of 12000.
void BuildPlain(std::vector<UIDrawCommand>& commands)
{
  commands.clear();
  const auto& textures = Textures();
  ke::render::Texture* current = nullptr;
  for (uint32_t q = 0; q < kQuads; ++q) {
    ke::render::Texture* t = textures[TextureOf(q)].get();
    // Quads arrive in order and their index ranges touch, so growing the last draw needs no test
    // of where it ends.
    if (!commands.empty() && t == current && commands.back().kind == UIDrawCommand::kDraw) {
      commands.back().indexCount += 6;
      continue;
    }
    if (commands.empty() || t != current) {
      UIDrawCommand c;
      c.kind = UIDrawCommand::kTexture;
      c.texture = t;
      commands.push_back(c);
      current = t;
    }
    // The kind stays at its default, which has to be kDraw for the next quad to merge into this
    // command.
    UIDrawCommand d;
    d.firstIndex = q * 6;
    d.indexCount = 6;
    commands.push_back(d);
  }
}

bool SameCommands(const std::vector<UIDrawCommand>& a, const std::vector<UIDrawCommand>& b)
{
  if (a.size() != b.size()) return false;
  // The plain side never sets distanceField or clipIndex, so AddDraw's two zero arguments must
  // produce the same values as a default command.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].texture != b[i].texture || a[i].firstIndex != b[i].firstIndex ||
        a[i].indexCount != b[i].indexCount || a[i].distanceField != b[i].distanceField ||
        a[i].clipIndex != b[i].clipIndex)
      return false;
  return true;
}

void CheckMergeAgrees()
{
  UIMesh mesh;
  BuildOurs(mesh);
  std::vector<UIDrawCommand> plain;
  BuildPlain(plain);
  // The size test, 100 commands for 50 runs, catches the case where both sides agree but neither
  // merges.
  if (!SameCommands(mesh.commands, plain) || plain.size() != 2 * kTextureRuns) {
    std::fprintf(stderr, "AddDraw benchmark: the two command lists differ\n");
    std::abort();
  }
}

void BM_AddDrawMerge_UIMesh(benchmark::State& state)
{
  CheckMergeAgrees();
  UIMesh mesh;
  for (auto _ : state) {
    BuildOurs(mesh);
    benchmark::DoNotOptimize(mesh.commands.data());
  }
  state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(BM_AddDrawMerge_UIMesh);

void BM_AddDrawMerge_PlainVector(benchmark::State& state)
{
  CheckMergeAgrees();
  std::vector<UIDrawCommand> commands;
  for (auto _ : state) {
    BuildPlain(commands);
    benchmark::DoNotOptimize(commands.data());
  }
  state.SetItemsProcessed(state.iterations() * kQuads);
}
BENCHMARK(BM_AddDrawMerge_PlainVector);

// 1,000 distinct records of one to four rounded shapes; every tenth with a transform.
const std::vector<UIClipRecord>& Clips()
{
  static const auto list = [] {
    std::vector<UIClipRecord> v(kClips);
    for (int i = 0; i < kClips; ++i) {
      UIClipRecord& r = v[i];
      r.count = 1 + i % 4;
      for (int k = 0; k < r.count; ++k) {
        // The x of the bounds is the record's number, which alone makes every record distinct.
        r.shapes[k].bounds = {float(i), float(k), 50.0f, 20.0f};
        r.shapes[k].radii = {4.0f, 4.0f, 4.0f, 4.0f};
        r.shapes[k].radii2 = r.shapes[k].radii;
      }
      if (i % 10 == 0) {
        r.hasTransform = true;
        r.transform = TMatrix4<float>();
      }
    }
    return v;
  }();
  return list;
}

// The record's compared floats as a key: count, shapes in use, the transform when set.
std::string KeyOf(const UIClipRecord& r)
{
  std::string key;
  key.append(reinterpret_cast<const char*>(&r.count), sizeof(r.count));
  key.push_back(r.hasTransform ? 1 : 0);
  // Only the shapes in use enter the key, so leftovers in unused slots cannot split equal records.
  // The comparison is by bytes, which means 0.0 and -0.0 would count as different.
  key.append(reinterpret_cast<const char*>(r.shapes.data()), sizeof(r.shapes[0]) * r.count);
  if (r.hasTransform) key.append(reinterpret_cast<const char*>(&r.transform), sizeof(r.transform));
  return key;
}

// One try_emplace both searches and inserts. A new record takes the current number and advances
// it; a known one returns its stored number and leaves the counter alone.
uint16_t InternPlain(std::unordered_map<std::string, uint16_t>& table, uint16_t& next, const UIClipRecord& r)
{
  const auto [it, added] = table.try_emplace(KeyOf(r), next);
  if (added) ++next;
  return it->second;
}

void CheckInternAgrees()
{
  UIMesh mesh;
  std::unordered_map<std::string, uint16_t> table;
  // Numbering starts at 1, so a fresh mesh must also return 1 for its first record or the check
  // aborts.
  uint16_t next = 1;
  for (const UIClipRecord& r : Clips())
    if (mesh.InternClipRecord(r) != InternPlain(table, next, r)) {
      std::fprintf(stderr, "interning benchmark: the two indices differ\n");
      std::abort();
    }
}

void BM_InternClips_UIMesh(benchmark::State& state)
{
  CheckInternAgrees();
  UIMesh mesh;
  for (auto _ : state) {
    mesh.Clear();
    for (const UIClipRecord& r : Clips()) benchmark::DoNotOptimize(mesh.InternClipRecord(r));
  }
  state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_InternClips_UIMesh);

void BM_InternClips_UnorderedMap(benchmark::State& state)
{
  CheckInternAgrees();
  std::unordered_map<std::string, uint16_t> table;
  for (auto _ : state) {
    table.clear();
    // Restarts with the emptied table, so each pass inserts all records anew as 1 to 1000. Carried
    // over between passes, the 16-bit counter would wrap during the 66th.
    uint16_t next = 1;
    for (const UIClipRecord& r : Clips()) benchmark::DoNotOptimize(InternPlain(table, next, r));
  }
  state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_InternClips_UnorderedMap);

} // namespace
