-- Sample plexa: the server side's script.
Log("Sample plexa: server script loaded")

local Server = {}

function Server.Greeting()
  return "Welcome to the sample plexa"
end

return Server
