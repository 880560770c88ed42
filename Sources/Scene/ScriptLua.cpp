// The script class "Script": the component's instance, file, flags, variables (with the
// editor's path-based edits), remote calls and statistics; and the documentation of the
// script instance table ("ScriptInstance").
#include "Scene/Script.h"

#include "Core/Asset/Asset.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/StringUtils.h"
#include "Scene/ComponentLua.h"
#include "Scene/Scene.h"
#include "Scene/ScriptApiHelpers.h"
#include "Scene/ScriptVars.h"

#include <array>
#include <cmath>
#include <optional>
#include <span>

namespace ke::scene {

// Connects the script component to Lua: it pushes a component as a script value, binds the
// properties and functions of "Script", and fills the documentation records of "Script" and
// "ScriptInstance". LuaReg ties the parts together, its small lambdas passing the work to the
// helpers above it. A variable edit finds the variable in the effective variables, changes it
// there, then both records its path as an override and writes to the live instance; a refused
// value stops before those last two steps. A reset goes the other way, dropping the override and
// refreshing the variables. Failures are thrown as C++ exceptions, while an unknown key or a value
// of the wrong type is ignored without an error.
void Script::PushToLua(lua_State* L) const
{
  // The cast makes the pushed pointer a Script, so Lua sees the bindings of LuaReg; it shares
  // ownership with mSelf.
  lb::Push(L, std::static_pointer_cast<Script>(mSelf));
}

namespace {

constexpr uint16_t kLuaFileType = 152;
// ScriptRpc.cpp writes the same id out again as kAssetLink, so the two must stay equal.
constexpr uint16_t kAssetLinkType = 136;
constexpr uint16_t kVarEnumType = 620;

// Called first by helpers that read or change state, so a script still holding a destroyed
// component gets an error before anything is touched.
void Check(const Script& s)
{
  if (s.IsDestroyed()) throw std::runtime_error("Component is destroyed");
}

// Gives null unless the script is compiled, has an instance and sits in a scene whose Lua state is
// open. WriteOneToInstance takes null as "nothing to write to", not as an error.
lua_State* InstanceState(const Script& s)
{
  if (!s.IsCompiled() || !s.GetInstance().Valid()) return nullptr;
  Scene* scene = s.GetScene();
  LuaState* lua = scene ? scene->GetLuaState() : nullptr;
  return lua && lua->IsOpen() ? lua->GetL() : nullptr;
}

// Seconds as whole microseconds with "," group separators: the float is rounded, not
// the double.
std::string Micros(double seconds)
{
  // 0.0123456 seconds becomes 12345.6 and then "12,346". A float holds whole numbers exactly only
  // up to 16,777,216, so from about 16.8 seconds on the last digits are approximate.
  return str::FloatToString(std::round(static_cast<float>(seconds * 1000000.0)), 0);
}

// --- Writing a luaFile ---

void SetLuaFileFromScript(Script& s, const lb::Object& value)
{
  Check(s);
  AssetLink link("LuaFile");
  // The argument is converted before anything is detached, so a raise here leaves the component
  // attached with its old file. With nil the link stays empty, which clears the file.
  if (!value.IsNil()) link = AssetLink(Lua::GetAssetArg(value, kLuaFileType));
  // Read once, so that the detach and the attach below take the same branch.
  Scene* scene = s.GetScene();
  if (scene)
    scene->DetachComponent(&s);
  else
    s.Detach();
  // The old instance goes while the component is detached, and the new file is set, resolved and
  // compiled in that order before attaching again: each step uses the result of the one before.
  s.ClearInstance();
  s.SetLuaFile(link);
  s.ResolveLuaFile();
  s.Compile();
  if (scene)
    scene->AttachComponent(&s);
  else
    s.Attach();
}

void SetSyncFromScript(Script& s, bool on)
{
  Check(s);
  // Setting the value it already has must not touch the registration.
  if (s.GetSyncToClients() == on) return;
  s.SetSyncToClients(on);
  s.UpdateSyncRegistration(0);
}

// --- Variables ---

// A script value into a variable by the variable's type; false when it was not taken.
bool SetValueInto(AnyVar& var, const lb::Object& value, bool assetLinks)
{
  // An enum takes strings only. The choice is changed through its shared pointer, so nothing is
  // assigned back to var.
  if (var.GetType() == kVarEnumType) {
    const std::shared_ptr<VarEnum> choice = AsVarEnum(var);
    if (value.Type() != LUA_TSTRING || !choice) return false;
    choice->SetValue(value.As<std::string>());
    return true;
  }
  // Only setVarByPath turns this branch on; for setSerializeVar a link variable goes through the
  // general conversion below.
  if (assetLinks && var.GetType() == kAssetLinkType) {
    if (value.IsNil() || !value.Is<AssetLink*>()) return false;
    const AssetLink* link = value.As<AssetLink*>();
    if (!link) return false;
    var.As<AssetLink>() = *link;
    return true;
  }
  // Converted into a temporary first: a failed conversion, or one that yields another type, leaves
  // var as it was, so an edit cannot change the declared type of a variable.
  AnyVar converted;
  if (!converted.FromLua(value) || converted.GetType() != var.GetType()) return false;
  var = converted;
  return true;
}

// A link into an asset-link variable: a link with an id replaces it whole, an empty one
// clears it keeping the required type.
bool SetLinkInto(AnyVar& var, const AssetLink& link)
{
  if (var.GetType() != kAssetLinkType) return false;
  AssetLink& held = var.As<AssetLink>();
  if (!link.mId.IsEmpty()) {
    held = link;
  } else {
    // Saved before the next line overwrites the whole link, its type included.
    const uint16_t required = held.mType;
    held = AssetLink();
    held.mType = required;
  }
  return true;
}

// Updates one top-level field of the running instance. Without a usable instance it does nothing,
// and the change lives on in the variable alone.
void WriteOneToInstance(Script& s, const std::string& key, const AnyVar& var)
{
  lua_State* L = InstanceState(s);
  if (!L) return;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  s.GetInstance().Push(L);
  // The script sees an enum as its chosen string, or as an empty string when there is no choice
  // object.
  if (var.GetType() == kVarEnumType) {
    const std::shared_ptr<VarEnum> choice = AsVarEnum(var);
    lb::Push(L, choice ? choice->mValue : std::string());
  } else {
    var.PushToLua(L).Push(L);
  }
  // Pops only the value; the instance table beneath it is left for the guard to remove. This is
  // not a raw set, so a __newindex of the instance can run.
  lua_setfield(L, -2, key.c_str());
}

// Edits a variable by its name. The callback returns whether it took the value; on false neither
// the instance nor the overrides are touched. One field is enough to write here, as the path is
// just the key.
template <typename F>
void SetTopLevel(Script& s, const std::string& key, F&& apply)
{
  Check(s);
  const std::shared_ptr<VarTable>& vars = s.GetEffectiveVars();
  if (!vars) return;
  const VarPtr var = vars->Find(key);
  if (!var || !apply(*var)) return;
  WriteOneToInstance(s, key, *var);
  s.SetOverrideAtPath({key});
}

// Runs f(L, index of the path table); the path stays on the stack meanwhile.
template <typename F>
auto WithPath(const lb::Table& path, F&& f)
{
  // The table is pushed on its own state, and f gets an absolute index, which stays right while f
  // pushes more values.
  lua_State* L = path.State();
  lb::StackGuard guard(L);
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  path.Push(L);
  return f(L, lua_gettop(L));
}

// The counterpart of SetTopLevel for nested variables. The edited value may lie deep inside a
// table or list, so all variables are pushed to the instance instead of one field.
template <typename F>
void EditAtPath(Script& s, const lb::Table& path, F&& apply)
{
  Check(s);
  WithPath(path, [&](lua_State* L, int index) {
    const VarPtrOrNull var = FindVarAtPath(s.GetEffectiveVars(), L, index);
    if (!var || !apply(*var)) return;
    s.SetOverrideAtPath(s.ResolveVarPath(L, index));
    s.PushVarsToInstance();
  });
}

void ResetAtPath(Script& s, const lb::Table& path)
{
  Check(s);
  WithPath(path, [&](lua_State* L, int index) {
    const VarPath p = s.ResolveVarPath(L, index);
    // An empty path names no variable, so it removes nothing.
    if (s.GetOverrides() && !p.empty()) s.GetOverrides()->RemoveAtPath(p);
  });
  // Runs after the removal, so that the refreshed variables no longer see the override. It runs
  // even when there was none to remove.
  s.RefreshVars();
}

// False also when the script has no overrides or the path resolves to nothing.
bool IsOverridden(Script& s, const lb::Table& path)
{
  if (!s.GetOverrides()) return false;
  return WithPath(path, [&](lua_State* L, int index) {
    const VarPath p = s.ResolveVarPath(L, index);
    return !p.empty() && s.GetOverrides()->HasPath(p);
  });
}

// --- Remote calls ---

int64_t Rpc(Script& s, const lb::Variadic& args)
{
  Check(s);
  lua_State* L = args.L;
  int64_t target = 0;
  int nameAt = 0;
  // The type is tested exactly, so a numeric string counts as a name: RPC("7", "Hit") calls "7"
  // with the argument "Hit". RPC("Hit", 3) leaves the target at 0, while RPC(7, "Hit", 3) sends
  // "Hit" with the argument 3 to target 7.
  if (args.count >= 1 && lua_type(L, args.Index(0)) == LUA_TSTRING) {
    nameAt = args.Index(0);
  } else if (args.count >= 2 && lua_type(L, args.Index(0)) == LUA_TNUMBER &&
             lua_type(L, args.Index(1)) == LUA_TSTRING) {
    // Tests the number's subtype, so 7.0 is refused as well as 7.5. InstanceRpc, the call from
    // inside a script, truncates floats instead.
    if (!lua_isinteger(L, args.Index(0))) lb::detail::ThrowArgError(args.Index(0), lb::ArgFail{"number", lb::kNotInteger});
    target = lua_tointeger(L, args.Index(0));
    nameAt = args.Index(1);
  } else {
    throw std::runtime_error("Wrong arguments passed to RPC function.");
  }
  const std::string function = lua_tostring(L, nameAt);
  // The arguments start right after the name and run to the top of the stack.
  return static_cast<int64_t>(s.SendRpcTo(target, function, L, nameAt + 1));
}

std::string NetworkFlow(const Script& s)
{
  Check(s);
  uint64_t inBytes = 0, inCount = 0, outBytes = 0, outCount = 0;
  s.AccumulateNetStats(inBytes, inCount, outBytes, outCount);
  // Without any traffic the result is an empty string, not a row of zeros. Otherwise each pair is
  // bytes / count, as in "in: 120 / 3 out: 0 / 0".
  if (inBytes == 0 && inCount == 0 && outBytes == 0 && outCount == 0) return {};
  return "in: " + std::to_string(inBytes) + " / " + std::to_string(inCount) + " out: " + std::to_string(outBytes) +
         " / " + std::to_string(outCount);
}

// The lengths of these tables are written by hand: one entry too many does not compile, but one
// too few leaves an empty line in the documentation.
constexpr std::array<LuaDocPropLine, 8> kScriptProperties = {{
    {"instance : ScriptInstance", "Lua table instance of this script"},
    {"name : string", "Name of the script"},
    {"luaFile : Asset",
     "Lua file attached to the script. Setting nil clears it; anything else must be a LuaFile Asset or AssetLink (a "
     "Lua error otherwise)."},
    {"luaFilePath : string", "Lua file path relative to the plexa folder"},
    {"assetMissing : boolean : readonly",
     "True when a lua file is referenced but the asset can't be resolved (broken reference)"},
    {"syncToClients : boolean", "Syncs to client if this flag is true"},
    {"priority : int", "Script priority"},
    {"varsTable : VarTable : readonly", "Serialized variables declared in the script's _serialize table"},
}};

constexpr std::array<LuaDocFnLine, 8> kScriptFunctions = {{
    {"setSerializeVar", "key : string, value : any", "",
     "Updates a serialized variable and reinjects it into the script instance"},
    {"setSerializeVarAsset", "key : string, link : AssetLink", "",
     "Updates an AssetLink _serialize variable from an AssetLink (empty link clears it)"},
    {"RPC", "funcName : string, args : ...", "int", "Remote procedure call. Returns number of bytes sent"},
    {"GetNetworkFlow", "", "string", "Returns network flow info"},
    {"GetScriptUpdateTime", "", "string", "Returns script update time in microseconds"},
    {"GetScriptCompileTime", "", "string", "Returns script compile time in microseconds"},
    {"GetScriptAttachTime", "", "string", "Returns script attach time in microseconds"},
    {"GetScriptStartTime", "", "string", "Returns script start time in microseconds"},
}};

constexpr std::array<LuaDocFnLine, 1> kScriptOperators = {{
    {"__eq", "a: Script, b: Script", "boolean", "True if both reference the same instance."},
}};

// InstanceRpc finds the component through the instance's "com" field, so that name is more than
// documentation.
constexpr std::array<LuaDocPropLine, 6> kInstanceProperties = {{
    {"obj : Object", "The Object this script is attached to"},
    {"com : Script", "The Script component"},
    {"onServer : boolean", "True if this script is running on server"},
    {"onClient : boolean", "True if this script is running on client"},
    {"component : Script", "The Script component"},
    {"object : Object", "The Object this script is attached to"},
}};

// ReceiveRPC on a server refuses these names when a client calls them, but from its own list in
// IsEngineCallback; a callback added here has to be added there too.
constexpr std::array<LuaDocFnLine, 17> kInstanceFunctions = {{
    {"Attach", "", "", "Called when the script is attached to an object"},
    {"Detach", "", "", "Called when the script is detached from an object"},
    {"Start", "", "", "Called when the script is started"},
    {"FixedUpdate", "", "", "Called every fixed frame"},
    {"Update", "deltaTime : float", "", "Called every frame"},
    {"LateUpdate", "deltaTime : float", "", "Called every frame after update section"},
    {"OnActivate", "", "", "Called when the object is activated"},
    {"OnDeactivate", "", "", "Called when the object is deactivated"},
    {"EditorAttach", "", "", "Called when the script is attached to an object, before Attach"},
    {"EditorDetach", "", "", "Called when the script is detached from an object, before Detach"},
    {"EditorStart", "", "", "Called when the script is started, before Start"},
    {"EditorFixedUpdate", "", "", "Called every fixed frame, before FixedUpdate"},
    {"EditorUpdate", "deltaTime : float", "", "Called every frame, before Update"},
    {"EditorLateUpdate", "deltaTime : float", "", "Called every frame after the update section, before LateUpdate"},
    {"EditorOnActivate", "", "", "Called when the object is activated, before OnActivate"},
    {"EditorOnDeactivate", "", "", "Called when the object is deactivated, before OnDeactivate"},
    {"RPC", "funcName : string, args : ...", "", "Remote procedure call"},
}};

} // namespace

// The unary plus turns each outer lambda into a plain function pointer, so these cannot capture;
// the inner ones capture by reference, as they run before the call returns.
void Script::LuaReg(lua_State* L)
{
  using Str = const std::string&;
  auto ut = LuaBindComponent<Script>(L, "Script", kType);
  ut.Readonly("instance",
              +[](const Script& s) {
                Check(s);
                return s.GetInstance();
              })
    .Readonly("name", +[](const Script& s) { return s.GetName(); })
    .Prop(
        "luaFile",
        +[](const Script& s) {
          Check(s);
          return s.GetLuaFileAsset();
        },
        +[](Script& s, const lb::Object& v) { SetLuaFileFromScript(s, v); })
    .Readonly("luaFilePath",
              +[](Script& s) {
                Check(s);
                return s.GetLuaFilePath();
              })
    .Readonly("assetMissing", +[](const Script& s) { return s.IsLuaFileMissing(); })
    .Prop(
        "syncToClients",
        +[](const Script& s) {
          Check(s);
          return s.GetSyncToClients();
        },
        +[](Script& s, bool v) { SetSyncFromScript(s, v); })
    .Prop(
        "priority", +[](const Script& s) { return s.GetPriority(); }, +[](Script& s, int32_t v) { s.SetPriority(v); })
    .Readonly("varsTable",
              +[](const Script& s) {
                Check(s);
                return s.GetEffectiveVars();
              })
    .Fn("resetVarByPath", +[](Script& s, const lb::Table& path) { ResetAtPath(s, path); })
    .Fn("isVarOverridden", +[](Script& s, const lb::Table& path) { return IsOverridden(s, path); })
    .Fn("refreshScriptDefaults", +[](Script& s) { s.RefreshVars(); })
    .Fn("setSerializeVar",
        +[](Script& s, Str key, const lb::Object& value) {
          SetTopLevel(s, key, [&](AnyVar& var) { return SetValueInto(var, value, false); });
        })
    .Fn("setSerializeVarAsset",
        +[](Script& s, Str key, const AssetLink& link) {
          SetTopLevel(s, key, [&](AnyVar& var) { return SetLinkInto(var, link); });
        })
    .Fn("setVarByPath",
        +[](Script& s, const lb::Table& path, const lb::Object& value) {
          EditAtPath(s, path, [&](AnyVar& var) { return SetValueInto(var, value, true); });
        })
    .Fn("setVarAssetByPath",
        +[](Script& s, const lb::Table& path, const AssetLink& link) {
          EditAtPath(s, path, [&](AnyVar& var) { return SetLinkInto(var, link); });
        })
    .Fn("varListAddByPath",
        +[](Script& s, const lb::Table& path) {
          // The override is recorded at the path of the list, not of the new item. On a variable
          // that is not a list the false skips both the override and the push.
          EditAtPath(s, path, [](AnyVar& var) {
            const std::shared_ptr<VarList> list = AsVarList(var);
            if (list) list->AddDefault();
            return list != nullptr;
          });
        })
    .Fn("varListRemoveByPath",
        +[](Script& s, const lb::Table& path, int64_t index) {
          EditAtPath(s, path, [&](AnyVar& var) {
            const std::shared_ptr<VarList> list = AsVarList(var);
            // Indices count from 1 as in Lua: with three items 1 to 3 pass, 0 and 4 are refused.
            // Testing for less than 1 first keeps the cast to unsigned from seeing a negative
            // number.
            if (!list || index < 1 || static_cast<uint64_t>(index) > list->mItems.size()) return false;
            list->Remove(index);
            return true;
          });
        })
    .Fn("RPC", +[](Script& s, lb::Variadic args) { return Rpc(s, args); })
    .Fn("GetNetworkFlow", +[](const Script& s) { return NetworkFlow(s); })
    .Fn("GetScriptUpdateTime",
        +[](const Script& s) -> std::string {
          Check(s);
          const double total = s.AccumulateUpdateTime();
          // No measured time gives an empty string, unlike the three getters below, which format a
          // zero too.
          return total > 0.0 ? Micros(total) : std::string();
        })
    .Fn("GetScriptCompileTime", +[](const Script& s) { return Micros(s.GetCompileTime()); })
    .Fn("GetScriptAttachTime", +[](const Script& s) { return Micros(s.GetAttachTime()); })
    .Fn("GetScriptStartTime", +[](const Script& s) { return Micros(s.GetStartTime()); })
    .Meta("__eq", +[](const Script& a, const Script& b) { return &a == &b; });

  // Called once the script's own members are bound; the record it returns is filled below and
  // registered last.
  LuaDocClass doc = scene::LuaRegCommon(ut, "Script");
  doc.AddProperties(std::span<const LuaDocPropLine>(kScriptProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kScriptFunctions));
  // The editor's path functions stay out of the record: they are the studio's own.
  doc.AddOperators(std::span<const LuaDocFnLine>(kScriptOperators));
  doc.Register(L);

  // Only a documentation record: instances are Lua tables, so no type is bound for them here.
  LuaDocClass instance("ScriptInstance", true, true, false);
  instance.AddProperties(std::span<const LuaDocPropLine>(kInstanceProperties));
  instance.AddFunctions(std::span<const LuaDocFnLine>(kInstanceFunctions));
  instance.Register(L);
}

} // namespace ke::scene
