// The sample's terrain as a scene object sees it, in a studio hosting both sides on GL with
// its window on the private X server: a server object whose static VoxelData holds the
// terrain file takes the terrain's entity, so the server's thumbnail capture draws it alone
// and the assistant bridge frames it. The bridge port is fixed, so this runs alone (test.sh's
// serial list).
#include "StudioWindowFixture.h"

#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "km_t/KmStr.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ke::studio::test {
namespace {

constexpr uint16_t kBridgePort = 56789;

// One connection to the bridge port: a JSON-RPC line out, the answer line back.
class BridgeConnection {
public:
  ~BridgeConnection()
  {
    if (mFd >= 0) ::close(mFd);
  }
  bool Connect(double seconds)
  {
    return WaitFor(
        [&] {
          mFd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(kBridgePort);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(mFd);
          mFd = -1;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        seconds);
  }
  // The tool's answer line, "" when none came within the time.
  std::string Call(const std::string& tool, const std::string& arguments, double seconds = 60.0)
  {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++mId) +
                             R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                             arguments + "}}\n";
    if (mFd < 0 || ::send(mFd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (mPending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{mFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      mPending.append(buffer, size_t(n));
    }
    const size_t nl = mPending.find('\n');
    if (nl == std::string::npos) return {};
    std::string answer = mPending.substr(0, nl);
    mPending.erase(0, nl + 1);
    return answer;
  }
  // Lua on the server; the answer line.
  std::string RunOnServer(const std::string& lua)
  {
    std::string quoted;
    for (const char c : lua) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (c == '\n') quoted += "\\n";
      else quoted += c;
    }
    return Call("run_lua_on_server", R"({"code":")" + quoted + "\"}");
  }

private:
  int mFd = -1;
  int mId = 0;
  std::string mPending;
};

// The value the studio logged after `tag` up to the line's end; "" when it has not.
std::string LoggedValue(const std::string& output, const std::string& tag)
{
  const size_t at = output.find(tag);
  if (at == std::string::npos) return {};
  const size_t end = output.find('\n', at);
  std::string value = output.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value;
}

// An RGBA or RGB picture's pixels, decoded by the engine's own reader.
struct Picture {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* At(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * channels]; }
};

Picture Decode(const std::filesystem::path& file)
{
  Picture p;
  const Image image{FilePath(file.string())};
  if (image.levels.empty()) return p;
  const Image::Level& level = image.levels[0];
  if (level.width == 0 || level.height == 0) return p;
  p.width = level.width;
  p.height = level.height;
  p.channels = level.size / (level.width * level.height);
  if (p.channels < 3) return Picture{};
  p.pixels.assign(level.data, level.data + size_t(p.width) * p.height * p.channels);
  return p;
}

// The sample terrain's grass and dirt: green or brown, darker than the sky and never blue.
bool IsTerrain(const uint8_t* c) { return c[2] + 10 < c[1] && c[1] >= 40 && c[0] < 235; }
// The grass alone: clearly green, unlike the sky's warm lower half.
bool IsGrass(const uint8_t* c) { return c[1] > c[0] + 40 && c[1] > c[2] + 40; }
bool IsClear(const uint8_t* c) { return c[0] < 8 && c[1] < 8 && c[2] > 247; }
bool IsRedBox(const uint8_t* c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }

// The server object that holds the sample's terrain file as the scene's static voxel data.
const char* const kTerrainObject = R"(local terrain
for _, a in ipairs(KE:GetAssets()) do
  if a.relpath == "Voxels/Terrain.km" then terrain = a end
end
local o = Scene:CreateObject("Terrain Holder", true, false)
local vd = o:AddComponent("VoxelData")
vd.static = true
vd.asset = terrain
Log("TerrainCapture: object " .. o.id .. " loaded " .. tostring(vd.isLoaded))
return o.id)";

// The same terrain's voxel stream as a server object of its own, made on first use.
const char* const kStreamObject = R"(local function TerrainStream()
  local o = Scene:GetObjectByName("Terrain Stream")
  if o then return o end
  local stream
  for _, a in ipairs(KE:GetAssets()) do
    if a.relpath == "Voxels/Terrain.kevv" then stream = a end
  end
  o = Scene:CreateObject("Terrain Stream", true, false)
  o:AddComponent("VoxelData").asset = stream
  return o
end
)";

class McpBridgeWindow : public StudioWindow {
protected:
  // The sample studio with the bridge on its server side; the bridge script the studio
  // launches is a stand-in that leaves the port to this test.
  bool StartWithBridge(SampleStudio& studio)
  {
    const std::filesystem::path bin = studio.dir / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "python3") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin / "python3", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    studio.process.env.push_back("PATH=" + (bin).string() + ":" + (path ? path : "/usr/bin:/bin"));
    if (studio.Start({"-render-device", "GL", "-mcp-with-ke-server"}).empty()) return false;
    return studio.process.WaitForOutput("Client: fully started, connected and running", 120.0) &&
           studio.process.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 10.0) &&
           mBridge.Connect(20.0);
  }
  // The terrain holder's id, "" when the script did not make it with the terrain loaded.
  std::string MakeTerrainHolder(SampleStudio& studio)
  {
    mBridge.RunOnServer(kTerrainObject);
    if (!studio.process.WaitForOutput("TerrainCapture: object ", 20.0)) return {};
    const std::string logged = LoggedValue(studio.process.Output(), "TerrainCapture: object ");
    const size_t space = logged.find(' ');
    if (space == std::string::npos || logged.substr(space) != " loaded true") return {};
    return logged.substr(0, space);
  }

  BridgeConnection mBridge;
};

// A thumbnail without a target takes the loaded terrain's object and is saved. The voxel
// stream of the same terrain, as a server object of its own, draws alone on the clear
// colour: its grass and dirt, nothing of the sky, the UI or the client's red box. As that
// asset's thumbnail taken from the live object it is found by the asset.
TEST_F(McpBridgeWindow, ServerThumbnailsOfTheTerrainObjectsShowOnlyTheTerrain)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed by the window fixture";
  SampleStudio studio("ke_terrain_thumb");
  ASSERT_TRUE(StartWithBridge(studio)) << studio.process.Output();
  ASSERT_FALSE(MakeTerrainHolder(studio).empty()) << studio.process.Output();

  struct Shot {
    const char* name;
    const char* target; // Lua for the target
    bool drawn;         // the target's entity has render data
  };
  // The terrain file is a database volume, which gets no render data here: its thumbnail
  // is the clear colour alone.
  const Shot shots[] = {{"terrain-static", "nil", false}, {"terrain-stream", "TerrainStream()", true}};
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    const std::string tag = std::string("TerrainCapture: ") + shot.name + " ";
    mBridge.RunOnServer(std::string(kStreamObject) + "Log('" + tag + "' .. Server:CaptureObjectThumbnail(" + shot.target +
                        ", {size = 64, bgColor = Color(0, 0, 1, 1), warmupFrames = 60, name = '" + shot.name + "'}))");
    ASSERT_TRUE(studio.process.WaitForOutput(tag, 20.0)) << studio.process.Output();
    const std::string path = LoggedValue(studio.process.Output(), tag);
    ASSERT_EQ(path.rfind((studio.dir / "persist/Studio/Screenshots/").string(), 0), 0u) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput(std::string("Object thumbnail: finished '") + shot.name + "'", 60.0))
      << studio.process.Output();
    const Picture picture = Decode(path);
    ASSERT_EQ(picture.width, 64u) << path;
    ASSERT_EQ(picture.height, 64u);
    size_t terrain = 0, clear = 0, box = 0;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) {
        const uint8_t* c = picture.At(x, y);
        terrain += IsTerrain(c);
        clear += IsClear(c);
        box += IsRedBox(c);
      }
    if (shot.drawn) {
      EXPECT_GE(terrain, 64u * 64u / 8) << "the terrain shows";
      EXPECT_GE(clear, 64u * 64u / 8) << "around it the clear colour";
    }
    EXPECT_GE(terrain + clear, 64u * 64u * 9 / 10) << "and nothing else: no sky, no UI";
    EXPECT_EQ(box, 0u) << "the client's red box is another object";
    EXPECT_TRUE(IsClear(picture.At(0, 0))) << "the corner is the clear colour";
  }

  // The stream asset's thumbnail from the live object; the asset finds it.
  mBridge.RunOnServer(std::string(kStreamObject) + R"(local o = TerrainStream()
Log("TerrainCapture: asset thumbnail " .. Server:MakeThumbnailForAsset(o:GetComponent("VoxelData").asset, {fromObject = o})))");
  ASSERT_TRUE(studio.process.WaitForOutput("TerrainCapture: asset thumbnail ", 20.0)) << studio.process.Output();
  const std::string assetPath = LoggedValue(studio.process.Output(), "TerrainCapture: asset thumbnail ");
  ASSERT_NE(assetPath.find(".ke-thumbnails/"), std::string::npos) << studio.process.Output();
  // The studio runs a copy of the sample below its persist folder, a source it may write:
  // the thumbnail goes beside the asset there, never into the app data folder.
  EXPECT_EQ(assetPath.rfind((studio.dir / "persist/").string(), 0), 0u) << assetPath;
  Picture asset;
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(assetPath) && (asset = Decode(assetPath)).width > 0; }, 60.0))
    << studio.process.Output();
  size_t assetTerrain = 0;
  for (uint32_t y = 0; y < asset.height; ++y)
    for (uint32_t x = 0; x < asset.width; ++x) assetTerrain += IsTerrain(asset.At(x, y));
  EXPECT_GE(assetTerrain, size_t(asset.width) * asset.height / 8) << "the asset's thumbnail shows the terrain";
  const std::string found =
    mBridge.RunOnServer(std::string(kStreamObject) + R"(return KE:GetThumbnailForAsset(TerrainStream():GetComponent("VoxelData").asset) ~= nil)");
  EXPECT_NE(found.find(R"(\"result\":[\"true\"])"), std::string::npos) << found;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// The bridge's captures framed on the terrain objects: their entities give the framing, so
// each answer is a picture rather than the "not streamed yet" refusal of an object without
// one.
TEST_F(McpBridgeWindow, ACaptureFramedOnTheTerrainStreamShowsTheWholeTerrainInItsMiddle)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed by the window fixture";
  SampleStudio studio("ke_terrain_frame");
  ASSERT_TRUE(StartWithBridge(studio)) << studio.process.Output();
  const std::string holder = MakeTerrainHolder(studio);
  ASSERT_FALSE(holder.empty()) << studio.process.Output();
  mBridge.RunOnServer(std::string(kStreamObject) + "Log('TerrainCapture: stream ' .. TerrainStream().id)");
  ASSERT_TRUE(studio.process.WaitForOutput("TerrainCapture: stream ", 20.0)) << studio.process.Output();
  const std::string stream = LoggedValue(studio.process.Output(), "TerrainCapture: stream ");

  // The holder's terrain file has no render data and frames on its entity's placeholder:
  // a picture comes back. The stream's entity has its true bounds: the whole terrain lies in
  // the picture's middle, clear of its edges.
  struct Frame {
    const std::string& id;
    bool whole;
  };
  for (const Frame& frame : {Frame{holder, false}, Frame{stream, true}}) {
    SCOPED_TRACE(frame.id);
    const std::string answer = mBridge.Call("capture_screenshot", R"({"target_object_id":")" + frame.id +
                                                                    R"(","max_width":320,"max_height":180,"hide_ui":1})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"re("data":"([A-Za-z0-9+/=]+)")re"))) << answer.substr(0, 400);
    const std::vector<uint8_t> bytes = str::Base64Decode(m[1].str());
    const std::filesystem::path file = studio.dir / "framed.jpg";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const Picture picture = Decode(file);
    ASSERT_EQ(picture.width, 320u);
    ASSERT_EQ(picture.height, 180u);
    if (!frame.whole) continue;
    double sumX = 0.0, sumY = 0.0;
    size_t grass = 0, edge = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
      for (uint32_t x = 0; x < picture.width; ++x) {
        if (!IsGrass(picture.At(x, y))) continue;
        ++grass;
        sumX += x;
        sumY += y;
        edge += x < 8 || y < 8 || x >= picture.width - 8 || y >= picture.height - 8;
      }
    ASSERT_GT(grass, picture.width * picture.height / 40) << "the terrain is in the picture";
    EXPECT_NEAR(sumX / double(grass), picture.width / 2.0, picture.width * 0.1);
    EXPECT_NEAR(sumY / double(grass), picture.height / 2.0, picture.height * 0.15);
    EXPECT_LT(edge, grass / 50) << "the whole terrain is in the picture";
  }
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// A bridge capture's picture, decoded; empty when the answer carries none.
Picture Capture(BridgeConnection& bridge, const std::filesystem::path& file, const std::string& arguments)
{
  const std::string answer = bridge.Call("capture_screenshot", arguments);
  // A PNG's text is too long for a regular expression's recursion.
  const std::string tag = R"("data":")";
  const size_t at = answer.find(tag);
  const size_t end = at == std::string::npos ? at : answer.find('"', at + tag.size());
  if (end == std::string::npos) return {};
  const std::vector<uint8_t> bytes = str::Base64Decode(std::string_view(answer).substr(at + tag.size(), end - at - tag.size()));
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return Decode(file);
}

// The share of pixels whose colour differs by more than a little between two pictures of
// one size (1 for pictures that cannot be compared).
double Differing(const Picture& a, const Picture& b)
{
  if (a.width == 0 || a.width != b.width || a.height != b.height || a.channels < 3 || b.channels < 3) return 1.0;
  size_t differing = 0;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x) {
      const uint8_t* p = a.At(x, y);
      const uint8_t* q = b.At(x, y);
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(p[c]) - int(q[c])) > 24) {
          ++differing;
          break;
        }
    }
  return double(differing) / (double(a.width) * a.height);
}

// What ships: the sample's own "Terrain" object (its VoxelData holds the terrain stream)
// is framed by a bridge capture and has a thumbnail. A capture with hide_ui leaves the
// studio's windows out, and a posed capture leaves the user's view where it was.
TEST_F(McpBridgeWindow, TheShippedTerrainObjectFramesHiddenUICapturesAndPosedCapturesLeaveTheView)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed by the window fixture";
  SampleStudio studio("ke_terrain_shipped");
  ASSERT_TRUE(StartWithBridge(studio)) << studio.process.Output();
  // The sky-lit voxel material changes the terrain's shading once the sky's bake completes,
  // a moment of its own that could fall between the grabs compared below: it stays off.
  mBridge.RunOnServer("KE:SetLogValue('Dev/Lighting/SkyIBL/Enabled', 0)");
  mBridge.RunOnServer("Log('TerrainCapture: shipped ' .. Scene:GetObjectByName('Terrain').id)");
  ASSERT_TRUE(studio.process.WaitForOutput("TerrainCapture: shipped ", 20.0)) << studio.process.Output();
  const std::string id = LoggedValue(studio.process.Output(), "TerrainCapture: shipped ");
  ASSERT_FALSE(id.empty());

  // Framed on the shipped object: the terrain fills the picture's middle.
  Picture framed;
  ASSERT_TRUE(Until(
    [&] {
      framed = Capture(mBridge, studio.dir / "framed.png",
                       R"({"target_object_id":")" + id + R"(","max_width":320,"max_height":180,"hide_ui":1,"format":"png"})");
      return framed.width > 0;
    },
    60.0))
    << studio.process.Output();
  size_t grass = 0;
  for (uint32_t y = 0; y < framed.height; ++y)
    for (uint32_t x = 0; x < framed.width; ++x) grass += IsGrass(framed.At(x, y));
  EXPECT_GT(grass, size_t(framed.width) * framed.height / 40) << "the terrain is in the picture";

  // Its thumbnail: the terrain alone on the clear colour.
  mBridge.RunOnServer("Log('TerrainCapture: shipped thumbnail ' .. Server:CaptureObjectThumbnail(Scene:GetObjectByName("
                      "'Terrain'), {size = 64, bgColor = Color(0, 0, 1, 1), warmupFrames = 60, name = 'shipped'}))");
  ASSERT_TRUE(studio.process.WaitForOutput("TerrainCapture: shipped thumbnail ", 20.0)) << studio.process.Output();
  const std::string thumbnail = LoggedValue(studio.process.Output(), "TerrainCapture: shipped thumbnail ");
  ASSERT_FALSE(thumbnail.empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Object thumbnail: finished 'shipped'", 60.0)) << studio.process.Output();
  const Picture small = Decode(thumbnail);
  ASSERT_EQ(small.width, 64u);
  size_t terrain = 0;
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) terrain += IsTerrain(small.At(x, y));
  EXPECT_GE(terrain, 64u * 64u / 8) << "the terrain shows in its thumbnail";

  // One pose with and without the UI: the studio's windows are only in the first, and two
  // pictures without them agree.
  const std::string pose = R"({"max_width":400,"max_height":225,"format":"png","camera_pos_x":0,"camera_pos_y":60,)"
                           R"("camera_pos_z":-40,"camera_rot_x":30,"camera_rot_y":0,"camera_rot_z":0)";
  const Picture withUi = Capture(mBridge, studio.dir / "ui.png", pose + R"(,"hide_ui":0})");
  const Picture withoutUi = Capture(mBridge, studio.dir / "no-ui.png", pose + R"(,"hide_ui":1})");
  const Picture withoutUiAgain = Capture(mBridge, studio.dir / "no-ui-again.png", pose + R"(,"hide_ui":1})");
  ASSERT_GT(withoutUi.width, 0u) << studio.process.Output();
  EXPECT_GT(Differing(withUi, withoutUi), 0.01) << "the UI shows unless hidden";
  EXPECT_LT(Differing(withoutUi, withoutUiAgain), 0.01) << "without the UI only the scene is left";

  // The window as the user sees it before and after those posed captures: the same view.
  const std::vector<uint8_t> before = studio.Grab();
  const Picture posed = Capture(mBridge, studio.dir / "posed.png",
                                R"({"max_width":400,"max_height":225,"format":"png","hide_ui":1,"camera_pos_x":0,)"
                                R"("camera_pos_y":400,"camera_pos_z":0,"camera_rot_x":-90,"camera_rot_y":0,"camera_rot_z":0})");
  ASSERT_GT(posed.width, 0u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<uint8_t> after = studio.Grab();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<uint8_t> later = studio.Grab();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size(), after.size());
  ASSERT_EQ(before.size(), later.size());
  const auto windowDiffers = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t differing = 0;
    for (size_t i = 0; i + 2 < a.size(); i += 3)
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(a[i + c]) - int(b[i + c])) > 24) {
          ++differing;
          break;
        }
    return double(differing) / double(a.size() / 3);
  };
  EXPECT_LT(windowDiffers(before, after), 0.02) << "the user's view came back";
  EXPECT_LT(windowDiffers(before, later), 0.02) << "and stays";
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
