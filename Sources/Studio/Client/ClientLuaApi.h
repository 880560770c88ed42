// The code editor's annotations of a script class ("---@class", "---@field", "---@param",
// "---@return" comments over empty functions), made from the class's documentation
// record, so that the annotation file shipped in "Data/Studio/LuaApi" says exactly what the
// binding binds. The client's tests compare the shipped "Client.lua" with
// ClientLuaAnnotations(); the tool ke_client_luaapi writes it.
#pragma once

#include <string>

namespace ke {
class LuaDocClass;
}

namespace ke::studio {

// The annotations of one documented class, members in the record's order.
std::string BuildLuaAnnotations(const LuaDocClass& doc);

// The shipped "Client.lua": its fixed opening lines, then the Client record's annotations
// (the record Client::LuaReg registers, documented without a client).
std::string ClientLuaAnnotations();

} // namespace ke::studio
