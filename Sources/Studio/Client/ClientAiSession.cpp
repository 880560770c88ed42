// The AI session start: probes for Python and the coding agent on the search path,
// makes sure the assistant bridge runs, refreshes the agent's files in the agent folder
// (beside the plexa folder, never inside it) with its link to the world's files, and opens
// a terminal there running the agent. Only the local AI session settings shape the agent's
// command; nothing from a plexa's files reaches it or the folder it starts in.
#include "Client.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"
#include "Core/System/SystemTerminal.h"
#include "Studio/Client/Common/ShellServices.h"

#include <filesystem>
#include <system_error>

namespace ke::studio {

namespace {

constexpr const char* kAgentArgumentsKey = "AI/Session/AgentArguments";
constexpr const char* kAgentDownloadKey = "AI/Session/AgentDownloadPage";
constexpr const char* kAgentDownloadDefault = "https://docs.anthropic.com/en/docs/claude-code/setup";

} // namespace

std::string Client::StartAISession()
{
  bool python = false;
  for (const char* program : {"py", "python3", "python"})
    if (!system::FindOnPath(program).empty()) {
      python = true;
      break;
    }
  if (!python)
    return "MISSING_PYTHON: Python 3 is required to run the local AI bridge and the kelvo CLI. Install Python, then "
           "start the AI session again.";
  if (system::FindOnPath("claude").empty()) {
    const std::string page = GlobalConfig::Get().Get<std::string>(KE_SETTING(kAgentDownloadKey), kAgentDownloadDefault);
    return "MISSING_CLAUDE: Claude Code is required. Install it from " + page + ", then start the AI session again.";
  }

  ShellServices& shell = GetShellServices();
  shell.InitMCP(false);
  const FilePath folderPath = mUserDataFolder.Join(kAgentFolderName);
  FileSystem::CreateDir(folderPath);
  shell.CopyPlexaAIFiles(folderPath, true);
  LinkAgentFolderToWorld();
  const std::string folder = folderPath.ToString();

  // The agent keeps its own permission prompts unless the user's own settings say otherwise.
  std::vector<std::string> command{"claude"};
  const std::string arguments = GlobalConfig::Get().Get<std::string>(KE_SETTING(kAgentArgumentsKey), "");
  for (std::string& argument : system::SplitCommandLine(arguments)) command.push_back(std::move(argument));
  if (system::LaunchInTerminal("Kelvane AI Session", folder, command)) {
    KE_LOG_INFO("StartAISession: AI bridge up, terminal opened in {}", folder);
    return "OK: AI session starting - a terminal running Claude Code opened in " + folder + ".";
  }
  KE_LOG_ERROR("StartAISession: prereqs ok + bridge up, but failed to open a terminal in {}", folder);
  return "NO_TERMINAL: The AI bridge is running, but a terminal could not be opened automatically. Open one in " +
         folder + " and run: claude";
}

void Client::LinkAgentFolderToWorld() const
{
  namespace fs = std::filesystem;
  const fs::path folder(mUserDataFolder.Join(kAgentFolderName).ToString());
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  const fs::path link = folder / kAgentWorldLinkName;
  const fs::path target(mPlexaFolder.ToString());
  const fs::file_status status = fs::symlink_status(link, ec);
  if (fs::is_symlink(status)) {
    if (fs::read_symlink(link, ec) == target) return;
    fs::remove(link, ec);
  } else if (fs::exists(status)) {
    KE_LOG_WARN("StartAISession: '{}' is no link, left as it is", link.string());
    return;
  }
  fs::create_directory_symlink(target, link, ec);
  if (ec) KE_LOG_WARN("StartAISession: no link from '{}' to '{}' ({})", link.string(), target.string(), ec.message());
}

std::string Client::StartAISessionFromScript()
{
  if (!GlobalConfig::Get().Get<bool>(KE_SETTING(kAllowAISessionFromScriptsKey), false)) {
    KE_LOG_WARN("StartAISession: a script asked for an AI session; {} is off ({})", kAllowAISessionFromScriptsKey,
                "refused");
    return std::string("REFUSED: Scripts may not start an AI session unless the local setting ") +
           kAllowAISessionFromScriptsKey + " is on.";
  }
  return StartAISession();
}

} // namespace ke::studio
