// The Client script table: the class bound on the client's Lua state and its one
// documentation record, registered in both sides' states.
#include "Client.h"
#include "ClientLuaMembers.h"
#include "ClientStatsLua.h"
#include "ClientStudioHooks.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Script/LuaDoc.h"
#include "Core/System/CodeEditor.h"
#include "Core/System/SystemServices.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/VR/VRDrive.h"
#include "Render/PreRender/RenderStatsClock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace ke::studio {

namespace {

// The codes a script's "permission" value is compared with in Client::RequestPermissionFromScript.
// They go to the server as they stand in a uint16_t, so changing a number here changes what is
// asked for, not merely a local label.
constexpr uint16_t kPermissionView = 0;
constexpr uint16_t kPermissionEdit = 1;
// Asked for by a script, this one is passed on only while HasVRDevice() is true. Without a device
// the assignment ends with no request and no error.
constexpr uint16_t kPermissionDevDebug = 2;

// Hosts a script may open in the browser (each also with the usual web prefix).
constexpr std::array<std::string_view, 23> kBrowserHosts = {
  "kelvane.com",        "www.kelvane.com",     "play.kelvane.com",   "www.play.kelvane.com", "docs.kelvane.com",
  "www.docs.kelvane.com", "makers.kelvane.com", "www.makers.kelvane.com", "kelvane.dev",        "www.kelvane.dev",
  "forum.kelvane.com",  "www.forum.kelvane.com", "status.kelvane.com", "www.status.kelvane.com", "github.com",
  "www.github.com",     "docs.google.com",     "forms.gle",          "www.forms.gle",        "discord.gg",
  "www.discord.gg",     "discord.com",         "www.discord.com",
};

// These rows are documentation text. The working getter and setter are bound apart from them, by
// ut.Prop in Client::LuaReg, so a new property needs an entry in both places.
constexpr LuaDocPropLine kProperties[] = {
  {"permission : ClientPermission", "The current permission of the client."},
};

// One row per bound member, in the order of the documentation; WriteToScreen's row (between
// the two tables), the sky's and the render members' come from their own files.
constexpr LuaDocFnLine kFunctions[] = {
  {"GetID", "", "int", "Returns the unique ID of this client."},
  {"SignIn", "", "", "Starts maker sign-in (Keycloak/OIDC, OAuth device grant). Fire-and-forget and non-blocking: poll GetAuthPrompt() for the code and URL to show, then GetAuthStatus() for the result and GetAuthError() for a failure."},
  {"SignOut", "", "", "Revokes and clears the local maker session, returning the client to anonymous. Desktop only."},
  {"GetAuthStatus", "", "string", "Returns the signed-in maker id, or an empty string when signed out. Local read, no network."},
  {"GetAuthPrompt", "", "string", "While a sign-in waits on the browser: the user code and the URL to open, tab-separated. Empty otherwise."},
  {"GetAuthError", "", "string", "Why the last sign-in ended without a session, or an empty string."},
  // The session runs in its own folder beside the plexa, and only when the user allowed
  // scripts to start one: a world's script could otherwise open a terminal with the agent
  // on the user's machine. The text says so.
  {"StartAISession", "", "string", "Starts a local AI session: preflights Python 3 and the Claude Code CLI, ensures the engine MCP server and loopback bridge are running, refreshes the agent files in the AI session folder (beside the plexa folder, which it reaches through its link World), and opens a terminal there. Returns a status string whose first token (up to ':') is a stable code: OK, NO_TERMINAL, MISSING_PYTHON, MISSING_CLAUDE, UNSUPPORTED, REFUSED. On MISSING_* nothing is started. Works only when the user's own setting AI/Session/AllowFromScripts is on (off by default); REFUSED otherwise, with nothing started. On a client joined to a world over the network it also needs the user's own press or key on the UI (a widget event), one program started per press; REFUSED otherwise."},
  // A joined world's script started the user's editor, browser and file manager hundreds
  // of times a minute without a press of the user's: the four texts say when they open.
  {"OpenScriptFile", "fileName : string, lineNumber : int?", "", "Opens the specified script file at the given line number. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session."},
  {"OpenPlexaScriptFile", "fileName : string, lineNumber : int?", "", "Opens the specified script file in plexa folder at the given line number. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session."},
  {"OpenFolder", "path : string", "opened : boolean", "Opens the specified folder in the file explorer. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened (false) and the log says so once a session."},
  {"OpenBrowserWithURL", "url : string", "", "Opens the default web browser with the specified URL. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session."},
  // The clipboard is reached only during the user's own input on the UI (a world's script
  // could read or replace it at any time otherwise): the two texts say so.
  {"CopyToClipboard", "text : string", "", "Copies the specified text to the clipboard. Works only while the script handles the user's own press or key on the UI (a widget event); otherwise nothing is copied."},
  {"GetClipboardText", "", "string", "Returns the current text from the clipboard. Works only while the script handles the user's own paste key on the UI (Ctrl+V, Shift+Insert); otherwise returns an empty string."},
  {"GetPlexaURL", "", "string", "Returns the current plexa URL."},
  {"NeedsRestartToOpen", "url : string", "boolean", "True when a different world is already loaded in this app session, so opening url needs an app restart."},
  {"SetPlexaURL", "url : string", "", "Sets the current plexa URL without loading."},
  {"LoadPlexaByURL", "", "", "Loads the plexa at the current URL."},
  {"CancelLoadPlexaByURL", "", "", "Cancels an in-progress load triggered by LoadPlexaByURL."},
  {"GetPlexaURLBase", "", "string", "Returns the base of the current plexa URL."},
  {"GetPlexaURLParameters", "", "table", "Returns the parameters of the current plexa URL as a table."},
  {"GetPlexaURLParametersRaw", "", "string", "Returns the raw parameters of the current plexa URL."},
  {"GetPlexaURLWithParameters", "params : table", "string", "Returns the full plexa URL with parameters."},
  {"ConnectToPlexa", "url : string", "", "Connects to the plexa server."},
  {"GetConnectionStatus", "", "string", "Returns the connection status."},
  {"GetConnectionStatusDetailed", "", "string", "Returns detailed connection status."},
  {"GetEngineMismatchUrl", "", "string", "Returns a URL for downloading the client build matching the server, or an empty string when the last connect was not refused for a build mismatch."},
  {"Disconnect", "reason : string?", "", "Disconnects from the current server and returns to the Connect screen."},
  {"GetPing", "", "int", "Returns the current ping to the server."},
  {"GetSceneMsgsInQueue", "", "int", "Returns the number of received scene stream messages waiting in the client's processing queue."},
  {"IsInitialAssetSyncDone", "", "boolean", "Returns true once every plexa asset requested at connect time has synced in (also true when not connected). The global callback onInitialAssetSyncDone(complete) fires when it flips to true."},
  {"GetNetworkThrottlingNow", "", "boolean", "Returns true if network is throttling now."},
  {"IsUploadingFiles", "", "boolean", "Returns true while assets are being sent to the server via AssetSync (e.g. a dropped file still uploading)."},
  {"IsDownloadingFiles", "", "boolean", "Returns true while assets are being received from the server via AssetSync."},
  {"GetMainDispatcherStats", "", "table", "Returns the main dispatcher statistics as a table."},
};

// Text only, like the table above: a row makes nothing callable. The call exists through the Fn of
// the same name in Client::LuaReg, and nothing here compares the two, so a rename or a changed
// argument list has to be made in both. A state registered without members gets these rows and no
// functions.
constexpr LuaDocFnLine kAppFunctions[] = {
  {"CloseApp", "", "", "Closes the application."},
  {"Restart", "", "", "Restarts the application."},
  {"GetCredits", "", "string", "Returns the application credits."},
  {"GetWindowSize", "", "Vec2", "Returns the size of the application window."},
  {"GetViewportSize", "", "Vec2", "ON-SCREEN size of the 3D view in window pixels - the view panel when the nested viewport is active, otherwise the whole window. Pairs with Input's viewport-relative positions and with GetViewportPos, so this is the one to place UI overlays against. NOT affected by render scale; for the resolution the view is actually rendered at, use GetRenderSize."},
  {"GetRenderSize", "", "Vec2", "The resolution the 3D view is actually RENDERED at: GetViewportSize() times the Renderer/ViewportScale render-scale setting, so it is smaller at 50% and larger at 200%. Equal to GetViewportSize() at 100%. Use it for anything measured against the render target itself; use GetViewportSize for on-screen placement."},
  {"GetViewportPos", "", "Vec2", "Origin of the 3D viewport within the window, in window pixels; (0,0) when the view fills the window. Input positions and Client:GetViewportSize() are viewport-relative while window-space quantities (UI:GetSafeAreaInsets, KE:GetSafeArea) are not - add this to convert between the two."},
  {"IsAppVisible", "", "boolean", "True when the client app is foreground/visible; native clients use the app context fallback."},
  {"IsMobile", "", "boolean", "Returns true on handheld touch-first devices: native iOS/Android clients, and the WASM client when the browser runs on a phone or tablet. Gate mobile/touch UI on this instead of GetSystem()."},
  {"GetMemoryUsage", "", "int", "Client process resident memory, in MB. Compare against GetMemoryLimit() for headroom."},
  {"GetMemoryLimit", "", "int?", "Memory ceiling this client may use, in MB: the cgroup limit when one bounds the process, otherwise the host's physical RAM. Returns nil whenever it cannot be established honestly - always in a WASM/browser client (the real ceiling there is the module's link-time MAXIMUM_MEMORY, which the engine cannot see; the growing wasm heap is not a stand-in), and natively when a memory cgroup exists but its limit cannot be read. Handle the nil case; do not substitute a guess."},
  {"GetErrors", "", "table", "Returns the error logs as a table."},
  {"GetBGColor", "", "Color", "Returns the background color of the application."},
  {"SetBGColor", "color : Color | Vec4", "", "Sets the background color of the application."},
  // The pictures go below the user's data folder, not the app data folder the engine's
  // older text named: that folder may be read-only or a source checkout.
  {"CaptureObjectThumbnail", "target : Object, opts : table?", "string", "Captures a thumbnail of a single object (no UI, sky or other objects) into UserData/Studio/Screenshots and returns the file path. target: Object, or nil for the selected voxel object. opts: size (Vec2|number, default 512), bgColor (Color, default transparent), jpg (bool, default false = png), name (string, default datetime), camPos+camRot (Vec3, explicit camera), focus+radius (Vec3+number, exact auto-framing bounds in meters, e.g. from vd:GetAABounds()), warmupFrames (int). On a client joined to a world over the network the world's scripts may not call it (it writes into the user's folders): the call raises an error."},
  {"GetDragDropBlockedReason", "", "string", "Why a file dragged in from the desktop cannot reach this app, ready to show to the user - or an empty string when it can. Windows refuses drag-and-drop from a lower-privileged process into a higher-privileged one, so running Studio as administrator or under a different user account than Explorer silently breaks every drop; this names that. Empty on every non-Windows platform."},
  {"ChooseImage", "", "", "Opens the device's own picker to take a photo or choose an image (iOS, Android, and browsers, where phones offer the camera). The image arrives like a dropped file: it is copied into .dropped-assets and events.assetsDropped fires on this client and, once it has synced, on the server. Returns at once; nothing arrives if the player cancels. Desktop apps have no picker and log an error."},
  {"ReloadPage", "fromCache : boolean", "", "Reloads the current web page, WASM-only."},
  {"HttpGet", "url : string, onResponse : fun(success : boolean, response : string, statusCode : integer)", "", "HTTP GET from the client. Only https:// URLs on the platform's hosts (nimbic.com, dev.nimbic.com) are accepted; anything else throws. No caller headers. onResponse runs on a later frame. Throws in the web client, which has no HTTP support. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
  {"HttpGetAuthed", "url : string, onResponse : fun(success : boolean, response : string, statusCode : integer)", "", "Client:HttpGet as the signed-in maker: the client's own sign-in token is sent as the bearer (script never sees it), refreshed first if it expired. Same platform-hosts-only rule as HttpGet. Signed out: onResponse gets (false, 'signed out', 401) without a request. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
  {"HttpDownload", "url : string, fileName : string, onResponse : fun(success : boolean, response : string, statusCode : integer, asset : Asset?)", "", "Downloads an image from a platform https:// URL into the client plexa folder's Cache/Http/<fileName> and registers it as an Image asset, handed to onResponse. fileName must be a plain name ending in .png/.jpg/.jpeg/.webp (the formats the engine decodes). A file already in the cache is handed back without a request (response 'cached'), so use the platform's immutable timestamped file names as the key. Pair it for drawing with KE:MakeTextureForImage(asset). Redirects are followed only to the platform's hosts. The file counts in the world's storage quota: past it nothing is stored and onResponse gets false with the reason. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
  {"HttpDownloadToClientCache", "url : string, fileName : string, onResponse : fun(success : boolean, response : string, statusCode : integer, asset : Asset?)", "", "Downloads an image from a platform https:// URL into persistent UserData/ClientCache/Http/WorldCovers/<fileName>, outside the plexa, and registers it as an Image asset. A file already in the cache is handed back without a request (response 'cached'). Intended for client startup UI; assets in this source are never synchronized with a world. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws."},
  {"ReleaseClientCacheResources", "", "", "Releases loaded CPU and GPU resources owned by Client Cache assets while retaining their persistent files and asset registrations. The resources load again on demand."},
  {"GetVREnabled", "", "boolean", "Returns true if VR is enabled."},
  {"SetVREnabled", "enable : boolean, vrDevice : string", "", "Enables or disables VR."},
  {"ToggleVREnabled", "vrDevice : string", "", "Toggles the VR enabled state for the given VR device (e.g. 'OculusVR')."},
  {"GetVREyeTransform", "side : int, space : Space", "pos : Vec3, rot : Quat", "Returns position and rotation of the specified VR eye."},
  {"GetVRHeadsetTransform", "space : Space", "pos : Vec3, rot : Quat", "Returns position and rotation of the VR headset."},
  {"ApplyVRHapticFeedback", "hand : Side, duration : float, frequency : float, amplitude : float", "", "Applies haptic feedback to the specified VR controller."},
  {"GetVREyeTrackingSupported", "", "boolean", "Returns true if VR eye tracking is supported."},
  {"SetVRUserScale", "scale : float", "scale : float", "Sets the user scale for VR and returns the scale as it may have been clamped.. On a client joined to a world over the network the change lasts for the session and is not saved."},
  {"GetVRUserScale", "", "float", "Returns the current user scale for VR."},
  {"GetVRUserScaleMin", "", "float", "Returns the minimum user scale for VR."},
  {"GetVRUserScaleMax", "", "float", "Returns the maximum user scale for VR."},
  {"StartVRPassthrough", "", "", "Starts VR passthrough mode."},
  {"StopVRPassthrough", "", "", "Stops VR passthrough mode."},
  {"IsVRPassthroughEnabled", "", "boolean", "Returns true if VR passthrough is enabled."},
  {"IsVRPassthroughSupported", "", "boolean", "Returns true if VR passthrough is supported."},
};

// Cuts the URL at its first '#': "world#a=1#b" gives "world", and a URL without one comes back
// whole. The result is a view into the caller's string and must not outlive it; the Lua getter
// copies it into a std::string within the same expression for that reason.
std::string_view UrlBase(std::string_view url)
{
  // Only the first '#' separates base and parameters. UrlParametersRaw searches the same way, so
  // the two halves always fit together around that one character.
  const size_t hash = url.find('#');
  return hash == std::string_view::npos ? url : url.substr(0, hash);
}

// The other half of UrlBase's cut, again a view into the caller's string: "world#a=1#b" gives
// "a=1#b", later '#' characters included. A URL without '#' and one that ends in '#' both give an
// empty view, so a caller cannot tell these two apart.
std::string_view UrlParametersRaw(std::string_view url)
{
  const size_t hash = url.find('#');
  // The start hash + 1 is at most the length, which substr accepts: for "abc#" the '#' is at 3 and
  // substr(4) on four characters is empty. The npos test has to come first, because npos + 1 wraps
  // to 0 and would return the whole URL as parameters.
  return hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
}

// The one root the script-opening calls share: relative names are joined to it,
// RefusedOutsidePlexa measures against it and OpenFolder shows it. Changing it moves all three
// together, which keeps the folder that is checked the same as the folder that is used.
FilePath PlexaScriptFolder(const Client& client) { return client.GetPlexaFolder(); }

// The last step of both script-opening calls. It does no checking of its own: the folder test and
// the program-start test have to be done by the caller, as OpenScript and OpenPlexaScript do.
void OpenInEditor(const FilePath& path, int32_t line)
{
  // Normalize changes the path in place, so it works on a copy and the caller's const path stays
  // as it was.
  FilePath p = path;
  p.Normalize();
  // Zero and negative lines all become 0, which is also what the overloads without a line number
  // pass. Without the test a script's -5 would turn into 4294967291 in the unsigned cast.
  system::OpenInCodeEditor(p, line > 0 ? static_cast<uint32_t>(line) : 0);
}

// A joined world's call starts one of the user's programs only while the UI handles the
// user's own press or key, one per press (system::TakeWorldProgramStart); the studio's own
// client starts them whenever its scripts ask.
bool MayStartProgram(lua_State* L, std::string_view caller)
{
  // The order matters: for a caller that is not a world's script the || stops at once and
  // TakeWorldProgramStart is never called. For a world's script the call takes the press's one
  // start, so it belongs after every other reason to refuse and directly before the program is
  // opened.
  return !IsWorldCaller(L) || system::TakeWorldProgramStart(caller);
}

// A relative path names the plexa's file, on every client: resolved against the process's
// working folder, "Scripts/Client/ClientMain.lua" named no file of the plexa's.
FilePath ScriptFilePath(const Client& client, const std::string& file)
{
  // Absolute names are kept as given, so this function alone confines nothing. The result still
  // has to go through RefusedOutsidePlexa before it is opened, which is the next thing OpenScript
  // does.
  const FilePath path(file);
  return path.IsAbsolute() ? path : PlexaScriptFolder(client).Join(file);
}

// A world's scripts come from its server: for them the editor opens only files inside the
// plexa folder, never another file of the user's (keys, settings) that a script names. The
// user's own scripts open any file they name.
bool RefusedOutsidePlexa(lua_State* L, const Client& client, const FilePath& path, const char* call,
                         const std::string& named)
{
  // False means the caller may go on: either the script is not a world's, in which case the path
  // is not looked at, or the path lies inside the root. The test needs the resolved path, not the
  // bare name the script passed, since it compares against the plexa folder's full path.
  if (!IsWorldCaller(L) || IsPathInsideRoot(path.ToString(), PlexaScriptFolder(client).ToString())) return false;
  // The log line shows the name as the script wrote it, not the resolved path, so it can be found
  // again in the script's source. True tells the caller that the refusal is already logged and
  // that it only has to return.
  KE_LOG_ERROR("{}: the file is outside the plexa folder ({})", call, named);
  return true;
}

// Resolves the name, checks the folder, takes the program start, then opens the editor. Each
// refusal returns without a value or a Lua error, so the calling script runs on and cannot tell
// that nothing was opened.
void OpenScript(lua_State* L, const Client& client, const std::string& file, int32_t line)
{
  const FilePath path = ScriptFilePath(client, file);
  // Stands before MayStartProgram so that a path outside the folder does not use up the user's
  // press. With the two swapped, a refused name would cost the script the one start it could have
  // spent on a valid file.
  if (RefusedOutsidePlexa(L, client, path, "Client::OpenScriptFile", file)) return;
  if (!MayStartProgram(L, "Client:OpenScriptFile")) return;
  OpenInEditor(path, line);
}

// Differs from OpenScript in one step: there is no test for an absolute name. Whatever the script
// passes goes through Join with the plexa folder, and the folder check then judges the joined
// path. The user's own scripts get the join too, but not the check.
void OpenPlexaScript(lua_State* L, const Client& client, const std::string& fileName, int32_t line)
{
  const FilePath path = PlexaScriptFolder(client).Join(fileName);
  if (RefusedOutsidePlexa(L, client, path, "Client::OpenPlexaScriptFile", fileName)) return;
  // The caller text names this Lua member, so the two opening calls stay distinct for
  // TakeWorldProgramStart. A copy of this function for a new member needs its own text.
  if (!MayStartProgram(L, "Client:OpenPlexaScriptFile")) return;
  OpenInEditor(path, line);
}

} // namespace

bool CheckBrowserURL(const std::string& url, std::string& reason)
{
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    reason = "only https:// URLs are allowed";
    return false;
  }
  const std::string rest = url.substr(kScheme.size());
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find_first_of("@:") != std::string::npos) {
    reason = "user info or a port in the host is not allowed";
    return false;
  }
  // Host names do not depend on case, while the list is compared byte by byte, so its entries have
  // to be written in lower case. Only A to Z are changed; other bytes stay and simply match no
  // entry. The lowering touches this copy alone, not the URL that is opened.
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(kBrowserHosts.begin(), kBrowserHosts.end(), host) == kBrowserHosts.end()) {
    // Names the lowered host, which is the text that was looked up, so the log shows exactly what
    // would have to be in the list.
    reason = "host '" + host + "' is not allowed";
    return false;
  }
  // Empties a text left from an earlier call, so a caller that reuses its string does not read an
  // old refusal next to a true result.
  reason.clear();
  return true;
}

// Turns an assignment to the script's "permission" property into a request. Nothing here changes
// mClientPermission, so a script that reads the property straight after writing it can still see
// the old value; it has to wait for the change instead of assuming it.
void Client::RequestPermissionFromScript(int64_t permission)
{
  // Asking for the permission the client already has sends nothing, so a script may assign the
  // same value each frame without a message each time.
  if (permission == mClientPermission) return;
  // The compare is done on the full int64_t before the cast to uint16_t. Casting first would let
  // 65536 wrap to 0 and pass as the view permission; as written it matches no code and is dropped
  // without an error.
  if (permission == kPermissionView || permission == kPermissionEdit)
    SendRequestClientPermission(static_cast<uint16_t>(permission));
  else if (permission == kPermissionDevDebug && HasVRDevice())
    SendRequestClientPermission(kPermissionDevDebug);
}

// Reads the stored scale and falls back to 1.0 when the setting is missing or holds neither a
// double nor a float. The limits are not applied here: SetVRUserScale applies them when writing,
// and this returns what is stored.
double GetVRUserScale()
{
  KEAny value;
  if (!GlobalConfig::Get().GetValue(KE_SETTING("Camera/VR/UserScale"), value)) return 1.0;
  // The type is looked at before the value is taken out. SetVRUserScale stores a double, so its
  // values come back through this line; a value of some other type, an integer 2 for example, is
  // not converted and gives 1.0.
  if (value.GetType() == KETYPE_double) return value.As<double>();
  if (value.GetType() == KETYPE_float) return value.As<float>();
  return 1.0;
}

// Stores the scale within kVRUserScaleMin and kVRUserScaleMax and returns what was stored, not
// what was asked for, so the script can show the real value. Positive infinity becomes the
// maximum, negative infinity the minimum.
double SetVRUserScale(double scale)
{
  // NaN clamps to the minimum rather than slipping through std::clamp.
  const double clamped = std::isnan(scale) ? kVRUserScaleMin : std::clamp(scale, kVRUserScaleMin, kVRUserScaleMax);
  // Written with the type double stated, which is the first type GetVRUserScale accepts. Storing
  // it under a type that function does not know would make each read answer 1.0.
  GlobalConfig::Get().Set("Camera/VR/UserScale", clamped, KETYPE_double);
  return clamped;
}

// Does two separate jobs for one Lua state: binding the working members, which is optional, and
// registering the documentation, which always happens. The lambdas bound here capture nothing, and
// the leading plus turns them into plain function pointers, so whatever they need has to come from
// the Client reference, the Lua state or a process-wide service.
void Client::LuaReg(lua_State* L, bool bindMembers)
{
  // A state that only needs to know about the class, without a client to act on, passes false: it
  // skips this whole block and gets the documentation alone.
  if (bindMembers) {
    // The same ut is handed to the screen, sky and render binders at the end of the block, so
    // their members land on this one type. It is local to the block, so those calls cannot move
    // out of it.
    auto ut = Lua::NewTypedUsertype<Client>(L, "Client", KETYPE_Client);
    ut.Prop(
        "permission", +[](Client& c) { return static_cast<int64_t>(c.GetClientPermission()); },
        +[](Client& c, int64_t p) { c.RequestPermissionFromScript(p); })
      .Fn("GetID", +[](Client& c) { return static_cast<int64_t>(c.mClientId); })
      .Fn("SignIn", +[](Client& c) { c.GetSignIn().SignIn(c.GetAuthFile()); })
      .Fn("SignOut", +[](Client& c) { c.GetSignIn().SignOut(c.GetAuthFile()); })
      .Fn("GetAuthStatus", +[](Client& c) { return c.GetSignIn().GetAuthStatus(c.GetAuthFile()); })
      .Fn("GetAuthPrompt", +[](Client& c) { return c.GetSignIn().GetPrompt(); })
      .Fn("GetAuthError", +[](Client& c) { return c.GetSignIn().GetError(); })
      .Fn("StartAISession",
          +[](Client& c, lua_State* L) {
            // The session opens a terminal: one of the user's programs, as the editor is.
            if (IsWorldCaller(L) &&
                GlobalConfig::Get().Get<bool>(KE_SETTING(kAllowAISessionFromScriptsKey), false) &&
                !system::TakeWorldProgramStart("Client:StartAISession"))
              return std::string("REFUSED: A world's script may start an AI session only during the user's own "
                                 "press or key on the UI.");
            // Reached by the user's own scripts, by a world's script that took a press, and by a
            // world's script while the setting is off. In that last case the press test is
            // skipped, so no press is used up, and StartAISessionFromScript gives the answer.
            return c.StartAISessionFromScript();
          })
      .Fn("OpenScriptFile",
          lb::Overload(+[](Client& c, lua_State* L, const std::string& f) { OpenScript(L, c, f, 0); },
                       +[](Client& c, lua_State* L, const std::string& f, int32_t line) { OpenScript(L, c, f, line); }))
      .Fn("OpenPlexaScriptFile",
          lb::Overload(+[](Client& c, lua_State* L, const std::string& f) { OpenPlexaScript(L, c, f, 0); },
                       +[](Client& c, lua_State* L, const std::string& f, int32_t line) {
                         OpenPlexaScript(L, c, f, line);
                       }))
      .Fn("OpenFolder",
          +[](Client& c, lua_State* L, const std::string& path) {
            // The argument is a fixed name and not a path: only the exact text "Plexa Scripts"
            // opens something, namely the plexa folder. The name is tested first, so a call with
            // any other text returns false without using up the user's press. The result is true
            // only if the shell start succeeded as well.
            return path == "Plexa Scripts" && MayStartProgram(L, "Client:OpenFolder") &&
                   system::OpenWithShellStart(PlexaScriptFolder(c));
          })
      .Fn("OpenBrowserWithURL",
          +[](Client&, lua_State* L, const std::string& url) {
            std::string reason;
            // Applies to every caller, the user's own scripts included, unlike the press test
            // below. It also comes first, so a refused address does not cost a world's script its
            // one start for the press.
            if (!CheckBrowserURL(url, reason)) {
              KE_LOG_WARN("OpenBrowserWithURL refused '{}': {}", url, reason);
              return;
            }
            if (!MayStartProgram(L, "Client:OpenBrowserWithURL")) return;
            // The browser gets the URL exactly as the script wrote it. CheckBrowserURL works on
            // copies, so the path, the query and the host's original case are unchanged.
            system::OpenURLInDefaultBrowser(url);
          })
      .Fn("CopyToClipboard", +[](Client&, const std::string& text) { system::CopyTextToClipboard(text); })
      .Fn("GetClipboardText", +[](Client&) { return system::GetClipboardText(); })
      .Fn("GetPlexaURL", +[](Client& c) { return c.GetPlexaURL(); })
      .Fn("NeedsRestartToOpen", +[](Client& c, const std::string& url) { return c.NeedsRestartToOpen(url); })
      .Fn("SetPlexaURL", +[](Client& c, const std::string& url) { c.SetPlexaURL(url); })
      .Fn("LoadPlexaByURL", +[](Client& c) { c.GetWorldLinks().SetPendingWorldOpen(true); })
      .Fn("CancelLoadPlexaByURL",
          +[](Client& c) {
            // Clears the flag that LoadPlexaByURL and ConnectToPlexa set, before the disconnect,
            // so the open is no longer pending when DisconnectByUser runs. Neither step depends on
            // a load being under way: a script that calls this with nothing pending still asks for
            // the disconnect.
            c.GetWorldLinks().SetPendingWorldOpen(false);
            c.DisconnectByUser();
          })
      .Fn("GetPlexaURLBase", +[](Client& c) { return std::string(UrlBase(c.GetPlexaURL())); })
      .Fn("GetPlexaURLParameters", +[](Client& c, lua_State* S) { return c.PushPlexaURLParameters(S); })
      .Fn("GetPlexaURLParametersRaw", +[](Client& c) { return std::string(UrlParametersRaw(c.GetPlexaURL())); })
      .Fn("GetPlexaURLWithParameters",
          +[](Client& c, lua_State* S, lb::Object params) { return c.GetPlexaURLWithParameters(S, params); })
      .Fn("ConnectToPlexa",
          +[](Client& c, const std::string& url) {
            // While connected the call does nothing and raises no error. A script that wants to
            // change worlds has to disconnect first, and cannot learn from this call that it was
            // ignored.
            if (c.IsConnected()) return;
            // ConnectToPlexaUrl refreshes the stored sign-in.
            c.ConnectToPlexaUrl(url);
            // The same flag LoadPlexaByURL sets, so CancelLoadPlexaByURL ends a connect started
            // here too. It is set only past the early return above, so an ignored call leaves no
            // open pending.
            c.GetWorldLinks().SetPendingWorldOpen(true);
          })
      .Fn("GetConnectionStatus", +[](Client& c) { return c.GetConnectionStatus(); })
      .Fn("GetConnectionStatusDetailed", +[](Client& c) { return c.GetConnectionStatusDetailed(); })
      .Fn("GetEngineMismatchUrl", +[](Client& c) { return c.GetPlatformStatus().GetClientDownloadUrl(); })
      .Fn("Disconnect",
          +[](Client& c, std::optional<std::string> reason) { c.DisconnectByUser(reason.value_or(std::string())); })
      .Fn("GetPing", +[](Client& c) { return c.GetReceiver().GetPing(); })
      .Fn("GetSceneMsgsInQueue", +[](Client& c) { return static_cast<int64_t>(c.GetReceiver().GetQueue().GetWaiting()); })
      .Fn("IsInitialAssetSyncDone", +[](Client& c) { return c.GetInitialSync().IsDone(); })
      .Fn("GetNetworkThrottlingNow", +[](Client& c) { return c.GetNetworkThrottling() > 0.0f; })
      .Fn("IsUploadingFiles", +[](Client& c) { return c.IsUploadingFiles(); })
      .Fn("IsDownloadingFiles", +[](Client& c) { return c.IsDownloadingFiles(); })
      .Fn("GetMainDispatcherStats",
          +[](Client&, lua_State* S) {
            const std::unordered_map<std::string, double> stats = GetShellServices().GetMainDispatcherStats();
            // The two sizes are hints: no array part, and one hash slot for each statistic, since
            // the keys are names. The source is an unordered map, so a script has to walk the
            // table with pairs and cannot rely on an order.
            lb::Table out = lb::NewTable(S, 0, static_cast<int>(stats.size()));
            for (const auto& [name, value] : stats) out.Set(name, value);
            return out;
          })
      .Fn("CloseApp", +[](Client& c) { c.CloseApp(); })
      .Fn("Restart", +[](Client&) { system::Restart(); })
      .Fn("GetCredits", +[](Client& c) { return c.GetCredits(); })
      .Fn("GetWindowSize",
          +[](Client& c) { return c.GetViewSizes().GetScreenSizeF(); })
      .Fn("GetViewportSize", +[](Client& c) { return c.GetViewSizes().GetViewSize(); })
      .Fn("GetRenderSize", +[](Client& c) { return c.GetViewSizes().GetRenderSize(); })
      .Fn("GetViewportPos",
          +[](Client& c) {
            // Without a nested viewport the 3D view fills the window, so its origin is the
            // window's own and the panel rectangle is not asked for.
            if (!GetClientStudioHooks().IsNestedViewport()) return Vec2f(0.0f, 0.0f);
            // Starting at zero makes a rectangle that is never filled in count as empty in the
            // test below, instead of reading values nobody set.
            int32_t left = 0, top = 0, right = 0, bottom = 0;
            c.GetViewPanelRect(left, top, right, bottom);
            // A panel with no width or height has no useful origin. With left and right both 300
            // the answer is (0, 0), not (300, top), while a rectangle of 300, 40, 1500, 900 gives
            // (300, 40).
            if (right <= left || bottom <= top) return Vec2f(0.0f, 0.0f);
            return Vec2f(static_cast<float>(left), static_cast<float>(top));
          })
      .Fn("IsAppVisible", +[](Client&) { return !GetShellServices().IsAppHidden(); })
      .Fn("IsMobile", +[](Client&) { return false; })
      .Fn("GetMemoryUsage", +[](Client&) { return static_cast<int64_t>(system::GetWorkingSetMB()); })
      .Fn("GetMemoryLimit",
          +[](Client&) -> std::optional<int64_t> {
            const std::optional<uint64_t> mb = system::GetMemoryLimitMB();
            // An unknown limit and a limit of 0 both reach Lua as nil. Passing the 0 on would tell
            // a script that compares its use with the limit that it is already over it.
            if (!mb || *mb == 0) return std::nullopt;
            return static_cast<int64_t>(*mb);
          })
      .Fn("GetErrors",
          +[](Client&, lua_State* S) {
            const std::vector<std::string> errors = KELog::GetRecentErrors();
            lb::Table t = lb::NewTable(S, static_cast<int>(errors.size()), 0);
            // Lua sequences start at 1, so three errors get the keys 1 to 3. Starting at 0 would
            // make ipairs and the length operator miss the first entry.
            for (size_t i = 0; i < errors.size(); ++i) t.Set(static_cast<int64_t>(i + 1), errors[i]);
            return t;
          })
      .Fn("GetBGColor", +[](Client&) { return GetClientStudioHooks().GetBGColor(); })
      .Fn("SetBGColor",
          +[](Client&, const Vec4f& c) { GetClientStudioHooks().SetBGColor(Colorf(c.x, c.y, c.z, c.w)); })
      // A world's script wrote pictures of any size, as many as it asked for, into the
      // user's screenshots folder: outside the world's folder and its quota.
      .Fn("CaptureObjectThumbnail",
          +[](Client& c, lua_State* L, lb::Object target, std::optional<lb::Table> opts) {
            // The check comes before the request, so a refused call leaves nothing queued. The
            // message carries the calling script's name because the error is raised from native
            // code, and the name shows the author which script to change.
            if (IsWorldCaller(L))
              throw lb::RaiseError{"Client:CaptureObjectThumbnail: a world's scripts may not write pictures into the "
                                   "user's folders, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
            // Options left out arrive as a default lb::Object and not as an empty table, so the
            // receiver has to accept both forms. The path is returned from the request itself.
            return GetShellServices().RequestObjectThumbnail(c.GetClientScene(), target,
                                                             opts ? lb::Object(*opts) : lb::Object());
          })
      .Fn("GetDragDropBlockedReason", +[](Client& c) { return c.GetDrops().GetDragDropBlockedReason(); })
      .Fn("ChooseImage",
          +[](Client&) {
            // A build without a picker logs its own error line.
            RunOnMainThread([] { system::ShowImagePickerDialog(); });
          })
      .Fn("ReloadPage", +[](Client&, bool) {})
      .Fn("HttpGet", +[](Client& c, const std::string& url, lb::Object cb) { c.GetHttp().Get(url, std::move(cb)); })
      .Fn("HttpGetAuthed",
          +[](Client& c, const std::string& url, lb::Object cb) { c.GetHttp().GetAuthed(url, std::move(cb)); })
      .Fn("HttpDownload",
          +[](Client& c, const std::string& url, const std::string& name, lb::Object cb) {
            // The last argument picks the destination: false stands for the plexa's own Cache/Http
            // folder, true for the persistent client cache. HttpDownload and
            // HttpDownloadToClientCache differ in nothing else here, so a change to one call's
            // handling usually belongs in both.
            c.GetHttp().Download(url, name, std::move(cb), false);
          })
      .Fn("HttpDownloadToClientCache",
          +[](Client& c, const std::string& url, const std::string& name, lb::Object cb) {
            c.GetHttp().Download(url, name, std::move(cb), true);
          })
      .Fn("ReleaseClientCacheResources", +[](Client& c) { c.ReleaseClientCacheResources(); })
      .Fn("GetVREnabled", +[](Client& c) { return c.HasVRDevice(); })
      .Fn("SetVREnabled", +[](Client& c, bool enable, const std::string& name) { c.SetVREnabled(enable, name); })
      .Fn("ToggleVREnabled", +[](Client& c, const std::string& name) { c.ToggleVREnabled(name); })
      // Without a device the eye and headset poses are the identity at the origin.
      .Fn("GetVREyeTransform",
          +[](Client& c, int32_t side, int32_t space) {
            Vec3f position;
            Quatf rotation;
            // A negative side becomes 0; a bare cast would turn -1 into 4294967295. Larger numbers
            // are passed on unchanged, as is the space. The tuple gives Lua two results, the
            // position first and the rotation second, in the order the documentation row promises.
            c.GetVRDrive()->GetEyeTransform(side < 0 ? 0u : uint32_t(side), space, position, rotation);
            return std::make_tuple(position, rotation);
          })
      .Fn("GetVRHeadsetTransform",
          +[](Client& c, int32_t space) {
            Vec3f position;
            Quatf rotation;
            c.GetVRDrive()->GetHeadsetTransform(space, position, rotation);
            return std::make_tuple(position, rotation);
          })
      .Fn("ApplyVRHapticFeedback",
          +[](Client& c, int32_t hand, float duration, float frequency, float amplitude) {
            // The hand gets the same treatment as the eye's side: negative values become 0. The
            // braces fill the feedback's fields by position, so duration, frequency and amplitude
            // have to keep this order; all are floats, and the compiler would not notice a swap.
            c.GetVRDrive()->ApplyHapticFeedback(hand < 0 ? 0u : uint32_t(hand), {duration, frequency, amplitude});
          })
      .Fn("GetVREyeTrackingSupported", +[](Client& c) { return c.GetVRDrive()->IsFeatureSupported(VRFeature::EyeTracking); })
      .Fn("SetVRUserScale",
           +[](Client&, double scale) {
             // The object has a name so that it lives until the lambda returns and spans the write
             // on the next line. As an unnamed temporary it would be destroyed at the end of its
             // own statement, before the setting is changed.
             const ProgramSettings::ScriptCall call;
             return SetVRUserScale(scale);
           })
      .Fn("GetVRUserScale", +[](Client&) { return GetVRUserScale(); })
      .Fn("GetVRUserScaleMin", +[](Client&) { return kVRUserScaleMin; })
      .Fn("GetVRUserScaleMax", +[](Client&) { return kVRUserScaleMax; })
      .Fn("StartVRPassthrough", +[](Client& c) { c.GetVRDrive()->RequestPassthrough(true); })
      .Fn("StopVRPassthrough", +[](Client& c) { c.GetVRDrive()->RequestPassthrough(false); })
      .Fn("IsVRPassthroughEnabled", +[](Client& c) { return c.GetVRDrive()->IsPassthroughRunning(); })
      .Fn("IsVRPassthroughSupported",
          +[](Client& c) { return c.GetVRDrive()->IsFeatureSupported(VRFeature::Passthrough); })
      .Fn("GetRenderStats",
          +[](Client&, lua_State* S) {
            // The local keeps hold of the snapshot while the helper reads it through the raw
            // pointer. Calling get() on the temporary in a statement of its own would leave the
            // pointer without an owner.
            const auto snapshot = CurrentRenderSnapshot();
            PushRenderStats(S, snapshot.get());
            // The helper puts its result on the Lua stack itself, and the 1 tells the binding how
            // many values there to return. If a helper comes to push more, this count has to
            // change with it.
            return lb::StackResults{1};
          })
      .Fn("GetRenderProfile",
          +[](Client&, lua_State* S) {
            const auto snapshot = CurrentRenderSnapshot();
            // The profile also takes the present time, read from the render statistics' own clock.
            // A time from another clock could not be compared with the stamps taken by that one.
            PushRenderProfile(S, snapshot.get(), render::RenderStatsClockNow());
            return lb::StackResults{1};
          })
      .Fn("GetRenderStatsWrites",
          +[](Client&, lua_State* S) {
            const auto snapshot = CurrentRenderSnapshot();
            PushRenderStatsWrites(S, snapshot.get());
            return lb::StackResults{1};
          })
      .Fn("GetRenderStatsEnabled", +[](Client&) { return ProcessRenderStats().IsEnabled(); })
      .Fn("SetRenderStatsEnabled", +[](Client&, bool on) { ProcessRenderStats().SetEnabled(on); })
      .Fn("SetRenderErrorChecksEnabled", +[](Client&, bool on) { ProcessRenderStats().SetErrorChecksEnabled(on); })
      .Fn("GetRenderErrorChecksEnabled", +[](Client&) { return ProcessRenderStats().GetErrorChecksEnabled(); })
      .Fn("SetStrictRenderValidation", +[](Client&, bool on) { ProcessRenderStats().SetStrictValidation(on); })
      .Fn("GetStrictRenderValidation", +[](Client&) { return ProcessRenderStats().GetStrictValidation(); })
      .Fn("SetGpuFinishTiming", +[](Client&, bool on) { ProcessRenderStats().SetGpuFinishTiming(on); })
      .Fn("GetGpuFinishTiming", +[](Client&) { return ProcessRenderStats().GetGpuFinishTiming(); })
      .Fn("GetShaderErrors",
          +[](Client&, lua_State* S) {
            PushShaderErrors(S);
            return lb::StackResults{1};
          })
      .Fn("GetRenderChannelsCount", +[](Client&) { return GetRenderChannelsCount(); })
      .Fn("GetRenderChannelOpacity",
          +[](Client&, int32_t which) {
            // Scripts count channels from 0 and the stored names from 1, so channel 0 reads
            // "alpha-channel-1". Widening to int64_t before adding 1 keeps the largest int32_t
            // from overflowing. The setter builds its name the same way, and the two have to stay
            // alike or a written opacity would not be read back.
            return KELog::GetValue("alpha-channel-" + std::to_string(static_cast<int64_t>(which) + 1), 0.0f);
          })
      .Fn("SetRenderChannelOpacity",
          +[](Client&, int32_t which, float value) {
            // Each name is a value the log keeps for the process's life: only the channels
            // the renderer has get one, or a script could grow the log by a name a call.
            const int64_t count = GetRenderChannelsCount();
            // Valid channels run from 0 to count - 1: with a count of 4, channel 3 passes and
            // channel 4 throws. With a count of 0 every channel throws. The count is read anew on
            // each call, so no limit is kept from an earlier one.
            if (which < 0 || which >= count)
              throw std::runtime_error(fmt::format(
                "Client:SetRenderChannelOpacity: no render channel {} (channel count {})", which, count));
            // The value is stored as the script gave it, without limiting it to a range. By this
            // point the channel is known to exist, so the number of names stays bounded by the
            // channel count.
            KELog::SetValue("alpha-channel-" + std::to_string(static_cast<int64_t>(which) + 1), value);
          })
      .Fn("AddPlayerLODPriorityBubbleShape",
          +[](Client&, const Vec3f& a, const Vec3f& b, float radius, const Vec3f& velocity, float size) {
            AddPlayerLODPriorityBubbleShape(a, b, radius, velocity, size);
          });
    // Each of these three binders has a matching documentation call below: ClientScreenDocs,
    // ClientSkyDocs and ClientRenderDocs. The functions are bound only in this block, while their
    // texts are added for every state.
    BindClientScreenMembers(ut);
    BindClientSkyMembers(ut);
    BindClientRenderMembers(ut);
  }
  // Built on each call, whether or not members were bound, so a state without a working Client
  // type still knows its documentation.
  LuaDocClass doc("Client", false, true, false);
  doc.AddProperties(kProperties);
  // The order of these calls is the order of the documentation: the general functions, the
  // screen's, the app's, the sky's and then the render members'. The functions are split into two
  // tables so that the screen's rows can go in between.
  doc.AddFunctions(kFunctions);
  doc.AddFunctions(ClientScreenDocs());
  doc.AddFunctions(kAppFunctions);
  doc.AddFunctions(ClientSkyDocs());
  doc.AddFunctions(ClientRenderDocs());
  // Comes last because it hands over the record as collected so far; rows added to doc after this
  // line would come too late for this state.
  doc.Register(L);
}

} // namespace ke::studio
