#include "ShellServices.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace ke::studio {

namespace {
ShellServices gStandIn;
std::atomic<ShellServices*> gInstalled{nullptr};
} // namespace

ShellServices& GetShellServices()
{
  ShellServices* installed = gInstalled.load(std::memory_order_acquire);
  return installed ? *installed : gStandIn;
}

void SetShellServices(ShellServices* services) { gInstalled.store(services, std::memory_order_release); }

namespace {

constexpr const char* kKelvoShell =
  "#!/usr/bin/env bash\n"
  "# kelvo - shell entry point for Git Bash / WSL / macOS / Linux.\n"
  "# Windows cmd/PowerShell users get the same CLI via kelvo.bat.\n"
  "DIR=\"$(cd \"$(dirname \"${BASH_SOURCE[0]}\")\" && pwd)\"\n"
  "SCRIPT=\"$DIR/kelvo_cli.py\"\n"
  "case \"$(uname -s)\" in\n"
  "  MINGW*|MSYS*|CYGWIN*)\n"
  "    # Windows under Git Bash / Cygwin: prefer the `py` launcher (avoids the\n"
  "    # Microsoft Store python3/python alias stubs). Convert path to native form.\n"
  "    command -v cygpath >/dev/null 2>&1 && SCRIPT=\"$(cygpath -w \"$SCRIPT\")\"\n"
  "    if command -v py >/dev/null 2>&1; then\n"
  "      exec py -3 \"$SCRIPT\" \"$@\"\n"
  "    fi\n"
  "    exec python \"$SCRIPT\" \"$@\"\n"
  "    ;;\n"
  "  *)\n"
  "    exec python3 \"$SCRIPT\" \"$@\"\n"
  "    ;;\n"
  "esac\n";

constexpr const char* kKelvoBatch =
  "@echo off\nwhere py >nul 2>nul && (py -3 \"%~dp0kelvo_cli.py\" %*) || (python \"%~dp0kelvo_cli.py\" %*)\n";

void WriteText(const FilePath& path, const std::string& text)
{
  Assets::Get().WriteAssetTextFile(path.ToString(), text);
}

} // namespace

const std::vector<std::string>& ClientOwnPlexaNames()
{
  static const std::vector<std::string> kNames = {
    "kelvo", "kelvo.bat", "kelvo_cli.py", "AGENTS.md", "CLAUDE.md", "Skills", ".cursor", ".claude",
    "apiEmmyKelvane.lua", "kelvane.code-workspace", "kelvane-written-scripts.txt", "agent_log_sync.py", "cursor_agent_log_sync.py",
    "codex_agent_log_sync.py", "codex_agent_log_setup.py", "hermes_agent_log_sync.py", "hermes_agent_log_setup.py"};
  return kNames;
}

void CopyPlexaAIFiles(const FilePath& appData, const FilePath& target, bool withLogHooks)
{
  const FilePath sdk = appData.Join("Sdk/Plexa");
  if (!sdk.IsDirectory()) {
    KE_LOG_WARN("CopyPlexaAIFiles: '{}' does not exist, no AI files copied to '{}'", sdk.ToString(), target.ToString());
    return;
  }
  // Entries this build does not ship are skipped, named once: a copy would fail on each.
  std::string notShipped;
  const auto skip = [&](const FilePath& source) {
    if (source.Exists()) return false;
    notShipped += (notShipped.empty() ? "" : ", ") + source.GetFilename().ToString();
    return true;
  };
  const FilePath workspace = target.Join("kelvane.code-workspace");
  const FilePath workspaceSource = appData.Join("Sdk/Script/kelvane.code-workspace");
  if (!workspace.IsFile() && !skip(workspaceSource)) FileSystem::Copy(workspace, workspaceSource, 0);
  const auto copy = [&](const char* name, uint32_t flags) {
    if (skip(sdk.Join(name))) return false;
    return FileSystem::Copy(target.Join(name), sdk.Join(name), flags);
  };
  constexpr uint32_t kOverwrite = FileSystem::OverwriteExisting;
  constexpr uint32_t kTree = FileSystem::OverwriteExisting | FileSystem::Recursive;
  copy("apiEmmyKelvane.lua", kOverwrite);
  copy(".cursor", kTree);
  copy("AGENTS.md", kOverwrite);
  copy("CLAUDE.md", kOverwrite);
  copy("kelvo_cli.py", kOverwrite);
  copy("Skills", kTree);
  const FilePath kelvo = target.Join("kelvo");
  if (!sdk.Join("kelvo").IsFile() || !copy("kelvo", kOverwrite)) WriteText(kelvo, kKelvoShell);
  // A shell entry script is run by name: it needs its run bit.
  std::error_code ignored;
  std::filesystem::permissions(kelvo.ToString(),
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                 std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ignored);
  if (!sdk.Join("kelvo.bat").IsFile() || !copy("kelvo.bat", kOverwrite)) WriteText(target.Join("kelvo.bat"), kKelvoBatch);
  const auto reportSkipped = [&] {
    if (!notShipped.empty()) KE_LOG_INFO("CopyPlexaAIFiles: not part of this build, skipped: {}", notShipped);
  };
  if (!withLogHooks) {
    FileSystem::Remove(target.Join(".claude/settings.json"));
    FileSystem::Remove(target.Join(".cursor/hooks.json"));
    reportSkipped();
    return;
  }
  copy("agent_log_sync.py", kOverwrite);
  FileSystem::CreateDir(target.Join(".claude"));
  WriteText(target.Join(".claude/settings.json"),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      { \"hooks\": [ { \"type\": \"command\", \"command\": \""
            "py -3 agent_log_sync.py || python agent_log_sync.py"
            "\", \"timeout\": 30 } ] }\n    ]\n  }\n}\n");
  for (const char* name : {"cursor_agent_log_sync.py", "codex_agent_log_sync.py", "codex_agent_log_setup.py",
                           "hermes_agent_log_sync.py", "hermes_agent_log_setup.py"})
    copy(name, kOverwrite);
  const std::string entry = "[ { \"command\": \"py -3 cursor_agent_log_sync.py || python cursor_agent_log_sync.py\", "
                            "\"type\": \"command\", \"timeout\": 30 } ]";
  FileSystem::CreateDir(target.Join(".cursor"));
  WriteText(target.Join(".cursor/hooks.json"), "{\n  \"version\": 1,\n  \"hooks\": {\n"
                                               "    \"beforeSubmitPrompt\": " + entry + ",\n"
                                               "    \"afterAgentResponse\": " + entry + ",\n"
                                               "    \"afterShellExecution\": " + entry + ",\n"
                                               "    \"afterFileEdit\": " + entry + ",\n"
                                               "    \"stop\": " + entry + "\n"
                                               "  }\n}\n");
  reportSkipped();
}

std::string ShellServices::RequestObjectThumbnail(scene::Scene* /*scene*/, const lb::Object& /*target*/,
                                                  const lb::Object& /*opts*/)
{
  KE_LOG_ERROR("ShellServices::RequestObjectThumbnail: no object thumbnail capture ({})", "no studio shell");
  return {};
}

std::string ShellServices::RequestAssetThumbnail(scene::Scene* /*scene*/, const lb::Object& /*asset*/,
                                                 const lb::Object& /*opts*/)
{
  KE_LOG_ERROR("ShellServices::RequestAssetThumbnail: no asset thumbnail capture ({})", "no studio shell");
  return {};
}

StreamSettings ShellServices::GetVoxelStreamSettings() const
{
  return MakeVoxelStreamSettings(GetUIStreamSettings(), GetCommandLine());
}

StreamSettings MakeVoxelStreamSettings(const StreamSettings& uiStream, const CommandLine* commandLine)
{
  StreamSettings voxel = uiStream;
  voxel.name = "voxel-stream";
  voxel.streamingVersion = 41;
  voxel.portOffset = 0;
  voxel.port = kDefaultVoxelStreamPort;
  if (commandLine)
    if (const std::optional<uint16_t> base = ReadServerPortOption(*commandLine)) voxel.port = *base;
  return voxel;
}

} // namespace ke::studio
