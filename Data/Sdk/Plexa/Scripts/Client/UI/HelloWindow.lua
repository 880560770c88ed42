-- Sample plexa: a small client window, declared in this file's metadata ("UIWindows") so
-- the UI finds it by name: UI:OpenWindow('HelloWindow').
-- The window has a server half: the same file also runs on the server, once for each
-- client's window, and the two halves call each other's functions with self:RPC.
local self = {}

-- Only a real boolean asks the server for the window's twin.
self.serverRpc = true

function self:Start()
  local w = self.window
  w.header = true
  w.text = 'Hello'
  w.pos = Vec2(40, 40)
  w.size = Vec2(320, 200)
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
  self.slider = slider

  self.presses = 0
end

function self:PressHello(w)
  Log('HelloWindow: hello pressed')
  self.presses = self.presses + 1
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
