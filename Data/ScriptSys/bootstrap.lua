-- Start-up script of each side's Lua state, run once per opening while the state is still
-- in system script mode: file names resolve in this "ScriptSys" folder, and dofile,
-- require and loadfile exist only until it returns. Plexa scripts run after it, without
-- them. Whatever it defines stays global for the plexa's scripts.
--
-- Kept small: it states the side and leaves the Callbacks table in place for scripts.
Callbacks = Callbacks or {}

local side = (Server ~= nil and "server") or "client"
Log("bootstrap.lua: " .. side .. " Lua state ready")
