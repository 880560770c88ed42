// The UI manager's window script files, a part of ke::ui::UI: the UI folder where window
// scripts live, a window's script made from the window template, and scripts and event
// handlers opened in the user's code editor (UIDefinitions.cpp), and the window script
// files whose load or handler failed, which the client shows as a script that fails to
// load until the file loads again. Failed checks throw the
// std::runtime_error texts scripts see. The manager reaches it through UI::ScriptFiles();
// only the frame thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ke::lb {
class Object;
}

namespace ke::ui {

class Window;

class UIScriptFiles
{
public:
  // Links the window to "<name>.lua" in the UI folder, copied from the window template
  // when missing; never overwrites. Throws a script error for no window.
  void AutoCreateLuaFileForWindow(Window* window);
  // worldCaller: the call is a world's script's (ke::IsWorldCaller), whose editor opens only
  // files of the plexa and of the UI's data folder; the user's own scripts open any file.
  //
  // The window's script in the editor (made from the script template when create is set).
  void OpenLuaFile(Window* window, bool create, bool worldCaller);
  // The handler of the widget's event in the editor, written before "return self" when
  // missing; func empty: derived from the widget's name and assigned. takeBytes, when
  // given, is handed what the handler adds to the file before it is written, and throws
  // to refuse it.
  void OpenLuaFile(const lb::Object& widget, std::string func, const std::string& eventType, bool worldCaller,
                   const std::function<void(uint64_t bytes)>& takeBytes = {});
  // A script file by plexa or app data relative path, or as given, at line.
  void LuaOpenLuaFile(const std::string& path, uint32_t line, bool worldCaller);

  // A window script file failed to load, or raised in a handler: its first failure stands
  // until the file loads again (a handler that raises every frame is said once).
  void NoteFailure(const std::string& file, const std::string& error);
  void NoteLoaded(const std::string& file);
  // The scripts' state goes: their failures with it.
  void ClearFailures() { mFailures.clear(); }
  // The first standing failure as one line naming the file; empty when none stands.
  std::string GetFirstFailure() const { return mFailures.empty() ? std::string() : mFailures.front().second; }

  // The UI folder under the base path Init was given.
  std::wstring mUIFolder;
  // Starts the user's code editor; replaceable so tests start none.
  std::function<bool(const std::string& file, uint32_t line)> mOpenInCodeEditor;

private:
  // (file, failure line), in the order the files failed.
  std::vector<std::pair<std::string, std::string>> mFailures;
};

} // namespace ke::ui
