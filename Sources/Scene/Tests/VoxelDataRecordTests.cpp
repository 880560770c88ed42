// VoxelData and VoxelDataParams records and tree forms: the exact current record, older
// versions, hostile records, tree round trips and the retired 707/708 entries.
#include "SceneTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

class VoxelDataRecordTest : public ::testing::Test
{
protected:
  // Runs before each test of the fixture, so EnsureSceneTypes is called repeatedly in one process
  // and has to tolerate that.
  void SetUp() override { EnsureSceneTypes(); }
};

template <typename T>
T At(const XFile& f, size_t offset)
{
  // Copying the bytes allows odd offsets such as 27 or 31, where a direct pointer cast would be
  // misaligned. There is no bounds check, so callers must assert the record's size first.
  T v;
  std::memcpy(&v, f.data.data() + offset, sizeof(T));
  return v;
}

// Every field away from its default, so a round trip shows each one.
void Unusual(VoxelData& vd)
{
  vd.mActive = false;
  vd.mSave = 0;
  vd.mEditable = 0;
  // The values follow the order potScale, paused, startAtMs, startAtFrame, playbackSpeed, ramCopy,
  // releaseResources, unpackOnLoad, enforceReplaceRendSourceAndEntity. startAtMs needs more than
  // 32 bits, so a truncated write would show, and releaseResources is false because its default is
  // true.
  vd.mParams = {-3, true, 123456789012LL, 2.5, 0.25f, true, false, true, true};
  vd.mOutline = 1;
  vd.mSyncToClients = 0;
  vd.mLodBias = 9.0f; // stored unclamped
  vd.mVoxelFile.mId = Guid(7, 8);
  vd.mStatic = 1;
  vd.mLoaded = 1;
}

// Compares with exact equality, since the chosen floats (2.5, 0.25, 9) are exact in binary and
// survive text as well. mLoaded is left out on purpose: loading resets it, so the callers check it
// separately.
void ExpectSame(const VoxelData& a, const VoxelData& b)
{
  EXPECT_EQ(a.mUid, b.mUid);
  EXPECT_EQ(a.mActive, b.mActive);
  EXPECT_EQ(a.mSave, b.mSave);
  EXPECT_EQ(a.mEditable, b.mEditable);
  EXPECT_EQ(a.mParams.potScale, b.mParams.potScale);
  EXPECT_EQ(a.mParams.paused, b.mParams.paused);
  EXPECT_EQ(a.mParams.startAtMs, b.mParams.startAtMs);
  EXPECT_EQ(a.mParams.startAtFrame, b.mParams.startAtFrame);
  EXPECT_EQ(a.mParams.playbackSpeed, b.mParams.playbackSpeed);
  EXPECT_EQ(a.mParams.ramCopy, b.mParams.ramCopy);
  EXPECT_EQ(a.mParams.releaseResources, b.mParams.releaseResources);
  EXPECT_EQ(a.mParams.unpackOnLoad, b.mParams.unpackOnLoad);
  EXPECT_EQ(a.mParams.enforceReplaceRendSourceAndEntity, b.mParams.enforceReplaceRendSourceAndEntity);
  EXPECT_EQ(a.mOutline, b.mOutline);
  EXPECT_EQ(a.mSyncToClients, b.mSyncToClients);
  EXPECT_EQ(a.mLodBias, b.mLodBias);
  EXPECT_EQ(a.mVoxelFile.mId, b.mVoxelFile.mId);
  EXPECT_EQ(a.mVoxelFile.mType, b.mVoxelFile.mType);
  EXPECT_EQ(a.mStatic, b.mStatic);
}

TEST_F(VoxelDataRecordTest, NewComponentWritesTheExactCurrentRecord)
{
  VoxelData vd;
  XFile f;
  vd.XSave(f);
  // The parts add up as 24 bytes for the two headers and the uid, 3 flags, 4 + 29 for the params,
  // 6 for outline, sync and LOD bias, 22 for the asset link and 1 for static: 89. Moving any field
  // shifts every offset below.
  ASSERT_EQ(f.data.size(), 89u);
  EXPECT_EQ(At<uint16_t>(f, 0), 706);
  EXPECT_EQ(At<uint16_t>(f, 2), 4);
  EXPECT_EQ(At<uint16_t>(f, 4), 700);
  EXPECT_EQ(At<uint16_t>(f, 6), 1);
  XFile uid(f.data.data() + 8, 16);
  Guid stored;
  stored.Load(uid);
  EXPECT_EQ(stored, vd.mUid);
  EXPECT_EQ(At<uint8_t>(f, 24), 1); // active
  EXPECT_EQ(At<uint8_t>(f, 25), 1); // save
  EXPECT_EQ(At<uint8_t>(f, 26), 1); // editable
  EXPECT_EQ(At<uint16_t>(f, 27), 712);
  EXPECT_EQ(At<uint16_t>(f, 29), 1);
  EXPECT_EQ(At<int32_t>(f, 31), 0);
  EXPECT_EQ(At<uint8_t>(f, 35), 0);
  EXPECT_EQ(At<int64_t>(f, 36), 0);
  EXPECT_EQ(At<double>(f, 44), 0.0);
  EXPECT_EQ(At<float>(f, 52), 1.0f);
  // Reads four one-byte flags as a single word. In little-endian order the second byte is worth
  // 0x100, so this value means only releaseResources is set.
  EXPECT_EQ(At<uint32_t>(f, 56), 0x00000100u); // ramCopy 0, releaseResources 1, unpack 0, enforce 0
  EXPECT_EQ(At<uint8_t>(f, 60), 0);            // outline
  EXPECT_EQ(At<uint8_t>(f, 61), 1);            // sync
  EXPECT_EQ(At<float>(f, 62), 0.0f);
  EXPECT_EQ(At<uint16_t>(f, 66), 136);
  EXPECT_EQ(At<uint16_t>(f, 68), 2);
  // The OR of both halves is zero only if each half is, so this one check covers the whole 16-byte
  // id of an empty link.
  EXPECT_EQ(At<uint64_t>(f, 70) | At<uint64_t>(f, 78), 0u);
  EXPECT_EQ(At<uint16_t>(f, 86), 151);
  EXPECT_EQ(At<uint8_t>(f, 88), 0); // static
}

TEST_F(VoxelDataRecordTest, CurrentRecordRoundTripsAndClearsLoaded)
{
  VoxelData written;
  Unusual(written);
  XFile f;
  written.XSave(f);
  VoxelData read;
  // Set beforehand so that the final check proves the load cleared it; a fresh object might pass
  // without any reset.
  read.mLoaded = 1;
  read.XLoad(f);
  EXPECT_EQ(f.Remaining(), 0u);
  ExpectSame(written, read);
  EXPECT_EQ(read.mLoaded, 0);
}

// An older record built by hand: the layout of the given version with Unusual's values.
XFile OlderRecord(uint16_t version, const VoxelData& src)
{
  XFile f;
  f.SaveTypeVer(706, version);
  // The qualified call skips VoxelData's own override and writes just the base part: header, uid
  // and active flag.
  src.Component::XSave(f);
  // Up to version 2 the voxel file is named by a string placed before the flags. Version 3 drops
  // it and appends an asset link at the end instead, so a record holds one or the other.
  if (version <= 2) f.WriteString("Voxels/old.km");
  f.WriteU8(src.mSave);
  f.WriteU8(src.mEditable);
  XFile params;
  src.mParams.XSave(params);
  // A params record starts with its type in bytes 0 and 1 and its version in bytes 2 and 3, so
  // only the version changes here.
  if (version == 0) params.PatchU16(2, 0); // params of version 0 read like version 1
  f.WriteRaw(params.data.data(), params.data.size());
  if (version >= 2) {
    f.WriteU8(src.mOutline);
    f.WriteU8(src.mSyncToClients);
    f.Write(src.mLodBias);
  }
  if (version >= 3) src.mVoxelFile.Save(f);
  return f;
}

TEST_F(VoxelDataRecordTest, OlderVersionsLoadWithDefaultsForWhatTheyLack)
{
  VoxelData src;
  Unusual(src);
  for (uint16_t version : {0, 1, 2, 3}) {
    SCOPED_TRACE(version);
    XFile f = OlderRecord(version, src);
    VoxelData read;
    read.mVoxelFile.mId = Guid(1, 1); // a file-reference version empties the link
    read.XLoad(f);
    // Nothing may be left over: a version that skipped or misread one of its fields would leave
    // bytes behind or shift the values checked below.
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(read.mUid, src.mUid);
    EXPECT_EQ(read.mSave, 0);
    EXPECT_EQ(read.mParams.startAtMs, src.mParams.startAtMs);
    EXPECT_EQ(read.mParams.releaseResources, false);
    // Supplies the expected values for fields that versions 0 and 1 do not store. The source
    // differs from the defaults, so a field filled from the wrong place would be noticed.
    const VoxelData defaults;
    EXPECT_EQ(read.mOutline, version >= 2 ? 1 : defaults.mOutline);
    EXPECT_EQ(read.mSyncToClients, version >= 2 ? 0 : defaults.mSyncToClients);
    EXPECT_EQ(read.mLodBias, version >= 2 ? 9.0f : 0.0f);
    EXPECT_EQ(read.mVoxelFile.mId, version >= 3 ? src.mVoxelFile.mId : Guid());
    EXPECT_EQ(read.mVoxelFile.mType, 151);
    // The static flag first appears in version 4, so the source's 1 is never written by these
    // versions and the component loads as non-static.
    EXPECT_EQ(read.mStatic, 0);
  }
}

TEST_F(VoxelDataRecordTest, HostileRecordsRaiseTheXFileTexts)
{
  const char* kVersion = "XFile: LoadTypeVer: Serializable version mismatch.";
  const char* kType = "XFile: LoadTypeVer: Serializable type mismatch.";
  const char* kShort = "XFile: File data load failed.";
  auto current = [] {
    XFile f;
    VoxelData().XSave(f);
    return f;
  };
  struct Case
  {
    const char* what;
    std::function<XFile()> make;
    const char* error;
  };
  // The patched offsets are header fields of the 89-byte layout: 0 and 2 are the record's own type
  // and version, 6 the base version, 27 and 29 the params type and version, and 68 the asset link
  // version. A change in layout must be followed here too.
  const Case cases[] = {
      {"version 5",
       [&] {
         XFile f = current();
         f.PatchU16(2, 5);
         return f;
       },
       kVersion},
      {"another type", [&] {
         XFile f = current();
         f.PatchU16(0, 704);
         return f;
       },
       kType},
      {"base header version 2", [&] {
         XFile f = current();
         f.PatchU16(6, 2);
         return f;
       },
       kVersion},
      {"params version 2", [&] {
         XFile f = current();
         f.PatchU16(29, 2);
         return f;
       },
       kVersion},
      {"params of another type", [&] {
         XFile f = current();
         f.PatchU16(27, 131);
         return f;
       },
       kType},
      {"asset link version 3", [&] {
         XFile f = current();
         f.PatchU16(68, 3);
         return f;
       },
       kVersion},
      {"file reference claiming 4 GiB", [&] {
         XFile f;
         // Version 1 is used because its file string comes directly after the base part. The
         // reader meets the huge length with no bytes behind it and must end in the ordinary
         // short-read error.
         f.SaveTypeVer(706, 1);
         VoxelData().Component::XSave(f);
         f.WriteU8(0xFF);
         f.WriteU32(0xFFFFFFFFu);
         return f;
       },
       kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFile f = c.make();
    VoxelData vd;
    try {
      vd.XLoad(f);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Every cut of the current record ends early.
  const XFile whole = current();
  // Runs from the empty record up to 88 bytes, which lacks only the static flag. Even that last
  // byte is required in version 4 and is not quietly defaulted.
  for (size_t n = 0; n < whole.data.size(); ++n) {
    XFile cut(whole.data.data(), n);
    VoxelData vd;
    try {
      vd.XLoad(cut);
      ADD_FAILURE() << "no error at " << n;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), kShort) << n;
    }
  }
}

// Sends what write produces through real XML text and parses it into read. The returned node lives
// inside read, so the caller must keep that object alive while using the reference.
XNode& ReadBack(const std::function<void(XNode&)>& write, XNode& read)
{
  XNode doc;
  write(doc.AddChild("VD"));
  std::string xml;
  EXPECT_TRUE(XNode::BuildXMLText(doc, "", xml));
  EXPECT_TRUE(XNode::LoadXMLFileStr(read, xml, "mem"));
  XNode* n = read.GetRoot().FindChild("VD");
  EXPECT_NE(n, nullptr);
  // Switches the parsed node to reading; without it XSer would write into the node instead of
  // loading from it.
  n->loading = true;
  return *n;
}

TEST_F(VoxelDataRecordTest, TreeFormRoundTripsAndWritesStaticOnlyWhenSet)
{
  VoxelData written;
  Unusual(written);
  XNode text;
  XNode& node = ReadBack([&](XNode& n) { written.XSer(n); }, text);
  EXPECT_EQ(node.GetTypeAttribute(), "VoxelData");
  VoxelData read;
  read.mLoaded = 1;
  read.XSer(node);
  written.mUid = read.mUid; // the tree form carries no id
  ExpectSame(written, read);
  EXPECT_EQ(read.mLoaded, 0);

  VoxelData plain;
  XNode plainText;
  XNode& plainNode = ReadBack([&](XNode& n) { plain.XSer(n); }, plainText);
  EXPECT_EQ(plainNode.FindChild("Static"), nullptr);
  std::vector<std::string> names;
  for (auto& c : plainNode.children) names.push_back(c->name);
  // Comparing the whole list fixes the order of the children as well as their names, and fails if
  // an extra one appears.
  EXPECT_EQ(names, (std::vector<std::string>{"active", "Data", "Save", "Params", "Editable", "Outline", "Sync",
                                             "LodBias"}));
  // Without "Static" a static component turns non-static; other absent children keep.
  VoxelData wasStatic;
  Unusual(wasStatic);
  XNode partial;
  partial.loading = true;
  // The partial tree has a single child, so every other value checked below comes from what the
  // component held before the call.
  partial.AddChild("LodBias").SetString("9");
  wasStatic.XSer(partial);
  EXPECT_EQ(wasStatic.mStatic, 0);
  EXPECT_EQ(wasStatic.mLodBias, 9.0f);
  EXPECT_EQ(wasStatic.mOutline, 1);
  EXPECT_EQ(wasStatic.mParams.potScale, -3);
}

TEST_F(VoxelDataRecordTest, RetiredStaticRecordsMakeAStaticVoxelData)
{
  // Binary: the record's base becomes the VoxelData's; the file name goes nowhere.
  const Guid id(21, 22);
  XFile f;
  f.SaveTypeVer(Object::kType, 2);
  f.WriteString("terrain");
  Guid::Generate().Save(f);
  f.WriteU8(1);
  f.WriteU8(1);
  Guid().Save(f);
  Transform().XSave(f);
  // Version 9 is accepted for the retired type, whereas a 706 record of version 5 is refused.
  f.SaveTypeVer(707, 9);
  f.SaveTypeVer(Component::kType, 1);
  id.Save(f);
  // The base part's active byte is 0, and it must carry over to the new component together with
  // the id.
  f.WriteU8(0);
  f.WriteString("Voxels/terrain.km");
  f.WriteU16(0);
  f.WriteU16(0);
  auto o = Object::CreateFromRecord(f);
  ASSERT_EQ(o->mComponents.size(), 1u);
  // The cast itself checks nothing; the GetType comparison on the next line confirms the object
  // really is a VoxelData.
  auto* vd = static_cast<VoxelData*>(o->mComponents[0].get());
  EXPECT_EQ(vd->GetType(), 706);
  EXPECT_EQ(vd->mUid, id);
  EXPECT_FALSE(vd->mActive);
  EXPECT_EQ(vd->mStatic, 1);
  EXPECT_TRUE(vd->mVoxelFile.mId.IsEmpty());
  // This object was made outside any scene, so the test calls its teardown itself.
  o->OnDestroy();

  // Tree: an existing VoxelData is the target; the file name reaches only the log.
  const char* xml = R"(<kelvane><Obj><Name>t</Name><Components>
      <v type="VoxelData"><Data><id>00000000000000010000000000000002</id></Data></v>
      <v type="StaticVoxelData"><active>false</active><File>old.km</File></v>
    </Components></Obj></kelvane>)";
  XNode doc;
  ASSERT_TRUE(XNode::LoadXMLFileStr(doc, xml, "mem"));
  // The capture has to exist before XSer runs, because the message is logged during that call.
  LogCapture log;
  auto t = std::make_shared<Object>();
  t->mSelf = t;
  t->XSer(doc.GetRoot(), "Obj");
  // Two entries give one component: the second found the VoxelData made by the first and changed
  // it, which is why its active value of false shows up there.
  ASSERT_EQ(t->mComponents.size(), 1u);
  vd = static_cast<VoxelData*>(t->mComponents[0].get());
  EXPECT_EQ(vd->mStatic, 1);
  EXPECT_FALSE(vd->mActive);
  EXPECT_TRUE(vd->mVoxelFile.mId.IsEmpty());
  EXPECT_TRUE(HasLine(log, "VoxelData: a legacy StaticVoxelData record names 'old.km' by file; file references are "
                           "no longer resolved, so this scene has no static terrain from it (Server::Init upgrades "
                           "such records in the plexa's scene files before they load)"));
  t->OnDestroy();
}

} // namespace
} // namespace ke::scene::test
