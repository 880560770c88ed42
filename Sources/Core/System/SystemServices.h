// ke::system: the program's direct calls into the operating system and the
// desktop: clipboard, opening URLs, documents and folders, starting other
// programs, drag-and-drop diagnostics, process facts and the platform hooks
// for quitting, restarting and picking an image. Called by the client's script
// functions, the UI text fields, the AI session start, the assistant bridge
// and the application shell's frame end and watchdog.
//
// Linux: programs start through posix_spawn with an argument vector (never a
// shell); the desktop opener is "xdg-open"; memory figures come from /proc.
// Elevation and console windows do not exist here. The clipboard, the URL
// opening and the image picker run on the window's thread, reached through the
// platform owner that the window layer installs (see SetPlatformOwner).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ke {
class FilePath;
}

namespace ke::system {

// The window's thread and the window library's clipboard, installed by the
// window layer. runOnOwner runs the work on the window's thread and waits for
// it; false means the hand-off was refused (ke::RunOnMainThread's rule).
// Without an owner every hand-off is refused.
struct PlatformOwner {
  std::function<bool(const std::function<void()>& work)> runOnOwner;
  std::function<bool(const std::string& text)> setClipboardText; // false: the system refused
  std::function<std::string()> getClipboardText;                 // empty: no text
  std::function<std::string()> lastError;                        // the window library's last error
};
void SetPlatformOwner(PlatformOwner owner);

// The user's own input on the UI, the only time the clipboard may be used: every caller
// of the clipboard is code a world may have sent (its scripts, the input boxes of its UI).
// The UI manager opens a scope for each input event of the user it handles (never for a
// script's injected events or simulated clicks); a key that pastes opens a paste. Scopes
// belong to the thread that opens them and nest. edge says where the event stands in a
// press: a button, key or finger going down begins one (a key's repeats do not), its
// release ends it. startsPrograms false: the gesture is the user's for the clipboard but
// gives a world no program start (a key on a widget that a world's call focused).
enum class UserGesture : uint8_t { None, PressOrKey, Paste };
enum class PressEdge : uint8_t { None, Begins, Ends };
class UserGestureScope {
public:
  explicit UserGestureScope(UserGesture gesture, PressEdge edge = PressEdge::None, bool startsPrograms = true);
  ~UserGestureScope();
  UserGestureScope(const UserGestureScope&) = delete;
  UserGestureScope& operator=(const UserGestureScope&) = delete;

private:
  UserGesture mPrevious;
  PressEdge mEdge;
  bool mPreviousStarts;
};
UserGesture CurrentUserGesture();

// A world's call that would start one of the user's programs (the code editor, the browser,
// the file manager, a terminal): a joined world's script started the editor and the
// desktop opener hundreds of times a minute with no input of the user's. Taken only while
// the UI handles the user's own press or key, at most one start from the press going down
// to its release, and not in a gesture opened without program starts; otherwise false,
// nothing may start, and that is said once a session for each of the three reasons, naming
// caller. The studio's own calls do not come here.
bool TakeWorldProgramStart(std::string_view caller);
void ResetProgramStartNotices();

// Clipboard. A write needs the user's press or key, a read the user's paste; outside them
// the call does nothing (a read gives "") and says so once per kind until
// ResetClipboardNotices (a new session).
void CopyTextToClipboard(const std::string& text);
void CopyTextToClipboardOnOwner(const std::string& text);
std::string GetClipboardText();
void GetClipboardText(const std::function<void(const std::string&)>& callback);
void ResetClipboardNotices();

// Shell and browser. Only http and https URLs and only existing files and
// folders are handed to the desktop opener, each as one argument.
void OpenURLInDefaultBrowser(const std::string& url);
void ShellOpen(const std::string& file, const std::string& parameters);
bool OpenWithShellStart(const FilePath& folder);

// The desktop opener program ("xdg-open"); tests point it at a stand-in.
void SetDesktopOpener(std::string program);

// Processes. The command line is split into arguments by the Windows rules
// the callers write it in: blanks separate, double quotes group, backslashes
// escape a quote; the first argument is the program, looked up on PATH.
bool LaunchProcess(const std::string& commandLine, bool showConsole);
int RunProcessAndWait(const std::string& commandLine);
bool LaunchProcess(const std::vector<std::string>& arguments, bool showConsole);
int RunProcessAndWait(const std::vector<std::string>& arguments);
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Drag and drop.
std::string GetDragDropBlockedReason();
std::string GetProcessUserSid(pid_t process); // here the account's numeric user id

// Process facts.
uint64_t GetWorkingSetMB();
int GetSystemRamMB();
// The memory ceiling of this process in MB: its cgroup v2 "memory.max", physical RAM when
// the limit is "max" or there is no cgroup; empty when a cgroup exists but its limit cannot
// be read, or RAM is unknown. The second form reads the given files (tests).
std::optional<uint64_t> GetMemoryLimitMB();
std::optional<uint64_t> GetMemoryLimitMB(const std::string& procCgroupFile, const std::string& cgroupRoot,
                                         uint64_t physicalRamMB);
bool IsDebuggerAttached();

// Platform hooks that do nothing on this platform.
void Quit();
void Restart();
bool ShowImagePickerDialog();
bool ShowImagePickerDialogOnOwner();

} // namespace ke::system
