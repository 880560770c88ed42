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

---Starts maker sign-in (Keycloak/OIDC, OAuth device grant). Fire-and-forget and non-blocking: poll GetAuthPrompt() for the code and URL to show, then GetAuthStatus() for the result and GetAuthError() for a failure.
function Client:SignIn() end

---Revokes and clears the local maker session, returning the client to anonymous. Desktop only.
function Client:SignOut() end

---Returns the signed-in maker id, or an empty string when signed out. Local read, no network.
---@return string
function Client:GetAuthStatus() end

---While a sign-in waits on the browser: the user code and the URL to open, tab-separated. Empty otherwise.
---@return string
function Client:GetAuthPrompt() end

---Why the last sign-in ended without a session, or an empty string.
---@return string
function Client:GetAuthError() end

---Starts a local AI session: preflights Python 3 and the Claude Code CLI, ensures the engine MCP server and loopback bridge are running, refreshes the agent files in the AI session folder (beside the plexa folder, which it reaches through its link World), and opens a terminal there. Returns a status string whose first token (up to ':') is a stable code: OK, NO_TERMINAL, MISSING_PYTHON, MISSING_CLAUDE, UNSUPPORTED, REFUSED. On MISSING_* nothing is started. Works only when the user's own setting AI/Session/AllowFromScripts is on (off by default); REFUSED otherwise, with nothing started. On a client joined to a world over the network it also needs the user's own press or key on the UI (a widget event), one program started per press; REFUSED otherwise.
---@return string
function Client:StartAISession() end

---Opens the specified script file at the given line number. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session.
---@param fileName string
---@param lineNumber? integer
function Client:OpenScriptFile(fileName, lineNumber) end

---Opens the specified script file in plexa folder at the given line number. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session.
---@param fileName string
---@param lineNumber? integer
function Client:OpenPlexaScriptFile(fileName, lineNumber) end

---Opens the specified folder in the file explorer. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened (false) and the log says so once a session.
---@param path string
---@return boolean opened
function Client:OpenFolder(path) end

---Opens the default web browser with the specified URL. On a client joined to a world over the network it works only while the script handles the user's own press or key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so once a session.
---@param url string
function Client:OpenBrowserWithURL(url) end

---Copies the specified text to the clipboard. Works only while the script handles the user's own press or key on the UI (a widget event); otherwise nothing is copied.
---@param text string
function Client:CopyToClipboard(text) end

---Returns the current text from the clipboard. Works only while the script handles the user's own paste key on the UI (Ctrl+V, Shift+Insert); otherwise returns an empty string.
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

---Returns the parameters of the current plexa URL as a table.
---@return table
function Client:GetPlexaURLParameters() end

---Returns the raw parameters of the current plexa URL.
---@return string
function Client:GetPlexaURLParametersRaw() end

---Returns the full plexa URL with parameters.
---@param params table
---@return string
function Client:GetPlexaURLWithParameters(params) end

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

---Returns the main dispatcher statistics as a table.
---@return table
function Client:GetMainDispatcherStats() end

---Writes text to the screen at pos. Table form: WriteToScreen(text, pos, parms) where parms = { anchor=, color=, size=, time=, outlineColor=, outlineWidth=, ...any Label property }; extra keys (bevel, melt, glitch, bend/twist/wave, reveal*, pattern*, gradient, layers, ...) are forwarded to the label widget, so all text FX work. outlineWidth in px (default 3).
---@param text string
---@param pos Vec2
---@param anchor Vec2
---@param color Color
---@param size? integer
---@param outlineColor? Color
---@param time? number
---@param outlineWidth? number
function Client:WriteToScreen(text, pos, anchor, color, size, outlineColor, time, outlineWidth) end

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

---Captures a thumbnail of a single object (no UI, sky or other objects) into UserData/Studio/Screenshots and returns the file path. target: Object, or nil for the selected voxel object. opts: size (Vec2|number, default 512), bgColor (Color, default transparent), jpg (bool, default false = png), name (string, default datetime), camPos+camRot (Vec3, explicit camera), focus+radius (Vec3+number, exact auto-framing bounds in meters, e.g. from vd:GetAABounds()), warmupFrames (int). On a client joined to a world over the network the world's scripts may not call it (it writes into the user's folders): the call raises an error.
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

---HTTP GET from the client. Only https:// URLs on the platform's hosts (nimbic.com, dev.nimbic.com) are accepted; anything else throws. No caller headers. onResponse runs on a later frame. Throws in the web client, which has no HTTP support. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws.
---@param url string
---@param onResponse fun(success: boolean, response: string, statusCode: integer)
function Client:HttpGet(url, onResponse) end

---Client:HttpGet as the signed-in maker: the client's own sign-in token is sent as the bearer (script never sees it), refreshed first if it expired. Same platform-hosts-only rule as HttpGet. Signed out: onResponse gets (false, 'signed out', 401) without a request. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws.
---@param url string
---@param onResponse fun(success: boolean, response: string, statusCode: integer)
function Client:HttpGetAuthed(url, onResponse) end

---Downloads an image from a platform https:// URL into the client plexa folder's Cache/Http/<fileName> and registers it as an Image asset, handed to onResponse. fileName must be a plain name ending in .png/.jpg/.jpeg/.webp (the formats the engine decodes). A file already in the cache is handed back without a request (response 'cached'), so use the platform's immutable timestamped file names as the key. Pair it for drawing with KE:MakeTextureForImage(asset). Redirects are followed only to the platform's hosts. The file counts in the world's storage quota: past it nothing is stored and onResponse gets false with the reason. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws.
---@param url string
---@param fileName string
---@param onResponse fun(success: boolean, response: string, statusCode: integer, asset: Asset?)
function Client:HttpDownload(url, fileName, onResponse) end

---Downloads an image from a platform https:// URL into persistent UserData/ClientCache/Http/WorldCovers/<fileName>, outside the plexa, and registers it as an Image asset. A file already in the cache is handed back without a request (response 'cached'). Intended for client startup UI; assets in this source are never synchronized with a world. Throws in the web client. A world's scripts may have 256 requests waiting for their callbacks and URLs of at most 8 KiB; past them the call throws.
---@param url string
---@param fileName string
---@param onResponse fun(success: boolean, response: string, statusCode: integer, asset: Asset?)
function Client:HttpDownloadToClientCache(url, fileName, onResponse) end

---Releases loaded CPU and GPU resources owned by Client Cache assets while retaining their persistent files and asset registrations. The resources load again on demand.
function Client:ReleaseClientCacheResources() end

---Returns true if VR is enabled.
---@return boolean
function Client:GetVREnabled() end

---Enables or disables VR.
---@param enable boolean
---@param vrDevice string
function Client:SetVREnabled(enable, vrDevice) end

---Toggles the VR enabled state for the given VR device (e.g. 'OculusVR').
---@param vrDevice string
function Client:ToggleVREnabled(vrDevice) end

---Returns position and rotation of the specified VR eye.
---@param side integer
---@param space Space
---@return Vec3 pos
---@return Quat rot
function Client:GetVREyeTransform(side, space) end

---Returns position and rotation of the VR headset.
---@param space Space
---@return Vec3 pos
---@return Quat rot
function Client:GetVRHeadsetTransform(space) end

---Applies haptic feedback to the specified VR controller.
---@param hand Side
---@param duration number
---@param frequency number
---@param amplitude number
function Client:ApplyVRHapticFeedback(hand, duration, frequency, amplitude) end

---Returns true if VR eye tracking is supported.
---@return boolean
function Client:GetVREyeTrackingSupported() end

---Sets the user scale for VR and returns the scale as it may have been clamped.. On a client joined to a world over the network the change lasts for the session and is not saved.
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

---Starts VR passthrough mode.
function Client:StartVRPassthrough() end

---Stops VR passthrough mode.
function Client:StopVRPassthrough() end

---Returns true if VR passthrough is enabled.
---@return boolean
function Client:IsVRPassthroughEnabled() end

---Returns true if VR passthrough is supported.
---@return boolean
function Client:IsVRPassthroughSupported() end

---Selects the client-local SkyAsset rendered for every scene view.
---@param sky Asset|AssetLink
function Client:SetSky(sky) end

---Clears the client-local sky selection.
function Client:ClearSky() end

---Goes back to the built-in default sky (ClearSky leaves no sky at all).
function Client:ResetSkyToDefault() end

---Shows or hides the selected client-local sky without clearing its asset.
---@param enabled boolean
function Client:SetSkyEnabled(enabled) end

---Returns whether a selected client-local sky is currently visible.
---@return boolean
function Client:GetSkyEnabled() end

---Sets NB Sky's clouds and atmosphere for this client: any of coverNear, coverFar, towers, cirrus, veil, haze, exposure, seed (mostly 0-1; fields left out keep their value). A change rebakes the sky and crossfades to it, so easing a value over seconds changes the sky smoothly (cover 0.1/0.6 is the default fair-weather sky, 0.9/1 overcast). Kept across sky changes until ResetSkyLook.
---@param look table
function Client:SetSkyLook(look) end

---Returns the look the sky bakes with (coverNear, coverFar, towers, cirrus, veil, haze, exposure, seed); with assetOnly, the sky's own, ignoring SetSkyLook.
---@param assetOnly? boolean
---@return table
function Client:GetSkyLook(assetOnly) end

---Goes back to the sky's own look (undoes SetSkyLook).
function Client:ResetSkyLook() end

---Places the scene's sun, in degrees (azimuth 0 = +Z, 90 = +X; altitude above the horizon, negative below): the sky, shadows, sea and lighting follow, and below the horizon the moon takes over. Sky.lua's day and night set it every frame while they run.
---@param azimuth number
---@param altitude number
function Client:SetSunDirection(azimuth, altitude) end

---Returns the scene's sun, in degrees.
---@return number azimuth
---@return number altitude
function Client:GetSunDirection() end

---Multiplies the scene's own light on voxels (sky, sun, unlit color) by color times intensity (default 1); point lights are not affected. White 1 is the scene as lit without it; night is roughly a dark blue at 0.05-0.1, a cave near 0 (lit by its point lights only). Values above 1 brighten. Client-local, reset to white 1 when a scene loads. Sky.lua's day and night drive it from the sun while they run.
---@param color Color
---@param intensity? number
function Client:SetAmbient(color, intensity) end

---Returns the ambient tint and intensity set by SetAmbient.
---@return Color color
---@return number intensity
function Client:GetAmbient() end

---Back to white 1: the scene as lit without SetAmbient.
function Client:ResetAmbient() end

---Returns the active SkyAsset and its authored display, lighting, cubemap, or procedural properties.
---@return table
function Client:GetSkyInfo() end

---Returns render statistics as a table.
---@return table
function Client:GetRenderStats() end

---Immutable completed renderer snapshot: publication, frame, enabled, summary, commands, passes, resources, buffers, textures. Rows contain name/value/unit or named counts. Upload lists capped at 60 plus an aggregate; passes at 128 plus an aggregate. CPU replay timing is not GPU time.
---@return table
function Client:GetRenderProfile() end

---WebGPU shader translation check (native only): runs every loaded effect's vertex + fragment pair through the GLSL -> WGSL translator (glslang SPIR-V + Tint). Translations complete over frames (a worker thread, or the server for a browser client), so poll until pending is 0. Returns { available, translator, translatesLocally, effects, ready, pending, failed, skipped, failures = { {effect, error} ... }, folder }; with writeFiles the ready WGSL lands under UserData/ShaderTranslation/<effect>.vs.wgsl / .fs.wgsl. A world's script (a client joined to a world over the network) may not pass writeFiles, which would write into the user's data folder: the call raises an error; without writeFiles the check runs for it too.
---@param writeFiles? boolean
---@return table
function Client:TranslateShaders(writeFiles) end

---Where the last frame's GPU uploads went (needs render stats enabled): { buffersByType = { {name, type, writes, bytes} ... }, buffers = { {name, type, writes, bytes} ... }, textures = { {name, writes, bytes} ... } }, buffersByType always lists every buffer type (zeros included); all three lists are alphabetical by name. Buffer rows are keyed by the buffer's debug name, type is vertex/index/constant/storage/...
---@return table
function Client:GetRenderStatsWrites() end

---Returns true if render stats collection is enabled.
---@return boolean
function Client:GetRenderStatsEnabled() end

---Enables or disables render stats collection.
---@param enable boolean
function Client:SetRenderStatsEnabled(enable) end

---Debug OpenGL: enable diagnostic glGetError polling on the graphics owner at the next frame boundary. Explicit result checks remain active.
---@param enable boolean
function Client:SetRenderErrorChecksEnabled(enable) end

---Returns the requested GL diagnostic error-check setting.
---@return boolean
function Client:GetRenderErrorChecksEnabled() end

---Debug OpenGL: check errors per call and framebuffers per draw. Applied at the owner frame boundary.
---@param enable boolean
function Client:SetStrictRenderValidation(enable) end

---Returns the requested strict rendering validation mode.
---@return boolean
function Client:GetStrictRenderValidation() end

---Profiling: with render stats on and no GPU timer queries (e.g. Mali GL ES), time each pass with glFinish at run boundaries. Serializes the GPU, so frame times are inflated while on; GetRenderProfile().gpuTiming then holds this frame's real per-pass GPU costs.
---@param enable boolean
function Client:SetGpuFinishTiming(enable) end

---Returns the requested GPU finish-timing mode.
---@return boolean
function Client:GetGpuFinishTiming() end

---Shader failures since the last shader reload, as an array of { effect, stage, message, count }. stage is 'Vertex'/'Fragment'/... for a GLSL compile error, 'Link' for a program link error, or 'Source' when the source would not expand (a bad #include). message is the driver's own log, whose 'N(line)' references number the files as the shader loader emitted them - 0 is the effect's own .fs/.vs. Empty means every shader in use compiled. Shader variants compile lazily on the first draw that needs one, so a failure appears a frame or two after a save, not during the reload; saving a shader file clears the list and anything still broken re-reports. Client-side only - the headless server compiles no shaders. The same failures also come back from the MCP get_lua_errors tool ('kelvo errors').
---@return table
function Client:GetShaderErrors() end

---Replaces client-local vpuzzle visual overrides and schedules a debounced shader reload. Each override starts with #undef NAME followed optionally by #define NAME value; an empty string restores source/CLI defaults. Overrides also replace matching source definitions in older plexa shaders. Used by Graphics Options; do not override CPU/GPU data-layout or pass macros.
---@param defines string
function Client:SetVPuzzleShaderDefines(defines) end

---Schedules a debounced reload of shader sources and effect variants. Compilation is lazy; query GetShaderErrors after rendering.
function Client:RequestReloadShaders() end

---Toggles the rendering of debug channels.
function Client:ToggleChannelRendering() end

---Returns the number of render channels.
---@return integer
function Client:GetRenderChannelsCount() end

---Returns the opacity of the specified render channel.
---@param which integer
---@return number
function Client:GetRenderChannelOpacity(which) end

---Sets the opacity of the specified render channel.
---@param which integer
---@param value number
function Client:SetRenderChannelOpacity(which, value) end

---Sets the tint color for intersections.
---@param color Color
function Client:SetIntersectionTint(color) end

---Sets the intersection box with specified coordinates.
---@param centerWC Vec3
---@param rot Quat
---@param sizeWC Vec3
function Client:SetIntersectionBox(centerWC, rot, sizeWC) end

---Sets the intersection sphere with specified coordinates.
---@param posWC Vec3
---@param radius number
function Client:SetIntersectionSphere(posWC, radius) end

---Resets the player LOD priority bubble.
function Client:ResetPlayerLODPriorityBubble() end

---Adds a shape to the player LOD priority bubble with specified parameters.
---@param capsulePointA Vec3
---@param capsulePointB Vec3
---@param capsuleRadius number
---@param velocity Vec3
---@param size number
function Client:AddPlayerLODPriorityBubbleShape(capsulePointA, capsulePointB, capsuleRadius, velocity, size) end

---Sets the screen color with an option for permanence.
---@param color Color
---@param permanent? boolean
function Client:SetScreenColor(color, permanent) end

---Enables voxel rendering with a fade-in effect of the given type and duration.
---@param type integer
---@param duration number
function Client:EnableRenderingWithFadeEffect(type, duration) end

---Disables voxel rendering with a fade-out effect.
---@param type integer
---@param duration number
function Client:DisableRenderingWithFadeEffect(type, duration) end

---Toggles voxel rendering with a fade effect.
---@param type integer
---@param duration number
function Client:ToggleRenderingWithFadeEffect(type, duration) end

---Sets the outline-effect color.
---@param color Vec4
function Client:SetOutlineColor(color) end

---Sets the highlight-effect color.
---@param color Vec4
function Client:SetHighlightColor(color) end

---Draws a point-sprite sphere this frame.
---@param pos Vec3
---@param radius number
---@param color Vec4
---@param shade boolean
function Client:DrawPointSpriteSphere(pos, radius, color, shade) end

---Draws a billboard sphere this frame.
---@param pos Vec3
---@param radius number
---@param color Vec4
---@param shade boolean
function Client:DrawBillboardSphere(pos, radius, color, shade) end

---Draws a textured billboard this frame.
---@param texture integer
---@param pos Vec3
---@param size number
---@param color Vec4
---@param angleDeg number
function Client:DrawBillboard(texture, pos, size, color, angleDeg) end

---Draws a batch of billboards this frame. Each entry is a table with fields: texture, position, size, color, angle.
---@param billboards table
function Client:DrawBillboards(billboards) end

---Draws a world-space camera-facing quad with the given Texture asset this frame (unlike DrawBillboard, which only indexes the built-in billboard atlas). size is the quad's world diameter. Errors when texture is not a Texture asset.
---@param texture Asset|AssetLink
---@param pos Vec3
---@param size number
---@param color Vec4
---@param angleDeg number
function Client:DrawBillboardTexture(texture, pos, size, color, angleDeg) end
