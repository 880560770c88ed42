// What the assistant bridge's process tests share: the MCP clients that
// scripts/install-deps.sh installs, a folder that runs the SDK client through the
// stand-in relay beside them, a recording python3 for the bridge script's launch, and
// the client's steps read back from its output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace ke::studio::test {

inline std::filesystem::path McpPeersFolder()
{
  if (const char* given = std::getenv("KE_MCP_PEERS")) return given;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache/kelvane/mcp-peers";
}

// Empty when the clients or node are there; otherwise why the test is skipped.
inline std::string McpPeersMissing()
{
  const std::filesystem::path sdk = McpPeersFolder() / "node_modules/@modelcontextprotocol/sdk";
  if (!std::filesystem::exists(sdk)) return "the MCP clients are not installed (scripts/install-deps.sh): " + sdk.string();
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  return {};
}

inline std::string RunCaptured(const std::string& command)
{
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Fills work with the client, the relay, the clients' modules and bin/python3, which
// appends its arguments to work/launched. Returns the PATH value that puts it first.
inline std::string PrepareMcpClient(const std::filesystem::path& work)
{
  namespace fs = std::filesystem;
  fs::create_directories(work / "bin");
  const fs::path source = fs::path(KE_SOURCE_ROOT) / "Sources/Network/MCP/Tests/mcp";
  for (const char* file : {"relay.mjs", "client.mjs"}) fs::copy_file(source / file, work / file);
  fs::create_directory_symlink(McpPeersFolder() / "node_modules", work / "node_modules");
  const fs::path python = work / "bin/python3";
  std::ofstream(python) << "#!/bin/sh\necho \"$@\" >> '" << (work / "launched").string() << "'\n";
  fs::permissions(python, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  return "PATH=" + (work / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
}

// scenario: empty for the bridge's own calls, "relay" for the calls it relays to a client.
// env: assignments put before the client's command (e.g. "KE_MCP_BRIDGE=...").
inline std::string RunMcpClient(const std::filesystem::path& work, const std::string& scenario = {},
                                const std::string& env = {})
{
  return RunCaptured("cd '" + work.string() + "' && " + env + " timeout 90 node client.mjs " + scenario + " 2>&1");
}

// The bridge script the studio ships, in the checkout.
inline std::filesystem::path BridgeScript() { return std::filesystem::path(KE_SOURCE_ROOT) / "Data/CLI/mcp_bridge.py"; }

// The value the client printed for a step, as JSON text; "<missing>" when it did not.
inline std::string McpStep(const std::string& out, const std::string& name)
{
  std::smatch m;
  const std::regex line("\\{\"step\":\"" + name + "\",\"value\":(.*)\\}");
  return std::regex_search(out, m, line) ? m[1].str() : std::string("<missing>");
}

} // namespace ke::studio::test
