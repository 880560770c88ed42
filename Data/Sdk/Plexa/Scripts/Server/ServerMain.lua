-- Sample plexa: the server side's script.
Log("Sample plexa: server script loaded")

local Server = {}

-- Seconds between two of the fountain's bursts, and particles per burst.
local kBurstEvery = 2.0
local kBurstCount = 20

function Server.Greeting()
  return "Welcome to the sample plexa"
end

-- The fountain's spot: the middle of the island (its ground spans 0 to 8 m in x and z, at
-- most 1.44 m high), just above the ground, since sparks that start inside it fall through.
-- At the island's edge half the sparks fell past it into the sky.
local kFountainAt = Vec3(4, 1.75, 4)

-- "Fountain": a particle system made here rather than kept in the scene file, so that the
-- scene stays as the editor saved it. Sparks, drawn as magenta spheres, without the colour
-- fade of the preset, that bounce off the terrain and come to rest on it (the preset's
-- collisions); its first deaths and its first landing are logged once. Its clients get it
-- through the particle sync, with every burst.
local function MakeFountain(self)
  local old = Scene:GetObjectByName("Fountain")
  if old then Scene:DestroyObject(old) end
  local fountain = Scene:CreateObject("Fountain", true, false)
  fountain.pos = kFountainAt
  local particles = fountain:AddComponent("Particles")
  particles:ApplyPreset("Sparks")
  particles.renderMode = "Sphere"
  -- The server's collisions drive what every client draws: its replicas follow the bounces
  -- and rests the server finds.
  particles.simulationMode = "Server"
  particles.params.color1 = Color(1, 0, 1, 1)
  particles.params.color2 = Color(1, 0, 1, 1)
  particles.params.size = Range(0.4, 0.6)
  -- Slower and narrower than the preset's sparks, so that they land within about 2 m of
  -- the fountain.
  particles.params.speed = Range(2.5, 4)
  particles.params.spreadAngle = 25
  -- The preset's second updater blends the colour toward red over the life.
  particles:RemoveUpdater(2)
  local logged = false
  particles:OnDeath(function(deaths)
    if logged then return end
    logged = true
    Log("Fountain: " .. #deaths .. " particles died in the first batch")
  end)
  local landed = false
  particles:OnHit(function(hits)
    if landed or #hits == 0 then return end
    landed = true
    Log("Fountain: sparks landed on the terrain at height " .. string.format("%.2f", hits[1].pos.y))
  end)
  self.fountain = fountain
  self.particles = particles
  self.untilBurst = 0
  Log("Fountain: " .. particles.emitterCount .. " emitter, " .. particles.updaterCount .. " updaters")
end

local function Burst(self, dt)
  if not self.particles or self.particles.isDestroyed then return end
  self.untilBurst = self.untilBurst - dt
  if self.untilBurst <= 0 then
    self.untilBurst = kBurstEvery
    self.particles:EmitAt(self.fountain.pos, kBurstCount)
  end
end

-- The bursts follow the state's per-frame update callback, which the server runs every
-- frame whether or not its scene's scripts are updated.
function Server:Attach()
  MakeFountain(self)
  local previous = Callbacks.update
  self.previousUpdate = previous
  Callbacks.update = function(dt)
    if previous then previous(dt) end
    Burst(self, dt)
  end
end

function Server:Detach()
  Callbacks.update = self.previousUpdate
  if self.fountain and not self.fountain.isDestroyed then Scene:DestroyObject(self.fountain) end
  self.fountain, self.particles = nil, nil
end

return Server
