// LayoutWindows over four windows holding 1,000 and 10,000 panels in all, a full layout
// each iteration (alwaysRedraw), reported as time per widget: it should stay flat as the
// tree grows ten times. Each window holds rows (a ByContent panel ending its line) of nine
// 20 × 10 panels, margins and padding zero, so every rectangle is known before timing.
#include "PUI/UIEnums.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/UILayout.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kWindows = 4;
constexpr int kLeaves = 9; // a row is its panel and nine leaves: ten widgets
constexpr float kLeafW = 20.0f, kLeafH = 10.0f;

void Flatten(Widget& w)
{
  w.mFrame.SetMarginOverride(Vec2f(0.0f, 0.0f));
  w.mFrame.SetPaddingOverride(Vec2f(0.0f, 0.0f));
}

struct Windows
{
  struct Built
  {
    std::shared_ptr<Window> window;
    std::vector<Panel*> rows;
    std::vector<Panel*> leaves;
  };
  std::vector<Built> built;
  std::vector<Window*> list;
  LayoutContext ctx = LayoutContext::ForScreen(1920.0f, 4000.0f);

  explicit Windows(int widgets)
  {
    ctx.alwaysRedraw = true;
    const int rows = widgets / kWindows / (kLeaves + 1);
    for (int k = 0; k < kWindows; ++k) {
      Built b;
      b.window = std::make_shared<Window>();
      b.window->mSelf = b.window;
      b.window->mFrame.SetPosAndType(Pos(k), UIPosType::Fixed);
      for (int r = 0; r < rows; ++r) {
        Panel* row = b.window->AddChild<Panel>();
        Flatten(*row);
        row->mFrame.SetSize(Vec2f(0.0f, 0.0f), UISizeType::ByContent, UISizeType::ByContent);
        row->mFrame.SetEndLine(true);
        b.rows.push_back(row);
        for (int i = 0; i < kLeaves; ++i) {
          Panel* leaf = row->AddChild<Panel>();
          Flatten(*leaf);
          leaf->mFrame.SetSize(Vec2f(kLeafW, kLeafH), UISizeType::Units, UISizeType::Units);
          b.leaves.push_back(leaf);
        }
      }
      list.push_back(b.window.get());
      built.push_back(std::move(b));
    }
  }
  ~Windows()
  {
    for (Built& b : built) {
      b.window->mDestroyed = true;
      b.window->OnDestroy();
    }
  }
  static Vec2f Pos(int k) { return Vec2f(40.0f + 450.0f * static_cast<float>(k), 30.0f); }

  // The first rectangle off its expected place; empty when all are where they belong.
  std::string Check() const
  {
    using R = std::array<float, 4>;
    for (size_t k = 0; k < built.size(); ++k) {
      const Built& b = built[k];
      const R& win = b.window->mFrame.rect;
      const Vec2f at = Pos(static_cast<int>(k));
      if (win[0] != at.x || win[1] != at.y) return "window " + std::to_string(k) + " is not at its position";
      const R& first = b.rows.front()->mFrame.rect;
      for (size_t r = 0; r < b.rows.size(); ++r) {
        const float y = first[1] + kLeafH * static_cast<float>(r);
        const R want{first[0], y, first[0] + kLeafW * kLeaves, y + kLeafH};
        if (b.rows[r]->mFrame.rect != want) return "row " + std::to_string(r) + " of window " + std::to_string(k);
        for (int i = 0; i < kLeaves; ++i) {
          const float x = first[0] + kLeafW * static_cast<float>(i);
          const R leaf{x, y, x + kLeafW, y + kLeafH};
          if (b.leaves[r * kLeaves + static_cast<size_t>(i)]->mFrame.rect != leaf)
            return "leaf " + std::to_string(i) + " of row " + std::to_string(r) + " of window " + std::to_string(k);
        }
      }
      // The window holds its rows below the header, and grows with them.
      const R& last = b.rows.back()->mFrame.rect;
      if (first[0] < win[0] || first[1] <= win[1] || first[2] > win[2] || last[3] > win[3])
        return "window " + std::to_string(k) + " does not hold its rows";
    }
    return "";
  }
};

void BM_LayoutWindows(benchmark::State& st)
{
  const int widgets = static_cast<int>(st.range(0));
  Windows w(widgets);
  // Twice: a repeated layout must land on the same rectangles as the first.
  for (int pass = 0; pass < 2; ++pass) {
    LayoutWindows(w.ctx, w.list);
    if (std::string e = w.Check(); !e.empty()) return st.SkipWithError(("misplaced: " + e).c_str());
  }
  for (auto _ : st) {
    LayoutWindows(w.ctx, w.list);
    benchmark::ClobberMemory();
  }
  if (!w.Check().empty()) return st.SkipWithError("the layout moved while timed");
  st.SetItemsProcessed(st.iterations() * widgets);
  st.counters["s/widget"] = benchmark::Counter(
      widgets, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LayoutWindows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
