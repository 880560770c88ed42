// A world larger than its storage quota, in real processes on loopback: a studio serves a
// copy of the sample plexa whose server script marks three data files of 12 MiB for its
// clients, and a client process whose user settings give each world 30 MiB joins it. Two
// files are stored, the third is refused, and the client says it once, naming the file, the
// bytes it needs and the setting with the value that stores it (the line it logs is the text
// it shows over the view and in the status).
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

class WorldQuota : public PersistPlexaProcess {};

TEST_F(WorldQuota, AWorldPastItsQuotaIsSaidOnceNamingTheSettingAndTheBytesItNeeds)
{
  constexpr size_t kFileBytes = 12u << 20;
  const fs::path plexa = mDir / "persist/Plexa";
  fs::create_directories(plexa / "Data");
  for (int i = 0; i < 3; ++i) {
    std::string bytes(kFileBytes, '\0');
    uint32_t seed = 77u + static_cast<uint32_t>(i);
    for (char& c : bytes) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    std::ofstream(plexa / ("Data/Quota" + std::to_string(i) + ".dat"), std::ios::binary) << bytes;
  }
  ASSERT_TRUE(InsertBeforeLast(plexa / "Scripts/Server/ServerMain.lua", "return Server",
                               "local quotaMarks, api = 0, _G.Server -- the script's own table is the local Server\n"
                               "for _, a in ipairs(KE:GetAssets()) do\n"
                               "  -- The studio's own client holds copies of the same names, which clients do not get.\n"
                               "  if string.find(a.name, 'Quota', 1, true) and pcall(api.SetAssetSyncPriority, api, a, 1) then\n"
                               "    quotaMarks = quotaMarks + 1\n"
                               "  end\n"
                               "end\n"
                               "Log('Quota world: ' .. quotaMarks .. ' files marked')\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300"})));
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 180.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Quota world: 3 files marked", 60.0)) << studio.Output();

  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ke::test::EnsureBuiltinTypes();
  fs::create_directories(client.UserData());
  ConfigMapBasic settings;
  settings.Set("Network/WorldStoreQuotaMiB", 30);
  ASSERT_TRUE(settings.SaveToFile(FilePath(client.UserData() / "UserCfg.keConfig")));
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "240"}));
  const std::string said = "(said over the view and in the status)";
  ASSERT_TRUE(client.WaitForOutput(said, 180.0)) << client.Output();
  // Frames on, with the world's other files: the line stands, said once.
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 120.0)) << client.Output();
  client.Signal(SIGINT);
  ASSERT_TRUE(client.Wait(60.0)) << client.Output();
  const std::string out = client.Output();
  EXPECT_EQ(Count(out, said), 1u) << out;
  std::smatch line;
  ASSERT_TRUE(std::regex_search(
    out, line,
    std::regex("world '([^']+)' is over its storage quota: 'Data/Quota[0-9]\\.dat' needs ([0-9]+) bytes, ([0-9]+) more "
               "than the world may store \\(([0-9]+) of 31457280 bytes stored\\); set \"Network/WorldStoreQuotaMiB\" "
               "\\(now 30\\) to at least ([0-9]+) to store it")))
    << out;
  // The file, and any of the world's files still arriving with it.
  const uint64_t needs = std::stoull(line[2].str()), more = std::stoull(line[3].str());
  const uint64_t stored = std::stoull(line[4].str());
  EXPECT_GE(needs, kFileBytes);
  EXPECT_EQ(stored + needs - 31457280u, more);
  EXPECT_EQ(std::stoull(line[5].str()), (31457280u + more + (1u << 20) - 1) >> 20);
  // Two of the files are in the world's folder, the third is not.
  const fs::path folder = client.UserData() / line[1].str() / "Data";
  int stored_files = 0;
  for (int i = 0; i < 3; ++i) stored_files += fs::exists(folder / ("Quota" + std::to_string(i) + ".dat")) ? 1 : 0;
  EXPECT_EQ(stored_files, 2) << out;
  std::printf("World past its quota: %s\n", line[0].str().c_str());
  studio.Signal(SIGINT);
  EXPECT_TRUE(studio.Wait(60.0)) << studio.Output();
}

} // namespace
} // namespace ke::studio::test
