// The client object against plain work doing the same, both in this binary:
// - joining: ke::studio::Client::Connect until both streams are ready (the connect task on
//   the long-task pool, the two handshakes under one session id) against two TCP server
//   ends on loopback, versus two plain TCP connects that each send the same handshake
//   bytes and read the same answer bytes back from a plain socket server;
// - building: BuildUIMessage with 500 changed scripts (each read through the asset
//   database) versus appending the same 500 path and text pairs to one string, and versus
//   reading the same 500 files with std::ifstream and appending them (the file reads' share).
// Each side checks its result (both streams ready; the same bytes) before its numbers count.
#include "Client.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Text/CommandLine.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpServer.h"
#include "Studio/Client/Common/ShellServices.h"
#include "BenchSetup.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

using bench::Require;

// The folder is made on the first call and stays the same afterwards, so the shell and the
// benchmarks that write files all work under one path.
fs::path TempFolder()
{
  static const fs::path dir = bench::MakeTempFolder("ke_client_bench");
  return dir;
}

// The client runs beside two server ends of this process and takes their ports.
class BenchShell final : public ShellServices {
public:
  FilePath GetAppDataFolder() const override { return FilePath(TempFolder() / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(TempFolder() / "user"); }
  bool HostsServer() const override { return true; }
  bool UsesLocalServerPorts() const override { return true; }
  // Returns false while either port is still 0, so a client only learns of the in-process server
  // once both ends have been entered below.
  bool GetInProcessServerPorts(uint16_t& voxel, uint16_t& ui) const override
  {
    voxel = voxelPort;
    ui = uiPort;
    return voxelPort && uiPort;
  }
  uint16_t voxelPort = 0, uiPort = 0;
};

// Every benchmark that needs a client or its folders calls this first. The shell is static, so the
// pointer handed to SetShellServices stays valid after the benchmark returns.
BenchShell& Shell()
{
  static BenchShell shell;
  SetShellServices(&shell);
  return shell;
}

// Callers read the port from the returned end with GetPort. A failed Create aborts the run, so the
// result is not null.
std::unique_ptr<network::TcpServer> MakeEnd(const char* name, uint32_t version)
{
  network::TcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  auto end = network::TcpServer::Create(name, version, 0, true, {64, 0}, nullptr, false, nullptr, options);
  Require(end != nullptr, "no server end");
  return end;
}

// --- plain sockets ----------------------------------------------------------------------

int Listen(uint16_t& port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname below
  // then tells which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  // getsockname reads n as the room available before it writes the real length, so it must be set
  // first.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectTo(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "plain connect");
  // With Nagle's algorithm on, a small write could be held back until earlier data is
  // acknowledged, and that delay would show up in the join time.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Everything the peer sends until it pauses for the given time.
std::string ReadUntilQuiet(int fd, int quietMs)
{
  std::string bytes;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // The wait starts afresh after each piece, so quietMs limits the gap between pieces and not the
  // whole read. When the peer stays open the call costs at least one full gap, which is why it is
  // used in Capture and not in a timed loop.
  while (::poll(&p, 1, quietMs) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, size_t(n));
  }
  return bytes;
}

bool SendAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the process.
    const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return false;
    done += size_t(k);
  }
  return true;
}

bool RecvExactly(int fd, std::string& out, size_t n)
{
  // The string gets its full size up front. After a failure it still has n bytes, the rest of them
  // zero, so the return value must be checked before the content is used.
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t k = ::recv(fd, out.data() + done, n - done, 0);
    if (k <= 0) return false;
    done += size_t(k);
  }
  return true;
}

// The handshake one stream sends and the answer its server end gives, taken once.
struct Exchange {
  std::string handshake, answer;
};

// Works in two halves. A real ClientStream first connects to a plain listener that only records
// what it sends; those bytes are then replayed to a real server end and its reply is recorded. The
// plain benchmark can so exchange the same bytes without either class.
Exchange Capture(const char* name, uint32_t version, bool voxel)
{
  uint16_t port = 0;
  const int listener = Listen(port);
  ClientConnectSettings settings = voxel ? ClientConnectSettings(ClientConnectSettings::VoxelStream{}) : ClientConnectSettings();
  settings.host = "127.0.0.1";
  settings.port = port;
  network::ClientStream stream(name, settings);
  stream.SetTicket(GetDevelopmentTicket());
  stream.SetSessionId(Guid(0xB, 2));
  stream.Connect();
  // The kernel can complete a connection to a listening socket before accept is called, so
  // connecting and accepting can follow each other on one thread.
  const int accepted = ::accept(listener, nullptr, nullptr);
  Exchange e;
  e.handshake = ReadUntilQuiet(accepted, 200);
  ::close(accepted);
  stream.Close();
  ::close(listener);
  auto end = MakeEnd(name, version);
  const int fd = ConnectTo(end->GetPort());
  Require(SendAll(fd, e.handshake), "handshake not sent");
  e.answer = ReadUntilQuiet(fd, 200);
  ::close(fd);
  // An empty answer would make the plain side's check pass without reading anything, since
  // RecvExactly for 0 bytes succeeds at once.
  Require(!e.handshake.empty() && !e.answer.empty(), "no handshake captured");
  return e;
}

// --- joining ----------------------------------------------------------------------------

void BM_Join_ClientBothStreamsReady(benchmark::State& state)
{
  BenchShell& shell = Shell();
  // The names and versions of both ends must match those given to Capture in the plain benchmark,
  // or the two sides would compare different handshakes.
  auto voxelEnd = MakeEnd("voxel-stream", 41);
  auto uiEnd = MakeEnd("scene-stream", 97);
  shell.voxelPort = voxelEnd->GetPort();
  shell.uiPort = uiEnd->GetPort();
  // Declared after the two ends, so it is destroyed before them.
  Client client;
  uint64_t joined = 0;
  for (auto _ : state) {
    client.Connect();
    while (!client.IsConnected()) std::this_thread::yield();
    ++joined;
    state.PauseTiming();
    // Leaving is not part of a join, so it is not timed. Waiting for the connect tasks keeps work
    // of this round from running into the next Connect.
    client.ResetConnectionState("");
    client.GetConnectTasks().Wait();
    state.ResumeTiming();
  }
  Require(joined == uint64_t(state.iterations()), "client: a join did not reach both streams ready");
}
// Part of the join runs on other threads, so wall time is measured; the CPU time of this thread
// alone would miss it.
BENCHMARK(BM_Join_ClientBothStreamsReady)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Join_PlainConnectsAndOneExchange(benchmark::State& state)
{
  Shell();
  const Exchange voxel = Capture("voxel-stream", 41, true);
  const Exchange ui = Capture("scene-stream", 97, false);
  uint16_t voxelPort = 0, uiPort = 0;
  const int voxelListener = Listen(voxelPort), uiListener = Listen(uiPort);
  std::atomic<bool> stop{false};
  // The plain server: per connection, read the handshake and answer it.
  const auto serve = [&stop](int listener, const Exchange& e) {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      // accept blocks, so stop can only be noticed once a connection arrives; the benchmark makes
      // one last connection per listener for that purpose.
      if (c < 0 || stop) {
        if (c >= 0) ::close(c);
        return;
      }
      std::string got;
      // A wrong or short handshake gets no answer, only a close. The client's read then fails and
      // the round is not counted as matched.
      if (RecvExactly(c, got, e.handshake.size()) && got == e.handshake) SendAll(c, e.answer);
      ::close(c);
    }
  };
  // std::thread copies its arguments; std::cref passes the captured exchange by reference instead.
  // Both exchanges outlive the threads, which are joined below.
  std::thread voxelServer(serve, voxelListener, std::cref(voxel));
  std::thread uiServer(serve, uiListener, std::cref(ui));
  uint64_t matched = 0;
  for (auto _ : state) {
    const int a = ConnectTo(voxelPort), b = ConnectTo(uiPort);
    std::string gotA, gotB;
    // Both handshakes go out before either answer is read, so the two servers can work at the same
    // time.
    const bool ok = SendAll(a, voxel.handshake) && SendAll(b, ui.handshake) &&
                    RecvExactly(a, gotA, voxel.answer.size()) && RecvExactly(b, gotB, ui.answer.size());
    matched += ok && gotA == voxel.answer && gotB == ui.answer;
    ::close(a);
    ::close(b);
  }
  // Must come before the two waking connections. Otherwise a server could take its one as an
  // ordinary client, return to accept and never end, and join would hang.
  stop = true;
  ::close(ConnectTo(voxelPort));
  ::close(ConnectTo(uiPort));
  // The listeners are closed only after both threads have ended, so no thread calls accept on a
  // closed descriptor.
  voxelServer.join();
  uiServer.join();
  ::close(voxelListener);
  ::close(uiListener);
  Require(matched == uint64_t(state.iterations()), "plain: an answer differs from the server end's");
}
BENCHMARK(BM_Join_PlainConnectsAndOneExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- building ---------------------------------------------------------------------------

constexpr int kScripts = 500;

// The text depends on i alone, so the checks can make it again instead of keeping a copy. For i =
// 3 the line numbered 2 reads "local v2 = 6".
std::string ScriptText(int i)
{
  std::string text = "-- script " + std::to_string(i) + "\n";
  for (int line = 0; line < 40; ++line) text += "local v" + std::to_string(line) + " = " + std::to_string(i * line) + "\n";
  return text;
}

std::string ScriptPath(int i) { return "Scripts/S" + std::to_string(i) + ".lua"; }

void BM_Build_UIMessage500Scripts(benchmark::State& state)
{
  Shell();
  Client client;
  client.SetClientPermission(1);
  fs::create_directories(fs::path(client.GetPlexaFolder().ToString()) / "Scripts");
  for (int i = 0; i < kScripts; ++i)
    std::ofstream(fs::path(client.GetPlexaFolder().ToString()) / ScriptPath(i), std::ios::binary) << ScriptText(i);
  // As in a session: the changed scripts are assets of the client's plexa source.
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  Require(source != nullptr, "no plexa source");
  // Init runs again with the source's own settings now that the files are on disk; the next line
  // checks that it finds the first of them.
  source->Init(source->mRootFolder, source->mName, source->mReadAssetList, source->mWriteSidecars);
  Require(source->FindAssetByRelPath(ScriptPath(0)) != nullptr, "the plexa source misses the scripts");
  size_t bytes = 0;
  XFile message;
  for (auto _ : state) {
    state.PauseTiming();
    // All 500 paths are entered again for each round, outside the timed part, so every build has
    // the same work.
    for (int i = 0; i < kScripts; ++i) client.GetOutbox().AddChangedScriptFile(ScriptPath(i));
    state.ResumeTiming();
    Require(client.BuildUIMessage(message), "no message");
    bytes += message.data.size();
    benchmark::DoNotOptimize(message.data.data());
  }
  // The message holds every path and text, in path order.
  message.readPos = kMessagePrefixSize;
  size_t pairs = 0;
  ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
    if (type != UIBufferChunk::LuaScripts) return;
    // Field 0 is not part of a pair; paths sit at odd places and each text follows its path. The
    // bound f + 1 keeps a path without a text from being read past the end.
    for (size_t f = 1; f + 1 < fields.size(); f += 2) {
      const std::string& path = std::get<std::string>(fields[f]);
      // "Scripts/S" is 9 characters long, so "Scripts/S12.lua" leaves "12.lua", and stoi stops at
      // the dot and gives 12.
      const int i = std::stoi(path.substr(9));
      Require(std::get<std::string>(fields[f + 1]) == ScriptText(i), "client: a script text differs");
      ++pairs;
    }
  });
  // The comparison above only runs for scripts that are present, so the count is what catches
  // absent ones.
  Require(pairs == size_t(kScripts), "client: scripts missing from the message");
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Build_UIMessage500Scripts)->Unit(benchmark::kMicrosecond);

void BM_Build_ConcatenateSameTexts(benchmark::State& state)
{
  std::vector<std::pair<std::string, std::string>> scripts;
  for (int i = 0; i < kScripts; ++i) scripts.emplace_back(ScriptPath(i), ScriptText(i));
  // Sorted as text, not by number: "Scripts/S10.lua" comes before "Scripts/S2.lua".
  std::sort(scripts.begin(), scripts.end());
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& [path, text] : scripts) {
      out += path;
      out += text;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  size_t expected = 0;
  for (const auto& [path, text] : scripts) expected += path.size() + text.size();
  Require(out.size() == expected, "plain: the concatenation lost bytes");
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Build_ConcatenateSameTexts)->Unit(benchmark::kMicrosecond);

void BM_Build_ReadAndConcatenateSameFiles(benchmark::State& state)
{
  Shell();
  // The files are written here again, so this benchmark also works when a filter runs it alone.
  const fs::path plexa = TempFolder() / "user/Plexa-Client";
  fs::create_directories(plexa / "Scripts");
  std::vector<std::string> paths;
  for (int i = 0; i < kScripts; ++i) {
    paths.push_back(ScriptPath(i));
    std::ofstream(plexa / ScriptPath(i), std::ios::binary) << ScriptText(i);
  }
  std::sort(paths.begin(), paths.end());
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& path : paths) {
      // One sized read per file.
      std::ifstream in(plexa / path, std::ios::binary | std::ios::ate);
      // The stream was opened at its end, so the position is the file's size; it then goes back to
      // the start for the read.
      const size_t size = size_t(in.tellg());
      in.seekg(0);
      out += path;
      const size_t at = out.size();
      // Growing the string first lets the file be read straight into its place behind the path,
      // with no buffer in between.
      out.resize(at + size);
      in.read(out.data() + at, std::streamsize(size));
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  size_t expected = 0;
  // The expected length comes from the generators, not from the disk, so a file cut short would
  // show.
  for (int i = 0; i < kScripts; ++i) expected += ScriptPath(i).size() + ScriptText(i).size();
  Require(out.size() == expected, "plain: the files read differ from those written");
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Build_ReadAndConcatenateSameFiles)->Unit(benchmark::kMicrosecond);

} // namespace
