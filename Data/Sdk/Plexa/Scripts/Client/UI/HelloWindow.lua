-- Sample plexa: a small client window, declared in this file's metadata ("UIWindows") so
-- the UI finds it by name: UI:OpenWindow('HelloWindow').
-- The window has a server half: the same file also runs on the server, once for each
-- client's window, and the two halves call each other's functions with self:RPC.
local self = {}

-- Only a real boolean asks the server for the window's twin.
self.serverRpc = true

-- The plexa's own chime (Assets/Audio/Hello.ogg), found by its id: the app data's shipped
-- copy and the plexa's share it, and the one whose file is here plays at once.
local kHelloSound = '64914a4bf46466e27cdec7d06d9723d0'

local function HelloSound()
  local found
  for _, a in ipairs(KE:GetAssets()) do
    if a.id == kHelloSound and (found == nil or a:IsDownloaded()) then found = a end
  end
  return found
end

function self:Start()
  local w = self.window
  -- Start runs again after UI:ResetLua(): the window is built afresh, not twice.
  UI:DeleteWidgets(w)
  w.header = true
  w.text = 'Hello'
  -- The top left corner, beside the world in the middle of the view.
  w.pos = Vec2(8, 8)
  -- Tall enough for a loss text over three lines.
  w.size = Vec2(320, 270)
  w.sizing = 'px'

  local label = UI:AddLabel(w, 'HelloLabel')
  label.text = 'Hello from the sample plexa'
  label.endLine = true
  self.label = label

  local button = UI:AddButton(w, 'HelloButton')
  button.text = 'Say hello'
  button.onPress = 'PressHello'
  button.endLine = true

  local slider = UI:AddSlider(w, 'HelloSlider')
  slider.range = Vec2(0, 100)
  slider.integer = true
  slider.value = 25
  slider.onValueChange = 'ChangeAmount'
  slider.endLine = true
  self.slider = slider

  -- The connection as the client side words it (a lost or refused one says why, with the
  -- server's address: longer than the window is wide, so it wraps).
  local status = UI:AddLabel(w, 'HelloStatus')
  status.multiLine = true
  status.text = ''
  self.status = status
  self:ShowStatus()

  self.presses = 0
end

function self:ShowStatus()
  if not self.status or Client == nil or Client.GetConnectionStatusDetailed == nil then return end
  local text = 'Connection: ' .. Client:GetConnectionStatusDetailed()
  if self.status.text ~= text then self.status.text = text end
end

function self:Update()
  self:ShowStatus()
end

function self:PressHello(w)
  Log('HelloWindow: hello pressed')
  self.presses = self.presses + 1
  if Audio ~= nil and KE ~= nil then
    local sound = HelloSound()
    Log('HelloWindow: chime ' .. tostring(sound ~= nil and Audio:PlaySound(sound) ~= nil))
  end
  -- Runs Greet on this window's twin; a window shown without a server has no RPC.
  if self.RPC then self:RPC('Greet', self.presses) end
end

function self:ChangeAmount(w)
  Log('HelloWindow: amount ' .. tostring(w.value))
end

-- Client half: the server's answer goes into the label.
function self:ShowGreeting(text)
  Log('HelloWindow: the server says "' .. text .. '"')
  if self.label then self.label.text = text end
end

-- Server half. SvStart runs when the twin opens: again after the server's Lua restarts,
-- so whatever the twin keeps starts afresh then.
function self:SvStart()
  self.greetings = 0
  Log('HelloWindow: server half started')
end

-- The server adds the calling client's id after the arguments the client sent.
function self:Greet(presses, clientId)
  self.greetings = self.greetings + 1
  Log('HelloWindow: greeting ' .. self.greetings .. ' for client ' .. tostring(clientId))
  self:RPC('ShowGreeting', 'The server greets press ' .. tostring(presses))
end

return self
