// The Client script table: the class bound on the client's Lua state and its one
// documentation record, registered in both sides' states.
#include "Client.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/System/CodeEditor.h"
#include "Core/System/SystemServices.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace ke::studio {

namespace {

constexpr uint16_t kPermissionView = 0;
constexpr uint16_t kPermissionEdit = 1;
constexpr uint16_t kPermissionDevDebug = 2;

// Hosts a script may open in the browser (each also with the usual web prefix).
constexpr std::array<std::string_view, 23> kBrowserHosts = {
  "kelvane.com",        "www.kelvane.com",     "play.kelvane.com",   "www.play.kelvane.com", "docs.kelvane.com",
  "www.docs.kelvane.com", "makers.kelvane.com", "www.makers.kelvane.com", "kelvane.dev",        "www.kelvane.dev",
  "forum.kelvane.com",  "www.forum.kelvane.com", "status.kelvane.com", "www.status.kelvane.com", "github.com",
  "www.github.com",     "docs.google.com",     "forms.gle",          "www.forms.gle",        "discord.gg",
  "www.discord.gg",     "discord.com",         "www.discord.com",
};

constexpr LuaDocPropLine kProperties[] = {
  {"permission : ClientPermission", "The current permission of the client."},
};

// One row per bound member, in the order of the documentation.
constexpr LuaDocFnLine kFunctions[] = {
  {"GetID", "", "int", "Returns the unique ID of this client."},
  {"StartAISession", "", "string", "Starts a local AI session: preflights Python 3 and the Claude Code CLI, ensures the engine MCP server and loopback bridge are running, refreshes the agent files in the plexa folder, and opens a terminal. Returns a status string whose first token (up to ':') is a stable code: OK, NO_TERMINAL, MISSING_PYTHON, MISSING_CLAUDE, UNSUPPORTED. On MISSING_* nothing is started."},
  {"OpenScriptFile", "fileName : string, lineNumber : int?", "", "Opens the specified script file at the given line number."},
  {"OpenPlexaScriptFile", "fileName : string, lineNumber : int?", "", "Opens the specified script file in plexa folder at the given line number."},
  {"OpenFolder", "path : string", "opened : boolean", "Opens the specified folder in the file explorer."},
  {"OpenBrowserWithURL", "url : string", "", "Opens the default web browser with the specified URL."},
  {"CopyToClipboard", "text : string", "", "Copies the specified text to the clipboard."},
  {"GetClipboardText", "", "string", "Returns the current text from the clipboard."},
  {"GetPlexaURL", "", "string", "Returns the current plexa URL."},
  {"NeedsRestartToOpen", "url : string", "boolean", "True when a different world is already loaded in this app session, so opening url needs an app restart."},
  {"SetPlexaURL", "url : string", "", "Sets the current plexa URL without loading."},
  {"LoadPlexaByURL", "", "", "Loads the plexa at the current URL."},
  {"CancelLoadPlexaByURL", "", "", "Cancels an in-progress load triggered by LoadPlexaByURL."},
  {"GetPlexaURLBase", "", "string", "Returns the base of the current plexa URL."},
  {"GetPlexaURLParametersRaw", "", "string", "Returns the raw parameters of the current plexa URL."},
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
  {"CaptureObjectThumbnail", "target : Object, opts : table?", "string", "Captures a thumbnail of a single object (no UI, sky or other objects) into AppData/Studio/Screenshots and returns the file path. target: Object, or nil for the selected voxel object. opts: size (Vec2|number, default 512), bgColor (Color, default transparent), jpg (bool, default false = png), name (string, default datetime), camPos+camRot (Vec3, explicit camera), focus+radius (Vec3+number, exact auto-framing bounds in meters, e.g. from vd:GetAABounds()), warmupFrames (int)."},
  {"GetDragDropBlockedReason", "", "string", "Why a file dragged in from the desktop cannot reach this app, ready to show to the user - or an empty string when it can. Windows refuses drag-and-drop from a lower-privileged process into a higher-privileged one, so running Studio as administrator or under a different user account than Explorer silently breaks every drop; this names that. Empty on every non-Windows platform."},
  {"ChooseImage", "", "", "Opens the device's own picker to take a photo or choose an image (iOS, Android, and browsers, where phones offer the camera). The image arrives like a dropped file: it is copied into .dropped-assets and events.assetsDropped fires on this client and, once it has synced, on the server. Returns at once; nothing arrives if the player cancels. Desktop apps have no picker and log an error."},
  {"ReloadPage", "fromCache : boolean", "", "Reloads the current web page, WASM-only."},
  {"ReleaseClientCacheResources", "", "", "Releases loaded CPU and GPU resources owned by Client Cache assets while retaining their persistent files and asset registrations. The resources load again on demand."},
  {"SetVRUserScale", "scale : float", "scale : float", "Sets the user scale for VR and returns the scale as it may have been clamped.."},
  {"GetVRUserScale", "", "float", "Returns the current user scale for VR."},
  {"GetVRUserScaleMin", "", "float", "Returns the minimum user scale for VR."},
  {"GetVRUserScaleMax", "", "float", "Returns the maximum user scale for VR."},
};

std::string_view UrlBase(std::string_view url)
{
  const size_t hash = url.find('#');
  return hash == std::string_view::npos ? url : url.substr(0, hash);
}

std::string_view UrlParametersRaw(std::string_view url)
{
  const size_t hash = url.find('#');
  return hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
}

uint8_t ToChannel(float value)
{
  // Channel x 255 truncated to 8 bits; NaN and out-of-range values land at the ends.
  if (!(value > 0.0f)) return 0;
  const float scaled = value * 255.0f;
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

FilePath PlexaScriptFolder(const Client& client) { return client.GetPlexaFolder(); }

void OpenInEditor(const FilePath& path, int32_t line)
{
  FilePath p = path;
  p.Normalize();
  system::OpenInCodeEditor(p, line > 0 ? static_cast<uint32_t>(line) : 0);
}

void OpenPlexaScript(const Client& client, const std::string& fileName, int32_t line)
{
  const FilePath folder = PlexaScriptFolder(client);
  if (!IsPathInsideRoot(folder.Join(fileName).ToString(), folder.ToString())) {
    KE_LOG_ERROR("Client::OpenPlexaScriptFile: the file is outside the plexa folder ({})", fileName);
    return;
  }
  OpenInEditor(folder.Join(fileName), line);
}

} // namespace

bool Client::CheckBrowserURL(const std::string& url, std::string& reason)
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
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(kBrowserHosts.begin(), kBrowserHosts.end(), host) == kBrowserHosts.end()) {
    reason = "host '" + host + "' is not allowed";
    return false;
  }
  reason.clear();
  return true;
}

void Client::RequestPermissionFromScript(int64_t permission)
{
  if (permission == mClientPermission) return;
  if (permission == kPermissionView || permission == kPermissionEdit)
    SendRequestClientPermission(static_cast<uint16_t>(permission));
  else if (permission == kPermissionDevDebug && HasVRDevice())
    SendRequestClientPermission(kPermissionDevDebug);
}

Colorf Client::GetBGColor() const
{
  return Colorf(mBGColor[0] / 255.0f, mBGColor[1] / 255.0f, mBGColor[2] / 255.0f, mBGColor[3] / 255.0f);
}

void Client::SetBGColor(const Vec4f& color)
{
  mBGColor[0] = ToChannel(color.x);
  mBGColor[1] = ToChannel(color.y);
  mBGColor[2] = ToChannel(color.z);
  mBGColor[3] = ToChannel(color.w);
}

double Client::GetVRUserScale()
{
  KEAny value;
  if (!GlobalConfig::Get().GetValue("Camera/VR/UserScale", value)) return 1.0;
  if (value.GetType() == KETYPE_double) return value.As<double>();
  if (value.GetType() == KETYPE_float) return value.As<float>();
  return 1.0;
}

double Client::SetVRUserScale(double scale)
{
  // NaN clamps to the minimum rather than slipping through std::clamp.
  const double clamped = std::isnan(scale) ? kVRUserScaleMin : std::clamp(scale, kVRUserScaleMin, kVRUserScaleMax);
  GlobalConfig::Get().Set("Camera/VR/UserScale", clamped, KETYPE_double);
  return clamped;
}

void Client::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Client>(L, "Client", KETYPE_Client);
    ut.Prop(
        "permission", +[](Client& c) { return static_cast<int64_t>(c.GetClientPermission()); },
        +[](Client& c, int64_t p) { c.RequestPermissionFromScript(p); })
      .Fn("GetID", +[](Client& c) { return static_cast<int64_t>(c.mClientId); })
      .Fn("StartAISession", +[](Client& c) { return c.StartAISession(); })
      .Fn("OpenScriptFile",
          lb::Overload(+[](Client&, const std::string& f) { OpenInEditor(FilePath(f), 0); },
                       +[](Client&, const std::string& f, int32_t line) { OpenInEditor(FilePath(f), line); }))
      .Fn("OpenPlexaScriptFile",
          lb::Overload(+[](Client& c, const std::string& f) { OpenPlexaScript(c, f, 0); },
                       +[](Client& c, const std::string& f, int32_t line) { OpenPlexaScript(c, f, line); }))
      .Fn("OpenFolder",
          +[](Client& c, const std::string& path) {
            return path == "Plexa Scripts" && system::OpenWithShellStart(PlexaScriptFolder(c));
          })
      .Fn("OpenBrowserWithURL",
          +[](Client&, const std::string& url) {
            std::string reason;
            if (!CheckBrowserURL(url, reason)) {
              KE_LOG_WARN("OpenBrowserWithURL refused '{}': {}", url, reason);
              return;
            }
            system::OpenURLInDefaultBrowser(url);
          })
      .Fn("CopyToClipboard", +[](Client&, const std::string& text) { system::CopyTextToClipboard(text); })
      .Fn("GetClipboardText", +[](Client&) { return system::GetClipboardText(); })
      .Fn("GetPlexaURL", +[](Client& c) { return c.GetPlexaURL(); })
      .Fn("NeedsRestartToOpen", +[](Client& c, const std::string& url) { return c.NeedsRestartToOpen(url); })
      .Fn("SetPlexaURL", +[](Client& c, const std::string& url) { c.SetPlexaURL(url); })
      .Fn("LoadPlexaByURL", +[](Client& c) { c.SetPendingWorldOpen(true); })
      .Fn("CancelLoadPlexaByURL",
          +[](Client& c) {
            c.SetPendingWorldOpen(false);
            c.DisconnectByUser(std::string());
          })
      .Fn("GetPlexaURLBase", +[](Client& c) { return std::string(UrlBase(c.GetPlexaURL())); })
      .Fn("GetPlexaURLParametersRaw", +[](Client& c) { return std::string(UrlParametersRaw(c.GetPlexaURL())); })
      .Fn("ConnectToPlexa",
          +[](Client& c, const std::string& url) {
            if (c.IsConnected()) return;
            c.ConnectToPlexaUrl(url);
            c.RefreshAuthToken();
            c.SetPendingWorldOpen(true);
          })
      .Fn("GetConnectionStatus", +[](Client& c) { return c.GetConnectionStatus(); })
      .Fn("GetConnectionStatusDetailed", +[](Client& c) { return c.GetConnectionStatusDetailed(); })
      .Fn("GetEngineMismatchUrl", +[](Client& c) { return c.GetClientDownloadUrl(); })
      .Fn("Disconnect",
          +[](Client& c, std::optional<std::string> reason) { c.DisconnectByUser(reason.value_or(std::string())); })
      .Fn("GetPing", +[](Client& c) { return c.mPing; })
      .Fn("GetSceneMsgsInQueue", +[](Client& c) { return static_cast<int64_t>(c.GetReceivedWaiting()); })
      .Fn("IsInitialAssetSyncDone", +[](Client& c) { return c.IsInitialAssetSyncDone(); })
      .Fn("GetNetworkThrottlingNow", +[](Client& c) { return c.GetNetworkThrottling() > 0.0f; })
      .Fn("IsUploadingFiles", +[](Client& c) { return c.IsUploadingFiles(); })
      .Fn("IsDownloadingFiles", +[](Client& c) { return c.IsDownloadingFiles(); })
      .Fn("CloseApp", +[](Client& c) { c.CloseApp(); })
      .Fn("Restart", +[](Client&) { system::Restart(); })
      .Fn("GetCredits", +[](Client& c) { return c.GetCredits(); })
      .Fn("GetWindowSize",
          +[](Client& c) { return Vec2f(static_cast<float>(c.mScreenSize.x), static_cast<float>(c.mScreenSize.y)); })
      .Fn("GetViewportSize", +[](Client& c) { return c.GetViewportSizeF(); })
      .Fn("GetRenderSize", +[](Client& c) { return c.GetRenderSize(); })
      .Fn("GetViewportPos",
          +[](Client& c) {
            int32_t left = 0, top = 0, right = 0, bottom = 0;
            c.GetViewPanelRect(left, top, right, bottom);
            if (right <= left || bottom <= top) return Vec2f(0.0f, 0.0f);
            return Vec2f(static_cast<float>(left), static_cast<float>(top));
          })
      .Fn("IsAppVisible", +[](Client& c) { return c.IsAppVisible(); })
      .Fn("IsMobile", +[](Client&) { return false; })
      .Fn("GetMemoryUsage", +[](Client&) { return static_cast<int64_t>(system::GetWorkingSetMB()); })
      .Fn("GetMemoryLimit",
          +[](Client&) -> std::optional<int64_t> {
            const std::optional<uint64_t> mb = system::GetMemoryLimitMB();
            if (!mb || *mb == 0) return std::nullopt;
            return static_cast<int64_t>(*mb);
          })
      .Fn("GetErrors",
          +[](Client&, lua_State* S) {
            const std::vector<std::string> errors = KELog::GetRecentErrors();
            lb::Table t = lb::NewTable(S, static_cast<int>(errors.size()), 0);
            for (size_t i = 0; i < errors.size(); ++i) t.Set(static_cast<int64_t>(i + 1), errors[i]);
            return t;
          })
      .Fn("GetBGColor", +[](Client& c) { return c.GetBGColor(); })
      .Fn("SetBGColor", +[](Client& c, const Vec4f& color) { c.SetBGColor(color); })
      .Fn("CaptureObjectThumbnail",
          +[](Client&, lb::Object target, std::optional<lb::Table> opts) {
            return GetShellServices().RequestObjectThumbnail(target, opts ? lb::Object(*opts) : lb::Object());
          })
      .Fn("GetDragDropBlockedReason", +[](Client& c) { return c.GetDragDropBlockedReason(); })
      .Fn("ChooseImage",
          +[](Client&) {
            RunOnMainThread([] {
              if (!system::ShowImagePickerDialog())
                KE_LOG_ERROR("Client::ChooseImage: no image picker ({})",
                             "system::ShowImagePickerDialog() not implemented for this platform");
            });
          })
      .Fn("ReloadPage", +[](Client&, bool) {})
      .Fn("ReleaseClientCacheResources", +[](Client& c) { c.ReleaseClientCacheResources(); })
      .Fn("SetVRUserScale", +[](Client&, double scale) { return SetVRUserScale(scale); })
      .Fn("GetVRUserScale", +[](Client&) { return GetVRUserScale(); })
      .Fn("GetVRUserScaleMin", +[](Client&) { return kVRUserScaleMin; })
      .Fn("GetVRUserScaleMax", +[](Client&) { return kVRUserScaleMax; });
  }
  LuaDocClass doc("Client", false, true, false);
  doc.AddProperties(kProperties);
  doc.AddFunctions(kFunctions);
  doc.Register(L);
}

} // namespace ke::studio
