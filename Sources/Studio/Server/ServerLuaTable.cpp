// The "Server" script table: the class's documentation (registered on every Lua state,
// so client tools see the server's API) and its members, bound only on the server's
// state. Most members forward to the operation that does the work; the asset sync
// priority marks, the client list and the upload copy of MakeUrlForAsset live here.
#include "Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/StringUtils.h"
#include "Core/System/SystemServices.h"
#include "Core/Math/Vector.h"
#include "Scene/Object.h"
#include "Scene/ServerScene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace ke::studio {

namespace {

// Documentation text only: the getters themselves are bound in LuaReg. An entry holds name, type
// and access, separated by colons, and its name has to match the one given to Readonly there.
constexpr LuaDocPropLine kProperties[] = {
  {"clientID : int : readonly", "Returns the client ID."},
  {"settings : ServerSceneSettings : readonly",
   "Server-side scene debug / behaviour settings (voxel cache draw flags, op-bounds visualization, etc.)."},
};

// A row holds the name, the parameter list, the return type and the help text. It binds nothing:
// only the spelling of the name links it to the .Fn call in LuaReg, so a changed signature has to
// be changed in both places. A question mark after a type marks a value that may be nil or left
// out.
constexpr LuaDocFnLine kFunctions[] = {
    {"GetClients", "", "int[]",
     "Returns a list of client IDs."},
    {"GetAssetSyncStatus", "clientID : int", "table?",
     "Server-to-client asset sync state of a client (Dev Tools' Assets Sync window): { helloAnswered = boolean, assets = { {id, path, source, type, size, state, highPrio, priority, position, progress, age}, ... } }. priority is the asset's SetAssetSyncPriority mark (0 = not marked). state is 'queued' (position = place in the send queue), 'sending' (progress 0..1), 'sent', 'registered' (the client confirmed registering it) or 'up to date' (offered at connect, the client already had it); age = seconds since a sent asset finished. nil for an unknown client."},
    {"SetAssetSyncPriority", "assets : Asset|Asset[], priority : int?", "",
     "Marks plexa assets (images, sounds...) to reach clients first: at connect they are sent before the rest of the offered assets, and a client already connected gets them ahead of everything queued. Higher priority goes first (default 1), equal ones in the order they were marked; 0 unmarks. A marked asset is always sent at connect, even when nothing references it. Marks are cleared with every Lua reset, so call this from a server script's Start (with the assets from serialized Asset fields)."},
    {"GetAssetSyncPriority", "asset : Asset", "int",
     "The asset's sync priority (see SetAssetSyncPriority); 0 = not marked."},
    {"IsVRClient", "clientID : int", "boolean",
     "Checks if the client is a VR client."},
    {"DisconnectClient", "clientID : int", "",
     "Disconnects the specified client."},
    {"LuaReset", "", "",
     "Resets the Lua state."},
    {"GetLuaResetsSkipped", "", "int",
     "How many times a saved .lua change skipped the Lua reset because no changed script had run in the current Lua state."},
    {"GetSceneLoadCount", "", "int",
     "How many scene loads this server has started: 1 after the boot load, plus one per Server:OpenScene, New Scene or scene reload. A script's Start runs again after both a scene load and a .lua hot reload; compare this with a value kept in Config temp storage to tell them apart."},
    {"GetLuaResetSkippedAt", "", "number",
     "Time.appTime of the last skipped Lua reset (0 when none)."},
    {"InsertPrefab", "prefab : Asset, newName : string?, setSave : boolean?", "Object",
     "Inserts a prefab into the scene. Specify newName to give the inserted prefab a different name, otherwise it will keep the name stored in the prefab asset. setSave specifies whether the inserted prefab object should be set to save or not."},
    {"MakePrefab", "fromObject : Object", "Asset",
     "Creates a prefab from specified object, returns prefab asset."},
    {"UpdatePrefab", "obj : Object", "boolean",
     "Saves the current state of a prefab object back to its prefab file on disk."},
    {"GetInsertPrefabStats", "", "table",
     "Returns statistics about the last inserted prefab."},
    {"PreloadVDRsForPrefab", "prefab : Asset, count : int", "",
     "Preloads VDRs for the specified prefab asset. Errors when prefab is not a Prefab asset."},
    {"SaveScene", "", "",
     "Saves the current scene: voxel objects, the terrain and the object hierarchy. The terrain is always written to 'Voxels/Terrain/<sceneName> Terrain.km', named after the scene file being written (InitScene.keScene -> 'Voxels/Terrain/InitScene Terrain.km'), so a scene and its terrain stay one pair - a scene loaded from a shared terrain asset gets its own copy here on the first save rather than writing back into it. In a play session (current scene = PlayScene.keScene) the save is redirected into the scene the session was made from, recorded as the play asset's name - hierarchy and terrain both land there, and the play session stays current so play continues; PlayScene.keScene itself keeps whatever the last SaveToPlayScene wrote."},
    {"SaveSceneHierarchy", "", "",
     "Saves the scene hierarchy."},
    {"AutoSaveScene", "", "",
     "Writes the scene hierarchy to <plexa>/Scenes/AutoSave.keScene (overwriting) as a crash-recovery copy. The current scene file is not touched and does not change, and the unsaved-changes state (IsHierarchyDirty) is left as it was - this is not a save."},
    {"IsHierarchyDirty", "", "boolean",
     "True when the scene hierarchy changed since the last load or save - i.e. the object graph or its serialized properties have unsaved changes. Exact in both directions: an edit that is undone back to the original state reports false, unlike a change counter. Covers the OBJECT GRAPH only; voxel content has its own signals (see VoxelData.isSaved). Fast in-memory binary compare against the last load/save snapshot - still call it on demand or on a poll interval, not per frame."},
    {"ReportHierarchyDirty", "", "string",
     "Diagnostic companion to IsHierarchyDirty: names exactly which persisted objects changed/appeared/vanished since the last load/save baseline, one 'changed|added|removed: <path>' line each ('clean' when nothing did). Use it to find out WHAT makes the scene report unsaved changes."},
    {"SaveSceneAs", "name : string", "boolean",
     "Writes the scene to Scenes/<name>.keScene in the plexa folder (name is normalized with MakeNameValid) and makes it the current scene file - subsequent SaveScene calls overwrite it. Returns success."},
    {"SaveSceneAsFileExists", "name : string", "boolean",
     "True when Scenes/<name>.keScene already exists. Shares SaveSceneAs' path resolution, for overwrite pre-flight checks."},
    {"SaveToPlayScene", "enterSession : boolean", "boolean",
     "Saves the world as the play session and switches to it: the terrain to 'Voxels/Terrain/PlayScene Terrain.km' and the scene to <plexa>/Scenes/PlayScene.keScene (both overwriting, created on first use), the static VoxelData left linked to the play terrain, and PlayScene.keScene adopted as the current scene - so work continues IN the play session, on its own terrain copy, leaving the scene it came from untouched. That scene is remembered as the play asset's display name (its plexa-relative path without the extension, e.g. 'Scenes/Level 2'), which is where a later SaveScene pushes the session back to. Pass enterSession = false for a pure snapshot: the same two files are written and the same source name recorded, but the current scene file, the terrain link, the terrain dirty flag and the hierarchy dirty baseline are all left exactly as they were (crash-recovery / idle autosave use). Returns success."},
    {"NewScene", "name : string, terrain : Asset?", "boolean",
     "Starts a new scene file: writes the hierarchy to Scenes/<name>.keScene (name normalized with MakeNameValid), registers it and makes it the current scene file. The content written is the CURRENT hierarchy, a placeholder - the New Scene flow overwrites it with the wiped scene right after. 'terrain' is REQUIRED but may be nil: a VoxelFile asset is loaded as the static volume, nil CLEARS it; either way the result is written to 'Voxels/Terrain/<name> Terrain.km' and the static VoxelData is linked to THAT copy, so the new scene always owns its terrain file and editing it never writes back into the asset it came from. Returns success; a terrain failure aborts before the current scene file is retargeted."},
    {"OpenScene", "sceneAsset : Asset", "boolean",
     "Makes the given Scene (.keScene) asset the current scene file (subsequent saves overwrite it) and schedules a scene reload over it (deferred, ends in a full Lua reset). Errors when the argument is not a Scene asset; returns false when its file is missing."},
    {"DeletePlexaAsset", "asset : Asset", "boolean",
     "Deletes the asset's file and its .qva sidecar from disk and unregisters the asset. Refuses any asset outside the plexa folder (common/cloud assets are shared content). Irreversible - there is no recycle bin and no undo, so confirm with the user first. Errors when the argument is not an asset. Returns success."},
    {"GetCurrentScene", "", "Asset",
     "The Scene asset the loaded scene came from (the startup scene file - Scenes/InitScene.keScene, else any scene asset found in the plexa, else a freshly created Scenes/InitScene.keScene - or the picked/named file after Open Scene / Save Scene As). Nil only while no scene file exists. Read the display name from asset.name."},
    {"ReloadScene", "", "",
     "Reloads the current scene."},
    {"ResizeTerrain", "potDelta : int", "",
     "Scales the terrain (static volume) in place by a power of two: potDelta 1 doubles its size, -1 halves it. Voxel count stays the same, only the voxel size changes, so scaling up coarsens the resolution. Scaling down is clamped so terminal LOD voxels never get too small (a warning is logged and nothing happens when the whole request is clamped away). The result is unsaved - use the terrain Save to keep it."},
    {"ResetSceneToInitState", "reloadTerrain : bool?", "",
     "Resets the scene to its initial state. Reloads terrain if specified, true by default."},
    {"BackupPlexa", "", "",
     "Creates a backup of the current plexa: a new copy beside its folder at every call. A script a client uploaded may not call it (it would write outside the plexa): the call raises an error."},
    {"GetMemoryUsage", "", "int",
     "Server process resident memory, in MB. Compare against GetMemoryLimit() for headroom."},
    {"GetMemoryLimit", "", "int?",
     "Memory ceiling this server may use, in MB: the cgroup limit when one bounds the process (containers), otherwise the host's physical RAM. Returns nil when a memory cgroup exists but its limit cannot be read - reporting host RAM there would over-report the budget by an order of magnitude on a shared host. Read it rather than assuming a fixed size; the limit can change between deployments."},
    {"GetErrors", "", "table",
     "Returns a list of errors."},
    {"GetMaxConnections", "", "int",
     "Returns the maximum number of connections."},
    {"HttpPost", "url : string, headers : table, data : string, onResponse : fun(success : boolean, response : string, statusCode : integer)", "",
     "Performs an HTTP POST request. A client's uploaded scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
    {"HttpGet", "url : string, headers : table, onResponse : fun(success : boolean, response : string, statusCode : integer)", "",
     "Performs an HTTP GET request. A client's uploaded scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
    {"HttpDownload", "url : string, headers : table, destPathInPlexa : string, onResponse : fun(success : boolean, response : string, statusCode : integer, asset : Asset?)", "",
     "Downloads a file via HTTP into the plexa folder at the given relative path (a name collision gets an incremented filename) and registers it as an asset, provided to the callback on success. A client's uploaded scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
    {"TrackAnalytics", "name : string, properties : table, clientID : int?", "",
     "Queues a nb-platform analytics event. Omit clientID for a server-scoped event; when provided, the server resolves it to the connection's verified platform presenceId (a just-disconnected client still resolves for a short grace window, so disconnect-time stats aren't lost; a clientID gone longer than that raises an error)."},
    {"GetPing", "clientID : int", "int",
     "Returns the ping for the specified client."},
    {"GetSceneSendQueueMax", "", "int",
     "Returns the deepest scene-stream send queue across all clients (messages waiting for the network send thread). A sustained value above ~2 means the link cannot keep up with what the server produces."},
    {"MakeUrlForAsset", "asset : Asset, eventUpdate : fun(progress : number), eventFinish : fun(success : boolean, url : string)", "",
     "Generates a URL for the specified asset's file. Uploads a sanitized-named copy; the asset's own file is never renamed. A script a client uploaded may not call it (the copy goes into the user's data folder): the call raises an error."},
    {"CaptureObjectThumbnail", "target : Object, opts : table?", "string",
     "Captures a thumbnail of a single object (no UI, sky or other objects) with this process' renderer into UserData/Studio/Screenshots and returns the file path ('' on error, e.g. headless server). target: Object, or nil for the selected voxel object. opts: size (Vec2|number, default 512), bgColor (Color, default transparent), jpg (bool, default false = png), name (string, default datetime), camPos+camRot (Vec3, explicit camera), focus+radius (Vec3+number, exact auto-framing bounds in meters, e.g. from vd:GetAABounds()), warmupFrames (int). A script a client uploaded may not call it (the picture goes outside the plexa): the call raises an error."},
    {"MakeThumbnailForAsset", "asset : Asset, opts : table?", "string",
     "Renders a 128px transparent PNG thumbnail of the asset into '<asset source folder>/.ke-thumbnails/<asset id>.png' via the object-thumbnail capture. VoxelFile assets only (for now): a temporary object holding the asset's voxel data is created and destroyed around the capture. Requests are queued if another thumbnail is already running. opts: dir + up (Vec3) override the default front-left view; fromObject (Object) captures that object's LIVE voxel content (its entity) instead of materializing the asset's file content - use it when the thumbnail should include unsaved edits, and pass dir/up in WORLD space then (without fromObject they are OBJECT-LOCAL, the asset renders unrotated at the origin - convert with objRot:GetInversed(); see ED.MakeThumbnail, which handles both). Returns the target file path ('' on error, e.g. headless server or unsupported type). The thumbnail of an asset shipped with the program goes into UserData/Studio/Thumbnails/.ke-thumbnails/<asset id>.png instead, in the asset source 'User Thumbnails'. A script a client uploaded may make thumbnails only of the plexa's own assets: for any other asset the call raises an error."},
    {"GetStreamingStats", "", "table",
     "Returns streaming statistics."},
    {"GetVolumeDbInfo", "", "table",
     "Returns content stats of the volume DB collections (common/atlas/impex plotter heads): per pen, per layer descriptor BT counts and approximate sizes."},
    {"GetVolumeDbStats", "", "table",
     "Returns per collection volume DB memory usage info (loads, block counts, BT/Elm sizes) and performance counters (page hits/misses/evicts, disk read/write durations, accessors)."},
    {"GetMainDispatcherStats", "", "table",
     "Returns main dispatcher statistics."},
    {"GetCollectionPreferredLoad", "collectionId : number", "int",
     "Gets the preferred load for a collection."},
    {"SetCollectionPreferredLoad", "collectionId : number, preferredLoad : int", "",
     "Sets the preferred load for a collection."},
    {"GenTestVoxelScene", "", "",
     "Generates a test voxel scene."},
    {"GenTestVoxelScene2", "", "",
     "Generates a second test voxel scene."},
    {"GenTestVoxelScene3", "", "",
     "Generates a third test voxel scene."},
    {"MakeVoxelScene", "maxZ : int, maxY : int, maxX : int, patternSize : int", "",
     "Creates a voxel scene."},
    {"RebuildLODsBrightnessMethod", "minPos : Vec3i?, maxPos : Vec3i?", "",
     "Rebuilds LODs using the brightness method for a specified region."},
    {"RebuildLODsGradientMethod", "minPos : Vec3i?, maxPos : Vec3i?", "boolean",
     "Rebuilds LODs using the gradient method for a specified region."},
    {"ShowAllNormalsPerVoxel", "lodI : int", "boolean",
     "Displays all normals per voxel."},
    {"ShowAllNormalsPerBT", "lodI : int", "boolean",
     "Displays all normals per brick type."},
    {"PBRTranscodeToPBR0Ver1", "", "",
     "Transcodes PBR materials to PBR0 version 1."},
};

using AssetPtr = std::shared_ptr<Asset>;

// One asset or a table of assets, each checked by the script layer's asset test.
std::vector<AssetPtr> ReadAssetList(const lb::Object& value)
{
  // The order of the result matters to SetAssetSyncPriority, which numbers the assets as they
  // come.
  std::vector<AssetPtr> assets;
  // A value that is not a table, nil included, goes to the asset test as a single asset.
  if (value.Type() != LUA_TTABLE) {
    assets.push_back(Lua::GetAssetArg(value, 0));
    return assets;
  }
  std::vector<lb::Object> values;
  // The values are gathered first and tested after the walk, so no test runs in the middle of the
  // traversal. Keys are ignored: a list and a table with named entries are read alike.
  lb::Table(value).ForEach([&](lua_State* L, int, int v) { values.emplace_back(L, v); });
  for (const lb::Object& v : values) assets.push_back(Lua::GetAssetArg(v, 0));
  return assets;
}

// Lua lists start at 1, so the ids 7 and 9 become [1] = 7 and [2] = 9. The table is created with
// room for all of them. Without clients the result is an empty table, not nil, so a script can
// loop over it untested.
lb::Table ClientIds(lua_State* L, const Server& server)
{
  const std::vector<int64_t>& ids = server.GetClientIds();
  lb::Table out = lb::NewTable(L, static_cast<int>(ids.size()), 0);
  for (size_t i = 0; i < ids.size(); ++i) out.Set(static_cast<int64_t>(i + 1), ids[i]);
  return out;
}

// Keeps ASCII letters and digits by plain range tests, so the result does not depend on the
// locale. "Level 2-b" gives "Level2b". The bytes of other alphabets are dropped, so a name may
// come back empty, which UrlUploadName provides for.
std::string StripToAlnum(const std::string& text)
{
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Header lines are handed on as they are: a CR or LF would start another header.
void CheckHeaderTexts(const char* member, const lb::Table& headers)
{
  // The walk only sets this flag and the throw comes after it, so the exception does not pass
  // through the traversal of the table.
  bool bad = false;
  headers.ForEach([&](lua_State* L, int, int v) {
    // Only strings are looked at. A number holds no line break, and lua_tolstring would turn it
    // into a string on the stack itself.
    if (lua_type(L, v) != LUA_TSTRING) return;
    size_t n = 0;
    const char* text = lua_tolstring(L, v, &n);
    // Searched with its length and not as a C string, so a line break behind a zero byte is found
    // as well.
    if (std::string_view(text, n).find_first_of("\r\n") != std::string_view::npos) bad = true;
  });
  if (bad) throw std::runtime_error(std::string(member) + ": header texts must not hold CR or LF");
}

// An uploaded script's requests waiting for their callbacks, as a joined world's are on a
// client: a script that asked without end held every answer and its callback in memory.
constexpr size_t kMaxUploadedHttpPending = HttpLua::kMaxWorldPending;

// An uploaded script's URL is bounded at the call (checked first, so that no refusal copies
// a long one into its text); the plexa's own scripts ask as they like.
void CheckUploadUrl(bool world, const char* member, const std::string& url)
{
  // A URL of exactly the limit still passes, one byte more is refused. A call from the plexa's own
  // scripts leaves here at once, whatever its length.
  if (!world || url.size() <= HttpLua::kMaxWorldUrlBytes) return;
  throw lb::RaiseError{fmt::format("Server:{} refused a URL of {} bytes (at most {} for a world's scripts)", member,
                                   url.size(), HttpLua::kMaxWorldUrlBytes)};
}

// Has to run after CheckUploadUrl, since this refusal quotes the URL and relies on its length
// being bounded. With a limit of 256, a call passes while 255 requests wait and is refused at 256.
void CheckUploadRoom(Server& s, bool world, const char* member, const std::string& url)
{
  if (s.GetHttp().GetPendingCount() < kMaxUploadedHttpPending || !world) return;
  throw lb::RaiseError{"Server:" + std::string(member) + " refused '" + url + "': " +
                       std::to_string(kMaxUploadedHttpPending) +
                       " requests of the world's scripts are waiting for their answers already"};
}

// Both corners, or none for the whole space.
KmAabbI RegionArg(const char* member, const std::optional<Vec3i>& minPos, const std::optional<Vec3i>& maxPos)
{
  // The full int range on all three axes stands for the whole space, so a rebuild without corners
  // needs no case of its own. Given corners are passed on as they are, in the order of the
  // arguments.
  if (!minPos && !maxPos) return {{INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX}};
  // One corner alone is an error and does not fall back to the whole space, which would turn a
  // forgotten argument into a far larger rebuild.
  if (!minPos || !maxPos) throw std::runtime_error(std::string("Server:") + member + ": give both corners or none");
  return {{minPos->x, minPos->y, minPos->z}, {maxPos->x, maxPos->y, maxPos->z}};
}

uint32_t CollectionIdArg(const char* member, double id)
{
  // Tested while still a double, because converting a value outside the range of uint32_t is
  // undefined. 7.0 gives 7, and 4294967295.0 is the largest id accepted. -1, 7.5, infinity and NaN
  // raise the error, which names the member the script called.
  if (!std::isfinite(id) || id < 0.0 || id > 4294967295.0 || id != std::floor(id))
    throw std::runtime_error(std::string("Server:") + member + ": invalid collection id");
  return static_cast<uint32_t>(id);
}

} // namespace

// ---------------------------------------------------------------------------------------
// HTTP for scripts

bool Server::IsValidDownloadPath(const std::string& path)
{
  // Asks for a path that leads down from the plexa folder, since HttpDownload joins it to that
  // folder. "Images/a.png" passes; "../a.png", "/a.png" and "C:a.png" do not. Two dots are
  // searched for anywhere in the text, so "a..b.png" is refused as well.
  if (path.empty() || path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
      path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string::npos)
    return false;
  // A download may bring in neither a script nor a sidecar. The extension is compared in lower
  // case, so "a.LUA" is refused like "a.lua".
  const std::string extension = FilePath(path).GetExtensionLower();
  return extension != "lua" && extension != "qva";
}

// Hands the finished requests to their Lua functions, one protected call after another. Without an
// open state the requests are not even fetched, since there is nothing to call. A callback that
// fails does not keep the ones behind it from running.
void Server::RunHttpCallbacks()
{
  if (!mHttp || !GetLuaState()) return;
  lua_State* L = GetLuaState()->GetL();
  for (HttpLua::PendingRequest& p : mHttp->GetFinishedRequests(mLuaGeneration, L)) {
    // A callback belongs to the state that made it, so a request from an earlier generation is
    // passed over before anything of it is pushed.
    if (p.generation != mLuaGeneration || p.callback.Type() != LUA_TFUNCTION) continue;
    // The function and at most four arguments take five slots; six are asked for.
    if (!lua_checkstack(L, 6)) return;
    const int top = lua_gettop(L);
    p.callback.Push(L);
    lua_pushboolean(L, p.success);
    lua_pushlstring(L, p.message.data(), p.message.size());
    lua_pushinteger(L, static_cast<lua_Integer>(p.status));
    // Success, message and status are passed each time, the asset only when there is one. A
    // callback with four parameters then sees nil in the last.
    int nargs = 3;
    if (p.asset) {
      lb::Pusher<std::shared_ptr<Asset>>::Push(L, p.asset);
      ++nargs;
    }
    // A callback an uploaded script handed over is called as the upload's, whatever function
    // it is (print itself ran as the plexa's, unbounded). Its error is dropped, as before.
    lb::WorldCall call(L, p.world);
    call.PCall(nargs, 0, 0);
    // A failed call leaves its error message on the stack. Going back to the saved top removes it,
    // so a long run of callbacks does not fill the stack.
    lua_settop(L, top);
  }
}

// ---------------------------------------------------------------------------------------
// Asset sync priority marks

void Server::SetAssetSyncPriority(const std::vector<AssetPtr>& assets, int64_t priority)
{
  // Normalised once here and for each asset below, so that the folder test compares paths of the
  // same form.
  const FilePath plexa = mPlexaFolder.LexicallyNormal();
  for (const AssetPtr& asset : assets) {
    // A mark on an asset that clients do not get would have no effect, so it raises an error
    // instead. An empty plexa path accepts nothing. The throw ends the call at the first such
    // asset, and the marks set for the assets before it stay.
    const bool clientsGetIt = asset && IsSyncableAsset(asset.get()) && !plexa.IsEmpty() &&
                              FilePath(asset->mFilePath).LexicallyNormal().IsInside(plexa);
    if (!clientsGetIt)
      throw std::runtime_error("SetAssetSyncPriority: '" + (asset ? asset->mFilePath : std::string()) +
                               "' is not a plexa asset clients get");
    if (priority > 0) {
      // Priorities are kept in 32 bits: 3000000000 becomes 2147483647 and does not wrap to a
      // negative number, which would sort it last.
      const auto clamped = static_cast<int32_t>(std::min<int64_t>(priority, INT32_MAX));
      // A new number is drawn even for an asset that is already marked, so marking it again moves
      // it behind the others of equal priority.
      mSyncMarks[asset->mId] = SyncMark{clamped, ++mSyncMarkCounter};
    } else {
      mSyncMarks.erase(asset->mId);
    }
  }
  // Taking marks away sends nothing. After marking, the whole ordered list goes to the connected
  // clients, not only the assets of this call, so that older marks keep their place relative to
  // the new ones.
  if (priority < 1) return;
  const std::vector<AssetPtr> first = GetPriorityAssets();
  for (int64_t id : mClientIdList)
    if (auto context = GetClientContext(static_cast<uint64_t>(id))) context->QueueAssetsNotHeld(first);
}

// Zero is free to mean "not marked", because SetAssetSyncPriority stores values from 1 up and
// erases the mark for anything lower.
int32_t Server::GetAssetSyncPriority(const Guid& assetId) const
{
  auto it = mSyncMarks.find(assetId);
  return it == mSyncMarks.end() ? 0 : it->second.priority;
}

// Higher priority comes first, then the order of marking. Marks with priority 1, 5 and 1, numbered
// 1, 2 and 3, come out as 2, 1, 3. The numbers are unique, so the result is fixed although
// std::sort does not keep equal elements in order.
std::vector<AssetPtr> Server::GetPriorityAssets() const
{
  std::vector<std::pair<SyncMark, AssetPtr>> marked;
  for (const auto& [id, mark] : mSyncMarks) {
    // A mark may outlive its asset. One whose asset is not found or is deleted is left out of the
    // result, while the mark itself stays in the map.
    AssetPtr asset = Assets::Get().FindAssetByIdOnSide(id, true);
    if (asset && !asset->IsDeleted()) marked.emplace_back(mark, std::move(asset));
  }
  std::sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) {
    if (a.first.priority != b.first.priority) return a.first.priority > b.first.priority;
    return a.first.number < b.first.number;
  });
  std::vector<AssetPtr> out;
  out.reserve(marked.size());
  for (auto& entry : marked) out.push_back(std::move(entry.second));
  return out;
}

// ---------------------------------------------------------------------------------------
// Clients and queues

double Server::GetClientPing(uint64_t clientId) const
{
  // -1 tells an unknown client from a ping of 0, and the script member GetPing hands it on
  // unchanged.
  auto context = GetClientContext(clientId);
  return context ? context->GetPing() : -1.0;
}

// The deepest queue, not the sum: sizes 0, 3 and 1 give 3. Without a stream or without clients the
// result is 0, so a script cannot tell an idle link from none at all.
uint64_t Server::GetSceneSendQueueMax()
{
  if (!mUIStream) return 0;
  std::vector<uint64_t> ids;
  mUIStream->GetClientIds(ids);
  uint64_t deepest = 0;
  for (uint64_t id : ids) deepest = std::max(deepest, mUIStream->GetSendQueueSize(id));
  return deepest;
}

// ---------------------------------------------------------------------------------------
// MakeUrlForAsset's upload copy

std::string Server::UrlUploadName(const FilePath& file)
{
  // "My Pic (1).png" becomes "MyPic1", a tilde, a new id and ".png". The stem holds letters and
  // digits only, so the tilde marks where the id starts. The id makes the name differ at each
  // call, so two assets of the same name do not overwrite each other's copies.
  std::string stem = StripToAlnum(file.GetStem().ToString());
  std::string extension = StripToAlnum(file.GetExtensionString());
  // A stem without an ASCII letter or digit is empty by now, and so is a missing extension. The
  // two fallbacks keep the name from starting with the tilde or ending in a dot.
  if (stem.empty()) stem = "file";
  if (extension.empty()) extension = "txt";
  return stem + "~" + Guid::Generate().ToString() + "." + extension;
}

FilePath Server::CopyAssetForUrl(const AssetPtr& asset)
{
  const FilePath file(asset->mFilePath);
  // The path is tested as well as the file, so an asset without a path gets the same error as one
  // whose file is not there.
  if (asset->mFilePath.empty() || !file.IsFile())
    throw std::runtime_error("Can't make URL for asset, its file is not available");
  const FilePath userData = GetShellServices().GetUserDataFolder();
  // An empty user data folder has to stay an empty path, which the next test refuses. A folder
  // name joined to nothing would be a relative path, and the copies would depend on the working
  // directory.
  const FilePath folder = userData.IsEmpty() ? FilePath() : userData.Join("!UrlUpload");
  if (folder.IsEmpty() || (!folder.Exists() && !FileSystem::CreateDir(folder)))
    throw std::runtime_error("Can't make URL for asset, copy failed");
  const FilePath copy = folder.Join(UrlUploadName(file));
  // The destination is the first argument. The asset's file is only read, and the caller gets the
  // path of the copy.
  if (!FileSystem::Copy(copy, file, 0)) throw std::runtime_error("Can't make URL for asset, copy failed");
  return copy;
}

// ---------------------------------------------------------------------------------------
// TrackAnalytics

void Server::TrackAnalyticsLua(lua_State* L, const std::string& name, int properties, std::optional<int64_t> clientId)
{
  // With analytics off the call ends before its arguments are looked at, so a bad name or an
  // unknown client raises no error then.
  if (!mAnalytics || !mAnalytics->IsOn()) return;
  // Measured in bytes: in UTF-8 a letter outside ASCII counts as two or more.
  if (name.empty() || name.size() > ServerAnalytics::kMaxNameBytes)
    throw std::runtime_error("TrackAnalytics: name length must be 1.." + std::to_string(ServerAnalytics::kMaxNameBytes) +
                             " bytes");
  std::string presenceId;
  if (clientId) {
    const uint64_t id = static_cast<uint64_t>(*clientId);
    // A connected client is looked up first. A departed one counts while its record is at most
    // kAttributionSeconds old, with the identity kept from the time it was connected. An id found
    // in neither place raises an error, so that no event is booked without the client the script
    // named.
    if (auto context = GetClientContext(id)) {
      presenceId = context->mPresenceId;
    } else {
      auto gone = mRecentlyDeparted.find(id);
      if (gone == mRecentlyDeparted.end() || Now() - gone->second.time > kAttributionSeconds)
        throw std::runtime_error("TrackAnalytics: clientID " + std::to_string(*clientId) +
                                 " not connected and outside the " + std::to_string(int(kAttributionSeconds)) +
                                 "s attribution window");
      presenceId = gone->second.presenceId;
    }
    // An empty identity must not reach Track: it is what a call without clientID passes, so the
    // event would count as the server's own. It is noted with its name and client instead.
    if (presenceId.empty()) {
      mAnalytics->NoteMissingIdentity(name, id);
      return;
    }
  }
  // The table is converted last, so a call refused above costs no conversion. properties is a
  // stack index and holds only while the caller keeps the table there.
  mAnalytics->Track(name, presenceId, AnalyticsPropertiesToJson(L, properties));
}

// ---------------------------------------------------------------------------------------
// Registration

void Server::LuaReg(lua_State* L, bool serverSide)
{
  // Only the members depend on the side; the documentation at the end is registered in both cases.
  // The plus before a member's lambda turns it into a plain function pointer, so it can capture
  // nothing and works from its arguments: the server, the lua_State where it asks for one, and the
  // script's values.
  if (serverSide) {
    auto ut = Lua::NewTypedUsertype<Server>(L, "Server", KETYPE_Server);
    // Client ids are unsigned 64 bit numbers in the server and signed ones in Lua. The casts in
    // the members keep the bits, so an id a script received finds the same client when it is
    // passed back.
    ut.Readonly("clientID", +[](Server& s) { return static_cast<int64_t>(s.GetWindowCallClient()); })
      .Readonly("settings",
                +[](Server& s) -> std::shared_ptr<scene::ServerSceneSettings> {
                  // dynamic_cast gives null for a missing scene as well as for one of another
                  // type, so both cases end in an empty pointer.
                  auto* scene = dynamic_cast<scene::ServerScene*>(s.GetScene());
                  return scene ? scene->GetSettings() : nullptr;
                })
      .Fn("GetClients", +[](Server& s, lua_State* S) { return ClientIds(S, s); })
      .Fn("GetAssetSyncStatus",
          +[](Server& s, lua_State* S, int64_t id) { return s.LuaGetAssetSyncStatus(S, static_cast<uint64_t>(id)); })
      .Fn("SetAssetSyncPriority",
          +[](Server& s, lb::Object assets, std::optional<int64_t> priority) {
            // A priority left out counts as 1, while an explicit 0 is passed through and takes the
            // marks away. The list is read and tested as a whole before the first mark is set.
            s.SetAssetSyncPriority(ReadAssetList(assets), priority.value_or(1));
          })
      .Fn("GetAssetSyncPriority",
          +[](Server& s, lb::Object asset) {
            return static_cast<int64_t>(s.GetAssetSyncPriority(Lua::GetAssetArg(asset, 0)->mId));
          })
      .Fn("IsVRClient", +[](Server& s, int64_t id) { return s.IsVRClient(static_cast<uint64_t>(id)); })
      .Fn("DisconnectClient",
          +[](Server& s, int64_t id) {
            // A client already on the list is not flagged again, so a script that repeats the call
            // does not add it twice.
            const auto& list = s.GetClientsToDisconnect();
            if (std::find(list.begin(), list.end(), static_cast<uint64_t>(id)) == list.end())
              s.FlagClientToDisconnect(static_cast<uint64_t>(id));
          })
      .Fn("SyncBrushAssetsToClient",
          +[](Server& s, int64_t id) {
            // An id without a context is ignored and raises no error, since a client may leave
            // between a script's GetClients and this call.
            if (auto context = s.GetClientContext(static_cast<uint64_t>(id))) context->SendBrushTextures();
          })
      .Fn("LuaReset", +[](Server& s) { s.RequestLuaReset(); })
      .Fn("GetLuaResetsSkipped", +[](Server& s) { return static_cast<int64_t>(s.GetLuaResetsSkipped()); })
      .Fn("GetSceneLoadCount", +[](Server& s) { return static_cast<int64_t>(s.GetSceneLoadCount()); })
      .Fn("GetLuaResetSkippedAt", +[](Server& s) { return s.GetLuaResetSkippedAt(); })
      .Fn("InsertPrefab",
          +[](Server& s, lua_State* S, lb::Object prefab, std::optional<std::string> newName,
              std::optional<bool> setSave) {
            // Room is asked for before the prefab is built, so a refused call leaves nothing in
            // the scene. The charge follows once the object exists and can be counted. newName
            // defaults to an empty text and setSave to false.
            ScriptObjectCaps::RequireRoom(S, ScriptObjectCaps::Kind::SceneObjects, "Server:InsertPrefab");
            std::shared_ptr<scene::Object> made = s.LuaInsertPrefab(Lua::GetAssetArg(prefab, 0),
                                                                    newName.value_or(std::string()), setSave.value_or(false));
            // Both tests are needed: the insert may give no object, and an object may be in no
            // scene that could charge it.
            if (made && made->GetScene()) made->GetScene()->ChargeScriptMade(S, made.get(), "Server:InsertPrefab");
            return made;
          })
      .Fn("MakePrefab", +[](Server& s, scene::Object* object) { return s.LuaMakePrefab(object); })
      .Fn("UpdatePrefab", +[](Server& s, scene::Object* object) { return s.LuaUpdatePrefab(object); })
      .Fn("GetInsertPrefabStats", +[](Server& s, lua_State* S) { return s.LuaGetInsertPrefabStats(S); })
      .Fn("PreloadVDRsForPrefab",
          +[](Server& s, lb::Object prefab, int64_t count) {
            AssetPtr asset = Lua::GetAssetArg(prefab, 0);
            // The type is tested here and not by GetAssetArg, so a wrong asset gets an error that
            // names this member.
            if (asset->mType != KETYPE_Prefab) throw std::runtime_error("PreloadVDRsForPrefab: the argument is not a Prefab");
            // A negative count becomes 0. Cast directly, -1 would turn into 18446744073709551615.
            s.PreloadVDRsForPrefab(asset, static_cast<uint64_t>(std::max<int64_t>(count, 0)));
          })
      .Fn("SaveScene", +[](Server& s) { s.SaveScene(); })
      .Fn("SaveSceneHierarchy", +[](Server& s) { s.SaveSceneHierarchy(); })
      .Fn("AutoSaveScene", +[](Server& s) { s.AutoSaveScene(); })
      .Fn("SaveSceneAs", +[](Server& s, const std::string& name) { return s.SaveSceneAs(name); })
      .Fn("SaveSceneAsFileExists", +[](Server& s, const std::string& name) { return s.SaveSceneAsFileExists(name); })
      .Fn("SaveToPlayScene",
          +[](Server& s, std::optional<bool> enterSession) { return s.SaveToPlayScene(enterSession.value_or(true)); })
      .Fn("NewScene",
          +[](Server& s, const std::string& name, lb::Object terrain) {
            // nil is a valid argument here and stands for no terrain asset, so it is sorted out
            // before the asset test, which then asks for a VoxelFile.
            AssetPtr asset = terrain.IsNil() ? nullptr : Lua::GetAssetArg(terrain, KETYPE_VoxelFile);
            return s.NewScene(name, asset);
          })
      .Fn("OpenScene", +[](Server& s, lb::Object scene) { return s.OpenScene(Lua::GetAssetArg(scene, KETYPE_Scene)); })
      .Fn("DeletePlexaAsset", +[](Server& s, lb::Object asset) { return s.DeletePlexaAsset(Lua::GetAssetArg(asset, 0)); })
      .Fn("GetCurrentScene", +[](Server& s) { return s.GetCurrentSceneFile(); })
      .Fn("ReloadScene", +[](Server& s) { s.ReloadScene(); })
      .Fn("ResetSceneToInitState",
          +[](Server& s, std::optional<bool> reloadTerrain) { s.ResetSceneToInitState(reloadTerrain.value_or(true)); })
      // A copy of the plexa beside it, a new one at every call: not a client's uploaded script's to make.
      .Fn("BackupPlexa",
          +[](Server& s, lua_State* L) {
            // Tested before the backup starts, so a refused call leaves no partial copy. The error
            // names the calling script, which tells one upload from another.
            if (IsWorldCaller(L))
              throw lb::RaiseError{"Server:BackupPlexa: a world's uploaded scripts may not write outside the plexa, "
                                   "in '" + ScriptObjectCaps::CallingScript(L) + "'"};
            s.BackupPlexa();
          })
      .Fn("GetMemoryUsage", +[](Server&) { return static_cast<int64_t>(system::GetWorkingSetMB()); })
      .Fn("GetMemoryLimit",
          +[](Server&) -> std::optional<int64_t> {
            // A missing limit reaches the script as nil. It must not become 0, which a script
            // would read as a budget with no room at all.
            const std::optional<uint64_t> mb = system::GetMemoryLimitMB();
            if (!mb) return std::nullopt;
            return static_cast<int64_t>(*mb);
          })
      .Fn("GetMaxConnections",
          +[](Server&) {
            // The number from the stream's settings, whatever the count of clients connected now.
            return static_cast<int64_t>(GetShellServices().GetUIStreamSettings().maxConnections);
          })
      .Fn("HttpPost",
          +[](Server& s, lua_State* L, const std::string& url, lb::Table headers, const std::string& data,
              lb::Function onResponse) {
            // The order of the tests matters: the URL's length comes first, because the refusal in
            // CheckUploadRoom quotes the URL. All tests stand before Post, so a refused call
            // starts no request. The generation and the world flag travel with the request;
            // RunHttpCallbacks uses them to decide whether the callback still runs and on whose
            // behalf.
            const bool world = IsWorldCaller(L);
            CheckUploadUrl(world, "HttpPost", url);
            CheckHeaderTexts("HttpPost", headers);
            CheckUploadRoom(s, world, "HttpPost", url);
            s.GetHttp().Post(url, headers, data, std::move(onResponse), s.GetLuaGeneration(), world);
          })
      .Fn("HttpGet",
          +[](Server& s, lua_State* L, const std::string& url, lb::Table headers, lb::Function onResponse) {
            // Asked now, while the calling script is still running, and kept with the request.
            // When the answer arrives, that script has long returned and could not be asked for
            // any more.
            const bool world = IsWorldCaller(L);
            CheckUploadUrl(world, "HttpGet", url);
            CheckHeaderTexts("HttpGet", headers);
            CheckUploadRoom(s, world, "HttpGet", url);
            s.GetHttp().Get(url, headers, std::move(onResponse), s.GetLuaGeneration(), world);
          })
      .Fn("HttpDownload",
          +[](Server& s, lua_State* L, const std::string& url, lb::Table headers, const std::string& destPathInPlexa,
              lb::Function onResponse) {
            const bool world = IsWorldCaller(L);
            CheckUploadUrl(world, "HttpDownload", url);
            // Tested as the script wrote it, before it is joined to the plexa folder below. In the
            // joined path a leading slash would be hard to tell from the folder's own. The URL's
            // length is tested before it, as in the other two HTTP members.
            if (!Server::IsValidDownloadPath(destPathInPlexa))
              throw std::runtime_error("HttpDownload: invalid destination path: " + destPathInPlexa);
            CheckHeaderTexts("HttpDownload", headers);
            CheckUploadRoom(s, world, "HttpDownload", url);
            s.GetHttp().Download(url, headers, std::move(onResponse), s.GetLuaGeneration(),
                                 s.GetPlexaFolder().Join(destPathInPlexa), world);
          })
      .Fn("TrackAnalytics",
          +[](Server& s, lua_State* S, const std::string& name, lb::Table properties, std::optional<int64_t> clientId) {
            // TrackAnalyticsLua reads the table by its stack index, so it is pushed and its index
            // taken. Setting the top to one below that index afterwards removes the table and
            // whatever lies above it.
            properties.Push(S);
            const int index = lua_gettop(S);
            s.TrackAnalyticsLua(S, name, index, clientId);
            lua_settop(S, index - 1);
          })
      // A ping is kept in seconds: the number itself, so a sub-second ping does not read 0.
      .Fn("GetPing", +[](Server& s, int64_t id) { return s.GetClientPing(static_cast<uint64_t>(id)); })
      .Fn("GetSceneSendQueueMax", +[](Server& s) { return static_cast<int64_t>(s.GetSceneSendQueueMax()); })
      .Fn("MakeUrlForAsset",
          +[](Server& s, lua_State* L, lb::Object asset, lb::Function eventUpdate, lb::Function eventFinish) {
            // An uploaded script's call copied any asset into the user's data folder under a
            // new name each time, never removed.
            if (IsWorldCaller(L))
              throw lb::RaiseError{"Server:MakeUrlForAsset: a world's uploaded scripts may not copy assets into the "
                                   "user's data folder, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
            s.CopyAssetForUrl(Lua::GetAssetArg(asset, 0));
            // No cloud asset storage on this server: the callbacks are released unused.
            eventUpdate.Reset();
            eventFinish.Reset();
            throw std::runtime_error("Can't make URL for asset, S3 not enabled");
          })
      // The shell's captures answer "" (logged) where the process has no renderer.
      // A client's uploaded script writes no picture into the user's screenshots folder, and
      // an asset's thumbnail only for an asset of the plexa, the world's folder.
      .Fn("CaptureObjectThumbnail",
          +[](Server& s, lua_State* L, lb::Object target, std::optional<lb::Table> opts) {
            // Tested before the shell is asked, so a refused call renders nothing.
            if (IsWorldCaller(L))
              throw lb::RaiseError{"Server:CaptureObjectThumbnail: a world's uploaded scripts may not write "
                                   "pictures outside the plexa, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
            // Options left out are passed as an empty object, so the shell's request has one form
            // for both ways of calling.
            return GetShellServices().RequestObjectThumbnail(s.GetScene(), target,
                                                             opts ? lb::Object(*opts) : lb::Object());
          })
      .Fn("MakeThumbnailForAsset",
          +[](Server& s, lua_State* L, lb::Object asset, std::optional<lb::Table> opts) {
            if (IsWorldCaller(L)) {
              lb::StackGuard guard(L);
              asset.Push(L);
              // The pushed value at -1 is tested for its type before it is converted. A value that
              // is not an asset gives null here, passes the folder test below and goes on to the
              // shell's request like a call from the plexa's own scripts.
              const std::shared_ptr<Asset> a =
                lb::Is<std::shared_ptr<Asset>>(L, -1) ? asset.As<std::shared_ptr<Asset>>() : nullptr;
              // IsPathUnder asks for this string; only its yes or no counts here.
              std::string below;
              if (a && !str::IsPathUnder(a->mFilePath, s.GetPlexaFolder().ToString(), below))
                throw lb::RaiseError{"Server:MakeThumbnailForAsset: a world's uploaded scripts may make thumbnails "
                                     "only of the plexa's assets, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
            }
            return GetShellServices().RequestAssetThumbnail(s.GetScene(), asset,
                                                            opts ? lb::Object(*opts) : lb::Object());
          })
      .Fn("PBRTranscodeToPBR0Ver1", +[](Server&) {})
      .Fn("IsHierarchyDirty",
          +[](Server& s) {
            // Without a scene there is nothing to save, so the answer is false and not nil.
            scene::Scene* scene = s.GetScene();
            return scene && scene->HasUnsavedChanges();
          })
      .Fn("ReportHierarchyDirty",
          +[](Server& s) {
            // The answer is a text even without a scene, so a script can print or compare it
            // without a nil test. "no scene" differs from the "clean" of an unchanged one.
            scene::Scene* scene = s.GetScene();
            return scene ? scene->CompareWithSaved() : std::string("no scene");
          })
      .Fn("GetErrors",
          +[](Server&, lua_State* S) {
            // The errors are taken into a list of their own first, so its length, which sizes the
            // table, fits the entries copied below. The index moves up by one for Lua: the first
            // error is entry 1.
            const std::vector<std::string> errors = KELog::GetErrors();
            lb::Table t = lb::NewTable(S, static_cast<int>(errors.size()), 0);
            for (size_t i = 0; i < errors.size(); ++i) t.Set(static_cast<int64_t>(i + 1), errors[i]);
            return t;
          })
      .Fn("GetMainDispatcherStats",
          +[](Server&, lua_State* S) {
            // An unordered map has no fixed order, and neither has the Lua table keyed by its
            // names, so a script that shows the figures has to sort them itself.
            const std::unordered_map<std::string, double> stats = GetShellServices().GetMainDispatcherStats();
            lb::Table out = lb::NewTable(S, 0, static_cast<int>(stats.size()));
            for (const auto& [name, seconds] : stats) out.Set(name, seconds);
            return out;
          })
      .Fn("GetStreamingStats", +[](Server& s, lua_State* S) { return s.LuaGetStreamingStats(S); })
      .Fn("GetVolumeDbInfo", +[](Server& s, lua_State* S) { return s.LuaGetVolumeDbInfo(S); })
      .Fn("GetVolumeDbStats", +[](Server& s, lua_State* S) { return s.LuaGetVolumeDbStats(S); })
      .Fn("GetCollectionPreferredLoad",
          +[](Server& s, double id) -> int64_t {
            // The id is taken as a double so that CollectionIdArg sees a fraction or an oversized
            // number as the script gave it and can refuse it.
            const uint32_t collection = CollectionIdArg("GetCollectionPreferredLoad", id);
            FirstScene* world = s.GetVoxelWorld();
            // Without a voxel world the load reads as 0, and the call raises no error.
            const uint64_t load = world ? world->GetCollectionPreferredLoad(collection) : 0;
            // Lua integers are signed: 9223372036854775808 cast directly would arrive as a
            // negative number. The largest load that passes is 9223372036854775807.
            if (load > uint64_t(std::numeric_limits<int64_t>::max()))
              throw std::runtime_error("integer value will be misrepresented in lua");
            return static_cast<int64_t>(load);
          })
      .Fn("SetCollectionPreferredLoad",
          +[](Server& s, double id, int64_t load) {
            const uint32_t collection = CollectionIdArg("SetCollectionPreferredLoad", id);
            // Refused before the cast, which would turn -1 into 18446744073709551615. The id and
            // the load are tested even when there is no voxel world, so a wrong call fails the
            // same way on any server, while a correct one then changes nothing.
            if (load < 0) throw std::runtime_error("Server:SetCollectionPreferredLoad: the load must not be negative");
            if (FirstScene* world = s.GetVoxelWorld()) world->SetCollectionPreferredLoad(collection, uint64_t(load));
          })
      .Fn("ResizeTerrain",
          +[](Server& s, int64_t potDelta) {
            // Clamped before the cast, which would keep only the low 32 bits: 4294967297 would
            // become 1 and double the terrain. The clamp gives 2147483647, which is as far out of
            // range as what the script asked for.
            s.ResizeTerrain(static_cast<int32_t>(std::clamp<int64_t>(potDelta, INT32_MIN, INT32_MAX)));
          })
      .Fn("GenTestVoxelScene", +[](Server& s) { s.GenTestVoxelScene(); })
      .Fn("GenTestVoxelScene2", +[](Server& s) { s.GenTestVoxelScene2(); })
      .Fn("GenTestVoxelScene3", +[](Server& s) { s.GenTestVoxelScene3(); })
      .Fn("MakeVoxelScene",
          +[](Server& s, int64_t maxZ, int64_t maxY, int64_t maxX, int64_t patternSize) {
            // The same clamp for all four numbers. Negative values stay negative and reach
            // MakeVoxelScene as they are.
            auto narrow = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
            s.MakeVoxelScene(narrow(maxZ), narrow(maxY), narrow(maxX), narrow(patternSize));
          })
      .Fn("RebuildLODsBrightnessMethod",
          +[](Server& s, std::optional<Vec3i> minPos, std::optional<Vec3i> maxPos) {
            // RegionArg gets the member's name for its error text. Called without corners, the
            // rebuild covers the whole space.
            s.RebuildLODsBrightnessMethod(RegionArg("RebuildLODsBrightnessMethod", minPos, maxPos));
          })
      .Fn("RebuildLODsGradientMethod",
          +[](Server& s, std::optional<Vec3i> minPos, std::optional<Vec3i> maxPos) {
            // The same rules for the corners as above, but here the result of the rebuild goes
            // back to the script.
            return s.RebuildLODsGradientMethod(RegionArg("RebuildLODsGradientMethod", minPos, maxPos));
          })
      .Fn("ShowAllNormalsPerVoxel",
          +[](Server& s, int64_t lod) {
            // Values below -1 become -1 and larger ones are kept up to the 32 bit limit: -5 gives
            // -1, 3 stays 3. ShowAllNormalsPerBT below clamps its level the same way.
            return s.ShowAllNormalsPerVoxel(static_cast<int32_t>(std::clamp<int64_t>(lod, -1, INT32_MAX)));
          })
      .Fn("ShowAllNormalsPerBT",
          +[](Server& s, int64_t lod) {
            return s.ShowAllNormalsPerBT(static_cast<int32_t>(std::clamp<int64_t>(lod, -1, INT32_MAX)));
          });
  }

  // Reached for both kinds of state. Where serverSide is false this is all that LuaReg does: names
  // and help texts are known there, but no member is bound.
  LuaDocClass doc("Server", true, false, false);
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  // Comes last, after both tables were added, so the class is registered with its complete
  // documentation.
  doc.Register(L);
}

} // namespace ke::studio
