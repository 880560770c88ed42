// Saving a client script in a running studio, as a user does in an editor, on a copy of the
// sample plexa: whatever file the save touches, the client's scripts run again afterwards
// (its main script and the windows it opens), with the edit.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

class ClientScriptSave : public PersistPlexaProcess {
protected:
  std::filesystem::path Script(const std::string& relative) const { return mDir / "persist/Plexa" / relative; }

  // Replaces the first `from` in a copied script with `to`; false when it is not there.
  bool Replace(const std::string& relative, const std::string& from, const std::string& to) const
  {
    std::stringstream in;
    in << std::ifstream(Script(relative)).rdbuf();
    std::string text = in.str();
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    std::ofstream(Script(relative), std::ios::trunc) << text;
    return true;
  }
};

// What the output holds after `from`.
size_t CountAfter(const std::string& out, size_t from, const std::string& what)
{
  return from < out.size() ? Count(out.substr(from), what) : 0;
}

TEST_F(ClientScriptSave, SavingAWindowScriptWithoutAServerHalfRunsTheClientsScriptsAgain)
{
  const std::string widgets = "Scripts/Client/UI/Widgets.lua";
  // The window says which title it built.
  ASSERT_TRUE(Replace(widgets, "  title.endLine = true\n", "  title.endLine = true\n  say('Widgets title: ' .. title.text)\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "150"})));
  ASSERT_TRUE(studio.WaitForOutput("Widgets title: Widgets of the sample plexa", 120.0)) << studio.Output();
  const size_t before = studio.Output().size();

  // The title line changed and saved.
  ASSERT_TRUE(Replace(widgets, "title.text = 'Widgets of the sample plexa'", "title.text = 'Widgets, edited'"));
  ASSERT_TRUE(WaitFor([&] { return CountAfter(studio.Output(), before, "ReloadClientLua done in ") > 0; }, 60.0))
    << studio.Output().substr(before);
  // The main script runs again and opens both windows; the window shows the edit. (No
  // terrain streams to a windowless client: the box waits for it, as before the save.)
  for (const char* line : {"Sample plexa: client script loaded", "Sample plexa: hello window true",
                           "Sample plexa: widgets window true", "Widgets title: Widgets, edited",
                           "Sample plexa: no terrain hit below "}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(WaitFor([&] { return CountAfter(studio.Output(), before, line) > 0; }, 20.0))
      << studio.Output().substr(before);
  }
  EXPECT_EQ(CountAfter(studio.Output(), before, "Widgets title: Widgets of the sample plexa"), 0u)
    << studio.Output().substr(before);

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

// The user's client script saves a component's parameter once, as the script API gives
// it; the sidecar then holds the table of the script's variables. The next start of the
// studio on the same folders runs the world's scripts as before: the client takes the
// server's scripts with that sidecar (its refusal left the world without any script, the
// status saying it ran).
TEST_F(ClientScriptSave, ASavedScriptParameterLeavesTheWorldsScriptsStartingAfterARestart)
{
  // Every copy of the component's script the studio's client may edit: the server's
  // plexa's and the client's own.
  ASSERT_TRUE(AddToClientMain(R"(
if KE ~= nil and KE:OnClient() then
  local folder = tostring(KE:GetFolders().plexa or "")
  for _, a in ipairs(KE:GetAssets()) do
    local path = tostring(a.filepath or "")
    if a.name == "Spinner" and path:sub(-4) == ".lua" then
      local vt, version, editable, err = KE:GetScriptMetadata(a)
      local speed = vt and vt.values.speed and vt.values.speed.value
      local where = path:sub(1, #folder + 1) == folder .. "/" and "client" or "other"
      Log("Spinner speed read: " .. tostring(speed) .. " [" .. where .. "] [" .. tostring(err) .. "]")
      if editable and speed ~= 90 then
        vt:Set("speed", 90)
        Log("Spinner speed saved: [" .. KE:SaveScriptMetadata(a, vt, version) .. "]")
      end
    end
  end
end
)"));
  const fs::path served = mDir / "persist/Plexa/Scripts/Components/Spinner.lua.qva";
  const auto servedHoldsSpeed = [&] {
    std::stringstream in;
    in << std::ifstream(served).rdbuf();
    return in.str().find("speed") != std::string::npos;
  };
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "200"})));
  ASSERT_TRUE(studio.WaitForOutput("Spinner speed saved: []", 120.0)) << studio.Output();
  // The server's copy gets the parameter, and with it every scripts message after.
  ASSERT_TRUE(WaitFor(servedHoldsSpeed, 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Sample plexa: widgets window true", 60.0)) << studio.Output();
  EXPECT_EQ(studio.Output().find("is not accepted here"), std::string::npos) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();

  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "200"})));
  for (const char* line : {"Sample plexa: client script loaded", "Sample plexa: hello window true",
                           "Spinner speed read: 90 [client] []", "Client: fully started, connected and running"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(studio.WaitForOutput(line, 120.0)) << studio.Output();
  }
  const std::string out = studio.Output();
  EXPECT_EQ(out.find("is not accepted here"), std::string::npos) << out;
  EXPECT_EQ(out.find("short or malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Spinner speed saved"), std::string::npos) << out;
  EXPECT_TRUE(servedHoldsSpeed());
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

// The studio's own client script saves its copy of a component's parameters, nested ones
// among them (a table, a list, an enum): they go to the user's plexa, come back at every
// restart, and a later save of one plain value keeps them. That copy is emptied at each
// start, and a sidecar saved there never reached the server; nested values were read back
// as nothing (every read logging them refused) and the next save deleted them.
TEST_F(ClientScriptSave, TheOwnClientsNestedParametersOutliveRestartsAndALaterPlainSave)
{
  // PHASE 1 saves the nested values, 2 one plain value, 3 only reads.
  ASSERT_TRUE(AddToClientMain(R"(
if KE ~= nil and KE:OnClient() then
  local PHASE = 1
  local folder = tostring(KE:GetFolders().plexa or "")
  for _, a in ipairs(KE:GetAssets()) do
    local path = tostring(a.filepath or "")
    if a.name == "Spinner" and path:sub(-4) == ".lua" and path:sub(1, #folder + 1) == folder .. "/" then
      local vt, version, editable, err = KE:GetScriptMetadata(a)
      local v = vt.values
      local function get(f)
        local ok, r = pcall(f)
        return ok and tostring(r) or "nil"
      end
      local function field(t, key)
        if type(t) == "table" then return t[key] end
        return t.values[key].value
      end
      local function item(t, i)
        if type(t) == "table" then return t[i] end
        return t.values[i].value
      end
      local speed = get(function() return v.speed.value end)
      Log("Spinner read " .. PHASE .. ": speed " .. speed
          .. ", nested " .. get(function() return field(v.nested.value, "x") end)
          .. " " .. get(function() return field(v.nested.value, "name") end)
          .. ", list " .. get(function() return item(v.list.value, 1) end)
          .. " " .. get(function() return item(v.list.value, 2) end)
          .. ", mode " .. get(function() local m = v.mode.value return type(m) == "string" and m or m.value end)
          .. " [" .. tostring(err) .. "]")
      local number = tonumber(speed)
      if editable and PHASE == 1 and number ~= 90 then
        vt:Set("nested", VarTable({x = 2.5, name = "deep"}))
        local l = VarList(0.5)
        l:Add(1.5)
        l:Add(2.5)
        vt:Set("list", l)
        vt:Set("mode", VarEnum({"low", "mid", "high"}, "high"))
        vt:Set("speed", 90)
        Log("Spinner saved nested: [" .. KE:SaveScriptMetadata(a, vt, version) .. "]")
      elseif editable and PHASE == 2 and number == 90 then
        vt:Set("speed", 91)
        Log("Spinner saved plain: [" .. KE:SaveScriptMetadata(a, vt, version) .. "]")
      end
    end
  end
end
)"));
  const fs::path served = mDir / "persist/Plexa/Scripts/Components/Spinner.lua.qva";
  const auto servedHolds = [&](const std::vector<std::string>& texts) {
    std::stringstream in;
    in << std::ifstream(served).rdbuf();
    const std::string text = in.str();
    for (const std::string& t : texts)
      if (text.find(t) == std::string::npos) return false;
    return true;
  };
  const std::vector<std::string> nestedKeys = {"nested", "VarTable", "VarList", "VarEnum", "high", "deep"};
  StudioProcess studio;

  // The first run saves the client's copy; the user's plexa gets it.
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "200"})));
  ASSERT_TRUE(studio.WaitForOutput("Spinner saved nested: []", 120.0)) << studio.Output();
  ASSERT_TRUE(WaitFor([&] { return servedHolds(nestedKeys); }, 60.0)) << studio.Output();
  // A scripts message after the save (here the one the save itself brings) leaves the values.
  ASSERT_TRUE(studio.WaitForOutput("Sample plexa: widgets window true", 60.0)) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.Output().find("is not accepted here"), std::string::npos) << studio.Output();
  EXPECT_EQ(studio.Output().find("OnOwnScriptSidecar"), std::string::npos) << studio.Output();

  const std::string nestedRead = ", nested 2.5 deep, list 1.5 2.5, mode high []";
  struct Run {
    int phase;
    const char* read;  // the values the restart reads back
    const char* saved; // the save's line, or none
    const char* speed; // the plain value the user's plexa then holds
  };
  const Run runs[] = {
    {2, "speed 90", "Spinner saved plain: []", "91"},
    {3, "speed 91", nullptr, "91"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.phase);
    ASSERT_TRUE(Replace("Scripts/Client/ClientMain.lua", "local PHASE = " + std::to_string(run.phase - 1),
                        "local PHASE = " + std::to_string(run.phase)));
    ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "200"})));
    const std::string read = "Spinner read " + std::to_string(run.phase) + ": " + run.read + nestedRead;
    EXPECT_TRUE(studio.WaitForOutput(read, 120.0)) << studio.Output();
    if (run.saved) {
      EXPECT_TRUE(studio.WaitForOutput(run.saved, 60.0)) << studio.Output();
    }
    std::vector<std::string> held = nestedKeys;
    held.push_back(run.speed);
    EXPECT_TRUE(WaitFor([&] { return servedHolds(held); }, 60.0)) << studio.Output();
    ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 60.0)) << studio.Output();
    studio.Signal(SIGINT);
    ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
    const std::string out = studio.Output();
    EXPECT_EQ(out.find("is not accepted here"), std::string::npos) << out;
    EXPECT_EQ(out.find("Spinner saved nested"), std::string::npos) << out;
    EXPECT_EQ(studio.ExitCode(), 0) << out;
  }
}

} // namespace
} // namespace ke::studio::test
