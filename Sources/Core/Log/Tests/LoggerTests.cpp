#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/EngineLibraryHooks.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/LogFiles.h"
#include "Core/Log/LogRedaction.h"
#include "Core/Log/Logger.h"
#include "Core/Log/LoggerImpl.h"
#include "Core/Tests/AgedFile.h"
#include "km_t/KmLogSink.h"
#include "km_t/TLogStream.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

namespace ke {
namespace {

// A stand-in crash reporter that records what reaches it.
struct FakeReporter {
  static inline std::mutex sMutex;
  static inline std::vector<std::pair<std::string, std::string>> sCrumbs; // (levelName, message)
  static inline std::vector<std::pair<int, std::string>> sEvents;
  static inline std::vector<std::pair<std::string, std::string>> sTags;

  static bool SetTag(std::string_view k, std::string_view v)
  {
    std::lock_guard lock(sMutex);
    sTags.emplace_back(k, v);
    return true;
  }
  static bool Crumb(std::string_view m, std::string_view level)
  {
    // The reporter logs while it handles a message; the sink must drop that.
    KE_LOG_INFO("reporter diagnostic");
    std::lock_guard lock(sMutex);
    sCrumbs.emplace_back(level, m);
    return true;
  }
  static std::string Capture(int level, std::string_view m, bool)
  {
    std::lock_guard lock(sMutex);
    sEvents.emplace_back(level, m);
    return "1234";
  }
  static void Clear()
  {
    sCrumbs.clear();
    sEvents.clear();
    sTags.clear();
  }
};
const crashrpt::ForwardingTarget kFake{FakeReporter::SetTag, FakeReporter::Crumb, FakeReporter::Capture};

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override { mFirst = KELog::GetNewestEntryIndex(); }
  void TearDown() override
  {
    crashrpt::SetForwardingTarget(nullptr);
    ShutdownLogger();
  }
  std::vector<std::string> Entries() const
  {
    std::vector<std::string> out;
    for (const auto& e : KELog::GetEntriesSince(mFirst)) out.push_back(e.msg);
    return out;
  }
  uint64_t mFirst = 0;
};

TEST_F(LoggerTest, NothingBeforeInitOrAfterShutdown)
{
  SetLogLevel(5); // no logger yet: no effect, no failure
  EXPECT_FALSE(LogLevelEnabled(0));
  KE_LOG_ERROR("dropped {}", 1);
  EXPECT_TRUE(Entries().empty());
  ASSERT_TRUE(InitLogger("studio", 4, false, 1));
  EXPECT_TRUE(LogLevelEnabled(4));
  EXPECT_FALSE(LogLevelEnabled(5));
  ShutdownLogger();
  KE_LOG_ERROR("dropped {}", 2);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(GetLogger(), nullptr);
}

TEST_F(LoggerTest, LevelsAndLineLayout)
{
  ASSERT_TRUE(InitLogger("studio", 6, false, 1));
  KE_LOG_CRITICAL("off");
  EXPECT_TRUE(Entries().empty());
  SetLogLevel(2);
  KE_LOG_INFO("too low");
  KE_LOG_WARN("shown {}", 7);
  SetLogLevel(9);
  KE_LOG_CRITICAL("off again");
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  // [date time.ms] [name] [level] [file:line] message, without the line end.
  EXPECT_TRUE(entries[0].find("] [studio] [warning] [LoggerTests.cpp:") != std::string::npos) << entries[0];
  EXPECT_TRUE(entries[0].ends_with("] shown 7")) << entries[0];
}

TEST_F(LoggerTest, DuplicatesAreCountedOnce)
{
  ASSERT_TRUE(InitLogger("studio", 5, false, 1));
  for (int i = 0; i < 10; ++i) KE_LOG_INFO("same line");
  KE_LOG_INFO("different");
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].ends_with("same line"));
  EXPECT_TRUE(entries[1].ends_with("Skipped 9 duplicate messages..")) << entries[1];
  EXPECT_TRUE(entries[2].ends_with("different"));
}

TEST_F(LoggerTest, StdoutSinkOnlyWhenAsked)
{
  for (bool withStdout : {false, true}) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(InitLogger("studio", 5, withStdout, 1));
    KE_LOG_INFO("to stdout? {}", withStdout);
    FlushLogger();
    ShutdownLogger();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("to stdout?") != std::string::npos, withStdout) << out;
  }
}

TEST_F(LoggerTest, CriticalReachesEverySink)
{
  FakeReporter::Clear();
  ASSERT_TRUE(InitLogger("studio", 5, false, 1));
  KE_LOG_WARN("before reporting");
  EXPECT_TRUE(FakeReporter::sCrumbs.empty()); // forwarding is off until a reporter is installed
  crashrpt::SetForwardingTarget(&kFake);
  KE_LOG_DEBUG("debug line");
  KE_LOG_CRITICAL("fatal thing");
  const auto errors = KELog::GetRecentErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.front().ends_with("fatal thing"));
  ASSERT_EQ(FakeReporter::sCrumbs.size(), 2u); // the reporter's own diagnostics were dropped
  EXPECT_EQ(FakeReporter::sCrumbs[0].first, "debug");
  EXPECT_EQ(FakeReporter::sCrumbs[1].first, "fatal");
  ASSERT_EQ(FakeReporter::sEvents.size(), 1u);
  EXPECT_EQ(FakeReporter::sEvents[0].first, 3);
  EXPECT_NE(FakeReporter::sEvents[0].second.find("fatal thing"), std::string::npos);
}

TEST_F(LoggerTest, ForwardingOffAndLevelNames)
{
  EXPECT_FALSE(crashrpt::AddBreadcrumb(0, "x"));
  EXPECT_FALSE(crashrpt::AddLevelMessage(3, "x"));
  EXPECT_FALSE(crashrpt::SetKeyValue("k", "v"));
  FakeReporter::Clear();
  crashrpt::SetForwardingTarget(&kFake);
  EXPECT_FALSE(crashrpt::SetKeyValue("", "v"));
  EXPECT_FALSE(crashrpt::SetKeyValue("k", ""));
  EXPECT_FALSE(crashrpt::SetKeyValue(nullptr, "v"));
  EXPECT_TRUE(crashrpt::SetKeyValue("branch", "main"));
  EXPECT_TRUE(crashrpt::SetKeyValue("connection_ticket", "T-123"));
  EXPECT_TRUE(crashrpt::AddBreadcrumb(7, "m"));
  EXPECT_EQ(FakeReporter::sCrumbs.back().first, "info");
  ASSERT_EQ(FakeReporter::sTags.size(), 2u);
  EXPECT_EQ(FakeReporter::sTags[1].second, "***");
  const std::pair<int, const char*> names[] = {{-1, "debug"}, {0, "info"}, {1, "warning"},
                                               {2, "error"},  {3, "fatal"}, {99, "info"}};
  for (const auto& [level, name] : names) EXPECT_STREQ(crashrpt::LevelName(level), name);
  crashrpt::SetForwardingTarget(nullptr);
  EXPECT_FALSE(crashrpt::AddBreadcrumb(0, "after close"));
}

TEST(LogRedaction, SecretsNeverReachTheText)
{
  const std::pair<const char*, const char*> cases[] = {
    {"cmd: -connection_ticket abc123 -width 800", "cmd: -connection_ticket *** -width 800"},
    {"cmd: --connection-ticket=abc123", "cmd: --connection-ticket=***"},
    {"cmd: -connection_ticket \"a b c\" -x", "cmd: -connection_ticket \"***\" -x"},
    {"cmd: -connection_ticket -fullscreen", "cmd: -connection_ticket -fullscreen"},
    {"{\"refresh_token\":\"eyJ.abc\",\"expires_in\":300}", "{\"refresh_token\":\"***\",\"expires_in\":300}"},
    {"X-Internal-Api-Key: k3y", "X-Internal-Api-Key: ***"},
    {"Authorization: Bearer eyJhbGci", "Authorization: Bearer ***"},
    {"sent Bearer abc.def to host", "sent Bearer *** to host"},
    {"GET /v1?token=abc&page=2", "GET /v1?token=***&page=2"},
    {"password = hunter2", "password = ***"},
    {"Token refresh failed", "Token refresh failed"},
    {"width=800 ticketing=no", "width=800 ticketing=no"},
    {"{\"sessionToken\":\"s3ss\",\"userId\":7}", "{\"sessionToken\":\"***\",\"userId\":7}"},
    {"connectionTicket=abc123 mode=vr", "connectionTicket=*** mode=vr"},
    {"-connectionTicket abc123", "-connectionTicket ***"},
    {"apiKey: k3y", "apiKey: ***"},
    {"oauth2AccessToken=t0k", "oauth2AccessToken=***"},
    {"sortKey=name maxTokens=5", "sortKey=name maxTokens=5"},
    {"fetch https://user:pass@host/plexa", "fetch https://***@host/plexa"},
    {"git clone https://ghp_abc@github.com/o/r.git", "git clone https://***@github.com/o/r.git"},
    {"\"wss://a:b@10.0.0.1:9000\" refused", "\"wss://***@10.0.0.1:9000\" refused"},
    {"https://host/path?mail=a@b.com", "https://host/path?mail=a@b.com"},
    {"see https://host:8080/x and ftp://@host", "see https://host:8080/x and ftp://@host"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    RedactSecrets(text);
    EXPECT_EQ(text, out) << in;
  }
  EXPECT_TRUE(IsSecretName("NB_PLATFORM_INTERNAL_API_KEY"));
  EXPECT_TRUE(IsSecretName("connection-ticket"));
  EXPECT_FALSE(IsSecretName("sort_key"));
  EXPECT_TRUE(IsSecretName("sessionToken"));
  EXPECT_TRUE(IsSecretName("XInternalApiKey"));
  EXPECT_FALSE(IsSecretName(std::string(60, 'a') + "Tokenizer"));
  EXPECT_TRUE(IsSecretName(std::string(60, 'a') + "RefreshToken"));
}

// The engine library's lines reach the logger only once it is installed as
// their sink, and then pass its level and redaction like any other.
TEST_F(LoggerTest, EngineLibraryLinesGoThroughTheLogger)
{
  ASSERT_TRUE(InitLogger("studio", 3, false, 1));
  KmSetLogSink(nullptr);
  KmLog("Sources/km_t/X", 1, "X::F", KmLogLevel::Error, "before {}", 1);
  EXPECT_TRUE(Entries().empty());
  InstallEngineLibraryHooks();
  KmLog("Sources/km_t/X", 2, "X::F", KmLogLevel::Debug, "below the level {}", 2);
  KmLog("Sources/km_t/X", 3, "X::F", KmLogLevel::Warn, "X::F: page lost, api_key={}", "k3y");
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("[warning] [X:3] X::F: page lost, api_key=***"), std::string::npos) << entries[0];
}

// The older layers' text stream reaches the logger once per whole line, at the level
// its text opens with, so the log file holds what they say.
TEST_F(LoggerTest, TextStreamLinesReachTheLoggerAtTheirLevel)
{
  ASSERT_TRUE(InitLogger("studio", 3, false, 1));
  const TLogConsoleWriter before = gLog.mConsoleWriter;
  RouteEngineLibraryTextStream();
  gLog << "Err";
  EXPECT_TRUE(Entries().empty()); // half a line waits for its end
  gLog << "or: _HUSet::SaveToFile: failed " << int32_t(7) << "\nWarning: two\nTSizedAllocator: done\n";
  gLog << "   \n";
  gLog.mConsoleWriter = before;
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].find("[error] Error: _HUSet::SaveToFile: failed 7"), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("[warning] Warning: two"), std::string::npos) << entries[1];
  EXPECT_NE(entries[2].find("[info] TSizedAllocator: done"), std::string::npos) << entries[2];

  const struct {
    const char* line;
    CoreMessageLevel level;
  } kCases[] = {
    {"Error: x", CoreMessageLevel::Error},     {"  ERROR: x", CoreMessageLevel::Error},
    {"WARN: x", CoreMessageLevel::Warn},       {"Warning: x", CoreMessageLevel::Warn},
    {"Fatal: x", CoreMessageLevel::Critical},  {"x: Error", CoreMessageLevel::Info},
    {"", CoreMessageLevel::Info},
  };
  for (const auto& c : kCases) EXPECT_EQ(EngineLibraryLineLevel(c.line), c.level) << c.line;
}

// The engine text stream's lines and the log calls reach the log as they come: an event
// an engine library says both ways, side by side, is two lines (the duplicate filter
// compares whole lines, and the two differ in their source).
TEST_F(LoggerTest, TextStreamLinesAndLogCallsAreEachLogged)
{
  ASSERT_TRUE(InitLogger("studio", 3, false, 1));
  InstallEngineLibraryHooks();
  const TLogConsoleWriter before = gLog.mConsoleWriter;
  RouteEngineLibraryTextStream();
  gLog << "Warning: R::Scan: entity 1 has no box -> skipping!\n";
  KmLog("Sources/kmRendScene/R", 7, "R::Scan", KmLogLevel::Warn, "R::Scan: entity {} has no box -> skipping", 1);
  KE_LOG_ERROR("R::Chunks: gchunk(s) not serialized!");
  gLog << "Error: R::Chunks: gchunk(s) not serialized!\n";
  gLog.mConsoleWriter = before;
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries[0].find("[warning] Warning: R::Scan: entity 1 has no box -> skipping!"), std::string::npos)
    << entries[0];
  EXPECT_NE(entries[1].find("[warning] [R:7] R::Scan: entity 1 has no box -> skipping"), std::string::npos)
    << entries[1];
  EXPECT_NE(entries[2].find("[error] [LoggerTests.cpp:"), std::string::npos) << entries[2];
  EXPECT_NE(entries[3].find("[error] Error: R::Chunks: gchunk(s) not serialized!"), std::string::npos) << entries[3];
}

TEST_F(LoggerTest, LoggedCommandLineIsRedacted)
{
  ASSERT_TRUE(InitLogger("studio", 5, false, 1));
  KE_LOG_INFO("Command line: {}", "-server-ip 10.0.0.1 -connection_ticket SECRET42");
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].find("SECRET42"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("10.0.0.1"), std::string::npos);
}

class LogFileTest : public LoggerTest {
protected:
  void SetUp() override
  {
    LoggerTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_log_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override
  {
    LoggerTest::TearDown();
    std::filesystem::remove_all(mDir);
  }
  std::filesystem::path mDir;
};

TEST_F(LogFileTest, AddsFileWithFoldersAndRotates)
{
  EXPECT_FALSE(AddLogFileSink(mDir / "nologger.log")); // no logger yet
  ASSERT_TRUE(InitLogger("studio", 5, false, 1));
  const auto first = mDir / "Logs/deep/Studio 2026-01-01 00-00-00.log";
  std::filesystem::create_directories(first.parent_path());
  std::ofstream(first) << "previous run\n";
  const size_t before = GetLogFiles().size();

  ASSERT_TRUE(AddLogFileSink(first));
  EXPECT_EQ(std::filesystem::file_size(first), 0u); // the old file was rotated away on opening
  EXPECT_TRUE(std::filesystem::exists(mDir / "Logs/deep/Studio 2026-01-01 00-00-00.1.log"));

  // The file sits before the crash breadcrumbs in the chain.
  const auto& sinks = GetLogSinkSet()->sinks();
  ASSERT_GE(sinks.size(), 2u);
  EXPECT_NE(dynamic_cast<CrashBreadcrumbSink*>(sinks.back().get()), nullptr);

  KE_LOG_ERROR("into the file"); // error level flushes
  std::ifstream in(first);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with("into the file")) << line;

  const auto second = mDir / "Other/Client.log";
  ASSERT_TRUE(AddLogFileSink(second));
  const auto files = GetLogFiles();
  ASSERT_EQ(files.size(), before + 2);
  EXPECT_EQ(files[before], first.string());
  EXPECT_EQ(files[before + 1], second.string());

  // Rotation at 16 MiB: lines of 1 MiB each.
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 17; ++i) KE_LOG_INFO("{}{}", i, mib);
  FlushLogger();
  EXPECT_LE(std::filesystem::file_size(second), kLogFileMaxSize);
  EXPECT_TRUE(std::filesystem::exists(mDir / "Other/Client.1.log"));

  std::ofstream(mDir / "blocker") << "a file where a folder should be";
  EXPECT_FALSE(AddLogFileSink(mDir / "blocker/x.log"));
  EXPECT_EQ(GetLogFiles().size(), before + 2);
}

// Every session adds its log file and none removes the others: before a session opens its
// file the folder keeps the newest of its kind only, by count and by size, and nothing else.
TEST_F(LogFileTest, ASessionPrunesTheOldestLogsOfItsKind)
{
  namespace fs = std::filesystem;
  const fs::path folder = mDir / "Logs";
  fs::create_directories(folder);
  auto make = [&](const std::string& name, int ageSeconds, uintmax_t bytes) {
    test::MakeAgedFile(folder / name, ageSeconds, bytes);
  };
  // 30 sessions of the client, one with its rotated copy; the studio's and other files.
  for (int i = 0; i < 30; ++i) make(fmt::format("Client 2026-01-01 00-{:02}-00.log", i), 6000 - 60 * i, 10);
  make("Client 2026-01-01 00-29-00.1.log", 4290, 10);
  make("Studio 2026-01-01 00-00-00.log", 9000, 10);
  make("Client notes.txt", 9000, 10);
  EXPECT_EQ(PruneSessionLogs(folder, "Client"), 31u - (kLogFilesKeptPerKind - 1));
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(fs::exists(folder / fmt::format("Client 2026-01-01 00-{:02}-00.log", i)), i >= 30 - 18) << i;
  EXPECT_TRUE(fs::exists(folder / "Client 2026-01-01 00-29-00.1.log"));
  EXPECT_TRUE(fs::exists(folder / "Studio 2026-01-01 00-00-00.log"));
  EXPECT_TRUE(fs::exists(folder / "Client notes.txt"));
  EXPECT_EQ(PruneSessionLogs(folder, "Client"), 0u);
  // By size: two full sessions' files leave room for the rest only past the newest.
  const size_t big = (kLogFolderMaxBytes - 2 * kLogFileMaxSize) / 2 + 1;
  make("Server 2026-01-02 00-00-00.log", 3, big);
  make("Server 2026-01-02 00-01-00.log", 2, big);
  make("Server 2026-01-02 00-02-00.log", 1, 10);
  EXPECT_EQ(PruneSessionLogs(folder, "Server"), 1u);
  EXPECT_FALSE(fs::exists(folder / "Server 2026-01-02 00-00-00.log"));
  EXPECT_TRUE(fs::exists(folder / "Server 2026-01-02 00-01-00.log"));
  // A newer file past the size bound takes the older ones with it, however small.
  const size_t over = kLogFolderMaxBytes - 2 * kLogFileMaxSize;
  make("Studio 2026-01-03 00-00-00.log", 3, 10);
  make("Studio 2026-01-03 00-01-00.log", 2, over);
  make("Studio 2026-01-03 00-02-00.log", 1, 10);
  EXPECT_EQ(PruneSessionLogs(folder, "Studio"), 3u);
  EXPECT_TRUE(fs::exists(folder / "Studio 2026-01-03 00-02-00.log"));
}

// What the engine library says at exit, after the logger has gone (the allocators'
// leak reports), still ends up in the run's log file.
TEST_F(LogFileTest, TextStreamLinesAfterShutdownReachTheLogFile)
{
  ASSERT_TRUE(InitLogger("studio", 3, false, 1));
  const auto path = mDir / "Studio.log";
  ASSERT_TRUE(AddLogFileSink(path));
  const TLogConsoleWriter before = gLog.mConsoleWriter;
  RouteEngineLibraryTextStream();
  gLog << "TSizedAllocator: during the run\n";
  ShutdownLogger();
  gLog << "Error: TSizedAllocator::~TSizedAllocator: 3 pages were not freed\n";
  gLog.mConsoleWriter = before;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] [studio] [info] TSizedAllocator: during the run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] [studio] [error] Error: TSizedAllocator::~TSizedAllocator: 3 pages were not freed\n"),
            std::string::npos)
    << text;
}

} // namespace
} // namespace ke
