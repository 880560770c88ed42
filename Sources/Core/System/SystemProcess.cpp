// Starting programs and the desktop opener. POSIX in place of process
// creation and the shell's open verb: posix_spawnp with an argument vector,
// never a command processor, so no text passed here is ever parsed by a shell.
#include "SystemServices.h"
#include "SystemSpawn.h"

#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ke::system {
namespace {

std::mutex gOpenerMutex;
std::string gOpener = "xdg-open";

std::string Opener()
{
  std::lock_guard lock(gOpenerMutex);
  return gOpener;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

} // namespace

namespace detail {

pid_t Spawn(const std::vector<std::string>& arguments, bool inheritStdStreams, bool newSession, int& error)
{
  error = EINVAL;
  if (arguments.empty() || arguments[0].empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!inheritStdStreams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle inheritance: the child gets the standard streams only.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

void ReapInBackground(pid_t pid)
{
  // The started program is not waited for; this only keeps it from lingering
  // as a zombie once it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool StartDetached(const std::vector<std::string>& arguments)
{
  int error = 0;
  const pid_t pid = Spawn(arguments, false, true, error);
  if (pid < 0) return false;
  ReapInBackground(pid);
  return true;
}

} // namespace detail

std::vector<std::string> SplitCommandLine(std::string_view line)
{
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"'; // "" inside quotes is a literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool LaunchProcess(const std::vector<std::string>& arguments, bool showConsole)
{
  std::string shown;
  for (const auto& a : arguments) shown += (shown.empty() ? "" : " ") + a;
  int error = 0;
  // Without a console the program is cut off from ours: no standard streams,
  // its own session. There is no console window to open on this platform, so
  // with one asked for it shares ours.
  const pid_t pid = detail::Spawn(arguments, showConsole, !showConsole, error);
  if (pid < 0) {
    KE_LOG_ERROR("LaunchProcess failed: {} (error={})", shown, error);
    return false;
  }
  detail::ReapInBackground(pid);
  KE_LOG_INFO("LaunchProcess: {}", shown);
  return true;
}

bool LaunchProcess(const std::string& commandLine, bool showConsole)
{
  const std::vector<std::string> arguments = SplitCommandLine(commandLine);
  if (arguments.empty()) {
    KE_LOG_ERROR("LaunchProcess failed: {} (error={})", commandLine, EINVAL);
    return false;
  }
  int error = 0;
  const pid_t pid = detail::Spawn(arguments, showConsole, !showConsole, error);
  if (pid < 0) {
    KE_LOG_ERROR("LaunchProcess failed: {} (error={})", commandLine, error);
    return false;
  }
  detail::ReapInBackground(pid);
  KE_LOG_INFO("LaunchProcess: {}", commandLine);
  return true;
}

int RunProcessAndWait(const std::vector<std::string>& arguments)
{
  int error = 0;
  const pid_t pid = detail::Spawn(arguments, false, false, error);
  if (pid < 0) return -1;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done != pid || !WIFEXITED(status)) return 1; // no exit code to read (e.g. ended by a signal)
  return WEXITSTATUS(status);
}

int RunProcessAndWait(const std::string& commandLine) { return RunProcessAndWait(SplitCommandLine(commandLine)); }

void SetDesktopOpener(std::string program)
{
  std::lock_guard lock(gOpenerMutex);
  gOpener = std::move(program);
}

void OpenURLInDefaultBrowser(const std::string& url)
{
  // Only web addresses: a file:, javascript: or custom-scheme URL could start
  // any program the desktop associates with it.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    const size_t colon = url.find(':');
    KE_LOG_WARN("OpenURLInDefaultBrowser: refusing a URL that is not http or https (scheme '{}')",
                colon == std::string::npos ? std::string() : url.substr(0, colon));
    return;
  }
  const std::string opener = Opener();
  const bool handed = detail::RunOnOwner([&] { detail::StartDetached({opener, url}); });
  if (!handed) KE_LOG_WARN("OpenURLInDefaultBrowser: platform owner unavailable");
}

void ShellOpen(const std::string& file, const std::string& parameters)
{
  const FilePath path(file);
  if (path.IsEmpty() || !path.Exists()) {
    KE_LOG_WARN("ShellOpen: refusing {}: not an existing file", file);
    return;
  }
  // The desktop opener takes one document; parameters have no place there.
  if (!parameters.empty()) KE_LOG_DEBUG("ShellOpen: parameters are not passed on this platform ({})", parameters);
  // Absolute, so that a name starting with '-' cannot read as an option.
  detail::StartDetached({Opener(), path.GetAbsolute().ToString()});
}

bool OpenWithShellStart(const FilePath& folder)
{
  if (!folder.Exists() || !folder.IsDirectory()) return false;
  detail::StartDetached({Opener(), folder.GetAbsolute().ToString()});
  return true;
}

} // namespace ke::system
