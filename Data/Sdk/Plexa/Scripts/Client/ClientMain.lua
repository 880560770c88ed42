-- Sample plexa: the client side's script.
Log("Sample plexa: client script loaded")

-- The sample's own table; the global Client is the client side's script API.
local Sample = {}

function Sample.Title()
  return "Sample plexa"
end

-- In a joined client the script asks the client side who and where it is.
if Client ~= nil and KE ~= nil and KE:OnClient() then
  Log("Sample plexa: KE.clientID " .. tostring(KE.clientID))
  Log("Sample plexa: GetConnectionStatus() " .. Client:GetConnectionStatus())
  Log("Sample plexa: permission " .. tostring(Client.permission))
  Log("Sample plexa: plexa folder " .. tostring(KE:GetFolders().plexa))
end

-- The sample's windows (Scripts/Client/UI/HelloWindow.lua and Widgets.lua) open on the
-- client; each logs whether it opened. In the studio the same scripts are also seen in the
-- app data's shipped copy and the server's plexa, in no fixed order: the client's own plexa
-- folder wins, so that what the server sent (and a user's edits) is what shows.
if UI ~= nil and KE ~= nil and KE:OnClient() then
  local folder = tostring(KE:GetFolders().plexa or "")
  local function rank(a)
    local path = tostring(a.filepath or "")
    if folder ~= "" and path:sub(1, #folder + 1) == folder .. "/" then return 3 end
    if tostring(a.relpath or ""):sub(1, 4) ~= "Sdk/" then return 2 end
    return 1
  end
  local found = {}
  for _, a in ipairs(KE:GetAssets()) do
    if (a.name == "HelloWindow" or a.name == "Widgets") and (found[a.name] == nil or rank(a) > rank(found[a.name])) then
      found[a.name] = a
    end
  end
  for _, open in ipairs({{"HelloWindow", "hello window"}, {"Widgets", "widgets window"}}) do
    local a = found[open[1]]
    if a ~= nil then
      local w = UI:AddWindow(a)
      Log("Sample plexa: " .. open[2] .. " " .. tostring(w ~= nil))
    end
  end
end

-- A box on the terrain in the start view, built from the shape classes: a ray from above
-- finds the ground (VVCollision:RaycastTo), and the box stands where it hits. The terrain
-- streams in after the script starts, so a ray that finds nothing is cast again on later
-- frames (Callbacks.update) until it does. Its vertex colours show through the lines
-- material, which draws them unlit.
if Scene ~= nil and KE ~= nil and KE:OnClient() then
  local above, below = Vec3(3.4, 8, 5), Vec3(3.4, -8, 5)
  local function stand()
    local hits = VVCollision():RaycastTo(above, below)
    if #hits == 0 then return false end
    Log("Sample plexa: terrain hit at distance " .. string.format("%.3f", hits[1].distance))
    local material = nil
    for _, a in ipairs(KE:GetAssets()) do
      if a.name == "LinesMaterial" then material = a end
    end
    local box = Scene:CreateObject("SampleBox")
    box.pos = Vec3(above.x, hits[1].pos.y + 0.5, above.z)
    local mesh = box:AddComponent("Mesh")
    mesh:AddShape(Box(Vec3(0, 0, 0), Vec3(1, 1, 1)), Color(1, 0, 0, 1))
    if material ~= nil then mesh.material = material end
    Log("Sample plexa: box of " .. mesh.vertexCount .. " vertices at " .. tostring(box.pos))
    return true
  end
  if not stand() then
    Log("Sample plexa: no terrain hit below " .. tostring(above) .. " yet")
    local before, wait = Callbacks.update, 0
    local function update(dt)
      if before ~= nil then before(dt) end
      wait = wait - (tonumber(dt) or 0)
      if wait > 0 then return end
      wait = 0.25
      if stand() and Callbacks.update == update then Callbacks.update = before end
    end
    Callbacks.update = update
  end
end

return Sample
