// Building the draw list of a window of 500 Buttons and 500 Checkboxes (half of them
// switches) and turning it into the UI mesh's 44-byte vertices, as the mesh object does,
// against the peer: a plain loop writing the same vertices and indices into vectors from a
// prepared table of quads. The window is laid out once; both keep their memory between
// iterations; both sides' vertices and indices are compared before anything is timed.
#include "PUI/UIEnums.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIShader.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/UIHost.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kEach = 500;

const UIGlyph* FindGlyph(const std::string& name)
{
  static std::map<std::string, UIGlyph> glyphs;
  auto [it, made] = glyphs.try_emplace(name);
  if (made) {
    it->second.name = name;
    it->second.size = {16, 16};
    it->second.texCoords = {0.0f, 0.0f, 0.25f, 0.25f};
    it->second.innerTexCoords = {0.015625f, 0.015625f, 0.234375f, 0.234375f};
  }
  return &it->second;
}

struct Mesh
{
  std::vector<UIVertex> vertices;
  std::vector<uint32_t> indices;
  bool operator==(const Mesh& o) const
  {
    return vertices.size() == o.vertices.size() && indices == o.indices &&
           std::memcmp(vertices.data(), o.vertices.data(), vertices.size() * sizeof(UIVertex)) == 0;
  }
};

// The mesh object's gathering of a list's arrays into vertices.
void Gather(const DrawList& d, Mesh& m)
{
  const size_t n = d.positions.size();
  m.vertices.resize(n);
  auto at = [](const std::vector<uint32_t>& s, size_t i) { return i < s.size() ? s[i] : 0u; };
  for (size_t i = 0; i < n; ++i) {
    UIVertex& v = m.vertices[i];
    v.position = d.positions[i];
    v.texCoord = i < d.texCoords.size() ? d.texCoords[i] : Vec2f{};
    v.color = at(d.colors, i);
    v.color1 = at(d.params[0], i);
    v.data0 = at(d.params[1], i);
    v.data1 = at(d.params[2], i);
    v.data2 = at(d.params[3], i);
    v.data4 = at(d.params[4], i);
    v.data3 = at(d.corners, i);
  }
  m.indices.assign(d.indices.begin(), d.indices.end());
}

// A manager that makes up any glyph and redraws every window each frame.
struct DrawHost : DefaultUIHost
{
  bool IsManager() const override { return true; }
  const UIGlyph* FindGlyph(const std::string& name) const override { return ::FindGlyph(name); }
  bool AlwaysRedraw() const override { return true; }
};

struct Scene
{
  DrawHost host;
  std::shared_ptr<Window> window;
  LayoutContext ctx = LayoutContext::ForScreen(1920.0f, 8000.0f);

  Scene()
  {
    InstallUIHost(&host);
    ctx.alwaysRedraw = true;
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->enableShadow = false;
    window->SetHeader(false);
    window->mFrame.SetPosAndType(Vec2f(40.0f, 30.0f), UIPosType::Fixed);
    window->mFrame.SetSize(Vec2f(1800.0f, 7000.0f), UISizeType::Units, UISizeType::Units);
    for (int i = 0; i < kEach; ++i) {
      Button* b = window->AddChild<Button>();
      b->mFrame.SetSize(Vec2f(60.0f, 30.0f), UISizeType::Units, UISizeType::Units);
      b->SetButtonType(static_cast<uint8_t>(1 + i % 6));
      if (i % 2) b->SetIcon("gear");
      Checkbox* c = window->AddChild<Checkbox>();
      c->SetCheckboxType(static_cast<uint8_t>(i % 2));
      c->SetChecked(i % 3 == 0);
      c->SetEndLine(i % 10 == 9); // rows of ten pairs
    }
    LayoutWindows(ctx, {window.get()});
    window->BuildDrawList();
  }
  ~Scene()
  {
    window->mDestroyed = true;
    window->OnDestroy();
    RemoveUIHost(&host);
  }
};

// The peer's table: one rectangle, texture rectangle, colour and parameter set per quad.
struct PlainQuad
{
  Vec2f p[4], uv[4];
  uint32_t color[4], corner[4];
  uint32_t params[DrawList::kParamArrays];
};

std::vector<PlainQuad> TableOf(const Mesh& m)
{
  std::vector<PlainQuad> out;
  for (size_t q = 0; q + 3 < m.vertices.size(); q += 4) {
    PlainQuad t{};
    for (int k = 0; k < 4; ++k) {
      const UIVertex& v = m.vertices[q + k];
      t.p[k] = v.position;
      t.uv[k] = v.texCoord;
      t.color[k] = v.color;
      t.corner[k] = v.data3;
    }
    const UIVertex& v = m.vertices[q];
    t.params[0] = v.color1;
    t.params[1] = v.data0;
    t.params[2] = v.data1;
    t.params[3] = v.data2;
    t.params[4] = v.data4;
    out.push_back(t);
  }
  return out;
}

// The order of a quad's indices as the draw list writes them.
std::array<uint32_t, 6> QuadOrder(const Mesh& m)
{
  std::array<uint32_t, 6> o{};
  for (int k = 0; k < 6; ++k) o[k] = m.indices[k];
  return o;
}

void PlainEmit(const std::vector<PlainQuad>& table, const std::array<uint32_t, 6>& order, Mesh& m)
{
  m.vertices.clear();
  m.indices.clear();
  for (const PlainQuad& q : table) {
    const uint32_t base = static_cast<uint32_t>(m.vertices.size());
    for (uint32_t k : order) m.indices.push_back(base + k);
    for (int k = 0; k < 4; ++k) {
      UIVertex v;
      v.position = q.p[k];
      v.texCoord = q.uv[k];
      v.color = q.color[k];
      v.color1 = q.params[0];
      v.data0 = q.params[1];
      v.data1 = q.params[2];
      v.data2 = q.params[3];
      v.data4 = q.params[4];
      v.data3 = q.corner[k];
      m.vertices.push_back(v);
    }
  }
}

// Both sides once, compared, before either is timed.
const char* Check(const Mesh& ours, const std::vector<PlainQuad>& table, const std::array<uint32_t, 6>& order)
{
  if (ours.vertices.size() < 2u * kEach * 4u) return "too few quads";
  if (ours.indices.size() != ours.vertices.size() / 4 * 6) return "not one index run per quad";
  Mesh plain;
  PlainEmit(table, order, plain);
  return plain == ours ? nullptr : "the plain loop's vertices differ";
}

void BM_PressWidgetsDrawList(benchmark::State& st)
{
  Scene s;
  Mesh ours;
  Gather(*s.window->drawList, ours);
  const std::vector<PlainQuad> table = TableOf(ours);
  const std::array<uint32_t, 6> order = QuadOrder(ours);
  if (const char* e = Check(ours, table, order)) return st.SkipWithError(e);
  for (auto _ : st) {
    s.window->BuildDrawList();
    Gather(*s.window->drawList, ours);
    benchmark::DoNotOptimize(ours.vertices.data());
  }
  if (Check(ours, table, order)) return st.SkipWithError("the list changed while timed");
  st.counters["quads"] = static_cast<double>(table.size());
}
BENCHMARK(BM_PressWidgetsDrawList)->Unit(benchmark::kMicrosecond);

void BM_PlainVertexLoop(benchmark::State& st)
{
  Scene s;
  Mesh ours;
  Gather(*s.window->drawList, ours);
  const std::vector<PlainQuad> table = TableOf(ours);
  const std::array<uint32_t, 6> order = QuadOrder(ours);
  if (const char* e = Check(ours, table, order)) return st.SkipWithError(e);
  Mesh plain;
  for (auto _ : st) {
    PlainEmit(table, order, plain);
    benchmark::DoNotOptimize(plain.vertices.data());
  }
  if (!(plain == ours)) return st.SkipWithError("the plain loop's vertices differ");
  st.counters["quads"] = static_cast<double>(table.size());
}
BENCHMARK(BM_PlainVertexLoop)->Unit(benchmark::kMicrosecond);

} // namespace
