// The UI manager's window script files, a part of ke::ui::UI: the UI folder where window
// scripts live, a window's script made from the window template, and scripts and event
// handlers opened in the user's code editor (UIDefinitions.cpp). Failed checks throw the
// std::runtime_error texts scripts see. The manager reaches it through UI::ScriptFiles();
// only the frame thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
  // The window's script in the editor (made from the script template when create is set).
  void OpenLuaFile(Window* window, bool create);
  // The handler of the widget's event in the editor, written before "return self" when
  // missing; func empty: derived from the widget's name and assigned.
  void OpenLuaFile(const lb::Object& widget, std::string func, const std::string& eventType);
  // A script file by plexa or app data relative path, or as given, at line.
  void LuaOpenLuaFile(const std::string& path, uint32_t line);

  // The UI folder under the base path Init was given.
  std::wstring mUIFolder;
  // Starts the user's code editor; replaceable so tests start none.
  std::function<bool(const std::string& file, uint32_t line)> mOpenInCodeEditor;
};

} // namespace ke::ui
