// Opening script and window files at a line in the user's code editor, chosen
// by the setting "UI/LuaIDE": "VS" for Visual Studio, "Cursor" for Cursor,
// anything else (the default "VS Code" included) for Visual Studio Code.
// Called by the client's script API and the UI's script-file opener on the
// frame thread.
//
// Linux: Visual Studio Code ("code") and Cursor ("cursor") are found on PATH,
// else in their packages' usual install places (a session started from the
// desktop menu often has a shorter PATH than a terminal), and started with
// "--goto" and "path:line" as two arguments, no shell.
// Visual Studio and its automation interface do not exist here: those routes
// find nothing and answer false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ke {
class FilePath;
}

namespace ke::system {

bool OpenInCodeEditor(const FilePath& path, uint32_t line);
bool OpenInCursor(const FilePath& path, uint32_t line);
bool OpenInVSCode(const FilePath& path, uint32_t line);
bool OpenInVisualStudio(const FilePath& path, uint32_t line);
bool OpenInRunningVisualStudio(const std::string& path, uint32_t line);

// The editors' programs, searched once each; empty when not found.
std::string FindCursorExe();
std::string FindVSCodeExe();
std::string FindVisualStudioExe();

namespace detail {
// One search for "code" or "cursor" without the once-per-process cache: PATH,
// then the editor's usual install places ("~/" ones below $HOME).
std::string SearchEditorExe(std::string_view program);
} // namespace detail

// The "UI/LuaIDE" setting. The settings store sits above this folder, so it
// installs a provider at start-up (ke::InstallPlatformSettingProviders); the
// provider answers nothing when the setting is missing or is not text. Without
// a provider, or without an answer, this is the default, "VS Code".
using LuaIDESettingProvider = std::optional<std::string> (*)();
void SetLuaIDESettingProvider(LuaIDESettingProvider provider);
std::string GetLuaIDESetting();

} // namespace ke::system
