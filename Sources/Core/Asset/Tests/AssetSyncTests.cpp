// The transfer end to end: a server-side and a client-side sync paired in one process,
// their messages handed across directly (the UI stream's framing is not involved).
#include "AssetTestFixture.h"

#include "Core/Asset/AssetFuzz.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/SmallDisk.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include <zstd.h>

namespace ke::test {
namespace {

class AssetSyncTest : public AssetTest
{
protected:
  void SetUp() override
  {
    AssetTest::SetUp();
    std::filesystem::create_directories(mRoot + "server");
    std::filesystem::create_directories(mRoot + "client");
  }

  AssetSource* AddServer() { return Assets::Get().AddSource(mRoot + "server", "Plexa-Server", false, true, true, false); }
  AssetSource* AddClient() { return Assets::Get().AddSource(mRoot + "client", "Plexa-Client", false, true, false, true); }

  // One frame each way; true when either side sent something.
  bool Exchange(AssetSync& server, AssetSync& client, uint8_t clientAccess = 2, double ping = 0.001)
  {
    std::string message;
    bool any = false;
    server.WriteSyncMessage(message, 0, ping);
    if (!message.empty()) {
      any = true;
      XFile reader(message.data(), message.size());
      client.ReceiveSyncMessage(reader, 2);
    }
    client.WriteSyncMessage(message, 0, ping);
    if (!message.empty()) {
      any = true;
      XFile reader(message.data(), message.size());
      server.ReceiveSyncMessage(reader, clientAccess);
    }
    return any;
  }
  int Pump(AssetSync& server, AssetSync& client, uint8_t clientAccess = 2, int limit = 1000)
  {
    int frames = 0;
    while (frames < limit && Exchange(server, client, clientAccess)) ++frames;
    return frames;
  }
};

std::string Pattern(size_t size, uint32_t seed)
{
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST_F(AssetSyncTest, PlexaTransfersWithSidecarsAndIsConfirmed)
{
  Write("server/scripts/main.lua", "print('hi')");
  Write("server/art/big.bin", Pattern(300000, 7));
  Write("server/empty.txt", "");
  AssetSource* server = AddServer();
  AssetSource* client = AddClient();
  ASSERT_TRUE(server && client);

  AssetSync serverSync(false), clientSync(true);
  std::vector<std::string> storedOnClient;
  clientSync.mOnAssetStored = [&](const AssetPtr& a) { storedOnClient.push_back(a->mRelPath); };
  const char* paths[] = {"scripts/main.lua", "art/big.bin", "empty.txt"};
  for (const char* p : paths) serverSync.QueueAssetForSend(server->FindAssetByRelPath(p), false);
  Pump(serverSync, clientSync);

  for (const char* p : paths) {
    SCOPED_TRACE(p);
    const AssetPtr sent = server->FindAssetByRelPath(p);
    const AssetPtr got = client->FindAssetByRelPath(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mId, sent->mId);
    EXPECT_EQ(Read(std::string("client/") + p), Read(std::string("server/") + p));
    EXPECT_TRUE(Exists(std::string("client/") + p + ".qva"));
  }
  EXPECT_EQ(storedOnClient.size(), 3u);
  std::vector<AssetSync::AssetStatus> status;
  serverSync.GetStatus(status);
  ASSERT_EQ(status.size(), 3u);
  for (const auto& line : status) EXPECT_EQ(line.mState, 3) << line.mRelPath;
  // Up to date on the peer: queueing again sends nothing.
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("empty.txt"), false);
  EXPECT_TRUE(serverSync.mSendQueue.empty());
}

TEST_F(AssetSyncTest, CompressedContentArrivesWhole)
{
  Write("server/text.txt", std::string(200000, 'a') + Pattern(1000, 3));
  AssetSource* server = AddServer();
  AssetSource* client = AddClient();
  AssetSync serverSync(false), clientSync(true);
  serverSync.mCompressContent = true;
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("text.txt"), true);
  ASSERT_TRUE(serverSync.StartNextSend());
  EXPECT_EQ(serverSync.mCurrentCompressed, 1);
  EXPECT_LT(serverSync.mCurrentContent.size(), 20000u);
  Pump(serverSync, clientSync);
  ASSERT_TRUE(client->FindAssetByRelPath("text.txt"));
  EXPECT_EQ(Read("client/text.txt"), Read("server/text.txt"));
}

TEST_F(AssetSyncTest, ThumbnailRequestBringsImageAndWrapper)
{
  AssetSource* server = nullptr;
  const Guid id = Guid::FromString("00112233445566778899aabbccddeeff");
  Write("server/.ke-thumbnails/" + id.ToString() + ".png", "png-bytes");
  server = AddServer();
  AssetPtr image = server->FindAssetByRelPath(".ke-thumbnails/" + id.ToString() + ".png");
  ASSERT_TRUE(image);
  ASSERT_TRUE(Assets::Get().CreateTextureForImage(image));
  AssetSource* client = AddClient();
  AssetSync serverSync(false), clientSync(true);
  clientSync.RequestThumbnail(id);
  clientSync.RequestThumbnail(id); // one request only
  EXPECT_EQ(clientSync.mThumbnailRequests.size(), 1u);
  Pump(serverSync, clientSync);
  EXPECT_TRUE(client->FindAssetByRelPath(".ke-thumbnails/" + id.ToString() + ".png"));
  EXPECT_TRUE(client->FindAssetByRelPath(".ke-thumbnails/" + id.ToString() + ".png.keTexture"));
  EXPECT_EQ(Assets::Get().FindThumbnailForAsset(id)->mSource, client);
}

TEST_F(AssetSyncTest, BudgetFollowsPing)
{
  AssetSync sync(false);
  const std::pair<double, uint64_t> cases[] = {{0.01, 524288}, {0.2, 65536}, {-1.0, 65536}, {0.002, 2097152},
                                               {0.03, 262144}, {0.1, 131072}};
  for (const auto& [ping, budget] : cases) EXPECT_EQ(sync.ComputeBudget(ping), budget) << ping;
}

TEST_F(AssetSyncTest, ResetMidTransferResendsFromTheStart)
{
  Write("server/big.bin", Pattern(1500000, 11));
  AssetSource* server = AddServer();
  AssetSource* client = AddClient();
  AssetSync serverSync(false), clientSync(true);
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("big.bin"), false);
  Exchange(serverSync, clientSync);
  Exchange(serverSync, clientSync);
  ASSERT_TRUE(serverSync.mCurrentAsset);
  ASSERT_GT(serverSync.mCurrentSent, 0u);
  // A new connection: both ends reset, the partial transfer is dropped and sent again.
  serverSync.Reset();
  clientSync.Reset();
  EXPECT_TRUE(clientSync.mIncoming.empty());
  Pump(serverSync, clientSync);
  ASSERT_TRUE(client->FindAssetByRelPath("big.bin"));
  EXPECT_EQ(Read("client/big.bin"), Read("server/big.bin"));
}

TEST_F(AssetSyncTest, RefusedSequencedMessageIsAcknowledgedAndTheSenderGoesOn)
{
  Write("server/a.bin", Pattern(5000, 1));
  Write("server/b.bin", Pattern(5000, 2));
  AssetSource* server = AddServer();
  AssetSource* client = AddClient();
  AssetSync serverSync(false), clientSync(true);
  serverSync.mMaxBudget = serverSync.mMinBudget; // one asset per message is enough here
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("a.bin"), false);
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("b.bin"), false);
  serverSync.mWindow = 2048; // allowance 4096: a.bin takes two messages

  LogCapture log;
  std::string message;
  serverSync.WriteSyncMessage(message, 0, 0.001);
  ASSERT_FALSE(message.empty());
  message.resize(message.size() - 3); // cut inside the chunk
  {
    XFile reader(message.data(), message.size());
    clientSync.ReceiveSyncMessage(reader, 2);
  }
  EXPECT_EQ(clientSync.mLastReceivedSequence, 1u);
  EXPECT_TRUE(clientSync.mIncoming.empty());
  Pump(serverSync, clientSync);
  // a.bin was dropped by the sender after the refusal; b.bin went on and arrived.
  EXPECT_FALSE(client->FindAssetByRelPath("a.bin"));
  EXPECT_TRUE(client->FindAssetByRelPath("b.bin"));
  EXPECT_FALSE(serverSync.IsUpToDateOnPeer(server->FindAssetByRelPath("a.bin")));
  const auto texts = log.Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("AssetSync: the peer refused message 1; dropping 'a.bin'") != std::string::npos;
  }));
  // It can be queued again and then arrives.
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("a.bin"), false);
  Pump(serverSync, clientSync);
  EXPECT_TRUE(client->FindAssetByRelPath("a.bin"));
}

TEST_F(AssetSyncTest, ViewOnlyPeerRefusalIsNotCountedAsSent)
{
  Write("client/scripts/evil.lua", "-- no");
  Write("client/.dropped-assets/photo.JPG", Pattern(1000, 5));
  AssetSource* client = AddClient();
  AssetSource* server = AddServer();
  AssetSync serverSync(false), clientSync(true);
  const AssetPtr script = client->FindAssetByRelPath("scripts/evil.lua");
  const AssetPtr photo = client->FindAssetByRelPath(".dropped-assets/photo.JPG");
  clientSync.QueueAssetForSend(script, true);
  clientSync.QueueAssetForSend(photo, true);
  Pump(serverSync, clientSync, 1);
  EXPECT_FALSE(server->FindAssetByRelPath("scripts/evil.lua"));
  EXPECT_TRUE(server->FindAssetByRelPath(".dropped-assets/photo.JPG"));
  EXPECT_FALSE(clientSync.IsUpToDateOnPeer(script));
  EXPECT_TRUE(clientSync.IsUpToDateOnPeer(photo));
  // Once the peer has edit rights, the script goes through.
  clientSync.QueueAssetForSend(script, true);
  EXPECT_EQ(clientSync.mPrioritySendQueue.size(), 1u);
  Pump(serverSync, clientSync, 2);
  EXPECT_TRUE(server->FindAssetByRelPath("scripts/evil.lua"));
}

TEST_F(AssetSyncTest, DroppedAssetRule)
{
  AssetSync sync(false);
  struct Case
  {
    const char* path;
    uint64_t size;
    const char* source;
    bool accepted;
  };
  const Case cases[] = {
      {".dropped-assets/photo.JPG", 1000, "Plexa-Client", true},
      {".dropped-assets\\photo.png", 1, "Plexa-Client", true},
      {".dropped-assets/sub/photo.png", 1000, "Plexa-Client", false},
      {".dropped-assets/photo.tga", 1000, "Plexa-Client", false},
      {".dropped-assets/photo.png", 0, "Plexa-Client", false},
      {".dropped-assets/photo.png", 33554432, "Plexa-Client", true},
      {".dropped-assets/photo.png", 33554433, "Plexa-Client", false},
      {".dropped-assets/photo.png", 1000, "Common Assets", false},
      {".dropped-assets/", 1000, "Plexa-Client", false},
      {".dropped-assets/a..png", 1000, "Plexa-Client", false},
      {".dropped-assets/c:x.png", 1000, "Plexa-Client", false},
      {"scripts/x.png", 1000, "Plexa-Client", false},
  };
  for (const Case& c : cases) {
    AssetSync::IncomingAsset record;
    record.mRelPath = c.path;
    record.mSize = c.size;
    record.mSourceName = c.source;
    EXPECT_EQ(sync.IsAcceptableDroppedAsset(record), c.accepted) << c.path << " " << c.size << " " << c.source;
  }
}

// A sequenced message from the server: version, sequence, ack, then the records.
std::string Message(uint64_t sequence, uint64_t ack, const std::function<void(XFile&)>& records)
{
  XFile file;
  file.WriteU16(6);
  file.WriteU64(sequence);
  file.WriteU64(ack);
  records(file);
  return file.data;
}

void Announce(XFile& f, const Guid& id, const std::string& path, uint64_t size, const char* source = "Plexa-Server")
{
  AssetSidecar sidecar;
  sidecar.mFile = GetFileName(path);
  sidecar.mId = id;
  f.WriteU8(1);
  sidecar.Save(f);
  f.WriteString(path);
  f.WriteString(source);
  f.WriteU32(1);
  f.WriteU64(size);
  f.WriteU8(0);
}

void ChunkRecord(XFile& f, const Guid& id, const std::string& bytes)
{
  f.WriteU8(2);
  id.Save(f);
  f.WriteString(bytes);
}

void CompleteRecord(XFile& f, const Guid& id)
{
  f.WriteU8(3);
  id.Save(f);
}

TEST_F(AssetSyncTest, HostileMessagesAreRefusedWithoutAllocation)
{
  AddClient();
  const Guid id = Guid::FromString("0123456789abcdef0123456789abcdef");
  struct Case
  {
    const char* name;
    std::string message;
    const char* log; // a line that must appear
    uint64_t receivedAfter;
  };
  // Packed content large enough to unpack into a file of its own: one frame followed by
  // bytes of no frame, and one frame cut short.
  XFile large;
  ASSERT_TRUE(XFile::CompressZstd(std::string(AssetSync::kContentToDiskBytes + 4096, 'k'), large, 3));
  const std::string trailing = large.data + "tail";
  const std::string cut = large.data.substr(0, large.data.size() - 3);
  // Packed content that itself goes to a file as it arrives, whose frame ends exactly where
  // a read of it ends, followed by a second (empty) frame.
  const size_t filedSize = 9 * ZSTD_DStreamInSize();
  static_assert(AssetSync::kContentToDiskBytes < 9 * (128u << 10));
  std::mt19937 random(7);
  std::string noise(filedSize, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  XFile filed;
  // Noise does not pack: the frame is its bytes and a few headers, so its size follows.
  for (int tries = 0; tries < 4; ++tries) {
    ASSERT_TRUE(XFile::CompressZstd(noise, filed, 1));
    if (filed.data.size() == filedSize) break;
    noise.resize(noise.size() + filedSize - filed.data.size());
  }
  ASSERT_EQ(filed.data.size(), filedSize);
  std::string emptyFrame(ZSTD_compressBound(0), '\0');
  emptyFrame.resize(ZSTD_compress(emptyFrame.data(), emptyFrame.size(), "", 0, 1));
  const std::string secondFrame = filed.data + emptyFrame;
  auto packedZ = [&](const std::string& packed) {
    return Message(1, 0, [&](XFile& f) {
      AssetSidecar s; s.mId = id; f.WriteU8(1); s.Save(f); f.WriteString("z.bin"); f.WriteString("Plexa-Server");
      f.WriteU32(1); f.WriteU64(packed.size()); f.WriteU8(1); ChunkRecord(f, id, packed); CompleteRecord(f, id); });
  };
  const Case cases[] = {
      {"empty", "", "AssetSync: malformed sync message: XFile: File data load failed.", 0},
      {"version", Message(1, 0, [](XFile&) {}).replace(0, 2, "\x05\x00", 2), "AssetSync: unsupported sync message version 5", 0},
      {"sequence gap", Message(2, 0, [](XFile&) {}), "AssetSync: invalid sequence/ack 2/0", 0},
      {"ack ahead", Message(0, 9, [](XFile&) {}), "AssetSync: invalid sequence/ack 0/9", 0},
      {"bulk announce", Message(0, 0, [&](XFile& f) { Announce(f, id, "a.png", 4); }),
       "AssetSync: bulk record without a sequence", 0},
      {"unknown kind", Message(1, 0, [](XFile& f) { f.WriteU8(77); }), "AssetSync: unrecognized sync record", 1},
      {"huge id count", Message(1, 0, [](XFile& f) { f.WriteU8(5); f.WriteU32(0xFFFFFFFFu); }),
       "AssetSync: malformed sync message: id list of 4294967295 entries does not fit the message", 1},
      {"id count beyond data", Message(1, 0, [](XFile& f) { f.WriteU8(4); f.WriteU32(3); f.WriteU64(1); }),
       "AssetSync: malformed sync message: id list of 3 entries does not fit the message", 1},
      {"string beyond data", Message(1, 0, [&](XFile& f) { f.WriteU8(2); id.Save(f); f.WriteU8(0xFF); f.WriteU32(0x7FFFFFFF); }),
       "AssetSync: malformed sync message: XFile: File data load failed.", 1},
      {"huge announced size", Message(1, 0, [&](XFile& f) { Announce(f, id, "a.png", 1ull << 40); }),
       "AssetSync: refused 'a.png' (1099511627776 bytes): over the transfer limits", 1},
      {"chunk beyond size", Message(1, 0, [&](XFile& f) { Announce(f, id, "a.png", 2); ChunkRecord(f, id, "abc"); }),
       "AssetSync: asset 'a.png' sent more than its 2 bytes", 1},
      {"incomplete", Message(1, 0, [&](XFile& f) { Announce(f, id, "a.png", 4); ChunkRecord(f, id, "abc"); CompleteRecord(f, id); }),
       "AssetSync: asset 'a.png' transfer incomplete (3 of 4 bytes)", 1},
      {"path up", Message(1, 0, [&](XFile& f) { Announce(f, id, "a/../../b.png", 1); ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: rejected asset path 'a/../../b.png'", 1},
      {"path absolute", Message(1, 0, [&](XFile& f) { Announce(f, id, "/etc/x.png", 1); ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: rejected asset path '/etc/x.png'", 1},
      {"path drive", Message(1, 0, [&](XFile& f) { Announce(f, id, "C:x.png", 1); ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: rejected asset path 'C:x.png'", 1},
      {"path git", Message(1, 0, [&](XFile& f) { Announce(f, id, ".git/config", 1); ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: rejected asset path '.git/config'", 1},
      {"bad zstd", Message(1, 0, [&](XFile& f) {
         AssetSidecar s; s.mId = id; f.WriteU8(1); s.Save(f); f.WriteString("z.bin"); f.WriteString("Plexa-Server");
         f.WriteU32(1); f.WriteU64(4); f.WriteU8(1); ChunkRecord(f, id, "\x28\xB5\x2F\xFD"); CompleteRecord(f, id); }),
       "AssetSync: failed to decompress asset 'z.bin'", 1},
      {"large frame with bytes after it", packedZ(trailing), "AssetSync: failed to decompress asset 'z.bin'", 1},
      {"large frame cut short", packedZ(cut), "AssetSync: failed to decompress asset 'z.bin'", 1},
      {"large frame and a second one after a whole read", packedZ(secondFrame),
       "AssetSync: failed to decompress asset 'z.bin'", 1},
      {"sidecar with a foreign type", Message(1, 0, [&](XFile& f) {
         f.WriteU8(1); f.SaveTypeVer(914, 3); f.WriteString("x"); f.WriteString("x"); id.Save(f); f.WriteU16(0);
         f.WriteU16(803); /* metadata of the KE application type */ }),
       "AssetSync: malformed sync message:", 1},
      {"sidecar name with a NUL", Message(1, 0, [&](XFile& f) {
         AssetSidecar s; s.mId = id; s.mName = std::string("a\0", 2); f.WriteU8(1); s.Save(f); f.WriteString("a.png");
         f.WriteString("Plexa-Server"); f.WriteU32(1); f.WriteU64(1); f.WriteU8(0); ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: malformed sync message: the name holds the control character 0x00", 1},
      {"sidecar metadata with a NUL", Message(1, 0, [&](XFile& f) {
         AssetSidecar s; s.mId = id; s.mMetadata.Set(std::string("a\0", 2), KETYPE_string); f.WriteU8(1); s.Save(f);
         f.WriteString("a.png"); f.WriteString("Plexa-Server"); f.WriteU32(1); f.WriteU64(1); f.WriteU8(0);
         ChunkRecord(f, id, "x"); CompleteRecord(f, id); }),
       "AssetSync: malformed sync message: the sidecar record cannot be stored as XML", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetSync clientSync(true);
    LogCapture log;
    XFile reader(c.message.data(), c.message.size());
    clientSync.ReceiveSyncMessage(reader, 2);
    const auto texts = log.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(c.log) == 0; }))
        << (texts.empty() ? std::string("(no log)") : texts.back());
    EXPECT_EQ(clientSync.mLastReceivedSequence, c.receivedAfter);
    EXPECT_TRUE(clientSync.mIncoming.empty() || std::string(c.name) == "chunk beyond size");
    EXPECT_FALSE(Exists("b.png") || Exists("client/a.png") || Exists("client/z.bin"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mRoot))
      EXPECT_EQ(entry.path().filename().string().find(".incoming"), std::string::npos) << entry.path();
    // An acknowledged refusal is reported to the sender in the next message.
    const std::string name = c.name;
    const bool messageRefused = name == "unknown kind" || name == "huge id count" || name == "id count beyond data" ||
                                name == "string beyond data" || name == "sidecar with a foreign type" ||
                                name == "sidecar name with a NUL" || name == "sidecar metadata with a NUL";
    EXPECT_EQ(clientSync.mRefusedSequence, messageRefused ? 1u : 0u);
  }
}

TEST_F(AssetSyncTest, StorageTargetsFollowTheEndAndTheSourceName)
{
  std::filesystem::create_directories(mRoot + "common");
  std::filesystem::create_directories(mRoot + "appdata");
  Assets& db = Assets::Get();
  AssetSource* common = db.AddSource(mRoot + "common", "Common Assets", false, true, true, false);
  AssetSource* appData = db.AddSource(mRoot + "appdata", "App Data", false, true, true, true);
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mFile = "x.png";

  AssetSync server(false);
  LogCapture log;
  // A common asset arriving at the server is stored in its "Common Assets".
  server.StoreAsset("Common Assets", "x.png", sidecar, "xx", false);
  EXPECT_TRUE(common->FindAssetByRelPath("x.png"));
  // No "Plexa-Server": the app data's sample plexa folder.
  sidecar.mId = Guid::Generate();
  server.StoreAsset("Plexa-Server", "Assets/y.png", sidecar, "yy", false);
  EXPECT_TRUE(appData->FindAssetByRelPath("Sdk/Plexa/Assets/y.png"));
  // A client without "Plexa-Client" stores nothing.
  AssetSync client(true);
  client.StoreAsset("Plexa-Server", "z.png", sidecar, "zz", false);
  EXPECT_FALSE(Exists("appdata/z.png"));
}

TEST_F(AssetSyncTest, ClientRemovesTheStaleCopyOfAMovedAsset)
{
  Write("client/old/a.png", "aa");
  AssetSource* client = AddClient();
  const AssetPtr old = client->FindAssetByRelPath("old/a.png");
  ASSERT_TRUE(old);
  AssetSync sync(true);
  sync.StoreAsset("Plexa-Server", "new/a.png", old->mSidecar, "aa", false);
  EXPECT_FALSE(Exists("client/old/a.png"));
  EXPECT_FALSE(Exists("client/old/a.png.qva"));
  const AssetPtr moved = client->FindAssetByRelPath("new/a.png");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->mId, old->mSidecar.mId);
  EXPECT_EQ(sync.mRegisteredToSend.size(), 1u);
  // The same bytes again: nothing rewritten, still confirmed.
  const auto before = std::filesystem::last_write_time(mRoot + "client/new/a.png");
  sync.StoreAsset("Plexa-Server", "new/a.png", moved->mSidecar, "aa", false);
  EXPECT_EQ(std::filesystem::last_write_time(mRoot + "client/new/a.png"), before);
  EXPECT_EQ(sync.mRegisteredToSend.size(), 2u);
}

// With the writer, a store returns at once and the file counts as stored (registered,
// confirmed, the quota settled) only once it is in place; a path stored again while its
// first write waits ends with the last content, and a write that fails leaves no sidecar
// and gives its bytes back.
TEST_F(AssetSyncTest, DeferredStoresCountOnceInPlaceInTheOrderTheyCame)
{
  Write("client/a.bin", "old");
  AssetSource* client = AddClient();
  AssetSync sync(true);
  sync.mDeferStores = true;
  sync.mQuota->mStoredBytesLimit = 1u << 20;
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  int announced = 0;
  sync.mOnAssetStored = [&](const AssetPtr&) { ++announced; };
  ASSERT_TRUE(sync.StoreCountedAsset("Plexa-Server", "a.bin", sidecar, "new content"));
  // The disk's bytes again while the new ones wait: not taken for unchanged.
  ASSERT_TRUE(sync.StoreCountedAsset("Plexa-Server", "a.bin", sidecar, "old"));
  AssetSidecar other;
  other.mId = Guid::Generate();
  // A folder where the file should go: its rename fails.
  std::filesystem::create_directories(mRoot + "client/blocked.bin");
  const uint64_t before = sync.mQuota->mStoredBytes;
  ASSERT_TRUE(sync.StoreCountedAsset("Plexa-Server", "blocked.bin", other, "xyz"));
  EXPECT_EQ(sync.mQuota->mStoredBytes, before + StoredAssetCharge(3));
  LogCapture log;
  sync.FlushStores();
  EXPECT_EQ(Read("client/a.bin"), "old");
  const AssetPtr a = client->FindAssetByRelPath("a.bin");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mId, sidecar.mId);
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(std::count(sync.mRegisteredToSend.begin(), sync.mRegisteredToSend.end(), sidecar.mId), 2);
  EXPECT_EQ(sync.PendingStoreCount(), 0u);
  EXPECT_EQ(sync.mQuota->mStoredBytes, before);
  EXPECT_FALSE(Exists("client/blocked.bin.qva"));
  EXPECT_FALSE(client->FindAssetByRelPath("blocked.bin"));
  const std::string line = "AssetSync: failed to write asset file '" + mRoot + "client/blocked.bin' (";
  const std::vector<std::string> texts = log.Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& text) { return text.find(line) != std::string::npos; }),
            1);
}

// The names a source keeps for its owner's files take nothing a peer sends, in any case
// of letters, with trailing dots or spaces (one file to a platform that trims them), or
// spelt with look-alikes, compatibility forms or invisible code points; a name that looks
// different is the world's. A stored file never keeps the run bit of the file it replaced.
TEST_F(AssetSyncTest, ReservedNamesTakeNoPeerFileAndStoredFilesAreNeverRunnable)
{
  Write("client/kelvo", "own tool");
  Write("client/bin/tool.sh", "earlier");
  namespace fs = std::filesystem;
  constexpr fs::perms run = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(mRoot + "client/bin/tool.sh", run, fs::perm_options::add);
  AssetSource* client = AddClient();
  client->mReservedNames = {"kelvo", "kelvo.bat", "Skills"};
  AssetSync sync(true);
  LogCapture log;
  const char* const refusedPaths[] = {
    "kelvo", "KELVO", "skills/a/SKILL.md", "Skills", "kelvo.", "kelvo ", "kelvo. .", "kelvo.bat.",
    "kelv\xD0\xBE",                                          // Cyrillic o
    "\xE2\x84\xAA" "elvo",                                   // Kelvin sign
    "\xEF\xBD\x8B\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x96\xEF\xBD\x8F", // full-width
    "kel\xE2\x80\x8Bvo",                                     // zero-width space
    "Skill\xD1\x95/a/SKILL.md",                              // Cyrillic dze
  };
  for (const char* path : refusedPaths) {
    AssetSidecar sidecar;
    sidecar.mId = Guid::Generate();
    sync.StoreAsset("Plexa-Server", path, sidecar, "world", false);
    EXPECT_EQ(client->RegisterRemoteAsset(path, sidecar, 5, false), nullptr) << path;
  }
  EXPECT_EQ(Read("client/kelvo"), "own tool");
  EXPECT_FALSE(Exists("client/skills"));
  EXPECT_FALSE(Exists("client/Skills"));
  size_t refused = 0;
  for (const std::string& text : log.Texts()) refused += text.find("AssetSync: refused asset path") != std::string::npos;
  EXPECT_EQ(refused, std::size(refusedPaths));
  for (const auto& entry : std::filesystem::directory_iterator(mRoot + "client"))
    EXPECT_TRUE(entry.path().filename() == "kelvo" || entry.path().filename() == "bin") << entry.path();
  // Names that look different are the world's: an accented letter, another letter after.
  for (const char* path : {"kelv\xC3\xB3", "kelvo2"}) {
    AssetSidecar own;
    own.mId = Guid::Generate();
    sync.StoreAsset("Plexa-Server", path, own, "world", false);
    EXPECT_EQ(Read(std::string("client/") + path), "world") << path;
  }
  // Only the first component counts: a plexa may have its own "Skills" deeper down.
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sync.StoreAsset("Plexa-Server", "Game/Skills/kelvo.txt", sidecar, "fine", false);
  EXPECT_EQ(Read("client/Game/Skills/kelvo.txt"), "fine");
  sidecar.mId = Guid::Generate();
  sync.StoreAsset("Plexa-Server", "bin/tool.sh", sidecar, "world", false);
  EXPECT_EQ(Read("client/bin/tool.sh"), "world");
  for (const char* path : {"client/bin/tool.sh", "client/bin/tool.sh.qva", "client/Game/Skills/kelvo.txt"})
    EXPECT_EQ(fs::status(mRoot + path).permissions() & run, fs::perms::none) << path;
}

TEST_F(AssetSyncTest, ViewOnlyPeerCannotTakeAnExistingIdAndHasAQuota)
{
  Write("server/art/mine.png", "mine");
  AssetSource* server = AddServer();
  const AssetPtr mine = server->FindAssetByRelPath("art/mine.png");
  AssetSync sync(false);
  sync.StoreAsset("Plexa-Client", ".dropped-assets/p.png", mine->mSidecar, "evil", true);
  EXPECT_FALSE(server->FindAssetByRelPath(".dropped-assets/p.png"));
  EXPECT_EQ(Read("server/art/mine.png"), "mine");

  // The byte quota of one view-only peer's drops.
  const Guid id = Guid::Generate();
  sync.mQuota->mViewOnlyDropBytes = AssetSync::kViewOnlyDiskQuota - 10;
  const std::string message = Message(1, 0, [&](XFile& f) { Announce(f, id, ".dropped-assets/q.png", 11, "Plexa-Client"); });
  XFile reader(message.data(), message.size());
  sync.ReceiveSyncMessage(reader, 1);
  EXPECT_TRUE(sync.mIncoming.empty());
  ASSERT_EQ(sync.mRefusedToSend.size(), 1u);
  EXPECT_EQ(sync.mRefusedToSend[0], id);
}

// A view-only peer's compressed drop is held to its limits on the size it decompresses to:
// 200 MiB of zeros travel in a few KB.
TEST_F(AssetSyncTest, ViewOnlyDropsAreLimitedOnTheirDecompressedSize)
{
  AssetSource* server = AddServer();
  struct Case
  {
    const char* name;
    uint64_t contentSize;
    uint64_t droppedBefore; // bytes the peer's earlier drops took
    bool stored;
  };
  const Case cases[] = {
      {"small", 100000, 0, true},
      {"bomb", 200ull << 20, 0, false},
      {"one byte over the file limit", AssetSync::kViewOnlyDropMaxSize + 1, 0, false},
      {"at the file limit", AssetSync::kViewOnlyDropMaxSize, 0, true},
      {"over the quota", 2ull << 20, AssetSync::kViewOnlyDiskQuota - (1ull << 20), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = ".dropped-assets/drop" + std::to_string(n++) + ".png";
    XFile packed;
    ASSERT_TRUE(XFile::CompressZstd(std::string(c.contentSize, '\0'), packed, 3));
    const Guid id = Guid::Generate();
    const std::string message = Message(1, 0, [&](XFile& f) {
      AssetSidecar sidecar;
      sidecar.mId = id;
      f.WriteU8(1);
      sidecar.Save(f);
      f.WriteString(rel);
      f.WriteString("Plexa-Client");
      f.WriteU32(1);
      f.WriteU64(packed.data.size());
      f.WriteU8(1);
      ChunkRecord(f, id, packed.data);
      CompleteRecord(f, id);
    });
    AssetSync sync(false);
    sync.mQuota->mViewOnlyDropBytes = c.droppedBefore;
    LogCapture log;
    XFile reader(message.data(), message.size());
    sync.ReceiveSyncMessage(reader, 1);
    EXPECT_EQ(Exists("server/" + rel), c.stored)
        << packed.data.size() << " bytes sent, "
        << (Exists("server/" + rel) ? std::filesystem::file_size(mRoot + "server/" + rel) : 0) << " stored";
    EXPECT_EQ(bool(server->FindAssetByRelPath(rel)), c.stored);
    if (c.stored) {
      EXPECT_EQ(sync.mQuota->mViewOnlyDropBytes, c.droppedBefore + c.contentSize);
    } else {
      const std::string line = "AssetSync: refused '" + rel + "' from a view-only peer: " + std::to_string(c.contentSize) +
                               " bytes once decompressed, over its limits";
      const auto texts = log.Texts();
      EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << (texts.empty() ? "" : texts.back());
      EXPECT_EQ(sync.mRefusedToSend, std::vector<Guid>{id});
    }
  }
}

// A full-access peer's transfers count against its quota of stored bytes, on what they
// decompress to with their sidecars (a block each); one past it is refused with a Refused
// record and a line, and the quota is the one shared object, so a second sync of the same
// peer goes on from it.
TEST_F(AssetSyncTest, FullAccessTransfersAreHeldToTheStoredByteQuota)
{
  AssetSource* server = AddServer();
  auto quota = std::make_shared<AssetSync::UploadQuota>();
  constexpr uint64_t kBlock = 4096;
  quota->mStoredBytesLimit = (4ull << 20) + 3 * kBlock;
  struct Case
  {
    const char* name;
    uint64_t contentSize;
    bool compressed;
    bool stored;
    uint64_t usedAfter;
  };
  const Case cases[] = {
      {"plain, within", 1ull << 20, false, true, (1ull << 20) + kBlock},
      {"packed, within", 2ull << 20, true, true, (3ull << 20) + 2 * kBlock},
      {"packed bomb", 64ull << 20, true, false, (3ull << 20) + 2 * kBlock},
      {"plain, one byte over", (1ull << 20) + 1, false, false, (3ull << 20) + 2 * kBlock},
      {"plain, exactly the rest", 1ull << 20, false, true, (4ull << 20) + 3 * kBlock},
      {"anything more", 1, false, false, (4ull << 20) + 3 * kBlock},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "up/file" + std::to_string(n++) + ".bin";
    const std::string content(c.contentSize, '\0');
    std::string wire = content;
    if (c.compressed) {
      XFile packed;
      ASSERT_TRUE(XFile::CompressZstd(content, packed, 3));
      wire = packed.data;
    }
    const Guid id = Guid::Generate();
    const std::string message = Message(1, 0, [&](XFile& f) {
      AssetSidecar sidecar;
      sidecar.mId = id;
      f.WriteU8(1);
      sidecar.Save(f);
      f.WriteString(rel);
      f.WriteString("Plexa-Client");
      f.WriteU32(1);
      f.WriteU64(wire.size());
      f.WriteU8(c.compressed ? 1 : 0);
      ChunkRecord(f, id, wire);
      CompleteRecord(f, id);
    });
    // A fresh sync each time, as a reconnect makes, with the peer's one quota.
    AssetSync sync(false);
    sync.mQuota = quota;
    quota->mLastRefusalLogged = -1e300;
    LogCapture log;
    XFile reader(message.data(), message.size());
    sync.ReceiveSyncMessage(reader, 2);
    EXPECT_EQ(Exists("server/" + rel), c.stored);
    EXPECT_EQ(bool(server->FindAssetByRelPath(rel)), c.stored);
    EXPECT_EQ(quota->mStoredBytes, c.usedAfter);
    if (!c.stored) {
      EXPECT_EQ(sync.mRefusedToSend, std::vector<Guid>{id});
      bool logged = false;
      for (const std::string& t : log.Texts())
        logged = logged || (t.find("AssetSync: refused '" + rel + "' (") == 0 &&
                            t.find("over the peer's upload quota (") != std::string::npos);
      EXPECT_TRUE(logged) << (log.Texts().empty() ? "" : log.Texts().back());
    }
  }
}

// Small files are charged at what they take of the disk, their sidecars included: a quota of
// 64 KiB holds eight one-byte files (it held 65,536 when it counted bytes, each with its
// sidecar), and removing them gives back what they took.
TEST_F(AssetSyncTest, SmallFilesAreChargedAtTheBlocksTheyTake)
{
  AddServer();
  AssetSync sync(false);
  sync.mQuota->mStoredBytesLimit = 64 * 1024;
  std::vector<std::string> stored;
  for (int i = 0; i < 20; ++i) {
    AssetSidecar sidecar;
    sidecar.mId = Guid::Generate();
    const std::string rel = "tiny/f" + std::to_string(i) + ".bin";
    if (!sync.StoreCountedAsset("Plexa-Server", rel, sidecar, "x")) break;
    stored.push_back(mRoot + "server/" + rel);
  }
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(sync.mQuota->mStoredBytes, 64u * 1024);
  EXPECT_FALSE(Exists("server/tiny/f8.bin"));
  for (const std::string& path : stored) EXPECT_TRUE(sync.RemoveStoredFile(path)) << path;
  EXPECT_EQ(sync.mQuota->mStoredBytes, 0u);
  EXPECT_EQ(StoreFileCharge(0), 4096u);
  EXPECT_EQ(StoreFileCharge(4097), 8192u);
}

// Compressed content that would unpack to more than any asset needs of it is refused
// before it is unpacked, however much quota the peer has left.
TEST_F(AssetSyncTest, ContentPackedBeyondAnyAssetsRatioIsRefused)
{
  AssetSource* server = AddServer();
  XFile packed;
  ASSERT_TRUE(XFile::CompressZstd(std::string(128ull << 20, '\0'), packed, 3));
  ASSERT_LT(packed.data.size() * AssetSync::kMaxCompressionRatio, 128ull << 20);
  const Guid id = Guid::Generate();
  const std::string rel = "up/bomb.bin";
  const std::string message = Message(1, 0, [&](XFile& f) {
    AssetSidecar sidecar;
    sidecar.mId = id;
    f.WriteU8(1);
    sidecar.Save(f);
    f.WriteString(rel);
    f.WriteString("Plexa-Client");
    f.WriteU32(1);
    f.WriteU64(packed.data.size());
    f.WriteU8(1);
    ChunkRecord(f, id, packed.data);
    CompleteRecord(f, id);
  });
  AssetSync sync(false);
  sync.mQuota->mStoredBytesLimit = 1ull << 30;
  LogCapture log;
  XFile reader(message.data(), message.size());
  sync.ReceiveSyncMessage(reader, 2);
  EXPECT_FALSE(Exists("server/" + rel));
  EXPECT_FALSE(server->FindAssetByRelPath(rel));
  EXPECT_EQ(sync.mQuota->mStoredBytes, 0u);
  EXPECT_EQ(sync.mRefusedToSend, std::vector<Guid>{id});
  const auto texts = log.Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find("AssetSync: refused '" + rel + "': ") == 0 && t.find("more than any asset needs") != std::string::npos;
  })) << (texts.empty() ? "" : texts.back());
}

TEST_F(AssetSyncTest, QueueRulesAndShaderRequestsWithoutHandler)
{
  Write("server/a.lua", "a");
  Write("server/b.lua", "b");
  AssetSource* server = AddServer();
  AssetSync sync(false);
  const AssetPtr a = server->FindAssetByRelPath("a.lua");
  const AssetPtr b = server->FindAssetByRelPath("b.lua");
  sync.QueueAssetForSend(a, false);
  sync.QueueAssetForSend(a, true); // moves to the priority queue
  EXPECT_TRUE(sync.mSendQueue.empty());
  EXPECT_EQ(sync.mPrioritySendQueue.size(), 1u);
  sync.QueueAssetsFirst({b, a, b});
  ASSERT_EQ(sync.mPrioritySendQueue.size(), 2u);
  EXPECT_EQ(sync.mPrioritySendQueue[0], b);
  float progress = 1.0f;
  EXPECT_TRUE(sync.IsQueuedOrSending(a, &progress));
  EXPECT_EQ(progress, 0.0f);

  // A request reaching an end without a translation handler is answered at once.
  AssetSync client(true);
  client.mLastSentSequence = 0;
  XFile msg;
  msg.WriteU16(6);
  msg.WriteU64(0);
  msg.WriteU64(0);
  msg.WriteU8(6);
  msg.WriteU64(42);
  msg.WriteString("a");
  msg.WriteString("b");
  msg.WriteString("c");
  client.ReceiveSyncMessage(msg, 2);
  ASSERT_EQ(client.mShaderAnswers.size(), 1u);
  EXPECT_EQ(client.mShaderAnswers[0].key, 42u);
  EXPECT_EQ(client.mShaderAnswers[0].text2, "this peer does not translate shaders");
  // Nothing queued, nothing to acknowledge: no message.
  AssetSync idle(true);
  std::string out = "x";
  idle.WriteSyncMessage(out, 0, -1.0);
  EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace ke::test

namespace ke::test {
namespace {

// Frames messages as the fuzz entry reads them: access byte, then u16 length + bytes each.
std::string FuzzInput(uint8_t access, const std::vector<std::string>& messages)
{
  std::string out(1, static_cast<char>(access));
  for (const std::string& m : messages) {
    const size_t n = std::min<size_t>(m.size(), 0xFFFF);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.append(m, 0, n);
  }
  return out;
}

// Keeps the transfer's fuzz entry building and running over a recorded transfer, hostile
// messages and their mutations; with KE_WRITE_SYNC_SEEDS=<folder> it writes them as seeds.
TEST_F(AssetSyncTest, WritesFuzzSeeds)
{
  Write("server/a.lua", "print('a')");
  Write("server/b.bin", Pattern(3000, 9));
  AssetSource* server = AddServer();
  AssetSync serverSync(false);
  serverSync.mWindow = 512; // several messages
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("a.lua"), false);
  serverSync.QueueAssetForSend(server->FindAssetByRelPath("b.bin"), false);
  serverSync.RequestThumbnail(Guid::Generate());
  serverSync.QueueShaderTranslationRequest(7, "a", "b", "c");
  std::vector<std::string> transfer;
  for (int i = 0; i < 8; ++i) {
    std::string m;
    serverSync.WriteSyncMessage(m, 0, 0.2);
    if (m.empty()) break;
    transfer.push_back(m);
    serverSync.mHighestAck = serverSync.mLastSentSequence; // the peer acknowledged it
  }
  ASSERT_GE(transfer.size(), 2u);
  Assets::Get().RemoveAllSources(); // nothing may be stored while fuzzing

  const Guid id = Guid::FromString("0123456789abcdef0123456789abcdef");
  std::vector<std::pair<std::string, std::string>> seeds = {
    {"transfer-full", FuzzInput(2, transfer)},
    {"transfer-view-only", FuzzInput(1, transfer)},
    {"id-count", FuzzInput(2, {Message(1, 0, [](XFile& f) { f.WriteU8(5); f.WriteU32(0xFFFFFFFFu); })})},
    {"announce-huge", FuzzInput(2, {Message(1, 0, [&](XFile& f) { Announce(f, id, "a.png", 1ull << 40); })})},
    {"chunk-overflow", FuzzInput(2, {Message(1, 0, [&](XFile& f) { Announce(f, id, "a.png", 2); ChunkRecord(f, id, "abc"); })})},
    {"refused", FuzzInput(2, {Message(1, 1, [&](XFile& f) { f.WriteU8(10); f.WriteU64(1); f.WriteU32(1); id.Save(f); })})},
    {"catalogue", FuzzInput(2, {Message(0, 0, [&](XFile& f) {
       AssetSidecar s; s.mId = id; f.WriteU8(9); s.Save(f); f.WriteString("x.png"); f.WriteU64(5); })})},
  };
  std::mt19937 random(23);
  for (const auto& [name, bytes] : seeds) {
    ke::FuzzAssetSyncReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (int round = 0; round < 200; ++round) {
      std::string mutated = bytes;
      for (int e = 0; e < 4 && mutated.size() > 1; ++e) mutated[1 + random() % (mutated.size() - 1)] = static_cast<char>(random());
      if (round % 5 == 0) mutated.resize(random() % (mutated.size() + 1));
      ke::FuzzAssetSyncReader(reinterpret_cast<const uint8_t*>(mutated.data()), mutated.size());
    }
  }
  if (const char* folder = std::getenv("KE_WRITE_SYNC_SEEDS")) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds)
      ASSERT_TRUE(FileStream::WriteFile(FilePath(std::string(folder) + "/" + name), bytes));
  }
}

} // namespace
} // namespace ke::test

namespace ke::test {
namespace {

// The client lists a plexa asset without its content, asks for it, and the server's
// catalogue request handler queues it; the stored file clears the listing's flag.
TEST_F(AssetSyncTest, CatalogueEntryThenRequestedContent)
{
  Write("server/levels/one.lua", "return 1");
  AssetSource* server = AddServer();
  AssetSource* client = AddClient();
  AssetSync serverSync(false), clientSync(true);
  clientSync.mOnCatalogueEntry = [&](const AssetSidecar& record, const std::string& path, uint64_t size) {
    client->RegisterRemoteAsset(path, record, size, true);
  };
  serverSync.mOnCatalogueRequest = [&](const Guid& id) { serverSync.QueueAssetForSend(server->FindAssetById(id), true); };
  const AssetPtr original = server->FindAssetByRelPath("levels/one.lua");
  serverSync.AddCatalogueEntry(original, original->mRelPath);
  Pump(serverSync, clientSync);
  AssetPtr listed = client->FindAssetByRelPath("levels/one.lua");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->mContentMissing);
  EXPECT_EQ(listed->GetFileSize(), 8u);
  EXPECT_FALSE(listed->LoadTextContent()); // asks its source
  std::vector<Guid> wanted;
  client->TakeContentRequests(wanted);
  ASSERT_EQ(wanted.size(), 1u);
  for (const Guid& id : wanted) clientSync.RequestCatalogueAsset(id);
  clientSync.RequestCatalogueAsset(wanted[0]); // not requested twice
  EXPECT_EQ(clientSync.mCatalogueRequests.size(), 1u);
  Pump(serverSync, clientSync);
  EXPECT_FALSE(listed->mContentMissing);
  EXPECT_EQ(listed->GetTextContent(), "return 1");
  EXPECT_TRUE(clientSync.mCatalogueRequested.empty());
}

// The client's folder on a real full disk: the first requested asset fails for want of
// room and the rest come during the pause after it and are refused. The space is freed;
// when the pause ends the client asks for every one of them again (the peer sends nothing
// it was refused unless asked, and a requested id is not asked twice), and all are stored,
// whether the frame or the writer writes them.
TEST_F(AssetSyncTest, WhatAFullDiskRefusedIsAskedForAgainWhenThePauseEnds)
{
  constexpr size_t kFiles = 4, kSize = 64u << 10;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "written by the writer" : "written on the frame");
    Assets::Get().RemoveAllSources();
    std::filesystem::remove_all(mRoot + "server");
    std::vector<std::string> paths;
    for (size_t i = 0; i < kFiles; ++i) {
      paths.push_back("art/" + std::to_string(i) + ".bin");
      Write("server/" + paths.back(), Pattern(kSize, static_cast<uint32_t>(i + 1)));
    }
    SmallDisk disk(mRoot + "client", 1u << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
    const std::string filler = mRoot + "client/filler.bin";
    ASSERT_TRUE(disk.FillBut(filler, kSize / 2));
    AssetSource* server = AddServer();
    AssetSource* client = AddClient();
    ASSERT_TRUE(server && client);
    AssetSync serverSync(false), clientSync(true);
    clientSync.mDeferStores = deferred;
    serverSync.mOnCatalogueRequest = [&](const Guid& id) {
      serverSync.QueueAssetForSend(server->FindAssetById(id), true);
    };
    std::vector<Guid> ids;
    for (const std::string& path : paths) ids.push_back(server->FindAssetByRelPath(path)->mId);
    for (const Guid& id : ids) clientSync.RequestCatalogueAsset(id);
    ke::test::LogCapture log;
    const auto stored = [&] {
      size_t n = 0;
      for (const std::string& path : paths) n += Read("client/" + path) == Read("server/" + path);
      return n;
    };
    const auto run = [&](auto done, double seconds) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (!done() && std::chrono::steady_clock::now() < end) {
        Exchange(serverSync, clientSync);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return done();
    };
    ASSERT_TRUE(run([&] { return !clientSync.mStoreProblem.empty(); }, 20.0));
    // Every one was tried or refused: the server has nothing more to send.
    ASSERT_TRUE(run(
      [&] {
        return serverSync.mPrioritySendQueue.empty() && !serverSync.mCurrentAsset && clientSync.mIncoming.empty() &&
               clientSync.PendingStoreCount() == 0;
      },
      20.0));
    EXPECT_EQ(stored(), 0u);
    EXPECT_NE(clientSync.mStoreProblem.find("(No space left on device)"), std::string::npos)
      << clientSync.mStoreProblem;
    // Asking again by hand changes nothing: each is requested already.
    for (const Guid& id : ids) clientSync.RequestCatalogueAsset(id);
    EXPECT_TRUE(clientSync.mCatalogueRequests.empty());
    std::filesystem::remove(filler);
    EXPECT_TRUE(run([&] { return stored() == kFiles; }, 30.0)) << stored() << " of " << kFiles << " stored";
    clientSync.FlushStores();
    EXPECT_TRUE(clientSync.mAskAgain.empty());
    EXPECT_TRUE(clientSync.mCatalogueRequested.empty());
    for (size_t i = 0; i < kFiles; ++i) {
      const AssetPtr got = client->FindAssetByRelPath(paths[i]);
      ASSERT_TRUE(got) << paths[i];
      EXPECT_EQ(got->mId, ids[i]);
    }
    Assets::Get().RemoveAllSources();
  }
}

TEST_F(AssetSyncTest, IdleFramesOpenTheWindowAndBacklogClosesIt)
{
  AssetSync sync(false);
  std::string out;
  sync.WriteSyncMessage(out, 0, 0.002);
  EXPECT_EQ(sync.mWindow, 131072u);
  for (int i = 0; i < 8; ++i) sync.WriteSyncMessage(out, 0, 0.002);
  EXPECT_EQ(sync.mWindow, 2097152u);
  sync.WriteSyncMessage(out, 0, 0.2); // the budget falls with the ping
  EXPECT_EQ(sync.mWindow, 65536u);
  for (int i = 0; i < 8; ++i) sync.WriteSyncMessage(out, 1000, 0.2);
  EXPECT_EQ(sync.mWindow, 16384u);
  EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace ke::test
