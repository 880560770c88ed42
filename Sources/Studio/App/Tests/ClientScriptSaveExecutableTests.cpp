// Saving a client script in a running studio, as a user does in an editor, on a copy of the
// sample plexa: whatever file the save touches, the client's scripts run again afterwards
// (its main script and the windows it opens), with the edit.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace ke::studio::test {
namespace {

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

} // namespace
} // namespace ke::studio::test
