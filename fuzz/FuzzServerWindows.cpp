// A client's window chunks as the server's twin context takes them: the input is a UI
// message after its prefix, read with the client-to-server chunk reader; opens (18),
// closes (19), calls (20) and visibility (25) go to one `ke::ui::PUIServerContext` on an
// open Lua state whose every open runs the same twin script, which answers calls, keeps
// state and opens nothing. Short bodies and undecodable arguments end the message with
// their exception; more twins than the per-client bound, a longer outgoing queue than its
// bound, or any other escape is a finding.
#include "FuzzCommon.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"
#include "PUI/PUIServerContext.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTwin = R"lua(
local W = { serverRpc = true }
function W:SvStart() self.n = 0 end
function W:Update(dt) self.n = (self.n or 0) + 1 end
function W:Echo(...) self:RPC('Echo', ...) end
function W:Store(...) self.kept = table.pack(...) end
function W:Fail() error('twin error') end
return W
)lua";

struct Fixture {
  fs::path root;
  ke::LuaState lua{false, nullptr};
  std::shared_ptr<ke::Asset> twin;
  Fixture()
  {
    std::string tmpl = (fs::temp_directory_path() / "ke-fuzz-server-windows-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "Plexa/UI");
    fs::create_directories(root / "ScriptSys");
    std::ofstream(root / "Plexa/UI/Twin.lua", std::ios::binary) << kTwin;
    ke::Assets::Get().AddSource((root / "Plexa").string(), "Plexa-Server", false, false, true, false);
    twin = ke::Assets::Get().GetAssetByPath((root / "Plexa/UI/Twin.lua").string());
    if (!twin || !lua.OpenLua(ke::FilePath(root / "Plexa"), ke::FilePath(root / "ScriptSys"))) std::abort();
  }
  ~Fixture()
  {
    lua.CloseLua();
    ke::Assets::Get().RemoveAllSources();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::studio;
  ke::fuzz::EnsureTypes();
  static Fixture fixture;
  ke::ui::PUIServerContext context;
  context.SetLuaState(&fixture.lua);
  context.mFindAsset = [](ke::AssetLink&) { return fixture.twin; };
  context.mRealDeltaTime = [] { return 0.016; };
  static const bool opens = [&] {
    context.OpenWindow(ke::Guid(1, 2), ke::AssetLink("LuaFile"));
    const bool ok = context.GetWindows().size() == 1;
    context.Reset();
    return ok;
  }();
  ke::fuzz::Require(opens, "the twin script opens, so the inputs reach a twin");
  ke::XFile message(data, size);
  try {
    ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
      switch (type) {
      case UIBufferChunk::PUIWindowOpen: {
        const std::string& record = std::get<ChunkRecord>(fields.at(1)).bytes;
        ke::XFile in(record.data(), record.size());
        ke::AssetLink link;
        link.Load(in);
        context.OpenWindow(std::get<ke::Guid>(fields.at(0)), std::move(link));
        break;
      }
      case UIBufferChunk::PUIWindowClose:
        context.OnWindowClosed(std::get<ke::Guid>(fields.at(0)));
        break;
      case UIBufferChunk::PUIRpc: {
        const std::string& bytes = std::get<ChunkBytes>(fields.at(2)).bytes;
        context.ReceiveRpc(std::get<ke::Guid>(fields.at(0)), std::get<std::string>(fields.at(1)),
                           std::vector<uint8_t>(bytes.begin(), bytes.end()), 7);
        break;
      }
      case UIBufferChunk::PUIWindowVisible:
        context.SetWindowState(std::get<ke::Guid>(fields.at(0)), std::get<uint8_t>(fields.at(1)) != 0);
        break;
      default:
        break;
      }
      context.Update();
    });
  } catch (const std::exception&) {
    // A short body or arguments that do not decode end the message.
  }
  ke::fuzz::Require(context.GetWindows().size() <= ke::ui::PUIServerContext::kMaxWindows, "twins stay bounded");
  ke::fuzz::Require(context.GetOutgoingCount() <= ke::ui::PUIServerContext::kMaxOutgoing, "the queue stays bounded");
  context.PopOutgoing();
  context.Reset();
  return 0;
}
