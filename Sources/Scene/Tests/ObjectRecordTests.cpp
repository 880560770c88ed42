// Object records and tree forms: round trips, unsaved subtrees, older records and
// retired components, the readers' errors and bounds, clones.
#include "SceneTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cstring>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

// Frees a bare tree (it holds itself) at the end of a test.
struct Bare
{
  Object::Ref ref;
  ~Bare()
  {
    // A bare tree's mSelf is a reference to itself, so dropping ref alone would leave the object
    // alive; OnDestroy has to run to break that cycle. A null ref is skipped.
    if (ref) ref->OnDestroy();
  }
  Object* operator->() const { return ref.get(); }
  Object& operator*() const { return *ref; }
};

// The ids come out in list order, so comparing the result checks the order of the components as
// well as their presence. The transform does not show up here, because an object keeps it outside
// mComponents.
std::vector<uint16_t> Types(const Object& o)
{
  std::vector<uint16_t> out;
  for (const auto& c : o.mComponents) out.push_back(c->GetType());
  return out;
}

std::vector<std::string> ChildNames(const Object& o)
{
  std::vector<std::string> out;
  for (const auto& c : o.mChildren) out.push_back(c->mName);
  return out;
}

// The shallow fields of an older record (no transform field before version 2).
void WriteHead(XFile& f, uint16_t version, const std::string& name)
{
  // The binary record has no field names, so these writes must keep the exact order and widths the
  // reader expects. The caller continues from here: with version 2 a Transform record must follow
  // at once, with 0 or 1 the transform is one of the entries in the component list.
  f.SaveTypeVer(Object::kType, version);
  f.WriteString(name);
  Guid::Generate().Save(f);
  f.WriteU8(1);
  f.WriteU8(1);
  Guid().Save(f);
}

// A retired renderer record: type, version, base header, id, active byte.
void WriteLegacyHead(XFile& f, uint16_t type)
{
  // Two type and version pairs follow each other, the renderer's own and that of its Component
  // base. The whole head takes 4 + 4 + 16 + 1 = 25 bytes.
  f.SaveTypeVer(type, 0);
  f.SaveTypeVer(Component::kType, 1);
  Guid::Generate().Save(f);
  f.WriteU8(1);
}

class ObjectRecordTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }

  // root "r" (prefab id, moved) with a Camera, PointLight and Mesh, children a (with a1)
  // and b; a is inactive.
  Object::Ref BuildSample()
  {
    auto r = scene->CreateObject(nullptr, "r");
    // Every object of the sample is marked saved explicitly, because the tree form and the flagged
    // binary write drop a child whose mSave is false together with all that hangs below it.
    r->mSave = true;
    r->mPrefabId = Guid::Generate();
    r->GetTransform()->SetLocalPos({1.0f, 2.0f, 3.0f});
    r->GetTransform()->SetLocalScale(2.5f);
    r->AddCamera();
    r->AddPointLight();
    r->AddMesh();
    auto a = scene->CreateObject(r.get(), "a");
    a->mSave = true;
    a->mActive = false;
    auto a1 = scene->CreateObject(a.get(), "a1");
    a1->mSave = true;
    a1->GetTransform()->SetLocalPos({0.0f, -4.0f, 0.5f});
    auto b = scene->CreateObject(r.get(), "b");
    b->mSave = true;
    return r;
  }

  // gtest builds a new fixture for each test, so each one starts with its own scene and clones or
  // edits do not leak into the next.
  ScenePtr scene = MakeScene();
};

TEST_F(ObjectRecordTest, BinaryRoundTripKeepsTheSubtree)
{
  auto r = BuildSample();
  XFile f;
  r->XSave(f, false);
  Bare copy{Object::CreateFromRecord(f)};
  // Nothing may be left over: a remainder would mean that the writer and the reader disagree about
  // the length of some field.
  EXPECT_EQ(f.Remaining(), 0u);

  EXPECT_EQ(copy->mName, "r");
  EXPECT_EQ(copy->mUid, r->mUid);
  EXPECT_EQ(copy->mPrefabId, r->mPrefabId);
  EXPECT_EQ(copy->GetTransform()->GetLocalPos().y, 2.0f);
  EXPECT_EQ(copy->GetTransform()->GetLocalScale(), 2.5f);
  // The ids are those of Camera, PointLight and Mesh, in the order in which BuildSample adds them.
  EXPECT_EQ(Types(*copy), (std::vector<uint16_t>{701, 711, 704}));
  // Unlike the tree form tested below, the binary record carries the component ids, so the copy
  // shares them with the source. A copy meant to live in the same scene needs fresh ones, which
  // CloneObject provides.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(copy->mComponents[i]->mUid, r->mComponents[i]->mUid);
  EXPECT_EQ(ChildNames(*copy), (std::vector<std::string>{"a", "b"}));
  const Object& a = *copy->mChildren[0];
  EXPECT_FALSE(a.mActive);
  EXPECT_TRUE(a.mSave);
  EXPECT_EQ(a.mUid, r->mChildren[0]->mUid);
  ASSERT_EQ(a.mChildren.size(), 1u);
  EXPECT_EQ(a.mChildren[0]->GetTransform()->GetLocalPos().y, -4.0f);
  // Bare: no scene, no parent links.
  EXPECT_EQ(copy->GetScene(), nullptr);
  EXPECT_EQ(a.mParent, nullptr);
}

TEST_F(ObjectRecordTest, TreeRoundTripKeepsTheSubtreeWithoutIds)
{
  auto r = BuildSample();
  XNode doc;
  // One method serves both directions: the node's loading flag decides whether XSer writes the
  // object into the node or fills the object from it. Here it writes a child node called
  // "Objects"; the same call further down reads that child back.
  r->XSer(doc, "Objects");
  ASSERT_NE(doc.FindChild("Objects"), nullptr);
  EXPECT_NE(doc.FindChild("Objects")->FindChild("Prefab"), nullptr);
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(doc, "", xml));

  XNode read;
  ASSERT_TRUE(XNode::LoadXMLFileStr(read, xml, "mem"));
  Bare copy{std::make_shared<Object>()};
  // XSer fills an object that already exists, so the test creates one and sets up the self
  // reference by hand, as a bare tree needs it.
  copy->mSelf = copy.ref;
  copy->XSer(read.GetRoot(), "Objects");
  EXPECT_EQ(copy->mName, "r");
  EXPECT_EQ(copy->mPrefabId, r->mPrefabId);
  EXPECT_EQ(copy->GetTransform()->GetLocalScale(), 2.5f);
  EXPECT_EQ(Types(*copy), (std::vector<uint16_t>{701, 711, 704}));
  EXPECT_NE(copy->mComponents[0]->mUid, r->mComponents[0]->mUid);
  EXPECT_EQ(ChildNames(*copy), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(copy->mChildren[0]->mActive);
  EXPECT_EQ(copy->mChildren[0]->mChildren.size(), 1u);

  // An object without prefab writes no "Prefab" child.
  XNode plain;
  // The second child is b, which BuildSample gives no prefab id.
  copy->mChildren[1]->XSerNode(plain);
  EXPECT_EQ(plain.FindChild("Prefab"), nullptr);
}

TEST_F(ObjectRecordTest, UnsavedChildrenAreLeftOutWithTheirSubtrees)
{
  auto r = BuildSample();
  r->mChildren[0]->mSave = false; // a1 below it stays marked saved
  XFile skipped;
  // With the flag set the writer does not descend into an unsaved child, so a1 goes with a
  // although its own mSave is true.
  r->XSave(skipped, true);
  Bare fromBinary{Object::CreateFromRecord(skipped)};
  EXPECT_EQ(ChildNames(*fromBinary.ref), std::vector<std::string>{"b"});

  XFile full; // without the flag everything goes, as for clones
  r->XSave(full, false);
  Bare all{Object::CreateFromRecord(full)};
  EXPECT_EQ(ChildNames(*all.ref), (std::vector<std::string>{"a", "b"}));

  XNode node;
  // The tree form takes no flag and leaves unsaved children out. XSerNode works on the given node
  // itself, while XSer first looks up or adds a named child.
  r->XSerNode(node);
  Bare fromTree{std::make_shared<Object>()};
  fromTree->mSelf = fromTree.ref;
  XNode read;
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(node, "", xml));
  ASSERT_TRUE(XNode::LoadXMLFileStr(read, xml, "mem"));
  fromTree->XSerNode(read.GetRoot());
  EXPECT_EQ(ChildNames(*fromTree.ref), std::vector<std::string>{"b"});
}

TEST_F(ObjectRecordTest, ShallowRecordIsTheObjectAlone)
{
  auto r = BuildSample();
  XFile shallow;
  r->XSaveShallow(shallow);
  XFile full;
  r->XSave(full, false);
  ASSERT_LT(shallow.data.size(), full.data.size());
  // The full record must start with exactly the shallow bytes, so a change to the shallow layout
  // changes the full one as well. The size check before it makes sure that something follows the
  // shared part.
  EXPECT_EQ(full.data.compare(0, shallow.data.size(), shallow.data), 0);
}

TEST_F(ObjectRecordTest, OlderRecordsCarryTheTransformAmongComponents)
{
  // Both older versions are read the same way: the reader has to pick the transform out of the
  // component list and put it in its own place, which is why only the Camera's 701 remains in the
  // list at the end.
  for (uint16_t version : {0, 1}) {
    SCOPED_TRACE(version);
    XFile f;
    WriteHead(f, version, "old");
    Transform t;
    t.SetLocalPos({5.0f, 6.0f, 7.0f});
    Camera().XSave(f); // a component before the transform record
    t.XSave(f);
    // A list ends with a zero where the next entry's u16 type would stand. The first zero closes
    // the components, the second the children.
    f.WriteU16(0);
    f.WriteU16(0);
    Bare o{Object::CreateFromRecord(f)};
    EXPECT_EQ(o->mName, "old");
    ASSERT_NE(o->GetTransform(), nullptr);
    EXPECT_EQ(o->GetTransform()->GetLocalPos().z, 7.0f);
    EXPECT_EQ(Types(*o.ref), std::vector<uint16_t>{701});
  }
}

TEST_F(ObjectRecordTest, RetiredRenderersMoveIntoVoxelDataAndMesh)
{
  auto voxelRenderer = [](XFile& f) {
    // 30 bytes: the inner base header carries no active byte.
    f.SaveTypeVer(708, 3);
    // The size adds up as 4 + 4 + 16 + 1 + 1 + 4 = 30 bytes. WriteLegacyHead cannot be used here,
    // since it appends an active byte that would shift the three values after it.
    f.SaveTypeVer(Component::kType, 1);
    Guid::Generate().Save(f);
    f.WriteU8(1);   // outline
    f.WriteU8(0);   // sync
    f.Write(0.75f); // level-of-detail bias
  };
  auto voxelData = [](XFile& f) { VoxelData().XSave(f); };
  // Both orders matter. When the renderer comes first there is no VoxelData to take its values
  // yet, so the reader must hold them until the list has been read; when it comes second the
  // target already exists.
  for (bool rendererFirst : {true, false}) {
    SCOPED_TRACE(rendererFirst);
    XFile f;
    WriteHead(f, 2, "v");
    Transform().XSave(f);
    if (rendererFirst) voxelRenderer(f);
    voxelData(f);
    if (!rendererFirst) voxelRenderer(f);
    WriteLegacyHead(f, 705);
    // The flags value lands unchanged in the Mesh's mRenderFlags. The Mesh record comes later, so
    // this value has to be held as well.
    f.WriteU32(2); // casts shadow only
    Mesh().XSave(f);
    f.WriteU16(0);
    f.WriteU16(0);
    Bare o{Object::CreateFromRecord(f)};
    // Only VoxelData (706) and Mesh (704) remain; the retired 708 and 705 leave no component of
    // their own behind.
    EXPECT_EQ(Types(*o.ref), (std::vector<uint16_t>{706, 704}));
    auto* vd = static_cast<VoxelData*>(o->mComponents[0].get());
    EXPECT_EQ(vd->mOutline, 1);
    EXPECT_EQ(vd->mSyncToClients, 0);
    EXPECT_EQ(vd->mLodBias, 0.75f);
    EXPECT_EQ(static_cast<Mesh*>(o->mComponents[1].get())->mRenderFlags, 2u);
  }
  // Without VoxelData or Mesh the values are dropped and the record still loads.
  XFile f;
  WriteHead(f, 2, "none");
  Transform().XSave(f);
  voxelRenderer(f);
  f.WriteU16(0);
  f.WriteU16(0);
  Bare o{Object::CreateFromRecord(f)};
  EXPECT_TRUE(o->mComponents.empty());
}

TEST_F(ObjectRecordTest, RetiredTreeItems)
{
  // The list mixes retired items with live ones: "Prefab" supplies the prefab id, "Transform" the
  // object's own transform, and the two renderers the values of VoxelData and Mesh, each standing
  // before its target. An unknown type is logged and skipped, and the items after it still load.
  const std::string xml = R"(<kelvane><Obj>
    <Name>old</Name>
    <Components>
      <v type="Prefab"><mId>000000000000000a000000000000000b</mId></v>
      <v type="Transform"><Scale>3</Scale></v>
      <v type="VoxelRenderer"><Outline>true</Outline><Sync>false</Sync><LodBias>1.5</LodBias></v>
      <v type="VoxelData"><active>true</active></v>
      <v type="MeshRenderer"><Enabled>true</Enabled><CastShadow>false</CastShadow><ReceiveShadow>true</ReceiveShadow></v>
      <v type="NoSuchComponent"/>
      <v type="Mesh"/>
    </Components>
  </Obj></kelvane>)";
  XNode doc;
  ASSERT_TRUE(XNode::LoadXMLFileStr(doc, xml, "mem"));
  LogCapture log;
  Bare o{std::make_shared<Object>()};
  o->mSelf = o.ref;
  o->XSer(doc.GetRoot(), "Obj");
  EXPECT_TRUE(HasLine(log, "Unknown component type"));
  // The 32 hex digits split into two halves of 16, ending in a and b, which are 10 and 11.
  EXPECT_EQ(o->mPrefabId, Guid(10, 11));
  EXPECT_EQ(o->GetTransform()->GetLocalScale(), 3.0f);
  EXPECT_EQ(Types(*o.ref), (std::vector<uint16_t>{706, 704}));
  auto* vd = static_cast<VoxelData*>(o->mComponents[0].get());
  EXPECT_EQ(vd->mOutline, 1);
  EXPECT_EQ(vd->mSyncToClients, 0);
  EXPECT_EQ(vd->mLodBias, 1.5f);
  // Enabled is bit 1, cast shadow bit 2 and receive shadow bit 4. With casting off the item gives
  // 1 + 4 = 5.
  EXPECT_EQ(static_cast<Mesh*>(o->mComponents[1].get())->mRenderFlags, 5u);
  EXPECT_TRUE(o->mChildren.empty()); // no "ChildObjects": no children

  // A node without "Prefab" keeps the id; a missing named node changes nothing.
  XNode bare;
  bare.AddChild("Name").SetString("renamed");
  // A node built by hand is in writing mode. Without this flag XSerNode would write the object
  // into the node instead of reading the name from it.
  bare.loading = true;
  o->XSerNode(bare);
  EXPECT_EQ(o->mName, "renamed");
  EXPECT_EQ(o->mPrefabId, Guid(10, 11));
  // The component list is replaced by each read, so a node without "Components" empties it,
  // whereas the prefab id above is kept when its node is absent.
  EXPECT_TRUE(o->mComponents.empty());
  log.Reset();
  o->XSer(doc.GetRoot(), "Missing");
  EXPECT_TRUE(HasLine(log, "Object XSer failed, node is not valid: Missing"));
  EXPECT_EQ(o->mName, "renamed");
}

TEST_F(ObjectRecordTest, BinaryReaderErrors)
{
  // The base for the cases stops right after the transform, with neither list closed. Each case
  // appends its own bad ending, and one uses it as it is to test a record that simply stops.
  auto valid = [] {
    XFile f;
    WriteHead(f, 2, "x");
    Transform().XSave(f);
    return f;
  };
  struct Case
  {
    const char* what;
    std::function<XFile()> make;
    const char* error;
  };
  // Type 600 passes the object's type check, so version 3 is what fails there, while 609 already
  // fails on the type. Type 707 does not count as unknown: the reader recognises the retired type,
  // goes on to its body and runs out of data. In the child list only a zero or an object may
  // follow, hence the error for 609. A tag is two bytes wide, so a single zero byte is a failed
  // read and not an end mark.
  const std::vector<Case> cases = {
      {"version 3",
       [] {
         XFile f;
         f.SaveTypeVer(600, 3);
         return f;
       },
       "XFile: LoadTypeVer: Serializable version mismatch."},
      {"scene type",
       [] {
         XFile f;
         f.SaveTypeVer(609, 1);
         return f;
       },
       "XFile: LoadTypeVer: Serializable type mismatch."},
      {"unknown component",
       [&] {
         XFile f = valid();
         f.SaveTypeVer(709, 1);
         return f;
       },
       "Object XLoad failed, unknown component type"},
      {"retired static voxels ending after their header",
       [&] {
         XFile f = valid();
         f.SaveTypeVer(707, 1);
         return f;
       },
       "XFile: File data load failed."},
      {"bad child tag",
       [&] {
         XFile f = valid();
         f.WriteU16(0);
         f.WriteU16(609);
         return f;
       },
       "Object XLoad failed"},
      {"retired header of another type",
       [&] {
         XFile f = valid();
         f.SaveTypeVer(708, 0);
         f.SaveTypeVer(702, 1);
         return f;
       },
       "XFile: LoadTypeVer: Serializable type mismatch."},
      {"ends before the components' end", valid, "XFile: File data load failed."},
      {"one byte where a tag belongs",
       [&] {
         XFile f = valid();
         f.WriteU16(0);
         f.WriteU8(0);
         return f;
       },
       "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFile f = c.make();
    try {
      Object::CreateFromRecord(f);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(ObjectRecordTest, NestingIsBoundedInBothReaders)
{
  // A chain one level deeper than the readers accept.
  XFile f;
  // The loop runs kMaxRecordDepth + 1 times. Each turn closes the component list with a zero and
  // leaves the child list open, so the next head becomes a child of the object before it.
  for (uint32_t i = 0; i <= Object::kMaxRecordDepth; ++i) {
    WriteHead(f, 2, "c");
    Transform().XSave(f);
    f.WriteU16(0);
  }
  // One zero per level closes the open child lists. The record is thus complete, and depth is the
  // only thing the reader can object to.
  for (uint32_t i = 0; i <= Object::kMaxRecordDepth; ++i) f.WriteU16(0);
  try {
    Object::CreateFromRecord(f);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Object XLoad failed, objects nested too deep");
  }

  XNode doc;
  XNode* at = &doc;
  // Each turn steps into the item it has just added, so the nodes form one chain below doc and not
  // a row of siblings.
  for (uint32_t i = 0; i <= Object::kMaxRecordDepth; ++i) at = &at->AddChild("ChildObjects").AddArrayItem();
  doc.loading = true;
  LogCapture log;
  Bare o{std::make_shared<Object>()};
  o->mSelf = o.ref;
  // The reader recurses once per level, so this also checks that a chain up to the limit fits on a
  // 4 MiB stack.
  RunOnSmallStack([&] { o->XSerNode(doc); }, 4 * 1024 * 1024);
  // Unlike the binary reader, the tree reader does not throw: it keeps the objects down to the
  // limit, logs a single line and leaves out what lies deeper.
  EXPECT_EQ(o->CountObjects(), Object::kMaxRecordDepth);
  EXPECT_TRUE(log.Texts().size() == 1 && log.Texts()[0].find("nested deeper") != std::string::npos);
}

TEST_F(ObjectRecordTest, ClonesGetFreshIdsAndTheirPlace)
{
  auto r = BuildSample();
  ObjectsById sourceObjects;
  ComponentsById sourceComponents;
  // The ids are collected before the first clone, so the maps hold those of the original tree only
  // and can be compared with the second clone's below.
  r->CollectUids(sourceObjects, sourceComponents);

  // With no parent given the clone goes beside its source, and an empty name keeps the source's
  // name.
  auto clone = scene->CloneObject(r->mChildren[0].get(), nullptr, "", false, false);
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->mName, "a");
  EXPECT_EQ(clone->mParent, r); // beside the source
  EXPECT_EQ(ChildNames(*r), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(clone->mSave);
  // The save argument applies to the whole copied subtree: a1 is marked saved in the source, yet
  // its copy is not.
  EXPECT_FALSE(clone->mChildren[0]->mSave);
  EXPECT_EQ(clone->GetScene(), scene.get());

  // The target b lies inside r, the very subtree being copied. The call must still end with a
  // finite copy placed below b.
  auto named = scene->CloneObject(r.get(), r->mChildren[1].get(), "copy", true, false);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->mName, "copy");
  EXPECT_EQ(named->mParent, r->mChildren[1]);
  EXPECT_TRUE(named->mSave);
  ObjectsById objects;
  ComponentsById components;
  named->CollectUids(objects, components);
  // Only r's Camera, PointLight and Mesh count; the transforms are not collected as components.
  EXPECT_EQ(components.size(), 3u);
  for (const auto& [id, o] : objects) {
    EXPECT_EQ(sourceObjects.count(id), 0u);
    // A fresh id is not enough; the scene must also find each cloned object under it.
    EXPECT_EQ(scene->FindObjectRefByUid(id), o);
  }
  for (const auto& [id, c] : components) EXPECT_EQ(sourceComponents.count(id), 0u);

  EXPECT_EQ(scene->CloneObject(nullptr, nullptr, "", true, false), nullptr);
}

} // namespace
} // namespace ke::scene::test

namespace ke::scene::test {
namespace {

// A component item that a stand-in keeps: fields, nested nodes, an empty element, all of
// them what only its future class reads.
struct StandIn : TComponentStandIn<703, false>
{
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
};

std::string StandInFixture()
{
  XNode doc;
  XNode& item = doc.AddChild("Component");
  XNode::SetBool(item.AddChild("active").value, true);
  item.SetAttribute("type", "Particles");
  item.AddChild("FovY").SetString("75.5");
  XNode& lens = item.AddChild("Lens");
  // The characters & and < must be escaped on writing and restored on reading, otherwise the kept
  // text would differ or no longer parse.
  lens.AddChild("Kind").SetString("wide & <odd>");
  lens.AddChild("Stops").SetString("1.4");
  item.AddChild("Flags");
  std::string xml;
  // gtest's ASSERT macros work only in functions returning void, so a helper that returns a string
  // has to use EXPECT.
  EXPECT_TRUE(XNode::BuildXMLText(doc, "", xml));
  return xml;
}

std::string WriteItem(StandIn& c)
{
  XNode doc;
  c.XSer(doc.AddChild("Component"));
  std::string xml;
  EXPECT_TRUE(XNode::BuildXMLText(doc, "", xml));
  return xml;
}

void ReadItem(StandIn& c, const std::string& xml)
{
  XNode read;
  ASSERT_TRUE(XNode::LoadXMLFileStr(read, xml, "mem"));
  XNode* item = read.GetRoot().FindChild("Component");
  ASSERT_NE(item, nullptr);
  c.XSer(*item);
}

TEST_F(ObjectRecordTest, StandInItemsAreWrittenBackUnchanged)
{
  const std::string xml = StandInFixture();
  StandIn read;
  ReadItem(read, xml);
  EXPECT_EQ(WriteItem(read), xml);

  // Through the binary record (clones, prefabs, change detection) the item stays too,
  // and the record itself reads back to the same bytes.
  XFile record;
  read.XSave(record);
  StandIn copy;
  copy.XLoad(record);
  EXPECT_EQ(record.Remaining(), 0u);
  EXPECT_EQ(WriteItem(copy), xml);
  XFile again;
  copy.XSave(again);
  // Comparing the bytes catches a loss that the text would not show, such as a value kept under
  // another kind.
  EXPECT_EQ(again.data, record.data);

  // Only "active" follows the component.
  copy.mActive = false;
  std::string expected = xml;
  const size_t at = expected.find("<active>true</active>");
  ASSERT_NE(at, std::string::npos);
  // The replaced text is 8 + 4 + 9 = 21 characters long.
  expected.replace(at, 21, "<active>false</active>");
  EXPECT_EQ(WriteItem(copy), expected);
}

TEST_F(ObjectRecordTest, BrokenKeptItemsRaiseClearErrors)
{
  StandIn read;
  ReadItem(read, StandInFixture());
  XFile standIn;
  read.XSave(standIn);
  // type, version, base record (4 + 16 + 1), then the block's u32 length.
  constexpr size_t kBlock = 4 + 21;
  auto patched = [&](size_t at, uint32_t value) {
    XFile f(standIn.data.data(), standIn.data.size());
    // Four bytes are overwritten in place, so the record keeps its size and its block length, and
    // only the count is wrong.
    std::memcpy(f.data.data() + at, &value, 4);
    return f;
  };
  auto cut = [&](size_t keep) { return XFile(standIn.data.data(), keep); };
  struct Case
  {
    const char* what;
    XFile file;
    const char* error;
  };
  // Traced offsets: the attribute count lies at 25 + 4 + 1 + 11 = 41. The count (4), the name
  // "type" (1 + 4) and the value "Particles" (1 + 1 + 8 + 1 + 9 = 20) put the child count at 70.
  // The cuts fail in the file reader, at the length field when only two of its four bytes remain;
  // the oversized counts must be refused by the item's own check before they are used.
  Case cases[] = {
      {"cut inside the block", cut(standIn.data.size() - 3), "XFile: File data load failed."},
      {"cut before the block", cut(kBlock + 2), "XFile: File data load failed."},
      // The top node: empty name (1), value (1 + 1 + 8 + 1), one attribute ("type" =
      // "Particles"), then its child count, which no block of that size can hold.
      {"child count", patched(kBlock + 4 + 1 + 11 + 4 + 5 + 20, 0x7fffffff),
       "Component XLoad failed, kept item is malformed"},
      {"attribute count", patched(kBlock + 4 + 1 + 11, 0x7fffffff), "Component XLoad failed, kept item is malformed"},
  };
  for (Case& k : cases) {
    StandIn c;
    try {
      c.XLoad(k.file);
      ADD_FAILURE() << k.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k.error) << k.what;
    }
  }
  XFile kind(standIn.data.data(), standIn.data.size());
  // Offset 30: the 25 bytes before the block, its length field (4) and the empty name (1).
  kind.data[kBlock + 4 + 1] = 9; // no such value kind
  StandIn c;
  EXPECT_THROW(c.XLoad(kind), std::runtime_error);
}

} // namespace
} // namespace ke::scene::test
