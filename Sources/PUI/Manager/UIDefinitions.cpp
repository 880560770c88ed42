// Window definitions (the windows that script assets declare in their "UIWindows" list)
// and the script-file services of window authoring: a window's script made from a
// template, a script or an event handler opened in the user's code editor.
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/ScriptProblem.h"
#include "Core/System/CodeEditor.h"
#include "PUI/Widget/WidgetEvents.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace ke::ui {

namespace {

// __LINE__ and __FUNCTION__ expand where the macro is used, so a log entry points at the caller. A
// helper function in its place would report its own position for every message.
#define KE_UI_DEF_LOG(level, ...) \
  ::ke::Log("PUI/UI", __LINE__, __FUNCTION__, static_cast<uint32_t>(::ke::CoreMessageLevel::level), __VA_ARGS__)

// An empty string counts as blank too, because all_of over no characters is true.
bool IsBlank(const std::string& s)
{
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string ForwardSlashes(std::string s)
{
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string Utf8(const std::wstring& w) { return std::filesystem::path(w).string(); }

// A window's name names its script file in the UI folder, but it is a script's text, not a
// path: one plain file name, or a window named "../../x" would write "x.lua" anywhere.
bool IsWindowFileName(const std::string& name)
{
  // The separator test comes on top of the path check because a relative path such as "a/b.lua"
  // can be plain and still lie in a subfolder. The colon is refused as well, which rules out drive
  // prefixes.
  return name.find_first_of("/\\:") == std::string::npos && IsPlainAssetRelPath(name + ".lua");
}

// Returns true when the caller must stop. The refusal is already logged here, with the name cut to
// 64 characters because a script may supply one of any length.
bool RefusedWindowName(const Window* window, const char* operation)
{
  if (IsWindowFileName(window->mName)) return false;
  KE_UI_DEF_LOG(Error, "{}: the window name '{}' is no file name (refused)", operation, window->mName.substr(0, 64));
  return true;
}

// Files a world's script may have the user's editor open without an asset: those in the
// client's plexa folder and in the UI's own data folder (where the window scripts live). A
// world's scripts come from its server; any other file of the user's (keys, settings) stays
// out of it.
bool MayOpenInEditor(const std::string& file)
{
  // The source may not be registered, in which case only the UI's data folder qualifies.
  if (const AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client"))
    if (IsPathInsideRoot(file, plexa->mRootFolder)) return true;
  return IsPathInsideRoot(file, Utf8(UI::BasePath()));
}

// A null prefix means that the event adds nothing to the function name. params starts at the
// opening parenthesis and runs to the blank lines after "end", so "function self:" + name + params
// is a complete handler.
struct HandlerRow
{
  const char* prefix;
  const char* params;
};

// By event value 0-17: the handler name's prefix and what follows the function name.
HandlerRow HandlerOf(uint16_t event)
{
  static const HandlerRow rows[18] = {
      {nullptr, "(w)\n\nend\n\n"},        {"Hover", "(w)\n\nend\n\n"},       {"HoverEnd", "(w)\n\nend\n\n"},
      {"Focus", "(w)\n\nend\n\n"},        {"FocusEnd", "(w)\n\nend\n\n"},    {"PressStart", "(w)\n\nend\n\n"},
      {"PressCancel", "(w)\n\nend\n\n"},  {"Press", "(w)\n\nend\n\n"},       {"MouseMove", "(w, pos)\n\nend\n\n"},
      {"KeyDown", "(w)\n\nend\n\n"},      {"KeyUp", "(w)\n\nend\n\n"},       {"Set", "(w, value)\n\nend\n\n"},
      {"DragStart", "(w)\n\nend\n\n"},    {"DragOver", "(w, var)\n\nend\n\n"}, {"DragEnd", "(w, var)\n\nend\n\n"},
      {"DragLeave", "(w)\n\nend\n\n"},    {nullptr, "(w)\n\nend\n\n"},       {nullptr, "(w)\n\nend\n\n"},
  };
  // The table is indexed by the event's numeric value, so its rows must keep the order of those
  // values. A value of 18 or more uses row 0, which has no prefix and the plain "(w)" parameter
  // list.
  return rows[event < 18 ? event : 0];
}

} // namespace

// Rebuilds the name-to-script map from nothing, then creates a hidden window for each definition
// that has no window yet, and returns how many it created. Existing windows are left as they are,
// even when their definition is gone. With refresh set, the warnings about blank and duplicate
// names are left out and each new window is logged instead.
uint32_t UI::RefreshLuaWindowDefinitions(bool refresh)
{
  Assets& assets = Assets::Get();
  mWindowList.mWindowDefinitionsVersion = assets.GetAssetCount();
  mWindowList.mWindowDefinitions.clear();
  std::vector<std::shared_ptr<Asset>> scripts = assets.GetAssetsOfType(KETYPE_LuaFile);
  // The first definition of a name wins, so the scripts are put in id order. Without the sort, the
  // winner among duplicates would depend on the order in which the asset database returns them.
  std::sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) {
    return a->mId.first != b->mId.first ? a->mId.first < b->mId.first : a->mId.second < b->mId.second;
  });
  for (const auto& asset : scripts) {
    // Only the record the id resolves to: a shadowed copy in a lower source defines nothing.
    if (assets.FindAssetById(asset->mId) != asset) continue;
    for (const std::string& name : asset->mSidecar.mWindows) {
      if (IsBlank(name)) {
        if (!refresh) KE_UI_DEF_LOG(Warn, "UI: empty window name in metadata for '{}'", asset->mName);
        continue;
      }
      if (mWindowList.mWindowDefinitions.count(name)) {
        if (!refresh)
          KE_UI_DEF_LOG(Warn, "UI: duplicate Lua window definition '{}' in '{}' (first definition retained)", name,
                        asset->mName);
        continue;
      }
      mWindowList.mWindowDefinitions.emplace(name, asset);
    }
  }
  uint32_t count = 0;
  for (const auto& [name, asset] : mWindowList.mWindowDefinitions) {
    // A window that already bears the name is kept, whoever created it, so repeated calls make no
    // second copy.
    if (FindWindowByName(name)) continue;
    Window* window = CreateWindow(name);
    window->fromDefinition = true;
    window->SetLuaFile(AssetLink(asset));
    window->SetVisible(false);
    mWindowList.Restack(window);
    ++count;
    if (refresh) KE_UI_DEF_LOG(Info, "UI: registered window '{}' from '{}'", name, asset->mName);
  }
  return count;
}

void UI::ToggleWindowByName(const std::string& name)
{
  if (Window* window = FindWindowByName(name)) ToggleWindow(window);
}

// Links the window to "<name>.lua" in the UI folder, copying the template there first if no such
// asset exists. A window that has a script or no name is left alone, and a missing template or a
// failed copy leaves it without a script and raises no error.
void UIScriptFiles::AutoCreateLuaFileForWindow(Window* window)
{
  if (!window) throw std::runtime_error("UI::AutoCreateLuaFileForWindow: must specify window");
  if (window->luaFile.GetAsset()) return;
  if (window->mName.empty()) return;
  if (RefusedWindowName(window, "UI::AutoCreateLuaFileForWindow")) return;
  const std::string fileName = window->mName + ".lua";
  const std::string folder = Utf8(mUIFolder);
  Assets& assets = Assets::Get();
  const auto link = [&](Asset* found) {
    AssetLink l;
    l.mId = found->mId;
    l.mType = KETYPE_LuaFile;
    window->SetLuaFile(std::move(l));
  };
  if (Asset* found = assets.FindAssetByFileName(folder, fileName)) return link(found);
  Asset* tmpl = assets.FindAssetByFileName(folder, "New Window Template.lua");
  if (!tmpl) return;
  if (!assets.CopyDirectory(tmpl->mFilePath, FilePath(folder).Join(fileName).ToString(), 0)) return;
  // The copy is looked up again because the link needs the id of the new asset; the template's id
  // would tie the window to the template itself.
  if (Asset* found = assets.FindAssetByFileName(folder, fileName)) link(found);
}

// Opens the window's linked script or, without one, the file its name stands for in the UI folder.
// A missing file is written from the script template only if create is set; otherwise the call
// ends silently. If the template can't be read, nothing is written and LuaOpenLuaFile logs the
// missing file.
void UIScriptFiles::OpenLuaFile(Window* window, bool create, bool worldCaller)
{
  if (!window) throw std::runtime_error("UI::OpenLuaFile: must specify window");
  if (window->IsDestroyed()) throw std::runtime_error("Object is destroyed");
  std::string file;
  if (Asset* script = window->luaFile.GetAsset()) {
    file = ForwardSlashes(script->mFilePath);
  } else {
    if (window->mName.empty()) return;
    if (RefusedWindowName(window, "UI::OpenLuaFile")) return;
    file = FilePath(Utf8(mUIFolder)).Join(window->mName + ".lua").ToString();
  }
  if (!FilePath(file).Exists()) {
    if (!create) return;
    std::string text;
    if (FileStream::ReadTextFile(FilePath(Utf8(UI::BasePath())).Join("LuaSys/Template for Script.lua"), text))
      FileStream::WriteTextFile(FilePath(file), text);
  }
  LuaOpenLuaFile(file, 3, worldCaller);
}

// Opens the script at the handler for one widget event, adding an empty handler when the text has
// none. Unlike the window overload, it throws when the window has no script or the file is
// missing.
void UIScriptFiles::OpenLuaFile(const lb::Object& widgetValue, std::string func, const std::string& eventType,
                                bool worldCaller, const std::function<void(uint64_t bytes)>& takeBytes)
{
  Widget* widget = Widget::GetWidgetFromLuaObj(widgetValue);
  if (!widget) throw std::runtime_error("UI::OpenLuaFile: invalid widget");
  Window* window = widget->GetWindow();
  if (!window) throw std::runtime_error("UI::OpenLuaFile: widget has no window");
  if (window->IsDestroyed() || widget->IsDestroyed()) throw std::runtime_error("Object is destroyed");
  Asset* script = window->luaFile.GetAsset();
  if (!script) throw std::runtime_error("UI::OpenLuaFile: window has no lua file");
  const std::string file = ForwardSlashes(script->mFilePath);
  if (!FilePath(file).Exists()) throw std::runtime_error("UI::OpenLuaFile: lua file not found: " + file);

  const auto& names = GetWidgetEventNames();
  const auto it = names.find(eventType);
  const uint16_t event = it == names.end() ? 0 : it->second;
  if (func.empty()) {
    func = widget->mName;
    // A leading "w" is dropped unless it is the whole name. A widget "wSave" with the event of
    // value 7 gives "Save" and then "PressSave"; a widget named just "w" gives "Pressw".
    if (func.size() > 1 && func[0] == 'w') func.erase(0, 1);
    if (func.empty()) func = "UnnamedWidget";
    if (const char* prefix = HandlerOf(event).prefix) func = prefix + func;
    widget->SetEvent(eventType, func); // throws for an unknown event or a destroyed widget
  }

  uint32_t line = 0;
  std::string text;
  if (FileStream::ReadTextFile(FilePath(file), text)) {
    // The opening parenthesis is part of the search text, so looking for "PressSave" does not stop
    // at "PressSaveAll".
    const std::string header = "function self:" + func + "(";
    if (const int32_t n = FindLineContaining(text, header); n > 0) {
      line = uint32_t(n) + 1;
    } else {
      const size_t at = text.size() < 11 ? std::string::npos : text.rfind("return self");
      if (at != std::string::npos) {
        const std::string handler = "function self:" + func + HandlerOf(event).params;
        // Called before the text is touched, so a callback that throws leaves the file as it was.
        if (takeBytes) takeBytes(handler.size());
        text.insert(at, handler);
        FileStream::WriteTextFile(FilePath(file), text); // a failed write still opens the editor
        line = uint32_t(std::max(FindLineContaining(text, header), 0)) + 1;
      }
    }
  }
  LuaOpenLuaFile(file, line, worldCaller);
}

// Looks the path up as an asset in the client source, then in the app data, then below its
// "ScriptSys/" folder, and falls back to the path itself. The folder restriction applies only to a
// world's call whose path matched no asset.
void UIScriptFiles::LuaOpenLuaFile(const std::string& path, uint32_t line, bool worldCaller)
{
  Assets& assets = Assets::Get();
  Asset* found = assets.FindAssetByRelPath("Plexa-Client", path);
  if (!found) found = assets.FindAssetByRelPath("App Data", path);
  if (!found) found = assets.FindAssetByRelPath("App Data", "ScriptSys/" + path);
  const std::string file = ForwardSlashes(found ? found->mFilePath : path);
  if (!FilePath(file).IsFile()) {
    KE_UI_DEF_LOG(Error, "Error opening Lua file: file not found: {}", path);
    return;
  }
  if (worldCaller && !found && !MayOpenInEditor(file)) {
    KE_UI_DEF_LOG(Error, "Error opening Lua file: the file is outside the plexa folder: {}", path);
    return;
  }
  // An installed callback replaces the system's code editor entirely.
  if (mOpenInCodeEditor)
    mOpenInCodeEditor(file, line);
  else
    system::OpenInCodeEditor(FilePath(file), line);
}

// Keeps the first error for each file; later ones are dropped until NoteLoaded removes the entry.
// When 64 files are listed, a further file is not recorded.
void UIScriptFiles::NoteFailure(const std::string& file, const std::string& error)
{
  // A world names its files: the list stays bounded whatever it does.
  constexpr size_t kMaxFailures = 64;
  const auto it = std::find_if(mFailures.begin(), mFailures.end(), [&](const auto& f) { return f.first == file; });
  if (it != mFailures.end() || mFailures.size() >= kMaxFailures) return;
  mFailures.emplace_back(file, ScriptProblemLine(file, error));
}

void UIScriptFiles::NoteLoaded(const std::string& file)
{
  std::erase_if(mFailures, [&](const auto& f) { return f.first == file; });
}

} // namespace ke::ui
