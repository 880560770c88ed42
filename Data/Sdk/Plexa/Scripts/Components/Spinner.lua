-- Sample plexa: a script component that logs its lifecycle and spins its object.
local Spinner = {}

Spinner.speed = 45.0
Spinner.label = "spinner"
Spinner._serialize = { "speed", "label" }
Spinner._tooltip = { speed = "Degrees per second", label = "Shown in the log lines" }

-- Each phase is logged once per object, naming it (the two spinners share a label): a
-- line every frame would bury everything else the log says.
local logged = setmetatable({}, { __mode = "k" })

local function say(self, what)
  local seen = logged[self]
  if not seen then
    seen = {}
    logged[self] = seen
  end
  if seen[what] then return end
  seen[what] = true
  -- The name is kept from the first phase that can read it: while the object is being
  -- destroyed (the detach phases) reading it raises.
  if not seen.name then
    local ok, name = pcall(function()
      local object = self.obj or (self.com and self.com.object)
      return object and object.name
    end)
    if ok and name then seen.name = name end
  end
  local name = seen.name
  Log(self.label .. ": " .. what .. (name and (" (" .. name .. ")") or ""))
end

function Spinner:EditorAttach() say(self, "EditorAttach") end
function Spinner:Attach() say(self, "Attach") end
function Spinner:EditorStart() say(self, "EditorStart") end
function Spinner:Start() say(self, "Start") end
function Spinner:EditorOnActivate() say(self, "EditorOnActivate") end
function Spinner:OnActivate() say(self, "OnActivate") end
function Spinner:EditorFixedUpdate(dt) say(self, "EditorFixedUpdate") end
function Spinner:FixedUpdate(dt) say(self, "FixedUpdate") end
function Spinner:EditorUpdate(dt) say(self, "EditorUpdate") end
function Spinner:Update(dt)
  say(self, "Update")
  self.angle = (self.angle or 0) + self.speed * dt
end
function Spinner:EditorLateUpdate(dt) say(self, "EditorLateUpdate") end
function Spinner:LateUpdate(dt) say(self, "LateUpdate") end
function Spinner:EditorOnDeactivate() say(self, "EditorOnDeactivate") end
function Spinner:OnDeactivate() say(self, "OnDeactivate") end
function Spinner:EditorDetach() say(self, "EditorDetach") end
function Spinner:Detach() say(self, "Detach") end

return Spinner
