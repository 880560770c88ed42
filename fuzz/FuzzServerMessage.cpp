// A client's messages as the server takes them: the first input byte picks the reader
// (bit 0 clear: the UI stream chunk reader of a client context, `ke::studio::ClientContext::ReceiveMessage`;
// set: the script remote-call reader of sync messages, `ke::studio::Server::ReceiveSyncMessage`,
// over a server scene without Lua) and, in bits 1-2, the permission the client holds, under a
// "DevDebug" ceiling. The rest is the message after its prefix; the context's answer is built
// after it. Uploads land in a temporary
// plexa folder; a permission above the ceiling, a file outside that folder or an escape
// other than the load failure is a finding.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/Server.h"

#include <filesystem>
#include <memory>
#include <string>

namespace {

class QuietWorld final : public ke::studio::FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }
};

struct Fixture {
  std::string root;
  std::unique_ptr<ke::studio::Server> server;
  QuietWorld world;
  Fixture()
  {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "ke-fuzz-server-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root + "/Plexa");
    server = std::make_unique<ke::studio::Server>();
    server->SetFolders(ke::FilePath(root + "/Plexa"), ke::FilePath(root + "/ScriptSys"));
    server->CreateScene(world);
  }
  ~Fixture()
  {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::studio;
  if (size < 1) return 0;
  ke::fuzz::EnsureTypes();
  static Fixture fixture;
  static uint64_t nextId = 1;
  ke::XFile message(data + 1, size - 1);
  if (data[0] & 1) {
    fixture.server->ReceiveSyncMessage(message, 7);
    return 0;
  }
  static const char* const kLevels[] = {"View", "Edit", "DevDebug", "DevDebug"};
  ClientContext context(nextId++);
  // Through the server: remote Lua runs, error requests and resyncs reach its queues.
  context.Init(ParseClientPermission(kLevels[(data[0] >> 1) & 3]), ke::FilePath(fixture.root + "/Plexa"),
               fixture.server.get());
  uint16_t chunk = 0;
  bool changed = false;
  try {
    context.ReceiveMessage(message, chunk, changed);
  } catch (const std::exception&) {
    // A short body ends the message.
  }
  ke::fuzz::Require(static_cast<uint16_t>(context.GetPermission()) <= 2, "the permission stays in its range");
  ke::fuzz::Require(fixture.server->GetPendingRemoteLuaRuns() <= Server::kMaxRemoteLuaRuns,
                    "queued remote Lua runs stay bounded");
  ke::XFile reply;
  context.GetMessageToSend(reply); // whatever the chunks queued is written out
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fixture.root, ec))
    ke::fuzz::Require(entry.path().filename() == "Plexa", "uploads stay inside the plexa folder");
  return 0;
}
