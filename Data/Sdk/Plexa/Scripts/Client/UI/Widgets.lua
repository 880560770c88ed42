-- The sample plexa's widget window: one widget of each class, a button that logs its
-- press and a graph that scrolls as Update pushes a new sample every few frames.
local self = {}

local function say(text)
  if Log then Log(text) else print(text) end
end

-- The window keeps to the app window's right edge, as tall as the app window allows, so
-- that the world in the middle of the view stays in sight; it is placed again when the app
-- window's size changes.
local kWidth, kHeight, kMargin = 290, 580, 8

local function place(self)
  local w = self.window
  if Client == nil or w == nil or not (w.size.x > 0) or not (w.sizePx.x > 0) then return end
  local app = Client:GetWindowSize()
  if app.x <= 0 or app.y <= 0 or (self.placedFor and self.placedFor.x == app.x and self.placedFor.y == app.y) then
    return
  end
  self.placedFor = app
  local scale = w.sizePx.x / w.size.x
  w.size = Vec2(kWidth, math.max(100, math.min(kHeight, (app.y - 2 * kMargin) / scale)))
  w.pos = Vec2(math.max(kMargin, app.x - kWidth * scale - kMargin), kMargin)
end

function self:Start()
  local w = self.window
  -- Start runs again after UI:ResetLua(): the window is built afresh, not twice.
  UI:DeleteWidgets(w)
  -- Until the first layout gives the window its pixel size: right of the HelloWindow.
  w.pos = Vec2(502, kMargin)
  w.size = Vec2(kWidth, 434)
  w.sizing = 'px'
  w.scrollY = true

  local title = UI:AddLabel(w, 'Title')
  title.text = 'Widgets of the sample plexa'
  title.endLine = true

  local button = UI:AddButton(w, 'Button')
  button.text = 'Press me'
  button.endLine = true
  button.onPressEx = function() say('Widgets: the button was pressed') end

  local checkbox = UI:AddCheckbox(w, 'Checkbox')
  checkbox.text = 'A checkbox'
  checkbox.endLine = true

  local input = UI:AddInputbox(w, 'Inputbox')
  input.value = 'Some text'
  input.endLine = true

  local vector = UI:AddVectorbox(w, 'Vectorbox')
  -- The box shows as many fields as it is told, not as the value has.
  vector.scalars = 3
  vector.value = Vec3(1, 2, 3)
  vector.endLine = true

  local slider = UI:AddSlider(w, 'Slider')
  slider.value = 0.5
  slider.endLine = true
  slider.onValueChangeEx = function(s) say('Widgets: slider at ' .. string.format('%.2f', s.value)) end

  local select = UI:AddSelectbox(w, 'Selectbox')
  select.values = {'Small', 'Medium', 'Large'}
  select.value = 1
  select.endLine = true
  select.onValueChangeEx = function(s) say('Widgets: chose ' .. s.valueStr) end

  local color = UI:AddColorbox(w, 'Colorbox')
  color.value = Color(0.2, 0.6, 1.0, 0.5)
  color.endLine = true

  UI:AddSeparator(w, 'Separator')

  local header = UI:AddHeader(w, 'Header')
  header.text = 'A header'
  header.endLine = true
  local inside = UI:AddLabel(header, 'HeaderLabel')
  inside.text = 'Inside the header'

  local panel = UI:AddPanel(w, 'Panel')
  panel.size = Vec2(200, 40)
  panel.endLine = true
  local buttonPanel = UI:AddButtonPanel(panel, 'ButtonPanel')
  buttonPanel.size = Vec2(180, 30)

  self.graph = UI:AddGraph(w, 'Graph')
  self.graph.size = Vec2(100, 80)
  self.graph.maxBars = 40
  self.graph:AddThreshold(0.5)
  self.graph.endLine = true

  local interp = UI:AddInterpEdit(w, 'InterpEdit')
  interp.endLine = true

  self.frames = 0
  say('Widgets: window started')
end

function self:Update()
  place(self)
  self.frames = (self.frames or 0) + 1
  if not self.graph or self.frames % 6 ~= 0 then return end
  local t = self.frames / 6
  local v = 0.5 + 0.45 * math.sin(t * 0.4)
  self.graph:Push(v, Color(0.3, 0.8, 0.4, 1))
end

return self
