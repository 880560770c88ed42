// Ids and scene binding, and the client sync path: a tree built and edited on a server
// scene reaches a client scene through the per-client sync buffers; hostile records
// are refused without losing what was applied.
#include "SceneTestUtil.h"

#include "Core/XFile.h"

#include <gtest/gtest.h>
#include <random>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

// Server edits append records to client 1's buffer in the shared Lua state; Deliver replays them
// into a client scene, and the tests compare the two registries by object id. The refusal tests
// skip the server and hand the client records built byte by byte. The last test applies randomly
// altered copies of a real record run. Most tests end with the scene's self-check, which logs only
// mismatches, so an empty log is the pass.
class SceneSyncTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  // Runs after the members below are built and before a test edits the server, so the frame is
  // open by the first record.
  SceneSyncTest() { lua.ResetFrameRecords(0); }

  // Applies every scene record of client 1's buffer to the client scene.
  void Deliver()
  {
    const std::string& bytes = lua.GetClientSyncRecords().at(1).data;
    XFile buffer(bytes.data(), bytes.size());
    // The records start behind the header; reading from 0 would take header bytes for a type
    // number.
    buffer.readPos = LuaState::kSyncHeaderSize;
    while (buffer.Remaining() > 0) {
      const uint16_t type = buffer.ReadU16();
      // Records share no common length field (type 7 is a length-prefixed block, type 8 a bare
      // id), so an unexpected type cannot be skipped. A failure here returns from Deliver only;
      // the calling test goes on.
      ASSERT_TRUE(type == 7 || type == 8) << type;
      if (type == 7) client->ApplyObjectPath(buffer);
      else client->ApplyObjectRemoved(buffer);
    }
    // Must follow the loop, since bytes is a reference into the buffer being reset.
    lua.ResetFrameRecords(1);
  }

  // A type-7 record body: the payload as a length-prefixed block.
  static XFile PathRecord(const std::string& payload)
  {
    // The type number is left out because the apply calls expect it to be consumed already, as
    // Deliver does.
    XFile f;
    f.WriteBytes(payload);
    return f;
  }

  // Declaration order matters: lua takes the address of clients and server that of lua.
  // Destruction runs in reverse, so the scenes tear down their trees while the Lua state still
  // exists.
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  ScenePtr server = MakeScene("ServerScene", &lua);
  ScenePtr client = MakeScene("ClientScene");
};

TEST_F(SceneSyncTest, ServerTreeReachesTheClient)
{
  auto a = server->CreateObject(nullptr, "a");
  auto b = server->CreateObject(a.get(), "b");
  auto c = server->CreateObject(b.get(), "c");
  auto d = server->CreateObject(nullptr, "d");
  auto e = server->CreateObject(d.get(), "e");
  // The deepest object gets its owner first, when the client knows neither a nor b. The record
  // carries the whole path from below the root, so applying it makes the missing ancestors too.
  c->SetOwner(3);
  a->SetOwner(1);
  e->SetOwner(4);
  Deliver();
  b->SetOwner(2);
  d->SetOwner(5);
  // Its parent a is already on the client, so this path mixes a known object with a new one.
  scene::Object* f = server->CreateObject(a.get(), "f").get();
  f->SetOwner(6);
  Deliver();
  server->DestroyObject(d.get()); // its subtree goes too; both had owners
  Deliver();

  // Equal sizes plus a match for each server object mean the client holds no extra ones. Here both
  // hold five: the root, a, b, c and f.
  ASSERT_EQ(client->GetObjectRegistry().size(), server->GetObjectRegistry().size());
  for (const auto& [id, obj] : server->GetObjectRegistry()) {
    // Each scene makes its own root and the two ids are not matched up, so the root is skipped
    // here and top-level parents are compared by pointer below.
    if (obj == server->GetRootObject()) continue;
    const Object* mirror = client->FindObjectByUid(id);
    ASSERT_NE(mirror, nullptr) << obj->mName;
    EXPECT_EQ(mirror->mName, obj->mName);
    EXPECT_EQ(mirror->mOwner, obj->mOwner);
    const bool underRoot = obj->mParent == server->GetRootObject();
    if (underRoot) EXPECT_EQ(mirror->mParent, client->GetRootObject());
    else EXPECT_EQ(mirror->mParent->mUid, obj->mParent->mUid);
  }
  EXPECT_EQ(client->FindObjectByUid(Guid()), nullptr);
  LogCapture log;
  client->CheckObjsAndComponentsReg();
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(SceneSyncTest, PathsOwnersAndNameLengths)
{
  auto a = server->CreateObject(nullptr, "a");
  EXPECT_EQ(a->GetPathFromRoot().size(), 1u);
  // The root is left out of its descendants' paths, yet its own path is one entry, not empty.
  EXPECT_EQ(server->GetRootObject()->GetPathFromRoot().size(), 1u);
  auto b = server->CreateObject(a.get(), "b");
  const auto path = b->GetPathFromRoot();
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0].first, "a");
  EXPECT_EQ(path[1].second, b->mUid);

  a->SetOwner(2);
  const size_t after = lua.GetClientSyncRecords().at(1).data.size();
  a->SetOwner(2); // unchanged: nothing sent
  EXPECT_EQ(lua.GetClientSyncRecords().at(1).data.size(), after);

  struct Case
  {
    size_t length;
    size_t payload;
  };
  // Count 4, id 16, name length, name, owner 4. A length up to 254 takes one byte, giving 279 in
  // all; from 255 on it takes a 0xFF marker and four more bytes, giving 284.
  const Case cases[] = {{254, 4 + 16 + 1 + 254 + 4}, {255, 4 + 16 + 5 + 255 + 4}};
  for (const Case& c : cases) {
    a->mName.assign(c.length, 'n');
    const std::string payload = a->BuildSyncPathPayload();
    ASSERT_EQ(payload.size(), c.payload) << c.length;
    // Byte 20 is the first after the count (0 to 3) and the id (4 to 19), so it is the name's
    // length byte.
    EXPECT_EQ(static_cast<uint8_t>(payload[20]), c.length == 254 ? 254 : 0xFF);
  }

  // A client scene, or a scene without a Lua state, sends nothing.
  auto local = client->CreateObject(nullptr, "x");
  local->SetOwner(9);
  ScenePtr quiet = MakeScene("ServerScene");
  quiet->CreateObject(nullptr, "y")->SetOwner(9);
}

TEST_F(SceneSyncTest, ExistingObjectsOnlyTakeTheirOwners)
{
  auto a = server->CreateObject(nullptr, "a");
  a->SetOwner(1);
  Deliver();
  // Written straight to the field, so the new name travels only inside the next owner record. The
  // client uses a record's name when it makes an object and ignores it for one it has.
  a->mName = "renamed";
  a->SetOwner(7);
  Deliver();
  const Object* mirror = client->FindObjectByUid(a->mUid);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->mName, "a");
  EXPECT_EQ(mirror->mOwner, 7u);
  EXPECT_EQ(client->GetObjectRegistry().size(), 2u);
}

TEST_F(SceneSyncTest, HostileRecords)
{
  LogCapture log;
  // One path entry in the layout the server writes: id, name, owner.
  auto entry = [](const Guid& id, const std::string& name, uint32_t owner) {
    XFile f;
    id.Save(f);
    f.WriteString(name);
    f.WriteU32(owner);
    return f.data;
  };
  const Guid first = Guid::Generate();
  const Guid second = Guid::Generate();

  // A count the bytes cannot hold: refused before anything is made.
  XFile huge;
  // Claims a million entries while only 22 bytes follow (16 + 1 + 1 + 4).
  huge.WriteU32(1000000);
  huge.data += entry(first, "x", 1);
  XFile r1 = PathRecord(huge.data);
  client->ApplyObjectPath(r1);
  EXPECT_EQ(client->GetObjectRegistry().size(), 1u);

  // Short in the second entry: the first stays, the load error is raised.
  XFile cut;
  cut.WriteU32(2);
  cut.data += entry(first, "kept", 1);
  // A whole entry is 25 bytes; 19 keep the id, the length byte 4 and the letters "lo". Without the
  // padding the name runs out of bytes. With it the name is filled by two zeros, and only 2 bytes
  // are left for the 4-byte owner.
  cut.data += entry(second, "lost", 2).substr(0, 19);
  cut.data += std::string(4, '\0'); // enough bytes for the count check, not for the entry
  XFile r2 = PathRecord(cut.data.substr(0, cut.data.size() - 4));
  EXPECT_THROW(client->ApplyObjectPath(r2), std::runtime_error);
  XFile r3 = PathRecord(cut.data);
  // Caught by hand because EXPECT_THROW checks the type but not the message.
  try {
    client->ApplyObjectPath(r3);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XFile: File data load failed.");
  }
  ASSERT_NE(client->FindObjectByUid(first), nullptr);
  EXPECT_EQ(client->FindObjectByUid(first)->mName, "kept");
  EXPECT_EQ(client->FindObjectByUid(second), nullptr);

  // A block longer than the record, a zero id, unknown and root removals.
  XFile lying;
  // The block claims 50 bytes and 4 follow.
  lying.WriteU32(50);
  lying.WriteU32(0);
  EXPECT_THROW(client->ApplyObjectPath(lying), std::runtime_error);
  XFile zero;
  zero.WriteU32(1);
  zero.data += entry(Guid(), "zero", 0);
  XFile r4 = PathRecord(zero.data);
  client->ApplyObjectPath(r4);
  XFile unknown;
  Guid::Generate().Save(unknown);
  client->ApplyObjectRemoved(unknown);
  XFile rootGone;
  client->GetRootObject()->mUid.Save(rootGone);
  client->ApplyObjectRemoved(rootGone);
  EXPECT_TRUE(client->GetRootObject());
  XFile shortId;
  shortId.WriteU32(1);
  EXPECT_THROW(client->ApplyObjectRemoved(shortId), std::runtime_error);
  // Drops what the refusals above logged, so only the self-check's own lines count.
  log.Reset();
  client->CheckObjsAndComponentsReg();
  EXPECT_TRUE(log.Texts().empty());
  // The root, "kept" and "zero". The registry ignores the zero id, so the last one must have been
  // given a fresh id.
  EXPECT_EQ(client->GetObjectRegistry().size(), 3u);
}

TEST_F(SceneSyncTest, BindingWithAndWithoutNewIds)
{
  for (bool regenerate : {false, true}) {
    SCOPED_TRACE(regenerate);
    auto top = std::make_shared<Object>();
    top->mSelf = top;
    top->mName = "top";
    top->mUid = Guid::Generate();
    top->CreateTransform();
    Component* mesh = top->AddComponentRaw(704);
    Object* child = top->AppendNewChild();
    child->mName = "child";
    Component* light = child->AddComponentRaw(711);
    // A zero id has to be replaced even when existing ids are kept.
    light->mUid = Guid();
    const Guid topId = top->mUid;
    const Guid meshId = mesh->mUid;

    server->GetRootObject()->AppendChild(top);
    // One call on the top binds the whole subtree: child and light are found by id below.
    top->AttachToScene(server.get(), regenerate);
    EXPECT_EQ(top->mUid == topId, !regenerate);
    EXPECT_EQ(mesh->mUid == meshId, !regenerate);
    EXPECT_FALSE(child->mUid.IsEmpty());
    EXPECT_FALSE(light->mUid.IsEmpty());
    EXPECT_EQ(server->FindObjectByUid(child->mUid), child);
    EXPECT_EQ(server->FindComponentByUid(light->mUid), light);
    EXPECT_EQ(light->GetObject(), child);
    EXPECT_EQ(child->mParent, top);
    EXPECT_EQ(child->mSelf.get(), child);
    EXPECT_EQ(server->GetPointLightSet().size(), 1u);
    LogCapture log;
    server->CheckObjsAndComponentsReg();
    EXPECT_TRUE(log.Texts().empty());

    top->NotifySceneOfComponents();
    EXPECT_TRUE(mesh->IsAttached());
    // Both rounds share the server scene, and the next one again expects exactly one point light.
    server->DestroyObject(top.get());
    EXPECT_TRUE(server->GetPointLightSet().empty());
  }
}

// A record that gives a parent and its child one id (and two components one id):
// each still gets its own registry entry, with or without new ids.
TEST_F(SceneSyncTest, ObjectsSharingAnIdEachGetTheirOwn)
{
  for (bool regenerate : {false, true}) {
    SCOPED_TRACE(regenerate);
    auto top = std::make_shared<Object>();
    top->mSelf = top;
    top->mUid = Guid::Generate();
    Component* a = top->AddComponentRaw(704);
    Object* child = top->AppendNewChild();
    // Keeping ids cannot mean keeping both of these: one must change even when regenerate is
    // false. Which one is not pinned down.
    child->mUid = top->mUid;
    Component* b = child->AddComponentRaw(704);
    b->mUid = a->mUid;
    const size_t before = server->GetObjectRegistry().size();
    server->GetRootObject()->AppendChild(top);
    top->AttachToScene(server.get(), regenerate);
    EXPECT_NE(top->mUid, child->mUid);
    EXPECT_NE(a->mUid, b->mUid);
    EXPECT_EQ(server->FindObjectByUid(top->mUid), top.get());
    EXPECT_EQ(server->FindObjectByUid(child->mUid), child);
    EXPECT_EQ(server->FindComponentByUid(a->mUid), a);
    EXPECT_EQ(server->FindComponentByUid(b->mUid), b);
    EXPECT_EQ(server->GetObjectRegistry().size(), before + 2);
    LogCapture log;
    server->CheckObjsAndComponentsReg();
    EXPECT_TRUE(log.Texts().empty());
    server->DestroyObject(top.get());
  }
}

} // namespace
} // namespace ke::scene::test

namespace ke::scene::test {
namespace {

// Mutated copies of a real record run: each is applied whole or stops with the load
// error, and the client's registry keeps matching its tree.
TEST(SceneSyncFuzzSmoke, MutatedRecordsKeepTheRegistryInStep)
{
  EnsureSceneTypes();
  std::vector<int64_t> clients{1};
  LuaState lua(true, &clients);
  lua.ResetFrameRecords(0);
  ScenePtr server = MakeScene("ServerScene", &lua);
  auto a = server->CreateObject(nullptr, "a");
  auto b = server->CreateObject(a.get(), "bb");
  // Child before parent, then the destroy, so the run holds path records of different depth and a
  // removal.
  b->SetOwner(2);
  a->SetOwner(1);
  server->DestroyObject(b.get());
  const std::string records = lua.GetClientSyncRecords().at(1).data.substr(LuaState::kSyncHeaderSize);
  // The fixed seed repeats the same sequence, so a failing round number can be replayed.
  std::mt19937 random(62);
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = records;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    // Every third round is also cut to a random shorter length, possibly zero.
    if (round % 3 == 0) bytes.resize(random() % bytes.size());
    ScenePtr client = MakeScene("ClientScene");
    XFile file(bytes.data(), bytes.size());
    try {
      // A cut can leave a single byte, too little for a type number.
      while (file.Remaining() >= 2) {
        const uint16_t type = file.ReadU16();
        // Parity instead of 7 and 8: an altered type still reaches one of the two apply calls,
        // while intact records go where they belong.
        if (type % 2 == 1) client->ApplyObjectPath(file);
        else client->ApplyObjectRemoved(file);
      }
    } catch (const std::runtime_error& e) {
      ASSERT_STREQ(e.what(), "XFile: File data load failed.");
    }
    ASSERT_TRUE(client->GetRootObject());
    // CountObjects includes the root, as the registry does, so the sizes must agree even after a
    // record stopped halfway.
    ASSERT_EQ(client->GetObjectRegistry().size(), client->GetRootObject()->CountObjects()) << round;
  }
}

} // namespace
} // namespace ke::scene::test
