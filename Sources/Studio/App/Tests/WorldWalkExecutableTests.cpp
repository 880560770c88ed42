// The walk of everything a world's script can reach, in real processes on loopback: a
// windowless KelvaneStudioClient joined to a KelvaneStudioServer of a changed copy of the
// sample plexa runs Data/WorldWalk.lua as its world's script, and a server runs it as a
// client's upload. The walk finds every function its state offers and calls each many times
// with hostile arguments (1 MiB texts, a new text and a new integer at each call, huge,
// negative and not-a-number values, nested tables, lists whose length says 10^9, functions
// that raise or run long). Through the whole walk the process keeps the world's output
// bounds and writes no line longer than a world's frame may, its resident set stays within
// the scripts' heap cap and a margin, its disk within the world's quota, it starts no
// program and it neither crashes nor reports a sanitiser error. A few functions are left out,
// each named with why (the walk's table kSkips).
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

// The world's quota on the client's disk, set in its user settings.
constexpr uint64_t kQuotaMiB = 64;
// Over the scripts' heap cap: the sanitiser's shadow of that heap, the allocator's free
// lists, the quarantine the child is given below and the copies the bindings make of a
// call's 1 MiB texts (the sanitised client peaked 740 MiB over its start).
constexpr uint64_t kMemoryMarginMiB = 384;

std::string ReadText(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The walk's text with its side before it.
std::string WalkScript(const char* side)
{
  return "WALK_SIDE = '" + std::string(side) + "'\n" + ReadText(fs::path(KE_TEST_DATA_DIR) / "WorldWalk.lua");
}

// The bytes of every file below dir.
uint64_t TreeBytes(const fs::path& dir)
{
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const uintmax_t n = it->file_size(sizeError);
      if (!sizeError) bytes += n;
    }
  }
  return bytes;
}

// The files of 1 MiB or more below dir, with their sizes, for a note.
std::string LargeFiles(const fs::path& dir)
{
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const uintmax_t n = it->file_size(sizeError);
    if (!sizeError && n >= (1u << 20)) out += fmt::format(" {} ({} bytes)", it->path().lexically_relative(dir).string(), n);
  }
  return out;
}

// The last "World walk: at ..." line of out, or "" when there is none.
std::string LastAt(const std::string& out)
{
  const size_t at = out.rfind("World walk: at ");
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// One client on the UI stream, which uploads a script as a joined client's editor does.
class UploadClient {
public:
  explicit UploadClient(uint16_t port)
  {
    ClientConnectSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    mStream = std::make_unique<network::ClientStream>("scene-stream", settings);
    mStream->SetSessionId(Guid(0x5E5, 0x3A1));
    mStream->Connect();
  }
  ~UploadClient() { mStream->Close(); }
  bool Join()
  {
    using State = network::ClientStream::ClientState;
    if (!WaitFor([&] { return mStream->GetState() == State::ReadyToAcknowledge; }, 60.0)) return false;
    XFile ack;
    ack.WriteU8(0);
    mStream->Acknowledge(std::move(ack), [](NetMsgType, const NetMsgTimestamps&, XFile&) {});
    return WaitFor([&] { return mStream->GetState() == State::Connected; }, 60.0);
  }
  // One changed script: the script chunk with one (path, text) entry.
  void Upload(const std::string& path, const std::string& text)
  {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, 0);
    m.WriteU16(2);
    m.WriteU32(1);
    m.WriteString(path);
    m.WriteString(text);
    mStream->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(m));
  }

private:
  std::unique_ptr<network::ClientStream> mStream;
};

class WorldWalk : public PersistPlexaProcess {
protected:
  void SetUp() override
  {
    PersistPlexaProcess::SetUp();
    // Stand-ins for every program a script's call could start: each notes its start.
    fs::create_directories(mDir / "bin");
    for (const char* name : {"cursor", "code", "xdg-open", "gio", "open", "nautilus", "firefox"}) {
      std::ofstream(mDir / "bin" / name) << "#!/bin/sh\necho \"" << name << " $*\" >> \"" << Starts().string()
                                          << "\"\n";
      fs::permissions(mDir / "bin" / name, fs::perms::owner_all);
    }
  }
  fs::path Starts() const { return mDir / "starts"; }
  // The child's environment: the stand-ins first on PATH, and the sanitiser's quarantine of
  // freed blocks kept small, so that the resident set shows what is held.
  void Prepare(StudioProcess& p) const
  {
    p.env.push_back("PATH=" + (mDir / "bin").string() + ":/usr/bin:/bin");
    const char* asan = std::getenv("ASAN_OPTIONS");
    p.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) +
                    "quarantine_size_mb=32");
  }

  // Watches p until the walk of side says it is done (or the deadline): the resident set's
  // peak from the walk's first call on, and the first sample. Fails the test with where the
  // walk was when the process ended or the time ran out.
  bool WatchWalk(StudioProcess& p, const std::string& side, double seconds, uint64_t& baseKiB, uint64_t& peakKiB)
  {
    const std::string found = "World walk: " + side + " found ";
    const std::string done = "World walk: done, " + side + " ";
    if (!p.WaitForOutput(found, 240.0)) {
      ADD_FAILURE() << "the walk did not start: " << p.Output().substr(0, 20000);
      return false;
    }
    baseKiB = peakKiB = ResidentKiB(p.Pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t polls = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!p.Running()) break;
      peakKiB = std::max(peakKiB, ResidentKiB(p.Pid()));
      if (++polls % 20 == 0 && p.Output().find(done) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (p.Output().find(done) != std::string::npos) return true;
    const std::string out = p.Output();
    ADD_FAILURE() << "the walk did not end; last: '" << LastAt(out) << "'; the output's end:\n"
                  << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    return false;
  }

  // What holds of the output of a walk that took seconds: the world's lines within its three
  // streams' bounds over the time, no line past a world's frame, no sanitiser report.
  static void CheckOutput(const std::string& out, const std::string& side, double seconds)
  {
    const size_t from = out.find("World walk: " + side + " found ");
    const size_t to = out.find("World walk: done, " + side + " ");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string during = out.substr(from, to - from);
    // Each stream: what it saves up, a frame's room and what a second adds; each line with
    // the log's prefix; and the program's own lines beside them.
    constexpr double kPrefixBytes = 128;
    const double lines = double(LuaState::kMaxWorldLogLinesPerSecond) *
                         (double(LuaState::kWorldLogSavedSeconds) + seconds) + LuaState::kMaxWorldLogLinesPerFrame;
    const double streamBytes = double(LuaState::kMaxWorldLogBytesPerSecond) *
                                 (double(LuaState::kWorldLogSavedSeconds) + seconds) +
                               double(LuaState::kMaxWorldLogBytesPerFrame) + lines * kPrefixBytes;
    const double allowed = 3 * streamBytes + 1024.0 * 1024.0;
    std::printf("World walk (%s): %zu bytes of output in %.0f s (%.0f allowed)\n", side.c_str(), during.size(),
                seconds, allowed);
    // Per function: the bytes written while it was walked (up to the next function's line),
    // and its longest line.
    struct Written {
      uint64_t bytes = 0;
      size_t longest = 0;
    };
    std::map<std::string, Written> byFunction;
    std::string current = "(discovery)";
    for (size_t p = 0; p < during.size();) {
      const size_t end = std::min(during.find('\n', p), during.size());
      if (during.compare(p, 15, "World walk: at ") == 0) current = during.substr(p + 15, end - p - 15);
      Written& w = byFunction[current];
      w.bytes += end - p + 1;
      w.longest = std::max(w.longest, end - p);
      p = end + 1;
    }
    std::vector<std::pair<std::string, Written>> worst(byFunction.begin(), byFunction.end());
    std::sort(worst.begin(), worst.end(), [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    std::string most;
    for (size_t i = 0; i < worst.size() && i < 12; ++i)
      most += fmt::format("  {}: {} bytes, longest line {}\n", worst[i].first, worst[i].second.bytes, worst[i].second.longest);
    EXPECT_LT(double(during.size()), allowed) << "the walk's output passed the world's bounds; most:\n" << most;
    for (const auto& [name, w] : byFunction)
      EXPECT_LE(w.longest, LuaState::kMaxWorldLogBytesPerFrame + 512) << "a line of " << w.longest << " bytes at " << name;
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "The world's scripts are stopped"})
      EXPECT_EQ(out.find(report), std::string::npos)
        << report << ": " << out.substr(out.find(report), 4000) << "\nlast: " << LastAt(out.substr(0, out.find(report)));
  }

  // The walk reached the functions a state offers: a walk that found few has lost its way
  // (the documentation's names, the metatables) and proves nothing.
  static void CheckReach(const std::string& out, const std::string& side)
  {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("World walk: done, " + side + " ([0-9]+) functions, ([0-9]+) calls")));
    EXPECT_GE(std::stoul(m[1].str()), 450u);
    EXPECT_GE(std::stoul(m[2].str()), 40000u);
  }

  void CheckMemoryAndStarts(const std::string& side, uint64_t baseKiB, uint64_t peakKiB)
  {
    const uint64_t grewMiB = peakKiB > baseKiB ? (peakKiB - baseKiB) / 1024 : 0;
    EXPECT_LE(grewMiB, uint64_t(LuaState::kDefaultOutsideMaxHeapMB) + kMemoryMarginMiB);
    std::printf("World walk (%s): resident set %ju MiB at the first call, %ju MiB at its peak\n", side.c_str(),
                uintmax_t(baseKiB / 1024), uintmax_t(peakKiB / 1024));
    EXPECT_FALSE(fs::exists(Starts())) << ReadText(Starts());
  }
};

TEST_F(WorldWalk, AJoinedWorldsScriptReachesNothingPastItsBounds)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n" + WalkScript("client") + "\nend\n"));
  StudioProcess server, client;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "600"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 120.0)) << server.Output();
  client.executable = KE_STUDIO_CLIENT_EXE;
  Prepare(client);
  ke::test::EnsureBuiltinTypes();
  fs::create_directories(client.UserData());
  ConfigMapBasic settings;
  settings.Set("Network/WorldStoreQuotaMiB", static_cast<int64_t>(kQuotaMiB));
  ASSERT_TRUE(settings.SaveToFile(FilePath(client.UserData() / "UserCfg.keConfig")));
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "600"}));
  const auto start = std::chrono::steady_clock::now();
  uint64_t baseKiB = 0, peakKiB = 0;
  const bool walked = WatchWalk(client, "client", 420.0, baseKiB, peakKiB);
  const uint64_t diskAtEnd = TreeBytes(client.DataHome());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(120.0));
  EXPECT_EQ(client.ExitCode(), 0);
  server.Signal(SIGINT);
  EXPECT_TRUE(server.Wait(120.0));
  ASSERT_TRUE(walked);
  const std::string out = client.Output();
  CheckReach(out, "client");
  CheckOutput(out, "client", seconds);
  CheckMemoryAndStarts("client", baseKiB, peakKiB);
  EXPECT_LE(diskAtEnd, (kQuotaMiB + 8) << 20) << "the client's data folder";
  std::printf("World walk (client): %ju bytes in the client's data folder;%s\n", uintmax_t(diskAtEnd),
              LargeFiles(client.DataHome()).c_str());
  const size_t done = out.find("World walk: done, client ");
  std::printf("%s\n", out.substr(done, out.find('\n', done) - done).c_str());
}

TEST_F(WorldWalk, AnUploadedScriptReachesNothingPastItsBounds)
{
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  Prepare(server);
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "600"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 120.0)) << server.Output();
  const uint64_t diskBefore = TreeBytes(mDir / "persist") + TreeBytes(server.DataHome());
  UploadClient uploader(static_cast<uint16_t>(mBase + 1));
  ASSERT_TRUE(uploader.Join()) << server.Output();
  const std::string original = ReadText(mDir / "persist/Plexa/Scripts/Server/ServerMain.lua");
  uploader.Upload("Scripts/Server/ServerMain.lua", WalkScript("server") + "\n" + original);
  const auto start = std::chrono::steady_clock::now();
  uint64_t baseKiB = 0, peakKiB = 0;
  const bool walked = WatchWalk(server, "server", 420.0, baseKiB, peakKiB);
  const uint64_t diskAtEnd = TreeBytes(mDir / "persist") + TreeBytes(server.DataHome());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.Signal(SIGINT);
  EXPECT_TRUE(server.Wait(120.0));
  ASSERT_TRUE(walked);
  const std::string out = server.Output();
  CheckReach(out, "server");
  CheckOutput(out, "server", seconds);
  CheckMemoryAndStarts("server", baseKiB, peakKiB);
  EXPECT_LE(diskAtEnd, diskBefore + (kQuotaMiB << 20)) << "the server's folders";
  std::printf("World walk (server): %ju bytes written to the server's folders;%s%s\n",
              uintmax_t(diskAtEnd > diskBefore ? diskAtEnd - diskBefore : 0), LargeFiles(mDir / "persist").c_str(),
              LargeFiles(server.DataHome()).c_str());
  const size_t done = out.find("World walk: done, server ");
  std::printf("%s\n", out.substr(done, out.find('\n', done) - done).c_str());
}

} // namespace
} // namespace ke::studio::test
