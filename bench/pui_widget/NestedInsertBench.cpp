// A chain of nested panels built one below the other, as a script's AddPanel loop builds
// it: the time of one insertion must not grow with the depth it is made at (a widget takes
// its window from its parent rather than by walking up to it). Items are insertions:
// the per-item time of the long chain against the short one shows whether building is
// linear.
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace ke::ui;

void BM_NestedPanelChain(benchmark::State& st)
{
  const int depth = static_cast<int>(st.range(0));
  for (auto _ : st) {
    auto window = std::make_shared<Window>(nullptr);
    window->mSelf = window;
    Widget* p = window.get();
    for (int i = 0; i < depth; ++i) p = p->AddChild<Panel>();
    if (p->mWindow != window.get()) st.SkipWithError("the deepest panel lost its window");
    st.PauseTiming();
    window->mDestroyed = true;
    window->OnDestroy();
    window.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * depth);
}
BENCHMARK(BM_NestedPanelChain)->Arg(256)->Arg(2048);

} // namespace
