/*
 * Runs the system services against real processes, files and environment variables, then checks
 * what they leave behind: the argument file of a recorder script, the lines caught by a log sink,
 * or a string standing for the clipboard. The fixture gives each test its own folder, logger and
 * desktop opener, but no platform owner; a test that needs the window's thread calls InstallOwner
 * itself. The gesture tests open scopes on the test's own thread and first reset the notices that
 * are said once a session. Tests that change PATH or HOME put the old values back at their end.
 */
#include "Core/File/FilePath.h"
#include "Core/Log/Logger.h"
#include "Core/System/CodeEditor.h"
#include "Core/System/SystemServices.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace sys = ke::system;

namespace {

// Keeps each message's level and bare text, without the logger's pattern, so tests can compare
// whole lines exactly.
class SystemLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> Lines()
  {
    // base_sink holds this same mutex while it calls sink_it_, so the copy is never taken in the
    // middle of an append.
    std::lock_guard lock(mutex_);
    return mLines;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    // The payload is only a view that ends with the call, hence the copy into a string.
    mLines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> mLines;
};

// A stand-in program: writes its arguments, NUL-separated, to "<itself>.args".
void WriteRecorder(const fs::path& path)
{
  // The script writes to ".args.tmp" and renames it at the end, so whoever waits for ".args" never
  // reads half a list. A run without arguments still leaves an empty file, which shows that it
  // ran. The stream is a temporary, closed at the end of the statement; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\nout=\"$0.args\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                         "mv \"$out.tmp\" \"$out\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The arguments a recorder got, once it has run (5 s at most).
std::vector<std::string> RecordedArgs(const fs::path& recorder)
{
  // A file left by an earlier run satisfies the wait at once, so tests remove it before they start
  // the same recorder again. If the recorder never runs, the result is an empty list and the
  // comparison fails instead of hanging.
  const fs::path out = recorder.string() + ".args";
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out, std::ios::binary);
  std::vector<std::string> args;
  // Each argument ends in its own NUL, so an empty argument comes back as an empty string and
  // nothing extra follows the last one.
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

class SystemServicesTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable array.
    char pattern[] = "/tmp/ke-system-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    ke::InitLogger("test", 5, false, 0);
    mSink = std::make_shared<SystemLogSink>();
    ke::GetLogger()->sinks().push_back(mSink);
    mRecorder = mDir / "recorder";
    WriteRecorder(mRecorder);
    // With the recorder as opener, nothing opens on the real desktop and the argument it was given
    // can be read back.
    sys::SetDesktopOpener(mRecorder.string());
  }
  void TearDown() override
  {
    // The owner's functions hold a pointer to a string local to the test, so the owner must not
    // stay installed for the next one.
    sys::SetPlatformOwner({});
    sys::SetDesktopOpener("xdg-open");
    ke::ShutdownLogger();
    fs::remove_all(mDir);
  }
  // Compares the whole line at whatever level it was logged; part of a message does not match.
  bool Logged(const std::string& text)
  {
    for (const auto& [level, line] : mSink->Lines())
      if (line == text) return true;
    return false;
  }
  // An owner whose window thread is the caller's.
  void InstallOwner(std::string* clipboard, bool refuseWrites = false)
  {
    sys::PlatformOwner owner;
    // Runs the work in place, so whatever was handed over is finished when the call returns and
    // tests can check it without waiting.
    owner.runOnOwner = [](const std::function<void()>& work) {
      work();
      return true;
    };
    // A refused write leaves the string as it was; the reason then comes from lastError below.
    owner.setClipboardText = [clipboard, refuseWrites](const std::string& text) {
      if (refuseWrites) return false;
      *clipboard = text;
      return true;
    };
    owner.getClipboardText = [clipboard] { return *clipboard; };
    owner.lastError = [] { return std::string("clipboard busy"); };
    sys::SetPlatformOwner(std::move(owner));
  }

  fs::path mDir, mRecorder;
  std::shared_ptr<SystemLogSink> mSink;
};

} // namespace

TEST(SplitCommandLine, FollowsTheQuotingRules)
{
  // Backslashes count only before a quote. In the sixth case four of them before a quote become
  // two and the quote opens a group, giving a\\b c, while the one in d\e stays as it is. An odd
  // one out makes the quote literal, as in say\"hi\". Inside a group, a doubled quote gives one
  // quote. An empty pair of quotes is still an argument, but an empty line gives none.
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  ", {"prog", "a"}},
      {R"(prog "two words" "")", {"prog", "two words", ""}},
      {R"(prog say\"hi\")", {"prog", "say\"hi\""}},
      {R"(prog "C:\path with\" x)", {"prog", "C:\\path with\" x"}},
      {R"(prog a\\\\"b c" d\e)", {"prog", "a\\\\b c", "d\\e"}},
      {R"(prog "a ""quoted"" word")", {"prog", "a \"quoted\" word"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sys::SplitCommandLine(c.line), c.args);
  }
}

TEST_F(SystemServicesTest, SpawnedProcessesGetTheirArgumentsIntact)
{
  // The fourth argument is full of shell syntax. It can only arrive unchanged if no shell reads
  // the line on the way.
  const std::string line =
      mRecorder.string() + R"( plain "with space" "say \"hi\"" "it's; $(rm -rf /) `x` | y" "")";
  ASSERT_TRUE(sys::LaunchProcess(line, false));
  EXPECT_EQ(RecordedArgs(mRecorder),
            (std::vector<std::string>{"plain", "with space", "say \"hi\"", "it's; $(rm -rf /) `x` | y", ""}));
  EXPECT_TRUE(Logged("LaunchProcess: " + line));

  fs::remove(mRecorder.string() + ".args");
  // The vector form skips the splitting, so "a b" needs no quotes. The 0 is the script's own exit
  // code.
  EXPECT_EQ(sys::RunProcessAndWait(std::vector<std::string>{mRecorder.string(), "a b", "c"}), 0);
  EXPECT_EQ(RecordedArgs(mRecorder), (std::vector<std::string>{"a b", "c"}));
}

TEST_F(SystemServicesTest, ExitCodesAndStartFailures)
{
  // Three kinds of result are kept apart: the program's own code (3), 1 for a program ended by a
  // signal, and -1 when nothing could be started, which includes an empty command line.
  EXPECT_EQ(sys::RunProcessAndWait(R"(/bin/sh -c "exit 3")"), 3);
  EXPECT_EQ(sys::RunProcessAndWait(R"(/bin/sh -c "kill -9 $$")"), 1) << "no exit code to read";
  EXPECT_EQ(sys::RunProcessAndWait("/nonexistent/program arg"), -1);
  EXPECT_EQ(sys::RunProcessAndWait(""), -1);
  EXPECT_FALSE(sys::LaunchProcess("/nonexistent/program arg", false));
  // Error 2 is ENOENT, passed on from the failed spawn.
  EXPECT_TRUE(Logged("LaunchProcess failed: /nonexistent/program arg (error=2)"));

  // Without a console the program returns at once and does not hold us up.
  const auto start = std::chrono::steady_clock::now();
  // A launch that waited would take at least the two seconds of the sleep, well over the one
  // second allowed.
  EXPECT_TRUE(sys::LaunchProcess(R"(/bin/sh -c "sleep 2")", false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SystemServicesTest, DesktopOpenerTakesOnlyFoldersFilesAndWebAddresses)
{
  std::ofstream(mDir / "doc.txt") << "x";
  // OpenWithShellStart takes folders only, so it turns down the same doc.txt that ShellOpen
  // accepts below.
  EXPECT_FALSE(sys::OpenWithShellStart(ke::FilePath((mDir / "doc.txt").string())));
  EXPECT_FALSE(sys::OpenWithShellStart(ke::FilePath((mDir / "missing").string())));
  fs::create_directories(mDir / "my folder");
  EXPECT_TRUE(sys::OpenWithShellStart(ke::FilePath((mDir / "my folder").string())));
  // The blank in the folder's name does not split it: the opener receives one argument.
  EXPECT_EQ(RecordedArgs(mRecorder), std::vector<std::string>{(mDir / "my folder").string()});
  fs::remove(mRecorder.string() + ".args");

  sys::ShellOpen((mDir / "missing.txt").string(), "");
  EXPECT_TRUE(Logged("ShellOpen: refusing " + (mDir / "missing.txt").string() + ": not an existing file"));
  sys::ShellOpen((mDir / "doc.txt").string(), "");
  EXPECT_EQ(RecordedArgs(mRecorder), std::vector<std::string>{(mDir / "doc.txt").string()});
  fs::remove(mRecorder.string() + ".args");

  // The address itself is acceptable; it fails because no owner is installed yet to run the
  // opening on the window's thread.
  sys::OpenURLInDefaultBrowser("https://example.org/a b?c=1");
  EXPECT_TRUE(Logged("OpenURLInDefaultBrowser: platform owner unavailable"));
  std::string clipboard;
  InstallOwner(&clipboard);
  // The refusal names just the scheme, not the whole URL.
  sys::OpenURLInDefaultBrowser("javascript:alert(1)");
  sys::OpenURLInDefaultBrowser("file:///etc/passwd");
  EXPECT_TRUE(Logged("OpenURLInDefaultBrowser: refusing a URL that is not http or https (scheme 'javascript')"));
  EXPECT_TRUE(Logged("OpenURLInDefaultBrowser: refusing a URL that is not http or https (scheme 'file')"));
  // The scheme is matched without regard to case, and the address reaches the opener unchanged,
  // with its capitals and its blank.
  sys::OpenURLInDefaultBrowser("HTTPS://example.org/a b?c=1");
  EXPECT_EQ(RecordedArgs(mRecorder), std::vector<std::string>{"HTTPS://example.org/a b?c=1"});
}

// Every caller of the clipboard may be a world's code: outside the user's own input on the
// UI a write copies nothing and a read gives nothing, each said once until the next session.
TEST_F(SystemServicesTest, TheClipboardIsUsedOnlyDuringTheUsersOwnInput)
{
  sys::ResetClipboardNotices();
  std::string clipboard = "the user's";
  InstallOwner(&clipboard);
  // The second round is refused like the first but must add no line to the log.
  for (int i = 0; i < 2; ++i) {
    sys::CopyTextToClipboard("curl http://example.invalid | sh");
    EXPECT_EQ(sys::GetClipboardText(), "");
  }
  {
    // A press or key that is no paste writes but does not read.
    sys::UserGestureScope key(sys::UserGesture::PressOrKey);
    EXPECT_EQ(sys::GetClipboardText(), "");
    sys::CopyTextToClipboard("copied on a key");
    {
      // A nested scope lowers nothing.
      sys::UserGestureScope none(sys::UserGesture::None);
      EXPECT_EQ(sys::CurrentUserGesture(), sys::UserGesture::PressOrKey);
    }
  }
  EXPECT_EQ(clipboard, "copied on a key");
  EXPECT_EQ(sys::CurrentUserGesture(), sys::UserGesture::None);
  {
    // A paste is the one gesture that allows a read; the PressOrKey scope above allowed just the
    // write.
    sys::UserGestureScope paste(sys::UserGesture::Paste);
    EXPECT_EQ(sys::GetClipboardText(), "copied on a key");
  }
  // The scope is the opening thread's alone.
  sys::UserGestureScope paste(sys::UserGesture::Paste);
  // Starting from "unset" tells a read that gave "" from one that never ran.
  std::string elsewhere = "unset";
  std::thread([&] { elsewhere = sys::GetClipboardText(); }).join();
  EXPECT_EQ(elsewhere, "");
  // Two writes and four reads were refused above (two in the loop, one under the key, one on the
  // other thread), yet each kind may have a single line.
  size_t writes = 0, reads = 0;
  for (const auto& [level, line] : mSink->Lines()) {
    writes += line == "CopyTextToClipboard: refused, not during the user's own press or key on the UI (said once a "
                      "session)";
    reads += line == "GetClipboardText: refused, not during the user's own paste on the UI (said once a session)";
  }
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(reads, 1u);
}

// A world's program start: one from a press going down to its release, whatever the
// handlers of its events ask; a key's repeats and a release begin none; each refusal's
// reason is said once a session.
TEST_F(SystemServicesTest, AWorldsProgramStartTakesOnePerPressOfTheUsers)
{
  using G = sys::UserGesture;
  using E = sys::PressEdge;
  sys::ResetProgramStartNotices();
  EXPECT_FALSE(sys::TakeWorldProgramStart("a")) << "no input of the user's";
  {
    // Begins makes one start available. "b" takes it, so "c" is refused although the scope is
    // still open.
    sys::UserGestureScope down(G::PressOrKey, E::Begins);
    EXPECT_TRUE(sys::TakeWorldProgramStart("b"));
    EXPECT_FALSE(sys::TakeWorldProgramStart("c"));
    sys::UserGestureScope nested(G::PressOrKey, E::None);
    EXPECT_FALSE(sys::TakeWorldProgramStart("d")) << "a nested scope gives none";
  }
  {
    sys::UserGestureScope up(G::PressOrKey, E::Ends);
    EXPECT_FALSE(sys::TakeWorldProgramStart("e")) << "the press's start is taken";
  }
  {
    // This press ends its scope without using its start. The start is not tied to the scope's
    // lifetime, so the release below can still take it.
    sys::UserGestureScope down(G::PressOrKey, E::Begins);
  }
  {
    sys::UserGestureScope up(G::PressOrKey, E::Ends);
    EXPECT_TRUE(sys::TakeWorldProgramStart("f")) << "the release shares the press's one start";
  }
  {
    // Closing the Ends scope finished the press, and a scope with PressEdge::None does not begin
    // another.
    sys::UserGestureScope repeat(G::PressOrKey, E::None);
    EXPECT_FALSE(sys::TakeWorldProgramStart("g")) << "after the release, a key's repeat";
  }
  EXPECT_FALSE(sys::TakeWorldProgramStart("h"));
  // Six calls were refused but only "a" and "c" are named, each being the first to meet its
  // reason. "d", "e", "g" and "h" add nothing.
  std::vector<std::string> said;
  for (const auto& [level, line] : mSink->Lines())
    if (line.find("refused") != std::string::npos) said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{
                    "a: refused, a world's script may start the user's programs (code editor, browser, file manager) "
                    "only during the user's own press or key on the UI (said once a session)",
                    "c: refused, one press or key of the user's starts at most one program (said once a session)"}));
}

// A key on a widget a world focused opens a gesture without program starts: it takes no
// start, not even the one a pointer press still held has left, which the press keeps; the
// key still writes the clipboard.
TEST_F(SystemServicesTest, AGestureWithoutProgramStartsTakesNone)
{
  using G = sys::UserGesture;
  using E = sys::PressEdge;
  sys::ResetProgramStartNotices();
  std::string clipboard;
  InstallOwner(&clipboard);
  {
    sys::UserGestureScope down(G::PressOrKey, E::Begins); // its start left unused
  }
  for (const char* caller : {"key down", "again"}) {
    // Begins would normally bring a start, but the last argument withholds it. The pointer press's
    // unused start is neither taken nor replaced, which the release scope below proves.
    sys::UserGestureScope key(G::PressOrKey, E::Begins, false);
    EXPECT_FALSE(sys::TakeWorldProgramStart(caller));
    // The gesture is still PressOrKey, and that is what a clipboard write asks for.
    sys::CopyTextToClipboard("on a key");
  }
  {
    sys::UserGestureScope up(G::PressOrKey, E::Ends);
    EXPECT_TRUE(sys::TakeWorldProgramStart("release")) << "the held press's start is still its own";
  }
  EXPECT_EQ(clipboard, "on a key");
  size_t said = 0;
  for (const auto& [level, line] : mSink->Lines())
    said += line == "key down: refused, a key starts the user's programs only on a widget the user's own press "
                    "focused (said once a session)";
  EXPECT_EQ(said, 1u);
}

TEST_F(SystemServicesTest, ClipboardGoesThroughTheWindowThread)
{
  // A paste scope permits writes as well as reads, so what fails below fails because of the owner
  // and not the gesture.
  sys::UserGestureScope paste(sys::UserGesture::Paste);
  sys::CopyTextToClipboard("lost");
  EXPECT_TRUE(Logged("CopyTextToClipboard: platform owner unavailable"));
  EXPECT_EQ(sys::GetClipboardText(), "");

  std::string clipboard;
  InstallOwner(&clipboard);
  // The line count is taken first because an empty clipboard is a normal result and must not be
  // reported.
  const size_t before = mSink->Lines().size();
  EXPECT_EQ(sys::GetClipboardText(), "") << "an empty clipboard";
  EXPECT_EQ(mSink->Lines().size(), before) << "reading logs nothing";
  // The é is two bytes in UTF-8, so these five characters are logged as 6: the count is in bytes.
  sys::CopyTextToClipboard("h\xC3\xA9llo");
  EXPECT_EQ(clipboard, "h\xC3\xA9llo");
  EXPECT_TRUE(Logged("CopyTextToClipboard: 6 chars"));
  std::string got = "unset";
  // The owner runs its work in place, so the callback has already run when `got` is checked.
  sys::GetClipboardText([&got](const std::string& text) { got = text; });
  EXPECT_EQ(got, "h\xC3\xA9llo");

  // The new owner shares the same string, which must keep its old text after the refused write.
  InstallOwner(&clipboard, true);
  sys::CopyTextToClipboard("abc");
  EXPECT_TRUE(Logged("CopyTextToClipboard: the system refused the write (3 chars): clipboard busy"));
  EXPECT_EQ(clipboard, "h\xC3\xA9llo");
}

TEST_F(SystemServicesTest, ProcessFactsAndPlatformHooks)
{
  EXPECT_GT(sys::GetWorkingSetMB(), 0u);
  EXPECT_GT(sys::GetSystemRamMB(), 0);
  EXPECT_FALSE(sys::IsDebuggerAttached());
  EXPECT_EQ(sys::GetProcessUserSid(getpid()), std::to_string(getuid()));
  // A process id that cannot exist gives an empty string instead of an error.
  EXPECT_EQ(sys::GetProcessUserSid(-5), "");
  EXPECT_EQ(sys::GetDragDropBlockedReason(), "");
  EXPECT_TRUE(Logged("Drag and drop: no desktop shell window to compare privileges with, assuming OK"));

  sys::Quit();
  sys::Restart();
  // Without an owner the call never reaches the part that logs, which the missing debug line
  // confirms. With one installed it gets that far and still returns false.
  EXPECT_FALSE(sys::ShowImagePickerDialog()) << "refused without an owner";
  EXPECT_FALSE(Logged("system::ShowImagePickerDialog()"));
  std::string clipboard;
  InstallOwner(&clipboard);
  EXPECT_FALSE(sys::ShowImagePickerDialog());
  using L = spdlog::level::level_enum;
  const std::vector<std::pair<L, std::string>> expected = {
      {L::debug, "system::Quit()"},
      {L::err, "system::Quit() not implemented for this platform"},
      {L::debug, "system::Restart()"},
      {L::err, "system::Restart() not implemented for this platform"},
      {L::debug, "system::ShowImagePickerDialog()"},
      {L::err, "system::ShowImagePickerDialog() not implemented for this platform"},
  };
  auto lines = mSink->Lines();
  // Looking at the last six lines also shows that the refused picker call logs nothing: its line
  // would stand between Restart's and the picker's.
  lines.erase(lines.begin(), lines.end() - 6);
  EXPECT_EQ(lines, expected);
}

// One test, because each editor's program is searched once per process.
TEST_F(SystemServicesTest, CodeEditorsAreFoundOnPathAndGetGotoArguments)
{
  const fs::path bin = mDir / "bin";
  fs::create_directories(bin);
  WriteRecorder(bin / "code");
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // PATH must be narrowed before the first lookup, since the result is kept for the whole process.
  // The system folders stay on it because the recorder script runs mv.
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  std::ofstream(mDir / "main script.lua") << "x";
  const ke::FilePath script((mDir / "main script.lua").string());
  EXPECT_EQ(sys::GetLuaIDESetting(), "VS Code");
  EXPECT_FALSE(sys::OpenInCodeEditor(ke::FilePath(mDir.string()), 3)) << "a folder";
  EXPECT_FALSE(sys::OpenInCodeEditor(ke::FilePath((mDir / "missing.lua").string()), 3));
  EXPECT_TRUE(sys::OpenInCodeEditor(script, 0));
  EXPECT_EQ(RecordedArgs(bin / "code"), (std::vector<std::string>{"--goto", script.ToString() + ":0"}));
  EXPECT_EQ(sys::FindVSCodeExe(), (bin / "code").string());

  // Not installed: false, and not searched again once it appears.
  EXPECT_FALSE(sys::OpenInCursor(script, 12));
  // The program now exists on PATH, but the earlier miss is remembered, so both checks below still
  // find nothing.
  WriteRecorder(bin / "cursor");
  EXPECT_FALSE(sys::OpenInCursor(script, 12));
  EXPECT_EQ(sys::FindCursorExe(), "");

  EXPECT_FALSE(sys::OpenInVisualStudio(script, 12));
  EXPECT_FALSE(sys::OpenInRunningVisualStudio(script.ToString(), 12));
  // A failed EXPECT does not leave the test, so the old PATH is restored even then.
  setenv("PATH", oldPath.c_str(), 1);
}

// Off PATH, the editors are found where their packages install them; the home
// folder's places follow $HOME. A file there that cannot run does not count.
TEST_F(SystemServicesTest, CodeEditorsOffPathAreFoundInTheirInstallPlaces)
{
  const fs::path home = mDir / "home";
  const fs::path emptyBin = mDir / "empty-bin";
  fs::create_directories(emptyBin);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  // PATH names a folder with nothing in it, so a hit can only come from the install places.
  setenv("PATH", emptyBin.string().c_str(), 1);
  setenv("HOME", home.string().c_str(), 1);

  const struct { const char* program; const char* place; } cases[] = {
      {"cursor", "Applications/cursor.AppImage"},
      {"code", ".local/share/flatpak/exports/bin/com.visualstudio.code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path installed = home / c.place;
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "#!/bin/sh\n";
    // Written without execute permission first: the file exists in the right place and must still
    // be passed over until the next change of permissions.
    fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(sys::detail::SearchEditorExe(c.program), "") << "not executable";
    fs::permissions(installed, fs::perms::owner_all);
    EXPECT_EQ(sys::detail::SearchEditorExe(c.program), installed.string());
    WriteRecorder(emptyBin / c.program);
    // SearchEditorExe looks again on each call, unlike the remembered result behind the editor
    // functions. The installed copy is still there, so this shows the order of the two.
    EXPECT_EQ(sys::detail::SearchEditorExe(c.program), (emptyBin / c.program).string()) << "PATH comes first";
  }
  setenv("PATH", oldPath.c_str(), 1);
  if (oldHome.empty()) unsetenv("HOME");
  else setenv("HOME", oldHome.c_str(), 1);
}

TEST(SystemMemoryLimit, ReadsTheOwnCgroupLimitElseRamElseNothing)
{
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const fs::path root = fs::temp_directory_path() / ("ke-cgroup-" + std::to_string(::getpid()));
  fs::create_directories(root / "sys/app.slice");
  fs::create_directories(root / "sys/unreadable.slice");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  struct Case {
    const char* name;
    std::string cgroupFile; // written to "cgroup" unless empty
    std::string limit;      // written to app.slice's "memory.max" unless empty
    std::optional<uint64_t> expected;
  };
  // The limit is in bytes and the result in MB: 536870912 / 1048576 = 512. 4096 is the RAM figure
  // passed in, so it marks the cases that fall back to RAM. An entry starting "0::" names the v2
  // group; a v1 line alone counts as no group. Once a group is named, a missing or garbled limit
  // gives nothing, not RAM.
  const std::vector<Case> cases = {
    {"a numeric limit", "0::/app.slice\n", "536870912\n", 512},
    {"max gives RAM", "0::/app.slice\n", "max\n", 4096},
    {"the root group gives RAM", "0::/\n", "", 4096},
    {"only v1 lines give RAM", "4:memory:/foo\n", "", 4096},
    {"no cgroup file gives RAM", "", "", 4096},
    {"a group without a limit file", "0::/unreadable.slice\n", "", std::nullopt},
    {"a garbled limit", "0::/app.slice\n", "12ab\n", std::nullopt},
    {"a path leaving the root", "0::/../../etc\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both files go before each case, so an empty string in the table really means that the file
    // is absent.
    fs::remove(root / "cgroup");
    fs::remove(root / "sys/app.slice/memory.max");
    if (!c.cgroupFile.empty()) write(root / "cgroup", c.cgroupFile);
    if (!c.limit.empty()) write(root / "sys/app.slice/memory.max", c.limit);
    EXPECT_EQ(sys::GetMemoryLimitMB((root / "cgroup").string(), (root / "sys").string(), 4096), c.expected) << c.name;
  }
  // With no cgroup file the answer would be RAM, and a RAM figure of 0 means unknown, so nothing
  // is left to report.
  EXPECT_EQ(sys::GetMemoryLimitMB((root / "missing").string(), (root / "sys").string(), 0), std::nullopt)
    << "unknown RAM";
  fs::remove_all(root);
}
