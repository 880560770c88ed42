// The sample studio started again and again on one user folder, as a user does: every
// start runs the same client scripts (both windows and the box on the terrain) and leaves
// each synced script with its sidecar, which the next start's scan reads the ids from.
#include "StudioWindowFixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

// The Lua scripts below a folder that lack a sidecar beside them.
std::vector<std::string> ScriptsWithoutSidecar(const fs::path& folder)
{
  std::vector<std::string> missing;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".lua" && !fs::exists(it->path().string() + ".qva"))
      missing.push_back(it->path().lexically_relative(folder).string());
  return missing;
}

TEST_F(StudioWindow, EveryStartOnOneUserFolderRunsTheSameClientScripts)
{
  SampleStudio studio("ke_restarts");
  // The pictures are not compared: the sample stays as it ships.
  studio.withSmoke = true;
  studio.withFountain = true;
  const fs::path clientFolder = studio.process.UserData() / "Plexa-Client";
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_FALSE(studio.Start({"-render-device", "GL"}).empty()) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: box of ", 150.0)) << studio.process.Output();
    const std::string out = studio.process.Output();
    EXPECT_NE(out.find("Sample plexa: hello window true"), std::string::npos) << out;
    EXPECT_NE(out.find("Sample plexa: widgets window true"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not resolve LuaFile asset"), std::string::npos) << out;
    ASSERT_TRUE(studio.Close()) << studio.process.Output();
    EXPECT_EQ(ScriptsWithoutSidecar(clientFolder), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(clientFolder / "Scripts/Client/ClientMain.lua"));
  }
}

} // namespace
} // namespace ke::studio::test
