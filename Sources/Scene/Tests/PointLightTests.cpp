// The point light: its per-frame record (scale, inner limit, anchor), records and tree
// form, the sync payload's layout and hostile forms, the server-to-client exchange
// through the sync records, and the script class.
#include "ScriptApiTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// These tests check a point light from component to client. A light turns itself into a per-frame
// record, a scene collects those records, a sender compares them with what it last sent, and the
// resulting payload is applied to a second scene. The same record type feeds the payload tests,
// while the save tests work on the component itself in binary and tree form. Byte counts and
// offsets are written out as numbers here, so a change to either layout must be matched in these
// tests. The last fixture drives the component through Lua and checks the limits its setters
// apply.
class PointLightTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  std::shared_ptr<PointLight> AddLight(Object& o)
  {
    return std::static_pointer_cast<PointLight>(o.AddPointLight());
  }
  // Built anew for each test, after the suite set-up has registered the scene types that
  // components need.
  ScenePtr scene = MakeScene();
};

// Expected values come from the default radius 10 and a scale of -2. The sign is dropped, so the
// radius becomes 10 * 2 = 20. The inner limit would become 12 * 2 = 24 and is cut to the scaled
// radius, 20.
TEST_F(PointLightTest, RecordScalesLimitsInnerAndFindsTheNearestSyncedAnchor)
{
  auto anchor = scene->CreateObject(nullptr, "anchor");
  anchor->GetTransform()->SetLocalPos({10, 0, 0});
  auto* script = static_cast<Script*>(anchor->AddScript().get());
  // Syncing to clients is what makes this object eligible as an anchor. The object called middle
  // has no synced component yet, so the search passes over it.
  script->SetSyncToClients(true);
  auto middle = scene->CreateObject(anchor.get(), "middle");
  auto holder = scene->CreateObject(middle.get(), "holder");
  holder->GetTransform()->SetLocalPos({1, 2, 3});
  holder->GetTransform()->SetLocalScale(-2.0f);
  auto light = AddLight(*holder);
  light->mInner = 12.0f; // beyond the radius
  light->mColor = {0.5f, 0.25f, 1.0f, 0.3f};
  // Building the record has to replace this empty id, because the id goes into the record.
  holder->mUid = Guid();  // a zero object id gets a fresh one

  PointLightRecord r;
  ASSERT_TRUE(light->ToLightRecord(r));
  EXPECT_FALSE(holder->PeekUid().IsEmpty());
  EXPECT_EQ(r.objectUid, holder->PeekUid());
  EXPECT_EQ(r.componentUid, light->mUid);
  EXPECT_FLOAT_EQ(r.radius, 20.0f);
  EXPECT_FLOAT_EQ(r.inner, 20.0f);
  // The anchor's x of 10 plus the holder's own 1. The holder's scale does not affect its own
  // position.
  EXPECT_EQ(r.worldPos[0], 11.0f);
  EXPECT_EQ(r.anchorUid, anchor->PeekUid());
  // The position is relative to the anchor. The object in between has no offset, so the holder's
  // local (1, 2, 3) comes through unchanged.
  EXPECT_EQ(r.anchorLocalPos[0], 1.0f);
  EXPECT_EQ(r.anchorLocalPos[1], 2.0f);
  EXPECT_EQ(r.anchorLocalPos[2], 3.0f);
  EXPECT_EQ(r.color.a, 0.3f);

  // The nearest synced ancestor wins; none leaves the anchor zero.
  auto* nearer = static_cast<VoxelData*>(middle->AddVoxelData().get());
  // The voxel data counts as synced without being told to, so middle now lies closer than the
  // scripted ancestor and takes over as anchor.
  ASSERT_TRUE(light->ToLightRecord(r));
  EXPECT_EQ(r.anchorUid, middle->PeekUid());
  nearer->SetSyncToClients(false);
  script->SetSyncToClients(false);
  ASSERT_TRUE(light->ToLightRecord(r));
  EXPECT_TRUE(r.anchorUid.IsEmpty());
  // The same record object is reused, so the anchor fields must be reset when no anchor is found,
  // or the values of the previous call would remain.
  EXPECT_EQ(r.anchorLocalPos[0], 0.0f);

  // Inactive anywhere up the tree: no record, and the scene leaves it out.
  std::vector<PointLightRecord> list;
  scene->CollectPointLights(list, false);
  EXPECT_EQ(list.size(), 1u);
  anchor->mActive = false;
  EXPECT_FALSE(light->ToLightRecord(r));
  // The list still holds the entry from the call before. It ends up empty because collecting
  // replaces the contents instead of adding to them.
  scene->CollectPointLights(list, false);
  EXPECT_TRUE(list.empty());
}

// The shadow flag costs one byte and raises the version from 1 to 2, and it is written just when
// it is set. A light without shadows therefore keeps the 57-byte version 1 form.
TEST_F(PointLightTest, RecordsKeepTheVersionOneLayoutWithoutShadows)
{
  auto o = scene->CreateObject(nullptr, "o");
  auto light = AddLight(*o);
  light->mRadius = 4.0f;
  for (bool shadows : {false, true}) {
    SCOPED_TRACE(shadows);
    light->mShadows = shadows;
    XFile f;
    light->XSave(f);
    EXPECT_EQ(f.data.size(), shadows ? 58u : 57u);
    uint16_t version;
    // The record starts with a two-byte type followed by a two-byte version, hence the offset of
    // 2.
    std::memcpy(&version, f.data.data() + 2, 2);
    EXPECT_EQ(version, shadows ? 2 : 1);
    PointLight back;
    // Starting from the opposite value proves that loading sets the flag both ways. A version 1
    // record has no byte for it and must still clear it.
    back.mShadows = !shadows;
    back.XLoad(f);
    EXPECT_EQ(back.mShadows, shadows);
    EXPECT_EQ(back.mRadius, 4.0f);
    EXPECT_EQ(back.mUid, light->mUid);
    // Every truncation throws the short-data error and keeps the values.
    for (size_t n = 0; n < f.data.size(); ++n) {
      XFile cut(f.data.data(), n);
      PointLight target;
      EXPECT_THROW(target.XLoad(cut), std::runtime_error) << n;
      // 10 is the default radius and the saved one is 4, so a partly applied load would show here.
      EXPECT_EQ(target.mRadius, 10.0f);
    }
  }
  XFile wrong;
  // Right type, but one version above the newest known, so the refusal comes from the version
  // alone.
  wrong.SaveTypeVer(711, 3);
  try {
    PointLight().XLoad(wrong);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XFile: LoadTypeVer: Serializable version mismatch.");
  }

  XNode node;
  light->mShadows = false;
  light->XSer(node);
  // The tree form also leaves the flag out when it is false, and reading a tree without it must
  // yield false even on a light that had shadows on.
  EXPECT_EQ(node.FindChild("Shadows"), nullptr);
  ASSERT_NE(node.FindChild("Color"), nullptr);
  node.loading = true;
  PointLight read;
  read.mShadows = true;
  read.XSer(node);
  EXPECT_FALSE(read.mShadows);
  EXPECT_EQ(read.mRadius, 4.0f);
  EXPECT_EQ(read.mFalloff, 2.0f);
}

// Builds a record whose ids and x position derive from one number, so records with different
// numbers are distinct. The anchor stays empty and shadows stay off unless a test sets them.
PointLightRecord MakeRecord(uint64_t id)
{
  PointLightRecord r;
  r.componentUid = Guid(id, 1);
  r.objectUid = Guid(id, 2);
  r.worldPos[0] = float(id);
  r.radius = 5.0f;
  return r;
}

TEST_F(PointLightTest, PayloadLayoutAndComparison)
{
  PointLightRecord r = MakeRecord(7);
  r.shadows = true;
  r.anchorUid = Guid(9, 9);
  r.anchorLocalPos[2] = 4.0f;
  XFile f;
  PointLight::WriteSync(f, true, {r}, {});
  // One flag byte, a 4-byte record count, 72 bytes of record, a 4-byte removed count, a 4-byte
  // extension version, a 2-byte length and 29 bytes of extension: 1 + 4 + 72 + 4 + 4 + 2 + 29 =
  // 116.
  ASSERT_EQ(f.data.size(), 116u);
  uint16_t length;
  // The length follows the flag and count (5 bytes), the record (72), the removed count (4) and
  // the version (4). The 29 bytes it announces are the shadow byte, a 16-byte id and three 4-byte
  // floats.
  std::memcpy(&length, f.data.data() + 13 + 72, 2);
  EXPECT_EQ(length, 29);
  bool full = false;
  std::vector<PointLightRecord> read;
  // Filled beforehand to show that reading replaces the caller's list.
  std::vector<Guid> removed{Guid(1, 1)};
  PointLight::ReadSync(f, full, read, removed);
  EXPECT_TRUE(full);
  EXPECT_TRUE(removed.empty());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(PointLight::SyncRecordEquals(read[0], r));
  EXPECT_EQ(f.Remaining(), 0u);

  PointLightRecord alpha = r;
  alpha.color.a = 0.0f;
  // Alpha is not part of the payload. If the comparison looked at it, a change of alpha would
  // cause a send that carries nothing new.
  EXPECT_TRUE(PointLight::SyncRecordEquals(alpha, r));
  PointLightRecord nan = r;
  nan.intensity = std::numeric_limits<float>::quiet_NaN();
  // The comparison follows float rules, so a record with a NaN differs even from itself and would
  // count as changed each time.
  EXPECT_FALSE(PointLight::SyncRecordEquals(nan, nan));
}

// A payload of one record whose extension is given as raw bytes after the version.
XFile PayloadWithExtension(uint32_t version, const std::string& extension, bool withBlock = true)
{
  XFile f;
  PointLight::WriteSync(f, false, {MakeRecord(3)}, {Guid(5, 5)});
  // Cuts the extension block that was just written: version, length and 29 bytes for the single
  // record. What remains ends with the removed id, which is a complete payload without extensions.
  f.data.resize(f.data.size() - 4 - 2 - 29);
  if (withBlock) {
    f.WriteU32(version);
    f.data += extension;
  }
  return f;
}

// Makes one length-prefixed extension. With padding on, the data is stretched or cut to the
// announced length: 40 adds 11 filler bytes, and 1 leaves just the shadow byte. With padding off,
// the length may promise more than follows.
std::string Extension(uint16_t length, uint8_t shadows, bool padTo = true)
{
  XFile e;
  e.WriteU16(length);
  e.WriteU8(shadows);
  Guid(8, 8).Save(e);
  for (float v : {1.0f, 2.0f, 3.0f}) e.WriteRaw4(v);
  if (padTo) e.data.resize(2 + length, 'x');
  return e.data;
}

TEST_F(PointLightTest, ReaderSkipsUnknownExtensionsAndRefusesShortOrHostilePayloads)
{
  struct Case
  {
    const char* label;
    XFile payload;
    bool shadows;
    bool anchored;
  };
  // The length prefix lets a reader step over what it does not know. A longer extension gives its
  // known fields and the rest is skipped, while one that ends early leaves the later fields at
  // their defaults.
  Case cases[] = {
      {"no extension block", PayloadWithExtension(1, "", false), false, false},
      {"version 0 skipped by length", PayloadWithExtension(0, Extension(29, 1)), false, false},
      {"40-byte extension, known fields read", PayloadWithExtension(1, Extension(40, 1)), true, true},
      {"extension shorter than its fields", PayloadWithExtension(1, Extension(1, 1)), true, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool full = true;
    std::vector<PointLightRecord> read;
    std::vector<Guid> removed;
    PointLight::ReadSync(c.payload, full, read, removed);
    EXPECT_FALSE(full);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(removed, std::vector<Guid>{Guid(5, 5)});
    EXPECT_EQ(read[0].shadows, c.shadows);
    EXPECT_EQ(read[0].anchorUid, c.anchored ? Guid(8, 8) : Guid());
    EXPECT_EQ(read[0].anchorLocalPos[2], c.anchored ? 3.0f : 0.0f);
    EXPECT_EQ(read[0].color.a, 1.0f);
    // Even skipped bytes must be consumed, or the next record's extension would be read from the
    // wrong place.
    EXPECT_EQ(c.payload.Remaining(), 0u);
  }

  XFile huge;
  huge.WriteU8(0);
  huge.WriteU32(0xFFFFFFFFu);
  XFile hugeRemoved;
  PointLight::WriteSync(hugeRemoved, false, {}, {});
  // With no records, the removed count sits right after the flag and the record count, at offset
  // 5.
  std::memset(hugeRemoved.data.data() + 5, 0xFF, 4);
  XFile good;
  PointLight::WriteSync(good, false, {MakeRecord(1), MakeRecord(2)}, {Guid(3, 3)});
  std::vector<std::pair<const char*, XFile>> bad = {
      {"record count beyond the bytes", huge},
      {"removed count beyond the bytes", hugeRemoved},
      {"extension length beyond the bytes", PayloadWithExtension(1, Extension(200, 1, false))},
  };
  for (size_t n = 0; n + 4 < good.data.size(); ++n)
    if (n < 5 + 72 * 2 + 4 + 16 || n > 5 + 72 * 2 + 4 + 16 + 4) bad.emplace_back("truncated", XFile(good.data.data(), n));
  for (auto& [label, payload] : bad) {
    SCOPED_TRACE(label);
    bool full = true;
    // All three outputs start with recognisable contents, so the checks below show that a failed
    // read leaves the caller's values as they were.
    std::vector<PointLightRecord> read{MakeRecord(42)};
    std::vector<Guid> removed{Guid(4, 2)};
    EXPECT_THROW(PointLight::ReadSync(payload, full, read, removed), std::runtime_error);
    EXPECT_TRUE(full);
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(removed.size(), 1u);
  }
}

// The point-light payloads (item 9) in a client's sync buffer, in order.
std::vector<std::string> LightPayloads(const LuaState& lua, int64_t client)
{
  std::vector<std::string> out;
  auto it = lua.GetClientSyncRecords().find(client);
  if (it == lua.GetClientSyncRecords().end()) return out;
  XFile b(it->second.data.data(), it->second.data.size());
  // The buffer starts with a header of fixed size. After it come entries of a two-byte kind and a
  // block that carries its own length.
  b.readPos = LuaState::kSyncHeaderSize;
  while (b.Remaining() > 0) {
    const uint16_t kind = b.ReadU16();
    EXPECT_EQ(kind, 9);
    std::string block;
    b.ReadBytes(block);
    out.push_back(block);
  }
  return out;
}

TEST_F(PointLightTest, ServerAndClientExchangeFullListsChangesAndRemovals)
{
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  ScenePtr server = MakeScene("ServerScene", &lua);
  ScenePtr client = MakeScene("ClientScene");
  PointLightSyncSender sender;
  std::vector<std::shared_ptr<PointLight>> lights;
  for (int i = 0; i < 3; ++i) {
    auto o = server->CreateObject(nullptr, "l" + std::to_string(i));
    o->GetTransform()->SetLocalPos({float(i), 0, 0});
    lights.push_back(AddLight(*o));
  }
  // One server frame: collect, diff, append to every client; the client applies.
  auto frame = [&](bool joining) {
    // Clears the client's buffer first, so that the payloads read back below belong to this frame
    // alone.
    lua.ResetFrameRecords(1);
    std::vector<PointLightRecord> records;
    server->CollectPointLights(records, true);
    XFile payload;
    if (joining) PointLightSyncSender::WriteFull(records, payload);
    else if (!sender.WriteChanges(records, payload)) return size_t(0);
    lua.SyncSceneData(0, payload.data);
    const auto seen = LightPayloads(lua, 1);
    for (const std::string& p : seen) {
      XFile in(p.data(), p.size());
      client->ApplyPointLightSync(in);
    }
    return seen.size();
  };
  auto remoteRadii = [&] {
    std::map<float, float> byX;
    // The lights stand at x = 0, 1 and 2, so x identifies a light without relying on the order of
    // the list.
    for (const auto& r : client->GetRemotePointLights()) byX[r.worldPos[0]] = r.radius;
    return byX;
  };

  EXPECT_EQ(frame(false), 1u);
  EXPECT_EQ(client->GetRemotePointLights().size(), 3u);
  EXPECT_EQ(frame(false), 0u) << "an unchanged frame sends nothing";
  lights[1]->mColor.a = 0.0f;
  EXPECT_EQ(frame(false), 0u) << "alpha is not sent";

  lights[1]->mRadius = 7.0f;
  lights[2]->GetObject()->mActive = false;
  // One payload carries both the new radius and the removal. An inactive object yields no record,
  // and the sender treats its absence as a removal.
  EXPECT_EQ(frame(false), 1u);
  EXPECT_EQ(remoteRadii(), (std::map<float, float>{{0.0f, 10.0f}, {1.0f, 7.0f}}));

  // A joining client gets everything; a full list replaces what the client held.
  client->ApplyPointLightSync(*std::make_unique<XFile>([] {
    XFile f;
    PointLight::WriteSync(f, false, {MakeRecord(99)}, {});
    return f;
  }()));
  // This list is not marked full, so record 99 joins the two lights already held. The full frame
  // that follows drops it again.
  EXPECT_EQ(client->GetRemotePointLights().size(), 3u);
  EXPECT_EQ(frame(true), 1u);
  EXPECT_EQ(remoteRadii(), (std::map<float, float>{{0.0f, 10.0f}, {1.0f, 7.0f}}));
  EXPECT_EQ(frame(false), 0u) << "the full step leaves the change detection alone";

  XFile empty;
  PointLightSyncSender::WriteFull({}, empty);
  client->ApplyPointLightSync(empty);
  EXPECT_TRUE(client->GetRemotePointLights().empty());

  // The server's own collection with includeRemote appends what it received.
  std::vector<PointLightRecord> records;
  XFile one;
  PointLight::WriteSync(one, true, {MakeRecord(50)}, {});
  server->ApplyPointLightSync(one);
  server->CollectPointLights(records, true);
  // Two of the server's own lights are still active, and the received one makes three. Without
  // remote lights the reused list falls back to two.
  EXPECT_EQ(records.size(), 3u);
  server->CollectPointLights(records, false);
  EXPECT_EQ(records.size(), 2u);
}

class PointLightScriptTest : public ScriptApiTest
{
protected:
  ScenePtr scene = MakeScene();
};

TEST_F(PointLightScriptTest, SettersKeepTheirLimitsAndValuesCompareByIdentity)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  auto o = scene->CreateObject(nullptr, "o");
  auto light = std::static_pointer_cast<PointLight>(o->AddPointLight());
  // An object may hold several point lights. The second one shows later that the setters on the
  // first did not touch it.
  auto other = std::static_pointer_cast<PointLight>(o->AddPointLight());
  light->PushToLua(L);
  lua_setglobal(L, "l");
  other->PushToLua(L);
  lua_setglobal(L, "m");
  struct Case
  {
    const char* assign;
    float PointLight::*field;
    float expected;
  };
  // In Lua 0/0 is NaN, which a plain comparison against a minimum can let through. The cases show
  // it ending at the lower limit: 0.01 for the falloff and 0 for the others.
  const Case cases[] = {
      {"l.falloff = 0", &PointLight::mFalloff, 0.01f},   {"l.falloff = -3", &PointLight::mFalloff, 0.01f},
      {"l.falloff = 0/0", &PointLight::mFalloff, 0.01f}, {"l.falloff = 3", &PointLight::mFalloff, 3.0f},
      {"l.intensity = -1", &PointLight::mIntensity, 0.0f}, {"l.intensity = 0/0", &PointLight::mIntensity, 0.0f},
      {"l.radius = -5", &PointLight::mRadius, 0.0f},     {"l.radius = 6", &PointLight::mRadius, 6.0f},
      {"l.inner = 0/0", &PointLight::mInner, 0.0f},      {"l.inner = 2.5", &PointLight::mInner, 2.5f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.assign), "");
    EXPECT_EQ((*light).*c.field, c.expected) << c.assign;
  }
  EXPECT_EQ(Run("l.color = Color(0.1, 0.2, 0.3, 0.4); l.shadows = true"), "");
  EXPECT_EQ(light->mColor.a, 0.4f);
  EXPECT_TRUE(light->mShadows);
  // Pushing the same component again must give a value equal to the first one, while a different
  // light or a value of another type compares unequal.
  light->PushToLua(L);
  lua_setglobal(L, "same");
  EXPECT_EQ(Run("assert(l == same and l ~= m and l ~= Vec3() and m.falloff == 2)"), "");
  // The Lua globals and the shared pointers here outlive the object, so access from a script has
  // to be refused by a check and not by the component being gone.
  scene->DestroyObject(o.get());
  ExpectError("local x = l.radius", "Component is destroyed");
  ExpectError("l.radius = 1", "Component is destroyed");
}

} // namespace
} // namespace ke::scene::test
