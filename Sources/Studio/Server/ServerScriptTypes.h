// ke::ServerObject and ke::ServerComponent: values naming an object or a component of
// the server's scene by id, so the id can travel to a client and back (remote-call
// arguments, drag-and-drop payloads). They hold no reference to a live object.
//
// InstallServerScriptTypes, called at start-up before the type registry is filled,
// makes them the registry's types 154 and 155 (binary, tree and script forms) and puts
// their script classes in the core registration's two slots, so every Lua state, client
// or server, has them.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace ke {

class XFile;
class XNode;

struct ServerObject
{
  Guid id;
  std::string name;

  void XSave(XFile& file) const;
  // Versions 0 and 1 read alike.
  void XLoad(XFile& file);
  // "id" and "name"; a missing child leaves its field as it was.
  void XSer(XNode& node);
  static void LuaReg(lua_State* L, bool isClient);
};

struct ServerComponent
{
  Guid id;
  uint16_t type = 0; // the component's KEType

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  // "id" and "type", the type by its name.
  void XSer(XNode& node);
  static void LuaReg(lua_State* L, bool isClient);
};

void InstallServerScriptTypes();

} // namespace ke
