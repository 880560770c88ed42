/*
 * Resolves program names to executable paths and builds the argument vector that opens a terminal.
 * LaunchInTerminal gets its program from FindTerminal, which reads the environment anew on each
 * call, and leaves the start to LaunchProcess.
 */
#include "Core/System/SystemTerminal.h"

#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ke::system {

namespace {

bool IsExecutableFile(const std::string& path)
{
  // stat follows symbolic links, so a link to a program counts. S_ISREG keeps out folders, whose
  // search permission would also satisfy X_OK.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string FindOnPath(std::string_view program, std::string_view searchPath)
{
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    return IsExecutableFile(path) ? path : std::string();
  }
  size_t begin = 0;
  // `<=` also visits the empty entry behind a trailing ':'. In "/a:" the entries begin at 0 and 3,
  // and the second becomes ".".
  while (begin <= searchPath.size()) {
    size_t end = searchPath.find(':', begin);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string folder(searchPath.substr(begin, end - begin));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + std::string(program);
    if (IsExecutableFile(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

std::string FindOnPath(std::string_view program)
{
  const char* path = std::getenv("PATH");
  return FindOnPath(program, path ? std::string_view(path) : std::string_view());
}

std::string FindTerminal()
{
  if (const char* terminal = std::getenv("TERMINAL"); terminal && *terminal) {
    std::string found = FindOnPath(terminal);
    if (!found.empty()) return found;
  }
  return FindOnPath("x-terminal-emulator");
}

bool LaunchInTerminal(const std::string& title, const std::string& folder, const std::vector<std::string>& command)
{
  const std::string terminal = FindTerminal();
  if (terminal.empty()) {
    KE_LOG_ERROR("system::LaunchInTerminal: no terminal found ({})", "$TERMINAL, x-terminal-emulator");
    return false;
  }
  // "-e" must come last, because what follows it is the command.
  std::vector<std::string> arguments{terminal, "-T", title, "--working-directory", folder, "-e"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return LaunchProcess(arguments, false);
}

} // namespace ke::system
