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

} // namespace
} // namespace ke::studio::test
