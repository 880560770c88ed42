// What the server sends a client and what it takes from one: the first message (Hello,
// scripts bundle, asset sync) decoded with the message format and an independent zstd,
// the shared bundle and its rebuilds, permission requests against the ceiling and
// script uploads with their refusals, on a temporary copy of the sample plexa.
#include "Studio/Server/Server.h"
#include "Studio/Assistant/MCP.h"
#include "Render/Backend/Common/ShaderTranslationLink.h"
#include "LoopbackClient.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/PlexaManager.h"
#include "Network/Stream/Tests/TcpTestSupport.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "game_core/Streaming/kmStreaming.h"
#include "Scene/ScriptVars.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// This binary's fsync notes, while a test watches, which thread synced which sidecar
// (the temporary a sidecar is written to names it), then syncs.
namespace {
std::mutex gSyncMutex;
bool gWatchSyncs = false;
std::vector<std::pair<std::thread::id, std::string>> gSidecarSyncs;
} // namespace

extern "C" int fsync(int fd)
{
  {
    std::lock_guard lock(gSyncMutex);
    if (gWatchSyncs) {
      char link[64];
      std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(link, buf, sizeof(buf));
      const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
      if (path.find(".qva.tmp") != std::string::npos) gSidecarSyncs.emplace_back(std::this_thread::get_id(), path);
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";

class ServeShell final : public ShellServices {
public:
  FilePath appData;
  CommandLine commandLine{"", "KelvaneStudio"};
  bool checkTickets = false; // then on loopback only, still
  MCP* mcp = nullptr;
  MCP* GetMCP() override { return mcp; }
  FilePath GetAppDataFolder() const override { return appData; }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  // Loopback ends on free ports that skip the ticket check.
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0;
    s.noConnectionTicket = !checkTickets;
    s.bindAddress = "127.0.0.1";
    return s;
  }
  StreamSettings GetVoxelStreamSettings() const override
  {
    StreamSettings s = MakeVoxelStreamSettings(GetUIStreamSettings(), nullptr);
    s.port = 0;
    return s;
  }
};

struct Chunk {
  uint16_t type;
  ChunkFields fields;
};

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServerServeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    std::string tmpl = (fs::temp_directory_path() / "ke-serverserve-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root = tmpl;
    fs::create_directories(root + "/Sdk");
    fs::copy(kDataFolder + "/Sdk/Plexa", root + "/Sdk/Plexa", fs::copy_options::recursive);
    fs::remove_all(Plexa() + "/Scenes");
    // Three plain images and nothing else to offer: the smoke puff's texture wrapper would
    // make its image used, and the chime would join the catalogue.
    for (const char* f : {"Smoke.png", "Smoke.png.qva", "Smoke.png.keTexture", "Smoke.png.keTexture.qva"})
      fs::remove(Plexa() + "/Assets/Images/" + f);
    fs::remove_all(Plexa() + "/Assets/Audio");
    // The script API description at the root stays out of the bundle; a namesake below does not.
    Put("apiEmmyKelvane.lua", "-- api");
    Put("Docs/apiEmmyKelvane.lua", "-- docs");
    Put("Shaders/Water.frag", "void main() {}");
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    Time::Get().Reset();
    ASSERT_TRUE(Assets::Get().AddSource(Plexa(), "Plexa-Server", false, true, true, false));
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(Plexa()), FilePath(root + "/ScriptSys"));
  }
  void TearDown() override
  {
    server.reset();
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string Plexa() const { return root + "/Sdk/Plexa"; }
  void Put(const std::string& rel, const std::string& text) const
  {
    fs::create_directories(fs::path(Plexa() + "/" + rel).parent_path());
    std::ofstream(Plexa() + "/" + rel, std::ios::binary) << text;
  }

  static std::vector<Chunk> Decode(XFile message)
  {
    MessagePrefix prefix;
    EXPECT_TRUE(ReadMessagePrefix(message, prefix));
    EXPECT_TRUE(prefix.IsUI());
    std::vector<Chunk> out;
    EXPECT_TRUE(ReadChunks(message, ChunkDirection::ToClient,
                           [&](uint16_t type, ChunkFields& fields) { out.push_back({type, fields}); }));
    return out;
  }

  // The payload through the zstd tool, not the engine's own decoder.
  std::string Unzstd(const std::string& bytes) const
  {
    const std::string in = root + "/payload.zst";
    const std::string out = root + "/payload.bin";
    std::ofstream(in, std::ios::binary) << bytes;
    EXPECT_EQ(std::system(("zstd -q -d -f -o '" + out + "' '" + in + "'").c_str()), 0);
    return ReadAll(out);
  }

  struct Entry {
    Guid id;
    std::string path;
    std::string tail; // text (scripts) or u64 size (catalogue) as read
  };
  static std::vector<Entry> ReadEntries(const std::string& plain, uint32_t count, bool sizes)
  {
    XFile f(plain.data(), plain.size());
    std::vector<Entry> out;
    for (uint32_t i = 0; i < count; ++i) {
      AssetSidecar sidecar;
      sidecar.Load(f);
      Entry e{sidecar.mId, {}, {}};
      f.ReadString(e.path);
      if (sizes) e.tail = std::to_string(f.ReadU64());
      else f.ReadString(e.tail);
      out.push_back(std::move(e));
    }
    EXPECT_EQ(f.Remaining(), 0u);
    return out;
  }

  bool Logged(const std::string& text) const
  {
    for (const test::LogLine& l : log.Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  size_t CountLogged(const std::string& text) const
  {
    size_t n = 0;
    for (const test::LogLine& l : log.Lines()) n += l.text.find(text) != std::string::npos;
    return n;
  }

  std::string root;
  ServeShell shell;
  test::LogCapture log;
  std::unique_ptr<Server> server;
};

TEST_F(ServerServeTest, FirstMessageCarriesHelloThenTheBundleWhichDecodesIndependently)
{
  shell.commandLine = CommandLine("-plexa-id not-a-guid", "KelvaneStudio");
  auto context = server->CreateClientContext(5, "Edit");
  XFile message;
  ASSERT_TRUE(context->GetMessageToSend(message));
  const std::vector<Chunk> chunks = Decode(message);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].type, UIBufferChunk::Hello);
  EXPECT_EQ(chunks[1].type, UIBufferChunk::LuaScripts);
  for (size_t i = 2; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, UIBufferChunk::AssetSync);

  // Hello: id, permission, a malformed plexa id read as zero, no frame id; with no scene
  // nothing is used, so every image is in the catalogue and none is offered.
  const ChunkFields& hello = chunks[0].fields;
  EXPECT_EQ(std::get<uint64_t>(hello[0]), 5u);
  EXPECT_EQ(std::get<uint16_t>(hello[1]), 1u);
  EXPECT_TRUE(std::get<Guid>(hello[2]).IsEmpty());
  EXPECT_EQ(std::get<std::string>(hello[3]), "");
  EXPECT_EQ(std::get<uint32_t>(hello[4]), 0u); // offered
  const uint32_t listed = std::get<uint32_t>(hello[5]);
  ASSERT_EQ(std::get<uint8_t>(hello[6]), 1u);
  const std::vector<Entry> catalogue = ReadEntries(Unzstd(std::get<ChunkBytes>(hello[7]).bytes), listed, true);
  std::vector<std::string> paths;
  for (const Entry& e : catalogue) paths.push_back(e.path);
  // Images and prefab-free syncable files only: no scripts, voxels, shaders or sidecars.
  EXPECT_EQ(paths, (std::vector<std::string>{"Assets/Images/Grass.png", "Assets/Images/Sky.png",
                                               "Assets/Images/Stone.png"}));
  EXPECT_EQ(catalogue[0].tail, std::to_string(fs::file_size(Plexa() + "/Assets/Images/Grass.png")));
  EXPECT_TRUE(Logged("Client 5 Hello: offering 0 plexa asset(s), 3 more in the catalogue"));

  // The bundle: scripts by path (the root API file left out), then shader files.
  const ChunkFields& scripts = chunks[1].fields;
  EXPECT_EQ(std::get<uint32_t>(scripts[0]), server->GetLuaGeneration());
  const uint32_t files = std::get<uint32_t>(scripts[1]);
  ASSERT_EQ(std::get<uint8_t>(scripts[2]), 1u);
  const std::vector<Entry> entries = ReadEntries(Unzstd(std::get<ChunkBytes>(scripts[3]).bytes), files, false);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().path, "Docs/apiEmmyKelvane.lua");
  // Then the render resources: the shader and the sample's samplers.
  const auto water = std::find_if(entries.begin(), entries.end(),
                                  [](const Entry& e) { return e.path == "Shaders/Water.frag"; });
  ASSERT_NE(water, entries.end());
  EXPECT_EQ(water->tail, "void main() {}");
  EXPECT_TRUE(std::none_of(water, entries.end(), [](const Entry& e) { return e.path.ends_with(".lua"); }));
  for (const Entry& e : entries) {
    EXPECT_NE(e.path, "apiEmmyKelvane.lua");
    if (e.path.ends_with(".lua")) { EXPECT_EQ(e.tail, ReadAll(Plexa() + "/" + e.path)) << e.path; }
  }

  // Nothing due afterwards: only the prefix, not sent.
  XFile next;
  EXPECT_FALSE(context->GetMessageToSend(next));
  EXPECT_EQ(next.data.size(), kMessagePrefixSize);
}

TEST_F(ServerServeTest, TheBundleIsSharedUntilTheGenerationOrTheAssetsChange)
{
  const FilePath plexa(Plexa());
  auto first = server->GetStartupScriptsBundle(plexa, 1);
  EXPECT_EQ(server->GetStartupScriptsBundle(plexa, 1), first);
  EXPECT_EQ(CountLogged("Startup scripts bundle: "), 1u);

  auto raised = server->GetStartupScriptsBundle(plexa, 2);
  EXPECT_NE(raised, first);
  Put("Scripts/Extra.lua", "return 1");
  Assets::Get().UpdateAssetAtPath(Plexa() + "/Scripts/Extra.lua", 1, std::string(), Guid(), false);
  auto changed = server->GetStartupScriptsBundle(plexa, 2);
  EXPECT_NE(changed, raised);
  EXPECT_EQ(changed->fileCount, raised->fileCount + 1);
  EXPECT_EQ(first->scriptsVersion, 1u); // a held bundle is never edited

  // A folder no source holds: count 0 and an empty payload.
  auto none = server->GetStartupScriptsBundle(FilePath(root + "/Elsewhere"), 2);
  EXPECT_EQ(none->fileCount, 0u);
  EXPECT_TRUE(none->payload.empty());
}

TEST_F(ServerServeTest, PermissionRequestsStayUnderTheServersCeiling)
{
  struct Case {
    const char* layout;
    uint16_t requested;
    ClientPermission after;
    bool refused;
  };
  const Case cases[] = {
    {"Edit", 0, ClientPermission::View, false},    // lower: granted
    {"Edit", 1, ClientPermission::Edit, false},    // same: nothing to do
    {"Edit", 2, ClientPermission::Edit, true},     // above the ceiling
    {"DevDebug", 2, ClientPermission::DevDebug, false},
    {"View", 1, ClientPermission::View, true},
    {"DevDebug", 3, ClientPermission::DevDebug, true}, // outside the enum
    {"DevDebug", 0xFFFF, ClientPermission::DevDebug, true},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " asks " + std::to_string(c.requested));
    shell.commandLine = CommandLine(std::string("-force-ui-layout ") + c.layout, "KelvaneStudio");
    auto context = server->CreateClientContext(++id, c.layout);
    XFile drain;
    context->GetMessageToSend(drain);
    log.Reset();

    XFile in;
    in.WriteU16(UIBufferChunk::ClientPermission);
    in.WriteU16(c.requested);
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    EXPECT_EQ(context->GetPermission(), c.after);
    EXPECT_EQ(Logged("client " + std::to_string(id) + " asked for permission"), c.refused);

    XFile out;
    const bool sent = context->GetMessageToSend(out);
    const bool granted = !c.refused && c.after != ParseClientPermission(c.layout);
    ASSERT_EQ(sent, granted);
    if (granted) {
      const std::vector<Chunk> chunks = Decode(out);
      ASSERT_GE(chunks.size(), 2u);
      EXPECT_EQ(chunks[0].type, UIBufferChunk::ClientPermission);
      EXPECT_EQ(std::get<uint16_t>(chunks[0].fields[0]), c.requested);
      // Scripts resent with the generation and no entries (the full list went already).
      EXPECT_EQ(chunks[1].type, UIBufferChunk::LuaScripts);
      EXPECT_EQ(std::get<uint32_t>(chunks[1].fields[1]), 0u);
    }
  }
}

TEST_F(ServerServeTest, ScriptUploadsNeedEditAndStayInsideThePlexa)
{
  const std::string outside = root + "/outside.lua";
  std::ofstream(outside) << "-- maker's";
  struct Case {
    const char* name;
    const char* permission;
    std::string path;
    bool written;
    bool changedFlag = false; // a file that is no script raises the changed-files flag
  };
  const Case cases[] = {
    {"edit client", "Edit", "Scripts/Uploaded.lua", true},
    {"normalised", "Edit", "Scripts/./Sub//Up2.lua", true},
    {"view client", "View", "Scripts/ViewOnly.lua", false},
    {"parent", "Edit", "../outside.lua", false},
    {"parent inside", "Edit", "Scripts/../../outside.lua", false},
    {"folded parent", "Edit", "Scripts/../Scripts/X.lua", false},
    {"absolute", "Edit", outside, false},
    {"backslash absolute", "Edit", "\\outside.lua", false},
    {"drive", "Edit", "C:outside.lua", false},
    {"nul", "Edit", std::string("Scripts/A.lua\0.txt", 18), false},
    {"empty", "Edit", "", false},
    {"sidecar", "Edit", "Voxels/World.qva", false},
    {"other extension", "Edit", "Scripts/Uploaded.lua.km", true, true},
    {"no extension", "Edit", "Scripts/Plain", true, true},
  };
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = server->CreateClientContext(++id, c.permission);
    log.Reset();
    XFile in;
    in.WriteU16(UIBufferChunk::LuaScripts);
    in.WriteU32(1);
    in.WriteString(c.path);
    in.WriteString("return 'uploaded'");
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    const std::string normal = SanitizeUploadPath(c.path);
    const bool onDisk = !normal.empty() && fs::exists(Plexa() + "/" + normal);
    EXPECT_EQ(onDisk, c.written);
    EXPECT_EQ(changed, c.changedFlag);
    if (c.written) {
      EXPECT_EQ(ReadAll(Plexa() + "/" + normal), "return 'uploaded'");
      EXPECT_EQ(server->GetChangedScriptsForServer().count(FilePath(Plexa() + "/" + normal).LexicallyNormal().ToString()),
                c.changedFlag ? 0u : 1u);
    } else {
      EXPECT_TRUE(Logged("ClientContext::OnLuaScripts: client " + std::to_string(id))) << c.name;
    }
    EXPECT_EQ(ReadAll(outside), "-- maker's");
  }
}

// A plexa that travelled may hold symbolic links: an upload must not write through one,
// whether it stands on the way, is the target, or points back inside.
TEST_F(ServerServeTest, UploadsDoNotFollowLinksPlantedOnTheirWay)
{
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/victim.lua") << "-- maker's";
  fs::create_directory_symlink(outside, Plexa() + "/Scripts/Out");
  fs::create_directory_symlink(Plexa() + "/Scripts", Plexa() + "/Scripts/In");
  fs::create_symlink(outside + "/victim.lua", Plexa() + "/Scripts/Victim.lua");
  fs::create_directory_symlink(outside, Plexa() + "/Agent Logs");
  fs::create_directories(root + "/UI");
  fs::create_directory_symlink(outside, root + "/UI/Linked");
  struct Case {
    const char* name;
    uint16_t chunk;
    const char* path;
    const char* line; // empty: written
  };
  const Case cases[] = {
    {"linked folder", UIBufferChunk::LuaScripts, "Scripts/Out/x.lua", "OnLuaScripts: client 130 sent the path"},
    {"folder below a link", UIBufferChunk::LuaScripts, "Scripts/Out/New/y.lua", "OnLuaScripts: client 130 sent the path"},
    {"linked target", UIBufferChunk::LuaScripts, "Scripts/Victim.lua", "OnLuaScripts: client 130 sent the path"},
    {"link back inside", UIBufferChunk::LuaScripts, "Scripts/In/z.lua", "OnLuaScripts: client 130 sent the path"},
    {"linked log folder", UIBufferChunk::AgentLogFiles, "Agent Logs/session.txt", "OnAgentLogFiles: client 130 sent the path"},
    {"linked UI folder", UIBufferChunk::NewUIFiles, "UI/Linked/p.lua", "OnNewUIFiles: client 130 sent the path"},
    {"new folders", UIBufferChunk::LuaScripts, "Scripts/Fresh/Deep/ok.lua", ""},
  };
  auto context = server->CreateClientContext(130, "DevDebug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    XFile in;
    in.WriteU16(c.chunk);
    in.WriteU32(1);
    if (c.chunk == UIBufferChunk::NewUIFiles) AssetSidecar().Save(in);
    in.WriteString(c.path);
    in.WriteString("return 'uploaded'");
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    if (*c.line) {
      EXPECT_TRUE(Logged(c.line)) << c.name;
    } else {
      EXPECT_EQ(ReadAll(Plexa() + "/" + c.path), "return 'uploaded'");
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(outside)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"victim.lua"});
  EXPECT_EQ(ReadAll(outside + "/victim.lua"), "-- maker's");
  EXPECT_FALSE(fs::exists(Plexa() + "/Scripts/z.lua"));
}

TEST_F(ServerServeTest, UploadCapsRefuseTheWholeMessage)
{
  auto context = server->CreateClientContext(60, "Edit");
  XFile in;
  in.WriteU16(UIBufferChunk::LuaScripts);
  in.WriteU32(kMaxUploadFilesPerMessage + 1);
  for (uint32_t i = 0; i <= kMaxUploadFilesPerMessage; ++i) {
    in.WriteString("Scripts/Many" + std::to_string(i) + ".lua");
    in.WriteString("return 1");
  }
  uint16_t chunk = 0;
  bool changed = false;
  EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
  EXPECT_FALSE(fs::exists(Plexa() + "/Scripts/Many0.lua"));
  EXPECT_TRUE(Logged("more than 256"));
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST_F(ServerServeTest, ShaderRequestsAreAnsweredThroughTheAssetSyncWithStatusZero)
{
  auto context = server->CreateClientContext(70, "Edit");
  XFile drain;
  context->GetMessageToSend(drain);
  log.Reset();

  // A client's asset sync asks five times; the server refuses each (no translator here).
  AssetSync client(true);
  for (uint64_t key = 1; key <= 5; ++key) client.QueueShaderTranslationRequest(key, "Water", "vert", "frag");
  std::vector<std::pair<uint64_t, uint8_t>> answers;
  std::string reason;
  client.mOnShaderAnswer = [&](uint64_t key, uint8_t status, const std::string&, const std::string&,
                               const std::string& message) {
    answers.emplace_back(key, status);
    reason = message;
  };
  // The two ends exchange messages as their frames would, until nothing is left.
  for (int round = 0; round < 20; ++round) {
    std::string request;
    client.WriteSyncMessage(request, 0, 0.0);
    if (!request.empty()) {
      XFile in;
      in.WriteU16(UIBufferChunk::AssetSync);
      in.WriteBytes(request);
      uint16_t chunk = 0;
      bool changed = false;
      ASSERT_TRUE(context->ReceiveMessage(in, chunk, changed));
    }
    XFile out;
    if (!context->GetMessageToSend(out)) continue;
    for (const Chunk& c : Decode(out)) {
      ASSERT_EQ(c.type, UIBufferChunk::AssetSync);
      XFile body(std::get<ChunkBytes>(c.fields[0]).bytes.data(), std::get<ChunkBytes>(c.fields[0]).bytes.size());
      client.ReceiveSyncMessage(body, 2);
    }
  }
  ASSERT_EQ(answers.size(), 5u);
  for (uint64_t key = 1; key <= 5; ++key) EXPECT_EQ(answers[key - 1], std::make_pair(key, uint8_t{0}));
  EXPECT_EQ(reason.rfind("this server does not translate shaders (", 0), 0u) << reason;
  EXPECT_EQ(CountLogged("ShaderTranslation: client 70 asked for shader 'Water': refused"), 3u);
}

TEST_F(ServerServeTest, UploadedScriptsSidecarsAreWrittenOffTheFrameThread)
{
  auto context = server->CreateClientContext(73, "Edit");
  XFile in;
  in.WriteU16(UIBufferChunk::LuaScripts);
  in.WriteU32(64);
  for (int i = 0; i < 64; ++i) {
    in.WriteString("Scripts/Flood/F" + std::to_string(i) + ".lua");
    in.WriteString("");
  }
  {
    std::lock_guard lock(gSyncMutex);
    gWatchSyncs = true;
    gSidecarSyncs.clear();
  }
  uint16_t chunk = 0;
  bool changed = false;
  EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
  SidecarWriter::Get().Flush();
  std::vector<std::pair<std::thread::id, std::string>> syncs;
  {
    std::lock_guard lock(gSyncMutex);
    gWatchSyncs = false;
    syncs.swap(gSidecarSyncs);
  }
  EXPECT_EQ(syncs.size(), 64u);
  for (const auto& [thread, path] : syncs) EXPECT_NE(thread, std::this_thread::get_id()) << path;
  // Each sidecar on disk names the id its file was registered with.
  for (int i = 0; i < 64; ++i) {
    const std::string file = Plexa() + "/Scripts/Flood/F" + std::to_string(i) + ".lua";
    AssetPtr asset = Assets::Get().GetAssetByPath(file);
    ASSERT_TRUE(asset) << file;
    AssetSidecar sidecar;
    ASSERT_TRUE(sidecar.ReadFile(file + ".qva")) << file;
    EXPECT_EQ(sidecar.mId, asset->mId) << file;
  }
}

// One client from two addresses holds two quota keys: each may take only a share of the
// list of uploaded scripts, so that together they cannot fill it for a third client. Each
// address here already holds marks of 3.9 KB paths (of a file it keeps on disk) up to room
// for one more.
TEST_F(ServerServeTest, NoClientHoldsMoreThanItsShareOfTheListOfUploadedScripts)
{
  std::string folder = "Scripts/Flood";
  while (folder.size() < 3800) folder += "/" + std::string(200, 'd');
  const std::string held = folder + "/Held.lua";
  Put(held, "return 0");
  auto upload = [&](ClientContext& context, const std::vector<std::string>& paths) {
    XFile in;
    in.WriteU16(UIBufferChunk::LuaScripts);
    in.WriteU32(static_cast<uint32_t>(paths.size()));
    for (const std::string& path : paths) {
      in.WriteString(path);
      in.WriteString("return 1");
    }
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context.ReceiveMessage(in, chunk, changed));
  };
  uint64_t id = 90;
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    auto context = server->CreateClientContext(++id, "Edit", std::string("address ") + address);
    const std::string first = folder + "/" + address + "-1.lua", second = folder + "/" + address + "-2.lua";
    AssetSync::UploadQuota& quota = context->GetUploadQuota();
    uint64_t bytes = 0;
    while (kScriptMarkShareBytes - bytes - (held.size() + 1) >= first.size() + 1) {
      quota.mScriptMarkPaths.push_back(held);
      bytes += held.size() + 1;
    }
    ASSERT_GE(kScriptMarkShareBytes - bytes, first.size() + 1);
    ASSERT_LT(kScriptMarkShareBytes - bytes, 2 * (first.size() + 1));
    quota.mScriptMarks = static_cast<uint32_t>(quota.mScriptMarkPaths.size());
    log.Reset();
    upload(*context, {first, second});
    EXPECT_TRUE(fs::exists(Plexa() + "/" + first));
    EXPECT_FALSE(fs::exists(Plexa() + "/" + second));
    EXPECT_TRUE(Logged("past its share of 4194304 bytes of the list of uploaded scripts"));
  }
  auto third = server->CreateClientContext(++id, "Edit", "address 127.0.0.3");
  upload(*third, {"Scripts/Third.lua"});
  EXPECT_EQ(ReadAll(Plexa() + "/Scripts/Third.lua"), "return 1");
  EXPECT_TRUE(server->GetClientScripts().count("Scripts/Third.lua"));
}

TEST_F(ServerServeTest, MarksOfScriptsThatNoLongerExistDoNotFillTheList)
{
  // The list full of marks whose scripts are gone (a client that uploaded and deleted
  // from two addresses): a new upload still gets its mark.
  // Lines up to 22 bytes short of the cap: "Scripts/Kept.lua\n" fits, a second one not.
  std::vector<std::string> gone;
  uint64_t left = Server::kMaxClientScriptListBytes - 22;
  for (uint64_t i = 0; left > 0; ++i) {
    std::string path = "Scripts/" + std::to_string(i) + "-.lua";
    const uint64_t line = std::min<uint64_t>(4000, left);
    path.insert(path.size() - 4, std::string(line - 1 - path.size(), 'g'));
    left -= path.size() + 1;
    gone.push_back(std::move(path));
  }
  for (size_t at = 0; at < gone.size(); at += 256) // a message's worth at a time
    ASSERT_TRUE(server->MarkClientScripts(std::vector<std::string>(
      gone.begin() + static_cast<std::ptrdiff_t>(at), gone.begin() + static_cast<std::ptrdiff_t>(std::min(at + 256, gone.size())))));
  Put("Scripts/Kept.lua", "return 1");
  ASSERT_TRUE(server->MarkClientScripts({"Scripts/Kept.lua"}));
  Put("Scripts/Fresh.lua", "return 2");
  EXPECT_TRUE(server->MarkClientScripts({"Scripts/Fresh.lua"}));
  EXPECT_EQ(server->GetClientScripts(), (std::set<std::string>{"Scripts/Fresh.lua", "Scripts/Kept.lua"}));

  // A client at its cap of new paths whose earlier scripts are gone may upload again.
  auto context = server->CreateClientContext(72, "Edit");
  AssetSync::UploadQuota& quota = context->GetUploadQuota();
  for (uint32_t i = 0; i < kMaxScriptMarksPerClient; ++i) quota.mScriptMarkPaths.push_back("Scripts/Gone" + std::to_string(i) + ".lua");
  quota.mScriptMarks = kMaxScriptMarksPerClient;
  XFile in;
  in.WriteU16(UIBufferChunk::LuaScripts);
  in.WriteU32(1);
  in.WriteString("Scripts/Again.lua");
  in.WriteString("return 3");
  uint16_t chunk = 0;
  bool changed = false;
  EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
  EXPECT_EQ(ReadAll(Plexa() + "/Scripts/Again.lua"), "return 3");
  EXPECT_EQ(quota.mScriptMarks, 1u);
}

// A client's bulk sync message holding `count` translation requests, as a hostile client
// writes it (the records are the sync's own; nothing waits for a sequence).
std::string ShaderRequestFlood(uint64_t firstKey, uint32_t count)
{
  XFile body;
  body.WriteU16(AssetSync::kVersion);
  body.WriteU64(0);
  body.WriteU64(0);
  for (uint32_t i = 0; i < count; ++i) {
    body.WriteU8(AssetSync::ShaderTranslationRequest);
    body.WriteU64(firstKey + i);
    body.WriteString("s");
    body.WriteString("v");
    body.WriteString("f");
  }
  XFile in;
  in.WriteU16(UIBufferChunk::AssetSync);
  in.WriteBytes(body.data);
  return in.data;
}

TEST_F(ServerServeTest, ShaderRequestFloodsAreAnsweredInBatchesAndDropThePeerPastTheQueue)
{
  auto context = server->CreateClientContext(71, "View");
  XFile drain;
  context->GetMessageToSend(drain);
  auto receive = [&](const std::string& bytes) {
    XFile in(bytes.data(), bytes.size());
    uint16_t chunk = 0;
    bool changed = false;
    return context->ReceiveMessage(in, chunk, changed);
  };
  auto answersInNextMessage = [&] {
    XFile out;
    size_t answers = 0;
    if (!context->GetMessageToSend(out)) return answers;
    for (const Chunk& c : Decode(out)) {
      if (c.type != UIBufferChunk::AssetSync) continue;
      AssetSync client(true);
      client.mOnShaderAnswer = [&](uint64_t, uint8_t, const std::string&, const std::string&, const std::string&) {
        ++answers;
      };
      const std::string& bytes = std::get<ChunkBytes>(c.fields[0]).bytes;
      XFile body(bytes.data(), bytes.size());
      client.ReceiveSyncMessage(body, 2);
    }
    return answers;
  };

  // A hundred requests are answered by one message, not one answer a message.
  ASSERT_TRUE(receive(ShaderRequestFlood(1, 100)));
  EXPECT_EQ(answersInNextMessage(), 100u);
  EXPECT_TRUE(server->GetClientsToDisconnect().empty());

  // One message asking more than the answers the peer may have waiting: the queue stays
  // at its cap and the peer is dropped.
  log.Reset();
  ASSERT_TRUE(receive(ShaderRequestFlood(1000, 5000)));
  EXPECT_EQ(context->GetAssetSync().mShaderAnswers.size(), AssetSync::kMaxPendingAnswers);
  EXPECT_EQ(server->GetClientsToDisconnect(), std::vector<uint64_t>{71});
  EXPECT_EQ(CountLogged("client 71 asked for shader translations past the 1024 answers it may have waiting"), 1u);
  EXPECT_EQ(context->GetShaderTranslation()->State()->Refused(), 100u + 1025u); // the rest go unread
}

// Without a translator every request is told why, however many a client sends: the answers
// it has waiting stay under the bound; with no key accepted no totals line is written.
TEST_F(ServerServeTest, AServerThatDoesNotTranslateSaysSoToEveryRequest)
{
  auto context = server->CreateClientContext(74, "View");
  XFile drain;
  context->GetMessageToSend(drain);
  size_t told = 0, answered = 0;
  for (uint64_t batch = 0; batch < 3; ++batch) {
    const std::string bytes = ShaderRequestFlood(1 + batch * 1000, 1000);
    XFile in(bytes.data(), bytes.size());
    uint16_t chunk = 0;
    bool changed = false;
    ASSERT_TRUE(context->ReceiveMessage(in, chunk, changed));
    for (int message = 0; message < 8; ++message) {
      XFile out;
      if (!context->GetMessageToSend(out)) continue;
      for (const Chunk& c : Decode(out)) {
        if (c.type != UIBufferChunk::AssetSync) continue;
        AssetSync client(true);
        client.mOnShaderAnswer = [&](uint64_t, uint8_t status, const std::string&, const std::string&,
                                     const std::string& error) {
          ++answered;
          if (status == 0 && error.rfind("this server does not translate shaders (", 0) == 0) ++told;
        };
        const std::string& body = std::get<ChunkBytes>(c.fields[0]).bytes;
        XFile sync(body.data(), body.size());
        client.ReceiveSyncMessage(sync, 2);
      }
    }
  }
  EXPECT_EQ(answered, 3000u);
  EXPECT_EQ(told, 3000u);
  EXPECT_TRUE(server->GetClientsToDisconnect().empty());
  log.Reset();
  server->RemoveClient(74, "test");
  context.reset();
  EXPECT_EQ(CountLogged(" shader pairs ("), 0u);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

double gMirrorNow = 50.0;
double MirrorClock() { return gMirrorNow; }

TEST_F(ServerServeTest, AnEditedImageReachesTheClientThatHoldsItAndIsListedToTheOther)
{
  server->SetClock(&MirrorClock);
  auto holder = server->CreateClientContext(80, "Edit");
  auto other = server->CreateClientContext(81, "View");
  AssetPtr image = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Grass.png");
  ASSERT_TRUE(image);
  AssetPtr script = Assets::Get().GetAssetByPath(Plexa() + "/Docs/apiEmmyKelvane.lua");
  ASSERT_TRUE(script);

  // Requests: a plexa image is queued first; a script is refused with one line in 5 s.
  holder->OnAssetRequested(image->mId);
  EXPECT_TRUE(holder->HoldsAsset(image));
  EXPECT_FALSE(other->HoldsAsset(image));
  log.Reset();
  other->OnAssetRequested(script->mId);
  other->OnAssetRequested(Guid::Generate());
  EXPECT_EQ(CountLogged("which is not a plexa asset it can get"), 1u);
  EXPECT_FALSE(other->GetAssetSync().IsQueuedOrSending(script));

  // The edit: queued at the front for the holder, listed to the other.
  holder->GetAssetSync().mPrioritySendQueue.clear();
  holder->GetAssetSync().mSendQueue.clear();
  holder->GetAssetSync().mSent[image->mId] = {};
  std::ofstream(image->mFilePath, std::ios::binary | std::ios::app) << "edit";
  server->OnPlexaFileChange({FilePath(image->mFilePath), FilePath(Plexa()), FileSystemWatcher::ChangeKind::Modified});
  server->UpdateAssetMirror();
  EXPECT_TRUE(server->GetPendingChangedPlexaFiles().empty());
  ASSERT_EQ(holder->GetAssetSync().mPrioritySendQueue.size(), 1u);
  EXPECT_EQ(holder->GetAssetSync().mPrioritySendQueue[0], image);
  EXPECT_FALSE(other->GetAssetSync().IsQueuedOrSending(image));
  ASSERT_EQ(other->GetAssetSync().mCatalogueEntries.size(), 1u);
  EXPECT_EQ(other->GetAssetSync().mCatalogueEntries[0].mRelPath, "Assets/Images/Grass.png");
  EXPECT_TRUE(Logged("asset mirror: plexa asset 'Assets/Images/Grass.png' synced to 1 client(s), listed to 1"));

  // A script's sync priority mark makes it wanted: the next edit goes to both.
  EXPECT_FALSE(server->IsAssetWantedByClients(image));
  server->SetAssetSyncPriority({image}, 3);
  EXPECT_TRUE(server->IsAssetWantedByClients(image));
  server->OnPlexaFileChange({FilePath(image->mFilePath), FilePath(Plexa()), FileSystemWatcher::ChangeKind::Modified});
  server->UpdateAssetMirror();
  EXPECT_TRUE(other->GetAssetSync().IsQueuedOrSending(image));
  EXPECT_TRUE(Logged("asset mirror: plexa asset 'Assets/Images/Grass.png' synced to 2 client(s), listed to 0"));
  server->SetAssetSyncPriority({image}, 0);

  // A file the database has not registered waits 10 s, then is dropped; with no client
  // nothing waits.
  const std::string unregistered = Plexa() + "/Assets/Late.png";
  std::ofstream(unregistered) << "x";
  server->OnPlexaFileChange({FilePath(unregistered), FilePath(Plexa()), FileSystemWatcher::ChangeKind::Added});
  server->UpdateAssetMirror();
  EXPECT_EQ(server->GetPendingChangedPlexaFiles().size(), 1u);
  gMirrorNow += 10.5;
  server->UpdateAssetMirror();
  EXPECT_TRUE(server->GetPendingChangedPlexaFiles().empty());
  server->OnPlexaFileChange({FilePath(unregistered), FilePath(Plexa()), FileSystemWatcher::ChangeKind::Added});
  server->RemoveClient(80, "test");
  server->RemoveClient(81, "test");
  server->UpdateAssetMirror();
  EXPECT_TRUE(server->GetPendingChangedPlexaFiles().empty());
}

TEST_F(ServerServeTest, AScriptMetadataUpdateWaitsUntilEveryClientHasItsDependencies)
{
  auto first = server->CreateClientContext(95, "Edit");
  auto second = server->CreateClientContext(96, "Edit");
  AssetPtr script = Assets::Get().GetAssetByPath(Plexa() + "/Scripts/Components/Spinner.lua");
  AssetPtr image = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Grass.png");
  ASSERT_TRUE(script && image);
  AssetLink link("Image");
  link.mId = image->mId;
  script->mSidecar.mMetadata.Set(link, KETYPE_AssetLink);
  server->QueueScriptMetadataUpdate(script->mFilePath);
  ASSERT_EQ(server->GetPendingMetadataUpdateCount(), 1u);
  server->UpdatePendingScriptMetadataUpdates();
  // Both clients get the dependency at the front of their transfer; the update waits.
  EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 1u);
  for (auto* context : {first.get(), second.get()}) {
    ASSERT_EQ(context->GetAssetSync().mPrioritySendQueue.size(), 1u);
    EXPECT_EQ(context->GetAssetSync().mPrioritySendQueue[0], image);
  }
  first->GetAssetSync().mRegisteredByPeer[image->mId] = true;
  server->UpdatePendingScriptMetadataUpdates();
  EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 1u) << "one client still lacks it";
  second->GetAssetSync().mRegisteredByPeer[image->mId] = true;
  server->UpdatePendingScriptMetadataUpdates();
  EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 0u);
  EXPECT_EQ(server->GetChangedScriptsForServer().size(), 1u);
}

TEST_F(ServerServeTest, AnUploadedAssetGoesToEveryOtherClient)
{
  auto from = server->CreateClientContext(90, "Edit");
  auto a = server->CreateClientContext(91, "Edit");
  auto b = server->CreateClientContext(92, "Edit");
  AssetPtr image = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Sky.png");
  ASSERT_TRUE(image);
  server->OnAssetSyncedIn(image, 90);
  EXPECT_FALSE(from->GetAssetSync().IsQueuedOrSending(image));
  EXPECT_TRUE(a->GetAssetSync().IsQueuedOrSending(image));
  EXPECT_TRUE(b->GetAssetSync().IsQueuedOrSending(image));
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST_F(ServerServeTest, UIFileUploadsNeedDevDebugAndStayInTheAppDataUIFolder)
{
  struct Case {
    const char* name;
    const char* permission;
    const char* path;
    bool written;
  };
  const Case cases[] = {
    {"developer", "DevDebug", "UI/Panel.lua", true},
    {"editor", "Edit", "UI/EditorPanel.lua", false},
    {"system scripts", "DevDebug", "ScriptSys/errorHandler.lua", false},
    {"out of UI", "DevDebug", "UI/../ScriptSys/x.lua", false},
    {"not a script", "DevDebug", "UI/Panel.txt", false},
    {"absolute", "DevDebug", "/UI/Panel2.lua", false},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = server->CreateClientContext(++id, c.permission);
    log.Reset();
    AssetSidecar sidecar;
    sidecar.mId = Guid::Generate();
    sidecar.mType = KETYPE_LuaFile;
    XFile in;
    in.WriteU16(UIBufferChunk::NewUIFiles);
    in.WriteU32(1);
    sidecar.Save(in);
    in.WriteString(c.path);
    in.WriteString("return {}");
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    const std::string target = root + "/" + c.path;
    EXPECT_EQ(fs::exists(target), c.written);
    EXPECT_EQ(changed, c.written);
    if (c.written) {
      EXPECT_EQ(ReadAll(target), "return {}");
      AssetSidecar stored;
      EXPECT_TRUE(stored.ReadFile(target + ".qva"));
      EXPECT_EQ(stored.mId, sidecar.mId);
    } else {
      EXPECT_TRUE(Logged("client " + std::to_string(id))) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(root + "/ScriptSys"));
}

// A developer client that sends the same UI file again (a timer re-sending its window)
// changes nothing, so the server's Lua is not reset for it; new text is a change.
TEST_F(ServerServeTest, AUIFileSentAgainUnchangedIsNoChange)
{
  auto context = server->CreateClientContext(140, "DevDebug");
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mType = KETYPE_LuaFile;
  auto send = [&](const AssetSidecar& record, const char* text) {
    XFile in;
    in.WriteU16(UIBufferChunk::NewUIFiles);
    in.WriteU32(1);
    record.Save(in);
    in.WriteString("UI/Repeat.lua");
    in.WriteString(text);
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    return changed;
  };
  EXPECT_TRUE(send(sidecar, "return {}"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send(sidecar, "return {}")) << i;
  EXPECT_TRUE(send(sidecar, "return { 1 }"));
  EXPECT_FALSE(send(sidecar, "return { 1 }"));
}

// The server keeps a received sidecar in its own form: its asset source writes it as XML
// and fills in the file's name. The same bytes sent again are still no change.
TEST_F(ServerServeTest, AUIFileSentAgainUnchangedIsNoChangeWhateverFormTheSidecarTakesOnDisk)
{
  fs::create_directories(root + "/UI");
  ASSERT_TRUE(Assets::Get().AddSource(root + "/UI", "UI Files", false, true, true, false));
  auto context = server->CreateClientContext(141, "DevDebug");
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mType = KETYPE_LuaFile;
  sidecar.mName = "Repeat";
  auto send = [&] {
    XFile in;
    in.WriteU16(UIBufferChunk::NewUIFiles);
    in.WriteU32(1);
    sidecar.Save(in);
    in.WriteString("UI/Repeat.lua");
    in.WriteString("return {}");
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    return changed;
  };
  EXPECT_TRUE(send());
  SidecarWriter::Get().Flush();
  const std::string stored = ReadAll(root + "/UI/Repeat.lua.qva");
  XFile binary;
  sidecar.Save(binary);
  ASSERT_NE(stored, binary.data) << "the source keeps its own form";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send()) << i;
  EXPECT_EQ(ReadAll(root + "/UI/Repeat.lua.qva"), stored);
  // Another field is a change.
  sidecar.mName = "Renamed";
  EXPECT_TRUE(send());
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST_F(ServerServeTest, AClientsConnectPostsTheHeartbeatAtOnceWithoutAFrame)
{
  TestHttpServer http(200);
  PlatformConfig config;
  config.heartbeatUrl = http.Url("/hb");
  config.heartbeatPeriod = 0.0; // only client changes post
  server->InitPlatform(config);
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  LoopbackClient client(server->GetUIStreamPort());
  ASSERT_TRUE(client.Join(1));
  // No frame hook runs: the connect itself posts.
  ASSERT_TRUE(http.WaitForRequests(1));
  EXPECT_EQ(TestHttpServer::Body(http.Requests()[0]), "{\"connected_clients\": 1}");
}

TEST_F(ServerServeTest, LoopbackClientsAreServedHelloThenScriptsAndSurviveHostileChunks)
{
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  LoopbackClient first(server->GetUIStreamPort());
  LoopbackClient second(server->GetUIStreamPort());
  ASSERT_TRUE(first.Join(1));
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };
  ASSERT_TRUE(frames([&] { return first.Count() >= 1; }));
  ASSERT_TRUE(second.Join(2)); // joins while the first is served
  ASSERT_TRUE(frames([&] { return second.Count() >= 1; }));

  for (LoopbackClient* client : {&first, &second}) {
    std::lock_guard guard(client->lock);
    XFile m(client->received[0].data(), client->received[0].size());
    const std::vector<Chunk> chunks = Decode(m);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].type, UIBufferChunk::Hello);
    EXPECT_EQ(std::get<uint64_t>(chunks[0].fields[0]), client->stream.GetClientId());
    EXPECT_EQ(chunks[1].type, UIBufferChunk::LuaScripts);
    EXPECT_GT(std::get<uint32_t>(chunks[1].fields[1]), 0u);
  }

  // Hostile chunks from the first client: each refused with a line naming it; then both
  // still get answers (a scripts request is answered with the scripts).
  const uint64_t id = first.stream.GetClientId();
  auto chunkOf = [](uint16_t type, std::string body) { return std::string(reinterpret_cast<char*>(&type), 2) + body; };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  struct Hostile {
    const char* name;
    std::string chunks;
    std::string line;
  };
  const Hostile table[] = {
    {"permission grab", chunkOf(UIBufferChunk::ClientPermission, u16(2)), "asked for permission 2"},
    {"escaping upload", chunkOf(UIBufferChunk::LuaScripts, u32(1) + str("../../evil.lua") + str("x")),
     "sent the path '../../evil.lua'"},
    {"server-bound chunk", chunkOf(UIBufferChunk::NetworkThrottlingNow, ""), "Unrecognized buffer chunk"},
    {"forged count", chunkOf(UIBufferChunk::LuaScripts, u32(0x7FFFFFFF)), "ends in chunk LuaScripts"},
    {"remote Lua as Edit", chunkOf(UIBufferChunk::RunLuaOverNetwork, str("os.exit()") + std::string(8, '\0')),
     "without DevDebug"},
  };
  uint32_t index = 0;
  for (const Hostile& h : table) {
    SCOPED_TRACE(h.name);
    log.Reset();
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index++);
    m.data += h.chunks;
    ASSERT_TRUE(first.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m));
    ASSERT_TRUE(frames([&] { return Logged(h.line); }));
    EXPECT_TRUE(Logged(std::to_string(id))) << h.name;
  }
  EXPECT_FALSE(fs::exists(root + "/evil.lua"));
  EXPECT_FALSE(fs::exists(root + "/Sdk/evil.lua"));
  EXPECT_EQ(server->GetClientContext(id)->GetPermission(), ClientPermission::Edit);
  for (LoopbackClient* client : {&first, &second}) {
    const size_t before = client->Count();
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, client == &first ? index : 0);
    m.data += chunkOf(UIBufferChunk::LuaScriptsRequest, "");
    ASSERT_TRUE(client->stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m));
    EXPECT_TRUE(frames([&] { return client->Count() > before; }));
  }
  EXPECT_EQ(server->GetClientCount(), 2u);
  first.stream.Close();
  second.stream.Close();
}

// Everything a hostile crowd can do at once to the join path: 32 handshakes that never
// acknowledge, 16 silent sockets opened again as soon as they are dropped, four forged
// tickets whose checks hang at the platform and a joined client that floods resync
// requests. A well-behaved client still joins, is served and gets its answers.
TEST_F(ServerServeTest, AClientIsServedThroughStalledSocketsForgedTicketsAndAResyncFlood)
{
  const network::PlexaEndpoints saved = network::PlexaManager::Instance().GetEndpoints();
  auto http = std::make_unique<TestHttpServer>([](const std::string& request) {
    TestHttpServer::Reply r;
    const bool forged = request.find("connectionTicket=forged") != std::string::npos;
    r.body = forged ? R"({"result":0,"error":"forged"})" : R"({"result":1,"presenceId":"p-1"})";
    if (forged) r.stallMs = 60000;
    return r;
  });
  network::PlexaEndpoints endpoints;
  endpoints.managerUrl = http->Url("/mgr/");
  endpoints.ticketTotalTimeoutMs = 120000;
  network::PlexaManager::Instance().SetEndpoints(endpoints);
  struct Restore {
    std::unique_ptr<TestHttpServer>& http;
    network::PlexaEndpoints saved;
    ~Restore()
    {
      http.reset();
      network::PlexaManager::Instance().SetEndpoints(saved);
    }
  } restore{http, saved};
  auto forgedRequests = [&] {
    size_t n = 0;
    for (const auto& r : http->Requests()) n += r.find("connectionTicket=forged") != std::string::npos;
    return n;
  };

  shell.checkTickets = true;
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  const uint16_t port = server->GetUIStreamPort();
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };

  // The flooder joins first, as any client may.
  LoopbackClient flooder(port, "T");
  ASSERT_TRUE(flooder.Join(40));
  ASSERT_TRUE(frames([&] { return flooder.Count() >= 1; }));
  const uint64_t flooderId = flooder.stream.GetClientId();

  std::vector<std::unique_ptr<tcptest::RawPeer>> stalled;
  for (uint64_t i = 0; i < 32; ++i) {
    stalled.push_back(std::make_unique<tcptest::RawPeer>(port));
    tcptest::ScriptedClient script(Guid(100 + i, 1), "scene-stream", 97, "T");
    stalled.back()->Send(script.Handshake());
  }
  std::vector<std::unique_ptr<tcptest::RawPeer>> forged;
  for (uint64_t i = 0; i < 4; ++i) {
    forged.push_back(std::make_unique<tcptest::RawPeer>(port));
    tcptest::ScriptedClient script(Guid(200 + i, 2), "scene-stream", 97, "forged");
    forged.back()->Send(script.Handshake());
  }
  ASSERT_TRUE(frames([&] { return forgedRequests() == 4; }));
  // The stalled ones wait for their acknowledgment once their tickets are checked: until
  // then none of them may make way, and on a loaded machine the silent ones and the good
  // client below would find the half-open room full.
  ASSERT_TRUE(frames([&] {
    bool answered = true;
    for (auto& peer : stalled) {
      if (peer->Received().empty()) peer->ReadSome(0.001);
      answered = answered && !peer->Received().empty();
    }
    return answered;
  }));
  // Then the silent ones: a socket whose handshake the server has not read yet looks
  // silent too, and the stalest silent one makes room for a newcomer.
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread reopener([&] {
    std::vector<std::unique_ptr<tcptest::RawPeer>> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<tcptest::RawPeer>(port));
    while (!stop.load()) {
      for (auto& peer : silent) {
        pollfd p{peer->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          peer = std::make_unique<tcptest::RawPeer>(port);
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join()
    {
      stop = true;
      thread.join();
    }
  } join{stop, reopener};

  // The flood: a thousand resync requests in a burst, then more on every frame.
  uint32_t index = 1;
  auto resync = [&] {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index++);
    const uint16_t type = UIBufferChunk::SceneResyncRequest;
    m.data += std::string(reinterpret_cast<const char*>(&type), 2);
    return flooder.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m);
  };
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(resync());

  LoopbackClient good(port, "T");
  std::thread joining([&] { EXPECT_TRUE(good.Join(41)); });
  EXPECT_TRUE(frames([&] {
    resync();
    return good.Count() >= 1;
  }));
  joining.join();
  // Served: the Hello came, and a request is answered.
  const size_t before = good.Count();
  XFile m;
  BeginUIMessage(m);
  StampMessageIndex(m, 0);
  const uint16_t request = UIBufferChunk::LuaScriptsRequest;
  m.data += std::string(reinterpret_cast<const char*>(&request), 2);
  ASSERT_TRUE(good.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m));
  EXPECT_TRUE(frames([&] {
    resync();
    return good.Count() > before;
  }));

  // The forged checks still wait and got nothing; the flood was folded.
  for (auto& f : forged) {
    f->ReadSome(0.01);
    EXPECT_TRUE(f->Received().empty());
  }
  EXPECT_EQ(server->GetClientCount(), 2u);
  const std::shared_ptr<ClientContext> flooderContext = server->GetClientContext(flooderId);
  ASSERT_TRUE(flooderContext);
  EXPECT_LE(flooderContext->mResyncPending, 1);
  good.stream.Close();
  flooder.stream.Close();
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// What a client may leave on the disk is counted for the client, not for its connection:
// a reconnect (a new session, so a new client id) goes on from what the last one used.
TEST_F(ServerServeTest, UploadQuotasFollowTheClientAcrossReconnects)
{
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  const uint16_t port = server->GetUIStreamPort();
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };
  auto send = [](LoopbackClient& c, uint32_t index, const XFile& chunks) {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index);
    m.data += chunks.data;
    return c.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m);
  };
  auto script = [](const std::string& path, size_t size) {
    XFile f;
    f.WriteU16(UIBufferChunk::LuaScripts);
    f.WriteU32(1);
    f.WriteString(path);
    f.WriteString("--" + std::string(size - 2, 'q'));
    return f;
  };
  // Drops of a view-only client: an image each, announced, sent and completed.
  uint32_t dropped = 0;
  auto drops = [&](uint32_t count) {
    XFile sync;
    sync.WriteU16(AssetSync::kVersion);
    sync.WriteU64(1);
    sync.WriteU64(0);
    for (uint32_t i = 0; i < count; ++i) {
      AssetSidecar sidecar;
      sidecar.mId = Guid::Generate();
      sync.WriteU8(AssetSync::Announce);
      sidecar.Save(sync);
      sync.WriteString(".dropped-assets/drop" + std::to_string(dropped++) + ".png");
      sync.WriteString("Plexa-Client");
      sync.WriteU32(1);
      sync.WriteU64(1);
      sync.WriteU8(0);
      sync.WriteU8(AssetSync::Chunk);
      sidecar.mId.Save(sync);
      sync.WriteString("p");
      sync.WriteU8(AssetSync::Complete);
      sidecar.mId.Save(sync);
    }
    XFile f;
    f.WriteU16(UIBufferChunk::AssetSync);
    f.WriteBytes(sync.data);
    return f;
  };
  auto droppedFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Plexa() + "/.dropped-assets", ec))
      n += e.path().extension() == ".png";
    return n;
  };
  auto session = [&](uint64_t sessionId, const std::function<void(LoopbackClient&)>& body) {
    LoopbackClient c(port);
    ASSERT_TRUE(c.Join(sessionId));
    ASSERT_TRUE(frames([&] { return server->GetClientContext(c.stream.GetClientId()) != nullptr; }));
    body(c);
    c.stream.Close();
    ASSERT_TRUE(frames([&] { return server->GetClientCount() == 0; }));
  };

  // An editor with a 1 MiB quota: 700 KB, then after a reconnect 700 KB more is refused
  // and a small file still fits.
  shell.commandLine = CommandLine("-client-upload-quota-mb 1", "KelvaneStudio");
  session(1, [&](LoopbackClient& c) {
    ASSERT_TRUE(send(c, 0, script("Scripts/Quota1.lua", 700000)));
    EXPECT_TRUE(frames([&] { return fs::exists(Plexa() + "/Scripts/Quota1.lua"); }));
  });
  session(2, [&](LoopbackClient& c) {
    log.Reset();
    ASSERT_TRUE(send(c, 0, script("Scripts/Quota2.lua", 700000)));
    EXPECT_TRUE(frames([&] { return Logged("sent 'Scripts/Quota2.lua' (700000 bytes), over its upload quota"); }));
    ASSERT_TRUE(send(c, 1, script("Scripts/Small.lua", 1000)));
    EXPECT_TRUE(frames([&] { return fs::exists(Plexa() + "/Scripts/Small.lua"); }));
  });
  EXPECT_FALSE(fs::exists(Plexa() + "/Scripts/Quota2.lua"));

  // A view-only client's 200 drops hold across its reconnects too.
  shell.commandLine = CommandLine("-force-ui-layout View", "KelvaneStudio");
  session(3, [&](LoopbackClient& c) {
    ASSERT_TRUE(send(c, 0, drops(150)));
    EXPECT_TRUE(frames([&] { return droppedFiles() == 150; }));
  });
  session(4, [&](LoopbackClient& c) {
    ASSERT_TRUE(send(c, 0, drops(100)));
    // One message, read whole in one frame.
    EXPECT_TRUE(frames([&] { return droppedFiles() >= AssetSync::kViewOnlyDropLimit; }));
  });
  EXPECT_EQ(droppedFiles(), AssetSync::kViewOnlyDropLimit);
}

// The process's own client is the one whose session the in-process client handed over,
// joined on loopback: its uploads are the user's edits (stored past the upload quota, never
// marked, and a mark already on a script goes). A client that joins with any other session
// is marked and held to its quota as before.
TEST_F(ServerServeTest, TheOwnClientsUploadsAreTheUsersAndAnotherClientsAreMarked)
{
  shell.commandLine = CommandLine("-client-upload-quota-mb 1", "KelvaneStudio");
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };
  auto send = [](LoopbackClient& c, uint32_t index, const std::vector<std::pair<std::string, size_t>>& files) {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index);
    m.WriteU16(UIBufferChunk::LuaScripts);
    m.WriteU32(static_cast<uint32_t>(files.size()));
    for (const auto& [path, size] : files) {
      m.WriteString(path);
      m.WriteString("--" + std::string(size - 2, 'e'));
    }
    return c.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m);
  };
  Put("Scripts/Marked.lua", "return 0");
  ASSERT_TRUE(server->MarkClientScripts({"Scripts/Marked.lua"}));
  server->SpareOwnClientSession(Guid(0x73, 7));
  LoopbackClient own(server->GetUIStreamPort()), remote(server->GetUIStreamPort());
  ASSERT_TRUE(own.Join(7));
  ASSERT_TRUE(remote.Join(8));
  std::shared_ptr<ClientContext> ownContext, remoteContext;
  ASSERT_TRUE(frames([&] {
    ownContext = server->GetClientContext(own.stream.GetClientId());
    remoteContext = server->GetClientContext(remote.stream.GetClientId());
    return ownContext && remoteContext;
  }));
  EXPECT_TRUE(ownContext->mOwnClient);
  EXPECT_FALSE(remoteContext->mOwnClient);

  // Two files of 700 KB each: together past the 1 MiB a client may store.
  ASSERT_TRUE(send(own, 0, {{"Scripts/Marked.lua", 700000}}));
  EXPECT_TRUE(frames([&] { return fs::file_size(Plexa() + "/Scripts/Marked.lua") == 700000u; }));
  ASSERT_TRUE(send(own, 1, {{"Scripts/OwnNew.lua", 700000}}));
  EXPECT_TRUE(frames([&] { return fs::exists(Plexa() + "/Scripts/OwnNew.lua"); }));
  EXPECT_TRUE(server->GetClientScripts().empty());

  ASSERT_TRUE(send(remote, 0, {{"Scripts/RemoteNew.lua", 700000}}));
  EXPECT_TRUE(frames([&] { return fs::exists(Plexa() + "/Scripts/RemoteNew.lua"); }));
  log.Reset();
  ASSERT_TRUE(send(remote, 1, {{"Scripts/RemoteOver.lua", 700000}}));
  EXPECT_TRUE(frames([&] { return Logged("sent 'Scripts/RemoteOver.lua' (700000 bytes), over its upload quota"); }));
  EXPECT_FALSE(fs::exists(Plexa() + "/Scripts/RemoteOver.lua"));
  EXPECT_EQ(server->GetClientScripts(), (std::set<std::string>{"Scripts/RemoteNew.lua"}));
}

// The studio's own client sends a script's sidecar as its save of the script's metadata
// left it: the server stores the metadata as its own save (the script keeps the server's id
// and name) and sends the script's update. Anything else in such a sidecar, or a sidecar
// from another client, leaves the server's file as it is.
TEST_F(ServerServeTest, TheOwnClientsSavedScriptMetadataIsStoredAsTheServersOwnSave)
{
  const std::string spinnerPath = Plexa() + "/Scripts/Components/Spinner.lua";
  AssetPtr spinner = Assets::Get().GetAssetByPath(spinnerPath);
  ASSERT_TRUE(spinner);
  auto number = [](double value) {
    auto v = std::make_shared<AnyVar>();
    v->Set(value, KETYPE_double);
    return v;
  };
  // A sidecar as the client's copy holds it: the client's own id and name.
  auto sidecarText = [&](const std::shared_ptr<scene::VarTable>& table) {
    AssetSidecar sidecar;
    sidecar.mId = Guid::Generate();
    sidecar.mName = "client copy";
    sidecar.mFile = "Spinner.lua";
    sidecar.mType = KETYPE_LuaFile;
    sidecar.mMetadata = scene::MakeVar(table);
    std::string text;
    EXPECT_TRUE(sidecar.BuildXMLText(text));
    return text;
  };
  auto saved = std::make_shared<scene::VarTable>();
  saved->SetVar("speed", number(90));
  auto inner = std::make_shared<scene::VarTable>();
  inner->SetVar("x", number(2.5));
  saved->SetVar("offset", std::make_shared<AnyVar>(scene::MakeVar(inner)));
  auto matrix = std::make_shared<scene::VarTable>();
  auto pose = std::make_shared<AnyVar>();
  ASSERT_TRUE(pose->CreateDefault(KETYPE_Mat4));
  matrix->SetVar("pose", pose);
  auto mixed = std::make_shared<scene::VarList>(*number(1));
  auto word = std::make_shared<AnyVar>();
  word->Set(std::string("two"), KETYPE_string);
  mixed->mItems = {number(1), word};
  auto badList = std::make_shared<scene::VarTable>();
  badList->SetVar("list", std::make_shared<AnyVar>(scene::MakeVar(mixed)));

  struct Case {
    const char* name;
    bool own;
    std::string path;
    std::string text;
    const char* refusal; // the line's end, or none when stored
  };
  const Case cases[] = {
    {"another client's", false, "Scripts/Components/Spinner.lua.qva", sidecarText(saved), "a sidecar (refused)"},
    {"not a script's", true, "Assets/Images/Grass.png.qva", sidecarText(saved),
     "not the sidecar of a script of the plexa (refused)"},
    {"not a sidecar", true, "Scripts/Components/Spinner.lua.qva", "<kelvane><id>", "not a sidecar (refused)"},
    {"a value no save takes", true, "Scripts/Components/Spinner.lua.qva", sidecarText(matrix),
     "holding values that cannot be read here (refused)"},
    {"a list of mixed items", true, "Scripts/Components/Spinner.lua.qva", sidecarText(badList),
     "List items must match their template type. (refused)"},
    {"the own client's", true, "Scripts/Components/Spinner.lua.qva", sidecarText(saved), nullptr},
  };
  const Guid id = spinner->mId;
  const std::string name = spinner->mName;
  uint64_t clientId = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadAll(spinnerPath + ".qva");
    auto context = server->CreateClientContext(++clientId, "Edit");
    context->mOwnClient = c.own;
    log.Reset();
    XFile in;
    in.WriteU16(UIBufferChunk::LuaScripts);
    in.WriteU32(1);
    in.WriteString(c.path);
    in.WriteString(c.text);
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context->ReceiveMessage(in, chunk, changed));
    if (c.refusal) {
      EXPECT_TRUE(Logged(c.refusal));
      EXPECT_EQ(ReadAll(spinnerPath + ".qva"), before);
      EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 0u);
      continue;
    }
    AssetSidecar stored;
    ASSERT_TRUE(stored.ReadFile(spinnerPath + ".qva"));
    EXPECT_EQ(stored.mId, id);
    EXPECT_EQ(stored.mName, name);
    std::shared_ptr<scene::VarTable> table = scene::AsVarTable(stored.mMetadata);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->Find("speed"));
    EXPECT_EQ(table->Find("speed")->GetDouble(), 90.0);
    std::shared_ptr<scene::VarTable> offset = table->Find("offset") ? scene::AsVarTable(*table->Find("offset")) : nullptr;
    ASSERT_TRUE(offset);
    EXPECT_TRUE(offset->Find("x"));
    EXPECT_EQ(server->GetPendingMetadataUpdateCount(), 1u);
  }
}

TEST_F(ServerServeTest, ThrottlingIsAnnouncedOnlyWhileTheStreamingValueIsSet)
{
  auto context = server->CreateClientContext(120, "Edit");
  XFile drain;
  context->GetMessageToSend(drain);
  for (float value : {0.0f, 1.0f, 0.0f}) {
    SCOPED_TRACE(value);
    KELog::SetValue("streamingOperatingOk", value);
    XFile m;
    const bool sent = context->GetMessageToSend(m);
    EXPECT_EQ(sent, value != 0.0f);
    if (sent) {
      const std::vector<Chunk> chunks = Decode(m);
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].type, UIBufferChunk::NetworkThrottlingNow);
    }
  }
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST_F(ServerServeTest, TheUsedSetFollowsReferencesFromATextureToItsImage)
{
  AssetPtr stone = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Stone.png");
  ASSERT_TRUE(stone);
  // A texture wrapper is always sent and names its image: the image becomes used too.
  AssetPtr texture = Assets::Get().CreateTextureForImage(stone);
  ASSERT_TRUE(texture);
  const std::set<Guid>& used = server->GetUsedAssetIds();
  EXPECT_TRUE(used.count(texture->mId));
  EXPECT_TRUE(used.count(stone->mId));
  EXPECT_FALSE(used.count(Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Grass.png")->mId));

  auto context = server->CreateClientContext(130, "Edit");
  std::vector<AssetPtr> offer, catalogue;
  context->BuildHelloOffer(offer, &catalogue);
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(offer[0], stone);
  EXPECT_EQ(catalogue.size(), 2u);

  // A script's sync mark makes an unused asset wanted: it is offered, not catalogued.
  AssetPtr grass = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Grass.png");
  server->SetAssetSyncPriority({grass}, 5);
  context->BuildHelloOffer(offer, &catalogue);
  EXPECT_EQ(offer.size(), 2u);
  EXPECT_NE(std::find(offer.begin(), offer.end(), grass), offer.end());
  EXPECT_EQ(catalogue.size(), 1u);
}

double gBrushNow = 10.0;
double BrushClock() { return gBrushNow; }

TEST_F(ServerServeTest, BrushTexturesGoWhenPresentAndPendingOnesAreGivenUpAfterTheirDeadline)
{
  server->SetClock(&BrushClock);
  const std::string common = root + "/Common";
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    fs::create_directories(common + "/Brush Textures");
    fs::copy_file(Plexa() + "/Assets/Images/Grass.png", common + "/Brush Textures/" + name);
  }
  std::ofstream(common + "/Brush Textures/notes.lua") << "-- not a texture";
  std::ofstream(common + "/Elsewhere.png") << "x";
  ASSERT_TRUE(Assets::Get().AddSource(common, "Common Assets", false, true, true, false));

  auto context = server->CreateClientContext(140, "Edit");
  const std::vector<AssetPtr> brushes = context->GetBrushTextures();
  ASSERT_EQ(brushes.size(), 3u);
  XFile drain;
  context->GetMessageToSend(drain);
  AssetSync& sync = context->GetAssetSync();

  // b arrives late, c never: a is queued at once.
  brushes[1]->mContentMissing = 1;
  brushes[2]->mContentMissing = 1;
  context->SendBrushTextures();
  context->SendBrushTextures(); // a second push lists no pending brush twice
  EXPECT_TRUE(sync.IsQueuedOrSending(brushes[0]));
  EXPECT_EQ(context->GetPendingBrushTextures().size(), 2u);

  gBrushNow += 60.0;
  brushes[1]->mContentMissing = 0;
  XFile m1;
  context->GetMessageToSend(m1);
  EXPECT_TRUE(context->HoldsAsset(brushes[1])); // queued, and maybe sent with the message
  ASSERT_EQ(context->GetPendingBrushTextures().size(), 1u);

  gBrushNow += 61.0;
  log.Reset();
  XFile m2;
  context->GetMessageToSend(m2);
  EXPECT_TRUE(context->GetPendingBrushTextures().empty());
  EXPECT_FALSE(context->HoldsAsset(brushes[2]));
  EXPECT_EQ(CountLogged("Brush textures: S3 download of 'Brush Textures/c.png' didn't finish in time, not syncing "
                        "to client 140"),
            1u);

  // All present: queued at once, nothing pending.
  auto other = server->CreateClientContext(141, "Edit");
  brushes[2]->mContentMissing = 0;
  other->SendBrushTextures();
  EXPECT_TRUE(other->GetPendingBrushTextures().empty());
  for (const AssetPtr& b : brushes) EXPECT_TRUE(other->GetAssetSync().IsQueuedOrSending(b));
}

TEST_F(ServerServeTest, DeletingAPlexaAssetRemovesItsFileAndSidecarAndNothingOutside)
{
  const std::string common = root + "/Common";
  fs::create_directories(common);
  std::ofstream(common + "/Shared.png") << "x";
  ASSERT_TRUE(Assets::Get().AddSource(common, "Common Assets", false, true, true, false));
  AssetPtr shared = Assets::Get().GetAssetByPath(common + "/Shared.png");
  ASSERT_TRUE(shared);
  // A plexa folder's namesake beside it must not pass for the plexa.
  fs::create_directories(Plexa() + "2");
  std::ofstream(Plexa() + "2/Twin.png") << "x";
  ASSERT_TRUE(Assets::Get().AddSource(Plexa() + "2", "Twin", false, true, true, false));
  AssetPtr twin = Assets::Get().GetAssetByPath(Plexa() + "2/Twin.png");
  ASSERT_TRUE(twin);

  AssetPtr grass = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Grass.png");
  AssetPtr sky = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Sky.png");
  AssetPtr stone = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Stone.png");
  ASSERT_TRUE(grass && sky && stone);
  fs::remove(sky->mFilePath + ".qva");
  fs::remove(stone->mFilePath);
  struct Case {
    const char* name;
    AssetPtr asset;
    bool deleted;
    std::string line;
  };
  const Case cases[] = {
    {"with its sidecar", grass, true, "Server::DeletePlexaAsset - deleting: " + grass->mFilePath},
    {"without a sidecar", sky, true, "Server::DeletePlexaAsset - deleting: "},
    {"file already gone", stone, false, "DeletePlexaAsset: file not found: " + stone->mFilePath},
    {"common assets", shared, false, "DeletePlexaAsset: asset is not in the plexa folder: " + shared->mFilePath},
    {"folder namesake", twin, false, "DeletePlexaAsset: asset is not in the plexa folder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    const bool existed = fs::exists(c.asset->mFilePath);
    EXPECT_EQ(server->DeletePlexaAsset(c.asset), c.deleted);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(fs::exists(c.asset->mFilePath), existed && !c.deleted);
    if (c.deleted) {
      EXPECT_FALSE(fs::exists(c.asset->mFilePath + ".qva"));
      EXPECT_TRUE(c.asset->IsDeleted());
    }
  }
  EXPECT_FALSE(server->DeletePlexaAsset(nullptr));
}

TEST_F(ServerServeTest, ANotedThumbnailIsWatchedForEveryClient)
{
  auto a = server->CreateClientContext(150, "Edit");
  auto b = server->CreateClientContext(151, "View");
  const Guid id = Guid::Generate();
  server->NoteAssetForClients(id);
  server->NoteAssetForClients(Guid());
  for (auto* context : {a.get(), b.get()}) {
    ASSERT_EQ(context->GetAssetSync().mThumbnailWatches.size(), 1u);
    EXPECT_TRUE(context->GetAssetSync().mThumbnailWatches.count(id));
  }
}

TEST_F(ServerServeTest, RequestsForTheClientGoOutOnceInTheirOrder)
{
  auto context = server->CreateClientContext(160, "DevDebug");
  XFile drain;
  context->GetMessageToSend(drain);

  RemoteLuaRun run;
  run.code = "return 1";
  run.requestId = 77;
  run.clientId = 160;
  run.results = {"1"};
  context->AddRunLuaResult(run);
  context->AddServerLuaErrors({"first"});
  context->AddServerLuaErrors({});
  context->RequestClientLuaErrors();
  context->RequestRunLuaOnClient("print('hi')");
  ScreenshotRequest shot;
  shot.maxWidth = 640;
  shot.maxHeight = 480;
  shot.useCurrentView = 1;
  shot.targetObjectId = Guid(1, 2);
  shot.targetDistance = 3.5f;
  context->RequestScreenshot(shot);
  const Guid window = Guid::Generate();
  for (size_t i = 0; i < kMaxQueuedRpcs; ++i) ASSERT_TRUE(context->QueueOutgoingRpc({window, "Refresh", "args"}));
  log.Reset();
  EXPECT_FALSE(context->QueueOutgoingRpc({window, "OneTooMany", ""}));
  EXPECT_TRUE(Logged("client 160 has 1024 window calls queued, 'OneTooMany' dropped"));

  XFile m;
  ASSERT_TRUE(context->GetMessageToSend(m));
  const std::vector<Chunk> chunks = Decode(m);
  ASSERT_EQ(chunks.size(), 6u + kMaxQueuedRpcs);
  const std::vector<uint16_t> head = {chunks[0].type, chunks[1].type, chunks[2].type,
                                      chunks[3].type, chunks[4].type, chunks[5].type};
  EXPECT_EQ(head, (std::vector<uint16_t>{UIBufferChunk::RunLuaOverNetworkResult,
                                         UIBufferChunk::GetLuaErrorsOverNetworkResult,
                                         UIBufferChunk::GetLuaErrorsOverNetworkResult,
                                         UIBufferChunk::GetLuaErrorsFromClientRequest,
                                         UIBufferChunk::RunLuaOnClientFromServer, UIBufferChunk::MCPScreenshotRequest}));
  const ChunkFields& result = chunks[0].fields;
  EXPECT_EQ(std::get<uint32_t>(result[0]), 1u);
  EXPECT_EQ(std::get<std::string>(result[1]), "return 1");
  EXPECT_EQ(std::get<uint64_t>(result[2]), 77u);
  EXPECT_EQ(std::get<uint64_t>(result[3]), 160u);
  EXPECT_EQ(std::get<std::vector<std::string>>(result[4]), std::vector<std::string>{"1"});
  EXPECT_EQ(std::get<std::vector<std::string>>(chunks[1].fields[0]), std::vector<std::string>{"first"});
  EXPECT_TRUE(std::get<std::vector<std::string>>(chunks[2].fields[0]).empty());
  EXPECT_EQ(std::get<std::string>(chunks[4].fields[0]), "print('hi')");
  const ChunkFields& request = chunks[5].fields;
  EXPECT_EQ(std::get<uint32_t>(request[0]), 640u);
  EXPECT_EQ(std::get<uint8_t>(request[3]), 1u); // use current view
  EXPECT_EQ(std::get<Guid>(request[11]), Guid(1, 2));
  EXPECT_EQ(std::get<float>(request[12]), 3.5f);
  for (size_t i = 6; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].type, UIBufferChunk::PUIRpc);
    EXPECT_EQ(std::get<Guid>(chunks[i].fields[0]), window);
  }

  // Sent once: nothing is due afterwards.
  XFile next;
  EXPECT_FALSE(context->GetMessageToSend(next));
  EXPECT_EQ(context->GetQueuedRpcCount(), 0u);
}

TEST_F(ServerServeTest, WindowChunksFromAClientAreCheckedAndCountedUnderBoundedNames)
{
  auto context = server->CreateClientContext(170, "Edit");
  XFile drain;
  context->GetMessageToSend(drain);

  // Calls: the statistic names stay bounded; without an open server Lua state no twin can
  // answer and the calls are let go.
  XFile calls;
  for (size_t i = 0; i < kMaxRpcStatNames + 10; ++i) {
    calls.WriteU16(UIBufferChunk::PUIRpc);
    Guid::Generate().Save(calls);
    calls.WriteString("Fn" + std::to_string(i));
    calls.WriteBytes(std::string(3, 'a'));
  }
  calls.WriteU16(UIBufferChunk::PUIRpc);
  Guid().Save(calls);
  calls.WriteString(std::string(300, 'L'));
  calls.WriteBytes(std::string());
  uint16_t chunk = 0;
  bool changed = false;
  ASSERT_TRUE(context->ReceiveMessage(calls, chunk, changed));
  KELog::PublishFrameValues(1.0);
  size_t names = 0;
  bool other = false;
  for (const auto& [name, value] : KELog::GetValues("UIStream/Server/Chunk/PUIRpc/")) {
    if (name == "UIStream/Server/Chunk/PUIRpc/Data Size Recv per Sec") continue; // the chunk's own total
    ++names;
    other |= name == "UIStream/Server/Chunk/PUIRpc/(other)/Data Size Recv per Sec";
  }
  EXPECT_EQ(names, kMaxRpcStatNames + 1);
  EXPECT_TRUE(other);
  XFile resync;
  EXPECT_FALSE(context->GetMessageToSend(resync));

  // Opens: only a script asset that declares windows is taken.
  Put("UI/Panel.lua", "return {}");
  Put("UI/Plain.lua", "return {}");
  AssetPtr panel = Assets::Get().UpdateAssetAtPath(Plexa() + "/UI/Panel.lua", 1, std::string(), Guid(), false);
  AssetPtr plain = Assets::Get().UpdateAssetAtPath(Plexa() + "/UI/Plain.lua", 1, std::string(), Guid(), false);
  AssetPtr image = Assets::Get().GetAssetByPath(Plexa() + "/Assets/Images/Sky.png");
  ASSERT_TRUE(panel && plain && image);
  panel->mSidecar.mWindows = {"Panel"};
  struct Case {
    const char* name;
    Guid id;
    bool refused;
  };
  const Case cases[] = {
    {"window script", panel->mId, false},
    {"script without windows", plain->mId, true},
    {"image", image->mId, true},
    {"unknown", Guid::Generate(), true},
    {"zero", Guid(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    XFile in;
    in.WriteU16(UIBufferChunk::PUIWindowOpen);
    Guid::Generate().Save(in);
    AssetLink link("LuaFile");
    link.mId = c.id;
    link.Save(in);
    ASSERT_TRUE(context->ReceiveMessage(in, chunk, changed));
    EXPECT_EQ(Logged("client 170 asked for a server window of " + c.id.ToString()), c.refused);
  }
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// A View client's upload is refused by its type before its body is read: the body is
// walked, not copied into fields, refused with its line, and the chunk behind it is read;
// a 14 MiB body of seven million empty files, past the entry budget, and a body cut short
// end the message as a short body does.
TEST_F(ServerServeTest, AViewClientsUploadIsRefusedBeforeItsBodyIsRead)
{
  shell.commandLine = CommandLine("-force-ui-layout View", "KelvaneStudio");
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  LoopbackClient client(server->GetUIStreamPort());
  ASSERT_TRUE(client.Join(1));
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };
  ASSERT_TRUE(frames([&] { return client.Count() >= 1; }));
  const uint64_t id = client.stream.GetClientId();
  ASSERT_EQ(server->GetClientContext(id)->GetPermission(), ClientPermission::View);

  const std::string refusal = "client " + std::to_string(id) + " may not edit the plexa (refused)";
  struct Case {
    const char* what;
    uint32_t files;
    size_t cut; // bytes left off the upload's end
    const char* after;
  };
  const Case cases[] = {
    {"within the budget", 60000, 0, "asked for permission 1 above 0"},
    {"past the budget", 7u << 20, 0, "ends in chunk LuaScripts"},
    {"cut short", 1000, 1, "ends in chunk LuaScripts"},
    {"within the budget again", 1000, 0, "asked for permission 1 above 0"},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Reset();
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index++);
    m.WriteU16(UIBufferChunk::LuaScripts);
    m.WriteU32(c.files);
    m.data.append(size_t{c.files} * 2 - c.cut, '\0');
    if (c.cut == 0) {
      m.WriteU16(UIBufferChunk::ClientPermission);
      m.WriteU16(1);
    }
    ASSERT_TRUE(client.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, m));
    ASSERT_TRUE(frames([&] { return Logged(c.after); }));
    EXPECT_EQ(Logged(refusal), c.cut == 0 && c.files <= kMaxChunkEntries);
  }
  EXPECT_EQ(server->GetClientCount(), 1u);
  client.stream.Close();
}

// The voxel stream asks the server what one of its clients may do: the permission of the
// UI context with the same client id (one session, one id on both streams), none for an
// id without a context, and nothing once the server is gone.
TEST_F(ServerServeTest, VoxelStreamClientsActWithTheirUIContextsPermission)
{
  shell.commandLine = CommandLine("-force-ui-layout View", "KelvaneStudio");
  server->InitNetwork();
  LoopbackClient client(server->GetUIStreamPort());
  ASSERT_TRUE(client.Join(1));
  ASSERT_TRUE(LoopbackClient::WaitFor([&] {
    server->EarlyUpdate();
    server->LateUpdate();
    return client.Count() >= 1;
  }));
  const uint64_t id = client.stream.GetClientId();
  kmstreaming::_KmStreaming& voxel = kmstreaming::KmGetStreaming();
  EXPECT_EQ(voxel.ClientPermissionOf(id), int32_t(ClientPermission::View));
  EXPECT_EQ(voxel.ClientPermissionOf(id + 1), kmstreaming::_KmStreaming::kNoUIContext);
  client.stream.Close();
  server.reset();
  EXPECT_EQ(voxel.ClientPermissionOf(id), kmstreaming::_KmStreaming::kNoUIContext);
}

// The assistant bridge hosted by the server: each relayed call goes to the client it
// names, only that client's answer reaches it, and a client that leaves answers a capture
// it was asked for with a failure.
TEST_F(ServerServeTest, TheBridgesRelayedCallsReachTheirClientAndOnlyItsAnswersComeBack)
{
  MCPHost host;
  double now = 20.0;
  host.now = [&] { return now; };
  host.shaderErrorLines = [] { return std::vector<std::string>{"Shader error - effect 'sky', Vertex: bad"}; };
  MCP bridge(true, host);
  std::vector<std::string> answers;
  bridge.onSend = [&](const std::string& line) { answers.push_back(line); };
  shell.mcp = &bridge;
  auto a = server->CreateClientContext(180, "Edit");
  auto b = server->CreateClientContext(181, "Edit");
  const auto sent = [](ClientContext& context) {
    std::vector<Chunk> chunks;
    XFile m;
    if (context.GetMessageToSend(m)) chunks = Decode(m);
    return chunks;
  };
  sent(*a);
  sent(*b);
  const auto call = [&](const std::string& tool, const std::string& arguments, int id) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                             "}}\n";
    bridge.OnSocketData(1, line.data(), static_cast<int32_t>(line.size()));
    bridge.CallTool(nullptr);
    server->ServeBridgeRequests(bridge);
  };
  const auto frame = [&] {
    bridge.CallTool(nullptr);
    server->ServeBridgeRequests(bridge);
  };
  const auto answer = [&](ClientContext& context, uint16_t type, const ChunkFields& fields) {
    XFile in;
    ASSERT_TRUE(WriteChunk(in, ChunkDirection::ToServer, type, fields));
    uint16_t chunk = 0;
    bool changed = false;
    EXPECT_TRUE(context.ReceiveMessage(in, chunk, changed));
  };
  const auto runResult = [](const std::string& result) {
    return ChunkFields{std::string("return 2"), uint64_t{0}, uint64_t{0}, std::vector<std::string>{result},
                       std::vector<std::string>{}, std::vector<std::string>{}};
  };
  const auto text = [&](int id) {
    return answers.empty() || answers.back().find("\"id\":" + std::to_string(id) + ",") == std::string::npos
             ? std::string("<none>")
             : answers.back();
  };

  // A run goes out to its client alone; another client's chunk 14 is ignored.
  call("run_lua_on_client", R"({"code":"return 2","client_id":180})", 1);
  const std::vector<Chunk> toA = sent(*a);
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0].type, UIBufferChunk::RunLuaOnClientFromServer);
  EXPECT_EQ(std::get<std::string>(toA[0].fields[0]), "return 2");
  EXPECT_TRUE(sent(*b).empty());
  answer(*b, UIBufferChunk::RunLuaOnClientFromServerResult, runResult("forged"));
  frame();
  EXPECT_EQ(text(1), "<none>");
  answer(*a, UIBufferChunk::RunLuaOnClientFromServerResult, runResult("2"));
  frame();
  EXPECT_NE(text(1).find(R"({\"result\":[\"2\"],\"print\":[],\"error\":[]})"), std::string::npos) << text(1);

  // Failures decided here.
  const std::string target = Guid(5, 6).ToString();
  const struct {
    const char* tool;
    std::string arguments;
    std::string error;
  } failures[] = {
    {"run_lua_on_client", R"({"code":"return 1","client_id":7})", "Error: client 7 not found"},
    {"capture_screenshot", R"({"client_id":7})", "Error: client 7 not found"},
    {"capture_screenshot", R"({"client_id":180,"target_object_id":")" + target + "\"}",
     "Error: no object with id " + target},
  };
  int id = 10;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.arguments);
    call(f.tool, f.arguments, ++id);
    EXPECT_NE(text(id).find("\"text\":\"" + f.error + "\"}"), std::string::npos) << text(id);
  }
  EXPECT_TRUE(sent(*a).empty());

  // A capture waiting on a client that leaves is answered with the failure.
  call("capture_screenshot", R"({"client_id":181})", 20);
  const std::vector<Chunk> toB = sent(*b);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].type, UIBufferChunk::MCPScreenshotRequest);
  EXPECT_EQ(std::get<uint8_t>(toB[0].fields[3]), 1u) << "the client's own view";
  server->RemoveClient(181, "test");
  EXPECT_NE(text(20).find("Error: screenshot capture failed on client 181"), std::string::npos) << text(20);

  // A picture that comes after its call timed out leaves the next call alone.
  call("capture_screenshot", R"({"client_id":180,"camera_pos_x":1})", 21);
  sent(*a);
  now += 10.0;
  frame();
  EXPECT_NE(text(21).find("Error: timeout waiting for screenshot from client 180"), std::string::npos);
  call("run_lua_on_client", R"({"code":"return 2","client_id":180})", 22);
  sent(*a);
  answer(*a, UIBufferChunk::MCPScreenshotResult, ChunkFields{uint8_t{1}, ChunkBytes{"\xff\xd8 late"}});
  frame();
  EXPECT_EQ(text(22), "<none>");
  answer(*a, UIBufferChunk::RunLuaOnClientFromServerResult, runResult("3"));
  frame();
  EXPECT_NE(text(22).find(R"(\"result\":[\"3\"])"), std::string::npos) << text(22);

  // A picture in time, and the errors of the one client left.
  call("capture_screenshot", R"({"client_id":180})", 23);
  sent(*a);
  answer(*a, UIBufferChunk::MCPScreenshotResult, ChunkFields{uint8_t{1}, ChunkBytes{"\xff\xd8\xff"}});
  EXPECT_NE(text(23).find(R"("type":"image","mimeType":"image/jpeg","data":"/9j/")"), std::string::npos) << text(23);
  call("get_lua_errors", "{}", 24);
  const std::vector<Chunk> ask = sent(*a);
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].type, UIBufferChunk::GetLuaErrorsFromClientRequest);
  answer(*a, UIBufferChunk::GetLuaErrorsFromClientResult, ChunkFields{std::vector<std::string>{"x.lua:1: e"}});
  frame();
  EXPECT_NE(text(24).find(R"({\"server_errors\":[\"Shader error - effect 'sky', Vertex: bad\"],)"
                          R"(\"client_errors\":[\"[client id:180] x.lua:1: e\"]})"),
            std::string::npos)
    << text(24);
  shell.mcp = nullptr;
}

} // namespace
} // namespace ke::studio
