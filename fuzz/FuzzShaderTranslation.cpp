// Shader translation records from a peer: a server's WGSL answer checked against a prepared
// pair (ke::render::CheckReceivedWgsl; first byte even), or a client's request taken by a
// server connection (ke::render::ShaderTranslationConnection::AcceptRequest; first byte
// odd: u8 label length, u16 vertex length, then label, vertex and fragment texts, the key
// computed from them when the second byte is even). The connection never holds more text
// than its limit, and an accepted answer never exceeds the size cap.
#include "FuzzCommon.h"

#include "Render/Backend/Common/ShaderTranslationLink.h"

#include <algorithm>
#include <string_view>

namespace {

using namespace ke::render;

// Accepts every request without translating: the connection's checks are what is fuzzed.
class AcceptingService : public ShaderTranslationService
{
public:
  AcceptingService() : ShaderTranslationService(false) {}
  bool TranslatesLocally() const override { return true; }
  bool RequestWithKey(uint64_t, const char*, std::string_view, std::string_view) override { return true; }
  TranslationStatus GetResult(uint64_t, TranslatedShaderPair*, std::string*) override { return TranslationStatus::Ready; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0)
  {
    TranslatedShaderPair prepared;
    prepared.bindings.push_back({"ke_VertexUniforms", 1, 14, 14, 1, 0});
    prepared.bindings.push_back({"albedo", 2, 16, 0, 0, 0});
    prepared.bindings.push_back({"albedo", 3, 17, 0, 0, 0});
    const std::string refusal = CheckReceivedWgsl(input, prepared);
    ke::fuzz::Require(!refusal.empty() || input.size() <= kMaxReceivedWgslBytes, "accepted answers are size-capped");
    return 0;
  }
  if (input.size() < 4) return 0;
  const bool rightKey = (static_cast<uint8_t>(input[0]) & 1) == 0;
  const size_t labelLength = static_cast<uint8_t>(input[1]);
  const size_t vertexLength = static_cast<uint8_t>(input[2]) | (static_cast<size_t>(static_cast<uint8_t>(input[3])) << 8);
  std::string_view rest = input.substr(4);
  const std::string_view label = rest.substr(0, std::min(labelLength, rest.size()));
  rest.remove_prefix(label.size());
  const std::string_view vertex = rest.substr(0, std::min(vertexLength, rest.size()));
  const std::string_view fragment = rest.substr(vertex.size());
  ShaderTranslationLimits limits;
  limits.maxTotalBytes = 4096;
  limits.maxTextBytes = 1024;
  ShaderTranslationConnection connection(limits, std::make_unique<AcceptingService>());
  std::string error;
  const uint64_t key = rightKey ? ComputeShaderKey(vertex, fragment) : 0x1234;
  for (int i = 0; i < 3; ++i) connection.AcceptRequest(key + static_cast<uint64_t>(i == 2), label, vertex, fragment, error);
  connection.Pump([](uint64_t, bool, const TranslatedShaderPair&, const std::string&) {});
  ke::fuzz::Require(connection.BytesAsked() <= limits.maxTotalBytes, "accepted text stays within the limit");
  ke::fuzz::Require(connection.AskedCount() <= 1, "one pair of texts has one key");
  return 0;
}
