// What one call of Log or warn costs when a script hands it many long arguments (each a
// reference to one 64 KiB string), in a world's state (a client's, joined to a world over
// the network) and in the program's own: the joined text is bounded before it is made, so the time goes with the
// argument count, not with the count times the size. Peak RSS is reported per run (run one
// benchmark a process to read it, with ASAN_OPTIONS=quarantine_size_mb=0 in a sanitised build,
// whose quarantine keeps freed blocks). Before the bound, 4,000 arguments (256 MiB joined)
// took 381 ms and 569 MiB in the sanitised build.
#include "Core/File/FilePath.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct OutputFixture
{
  std::string root;
  ke::LuaState state{false, nullptr};
  explicit OutputFixture(bool world, int64_t args)
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
    std::ofstream(root + "/errorHandler.lua") << "function __callSafely(f, ...) return f(...) end\n";
    state.OpenLua(ke::FilePath(root), ke::FilePath(root));
    state.InitLua();
    ke::ProgramSettings::SetScriptsAreAWorlds(world);
    if (world) state.LimitAllCodeAsOutside(0, 0);
    state.DoScript("warn('@on') s = string.rep('x', 64 * 1024) t = {} for i = 1, " + std::to_string(args) +
                   " do t[i] = s end");
  }
  ~OutputFixture()
  {
    state.CloseLua();
    ke::ProgramSettings::SetScriptsAreAWorlds(false);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Standard error and the log's standard output go nowhere while the calls run.
struct Silenced
{
  int err = -1;
  Silenced()
  {
    std::fflush(stderr);
    err = ::dup(2);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      ::dup2(::fileno(null), 2);
      std::fclose(null);
    }
  }
  ~Silenced()
  {
    std::fflush(stderr);
    if (err >= 0) ::dup2(err, 2);
    if (err >= 0) ::close(err);
  }
};

double PeakRssMiB()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void RunJoin(benchmark::State& st, bool world, const char* call)
{
  OutputFixture f(world, st.range(0));
  const Silenced quiet;
  const std::string code = std::string(call) + "(table.unpack(t))";
  ke::Time& clock = ke::Time::Get();
  for (auto _ : st) {
    // A new frame a minute later: a world's line has its whole room each time.
    clock.BeginFrameAt(clock.mLastFrameTime + 60.0);
    clock.EndFrame();
    std::string error;
    f.state.DoScript(code, error);
    if (!error.empty()) st.SkipWithError(error.c_str());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_WarnJoin_World(benchmark::State& st) { RunJoin(st, true, "warn"); }
void BM_WarnJoin_Own(benchmark::State& st) { RunJoin(st, false, "warn"); }
void BM_LogJoin_World(benchmark::State& st) { RunJoin(st, true, "Log"); }
void BM_LogJoin_Own(benchmark::State& st) { RunJoin(st, false, "Log"); }

} // namespace

BENCHMARK(BM_WarnJoin_World)->Arg(1000)->Arg(4000)->Arg(150000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarnJoin_Own)->Arg(1000)->Arg(4000)->Arg(150000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogJoin_World)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogJoin_Own)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
