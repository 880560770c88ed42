/*
 * Converts between the variant and Lua values, and gives scripts the "AnyVar" class. Typed
 * conversion sorts a table into engine class, VarTable, VarList or plain value, and hands the
 * variable types to function pointers in one global converter, each checked for null before its
 * call. A hovering external file is an ordinary string with a marker in front, so the query
 * methods work by reading that text. The registrar at the end ties the type's id to this class,
 * its footprint and its Lua slots.
 */
#include "Core/Script/AnyVar.h"

#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XNode.h"

#include <memory>
#include <string>

namespace ke {

namespace {

AnyVarConverter gConverter; // installed once at start-up, before any script runs

// Runs as a protected C function because lua_getfield may call an __index metamethod, which can
// raise an error.
int IndexKETypeField(lua_State* L)
{
  lua_getfield(L, 1, "ketype");
  return 1;
}

// The table's "ketype" by ordinary indexing holds an integer (an engine class table).
bool HasIntegerKEType(lua_State* L, int index)
{
  lua_pushcfunction(L, &IndexKETypeField);
  lua_pushvalue(L, index);
  // Whether the call succeeds or fails, one value is left on the stack (the field or the error),
  // so a single pop balances both cases.
  const bool yes = lb::PCall(L, 1, 1, 0) == LUA_OK && lua_isinteger(L, -1);
  lua_pop(L, 1);
  return yes;
}

// The index must be absolute, as the pushed key would shift a relative one. Keys are tested with
// lua_type because lua_tolstring would turn a number key into a string in place and confuse
// lua_next.
bool HasStringKey(lua_State* L, int index)
{
  lua_pushnil(L);
  while (lua_next(L, index)) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) {
      lua_pop(L, 1);
      return true;
    }
  }
  return false;
}

// Returns false so that a caller can log and fail in one statement.
bool NoConverter(const char* step)
{
  kelogerr(std::string("AnyVar::FromLuaTyped: the scene's variable types are not installed (") + step + ")");
  return false;
}

} // namespace

void SetAnyVarConverter(const AnyVarConverter& converter) noexcept
{
  gConverter = converter;
}

bool AnyVar::FromLua(lb::Object object)
{
  return FromLuaObj(std::move(object));
}

lb::Object AnyVar::GetLuaValue(lua_State* L) const
{
  return ToLuaObj(L);
}

bool AnyVar::SetLuaValue(lb::Object object)
{
  return FromLua(std::move(object));
}

bool AnyVar::FromLuaTyped(lb::Object object)
{
  return FromLuaTyped(std::move(object), 0);
}

// The order of the tests decides the result: {a=1} becomes a VarTable, and so does {5, a=1}, since
// string keys are looked for first; {5, 6} becomes a VarList with 5 as its item template; {} and
// engine class tables fall through to the general rule.
bool AnyVar::FromLuaTyped(lb::Object object, int depth)
{
  lua_State* L = object.State();
  if (!L || object.Type() != LUA_TTABLE) return FromLua(std::move(object));
  {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
    object.Push(L);
    const int t = lua_gettop(L);
    if (!HasIntegerKEType(L, t)) {
      if (HasStringKey(L, t)) {
        // The old value is dropped before the converter is tried, so a failure from here on leaves
        // the variant empty, unlike the general conversion, which keeps it.
        Clear();
        if (!gConverter.varTableFromLua) return NoConverter("VarTable");
        KEAny made;
        if (!gConverter.varTableFromLua(made, L, t)) return false;
        Assign(std::move(made));
        return true;
      }
      // A raw read, so an __index metamethod cannot make an empty table look like a list.
      lua_rawgeti(L, t, 1);
      if (!lua_isnil(L, -1)) {
        Clear();
        // The outermost table has depth 0, so 32 nested lists (depths 0 to 31) pass and a 33rd
        // fails. A table holding itself as its first element ends here too.
        if (depth >= kMaxTypedDepth) {
          kelogerr("AnyVar::FromLuaTyped: list items nested too deep (more than 32 levels)");
          return false;
        }
        AnyVar item;
        // The item is converted before the converter is checked, so with {{1}} and no converter
        // the inner list logs the error and the outer one just passes the failure on.
        if (!item.FromLuaTyped(lb::Object(L, -1), depth + 1)) return false;
        if (!gConverter.varListOf) return NoConverter("VarList");
        KEAny made;
        if (!gConverter.varListOf(made, item)) return false;
        Assign(std::move(made));
        return true;
      }
    }
  }
  return FromLua(std::move(object));
}

lb::Object AnyVar::PushToLua(lua_State* L) const
{
  if (!L || !HasValue()) return {};
  const uint16_t type = info->type;
  // A link held by value is shown as the asset it resolves to, wrapped as a shared asset. Without
  // a resolver, or when the link resolves to nothing, the result is an empty object rather than
  // the link.
  if (type == KETYPE_AssetLink && info->byRef == 0) {
    const auto& services = Lua::GetAssetArgServices();
    std::shared_ptr<Asset> asset =
      services.resolveLink ? services.resolveLink(*static_cast<const AssetLink*>(ValuePtr())) : nullptr;
    if (!asset) return {};
    KEAny held;
    held.SetShared<Asset>(std::move(asset), KETYPE_Asset);
    return held.ToLuaObj(L);
  }
  if ((type == KETYPE_VarTable || type == KETYPE_VarList || type == KETYPE_VarEnum) && info->byRef == 1) {
    if (!gConverter.pushVariable) {
      kelogerr(std::string("AnyVar::PushToLua: the scene's variable types are not installed (") + info->name + ")");
      return {};
    }
    return gConverter.pushVariable(*this, L);
  }
  return ToLuaObj(L);
}

void AnyVar::Serialize(XNode& node, const KETypeAllowList& allowed)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("_Value")) {
      child->loading = true;
      // Saving leaves the type attribute on the outer node and moves just the value, so the type
      // is copied to the child before the child is read.
      child->SetAttribute("type", node.GetTypeAttribute());
      XSer(*child, allowed);
    } else {
      XSer(node, allowed);
    }
    return;
  }
  XSer(node);
  XNode::Value& v = node.value;
  using K = XNode::ValueKind;
  // Values of other kinds stay in the node as XSer wrote them; loading then finds no "_Value" and
  // reads the node itself.
  if (v.kind != K::Text && v.kind != K::Int && v.kind != K::Double && v.kind != K::Bool && v.kind != K::UInt) return;
  XNode& child = node.AddChild("_Value");
  switch (v.kind) {
  case K::Int: XNode::SetInt(child.value, v.number.i); break;
  case K::Double: XNode::SetDouble(child.value, v.number.d); break;
  case K::Bool: XNode::SetBool(child.value, v.number.b); break;
  // Text and UInt both end up here and are stored as text.
  default: XNode::SetString(child.value, std::string(XNode::EnsureParsed(v).text)); break;
  }
  // The value now lives in the child, so the node's own copy is cleared.
  XNode::ClearValueTextAlt(v);
}

// The text is the 14-byte marker, one sign and the MIME type: "image/png" with a describing source
// gives the marker, '+' and "image/png", 24 bytes in all. ExternalFileMime and ExternalKindKnown
// rely on these positions.
AnyVar AnyVar::MakeExternalFile(std::string_view mime, bool sourceDescribesContents)
{
  std::string text(kExternalFileMarker);
  text += sourceDescribesContents ? '+' : '-';
  text += mime;
  AnyVar v;
  v.Set<std::string>(text, KETYPE_string);
  return v;
}

AnyVar AnyVar::GetAs(std::string_view text, bool /*asText*/)
{
  AnyVar v;
  v.Set<std::string>(std::string(text), KETYPE_string);
  return v;
}

std::string AnyVar::ValueTypeName() const
{
  return HasValue() ? info->name : std::string("Invalid");
}

// The pointer leads into the held value, so it must not be kept past a change of this variant.
const std::string* AnyVar::StringValue() const
{
  return HeldAs(KETYPE_string, 0) ? static_cast<const std::string*>(ValuePtr()) : nullptr;
}

// Without a type name, holding an asset pointer is enough, even a null one. With a name, the
// pointer must be set and the asset service must report a matching type.
bool AnyVar::IsAsset(const std::string* type) const
{
  if (!HeldAs(KETYPE_Asset, 1)) return false;
  if (!type) return true;
  const auto* holder = static_cast<const std::shared_ptr<Asset>*>(ValuePtr());
  const auto& services = Lua::GetAssetArgServices();
  if (!*holder || !services.typeOf) return false;
  return KETypeGetName(services.typeOf(**holder)) == *type;
}

// Compares the type recorded in the link itself, so the link need not resolve.
bool AnyVar::IsAssetLink(const std::string* type) const
{
  if (!HeldAs(KETYPE_AssetLink, 0)) return false;
  return !type || KETypeGetName(static_cast<const AssetLink*>(ValuePtr())->mType) == *type;
}

// An empty prefix matches every external file, including one whose MIME type is empty; "image/"
// does not match an empty type.
bool AnyVar::IsExternalFile(std::string_view mimePrefix) const
{
  std::string mime;
  return ExternalFileMime(mime) && mime.compare(0, mimePrefix.size(), mimePrefix) == 0;
}

// On false, mime is left untouched. The type starts at byte 15, after the marker and the sign.
bool AnyVar::ExternalFileMime(std::string& mime) const
{
  const std::string* s = StringValue();
  if (!s || s->compare(0, kExternalFileMarker.size(), kExternalFileMarker) != 0) return false;
  // A payload cut after the marker still counts: its kind and MIME are unknown.
  mime = s->size() > kExternalFileMarker.size() + 1 ? s->substr(kExternalFileMarker.size() + 1) : std::string();
  return true;
}

bool AnyVar::ExternalKindKnown() const
{
  const std::string* s = StringValue();
  return s && s->size() > kExternalFileMarker.size() &&
         s->compare(0, kExternalFileMarker.size(), kExternalFileMarker) == 0 && (*s)[kExternalFileMarker.size()] == '+';
}

void AnyVar::LuaReg(lua_State* L)
{
  using Opt = std::optional<std::string>;
  auto ut = Lua::NewTypedUsertype<AnyVar>(L, "AnyVar", KETYPE_AnyVar, lb::Overload(lb::Ctor<AnyVar>()));
  ut.Prop(
      "value", +[](AnyVar& a, lua_State* S) { return a.GetLuaValue(S); },
      +[](AnyVar& a, lb::Object o) { a.SetLuaValue(std::move(o)); })
    .Readonly("valueType", +[](AnyVar& a) { return a.ValueTypeName(); })
    .Fn("IsType", +[](AnyVar& a, const std::string& t) { return a.IsType(t); })
    .Fn("IsAsset", +[](AnyVar& a, const Opt& t) { return a.IsAsset(t ? &*t : nullptr); })
    .Fn("IsAssetLink", +[](AnyVar& a, const Opt& t) { return a.IsAssetLink(t ? &*t : nullptr); })
    .Fn("IsExternalFile", +[](AnyVar& a, const Opt& p) { return a.IsExternalFile(p ? *p : std::string()); })
    .Fn("ExternalFileMime",
        +[](AnyVar& a) {
          std::string mime;
          // Keeps nil (not an external file) apart from an empty string (a file of unknown type).
          return a.ExternalFileMime(mime) ? Opt(std::move(mime)) : Opt();
        })
    .Fn("ExternalKindKnown", +[](AnyVar& a) { return a.ExternalKindKnown(); })
    .Fn("IsServerObject", +[](AnyVar& a) { return a.IsServerObject(); })
    .Fn("IsServerComponent", +[](AnyVar& a) { return a.IsServerComponent(); })
    .Fn("IsObject", +[](AnyVar& a) { return a.IsObject(); })
    .Fn("IsComponent", +[](AnyVar& a) { return a.IsComponent(); });

  LuaDocClass doc("AnyVar", true, true, false);
  static constexpr LuaDocFnLine kConstructors[] = {{"new", "", "AnyVar", ""}};
  static constexpr LuaDocPropLine kProperties[] = {
    {"value : any", "Value stored in this AnyVar, can be of any type."},
    {"valueType : string : readonly", "Type of the value stored in this AnyVar."},
  };
  // These lines are written by hand beside the bindings above, so a member added, renamed or given
  // other arguments there needs the same change here.
  static constexpr LuaDocFnLine kFunctions[] = {
    {"IsType", "type : string", "bool", ""},
    {"IsAsset", "type : string?", "bool", ""},
    {"IsAssetLink", "type : string?", "bool", ""},
    {"IsExternalFile", "mimePrefix : string?", "bool",
     "True while a file dragged in from outside the app (the OS or the browser) is HOVERING - the payload is then only "
     "a MIME type, because the file itself is withheld until the drop. Pass a prefix such as 'image/' to ask about a "
     "kind. On drop the payload becomes the real Asset, so a drop target tests this to decide whether to advertise "
     "itself and tests the asset to decide what to do."},
    {"ExternalFileMime", "", "string?",
     "MIME type of a file dragged in from outside the app, or nil if this is not such a file. An EMPTY string is a real "
     "and distinct answer meaning the source did not say what the file is - a desktop OS drag never supplies a MIME, "
     "only the browser does. IsExternalFile('image/') cannot express that difference (it answers false both for a "
     "video and for a file nothing described), so use this when 'unknown' should be treated differently from 'no'."},
    {"ExternalKindKnown", "", "bool",
     "Whether the drag SOURCE describes its contents at all - true in a browser, which reports a MIME per file, false "
     "for a desktop OS drag, which reports nothing until the file is released. This decides what an empty "
     "ExternalFileMime() means: in a browser it is a definite 'extension not recognised' (.fbx, .obj), on desktop it "
     "is 'unanswerable'. A kind-gated drop target should refuse the first and offer itself for the second, or it "
     "refuses every desktop drag."},
    {"IsServerObject", "", "bool", ""},
    {"IsServerComponent", "", "bool", ""},
    {"IsObject", "", "bool", ""},
    {"IsComponent", "", "bool", ""},
  };
  doc.AddConstructors(kConstructors);
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

} // namespace ke

void KETypeInstallAnyVarRegistrar()
{
  KETypeSetRegistrar(KETYPE_AnyVar, [](uint16_t id) {
    KETypeInfo& info = ke::types::RegisterRecordValue<ke::AnyVar>(id);
    // Goes through GetMemoryUsage so that the variant's own 16 bytes are counted; a null value
    // counts as 0.
    info.GetFootprint = [](const void* value) -> uint64_t {
      return value ? static_cast<const ke::AnyVar*>(value)->GetMemoryUsage() : 0;
    };
    ke::types::FillLuaValueSlots<ke::AnyVar>(info);
  });
}
