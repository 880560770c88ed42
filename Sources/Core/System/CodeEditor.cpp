#include "CodeEditor.h"
#include "SystemSpawn.h"

#include "Core/File/FilePath.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace ke::system {
namespace {

bool IsExecutableFile(const std::string& path)
{
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first executable regular file of that name in a PATH folder. Empty
// PATH entries (the current folder) are not searched.
std::string FindOnPath(std::string_view name)
{
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

// Where the editors' Linux packages put their launchers: the vendor's .deb and
// .rpm, snap, flatpak (system-wide and per user), the tarball under /opt, and
// for Cursor its AppImage in ~/Applications.
constexpr std::string_view kVSCodePlaces[] = {
    "/usr/share/code/bin/code",
    "/snap/bin/code",
    "/var/lib/flatpak/exports/bin/com.visualstudio.code",
    "~/.local/share/flatpak/exports/bin/com.visualstudio.code",
    "/opt/visual-studio-code/bin/code",
    "/usr/local/bin/code",
    "~/.local/bin/code",
};
constexpr std::string_view kCursorPlaces[] = {
    "/usr/share/cursor/bin/cursor",
    "/opt/cursor/cursor",
    "/opt/Cursor/cursor",
    "~/Applications/cursor.AppImage",
    "~/Applications/Cursor.AppImage",
    "/usr/local/bin/cursor",
    "~/.local/bin/cursor",
};

std::string FindInPlaces(std::span<const std::string_view> places)
{
  const char* home = std::getenv("HOME");
  const bool haveHome = home && home[0] == '/';
  for (const std::string_view place : places) {
    std::string candidate;
    if (place.substr(0, 2) == "~/") {
      if (!haveHome) continue;
      candidate = std::string(home) + std::string(place.substr(1));
    } else {
      candidate = std::string(place);
    }
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

struct ProgramCache {
  std::once_flag once;
  std::string path;
};

ProgramCache gCursor, gVSCode, gVisualStudio;

bool OpenWithGoto(const std::string& program, const FilePath& path, uint32_t line)
{
  std::string target = path.ToString();
  // A relative path would reach the editor as something starting with '-' or
  // relative to another folder; hand it over absolute.
  if (!path.IsAbsolute()) target = path.GetAbsolute().ToString();
  detail::StartDetached({program, "--goto", target + ":" + std::to_string(line)});
  return true; // what the editor then does is not examined
}

} // namespace

std::string detail::SearchEditorExe(std::string_view program)
{
  std::string found = FindOnPath(program);
  if (!found.empty()) return found;
  if (program == "code") return FindInPlaces(kVSCodePlaces);
  if (program == "cursor") return FindInPlaces(kCursorPlaces);
  return {};
}

std::string FindCursorExe()
{
  std::call_once(gCursor.once, [] { gCursor.path = detail::SearchEditorExe("cursor"); });
  return gCursor.path;
}

std::string FindVSCodeExe()
{
  std::call_once(gVSCode.once, [] { gVSCode.path = detail::SearchEditorExe("code"); });
  return gVSCode.path;
}

std::string FindVisualStudioExe()
{
  std::call_once(gVisualStudio.once, [] {}); // not installable on this platform
  return gVisualStudio.path;
}

bool OpenInCursor(const FilePath& path, uint32_t line)
{
  if (!path.IsFile()) return false;
  const std::string program = FindCursorExe();
  return !program.empty() && OpenWithGoto(program, path, line);
}

bool OpenInVSCode(const FilePath& path, uint32_t line)
{
  if (!path.IsFile()) return false;
  const std::string program = FindVSCodeExe();
  return !program.empty() && OpenWithGoto(program, path, line);
}

bool OpenInRunningVisualStudio(const std::string& /*path*/, uint32_t /*line*/)
{
  return false; // no automation interface to reach a running instance here
}

bool OpenInVisualStudio(const FilePath& path, uint32_t line)
{
  if (!path.IsFile()) return false;
  if (OpenInRunningVisualStudio(path.ToString(), line)) return true;
  const std::string program = FindVisualStudioExe();
  if (program.empty()) return false;
  detail::StartDetached({program, "/edit", path.ToString()});
  return true;
}

namespace {
std::atomic<LuaIDESettingProvider> gLuaIDESettingProvider{nullptr};
}

void SetLuaIDESettingProvider(LuaIDESettingProvider provider) { gLuaIDESettingProvider.store(provider); }

std::string GetLuaIDESetting()
{
  const LuaIDESettingProvider provider = gLuaIDESettingProvider.load();
  std::optional<std::string> value;
  if (provider) value = provider();
  return value ? *value : std::string("VS Code");
}

bool OpenInCodeEditor(const FilePath& path, uint32_t line)
{
  const std::string editor = GetLuaIDESetting();
  if (editor == "VS") return OpenInVisualStudio(path, line);
  if (editor == "Cursor") return OpenInCursor(path, line);
  return OpenInVSCode(path, line);
}

} // namespace ke::system
