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

-- The sample's window (Scripts/Client/UI/HelloWindow.lua) opens on the client.
if UI ~= nil and KE ~= nil and KE:OnClient() then
  for _, a in ipairs(KE:GetAssets()) do
    if a.name == "HelloWindow" then
      local w = UI:AddWindow(a)
      Log("Sample plexa: hello window " .. tostring(w ~= nil))
      break
    end
  end
end

return Sample
