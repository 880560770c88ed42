// The engine script table: registration, documentation and the member bodies.
#include "KE.h"
#include "KEAssets.h"

#include "BuildStamp.h"
#include "Context.h"
#include "Core/MemoryStats.h"
#include "Studio.h"

#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/System/SystemServices.h"
#include "Core/Text/CommandLine.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/GeometryReload.h"
#include "kmRendScene/kmRendKEVV.h"
#include "Studio/Server/ServerSide.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace ke::studio {

namespace {


// The log keeps each value's name for the process's life: a world's scripts may make a
// bounded number of short names (each new name a call otherwise grew the client for good),
// and set the ones that exist as any script does.
constexpr size_t kMaxWorldLogValueNameBytes = 128;
constexpr uint32_t kMaxWorldLogValueNames = 256;
// One count for the whole process, not one per world or Lua state. It goes down only to take back
// a refused attempt, so names made by an earlier world still use up the allowance. Atomic, because
// the claim in SetLogValueFor must hold when states on different threads make names at once.
std::atomic<uint32_t> gWorldLogValueNames{0};

// Sets a log value for a script. The two limits apply only when world code makes a new name; other
// scripts, and world code that sets an existing name, go straight to the last line.
void SetLogValueFor(lua_State* S, const std::string& name, float value)
{
  // NAN is handed in as the default for a missing name, so getting NaN back is the sign that the
  // name holds no value yet. A default of 0 could not be told from a stored 0.
  if (lb::IsWorldCode(S) && std::isnan(KELog::GetValue(name, NAN))) {
    // The length is counted in bytes, so a name with multi-byte characters reaches the limit
    // sooner: 128 bytes pass, 129 are refused. The test comes before the count, so a name that is
    // too long claims no place.
    if (name.size() > kMaxWorldLogValueNameBytes)
      throw std::runtime_error(fmt::format("KE:SetLogValue: a name of {} bytes ({} at most)", name.size(),
                                           kMaxWorldLogValueNameBytes));
    // fetch_add returns the value before the addition: the 256th new name sees 255 and passes, the
    // 257th sees 256 and is refused. Claiming first and testing the result is one atomic step; a
    // separate read and add would let two threads both take the last place.
    if (gWorldLogValueNames.fetch_add(1) >= kMaxWorldLogValueNames) {
      // Gives the claimed place back, so that refused attempts, however many, do not push the
      // counter further and further past the limit.
      gWorldLogValueNames.fetch_sub(1);
      throw std::runtime_error(fmt::format("KE:SetLogValue: the worlds' scripts made {} log values ({} at most)",
                                           kMaxWorldLogValueNames, kMaxWorldLogValueNames));
    }
  }
  KELog::SetValue(name, value);
}

// Ids handed to scripts as fixed numbers: GetSystem and GetHostSystem both answer with this one
// and GetDevice with the next, and nothing is probed at run time.
constexpr int64_t kSystemLinux = 2;
constexpr int64_t kDeviceGeneric = 0;

// The display state kept in the process's Context. The getters below read it instead of asking the
// window, so a mode requested through SetVideoMode shows in them only once it has been written
// there. The result is a reference, not a snapshot.
const PublishedVideoState& Published()
{
  return GetContext().mDisplay;
}

// Option tables: a field is taken only when it holds the kind the option wants (an
// integer option a Lua integer, a float option any number); anything else, or an
// argument that is neither a table nor a userdata, leaves the default.
int64_t IntOption(lua_State* L, int opts, const char* name, int64_t defaultValue)
{
  // Nothing below pops the field that lua_getfield pushes; the guard is there to put the stack
  // back. The return value is worked out before the guard is destroyed, so the field is still in
  // place while it is read.
  lb::StackGuard guard(L);
  // The caller must have made sure that the value at opts can be indexed: lua_getfield raises a
  // Lua error on nil or a number. On a userdata it goes through the __index metamethod, which is
  // why option objects work as well as tables.
  lua_getfield(L, opts, name);
  // Tests the number's subtype and converts nothing: 1920 is taken, while 1920.0 and the string
  // "1920" leave the default.
  return lua_isinteger(L, -1) ? lua_tointeger(L, -1) : defaultValue;
}

double FloatOption(lua_State* L, int opts, const char* name, double defaultValue)
{
  lb::StackGuard guard(L);
  lua_getfield(L, opts, name);
  // lua_type is asked because lua_isnumber would also accept a string such as "60". Both number
  // subtypes pass, so 60 and 59.94 are equally good.
  return lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : defaultValue;
}

// The published area holds two corners, not a corner and a size, and scripts get the size. {0, 40,
// 1920, 1080} becomes x 0, y 40, w 1920, h 1040, and an area of zeros gives w and h 0.
lb::Table AreaTable(lua_State* L, const int32_t (&area)[4])
{
  lb::Table t = lb::NewTable(L, 0, 4);
  t.Set("x", static_cast<int64_t>(area[0]));
  t.Set("y", static_cast<int64_t>(area[1]));
  // The first operand is widened before the subtraction, so the difference is taken in 64 bits and
  // cannot overflow whatever the two corners are.
  t.Set("w", static_cast<int64_t>(area[2]) - area[0]);
  t.Set("h", static_cast<int64_t>(area[3]) - area[1]);
  return t;
}

// Copies the rates in the order they are stored, shifted by one because Lua sequences start at 1.
// An empty vector gives an empty table, not nil.
lb::Table RatesTable(lua_State* L, const std::vector<float>& rates)
{
  lb::Table t = lb::NewTable(L, static_cast<int>(rates.size()), 0);
  for (size_t i = 0; i < rates.size(); ++i) t.Set(static_cast<int64_t>(i + 1), static_cast<double>(rates[i]));
  return t;
}

// Finds the engine object behind a raw Lua state for the garbage-collector members. It throws
// instead of returning null, so callers use the reference without a check; the member name serves
// only the error text.
LuaState& EngineState(lua_State* L, const char* member)
{
  LuaState* state = LuaState::FromLua(L);
  if (!state) throw std::runtime_error(std::string("KE:") + member + ": not an engine Lua state");
  return *state;
}

// Sets the key only for a path that is not empty, so a script tests for a missing folder with nil
// and never meets an empty string.
void SetPath(lb::Table& t, const char* key, const FilePath& path)
{
  if (!path.IsEmpty()) t.Set(key, path.ToString());
}

// Both flags must be tested together first, since a studio process is a client and a server app at
// once. "Server" is also the answer when neither flag is set.
const char* SideName()
{
  return Context::IsClientApp() && Context::IsServerApp() ? "Studio" : (Context::IsClientApp() ? "Client" : "Server");
}

// The side is that of the calling Lua state, not of the process: in a studio process, which has
// both, a server script sees the server's folders and a client script the client's.
lb::Table GetFolders(lua_State* L, bool serverSide)
{
  const Context& context = GetContext();
  lb::Table t = lb::NewTable(L, 0, 8);
  SetPath(t, "appData", context.mAppDataPath);
  SetPath(t, "userData", context.mUserDataPath);
  if (serverSide) {
    ServerSide* server = context.mServer;
    // Without a server object the table still goes back with the two folders taken from the
    // Context, so a script can index the result whether or not the side exists.
    if (!server) return t;
    SetPath(t, "plexa", server->GetPlexaFolder());
    SetPath(t, "voxels", server->GetVoxelFolder());
    SetPath(t, "sysScripts", server->GetSysScriptsFolder());
    SetPath(t, "persist", context.mPersistPath);
    // While the common assets come from S3 the local folder is left out, so that a script does not
    // take it for the folder in use.
    if (!context.mUseS3ForCommonAssets) SetPath(t, "commonAssets", context.mCommonAssetsPath);
    return t;
  }
  ClientSide* client = context.mClient;
  if (!client) return t;
  SetPath(t, "plexa", client->GetPlexaFolder());
  SetPath(t, "sysScripts", client->GetSysScriptsFolder());
  return t;
}

std::string GetScript(bool serverSide, const std::string& fileName)
{
  const Context& context = GetContext();
  LuaState* state = nullptr;
  // The braces around the inner test matter. Without them the else would belong to the inner if: a
  // server script with no server would then read from the client's state, and a client script
  // would find no state at all.
  if (serverSide) {
    if (context.mServer) state = context.mServer->GetLuaState();
  } else if (context.mClient) {
    state = context.mClient->GetLuaState();
  }
  // A side without a Lua state gives an empty string instead of an error, so a script cannot tell
  // that case from a script file with no text in it.
  return state ? state->ReadLuaScriptText(fileName) : std::string();
}

lb::Table GetVersion(lua_State* L)
{
  lb::Table t = lb::NewTable(L, 0, 5);
  // The three build numbers joined by dots, so 1, 2 and 3 read "1.2.3". A script that compares
  // versions has to split the text, as "1.10.0" sorts before "1.9.0".
  t.Set("version", fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionBuild));
  t.Set("branch", std::string(kBuildGitBranch));
  t.Set("hash", std::string(kBuildGitHash));
  t.Set("time", std::string(kBuildTime));
  // Three parts split by slashes, for example "Client/Linux x64/" followed by the build
  // configuration. The middle part is fixed text; only the side is worked out at run time.
  t.Set("config", fmt::format("{}/Linux x64/{}", SideName(), kBuildConfig));
  return t;
}

// Returns the entries since an id as rows of message and type. The rows carry no ids, so a script
// that polls has to ask NewLogId for the fromId of its next call.
lb::Table GetLogs(lua_State* L, int64_t fromId)
{
  // The cast wraps a negative id into a very large unsigned one: -1 asks for the entries since
  // 18446744073709551615, not for the whole log.
  const auto entries = KELog::GetEntriesSince(static_cast<uint64_t>(fromId));
  lb::Table t = lb::NewTable(L, static_cast<int>(entries.size()), 0);
  int64_t i = 0;
  for (const KELog::LogEntry& e : entries) {
    lb::Table row = lb::NewTable(L, 0, 2);
    row.Set("msg", e.msg);
    row.Set("typ", static_cast<int64_t>(e.typ));
    t.Set(++i, row);
  }
  return t;
}

// Each element is a timer's name as a plain string. A script gets the time itself by handing that
// name to GetLogTime.
lb::Table GetLogTimers(lua_State* L, const std::string& prefix)
{
  const auto names = KELog::CollectByPrefix(prefix);
  lb::Table t = lb::NewTable(L, static_cast<int>(names.size()), 0);
  int64_t i = 0;
  for (const std::string& n : names) t.Set(++i, n);
  return t;
}

// The result is keyed by name, so the room is reserved in the hash part and the order of the
// values is lost: pairs() visits them in no set order. A prefix that matches nothing gives an
// empty table.
lb::Table GetLogValuesWithPrefix(lua_State* L, const std::string& prefix)
{
  const auto values = KELog::GetValues(prefix);
  lb::Table t = lb::NewTable(L, 0, static_cast<int>(values.size()));
  for (const auto& [name, value] : values) t.Set(name, static_cast<double>(value));
  return t;
}

// Returns one flat list in which each name is followed by its value as text: two values make name,
// "0", name, "1". Scripts have to step through it in twos.
lb::Table GetEnumValues(lua_State* L, const std::string& enumName)
{
  const uint16_t id = KETypeGetIdByName(enumName.c_str());
  // Id 0 stands for an unknown name, so it is not looked up. Together with the test below, a
  // misspelt enum gives an empty table, not an error.
  const KETypeInfo* info = id ? KETypeGetInfo(id) : nullptr;
  if (!info || info->type == 0) return lb::NewTable(L);
  lb::Table t = lb::NewTable(L, static_cast<int>(info->enumValues.size() * 2), 0);
  int64_t i = 0;
  for (int64_t value : info->enumValues) {
    const auto name = info->enumValueToName.find(value);
    // A value without a name is left out before the index moves on. Both slots of a pair are
    // therefore written or neither, which keeps the list free of holes and the pairs in step.
    if (name == info->enumValueToName.end()) continue;
    t.Set(++i, name->second);
    t.Set(++i, std::to_string(value));
  }
  return t;
}

// Builds the three tables of the memory report from one MemoryStatsRecord. The tuple's order is
// the order of the script's results: mem, cnt, type.
std::tuple<lb::Table, lb::Table, lb::Table> GetMemoryUsage(lua_State* L)
{
  MemoryStatsRecord record;
  // ShowStatsPanel clears the record before it fills it, so each call reports fresh numbers and
  // nothing adds up from one call to the next.
  GetContext().ShowStatsPanel(record);
  lb::Table mem = lb::NewTable(L);
  // The order lists supply the names and the maps the numbers. Each listed name has to be in its
  // map, since operator[] would add a missing one with the value 0.
  for (const std::string& name : record.memoryOrder) mem.Set(name, static_cast<int64_t>(record.memory[name]));
  // The contributors' counters go into the same table as the byte counts, while cnt below holds
  // just the three asset counts. Since they are written second, a counter that shares its name
  // with a memory entry replaces it in the table.
  for (const std::string& name : record.counterOrder) mem.Set(name, static_cast<int64_t>(record.counters[name]));
  mem.Set("Assets - Cache", static_cast<int64_t>(record.totals.assetsCacheBytes));
  mem.Set("Assets - Resources", static_cast<int64_t>(record.totals.assetsResourcesBytes));
  mem.Set("Assets - Sys", static_cast<int64_t>(record.totals.assetsSysBytes));
  // Lua reports its heap in two parts, whole KiB and the bytes left over: 300 and 512 make 300 *
  // 1024 + 512 = 307712. The KiB part is widened first, so that a heap of 2 GiB or more does not
  // overflow an int. Only the calling state's heap is counted, with the tables built here so far.
  mem.Set("Lua VM", static_cast<int64_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0));
  lb::Table cnt = lb::NewTable(L, 0, 3);
  cnt.Set("Assets - All", static_cast<int64_t>(record.totals.assetsAll));
  cnt.Set("Assets - Cached", static_cast<int64_t>(record.totals.assetsCached));
  cnt.Set("Assets - Loaded", static_cast<int64_t>(record.totals.assetsLoaded));
  lb::Table type = lb::NewTable(L, 0, static_cast<int>(record.resourcesByType.size()));
  for (const auto& [name, entry] : record.resourcesByType) {
    lb::Table row = lb::NewTable(L, 0, 2);
    // In resourcesByType the pair's first is the byte total and its second the number of
    // resources; swapping them would still compile.
    row.Set("bytes", static_cast<int64_t>(entry.first));
    row.Set("count", static_cast<int64_t>(entry.second));
    type.Set(name, row);
  }
  return {mem, cnt, type};
}

// Lists the loaded resources of one type. The rows are positional, unlike those of GetLogs or
// GetGpuTextures: a script reads row[1] for the name and row[2] for the bytes.
lb::Table GetAssetsMemUsage(lua_State* L, const std::string& typeName)
{
  const auto rows = Assets::Get().GetLoadedResourcesOfType(typeName);
  lb::Table t = lb::NewTable(L, static_cast<int>(rows.size()), 0);
  int64_t i = 0;
  for (const auto& [name, bytes] : rows) {
    lb::Table row = lb::NewTable(L, 2, 0);
    row.Set(1, name);
    row.Set(2, static_cast<int64_t>(bytes));
    t.Set(++i, row);
  }
  return t;
}

// The device's live textures, one row each; an asset-backed texture array one row per source image.
lb::Table GetGpuTextures(lua_State* L)
{
  std::vector<render::LiveTextureInfo> textures;
  render::BackendBase* backend = render::PreRender::Get().GetBackend();
  // A side without a renderer has no backend. It gets an empty table, so scripts can loop over the
  // result without a test for nil.
  if (!backend) return lb::NewTable(L, 0, 0);
  const std::vector<AssetPtr> arrays = Assets::Get().GetAssetsOfType(render::TextureArray::kType);
  // The device copies its list under its own lock; it keeps no request flag to raise first.
  backend->ListTextures(textures);
  const std::vector<render::GpuTextureRow> rows = render::ListGpuTextureRows(textures, arrays);
  // Sized by the rows, not by the device's textures: one texture array can be spread over several
  // rows, so the two counts may differ.
  lb::Table t = lb::NewTable(L, static_cast<int>(rows.size()), 0);
  int64_t i = 0;
  for (const render::GpuTextureRow& r : rows) {
    lb::Table row = lb::NewTable(L, 0, 6);
    row.Set("name", r.name);
    row.Set("type", r.type);
    row.Set("w", static_cast<int64_t>(r.width));
    row.Set("h", static_cast<int64_t>(r.height));
    row.Set("layers", static_cast<int64_t>(r.layers));
    row.Set("bytes", static_cast<int64_t>(r.bytes));
    t.Set(++i, row);
  }
  return t;
}

// Gives one row per published mode in the stored order, each with its own refreshRates table.
// Nothing is sorted or filtered here, so the order scripts rely on has to be right when the state
// is published.
lb::Table GetVideoModes(lua_State* L)
{
  const auto& modes = Published().modes;
  lb::Table t = lb::NewTable(L, static_cast<int>(modes.size()), 0);
  int64_t i = 0;
  for (const VideoModeRow& m : modes) {
    lb::Table row = lb::NewTable(L, 0, 4);
    row.Set("width", static_cast<int64_t>(m.width));
    row.Set("height", static_cast<int64_t>(m.height));
    row.Set("refreshRate", static_cast<double>(m.refreshRate));
    row.Set("refreshRates", RatesTable(L, m.values));
    t.Set(++i, row);
  }
  return t;
}

// Reads the published state without asking for hasWindow, so this getter also answers when there
// is no window, with whatever the state then holds. SetVideoMode, in contrast, refuses that case.
lb::Table GetVideoMode(lua_State* L)
{
  const PublishedVideoState& p = Published();
  lb::Table t = lb::NewTable(L, 0, 4);
  t.Set("mode", static_cast<int64_t>(p.displayMode));
  t.Set("width", static_cast<int64_t>(p.currentMode.width));
  t.Set("height", static_cast<int64_t>(p.currentMode.height));
  t.Set("refreshRate", static_cast<double>(p.currentMode.refreshRate));
  return t;
}

int64_t GetVSyncMode()
{
  KEAny value;
  // The setting is accepted only when it holds an integer, tested as a range of type ids from int8
  // to uint64; this needs the ids of the integer types to lie next to each other. The && order
  // matters as well: the type is looked at only after GetValue has found something.
  if (GlobalConfig::Get().GetValue(KE_SETTING("Renderer/VSyncMode"), value) && value.GetType() >= KETYPE_int8 &&
      value.GetType() <= KETYPE_uint64)
    return value.GetInt64();
  // The answer when the setting is missing or holds something other than an integer, such as a
  // string or a float.
  return 1;
}

// Reads the script's option table, fills in what it leaves out and passes the request on. False
// comes back for a missing window, a mode out of range or a request that was refused; bad field
// types raise no error and count as left out.
bool SetVideoMode(lua_State* L, const lb::Object& opts)
{
  const PublishedVideoState& p = Published();
  // Tested before anything is pushed, so that a side without a window leaves the Lua stack alone.
  if (!p.hasWindow) return false;
  lb::StackGuard guard(L);
  opts.Push(L);
  // An absolute index, so it keeps naming the options while the readers below push their fields on
  // top of them.
  const int t = lua_gettop(L);
  // Anything else, nil included, must not reach lua_getfield, which would raise an error. All
  // options then keep their defaults, and the call becomes a request for the current mode with no
  // size or rate given.
  const bool readable = lua_type(L, t) == LUA_TTABLE || lua_type(L, t) == LUA_TUSERDATA;
  auto intOption = [&](const char* name, int64_t d) { return readable ? IntOption(L, t, name, d) : d; };
  // The cast to unsigned lets one comparison refuse both ends: -1 becomes a huge number and fails
  // the test just as 3 does. The value stays 64 bits wide until it has passed; narrowed first,
  // 4294967296 would turn into 0 and be taken as a valid mode.
  const auto mode = static_cast<uint64_t>(intOption("mode", p.displayMode));
  if (mode >= 3) return false;
  // For height, width and rate, 0 stands for "not given" and is passed on as it is. The current
  // size is not filled in here, as the current mode is above.
  const int64_t height = intOption("height", 0);
  const int64_t width = intOption("width", 0);
  const auto rate = static_cast<float>(readable ? FloatOption(L, t, "refreshRate", 0.0) : 0.0);
  return RequestVideoMode(static_cast<uint32_t>(mode), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          rate);
}

// Documentation only: a row in this table or the next binds nothing. The member itself is bound in
// LuaReg or in what it calls, under the same name, and a change to one has to be made to the other
// by hand.
constexpr LuaDocPropLine kProperties[] = {
  {"clientID : number : readonly", "The connected client's ID when accessed from a client Lua state; nil on the server."},
};

// In the documentation order.
constexpr LuaDocFnLine kFunctions[] = {
  {"GetLogs", "fromId : number", "table",
   "Returns a table of new log messages since the given log ID. Each log entry is a table with 'msg' and 'typ' fields."},
  {"NewLogId", "", "number",
   "Returns the latest log ID. This can be used as 'fromId' in GetLogs to get new logs since this point."},
  {"IsClientApp", "", "bool", "Returns true if running in client context."},
  {"IsServerApp", "", "bool", "Returns true if running in server context."},
  {"IsStudioApp", "", "bool", "Returns true if running in studio context."},
  {"IsStandaloneApp", "", "bool",
   "Returns true in the standalone desktop app (launched without options, --standalone or a --standalone-* dev "
   "flavour): the client that connects to its own local server, and that server. False for a browser client or a "
   "client connecting to a remote server."},
  {"OnServer", "", "bool", "Returns true if script calling this function is running on the server."},
  {"OnClient", "", "bool", "Returns true if script calling this function is running on the client."},
  {"GetDebugTime", "", "number", "Returns the current debug time in seconds."},
  {"GetLuaGCMode", "", "string",
   "Garbage-collector mode of the Lua state this call runs in (the server's on the server, the client's on a "
   "client): 'generational' (the engine default) or 'incremental'. Reports the mode set through the engine (the "
   "--lua-gc-mode command-line option or SetLuaGCMode), so switch modes with SetLuaGCMode rather than "
   "collectgarbage() to keep the two in step."},
  {"SetLuaGCMode", "mode : string", "",
   "Switches the garbage collector of the calling Lua state to 'generational' or 'incremental', each with Lua 5.4's "
   "default tuning. The choice is kept by the engine for the rest of the process, so it survives Server:LuaReset() "
   "and script reloads. Generational is the default because script garbage is short-lived and the incremental "
   "collector paid for it with steps inside whichever script allocated: on the Quix world server all script Updates "
   "summed to 16.2 ms/frame incremental vs 3.4 ms/frame generational. Errors on any other mode name."},
  {"GetDisplayScale", "", "number",
   "OS scale of the display the app window is currently on that is NOT already reflected in window coordinates (1.0 "
   "= 100%, 1.5 = 150%, ...). On Apple platforms Retina pixel density is excluded (the window is in points), so a "
   "Retina Mac reports 1.0. Published by the platform owner each frame, so it follows display changes. 1.0 on the "
   "server or a windowless client."},
  {"GetSafeArea", "", "table",
   "Safe area of the app window in window pixels as { x, y, w, h } - the region not covered by notches, camera "
   "cutouts, rounded corners or system UI. Equals the whole window when there is nothing to avoid; w=h=0 on the "
   "server or a windowless client. HUD windows already respect it automatically (see UI:GetSafeAreaInsets); query "
   "this for custom drawing that must stay visible."},
  {"GetDisplayUsableArea", "", "table",
   "Usable area of the display the app window is currently on, as { x, y, w, h } in desktop pixels - the desktop "
   "minus taskbar / dock / menu bar, i.e. the largest a WINDOW can be there. Published by the platform owner each "
   "frame, so it follows the window to another display. w=h=0 on the server or a windowless client. Use it to "
   "filter a windowed-resolution list; exclusive full-screen modes come from GetVideoModes() instead."},
  {"GetCommandLine", "", "CommandLine", "Returns the command line arguments."},
  {"GetScript", "fileName : string", "string", "Returns the content of the specified script file."},
  {"GetVersion", "", "table",
   "Returns the build version as a table with 'version' (major.minor.build), 'branch', 'hash', 'time' and 'config' "
   "fields."},
  {"GetFolders", "", "table",
   "Folders this side of the app uses, as a table of absolute path strings keyed by 'appData' (the app's Resources "
   "folder), 'userData', 'plexa', 'sysScripts', plus on the server 'voxels' (Plexa/Voxels), 'persist' (only when "
   "the server runs from a persist folder), and either 'commonAssets' (local common assets folder, when used) or "
   "'s3CommonAssetsCache' (local mirror of the S3 common assets, when they come from S3). Keys that do not apply to "
   "this side or configuration are absent."},
  {"GetSystem", "", "System", "Returns the system id."},
  {"GetHostSystem", "", "System",
   "The operating system underneath the app. Same as GetSystem() on native builds; in the browser (where GetSystem() "
   "is System.WebBrowser) this is the OS the browser runs on - iOS, Android, Windows, MacOS, Linux or ChromeOS - "
   "never WebBrowser. System.Unknown when the browser does not say. Use it for per-OS budgets and workarounds; for "
   "'is this a phone/tablet UI' gate on touch instead."},
  {"GetDevice", "", "Device", "Returns the device id."},
  {"IsDebuggerPresent", "", "bool",
   "Returns true if a debugger is currently attached to this process (server or client)."},
  {"GetLogTime", "name : string", "number", "Returns the time in seconds for the log timer with the given name."},
  {"GetLogTimers", "namePrefix : string", "table",
   "Returns a table of log timers whose names start with the given prefix. Each entry is a table with 'name' and "
   "'time' fields."},
  {"GetLogValue", "name : string, defaultVal : number?", "number",
   "Returns the value of the log variable with the given name, or defaultVal if it doesn't exist."},
  {"SetLogValue", "name : string, value : number", "",
   "Sets the value of the log variable with the given name, in this process only (a client's values stay on that "
   "client). Dev/Post/User0 .. Dev/Post/User15 are free for a world's own shaders: they arrive next frame as mat4 "
   "h_user (h_user[i / 4][i % 4] = User<i>, 0 until set) in every shader that includes common.glsl and in ssao2.fs "
   "(the fog and ocean post pass). See Skills/shaders.md."},
  {"GetLogValuesWithPrefix", "namePrefix : string", "table",
   "Returns a table (name -> value) of all log values whose name starts with the given prefix. For dynamic key sets "
   "like per-RPC-function traffic counters."},
  {"GetStrLogValue", "name : string", "string",
   "Returns the string log value with the given name (multi-line summaries such as Renderer/ScanPhaseSummary), or an "
   "empty string if it doesn't exist."},
  {"GetAssetsFiltered", "assetFolder : string, subfolder : string, assetType : string",
   "assets : Asset[], folders : string[]",
   "Returns two tables: assets, sorted A-Z, directly in the given subfolder of the named asset folder, and immediate "
   "subdirectory names. assetType can be empty string for all types."},
  {"GetAssets", "", "Asset[]", "Returns a table of all assets, sorted A-Z."},
  {"GetDefaultBrushImages", "", "Asset[]",
   "The available default paint Image assets sorted by name. The engine owns where they live; callers enumerate the "
   "returned assets instead of embedding asset ids or paths."},
  {"GetAssetSources", "", "string[]", "Returns a table of all asset source names."},
  // Every result of a member with several is named: the documentation record refuses an
  // unnamed one ("... has more than one return value, all have to be named").
  {"GetScriptMetadata", "asset : Asset|AssetLink", "metadata : VarTable, version : int, editable : bool, error : string",
   "Returns a detached metadata snapshot merged with the script's _serialize declaration, its edit version, editable "
   "flag and declaration error. Errors when asset is not a LuaFile asset. Changes are persisted only by "
   "SaveScriptMetadata."},
  {"SaveScriptMetadata", "asset : Asset|AssetLink, table : VarTable, version : int", "error : string",
   "Validates and saves script metadata to its .lua.qva; returns an empty string on success. Rejects stale versions "
   "and read-only sources. Errors when asset is not a LuaFile asset."
   " For a world's scripts (a client joined to a world over the network, a server's uploaded scripts) the save is "
   "gathered: the sidecar is written at most every 5 s and with its last value when the world ends, holds at most "
   "1 MiB and counts in the world's storage quota; past either the answer says so."},
  {"AssetPathInPlexa", "asset : Asset|AssetLink", "string",
   "Returns the asset's path relative to the plexa folder of the side (server/client) this Lua state belongs to. "
   "Accepts an Asset or an AssetLink (resolved internally); errors when the argument is not an asset. Returns an "
   "empty string when the asset is not inside the plexa folder."},
  {"GetBuiltinMaterial", "name : string", "Asset",
   "Returns a built-in material asset by name. Valid names: 'vertex-color', 'vertex-color-solid', "
   "'vertex-color-xray', 'blue'. Returns nil for an unknown name."},
  {"GetTextureForImage", "image : Asset|AssetLink", "Asset",
   "Returns the Texture asset that wraps the given Image asset, using a cached lookup. Accepts an Asset or an "
   "AssetLink (resolved internally); errors when it is not an Image asset. Returns nil if no Texture references the "
   "image."},
  {"MakeTextureForImage", "image : Asset|AssetLink", "Asset",
   "Get-or-create: returns the Texture asset referencing the given Image (same cached lookup as GetTextureForImage); "
   "when none exists, creates one (default sampler, Static usage) NEXT TO the image file - '<image file>.keTexture' "
   "in the image's own folder and asset source - registers it and returns it. Errors when the argument is not an "
   "Image asset. Returns nil on failure (image outside every asset source, or its folder not writable)."
   " A world's scripts may make one only beside an image of the world's own folder (the plexa folder), in the "
   "world's storage quota; for any other image it errors."},
  {"GetImageSupport", "image : Asset|AssetLink", "table",
   "What an Image asset can actually be used for, so the UI can be honest BEFORE a pick rather than after an edit "
   "silently does nothing. Returns { paintable : bool, normalUsable : bool, renderable : bool, width : int, height : "
   "int, reason : string? } - paintable = the voxel paint sampler can read it, normalUsable = it can be used as a "
   "normal map (the same answer as paintable today; a separate field because the checks that will make them differ "
   "are normal-only), renderable = a preview or picker tile will show something, width/height = its pixel size (0 "
   "when the header could not be read, so a texel-density check needs no nil handling), reason = human text when it "
   "cannot be used (nil when fully usable). Errors when image is nil or not an asset; a non-Image asset is answered "
   "with a reason, not an error. Ask this instead of testing file extensions in script - it is the engine's own "
   "answer, so it cannot drift, and a paint with an image it rejects throws rather than coming out untextured. "
   "Answered from the file header rather than by decoding the image: the first call per image is a few KB of I/O, "
   "every call after it is free, and editing the file re-reads it (so fixing a rejected image takes effect without a "
   "restart)."},
  {"CopyAssetToPlexa", "asset : Asset|AssetLink", "Asset",
   "Server: copies a cloud (S3) asset's file + qva sidecar into the plexa's Assets/ folder, keeping the folder it had "
   "in its source (e.g. Assets/Sounds/Basic/Death4.ogg), renaming instead of overwriting; the copy keeps the asset "
   "id, so id references resolve to it. Reuses an existing same-id plexa asset. The source file must be downloaded "
   "(Asset:IsDownloaded). Errors when the argument is not an asset. Returns the plexa asset or nil."
   " Errors when a world's script calls it on a client (a client joined to a world over the network has no plexa "
   "of the server to copy into)."},
  {"GetThumbnailForAsset", "asset : Asset|AssetLink|string", "Asset",
   "Returns the thumbnail Texture asset for the given asset (or asset id string) "
   "('.ke-thumbnails/<asset id>.png.keTexture', searched in all sources by priority). Accepts an Asset or an "
   "AssetLink; only the asset id is used, so an AssetLink that can't resolve locally works too (asset exists on the "
   "server only). Returns nil if no thumbnail exists locally - on the client a miss automatically requests the "
   "thumbnail from the server (it arrives via asset sync; poll KE:GetAssetsChangeCounter to notice), on the server "
   "generate one with Server:MakeThumbnailForAsset."},
  {"GetAssetsChangeCounter", "", "int",
   "Sum of all asset sources' change counters. Cheap to poll every frame to detect that any asset was "
   "added/changed/removed (e.g. thumbnails or synced assets arriving)."},
  {"TypeInt", "typeName : string", "int", "Returns the KEType integer for the given type name, or 0 if unknown."},
  {"GetEnumValues", "enumName : string", "string[]", "Returns a table of all enum names and values for the given enum name."},
  {"GetKELuaBindings", "", "table", "Returns a table with all registered Lua class/function/enum documentation."},
  {"GetMemoryUsage", "", "mem : table, cnt : table, type : table",
   "Returns three tables: memory usage (name -> bytes), counters (name -> count), and loaded asset resources by type "
   "(type name -> { bytes, count })."},
  {"GetAssetsMemUsage", "type : string", "table",
   "Array of { name, bytes } for every loaded asset resource of the given type (type names as in GetMemoryUsage's "
   "third table, e.g. 'Image'); unsorted."},
  {"GetGpuTextures", "", "table",
   "Array of { name, type, w, h, layers, bytes } for every live GPU texture (type is '2D', 'Cube', '2D Array', ...); "
   "unsorted. Asset-backed texture arrays are expanded to one row per layer, named by the source image's file path. "
   "Empty when this side has no renderer."},
  {"ReloadGeometry", "", "",
   "Reloads all geometry assets from disk and updates the renderer. Use after editing a .obj/.dae/.fbx to see "
   "changes without restarting."},
  {"KEVV_InvalidateData", "", "",
   "Invalidates all KEVV data, forcing a reload from disk on next access. Use after editing an KEVV file to see "
   "changes without restarting."},
  {"ToggleFullScreen", "", "boolean",
   "Toggles the app window between windowed and full screen, coming back to whichever full-screen flavour was last "
   "set via SetVideoMode (borderless or exclusive). Returns true on success."},
  {"GetVideoModes", "", "table",
   "Array of { width, height, refreshRate, refreshRates } - the exclusive full-screen modes of the display the app "
   "window is CURRENTLY on, one row per resolution, largest first. refreshRate is the best rate that resolution "
   "supports (what you get if you don't ask for one) and refreshRates lists them all, highest first, for a "
   "refresh-rate picker. This is the list a resolution dropdown should show. Empty on platforms with no exclusive "
   "modes (web, mobile) - which is also the signal not to offer DisplayMode.Fullscreen there."},
  {"GetVSyncMode", "", "number",
   "The saved presentation sync mode as a VSyncMode (Default / Enabled / Disabled / Adaptive). Read from the stored "
   "setting rather than the driver, so it answers 'what did the user choose', not 'what interval did GL accept'."},
  {"SetVSyncMode", "mode : VSyncMode", "boolean",
   "Sets the presentation sync mode live and persists it for the next launch. Returns false when the backend cannot "
   "change it in place - Vulkan declines by design, since it would need the swapchain recreated - and nothing is "
   "saved in that case, so the UI must not report a change that did not happen. Grey the row when it returns false."
   " On a client joined to a world over the network the change lasts for the session and is not saved."},
  {"GetVideoMode", "", "table",
   "The window's current video mode as { mode, width, height, refreshRate }, where mode is a DisplayMode (Windowed / "
   "Borderless / Fullscreen). refreshRate is the rate actually in effect: the exclusive mode's own rate in "
   "DisplayMode.Fullscreen, otherwise the desktop's, which is what borderless and windowed run at (0 only when the "
   "platform reports none). Read this back a frame after SetVideoMode, not immediately."},
  {"SetVideoMode", "opts : table", "boolean",
   "Sets display mode and resolution in one step, from { mode?, width?, height?, refreshRate? }. Omitted mode keeps "
   "the current one; width/height omitted keeps the current size (and is ignored by DisplayMode.Borderless, which "
   "always covers the display at its desktop resolution); refreshRate omitted picks the best the display offers for "
   "that resolution (it only applies to DisplayMode.Fullscreen). The choice persists, so the next launch comes back "
   "the same. Returns false if the platform or display refused it, leaving the window on its previous mode. Like "
   "every window request this can complete asynchronously - read GetVideoMode() back a frame later."
   " On a client joined to a world over the network the change lasts for the session and is not saved."},
};

} // namespace

namespace {

// Invalidates the rendered data of every entity and source within the cube of half-edge
// `extent` around the origin, so that it is loaded again.
void InvalidateVoxelRegion(int32_t extent)
{
  // Every bit of both words is set, so that the masks leave nothing out.
  const uint64_t masks[2] = {~uint64_t(0), ~uint64_t(0)};
  KERendVolume::KevvRenderer().InvalidateEntityData(KmAabbI{-extent, -extent, -extent, extent, extent, extent}, 0,
                                                    masks, 3, false);
}

} // namespace

void KE::LuaKEVV_InvalidateData()
{
  // The half-edge is 33554432, so the cube runs from -33554432 to 33554432 on each axis, well
  // inside the range of int32_t even when negated.
  InvalidateVoxelRegion(1 << 25);
  KE_LOG_INFO("Invalidating renderer data");
}

// Only asks for the reload: it raises a flag and marks the rendered data stale, and no geometry
// file is read during the call itself.
void KE::LuaReloadGeometry()
{
  // Raised before the invalidation, so the request already stands by the time the region's data is
  // asked for again.
  GeometryReloadRequest = true;
  // A half-edge of 8388608, a quarter of the one LuaKEVV_InvalidateData uses.
  InvalidateVoxelRegion(1 << 23);
}

void KE::PushProcessObject(lua_State* L)
{
  // One value is pushed on either path, nil when the Context has no KE object, so the caller can
  // count on the stack having grown by exactly one.
  if (KE* ke = GetContext().mKE)
    lb::Push(L, *ke);
  else
    lua_pushnil(L);
}

// Binds the members on the usertype and then registers their documentation. It takes the side as
// an argument because a studio process has a server and a client at once, and members such as
// OnServer must answer for the state they were bound in, not for the process.
void KE::LuaReg(lua_State* L, bool serverSide)
{
  // The lambdas live on in the Lua state after this function has returned, so they capture the
  // side by value; a reference to it would dangle.
  const bool s = serverSide;
  auto ut = Lua::NewTypedUsertype<KE>(L, "KE", KETYPE_KE);
  // The + turns a lambda without captures into a plain function pointer; those that need the side
  // capture s and go in without it. A lua_State* parameter is supplied by the binding and is no
  // script argument: GetLogs takes just fromId from the script.
  ut.Fn("GetLogs", +[](KE&, lua_State* S, int64_t fromId) { return GetLogs(S, fromId); })
    .Fn("NewLogId", +[](KE&) { return static_cast<int64_t>(KELog::GetNewestEntryIndex()); })
    .Fn("IsClientApp", +[](KE&) { return Context::IsClientApp() && !Context::IsServerApp(); })
    .Fn("IsServerApp", +[](KE&) { return Context::IsServerApp() && !Context::IsClientApp(); })
    .Fn("IsStudioApp", +[](KE&) { return Context::IsServerApp() && Context::IsClientApp(); })
    .Fn("IsStandaloneApp", +[](KE&) { return GetContext().IsStandaloneApp(); })
    .Fn("OnServer", [s](KE&) { return s; })
    .Fn("OnClient", [s](KE&) { return !s; })
    .Readonly("clientID",
              [s](KE&) -> std::optional<int64_t> {
                int64_t id = 0;
                ClientSide* client = GetContext().mClient;
                // Three cases end as nil in the script: a server state, a process without a
                // client, and a client that has no id to give. The order matters, since client is
                // used only after the null test. The server test comes first because a studio
                // process has a client too, whose id must not show up in server scripts.
                if (s || !client || !client->GetClientID(id)) return std::nullopt;
                return id;
              })
    .Fn("GetDebugTime", +[](KE&) { return GetAppTime(); })
    .Fn("GetLuaGCMode",
        +[](KE&, lua_State* S) { return std::string(LuaState::GCModeName(EngineState(S, "GetLuaGCMode").GetGCMode())); })
    .Fn("SetLuaGCMode",
        +[](KE&, lua_State* S, const std::string& mode) {
          // The state is the calling one, so a server script switches the server's collector and
          // leaves the client's as it is. An unknown mode throws before SetGCMode is reached, so a
          // misspelt name changes nothing.
          LuaState& state = EngineState(S, "SetLuaGCMode");
          uint8_t parsed = 0;
          if (!LuaState::ParseGCMode(mode, parsed))
            throw std::runtime_error("KE:SetLuaGCMode: unknown mode '" + mode + "', expected 'generational' or 'incremental'");
          state.SetGCMode(parsed);
        })
    .Fn("GetDisplayScale", +[](KE&) { return static_cast<double>(GetPublishedDisplayScale()); })
    .Fn("GetSafeArea", +[](KE&, lua_State* S) { return AreaTable(S, Published().safeArea); })
    .Fn("GetDisplayUsableArea", +[](KE&, lua_State* S) { return AreaTable(S, Published().usableBounds); })
    .Fn("GetCommandLine",
        +[](KE&) -> std::optional<CommandLine> {
          // Scripts never see a ticket or a token: such options read as their defaults.
          const CommandLine* cmd = GetContext().mCommandLine;
          // Becomes nil in the script, so a script has to expect that there is no command line.
          if (!cmd) return std::nullopt;
          // The script is handed a separate, filtered CommandLine object; the one the Context
          // points to is not pushed.
          return cmd->WithoutSecrets();
        })
    .Fn("GetScript", [s](KE&, const std::string& fileName) { return GetScript(s, fileName); })
    .Fn("GetVersion", +[](KE&, lua_State* S) { return GetVersion(S); })
    .Fn("GetFolders", [s](KE&, lua_State* S) { return GetFolders(S, s); })
    .Fn("GetSystem", +[](KE&) { return kSystemLinux; })
    .Fn("GetHostSystem", +[](KE&) { return kSystemLinux; })
    .Fn("GetDevice", +[](KE&) { return kDeviceGeneric; })
    .Fn("IsDebuggerPresent", +[](KE&) { return system::IsDebuggerAttached(); })
    .Fn("GetLogTime", +[](KE&, const std::string& name) { return KELog::GetScopeTime(name); })
    .Fn("GetLogTimers", +[](KE&, lua_State* S, const std::string& prefix) { return GetLogTimers(S, prefix); })
    // One form with an optional default: read and checked in one pass, no overload set.
    .Fn("GetLogValue",
        +[](KE&, std::string_view name, std::optional<float> d) { return KELog::GetValue(name, d.value_or(0.0f)); })
    .Fn("SetLogValue", +[](KE&, lua_State* S, const std::string& name, float value) { SetLogValueFor(S, name, value); })
    .Fn("GetLogValuesWithPrefix",
        +[](KE&, lua_State* S, const std::string& prefix) { return GetLogValuesWithPrefix(S, prefix); })
    .Fn("GetStrLogValue", +[](KE&, const std::string& name) { return KELog::GetText(name); });
  // Adds the asset members, such as those that look up textures and thumbnails, to the same
  // usertype. They are given the side because some of them, such as the path inside the plexa
  // folder, depend on it. Their documentation stays in kFunctions with the rest.
  BindKEAssetMembers(ut, s);
  // An unknown type name gives 0, so scripts can test the result without catching an error.
  ut.Fn("TypeInt", +[](KE&, const std::string& name) { return static_cast<int64_t>(KETypeGetIdByName(name.c_str())); })
    .Fn("GetKELuaBindings", +[](KE&, lua_State* S) { return LuaDocClass::CreateBindingsTable(S); })
    .Fn("GetEnumValues", +[](KE&, lua_State* S, const std::string& name) { return GetEnumValues(S, name); })
    .Fn("GetMemoryUsage", +[](KE&, lua_State* S) { return GetMemoryUsage(S); })
    .Fn("GetAssetsMemUsage", +[](KE&, lua_State* S, const std::string& type) { return GetAssetsMemUsage(S, type); })
    .Fn("GetGpuTextures", +[](KE&, lua_State* S) { return GetGpuTextures(S); })
    .Fn("KEVV_InvalidateData", +[](KE&) { LuaKEVV_InvalidateData(); })
    .Fn("ReloadGeometry", +[](KE&) { LuaReloadGeometry(); })
    .Fn("ToggleFullScreen",
        +[](KE&) {
          // This has to be a named object: it must live until the request below has returned, and
          // an unnamed temporary would already be destroyed at the end of its own statement. The
          // same holds for SetVSyncMode and SetVideoMode.
          const ProgramSettings::ScriptCall call;
          return Studio::RequestToggleFullScreen();
        })
    .Fn("GetVideoModes", +[](KE&, lua_State* S) { return GetVideoModes(S); })
    .Fn("GetVideoMode", +[](KE&, lua_State* S) { return GetVideoMode(S); })
    .Fn("GetVSyncMode", +[](KE&) { return GetVSyncMode(); })
    .Fn("SetVSyncMode",
        +[](KE&, double mode) {
          const ProgramSettings::ScriptCall call;
          // Scripts hand over a Lua number, which is rounded to the nearest whole mode, so 0.9999
          // counts as 1 where a plain cast would cut it down to 0.
          return RequestVSyncMode(static_cast<uint32_t>(std::lround(mode)));
        })
    .Fn("SetVideoMode",
        +[](KE&, lua_State* S, lb::Object opts) {
          // Made before the options are read, so it covers all of SetVideoMode. The argument is
          // taken as a general object because SetVideoMode itself decides what to do with a value
          // that is not a table.
          const ProgramSettings::ScriptCall call;
          return SetVideoMode(S, opts);
        });

  // Built apart from the bindings above, under the same class name "KE" that the usertype carries.
  LuaDocClass doc("KE", true, true, false);
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

float GetPublishedDisplayScale()
{
  // Without a window the scale is exactly 1, whatever the published field holds, so that code
  // which multiplies by it needs no special case.
  return Published().hasWindow ? Published().scale : 1.0f;
}

std::array<int32_t, 4> GetPublishedSafeArea()
{
  // Copied into a std::array because a plain array cannot be returned by value. The four numbers
  // stay two corners, left, top, right and bottom; unlike the table from AreaTable, the last two
  // are not a width and a height.
  const auto& a = Published().safeArea;
  return {a[0], a[1], a[2], a[3]};
}

// Passes the values on without a check of its own. The test that the mode is below 3 sits in the
// script's SetVideoMode, so a C++ caller has to keep to that range itself. As there, 0 means that
// a size or rate is not given.
bool RequestVideoMode(uint32_t mode, uint32_t width, uint32_t height, float refreshRate)
{
  return Studio::RequestDisplayMode(mode, width, height, refreshRate);
}

bool RequestVSyncMode(uint32_t mode)
{
  // The Studio call has a general name; what goes through it here is the vsync mode. Its result
  // goes back to the script unchanged, so false reaches the caller as a refusal.
  return Studio::RequestPlatformValue(mode);
}

} // namespace ke::studio
