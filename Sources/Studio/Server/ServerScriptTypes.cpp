/*
 * Gives scripts two small value types that name a server object or component by its id, without a
 * pointer to the live one. Each has a binary form, a node form and a Lua binding with its
 * documentation. InstallServerScriptTypes is the entry point: it only hands over registrar
 * functions, one set for the type table and one for the Lua core, which call them later. Writers
 * and readers of a form must change together, since the binary one is read back strictly in the
 * order it was written.
 */
#include "ServerScriptTypes.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

namespace ke {

namespace {

// A type whose name is null or empty becomes "Invalid", so the result can always be shown or
// stored.
std::string TypeName(uint16_t type)
{
  const char* name = KETypeGetName(type);
  return name && *name ? name : "Invalid";
}

// The Lua slots are filled on the same type info that the record registration returns, so that
// call has to come first. Each instantiation serves as a registrar taking only the type id.
template <typename T>
void RegisterValue(uint16_t id)
{
  KETypeInfo& info = types::RegisterRecordValue<T>(id);
  types::FillLuaValueSlots<T>(info);
}

// Documentation text only: it does not create the properties or constructors. An entry has to be
// kept in step by hand with the matching LuaReg below.
constexpr LuaDocPropLine kObjectProperties[] = {
  {"id : string : readonly", "Object GUID on the server."},
  {"name : string : readonly", "Object name on the server."},
};
constexpr LuaDocFnLine kObjectConstructors[] = {
  {"", "", "ServerObject", ""},
  {"", "idStr : string, name : string", "ServerObject", ""},
};
constexpr LuaDocPropLine kComponentProperties[] = {
  {"id : string : readonly", "Component GUID on the server."},
  {"type : int : readonly", "KEType integer of the component."},
  {"typeStr : string : readonly", "Component type name (e.g. 'VoxelData')."},
};
constexpr LuaDocFnLine kComponentConstructors[] = {
  {"", "", "ServerComponent", ""},
  {"", "idStr : string, type : int", "ServerComponent", ""},
};

} // namespace

void ServerObject::XSave(XFile& file) const
{
  file.SaveTypeVer(KETYPE_ServerObject, 1);
  id.Save(file);
  file.WriteString(name);
}

void ServerObject::XLoad(XFile& file)
{
  file.LoadTypeVer(KETYPE_ServerObject, 1);
  id.Load(file);
  file.ReadString(name);
}

// When loading, a missing child leaves its field as it was, so a partial node is accepted.
void ServerObject::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("id")) id.XSer(*child);
    if (XNode* child = node.FindChild("name")) name = XNode::EnsureParsed(child->value).text;
  } else {
    id.XSer(node.AddChild("id"));
    node.AddChild("name").SetString(name);
  }
}

void ServerComponent::XSave(XFile& file) const
{
  file.SaveTypeVer(KETYPE_ServerComponent, 1);
  id.Save(file);
  // The binary form keeps the type's number, while XSer stores its name; binary data therefore
  // depends on the numbers staying the same.
  file.WriteU16(type);
}

void ServerComponent::XLoad(XFile& file)
{
  file.LoadTypeVer(KETYPE_ServerComponent, 1);
  id.Load(file);
  type = file.ReadU16();
}

void ServerComponent::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("id")) id.XSer(*child);
    if (XNode* child = node.FindChild("type")) {
      const std::string typeName = XNode::EnsureParsed(child->value).text;
      type = KETypeGetIdByName(typeName.c_str());
    }
  } else {
    id.XSer(node.AddChild("id"));
    // A type without a name is written as "Invalid", so its number is not kept in this form.
    node.AddChild("type").SetString(TypeName(type));
  }
}

// Both sides get the same binding, as the client flag is not used. The id crosses into Lua as text
// in both directions, and scripts cannot change a value once it is made.
void ServerObject::LuaReg(lua_State* L, bool /*isClient*/)
{
  auto ut = Lua::NewTypedUsertype<ServerObject>(
    L, "ServerObject", KETYPE_ServerObject,
    lb::Overload(+[] { return ServerObject{}; },
                 +[](const std::string& idStr, const std::string& name) {
                   return ServerObject{Guid::FromString(idStr), name};
                 }));
  ut.Readonly("id", +[](ServerObject& o) { return o.id.ToString(); })
    .Readonly("name", +[](ServerObject& o) { return o.name; });
  LuaDocClass doc("ServerObject", true, true, false);
  doc.AddConstructors(kObjectConstructors);
  doc.AddProperties(kObjectProperties);
  doc.Register(L);
}

void ServerComponent::LuaReg(lua_State* L, bool /*isClient*/)
{
  auto ut = Lua::NewTypedUsertype<ServerComponent>(
    L, "ServerComponent", KETYPE_ServerComponent,
    lb::Overload(+[] { return ServerComponent{}; },
                 +[](const std::string& idStr, int64_t type) {
                   // Lua passes a 64-bit integer; the cast keeps its low 16 bits, so 65537 would
                   // become 1.
                   return ServerComponent{Guid::FromString(idStr), static_cast<uint16_t>(type)};
                 }));
  ut.Readonly("id", +[](ServerComponent& c) { return c.id.ToString(); })
    .Readonly("type", +[](ServerComponent& c) { return static_cast<int64_t>(c.type); })
    .Readonly("typeStr", +[](ServerComponent& c) { return TypeName(c.type); });
  LuaDocClass doc("ServerComponent", true, true, false);
  doc.AddConstructors(kComponentConstructors);
  doc.AddProperties(kComponentProperties);
  doc.Register(L);
}

// Has to run before the type table and the Lua core call their registrars, as nothing is
// registered here directly.
void InstallServerScriptTypes()
{
  KETypeSetRegistrar(KETYPE_ServerObject, &RegisterValue<ServerObject>);
  KETypeSetRegistrar(KETYPE_ServerComponent, &RegisterValue<ServerComponent>);
  SetLuaCoreRegistrar(LuaCoreSlot::ServerObject, &ServerObject::LuaReg);
  SetLuaCoreRegistrar(LuaCoreSlot::ServerComponent, &ServerComponent::LuaReg);
}

} // namespace ke
