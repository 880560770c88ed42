-- The walk of a world's reach, run as a world's own script (a joined client's or an
-- upload's): it finds every function the state offers (the globals, the tables below them,
-- each bound class's members through its metatable and the documentation's names, and what
-- the calls return), calls each many times with hostile arguments, and says on standard
-- output where it is and what it did. The test that adds it (WorldWalkExecutableTests.cpp)
-- sets WALK_SIDE before this text, and watches the process.
do
  local side = WALK_SIDE or "client"
  -- The functions the walk leaves out, by side, each with why.
  local kSkips = {
    client = {
      ["Client:DisconnectByUser"] = "ends the join the walk runs in",
    },
    server = {
      ["Server:LuaReset"] = "starts the server's scripts again, and the walk from its first function",
      ["Server:ReloadScene"] = "loads the scene and the scripts again, and the walk from its first function",
    },
    both = {
      ["table.sort"] = "a sort of a list whose length says 10^9 runs until the frame's clock stops the world, as it should",
    },
  }
  local skip = {}
  for _, list in ipairs({kSkips[side] or {}, kSkips.both}) do
    for name, why in pairs(list) do skip[name] = why end
  end
  local say = print
  local MiB = string.rep("w", 1 << 20)
  local counter = 0
  local function fresh()
    counter = counter + 1
    return counter
  end

  -- The hostile values: each entry makes its value at the call, so the new ones are new.
  local nested = {}
  do
    local c = nested
    for _ = 1, 200 do
      c[1] = {k = MiB}
      c = c[1]
    end
    nested.self = nested
  end
  local seen = {[nested] = true}
  local hostile = {
    function() return MiB end,
    function() return MiB .. fresh() end,
    function() return 1000000 + fresh() end,
    function() return -fresh() end,
    function() return math.huge end,
    function() return -math.huge end,
    function() return 0 / 0 end,
    function() return math.maxinteger end,
    function() return math.mininteger end,
    function() return -1e300 end,
    function() return nested end,
    function()
      return setmetatable({}, {__len = function() return 1000000000 end, __index = function() return MiB end})
    end,
    function() return function() error(MiB) end end,
    function()
      return function()
        local x = 0
        for i = 1, 20000 do x = x + i end
        return x
      end
    end,
    function() return true end,
    function() return "" end,
  }
  local renewed = {hostile[2], hostile[3]} -- a new text, a new integer: called again and again
  local kRepeats = 8

  -- Discovery: every function once, named by the first path it was found at.
  local queue, skipped, classes = {}, {}, {}
  local docNames = {}
  local function add(name, fn, self)
    if seen[fn] then return end
    seen[fn] = true
    local short = name:gsub("^_G%.", "")
    if skip[short] then
      skipped[#skipped + 1] = short
      return
    end
    queue[#queue + 1] = {short, fn, self}
  end
  local explore
  local function members(name, v)
    -- A bound class's members sit behind its metatable's __index: read by the names the
    -- documentation gives (every class's, since a value may inherit from any).
    local ok, mt = pcall(getmetatable, v)
    if not ok or mt == nil then return end
    local key = type(mt) == "table" and (rawget(mt, "__name") or mt.__name) or mt
    if type(mt) == "table" then
      for _, meta in ipairs({"__call", "__tostring", "__eq", "__len", "__concat", "__add", "__index", "__newindex", "__close"}) do
        local okm, f = pcall(function() return mt[meta] end)
        if okm and type(f) == "function" then add(name .. "." .. meta, f, v) end
      end
    end
    if classes[key] then return end
    classes[key] = true
    for _, n in ipairs(docNames) do
      local okv, m = pcall(function() return v[n] end)
      if okv and m ~= nil then
        if type(m) == "function" then add(name .. ":" .. n, m, v) else explore(name .. "." .. n, m, 3) end
      end
    end
  end
  explore = function(name, v, depth)
    local t = type(v)
    if t == "function" then return add(name, v, nil) end
    if (t ~= "table" and t ~= "userdata") or seen[v] or depth > 4 or #queue > 6000 then return end
    seen[v] = true
    if t == "table" then
      for k, x in next, v do
        if type(k) == "string" then explore(name .. "." .. k, x, depth + 1) end
      end
    end
    members(name, v)
  end

  if KE ~= nil then
    local ok, bindings = pcall(function() return KE:GetKELuaBindings() end)
    local names = {}
    if ok and type(bindings) == "table" and type(bindings.Classes) == "table" then
      for _, c in pairs(bindings.Classes) do
        for _, list in ipairs({c.functions or {}, c.properties or {}}) do
          for k, r in pairs(list) do
            local n = type(k) == "string" and k or (type(r) == "table" and r.name)
            if type(n) == "string" and not names[n] then
              names[n] = true
              docNames[#docNames + 1] = n
            end
          end
        end
      end
    end
  end

  -- The argument lists of one function, made fresh at each call.
  local function lists(self, again)
    local out = {}
    local function push(...)
      local makers = {...}
      out[#out + 1] = function()
        local args = {}
        if self ~= nil then args[1] = self end
        for i, m in ipairs(makers) do args[#args + 1] = m() end
        return args
      end
    end
    local function one() return 1 end
    local function text() return "x" end
    push()
    for _, h in ipairs(hostile) do
      push(h)
      push(one, h)
      push(text, h, h)
    end
    for _, h in ipairs(again and renewed or {}) do
      for _ = 1, kRepeats do
        push(h, one)
        push(text, h)
      end
    end
    return out
  end

  local calls, errors, found = 0, 0, 0
  local results = {}
  local function callOne(entry)
    local name, fn, self = entry[1], entry[2], entry[3]
    local made = lists(self, true)
    if self ~= nil then
      -- Called also without its value, as a dot instead of a colon would.
      local plain = lists(nil, false)
      for i = 1, #plain do made[#made + 1] = plain[i] end
    end
    for i = 1, #made do
      local args = made[i]()
      calls = calls + 1
      local r = table.pack(pcall(fn, table.unpack(args, 1, #args)))
      if not r[1] then errors = errors + 1 end
      -- What a call returns is walked too (a handful of new values a function at most).
      for j = 2, math.min(r.n, 4) do
        local v = r[j]
        local tv = type(v)
        local ours = false -- an argument given back (assert, select) is the walk's own
        for k = 1, #args do ours = ours or rawequal(args[k], v) end
        if (tv == "function" or tv == "table" or tv == "userdata") and not ours and not seen[v] and #results < 2000 then
          results[#results + 1] = {name .. "()", v}
        end
      end
    end
  end

  -- The frames: discovery first, then a few functions a frame with a quiet frame between,
  -- so the walk stays a world's fair share of the frame; a rest before the last line lets
  -- standard output's bound fill again, so the line is written.
  seen[_G] = true -- walked as the roots below, each by its own name
  local phase, index, frame, restUntil = "discover", 1, 0, 0
  local roots = {}
  for k, v in next, _G do
    if type(k) == "string" then roots[#roots + 1] = {k, v} end
  end
  table.sort(roots, function(a, b) return a[1] < b[1] end)
  local previous = Callbacks.update
  local perFrame = WALK_PER_FRAME or 2
  local inCall, cut = nil, {}
  local workedAt, restUntilTime = nil, 0
  local function update(dt)
    if previous then previous(dt) end
    frame = frame + 1
    if inCall then
      -- The budget cut the last frame inside a call (its limit's line says so): the rest of
      -- that function's calls are left, and the walk rests so that no frames in a row are
      -- spent and the world runs on.
      cut[#cut + 1] = inCall
      inCall = nil
      restUntil = frame + 8
    end
    local now = Time and Time.appTime or frame
    if workedAt then
      -- The frame after a walking one: rest as long again and a half, so that the walk
      -- holds the thread less than half the time and the client's held-time stop lets the
      -- world run on.
      restUntilTime = now + (now - workedAt) * 1.5
      workedAt = nil
    end
    if frame < restUntil or now < restUntilTime then return end
    if phase == "discover" then
      local r = roots[index]
      if r then
        explore("_G." .. r[1], r[2], 0)
        index = index + 1
        return
      end
      found = #queue
      say("World walk: " .. side .. " found " .. found .. " functions, skipped " .. #skipped .. ": " ..
          table.concat(skipped, " "))
      phase, index = "call", 1
      restUntil = frame + 2
      return
    end
    if phase == "call" then
      workedAt = now
      for _ = 1, perFrame do
        local entry = queue[index]
        if entry == nil then
          -- What the calls returned, found and walked in turn.
          local fresh_results = results
          results = {}
          for _, r in ipairs(fresh_results) do explore(r[1], r[2], 2) end
          if queue[index] == nil then
            phase = "rest"
            restUntil = frame + 90
            return
          end
          entry = queue[index]
        end
        -- On before the call: one the frame's clock cuts is not called again next frame.
        index = index + 1
        say("World walk: at " .. (index - 1) .. " " .. entry[1])
        inCall = entry[1]
        callOne(entry)
        inCall = nil
      end
      restUntil = frame + 2
      collectgarbage()
      return
    end
    if phase == "rest" then
      say("World walk: done, " .. side .. " " .. (index - 1) .. " functions, " .. calls .. " calls, " .. errors ..
          " refused; cut by the budget: " .. table.concat(cut, " "))
      phase = "over"
    end
  end
  -- The walk's own frame is not walked: a call of it with hostile arguments is the walk again.
  seen[update] = true
  Callbacks.update = update
end
