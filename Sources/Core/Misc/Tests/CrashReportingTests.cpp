#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Misc/CrashReporter.h"
#include "Core/Misc/CrashReporterImpl.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Tests/AgedFile.h"
#include "TestHttpServer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <pthread.h>
#include <random>
#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ke::crashrpt;

namespace {

struct Line {
  spdlog::level::level_enum level;
  std::string text;
  std::string func;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<Line> Lines()
  {
    std::lock_guard lock(mutex_);
    return mLines;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    mLines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                      msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}

private:
  std::vector<Line> mLines;
};

std::string ReadAll(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsJson(const std::string& text)
{
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError() && doc.IsObject();
}

std::vector<fs::path> Reports(const fs::path& db)
{
  std::vector<fs::path> out;
  if (!fs::exists(db / "reports")) return out;
  for (const auto& e : fs::directory_iterator(db / "reports"))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

class CrashReportingTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/ke-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    mDb = mDir / ".sentry-native";
    ke::InitLogger("test", static_cast<uint32_t>(ke::CoreMessageLevel::Trace), false, 0);
    mSink = std::make_shared<CaptureSink>();
    ke::GetLogger()->sinks().push_back(mSink);
    mLog = mDir / "studio.log";
    std::ofstream(mLog) << "log line one\n";
  }
  void TearDown() override
  {
    if (IsReportingOn()) Close();
    ke::ShutdownLogger();
    fs::remove_all(mDir);
  }
  bool Start(const std::string& endpoint = {})
  {
    return Init(endpoint, "1.2.3", "main", "0123456789abcdef0123456789abcdef01234567", "Client/Linux x64/Test",
                {mLog.string()}, ke::FilePath(mDir.string()), ke::FilePath(), false);
  }
  bool Logged(spdlog::level::level_enum level, const std::string& text)
  {
    for (const auto& l : mSink->Lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }

  fs::path mDir, mDb, mLog;
  std::shared_ptr<CaptureSink> mSink;
};

void CallLogger(int level, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  SentryLoggerFunc(level, format, args, nullptr);
  va_end(args);
}

// Deep enough to run off the thread's stack; the volatile frame keeps the
// compiler from turning it into a loop.
int Recurse(int depth)
{
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0]; // never: depth only grows
  return Recurse(depth + 1) + frame[0];
}

// A real call through a bad function pointer: the address is pushed as the return
// address and the program counter becomes the address, as a C++ call makes it.
[[noreturn]] void CallAddress(uintptr_t address)
{
#if defined(__x86_64__)
  asm volatile("call *%0" : : "r"(address) : "memory");
#endif
  std::abort();
}

// Bytes of every value, line breaks among them, the same at every run.
std::string RandomBytes(size_t n)
{
  std::mt19937 engine(20270102);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
  return bytes;
}

std::vector<fs::path> CutReports(const fs::path& db)
{
  std::vector<fs::path> out;
  if (!fs::exists(db / "reports")) return out;
  for (const auto& e : fs::directory_iterator(db / "reports"))
    if (e.path().string().ends_with(".json.tmp")) out.push_back(e.path());
  return out;
}

} // namespace

TEST_F(CrashReportingTest, NothingIsRecordedWhileTheReporterIsNotStarted)
{
  EXPECT_FALSE(IsReportingOn());
  EXPECT_FALSE(ReporterSetTag("k", "v"));
  EXPECT_FALSE(ReporterAddBreadcrumb("crumb", "info"));
  EXPECT_EQ(ReporterCaptureMessage(2, "event", true), "");
  EXPECT_FALSE(fs::exists(mDb));

  ASSERT_TRUE(Start());
  Close();
  EXPECT_FALSE(IsReportingOn());
  EXPECT_FALSE(ReporterAddBreadcrumb("late", "info"));
  EXPECT_EQ(ReporterCaptureMessage(2, "late", false), "");
  EXPECT_TRUE(Reports(mDb).empty());
}

TEST_F(CrashReportingTest, InitWritesScopeAndSessionAndCloseEndsTheSession)
{
  ASSERT_TRUE(Start());
  EXPECT_TRUE(IsReportingOn());
  EXPECT_TRUE(Logged(spdlog::level::info, "Sentry crash reporting is enabled in this build"));
  const std::string scope = ReadAll(mDb / "scope.json");
  for (const char* part : {"\"release\":\"0123456789abcdef0123456789abcdef01234567\"",
                           "\"environment\":\"development\"", "\"version\":\"1.2.3\"", "\"branch\":\"main\"",
                           "\"config\":\"Client/Linux x64/Test\"", "studio.log"})
    EXPECT_NE(scope.find(part), std::string::npos) << part;
  EXPECT_NE(ReadAll(mDb / "session.json").find("\"status\":\"ok\""), std::string::npos);

  EXPECT_FALSE(ReporterSetTag("", "v"));
  EXPECT_TRUE(ReporterSetTag("server", "127.0.0.1:1"));
  EXPECT_NE(ReadAll(mDb / "scope.json").find("\"server\":\"127.0.0.1:1\""), std::string::npos);
  EXPECT_FALSE(Init("", "1", "b", "c", "d", {}, ke::FilePath(mDir.string()), ke::FilePath(), false)) << "a second start is refused";

  Close();
  EXPECT_NE(ReadAll(mDb / "session.json").find("\"status\":\"exited\""), std::string::npos);

  // The next run finds a closed session and keeps it as the last one.
  ASSERT_TRUE(Start());
  EXPECT_NE(ReadAll(mDb / "last_session.json").find("\"status\":\"exited\""), std::string::npos);
}

TEST_F(CrashReportingTest, MessageEventCarriesBreadcrumbsTagsAndStack)
{
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ReporterAddBreadcrumb("first \"quoted\" crumb", "warning"));
  ASSERT_TRUE(ReporterAddBreadcrumb(std::string(5000, 'x') + "tail", "info")); // cut to fit its slot
  const std::string id = ReporterCaptureMessage(2, "line\nbreak", true);
  ASSERT_EQ(id.size(), 32u);
  const std::string report = ReadAll(mDb / "reports" / (id + ".json"));
  for (const char* part : {"\"level\":\"error\"", "\"formatted\":\"line\\nbreak\"",
                           "\"message\":\"first \\\"quoted\\\" crumb\"", "\"level\":\"warning\"", "\"frames\":[",
                           "\"branch\":\"main\""})
    EXPECT_NE(report.find(part), std::string::npos) << part;
  EXPECT_EQ(report.find("tail"), std::string::npos);
  EXPECT_TRUE(IsJson(report)) << report;

  // The ring keeps the last 100.
  for (int i = 0; i < 150; ++i) ReporterAddBreadcrumb("crumb " + std::to_string(i), "debug");
  const std::string ring = ke::crashrpt::detail::BreadcrumbsJson();
  EXPECT_EQ(ring.find("\"crumb 49\""), std::string::npos);
  EXPECT_NE(ring.find("\"crumb 50\""), std::string::npos);
  EXPECT_NE(ring.find("\"crumb 149\""), std::string::npos);
}

TEST_F(CrashReportingTest, InitFailsWhenTheFolderCannotBeMade)
{
  std::ofstream(mDir / "file") << "x";
  EXPECT_FALSE(Init("", "1", "b", "c", "d", {}, ke::FilePath((mDir / "file").string()), ke::FilePath(), false));
  EXPECT_FALSE(IsReportingOn());
  EXPECT_TRUE(Logged(spdlog::level::err, "Failed to initialize Sentry crash reporting"));
  Close();
  EXPECT_TRUE(Logged(spdlog::level::warn, "Failed to close Sentry crash reporting"));
}

TEST_F(CrashReportingTest, LoggerCallbackCutsAt2047Characters)
{
  const std::string fits(2047 - 3, 'a');
  CallLogger(1, "%s%d", fits.c_str(), 123);
  EXPECT_TRUE(Logged(spdlog::level::warn, "[Sentry] " + fits + "123"));
  EXPECT_FALSE(Logged(spdlog::level::warn, "Insufficient buffer space to log Sentry message fully."));

  CallLogger(2, "%s%d", fits.c_str(), 1234);
  EXPECT_TRUE(Logged(spdlog::level::warn, "Insufficient buffer space to log Sentry message fully."));
  EXPECT_TRUE(Logged(spdlog::level::err, "[Sentry] " + fits + "123"));

  const struct {
    int level;
    spdlog::level::level_enum expected;
  } cases[] = {{-1, spdlog::level::debug}, {0, spdlog::level::info},     {1, spdlog::level::warn},
               {2, spdlog::level::err},    {3, spdlog::level::critical}, {9, spdlog::level::trace}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    CallLogger(c.level, "level %d", c.level);
    EXPECT_TRUE(Logged(c.expected, "[Sentry] level " + std::to_string(c.level)));
  }
  for (const auto& l : mSink->Lines()) EXPECT_EQ(l.func, "SentryLoggerFunc");
}

TEST_F(CrashReportingTest, CriticalErrorLeavesTheProcessRunning)
{
  TriggerCriticalError();
  EXPECT_TRUE(Logged(spdlog::level::info, "void __cdecl ke::crashrpt::TriggerCriticalError(void)"));
  bool found = false;
  for (const auto& l : mSink->Lines()) {
    const std::string prefix = "Something very bad happened. Error id ";
    if (l.level != spdlog::level::critical || l.text.rfind(prefix, 0) != 0) continue;
    found = true;
    EXPECT_LT(std::stoi(l.text.substr(prefix.size())), 1000);
  }
  EXPECT_TRUE(found);
}

TEST_F(CrashReportingTest, CriticalLogLineBecomesBreadcrumbAndEvent)
{
  ASSERT_TRUE(Start());
  KE_LOG_WARN("connecting with connection_ticket=abc123secret");
  TriggerCriticalError();
  const auto reports = Reports(mDb);
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadAll(reports[0]);
  EXPECT_TRUE(IsJson(report)) << report;
  EXPECT_NE(report.find("\"level\":\"fatal\""), std::string::npos);
  EXPECT_NE(report.find("Something very bad happened. Error id "), std::string::npos);
  EXPECT_NE(report.find("\"level\":\"warning\""), std::string::npos) << "the earlier line as a breadcrumb";
  EXPECT_EQ(report.find("abc123secret"), std::string::npos) << "secrets never reach a report";
}

TEST_F(CrashReportingTest, NativeCrashLeavesAReport)
{
  GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folder
  EXPECT_DEATH(
      {
        Start();
        ReporterAddBreadcrumb("before the crash", "info");
        TriggerCrash();
      },
      "");
  const auto reports = Reports(mDb);
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadAll(reports[0]);
  for (const char* part : {"\"level\":\"fatal\"", "\"type\":\"SIGSEGV\"", "\"address\":\"0x1\"",
                           "\"message\":\"before the crash\"", "\"version\":\"1.2.3\"", "\"frames\":[\"0x",
                           "\"modules\":["})
    EXPECT_NE(report.find(part), std::string::npos) << part;
  EXPECT_TRUE(IsJson(report)) << report;
  EXPECT_NE(ReadAll(mDb / "session.json").find("\"status\":\"crashed\""), std::string::npos);

  // The next run keeps the crashed session and leaves the report for upload.
  ASSERT_TRUE(Start());
  EXPECT_NE(ReadAll(mDb / "last_session.json").find("\"status\":\"crashed\""), std::string::npos);
  EXPECT_EQ(Reports(mDb).size(), 1u);
}

TEST_F(CrashReportingTest, StackOverflowIsReportedFromTheAlternateStack)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        Start();
        Recurse(0);
      },
      "");
  const auto reports = Reports(mDb);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadAll(reports[0]).find("\"type\":\"SIGSEGV\""), std::string::npos);
}

// Every thread gets its own alternate stack before its code runs, the threads the C++
// library starts and those started before the reporter included: an overflow on one of them
// ended the process by its signal with no report (the sanitised build gives threads stacks
// of its own and hides that; a release build shows it).
TEST_F(CrashReportingTest, AStackOverflowOnAnyThreadLeavesOneReport)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  auto overflow = [](void*) -> void* {
    pthread_setname_np(pthread_self(), "overflowing");
    Recurse(0);
    return nullptr;
  };
  for (const bool startedBefore : {false, true}) {
    SCOPED_TRACE(startedBefore ? "a thread started before the reporter" : "a thread of the C++ library");
    fs::remove_all(mDb);
    EXPECT_DEATH(
        {
          pthread_t early{};
          int go[2];
          if (pipe(go) != 0) std::abort();
          if (startedBefore) {
            auto waitThenOverflow = +[](void* fd) -> void* {
              char byte;
              if (read(*static_cast<int*>(fd), &byte, 1) != 1) return nullptr;
              pthread_setname_np(pthread_self(), "overflowing");
              Recurse(0);
              return nullptr;
            };
            pthread_create(&early, nullptr, waitThenOverflow, &go[0]);
          }
          Start();
          if (startedBefore) {
            if (write(go[1], "x", 1) != 1) std::abort();
            pthread_join(early, nullptr);
          }
          std::thread([&] { overflow(nullptr); }).join();
        },
        "");
    const auto reports = Reports(mDb);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadAll(reports[0]);
    EXPECT_TRUE(IsJson(report)) << report;
    EXPECT_NE(report.find("\"type\":\"SIGSEGV\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"thread_name\":\"overflowing\""), std::string::npos) << report;
  }
}

TEST_F(CrashReportingTest, EscapedExceptionLeavesOneReport)
{
  GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folder
  EXPECT_DEATH(
      {
        Start();
        TriggerException();
      },
      "");
  const auto reports = Reports(mDb);
  ASSERT_EQ(reports.size(), 1u) << "the abort after terminate must not write a second report";
  const std::string report = ReadAll(reports[0]);
  EXPECT_NE(report.find("\"value\":\"WTH an exception leaked out\""), std::string::npos);
  EXPECT_NE(report.find("runtime_error"), std::string::npos);
  EXPECT_TRUE(IsJson(report)) << report;
}

// A call through a null (or near-null) function pointer: the stack walk faults on the
// frame whose code is no code. The report still holds the signal, the address and the
// thread, and its frames start at the fault and its caller; no cut temporary stays.
TEST_F(CrashReportingTest, ACallThroughABadPointerLeavesAWholeReport)
{
#if !defined(__x86_64__)
  GTEST_SKIP() << "the call is made in x86-64 code";
#endif
  GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folder
  struct Case {
    uintptr_t address;
    bool otherThread;
  };
  for (const Case c : {Case{0, false}, Case{8, false}, Case{0, true}, Case{8, true}}) {
    SCOPED_TRACE(std::to_string(c.address) + (c.otherThread ? " on another thread" : " on this thread"));
    fs::remove_all(mDb);
    EXPECT_DEATH(
        {
          Start();
          ReporterAddBreadcrumb("before the call", "info");
          if (!c.otherThread) CallAddress(c.address);
          std::thread([&] {
            pthread_setname_np(pthread_self(), "bad-caller");
            CallAddress(c.address);
          }).join();
        },
        "");
    EXPECT_TRUE(CutReports(mDb).empty());
    const auto reports = Reports(mDb);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadAll(reports[0]);
    EXPECT_TRUE(IsJson(report)) << report;
    const std::string address = c.address == 0 ? "0x0" : "0x8";
    for (const std::string& part : std::vector<std::string>{
             "\"type\":\"SIGSEGV\"", "\"signal\":11", "\"address\":\"" + address + "\"",
          "\"pc\":\"" + address + "\"", "\"frames\":[\"" + address + "\",\"0x", "\"thread\":",
          "\"message\":\"before the call\"", "\"version\":\"1.2.3\"", "\"modules\":[\""})
      EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    if (c.otherThread) {
      EXPECT_NE(report.find("\"thread_name\":\"bad-caller\""), std::string::npos) << report;
    }
  }
}

// What the handler left cut (a kill or a fault inside the writer) is completed from its
// whole members at the next start and sent as any report; one cut before its fixed fields,
// or empty, is removed.
TEST_F(CrashReportingTest, TheNextStartCompletesACutReportAndRemovesAnEmptyOne)
{
  const fs::path folder = mDb / "reports";
  fs::create_directories(folder);
  const std::string fixed = "{\"event_id\":\"0123\",\"timestamp\":1,\"level\":\"fatal\",\"platform\":\"native\","
                            "\"exception\":{\"type\":\"SIGSEGV\",\"signal\":11,\"address\":\"0x0\",\"thread\":7}\n";
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
    {"cut", fixed + ",\"release\":\"1\"\n,\"stacktrace\":{\"frames\":[\"0x1\",", true},
    {"whole", fixed + ",\"release\":\"1\"\n}\n", true},
    {"empty", "", false},
    {"unstarted", "{\"event_id\":\"01", false},
    // Completed, these were files that did not parse, or members no writer writes.
    {"noise", fixed + RandomBytes(4096), false},
    {"foreign", fixed + ",\"release\":\"1\"\n,\"upload\":\"/etc/passwd\"\n", false},
    {"mistyped", fixed + ",\"modules\":[1,2]\n", false},
  };
  for (const Case& c : cases) std::ofstream(folder / (std::string(c.name) + ".json.tmp"), std::ios::binary) << c.text;
  // Named like a cut report but no file: the start read it and waited for a writer for good.
  const fs::path fifo = folder / "fifo.json.tmp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(fs::exists(fifo)) << "left alone";
  fs::remove(fifo);
  EXPECT_TRUE(CutReports(mDb).empty());
  EXPECT_FALSE(fs::exists(folder / "fifo.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path report = folder / (std::string(c.name) + ".json");
    ASSERT_EQ(fs::exists(report), c.kept);
    if (!c.kept) continue;
    const std::string text = ReadAll(report);
    EXPECT_TRUE(IsJson(text)) << text;
    EXPECT_NE(text.find("\"release\":\"1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("stacktrace"), std::string::npos) << "the cut member is dropped\n" << text;
    EXPECT_EQ(text.find("\"cut\":true") != std::string::npos, c.name == std::string("cut")) << text;
  }
}

// A crash writes what the shell asks for before the process ends by its signal; a writer
// that never finishes holds the end no longer than its bound.
TEST_F(CrashReportingTest, ACrashRunsTheEndWriterBoundedBeforeItEnds)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path written = mDir / "written";
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "a writer that hangs" : "a writer");
    fs::remove_all(mDb);
    fs::remove(written);
    // A writer that does not come back says nothing itself: the crash says it.
    EXPECT_DEATH(
        {
          Start();
          SetCrashEndWriter(
              [&] {
                std::ofstream(written) << "settings";
                while (hangs) ::pause();
              },
              1.0);
          TriggerCrash();
        },
        hangs ? "the end writer did not finish within 1.0 s of the crash" : "");
    EXPECT_TRUE(fs::exists(written));
    EXPECT_EQ(Reports(mDb).size(), 1u) << "the report is written first";
  }
}

// A fault among the report's fixed fields (a hook makes one before the exception's type):
// the fields are written again without the caller's texts, the report names the part that
// faulted, and the end writer still runs before the process ends by its signal. Unguarded,
// the second fault ended the process at once: no report, no end writer.
TEST_F(CrashReportingTest, AFaultAmongTheFixedFieldsStillLeavesAReportAndRunsTheEndWriter)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path written = mDir / "written";
  EXPECT_DEATH(
      {
        Start();
        SetCrashEndWriter([&] { std::ofstream(written) << "settings"; }, 1.0);
        detail::FaultInTheFixedFieldsForTests().store(reinterpret_cast<void*>(8));
        TriggerCrash();
      },
      "");
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(CutReports(mDb).empty());
  const auto reports = Reports(mDb);
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadAll(reports[0]);
  EXPECT_TRUE(IsJson(report)) << report;
  for (const char* part : {"\"type\":\"SIGSEGV\"", "\"address\":\"0x1\"", "\"writer_faults\":[\"fixed\"]",
                           "\"version\":\"1.2.3\""})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
}

// A fault at the writer's start (a hook makes one at each step before the report's first
// part): the report is written all the same, names the start as the part that faulted, and
// the end writer runs. Unguarded, the fault met its own signal blocked and ended the process
// at once: no report, no end writer.
TEST_F(CrashReportingTest, AFaultAtTheWritersStartStillLeavesAReportAndRunsTheEndWriter)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path written = mDir / "written";
  const struct {
    const char* name;
    int step;
  } cases[] = {{"the claim of the report", 1}, {"the open of its file", 2}, {"the read of the fault point", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mDb);
    fs::remove(written);
    EXPECT_DEATH(
        {
          Start();
          SetCrashEndWriter([&] { std::ofstream(written) << "settings"; }, 2.0);
          detail::FaultAtTheWriterStartForTests().store(c.step);
          TriggerCrash();
        },
        "");
    EXPECT_TRUE(fs::exists(written));
    EXPECT_TRUE(CutReports(mDb).empty());
    const auto reports = Reports(mDb);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadAll(reports[0]);
    EXPECT_TRUE(IsJson(report)) << report;
    for (const char* part : {"\"type\":\"SIGSEGV\"", "\"address\":\"0x1\"", "\"writer_faults\":[\"start\"]",
                             "\"version\":\"1.2.3\"", "\"frames\":[\"0x"})
      EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_NE(ReadAll(mDb / "session.json").find("\"status\":\"crashed\""), std::string::npos);
  }
}

// A fault on a thread of the crash's end writer itself (a stack overflow as it waits to be
// woken): the other writes the user's files. With one thread, the crash woke the faulting
// thread, which never came, and ended with nothing written and no line saying so.
TEST_F(CrashReportingTest, AFaultOnTheEndWritersOwnThreadStillWritesTheUsersFiles)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path written = mDir / "written";
  for (const char* thread : {"crash end 1", "crash end 2"}) {
    SCOPED_TRACE(thread);
    fs::remove_all(mDb);
    fs::remove(written);
    EXPECT_DEATH(
        {
          Start();
          SetCrashEndWriter([&] { std::ofstream(written) << "settings"; }, 2.0);
          ArmStackOverflowOnSignalForTests();
          pid_t tid = 0;
          for (int i = 0; i < 500 && tid == 0; ++i) {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
              std::string name;
              std::getline(std::ifstream(task.path() / "comm"), name);
              if (name == thread) tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            }
            if (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (tid == 0) std::_Exit(7);
          syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
          for (;;) ::pause();
        },
        "");
    EXPECT_TRUE(fs::exists(written));
    const auto reports = Reports(mDb);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadAll(reports[0]);
    EXPECT_NE(report.find("\"type\":\"SIGSEGV\""), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("\"thread_name\":\"") + thread + "\""), std::string::npos) << report;
  }
}

// An end that ends the process itself and a fault at the same moment: the one that claims
// first decides. A fault that claimed first ends the process by its signal, with its report,
// however long its writer takes (a hook holds it); a fault after the end claimed is passed
// on at once, so the process still ends by it. Looked at instead of claimed, a fault
// whose writer had begun after the look ended as a close, with exit code 0 and no report.
TEST_F(CrashReportingTest, AnEndAndAFaultAtOnceNeverEndAsAClose)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool faultFirst : {true, false}) {
    SCOPED_TRACE(faultFirst ? "the fault claims first" : "the end claims first");
    fs::remove_all(mDb);
    EXPECT_EXIT(
        {
          Start();
          detail::HoldTheWriterAfterItsClaimForTests().store(faultFirst ? 500 : 30000);
          if (faultFirst) {
            std::thread([] { TriggerCrash(); }).detach();
            while (!ReporterCrashInProgress()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          YieldTheEndToACrashInProgress();
          if (!faultFirst) std::thread([] { TriggerCrash(); }).detach();
          // What the end still does before it ends the process (its close, its log): long
          // enough for a loaded machine's fault to end it first, short of a writer's hold.
          std::this_thread::sleep_for(std::chrono::seconds(10));
          std::_Exit(0);
        },
        // By its signal, or the sanitiser's report of it when the sanitiser had the signal first.
        [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
    EXPECT_EQ(Reports(mDb).size(), faultFirst ? 1u : 0u);
  }
}

// A cut report is read only up to a size no report of the handler's reaches: one past it
// is removed with a line, unread. Read whole, a 2 GiB one held the start for seconds with
// its whole size in memory.
TEST_F(CrashReportingTest, TheNextStartRemovesACutReportLargerThanAnyTheHandlerWrites)
{
  const fs::path folder = mDb / "reports";
  fs::create_directories(folder);
  const std::string fixed = "{\"event_id\":\"0123\",\"timestamp\":1,\"level\":\"fatal\",\"platform\":\"native\","
                            "\"exception\":{\"type\":\"SIGSEGV\",\"signal\":11,\"address\":\"0x0\",\"thread\":7}\n";
  // A whole member of the given size in all.
  auto sized = [&](uint64_t bytes) {
    const std::string head = fixed + ",\"release\":\"";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"\n";
  };
  const struct {
    const char* name;
    uint64_t bytes;
    bool sparse;
    bool kept;
  } cases[] = {
    {"at-the-bound", detail::kCutReportMaxBytes, false, true},
    {"past-the-bound", detail::kCutReportMaxBytes + 1, false, false},
    {"two-gib", 2ull << 30, true, false},
  };
  for (const auto& c : cases) {
    const fs::path path = folder / (std::string(c.name) + ".json.tmp");
    if (c.sparse) {
      std::ofstream(path, std::ios::binary) << fixed;
      fs::resize_file(path, c.bytes); // no room taken on the disk
    } else {
      std::ofstream(path, std::ios::binary) << sized(c.bytes);
    }
    ASSERT_EQ(fs::file_size(path), c.bytes);
  }
  ASSERT_TRUE(Start());
  EXPECT_TRUE(CutReports(mDb).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(folder / (std::string(c.name) + ".json")), c.kept);
    const std::string path = (folder / (std::string(c.name) + ".json.tmp")).string();
    EXPECT_EQ(Logged(spdlog::level::warn, "[Sentry] removed " + path +
                                              ", a cut crash report larger than any the handler writes (" +
                                              std::to_string(c.bytes) + " bytes, at most " +
                                              std::to_string(detail::kCutReportMaxBytes) + ")"),
              !c.kept);
  }
}

TEST_F(CrashReportingTest, ReportsStayLocalWithoutEndpoint)
{
  ASSERT_TRUE(Start());
  const std::string id = ReporterCaptureMessage(3, "kept", false);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(ReporterFlush(1.0));
  Close();
  EXPECT_TRUE(fs::exists(mDb / "reports" / (id + ".json")));
}

// Reports no endpoint took stay from run to run: the start keeps the newest of them only, by
// count and by size, before anything is queued for upload. Other files there stay.
TEST_F(CrashReportingTest, TheStartPrunesTheOldestReports)
{
  const fs::path folder = mDb / "reports";
  fs::create_directories(folder);
  auto make = [&](const std::string& name, int ageSeconds, uintmax_t bytes) {
    ke::test::MakeAgedFile(folder / name, ageSeconds, bytes);
  };
  for (int i = 0; i < 80; ++i) make("old" + std::to_string(i) + ".json", 1000 - i, 1000);
  make("half.json.tmp", 5000, 10);
  ASSERT_TRUE(Start());
  size_t left = 0;
  for (int i = 0; i < 80; ++i) left += fs::exists(folder / ("old" + std::to_string(i) + ".json"));
  EXPECT_EQ(left, kReportsKeptAtStart);
  EXPECT_TRUE(fs::exists(folder / ("old" + std::to_string(80 - kReportsKeptAtStart) + ".json")));
  EXPECT_FALSE(fs::exists(folder / "half.json.tmp")) << "a cut report without its fixed fields is removed";
  EXPECT_TRUE(Logged(spdlog::level::warn, "[Sentry] removed the 30 oldest reports from " + mDb.string() +
                                              "/reports (the newest 50, at most 32 MiB, are kept)"));
  Close();

  // By size: a newer report past the budget takes the older ones with it.
  make("big.json", 1, kReportsMaxBytesAtStart);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(fs::exists(folder / "big.json"));
  EXPECT_EQ(Reports(mDb).size(), 1u);
}

TEST_F(CrashReportingTest, ReportsAreUploadedToTheConfiguredEndpoint)
{
  if (!ke::crashrpt::detail::TransportAvailable()) GTEST_SKIP() << "no HTTP client linked";
  TestHttpServer server(200);
  ASSERT_TRUE(Start(server.Url("/api/crash")));
  const std::string id = ReporterCaptureMessage(2, "uploaded", false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ReporterFlush(10.0));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /api/crash HTTP/1.1", 0), 0u);
  EXPECT_NE(requests[0].find("\"formatted\":\"uploaded\""), std::string::npos);
  EXPECT_NE(requests[0].find("filename=\"studio.log\""), std::string::npos);
  EXPECT_NE(requests[0].find("log line one"), std::string::npos);
  EXPECT_FALSE(fs::exists(mDb / "reports" / (id + ".json"))) << "accepted reports are removed";
}

// A report in the folder names its attachments itself: the start uploads only regular
// files inside the reports folder (links and ".." resolved first) and leaves out any other
// path with a line. Sent as named, a report that named a file in HOME uploaded it.
TEST_F(CrashReportingTest, AReportLeftInTheFolderUploadsOnlyAttachmentsInsideIt)
{
  if (!ke::crashrpt::detail::TransportAvailable()) GTEST_SKIP() << "no HTTP client linked";
  const fs::path folder = mDb / "reports";
  fs::create_directories(folder);
  fs::create_directories(mDir / "home");
  std::ofstream(mDir / "home" / "secret.txt") << "the user's secret";
  std::ofstream(folder / "inside.txt") << "an attachment inside";
  fs::create_symlink(mDir / "home" / "secret.txt", folder / "link.txt");
  ASSERT_EQ(mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    const char* why; // empty: uploaded
  } cases[] = {
    {"inside", (folder / "inside.txt").string(), ""},
    {"in HOME", (mDir / "home" / "secret.txt").string(), "it is not inside the reports folder"},
    {"out through ..", (folder / ".." / ".." / "home" / "secret.txt").string(), "it is not inside the reports folder"},
    {"out through a link", (folder / "link.txt").string(), "it is not inside the reports folder"},
    {"a log of an earlier run", mLog.string(), "it is not inside the reports folder"},
    {"the folder itself", folder.string(), "it is not inside the reports folder"},
    {"a FIFO inside", (folder / "fifo.txt").string(), "not a regular file that can be read"},
  };
  std::string named;
  for (const auto& c : cases) named += std::string(named.empty() ? "" : ",") + "\"" + c.path + "\"";
  const fs::path report = folder / "earlier.json";
  std::ofstream(report) << "{\"event_id\":\"0123\",\"level\":\"fatal\",\"attachments\":[" << named << "]}\n";

  TestHttpServer server(200);
  ASSERT_TRUE(Start(server.Url("/")));
  ASSERT_TRUE(ReporterFlush(10.0));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("an attachment inside"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("the user's secret"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("log line one"), std::string::npos) << requests[0];
  EXPECT_FALSE(fs::exists(report)) << "the report itself is sent and removed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.why == '\0') continue;
    EXPECT_TRUE(Logged(spdlog::level::warn, "[Sentry] left out the attachment " + c.path + " of " + report.string() +
                                                ": " + c.why +
                                                (std::string(c.why).starts_with("it is") ? " " + folder.string() : "")));
  }
}

TEST_F(CrashReportingTest, RefusedUploadsStayForTheNextRun)
{
  if (!ke::crashrpt::detail::TransportAvailable()) GTEST_SKIP() << "no HTTP client linked";
  TestHttpServer server(500);
  ASSERT_TRUE(Start(server.Url("/")));
  const std::string id = ReporterCaptureMessage(2, "refused", false);
  ASSERT_TRUE(ReporterFlush(10.0));
  EXPECT_EQ(server.Requests().size(), 1u);
  Close();
  EXPECT_TRUE(fs::exists(mDb / "reports" / (id + ".json")));
}

TEST_F(CrashReportingTest, OnlyHttpEndpointsAreUsed)
{
  ASSERT_TRUE(Start("file:///etc/passwd"));
  const std::string id = ReporterCaptureMessage(2, "local", false);
  EXPECT_TRUE(ReporterFlush(1.0));
  Close();
  EXPECT_TRUE(fs::exists(mDb / "reports" / (id + ".json")));
}
