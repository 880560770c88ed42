// A server's messages as the client applies them, over a client on a temporary shell
// (app data and user data folders) with its scene and Lua state: the first input byte
// picks the reader (bit 0 clear: a UI message after its prefix,
// `ke::studio::Client::ProcessReceivedMessage`; set: a sync body after its generation,
// `ke::studio::Client::ProcessSyncMessageBody`, short bodies ending with the load
// failure). A file written outside the user data folder and the data folder's "UI", or
// a UI file that is no Lua script, is a finding.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Studio/Client/Client.h"
#include "Studio/Client/Common/ShellServices.h"

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

class TempShell final : public ke::studio::ShellServices {
public:
  explicit TempShell(fs::path root) : mRoot(std::move(root)) {}
  ke::FilePath GetAppDataFolder() const override { return ke::FilePath(mRoot / "app"); }
  ke::FilePath GetUserDataFolder() const override { return ke::FilePath(mRoot / "user"); }

private:
  fs::path mRoot;
};

struct Fixture {
  fs::path root;
  std::unique_ptr<TempShell> shell;
  std::unique_ptr<ke::studio::Client> client;
  Fixture()
  {
    std::string tmpl = (fs::temp_directory_path() / "ke-fuzz-client-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "app/ScriptSys");
    shell = std::make_unique<TempShell>(root);
    ke::studio::SetShellServices(shell.get());
    client = std::make_unique<ke::studio::Client>();
    client->Init(true);
  }
  ~Fixture()
  {
    client.reset();
    ke::studio::SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  ke::fuzz::EnsureTypes();
  static Fixture fixture;
  ke::XFile message(data + 1, size - 1);
  if (data[0] & 1) {
    try {
      fixture.client->ProcessSyncMessageBody(message);
    } catch (const std::exception&) {
      // A short record ends the body.
    }
  } else {
    fixture.client->ProcessReceivedMessage(message);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fixture.root, ec))
    ke::fuzz::Require(entry.path().filename() == "app" || entry.path().filename() == "user",
                      "files stay in the user data and data folders");
  for (const auto& entry : fs::recursive_directory_iterator(fixture.root / "app", ec)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(fixture.root / "app");
    const std::string text = relative.generic_string();
    const bool uiScript = text.rfind("UI/", 0) == 0 && (relative.extension() == ".lua" || relative.extension() == ".qva");
    ke::fuzz::Require(uiScript, "the data folder gets only UI scripts");
  }
  return 0;
}
