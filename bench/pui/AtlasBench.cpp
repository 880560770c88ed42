// Glyph lookup by name over the test atlas (Sources/PUI/Tests/Data/TestAtlas.keatlas):
// Atlas::FindGlyph against a plain std::unordered_map from name to glyph built from the
// same glyphs. Both must find the same glyph for every name before timing.
#include "Core/XNode.h"
#include "PUI/Atlas.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

// Times finding glyphs by name in two structures filled from one parsed atlas. Get() builds the
// single Lookup on first use, outside the timed loops, and its constructor aborts the process if
// the two sides differ. Both benchmarks then walk the same list of names.
struct Lookup
{
  Atlas atlas;
  std::unordered_map<std::string, UIGlyph*> plain;
  std::vector<std::string> names;

  Lookup()
  {
    std::ifstream in(KE_SOURCE_ROOT "/Sources/PUI/Tests/Data/TestAtlas.keatlas", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    XNode node;
    if (!XNode::LoadXMLFileStr(node, text, "TestAtlas.keatlas")) std::abort();
    XNode* root = node.FindTypedRoot("Atlas");
    atlas.Serialize(root ? *root : node.GetRoot());
    // The map borrows pointers owned by the atlas, so the atlas must keep its glyphs unchanged.
    // For a repeated name emplace keeps the first glyph.
    for (const auto& g : atlas.glyphs) plain.emplace(g->name, g.get());
    for (const auto& g : atlas.glyphs) names.push_back(g->name);
    // Adds a name not taken from the glyph list; if neither side knows it, both must give null.
    names.push_back("missing");
    for (const std::string& n : names) {
      auto it = plain.find(n);
      if (atlas.FindGlyph(n) != (it == plain.end() ? nullptr : it->second)) {
        std::fprintf(stderr, "lookups disagree on %s\n", n.c_str());
        std::abort();
      }
    }
    // Without this, an atlas that parsed to nothing would pass, as only the extra name would be
    // compared.
    if (atlas.glyphs.size() != 9) std::abort();
  }
};

Lookup& Get()
{
  static Lookup l;
  return l;
}

void BM_AtlasFindGlyph(benchmark::State& state)
{
  Lookup& l = Get();
  for (auto _ : state)
    for (const std::string& n : l.names) benchmark::DoNotOptimize(l.atlas.FindGlyph(n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * l.names.size()));
}
BENCHMARK(BM_AtlasFindGlyph);

void BM_UnorderedMapFind(benchmark::State& state)
{
  Lookup& l = Get();
  for (auto _ : state)
    for (const std::string& n : l.names) {
      auto it = l.plain.find(n);
      benchmark::DoNotOptimize(it == l.plain.end() ? nullptr : it->second);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * l.names.size()));
}
BENCHMARK(BM_UnorderedMapFind);

} // namespace
