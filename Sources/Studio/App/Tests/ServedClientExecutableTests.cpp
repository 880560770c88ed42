// A client's view of the real server executable: on a persist copy of the sample plexa,
// test clients of the UI stream with the message format and a client-side asset sync
// join, take the Hello and the scripts bundle, fetch assets, upload scripts, call a
// server script and ask for shader translations.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Entry {
  Guid id;
  std::string path;
  std::string text; // scripts; the u64 size as text for catalogue entries
};

// Packed entries (u8 flag and bytes) through the zstd tool, not the engine's decoder.
std::vector<Entry> Unpack(const fs::path& scratch, uint32_t count, uint8_t compressed, const std::string& bytes,
                          bool sizes)
{
  std::string plain = bytes;
  if (compressed) {
    std::ofstream(scratch / "in.zst", std::ios::binary) << bytes;
    const std::string cmd = "zstd -q -d -f -o '" + (scratch / "out.bin").string() + "' '" +
                            (scratch / "in.zst").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    plain = ReadFile(scratch / "out.bin");
  }
  XFile f(plain.data(), plain.size());
  std::vector<Entry> out;
  for (uint32_t i = 0; i < count; ++i) {
    AssetSidecar sidecar;
    sidecar.Load(f);
    Entry e{sidecar.mId, {}, {}};
    f.ReadString(e.path);
    if (sizes) e.text = std::to_string(f.ReadU64());
    else f.ReadString(e.text);
    out.push_back(std::move(e));
  }
  EXPECT_EQ(f.Remaining(), 0u);
  return out;
}

// One client of the UI stream: what the server sent, decoded; a client-side asset sync
// answered every pump; messages stamped with the client's own running index.
class ServedClient {
public:
  struct Received {
    bool ui = false;
    std::vector<std::pair<uint16_t, ChunkFields>> chunks;
    std::string raw;
  };

  ServedClient(uint16_t port, uint64_t session) : mStream("scene-stream", Settings(port))
  {
    mStream.SetSessionId(Guid(0x5E7, session));
    mSync.mOnAssetStored = [this](const AssetPtr& asset) { stored.push_back(asset); };
    mSync.mOnCatalogueEntry = [this](const AssetSidecar&, const std::string& path, uint64_t) {
      listed.push_back(path);
    };
    mSync.mOnShaderAnswer = [this](uint64_t key, uint8_t status, const std::string&, const std::string&,
                                   const std::string& text) { shaderAnswers.push_back({key, status, text}); };
  }
  ~ServedClient() { mStream.Close(); }

  bool Join()
  {
    mStream.Connect();
    if (!WaitFor([&] { return mStream.GetState() == network::ClientStream::ClientState::ReadyToAcknowledge; }, 30.0))
      return false;
    return mStream.Acknowledge(XFile(), [this](NetMsgType type, const NetMsgTimestamps&, XFile& payload) {
      if (type != NetMsgType::Binary) return;
      std::lock_guard guard(mLock);
      mInbox.push_back(payload.data);
    });
  }
  uint64_t Id() const { return mStream.GetClientId(); }
  bool Connected() const { return mStream.GetState() == network::ClientStream::ClientState::Connected; }
  AssetSync& Sync() { return mSync; }

  // Takes what arrived, feeds the asset sync, and answers with its next message.
  void Pump()
  {
    std::vector<std::string> inbox;
    {
      std::lock_guard guard(mLock);
      inbox.swap(mInbox);
    }
    for (std::string& bytes : inbox) {
      Received r;
      r.raw = bytes;
      XFile m(bytes.data(), bytes.size());
      MessagePrefix prefix;
      if (!ReadMessagePrefix(m, prefix)) continue;
      r.ui = prefix.IsUI();
      if (r.ui) {
        EXPECT_TRUE(ReadChunks(m, ChunkDirection::ToClient, [&](uint16_t type, ChunkFields& fields) {
          if (type == UIBufferChunk::AssetSync) {
            const std::string& body = std::get<ChunkBytes>(fields.at(0)).bytes;
            XFile in(body.data(), body.size());
            mSync.ReceiveSyncMessage(in, 2);
          }
          r.chunks.emplace_back(type, fields);
        }));
      }
      received.push_back(std::move(r));
    }
    std::string sync;
    mSync.WriteSyncMessage(sync, 0, 0.01);
    if (!sync.empty()) {
      XFile chunk;
      chunk.WriteU16(UIBufferChunk::AssetSync);
      chunk.WriteBytes(sync);
      SendUI(chunk.data);
    }
  }
  template <typename F>
  bool PumpUntil(F done, double seconds)
  {
    return WaitFor(
      [&] {
        Pump();
        return done();
      },
      seconds);
  }

  void SendUI(const std::string& chunks)
  {
    XFile m;
    BeginUIMessage(m);
    m.data += chunks;
    Send(std::move(m));
  }
  void SendSync(const std::string& body)
  {
    XFile m;
    BeginSyncMessage(m);
    m.data += body;
    Send(std::move(m));
  }

  // The UI chunks of a type, in arrival order.
  std::vector<ChunkFields> Chunks(uint16_t type) const
  {
    std::vector<ChunkFields> out;
    for (const Received& r : received)
      for (const auto& [t, fields] : r.chunks)
        if (t == type) out.push_back(fields);
    return out;
  }

  std::vector<Received> received;
  std::vector<AssetPtr> stored;
  std::vector<std::string> listed;
  struct ShaderAnswer {
    uint64_t key;
    uint8_t status;
    std::string text;
  };
  std::vector<ShaderAnswer> shaderAnswers;

private:
  static ClientConnectSettings Settings(uint16_t port)
  {
    ClientConnectSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
  }
  void Send(XFile m)
  {
    StampMessageIndex(m, mIndex++);
    mStream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(m));
  }

  network::ClientStream mStream;
  AssetSync mSync{true};
  std::mutex mLock;
  std::vector<std::string> mInbox;
  uint32_t mIndex = 0;
};

std::string Chunk(uint16_t type, const std::string& body)
{
  XFile f;
  f.WriteU16(type);
  f.data += body;
  return f.data;
}

std::string Upload(const std::string& path, const std::string& text)
{
  XFile f;
  f.WriteU32(1);
  f.WriteString(path);
  f.WriteString(text);
  return Chunk(UIBufferChunk::LuaScripts, f.data);
}

// The component id of the first script registration in a sync message for the script asset.
Guid FindScriptRegistration(const std::string& raw, const Guid& scriptId)
{
  XFile m(raw.data(), raw.size());
  if (m.Remaining() < 12 || m.ReadU32() != kSyncMessageMarker) return {};
  m.ReadU32();
  m.ReadU32();
  try {
    while (m.Remaining() >= 2) {
      const uint16_t type = m.ReadU16();
      if (type == 7) { // an object's path
        std::string block;
        m.ReadBytes(block);
        continue;
      }
      if (type != 0) return {};
      Guid component;
      component.Load(m);
      AssetLink link;
      link.Load(m);
      if (link.mId == scriptId) return component;
      return {};
    }
  } catch (const std::exception&) {
  }
  return {};
}

class ServedClientExecutable : public PersistPlexaProcess {
protected:
  void SetUp() override
  {
    PersistPlexaProcess::SetUp();
    // The server script syncs to clients (so a client learns its component id) and has
    // a function for remote calls.
    const fs::path scene = mDir / "persist/Plexa/Scenes/InitScene.keScene";
    std::string text = ReadFile(scene);
    const size_t at = text.find("<Sync>false</Sync>", text.find(kServerScript));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 18, "<Sync>true</Sync>");
    std::ofstream(scene, std::ios::binary) << text;
    const fs::path script = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
    std::string code = ReadFile(script);
    const size_t ret = code.rfind("return Server");
    ASSERT_NE(ret, std::string::npos);
    code.insert(ret, "function Server:Ping(sender) Log('remote call from client ' .. tostring(sender)) end\n");
    std::ofstream(script, std::ios::binary) << code;

    Assets::Get().RemoveAllSources();
    fs::create_directories(mDir / "client");
    ASSERT_TRUE(Assets::Get().AddSource((mDir / "client").string(), "Plexa-Client", false, true, true, false));
  }
  void TearDown() override
  {
    Assets::Get().RemoveAllSources();
    PersistPlexaProcess::TearDown();
  }
  bool ReadUIPort(const StudioProcess& studio, uint16_t& ui) const
  {
    std::smatch u;
    const std::string text = ReadFile(studio.UserData() / "server.xml");
    if (!std::regex_search(text, u, std::regex("<ui_port>([0-9]+)<"))) return false;
    ui = static_cast<uint16_t>(std::stoi(u[1]));
    return true;
  }
  fs::path Plexa() const { return mDir / "persist/Plexa"; }

  static constexpr const char* kServerScript = "badb0ed4ed1c5ef8d2ea58ccf04e021c";
};

TEST_F(ServedClientExecutable, ClientsAreServedAssetsScriptsCallsAndShaderAnswers)
{
  // The server flavour: the default flavour's own client would join too, and its Hello
  // resets the server's Lua, making the test clients' generation stale.
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(Args({"-no-connection-ticket", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
  uint16_t port = 0;
  ASSERT_TRUE(ReadUIPort(studio, port));

  ServedClient a(port, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(a.PumpUntil([&] { return !a.Chunks(UIBufferChunk::LuaScripts).empty(); }, 30.0)) << studio.Output();

  // The first UI message: Hello, then the bundle, then only asset sync records.
  const ServedClient::Received* first = nullptr;
  for (const auto& r : a.received)
    if (r.ui) {
      first = &r;
      break;
    }
  ASSERT_NE(first, nullptr);
  ASSERT_GE(first->chunks.size(), 2u);
  EXPECT_EQ(first->chunks[0].first, UIBufferChunk::Hello);
  EXPECT_EQ(first->chunks[1].first, UIBufferChunk::LuaScripts);
  for (size_t i = 2; i < first->chunks.size(); ++i) EXPECT_EQ(first->chunks[i].first, UIBufferChunk::AssetSync);
  const ChunkFields& hello = first->chunks[0].second;
  EXPECT_EQ(std::get<uint64_t>(hello[0]), a.Id());
  EXPECT_EQ(std::get<uint16_t>(hello[1]), 1u); // Edit, the server's default layout

  // The bundle decodes to the plexa's scripts as they are on disk.
  const ChunkFields& bundle = first->chunks[1].second;
  const uint32_t generation = std::get<uint32_t>(bundle[0]);
  const std::vector<Entry> scripts =
    Unpack(mDir, std::get<uint32_t>(bundle[1]), std::get<uint8_t>(bundle[2]), std::get<ChunkBytes>(bundle[3]).bytes,
           false);
  std::vector<std::string> scriptPaths;
  for (const Entry& e : scripts) {
    scriptPaths.push_back(e.path);
    EXPECT_EQ(e.text, ReadFile(Plexa() / e.path)) << e.path;
  }
  for (const char* path : {"Scripts/Server/ServerMain.lua", "Scripts/Client/ClientMain.lua",
                           "Scripts/Components/Spinner.lua"})
    EXPECT_NE(std::find(scriptPaths.begin(), scriptPaths.end(), path), scriptPaths.end()) << path;

  // The images nothing uses are in the catalogue; the one asked for arrives byte-identical,
  // the others stay listed only.
  const uint32_t offered = std::get<uint32_t>(hello[4]);
  const size_t catalogueAt = 5 + 2 * offered;
  const uint32_t listed = std::get<uint32_t>(hello[catalogueAt]);
  ASSERT_GT(listed, 0u);
  const std::vector<Entry> catalogue = Unpack(mDir, listed, std::get<uint8_t>(hello[catalogueAt + 1]),
                                              std::get<ChunkBytes>(hello[catalogueAt + 2]).bytes, true);
  std::map<std::string, Guid> ids;
  for (const Entry& e : catalogue) ids[e.path] = e.id;
  ASSERT_TRUE(ids.count("Assets/Images/Grass.png"));
  ASSERT_TRUE(ids.count("Assets/Images/Sky.png"));
  {
    XFile answer;
    answer.WriteU32(0);
    a.SendUI(Chunk(UIBufferChunk::Hello, answer.data));
  }
  a.Sync().RequestCatalogueAsset(ids["Assets/Images/Grass.png"]);
  ASSERT_TRUE(a.PumpUntil([&] { return !a.stored.empty(); }, 30.0)) << studio.Output();
  ASSERT_EQ(a.stored.size(), 1u);
  EXPECT_EQ(a.stored[0]->mId, ids["Assets/Images/Grass.png"]);
  EXPECT_EQ(ReadFile(a.stored[0]->mFilePath), ReadFile(Plexa() / "Assets/Images/Grass.png"));
  EXPECT_FALSE(fs::exists(mDir / "client/Assets/Images/Sky.png"));

  // A second client joins meanwhile and drops to View.
  ServedClient b(port, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(b.PumpUntil([&] { return !b.Chunks(UIBufferChunk::LuaScripts).empty(); }, 30.0)) << studio.Output();
  b.SendUI(Chunk(UIBufferChunk::ClientPermission, std::string("\0\0", 2)));
  ASSERT_TRUE(b.PumpUntil([&] { return !b.Chunks(UIBufferChunk::ClientPermission).empty(); }, 30.0));
  EXPECT_EQ(std::get<uint16_t>(b.Chunks(UIBufferChunk::ClientPermission).back()[0]), 0u);

  // A remote call reaches the server script with the sender's id; a stale generation calls
  // nothing.
  Guid component;
  for (const auto& r : a.received)
    if (!r.ui && component.IsEmpty()) component = FindScriptRegistration(r.raw, Guid::FromString(kServerScript));
  ASSERT_FALSE(component.IsEmpty());
  for (uint32_t g : {generation - 1, generation}) {
    XFile call;
    call.WriteU32(g);
    call.WriteU16(5);
    component.Save(call);
    call.WriteString("Ping");
    call.WriteU8(0);
    a.SendSync(call.data);
  }
  const std::string called = "remote call from client " + std::to_string(a.Id());
  ASSERT_TRUE(a.PumpUntil([&] { return studio.Output().find(called) != std::string::npos; }, 30.0))
    << studio.Output();

  // Shader translations: answered with status 0 and the refusal text.
  a.Sync().QueueShaderTranslationRequest(9, "Water", "vertex", "fragment");
  ASSERT_TRUE(a.PumpUntil([&] { return !a.shaderAnswers.empty(); }, 30.0)) << studio.Output();
  EXPECT_EQ(a.shaderAnswers[0].key, 9u);
  EXPECT_EQ(a.shaderAnswers[0].status, 0u);
  EXPECT_EQ(a.shaderAnswers[0].text.rfind("this server does not translate shaders (", 0), 0u) << a.shaderAnswers[0].text;

  // Uploads: written and sent on as a changed script from the Edit client; refused from View.
  b.SendUI(Upload("Scripts/FromView.lua", "return 'view'"));
  a.SendUI(Upload("Scripts/FromEdit.lua", "return 'edit'"));
  auto announced = [](const ServedClient& c, const fs::path& scratch) {
    for (const ChunkFields& f : c.Chunks(UIBufferChunk::LuaScripts)) {
      const uint32_t n = std::get<uint32_t>(f[1]);
      if (n == 0) continue;
      for (const Entry& e : Unpack(scratch, n, std::get<uint8_t>(f[2]), std::get<ChunkBytes>(f[3]).bytes, false))
        if (e.path == "Scripts/FromEdit.lua" && e.text == "return 'edit'") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(
    [&] {
      a.Pump();
      b.Pump();
      return announced(b, mDir) && announced(a, mDir);
    },
    30.0))
    << studio.Output();
  EXPECT_EQ(ReadFile(Plexa() / "Scripts/FromEdit.lua"), "return 'edit'");
  EXPECT_FALSE(fs::exists(Plexa() / "Scripts/FromView.lua"));
  EXPECT_NE(studio.Output().find("client " + std::to_string(b.Id()) + " may not edit the plexa"), std::string::npos);

  // An edited image reaches the client that holds it and is only listed to the other.
  const size_t storedBefore = a.stored.size();
  std::ofstream(Plexa() / "Assets/Images/Grass.png", std::ios::binary | std::ios::app) << "edited";
  ASSERT_TRUE(WaitFor(
    [&] {
      a.Pump();
      b.Pump();
      return a.stored.size() > storedBefore && !b.listed.empty();
    },
    40.0))
    << studio.Output();
  EXPECT_EQ(ReadFile(a.stored.back()->mFilePath), ReadFile(Plexa() / "Assets/Images/Grass.png"));
  EXPECT_EQ(b.listed.back(), "Assets/Images/Grass.png");
  EXPECT_TRUE(b.stored.empty());

  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, called), 1u);
  EXPECT_NE(out.find("asset mirror: plexa asset 'Assets/Images/Grass.png' synced to 1 client(s), listed to 1"),
            std::string::npos);
  EXPECT_TRUE(a.Connected());
  EXPECT_TRUE(b.Connected());
  studio.Signal(SIGTERM);
  EXPECT_TRUE(studio.Wait(60.0));
}

} // namespace
} // namespace ke::studio::test
