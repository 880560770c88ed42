---@meta
-- Editor annotations of the client's script table, copied to the user data folder's
-- "LuaApi" at start so that a code editor opened on a plexa folder finds them.

---@class Client
Client = {}

---@return string
function Client.GetConnectionStatus() end

---@return string
function Client.GetConnectionStatusDetailed() end

---@return string
function Client.GetPlexaURL() end

---@return string
function Client.GetCredits() end

---@param text string
function Client.CopyToClipboard(text) end

---@return boolean
function Client.IsInitialAssetSyncDone() end

---@return string
function Client.GetDragDropBlockedReason() end

---@param reason string
function Client.Disconnect(reason) end

function Client.CancelLoadPlexaByURL() end

function Client.CloseApp() end
