// The members of the script class "UI" that UI::LuaReg binds from UIScriptTable.cpp,
// each group at its place in the class's member order, and its documentation record.
#pragma once

#include "UI.h"

#include "Core/Script/LuaBind.h"

#include <cstddef>

namespace ke::ui::script_table {

// What a script's ExternalDragBegin may hand the drag, which keeps a copy while it runs: no
// honest drag holds more than a few hundred files, and a MIME type is a short name.
constexpr size_t kMaxExternalDragItems = 256;
constexpr size_t kMaxExternalDragMimeBytes = 255;

// SetDragLabel, SetDragPreview, ExternalDragBegin, ExternalDragMove, ExternalDragEnd,
// WindowByName.
void BindDragAndLookup(lb::Usertype<UI>& ut);
void BindToggleWindow(lb::Usertype<UI>& ut);
// ClosePopups, SelectedWidget.
void BindPopupsAndSelection(lb::Usertype<UI>& ut);
void BindSelectWidget(lb::Usertype<UI>& ut);
// DebugFrameInfo through OpenLuaFile.
void BindDebugAndScripts(lb::Usertype<UI>& ut);
// GetUIScale through GetUIGlyphs, the theme functions among them.
void BindScaleThemeAndStats(lb::Usertype<UI>& ut);
// The UINoValue class with its documentation record, then the static values: the
// sentinel, IsNoValue and the tables.
void RegisterStatics(lb::Usertype<UI>& ut);
// The documentation record "UINoValue" alone.
void RegisterNoValueDoc(lua_State* L);
// The documentation record "UI": 25 properties, 68 functions.
void RegisterDoc(lua_State* L);

} // namespace ke::ui::script_table
