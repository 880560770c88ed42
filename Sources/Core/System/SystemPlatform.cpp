// Clipboard, drag-and-drop diagnostics, process facts and the platform hooks.
// Linux in place of the Windows calls: /proc for memory and the debugger
// check; no elevation and no desktop shell window to compare with.
#include "SystemServices.h"
#include "SystemSpawn.h"

#include "Core/Log/Log.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>
#include <unistd.h>

namespace ke::system {
namespace {

// Guards only the gOwner pointer, not the hooks behind it. Owner() copies the pointer under the
// lock and callers run the hooks after releasing it, so a hook may itself call Owner() without
// deadlock.
std::mutex gOwnerMutex;
std::shared_ptr<const PlatformOwner> gOwner;

std::shared_ptr<const PlatformOwner> Owner()
{
  std::lock_guard lock(gOwnerMutex);
  return gOwner;
}

// The number after "key" on its line of a /proc text file; false when absent.
bool ReadProcField(const char* path, const char* key, unsigned long long& value)
{
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  const size_t keyLength = std::strlen(key);
  bool found = false;
  // The key has to start the line and include its colon; %llu then skips the padding, so
  // "MemTotal:   16384000 kB" gives 16384000. The first matching line decides, and a line without
  // a number counts as absent.
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, keyLength) != 0) continue;
    found = std::sscanf(line + keyLength, "%llu", &value) == 1;
    break;
  }
  std::fclose(f);
  return found;
}

} // namespace

void SetPlatformOwner(PlatformOwner owner)
{
  // An owner without runOnOwner is stored as null, so RunOnOwner can call that hook after checking
  // the pointer alone. The other hooks may still be empty and are tested where they are used.
  auto shared = owner.runOnOwner ? std::make_shared<const PlatformOwner>(std::move(owner)) : nullptr;
  std::lock_guard lock(gOwnerMutex);
  gOwner = std::move(shared);
}

namespace detail {

bool RunOnOwner(const std::function<void()>& work)
{
  // The local shared_ptr keeps this owner alive until the work is handed over, even if
  // SetPlatformOwner replaces it meanwhile.
  const auto owner = Owner();
  return owner && owner->runOnOwner(work);
}

} // namespace detail

namespace {

// Per thread: work that the owner runs on another thread sees None there. The gesture must
// therefore be checked before RunOnOwner, on the calling thread.
thread_local UserGesture tGesture = UserGesture::None;
std::atomic<bool> gWriteNoticed{false};
std::atomic<bool> gReadNoticed{false};

bool MayWriteClipboard()
{
  if (tGesture != UserGesture::None) return true;
  // exchange returns the old value, so when several threads are refused at once just one of them
  // logs.
  if (!gWriteNoticed.exchange(true))
    KE_LOG_WARN("CopyTextToClipboard: refused, not during the user's own press or key on the UI (said once a "
                "session)");
  return false;
}

bool MayReadClipboard()
{
  if (tGesture == UserGesture::Paste) return true;
  if (!gReadNoticed.exchange(true))
    KE_LOG_WARN("GetClipboardText: refused, not during the user's own paste on the UI (said once a session)");
  return false;
}

// The one program start a press of the user's gives a world's calls, while unused.
thread_local bool tPressStartLeft = false;
// Whether the open gesture may start programs at all.
thread_local bool tGestureStarts = false;
std::atomic<bool> gStartOutsideNoticed{false};
std::atomic<bool> gStartAgainNoticed{false};
std::atomic<bool> gStartUnfocusedNoticed{false};

} // namespace

// Saves the gesture and the start permission for the destructor to put back, so scopes must close
// in reverse order of opening, on the thread that opened them. The comparison below relies on the
// order of the UserGesture values.
UserGestureScope::UserGestureScope(UserGesture gesture, PressEdge edge, bool startsPrograms)
  : mPrevious(tGesture), mEdge(edge), mPreviousStarts(tGestureStarts)
{
  // A nested scope never lowers what the outer one allows.
  if (gesture > tGesture) tGesture = gesture;
  const bool starts = gesture != UserGesture::None && startsPrograms;
  if (starts) tGestureStarts = true;
  // Only the beginning of a press grants a start. Later scopes of the same press find whatever is
  // left: once it is taken, they cannot start a second program.
  if (starts && edge == PressEdge::Begins) tPressStartLeft = true;
}

UserGestureScope::~UserGestureScope()
{
  tGesture = mPrevious;
  tGestureStarts = mPreviousStarts;
  // The unused start is not restored like the other two values, because it has to outlive the
  // scope that began the press. It lapses when the press ends.
  if (mEdge == PressEdge::Ends) tPressStartLeft = false;
}

bool TakeWorldProgramStart(std::string_view caller)
{
  if (tGesture == UserGesture::None) {
    if (!gStartOutsideNoticed.exchange(true))
      KE_LOG_WARN("{}: refused, a world's script may start the user's programs (code editor, browser, file manager) "
                  "only during the user's own press or key on the UI (said once a session)",
                  caller);
    return false;
  }
  // A press still held (the pointer's, say) leaves its start unused while a key goes to a
  // widget that the world focused: that key must not take it.
  if (!tGestureStarts) {
    if (!gStartUnfocusedNoticed.exchange(true))
      KE_LOG_WARN("{}: refused, a key starts the user's programs only on a widget the user's own press focused "
                  "(said once a session)",
                  caller);
    return false;
  }
  if (!tPressStartLeft) {
    if (!gStartAgainNoticed.exchange(true))
      KE_LOG_WARN("{}: refused, one press or key of the user's starts at most one program (said once a session)",
                  caller);
    return false;
  }
  // Spent before the caller launches anything, so a failed launch still uses up the press. The
  // refusals above leave it untouched.
  tPressStartLeft = false;
  return true;
}

void ResetProgramStartNotices()
{
  gStartOutsideNoticed = false;
  gStartAgainNoticed = false;
  gStartUnfocusedNoticed = false;
}

UserGesture CurrentUserGesture() { return tGesture; }

void ResetClipboardNotices()
{
  gWriteNoticed = false;
  gReadNoticed = false;
}

void CopyTextToClipboard(const std::string& text)
{
  if (!MayWriteClipboard()) return;
  // The work holds its own copy of the text, so it does not depend on the caller's string still
  // existing when the owner runs it.
  const std::string copy = text;
  if (!detail::RunOnOwner([copy] { CopyTextToClipboardOnOwner(copy); }))
    KE_LOG_WARN("CopyTextToClipboard: platform owner unavailable");
}

// Does not check the gesture, since it may run on a thread where none is open; CopyTextToClipboard
// has checked by then.
void CopyTextToClipboardOnOwner(const std::string& text)
{
  const auto owner = Owner();
  if (owner && owner->setClipboardText && owner->setClipboardText(text)) {
    KE_LOG_INFO("CopyTextToClipboard: {} chars", text.size());
    return;
  }
  const std::string error = owner && owner->lastError ? owner->lastError() : std::string("no window library");
  KE_LOG_WARN("CopyTextToClipboard: the system refused the write ({} chars): {}", text.size(), error);
}

std::string GetClipboardText()
{
  if (!MayReadClipboard()) return {};
  std::string text;
  // Captures text by reference, so runOnOwner must finish the work before it returns. Without an
  // owner or a read hook the text stays empty, the same answer as a refusal.
  detail::RunOnOwner([&text] {
    const auto owner = Owner();
    if (owner && owner->getClipboardText) text = owner->getClipboardText();
  });
  return text;
}

// The callback runs before this returns, on the calling thread, and also gets the empty text of a
// refused read.
void GetClipboardText(const std::function<void(const std::string&)>& callback)
{
  const std::string text = GetClipboardText();
  if (callback) callback(text);
}

std::string GetDragDropBlockedReason()
{
  // No elevation and no desktop shell process to compare privileges with:
  // nothing on this platform keeps dropped files from the window.
  KE_LOG_INFO("Drag and drop: no desktop shell window to compare privileges with, assuming OK");
  return {};
}

std::string GetProcessUserSid(pid_t process)
{
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(process));
  unsigned long long uid = 0;
  // The line lists several ids, the real user id first, and only that one is read: "Uid: 1000 1001
  // ..." gives "1000".
  if (!ReadProcField(path, "Uid:", uid)) return {};
  return std::to_string(uid);
}

uint64_t GetWorkingSetMB()
{
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  if (!ok) return 0;
  // statm counts pages: 25600 resident pages of 4096 bytes are 104857600 bytes, so 100.
  return (resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE))) >> 20;
}

int GetSystemRamMB()
{
  unsigned long long kib = 0;
  if (!ReadProcField("/proc/meminfo", "MemTotal:", kib)) return 0;
  return static_cast<int>(kib >> 10);
}

// With "0::/app" in the cgroup file, this reads cgroupRoot + "/app/memory.max"; "536870912" there
// gives 512. No value means the limit could not be determined, while a group without a limit
// answers the physical RAM.
std::optional<uint64_t> GetMemoryLimitMB(const std::string& procCgroupFile, const std::string& cgroupRoot,
                                         uint64_t physicalRamMB)
{
  // Zero RAM means unknown and must not be passed on as a limit of 0.
  const std::optional<uint64_t> ram = physicalRamMB ? std::optional<uint64_t>(physicalRamMB) : std::nullopt;
  std::ifstream cgroups(procCgroupFile);
  std::string line, path;
  bool found = false;
  while (std::getline(cgroups, line))
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
      break;
    }
  // No cgroup v2 entry, or the root group (which has no limit file): the host's RAM.
  if (!found || path.empty() || path == "/") return ram;
  // Such a path could lead out of cgroupRoot.
  if (path.find("..") != std::string::npos) return std::nullopt;
  std::ifstream limitFile(cgroupRoot + path + "/memory.max");
  std::string limit;
  if (!limitFile || !(limitFile >> limit)) return std::nullopt;
  if (limit == "max") return ram;
  uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), bytes);
  // The whole word must be a number: "512M" stops at the M and is rejected, as is a value too
  // large for 64 bits.
  if (ec != std::errc() || end != limit.data() + limit.size()) return std::nullopt;
  return bytes >> 20;
}

std::optional<uint64_t> GetMemoryLimitMB()
{
  const int ram = GetSystemRamMB();
  return GetMemoryLimitMB("/proc/self/cgroup", "/sys/fs/cgroup", ram > 0 ? static_cast<uint64_t>(ram) : 0);
}

bool IsDebuggerAttached()
{
  unsigned long long tracer = 0;
  // TracerPid is 0 while nothing traces the process; an unreadable status file also counts as no
  // debugger.
  return ReadProcField("/proc/self/status", "TracerPid:", tracer) && tracer != 0;
}

void Quit()
{
  KE_LOG_DEBUG("system::Quit()");
  KE_LOG_ERROR("system::Quit() not implemented for this platform");
}

void Restart()
{
  KE_LOG_DEBUG("system::Restart()");
  KE_LOG_ERROR("system::Restart() not implemented for this platform");
}

bool ShowImagePickerDialog()
{
  bool answer = false;
  if (!detail::RunOnOwner([&answer] { answer = ShowImagePickerDialogOnOwner(); })) return false;
  return answer;
}

bool ShowImagePickerDialogOnOwner()
{
  KE_LOG_DEBUG("system::ShowImagePickerDialog()");
  KE_LOG_ERROR("system::ShowImagePickerDialog() not implemented for this platform");
  return false;
}

} // namespace ke::system
