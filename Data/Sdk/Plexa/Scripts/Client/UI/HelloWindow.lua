-- Sample plexa: a small client window, declared in this file's metadata ("UIWindows") so
-- the UI finds it by name: UI:OpenWindow('HelloWindow').
local self = {}

function self:Start()
  local w = self.window
  w.header = true
  w.text = 'Hello'
  w.pos = Vec2(40, 40)
  w.size = Vec2(320, 200)
  w.sizing = 'px'

  local label = UI:AddLabel(w)
  label.text = 'Hello from the sample plexa'
  label.endLine = true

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
end

function self:PressHello(w)
  Log('HelloWindow: hello pressed')
end

function self:ChangeAmount(w)
  Log('HelloWindow: amount ' .. tostring(w.value))
end

return self
