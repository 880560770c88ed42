// What a hostile client's floods cost the server's frame thread: one sync message of tiny
// shader translation requests (the answers it leaves queued, and its peer dropped); the
// macro count of a doubling chain of 21 levels, refused before anything compiles; and
// LuaScripts messages of 256 new empty scripts each, timed per message as the source grows.
#include "Studio/Server/Server.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Render/Backend/Common/ShaderExpansion.h"
#include "Scene/SceneTypeRegistration.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

// The checks stay active in every build type, because they use abort and not assert. A failed
// check ends the whole process, so no timing is reported from a broken setup.
void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

class FloodShell final : public ShellServices {
public:
  FilePath appData;
  FilePath GetAppDataFolder() const override { return appData; }
};

// Setup shared by two of the benchmarks here. It registers itself in process-wide state (the asset
// sources and the shell services), so two of them must not be alive at the same time.
struct FloodServer {
  std::string root;
  FloodShell shell;
  std::unique_ptr<Server> server;
  FloodServer()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      // The once_flag covers this fixture alone. The lookup covers a process where other code has
      // registered the types already; the whole block is then skipped, InstallAssetServices
      // included.
      if (KETypeGetIdByName("LuaFile") == KETYPE_LuaFile) return;
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
      InstallAssetServices();
    });
    std::string tmpl = (fs::temp_directory_path() / "ke-bench-flood-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root is copied from tmpl after the call.
    Require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    fs::create_directories(root + "/Plexa/Scripts");
    shell.appData = FilePath(root);
    // Hands out the address of a member, so the fixture must stay where it was built until the
    // destructor takes the pointer back.
    SetShellServices(&shell);
    Require(Assets::Get().AddSource(root + "/Plexa", "Plexa-Server", false, true, true, false) != nullptr, "source");
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(root + "/Plexa"), FilePath(root + "/ScriptSys"));
  }
  // Tears down in reverse: the server goes before the sources it works on, and the folder last.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~FloodServer()
  {
    server.reset();
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The second field of statm counts resident pages, so 2560 pages of 4096 bytes give 10 MiB. An
// unreadable file gives 0.
uint64_t ResidentBytes()
{
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// One 11 MiB bulk sync message of 30-byte requests, as the attacker writes it.
void BM_ShaderRequestFloodMessage(benchmark::State& state)
{
  FloodServer f;
  XFile body;
  body.WriteU16(AssetSync::kVersion);
  body.WriteU64(0);
  body.WriteU64(0);
  uint32_t count = 0;
  // Stops at the first size of 11534336 bytes or more. With the 18 header bytes and 30 bytes a
  // request, that is 384478 requests. The ids run from 1, so count ends as their number.
  while (body.data.size() < (11u << 20)) {
    body.WriteU8(AssetSync::ShaderTranslationRequest);
    body.WriteU64(++count);
    body.WriteString("s");
    body.WriteString("v");
    body.WriteString("f");
  }
  XFile chunk;
  chunk.WriteU16(UIBufferChunk::AssetSync);
  chunk.WriteBytes(body.data);
  uint64_t id = 100;
  size_t queued = 0;
  uint64_t grown = 0;
  for (auto _ : state) {
    // A new client id, from 101 up, gives each iteration a context of its own, so the answers
    // counted below come from one message.
    auto context = f.server->CreateClientContext(++id, "View");
    const uint64_t before = ResidentBytes();
    XFile in(chunk.data.data(), chunk.data.size());
    uint16_t type = 0;
    bool changed = false;
    context->ReceiveMessage(in, type, changed);
    grown = ResidentBytes() - std::min(ResidentBytes(), before);
    // Overwritten by each iteration, so the counters show the last one.
    queued = context->GetAssetSync().mShaderAnswers.size();
    state.PauseTiming();
    f.server->RemoveClient(id, "bench");
    state.ResumeTiming();
  }
  state.counters["requests"] = count;
  state.counters["answers_queued"] = static_cast<double>(queued);
  state.counters["resident_growth_MiB"] = static_cast<double>(grown) / 1048576.0;
}

void BM_DoublingChainCount(benchmark::State& state)
{
  std::string text = "#version 450\n#define A0 x\n";
  // A1 is two x, A2 four, and A21 2^21 = 2097152, from a text of only 24 lines.
  for (int i = 1; i <= 21; ++i)
    text += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  text += "void main() { float x = 0.0; A21; }\n";
  bool over = false;
  for (auto _ : state) over = render::CountShaderExpansion(text).Over();
  Require(over, "the chain is over its limit");
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Messages of 256 new empty scripts: the time of the last of state.range(0) messages.
void BM_NewScriptMessages(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that it can be torn down while the timer is paused.
    auto f = std::make_unique<FloodServer>();
    auto context = f->server->CreateClientContext(7, "Edit");
    state.ResumeTiming();
    for (int64_t m = 0; m < state.range(0); ++m) {
      XFile in;
      in.WriteU16(UIBufferChunk::LuaScripts);
      in.WriteU32(256);
      for (int i = 0; i < 256; ++i) {
        // M and S numbers make every path new: the second message starts at Scripts/M1/S0.lua.
        in.WriteString("Scripts/M" + std::to_string(m) + "/S" + std::to_string(i) + ".lua");
        in.WriteString("");
      }
      uint16_t type = 0;
      bool changed = false;
      context->ReceiveMessage(in, type, changed);
    }
    state.PauseTiming();
    // Flushed while the folder still exists, since the reset below deletes it.
    SidecarWriter::Get().Flush();
    f.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(state.range(0) * 256);
}

} // namespace

BENCHMARK(BM_ShaderRequestFloodMessage)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoublingChainCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewScriptMessages)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);
