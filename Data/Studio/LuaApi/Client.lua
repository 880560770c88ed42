---@meta
-- Editor annotations of the client's script table, copied to the user data folder's
-- "LuaApi" at start so that a code editor opened on a plexa folder finds them.
-- Made from the table's documentation by the ke_client_luaapi tool: do not edit by hand.

---@class Client
---@field permission ClientPermission The current permission of the client.
Client = {}

---Returns the unique ID of this client.
---@return integer
function Client:GetID() end

---Starts a local AI session: preflights Python 3 and the Claude Code CLI, ensures the engine MCP server and loopback bridge are running, refreshes the agent files in the plexa folder, and opens a terminal. Returns a status string whose first token (up to ':') is a stable code: OK, NO_TERMINAL, MISSING_PYTHON, MISSING_CLAUDE, UNSUPPORTED. On MISSING_* nothing is started.
---@return string
function Client:StartAISession() end

---Opens the specified script file at the given line number.
---@param fileName string
---@param lineNumber? integer
function Client:OpenScriptFile(fileName, lineNumber) end

---Opens the specified script file in plexa folder at the given line number.
---@param fileName string
---@param lineNumber? integer
function Client:OpenPlexaScriptFile(fileName, lineNumber) end

---Opens the specified folder in the file explorer.
---@param path string
---@return boolean opened
function Client:OpenFolder(path) end

---Opens the default web browser with the specified URL.
---@param url string
function Client:OpenBrowserWithURL(url) end

---Copies the specified text to the clipboard.
---@param text string
function Client:CopyToClipboard(text) end

---Returns the current text from the clipboard.
---@return string
function Client:GetClipboardText() end

---Returns the current plexa URL.
---@return string
function Client:GetPlexaURL() end

---True when a different world is already loaded in this app session, so opening url needs an app restart.
---@param url string
---@return boolean
function Client:NeedsRestartToOpen(url) end

---Sets the current plexa URL without loading.
---@param url string
function Client:SetPlexaURL(url) end

---Loads the plexa at the current URL.
function Client:LoadPlexaByURL() end

---Cancels an in-progress load triggered by LoadPlexaByURL.
function Client:CancelLoadPlexaByURL() end

---Returns the base of the current plexa URL.
---@return string
function Client:GetPlexaURLBase() end

---Returns the raw parameters of the current plexa URL.
---@return string
function Client:GetPlexaURLParametersRaw() end

---Connects to the plexa server.
---@param url string
function Client:ConnectToPlexa(url) end

---Returns the connection status.
---@return string
function Client:GetConnectionStatus() end

---Returns detailed connection status.
---@return string
function Client:GetConnectionStatusDetailed() end

---Returns a URL for downloading the client build matching the server, or an empty string when the last connect was not refused for a build mismatch.
---@return string
function Client:GetEngineMismatchUrl() end

---Disconnects from the current server and returns to the Connect screen.
---@param reason? string
function Client:Disconnect(reason) end

---Returns the current ping to the server.
---@return integer
function Client:GetPing() end

---Returns the number of received scene stream messages waiting in the client's processing queue.
---@return integer
function Client:GetSceneMsgsInQueue() end

---Returns true once every plexa asset requested at connect time has synced in (also true when not connected). The global callback onInitialAssetSyncDone(complete) fires when it flips to true.
---@return boolean
function Client:IsInitialAssetSyncDone() end

---Returns true if network is throttling now.
---@return boolean
function Client:GetNetworkThrottlingNow() end

---Returns true while assets are being sent to the server via AssetSync (e.g. a dropped file still uploading).
---@return boolean
function Client:IsUploadingFiles() end

---Returns true while assets are being received from the server via AssetSync.
---@return boolean
function Client:IsDownloadingFiles() end

---Closes the application.
function Client:CloseApp() end

---Restarts the application.
function Client:Restart() end

---Returns the application credits.
---@return string
function Client:GetCredits() end

---Returns the size of the application window.
---@return Vec2
function Client:GetWindowSize() end

---ON-SCREEN size of the 3D view in window pixels - the view panel when the nested viewport is active, otherwise the whole window. Pairs with Input's viewport-relative positions and with GetViewportPos, so this is the one to place UI overlays against. NOT affected by render scale; for the resolution the view is actually rendered at, use GetRenderSize.
---@return Vec2
function Client:GetViewportSize() end

---The resolution the 3D view is actually RENDERED at: GetViewportSize() times the Renderer/ViewportScale render-scale setting, so it is smaller at 50% and larger at 200%. Equal to GetViewportSize() at 100%. Use it for anything measured against the render target itself; use GetViewportSize for on-screen placement.
---@return Vec2
function Client:GetRenderSize() end

---Origin of the 3D viewport within the window, in window pixels; (0,0) when the view fills the window. Input positions and Client:GetViewportSize() are viewport-relative while window-space quantities (UI:GetSafeAreaInsets, KE:GetSafeArea) are not - add this to convert between the two.
---@return Vec2
function Client:GetViewportPos() end

---True when the client app is foreground/visible; native clients use the app context fallback.
---@return boolean
function Client:IsAppVisible() end

---Returns true on handheld touch-first devices: native iOS/Android clients, and the WASM client when the browser runs on a phone or tablet. Gate mobile/touch UI on this instead of GetSystem().
---@return boolean
function Client:IsMobile() end

---Client process resident memory, in MB. Compare against GetMemoryLimit() for headroom.
---@return integer
function Client:GetMemoryUsage() end

---Memory ceiling this client may use, in MB: the cgroup limit when one bounds the process, otherwise the host's physical RAM. Returns nil whenever it cannot be established honestly - always in a WASM/browser client (the real ceiling there is the module's link-time MAXIMUM_MEMORY, which the engine cannot see; the growing wasm heap is not a stand-in), and natively when a memory cgroup exists but its limit cannot be read. Handle the nil case; do not substitute a guess.
---@return integer?
function Client:GetMemoryLimit() end

---Returns the error logs as a table.
---@return table
function Client:GetErrors() end

---Returns the background color of the application.
---@return Color
function Client:GetBGColor() end

---Sets the background color of the application.
---@param color Color|Vec4
function Client:SetBGColor(color) end

---Captures a thumbnail of a single object (no UI, sky or other objects) into AppData/Studio/Screenshots and returns the file path. target: Object, or nil for the selected voxel object. opts: size (Vec2|number, default 512), bgColor (Color, default transparent), jpg (bool, default false = png), name (string, default datetime), camPos+camRot (Vec3, explicit camera), focus+radius (Vec3+number, exact auto-framing bounds in meters, e.g. from vd:GetAABounds()), warmupFrames (int).
---@param target Object
---@param opts? table
---@return string
function Client:CaptureObjectThumbnail(target, opts) end

---Why a file dragged in from the desktop cannot reach this app, ready to show to the user - or an empty string when it can. Windows refuses drag-and-drop from a lower-privileged process into a higher-privileged one, so running Studio as administrator or under a different user account than Explorer silently breaks every drop; this names that. Empty on every non-Windows platform.
---@return string
function Client:GetDragDropBlockedReason() end

---Opens the device's own picker to take a photo or choose an image (iOS, Android, and browsers, where phones offer the camera). The image arrives like a dropped file: it is copied into .dropped-assets and events.assetsDropped fires on this client and, once it has synced, on the server. Returns at once; nothing arrives if the player cancels. Desktop apps have no picker and log an error.
function Client:ChooseImage() end

---Reloads the current web page, WASM-only.
---@param fromCache boolean
function Client:ReloadPage(fromCache) end

---Releases loaded CPU and GPU resources owned by Client Cache assets while retaining their persistent files and asset registrations. The resources load again on demand.
function Client:ReleaseClientCacheResources() end

---Sets the user scale for VR and returns the scale as it may have been clamped..
---@param scale number
---@return number scale
function Client:SetVRUserScale(scale) end

---Returns the current user scale for VR.
---@return number
function Client:GetVRUserScale() end

---Returns the minimum user scale for VR.
---@return number
function Client:GetVRUserScaleMin() end

---Returns the maximum user scale for VR.
---@return number
function Client:GetVRUserScaleMax() end
