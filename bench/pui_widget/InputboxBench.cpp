// The Inputbox's number text paths against the plain standard conversions, over the same
// 100,000 values (uniform in -10,000..10,000, fixed seed):
// - FormatFloat(x, -1) (fixed, 4 decimals, trailing zeros dropped) against std::to_chars
//   with the same precision into a stack buffer, trimmed the same way;
// - ParseText of a Float box (the text object's text already set, so the loop times the
//   reading, the stored fields and the change notification) against std::from_chars of
//   the same texts.
// Each pair first checks that both sides give the same strings (or the same numbers).
#include "PUI/UIText.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr size_t kCount = 100000;

const std::vector<double>& Values()
{
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> d(-10000.0, 10000.0);
    std::vector<double> v(kCount);
    for (double& x : v) x = d(rng);
    return v;
  }();
  return values;
}

const std::vector<std::string>& Texts()
{
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.reserve(kCount);
    for (double x : Values()) t.push_back(FormatFloat(x, -1));
    return t;
  }();
  return texts;
}

std::string PeerFormat(double x)
{
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  char* end = r.ptr;
  while (end > buf && end[-1] == '0') --end;
  if (end > buf && end[-1] == '.') --end;
  return std::string(buf, end);
}

double PeerParse(const std::string& s)
{
  double v = 0.0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void Fail(const char* what)
{
  std::fprintf(stderr, "InputboxBench: %s\n", what);
  std::abort();
}

struct BoxFixture
{
  std::shared_ptr<Window> window = std::make_shared<Window>();
  Inputbox* box = nullptr;
  BoxFixture()
  {
    window->mSelf = window;
    box = window->AddChild<Inputbox>();
    box->SetInputType(static_cast<uint8_t>(UIInputType::Float));
  }
  ~BoxFixture()
  {
    window->mDestroyed = true;
    window->OnDestroy();
  }
  double Parse(const std::string& s)
  {
    box->mFrame.text->text = s;
    box->ParseText();
    return box->floatValue;
  }
};

void CheckFormat()
{
  static const bool checked = [] {
    for (double x : Values())
      if (FormatFloat(x, -1) != PeerFormat(x)) Fail("FormatFloat and to_chars disagree");
    return true;
  }();
  (void)checked;
}

void CheckParse(BoxFixture& f)
{
  for (const std::string& s : Texts())
    if (f.Parse(s) != PeerParse(s)) Fail("ParseText and from_chars disagree");
}

void BM_FormatFloat(benchmark::State& state)
{
  CheckFormat();
  size_t bytes = 0;
  for (auto _ : state)
    for (double x : Values()) {
      std::string s = FormatFloat(x, -1);
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FormatFloat)->Unit(benchmark::kMillisecond);

void BM_FormatFloatPeerToChars(benchmark::State& state)
{
  CheckFormat();
  size_t bytes = 0;
  for (auto _ : state)
    for (double x : Values()) {
      std::string s = PeerFormat(x);
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FormatFloatPeerToChars)->Unit(benchmark::kMillisecond);

void BM_ParseText(benchmark::State& state)
{
  BoxFixture f;
  CheckParse(f);
  double sum = 0.0;
  for (auto _ : state)
    for (const std::string& s : Texts()) sum += f.Parse(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

void BM_ParseTextPeerFromChars(benchmark::State& state)
{
  double sum = 0.0;
  for (auto _ : state)
    for (const std::string& s : Texts()) sum += PeerParse(s);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ParseTextPeerFromChars)->Unit(benchmark::kMillisecond);

} // namespace
