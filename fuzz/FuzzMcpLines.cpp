// What a bridge peer sends the assistant bridge: the bytes cut into reads by the first
// byte, fed to the line framing, then every queued request taken by the frame step. No
// line may crash the bridge, answer a message without an id, or send anything that is
// not one JSON line.
#include "FuzzCommon.h"

#include "Core/XNode.h"
#include "Studio/Assistant/MCP.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size < 1) return 0;
  ke::studio::MCPHost host;
  host.status = [] { return std::string("Running"); };
  host.now = [] { return 100.0; };
  host.launch = [](const std::string&) { return true; };
  host.runLua = [](ke::LuaState*, ke::studio::RunLuaRecord& record) { record.results = {record.code}; };
  ke::studio::MCP mcp(data[0] & 1, std::move(host));
  mcp.onSend = [](const std::string& line) {
    ke::fuzz::Require(line.find('\n') == std::string::npos, "an answer is one line");
    ke::XNode doc;
    ke::fuzz::Require(ke::XNode::LoadJSONFileStr(doc, line, ""), "an answer is JSON");
  };
  const size_t step = 1 + (data[0] >> 1);
  for (size_t at = 1; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    mcp.OnSocketData(1, reinterpret_cast<const char*>(data + at), static_cast<int32_t>(n));
  }
  for (size_t i = 0; i <= ke::studio::MCP::kMaxQueued; ++i) mcp.CallTool(nullptr);
  mcp.OnLocalScreenshotResult({0x89, 0x50, 0x4E, 0x47, 1});
  return 0;
}
