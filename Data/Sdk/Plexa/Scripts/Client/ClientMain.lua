-- Sample plexa: the client side's script.
Log("Sample plexa: client script loaded")

local Client = {}

function Client.Title()
  return "Sample plexa"
end

return Client
