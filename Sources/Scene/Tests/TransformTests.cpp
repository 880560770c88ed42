/*
 * Exercises Transform through gtest, first as a free-standing value and then inside scene trees
 * built by MakeScene. Local setters change one transform, and world reads combine it with its
 * ancestors, so many cases write on a parent and read on a child. Those reads leave cached world
 * values behind, which later writes must mark stale; the walk and deep chain cases measure that
 * marking. The remaining cases pass a Transform through its binary record, its XNode tree form and
 * the type registry, checking values, sizes and error texts.
 */
#include "SceneTestUtil.h"

#include "Core/Script/LuaBindState.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace ke::scene::test {
namespace {

constexpr float kTol = 1e-4f;
constexpr int kDeepChain = 20000;

// Marks a node and all its descendants for reading. XSer serves both directions and follows this
// flag, so a tree just written must be switched before it can be loaded back.
void SetLoading(XNode& node)
{
  node.loading = true;
  for (auto& child : node.children) SetLoading(*child);
}

void ExpectVec(const TVector3<float>& v, float x, float y, float z, float tol = kTol)
{
  EXPECT_NEAR(v.x, x, tol);
  EXPECT_NEAR(v.y, y, tol);
  EXPECT_NEAR(v.z, z, tol);
}

// asin close to 1 in single precision: a 90 degree angle comes back within a few
// hundredths of a degree.
constexpr float kRightAngleTol = 0.05f;

TEST(Transform, NewTransformIsIdentity)
{
  Transform t;
  ExpectVec(t.GetWorldPosition(), 0, 0, 0);
  const auto q = t.GetWorldRotation();
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(t.GetWorldScale(), 1.0f);
  ExpectVec(t.GetEulerAngles(), 0, 0, 0);
}

TEST(Transform, ChildUnderRotatedScaledParent)
{
  auto scene = MakeScene();
  Object* parent = scene->CreateObject(nullptr, "P").get();
  Object* child = scene->CreateObject(parent, "C").get();
  parent->GetTransform()->SetLocalPos({0, 5, 0});
  parent->GetTransform()->SetLocalEulerRot({0, 90, 0});
  parent->GetTransform()->SetLocalScale(2);
  child->GetTransform()->SetLocalPos({1, 0, 0});
  // The child's (1, 0, 0) doubles to (2, 0, 0), the 90 degree turn about Y takes it to (0, 0, -2),
  // and the parent's offset gives (0, 5, -2).
  ExpectVec(child->GetTransform()->GetWorldPosition(), 0, 5, -2);
  // Round trip through the inverse.
  ExpectVec(child->GetTransform()->WorldToLocal({0, 5, -2}), 0, 0, 0);
  EXPECT_NEAR(child->GetTransform()->GetWorldScale(), 2.0f, kTol);
}

TEST(Transform, NormaliseRotationTable)
{
  struct Case
  {
    TQuaternion<float> in;
    TQuaternion<float> out;
  };
  // The squared length is 1.00005, close enough to one that the value must stay as it is. The
  // component is about 1.000025, so rescaling it to 1 would miss by 2.5e-5 and fail the 1e-6
  // tolerance below.
  const float nearOne = std::sqrt(1.00005f);
  const Case cases[] = {
      {{0, 0, 0, 2}, {0, 0, 0, 1}},
      {{0, 0, 0, 0.05f}, {0, 0, 0, 1}},
      {{0, 0, 0, nearOne}, {0, 0, 0, nearOne}},
      {{0, 0, 3, 4}, {0, 0, 0.6f, 0.8f}},
      // Past the float sum's range: still a unit rotation, not a zero that reloads as another.
      {{0, 0, 3e30f, 4e30f}, {0, 0, 0.6f, 0.8f}},
      {{0, 0, 0, INFINITY}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Transform t;
    t.SetLocalRot(c.in);
    SCOPED_TRACE(c.in.w);
    EXPECT_NEAR(t.GetLocalRot().z, c.out.z, 1e-6f);
    EXPECT_NEAR(t.GetLocalRot().w, c.out.w, 1e-6f);
    // The normal form is its own: normalising again changes nothing.
    TQuaternion<float> again = t.GetLocalRot();
    Transform::NormalizeRotation(again);
    EXPECT_EQ(again.w, t.GetLocalRot().w);
    EXPECT_EQ(again.z, t.GetLocalRot().z);
  }
}

TEST(Transform, LocalEulerCacheAndRecompute)
{
  Transform t;
  t.SetLocalEulerRot({10, 20, 30});
  const auto cached = t.GetLocalEulerAngles();
  // Degrees go to radians and back through two rounded constants, so the expected value repeats
  // the same float products instead of plain 10. Exact equality holds only if the angles were kept
  // from the setter; angles worked out again from the quaternion would carry other rounding.
  EXPECT_EQ(cached.x, 10.0f * 0.017453292f * 57.29578f);
  EXPECT_EQ(cached.z, 30.0f * 0.017453292f * 57.29578f);
  // Writing a quaternion must displace the angles kept above: half of 90 degrees has sine and
  // cosine 0.7071, so the answer is now 90 about Y.
  t.SetLocalRot({0, 0.70710677f, 0, 0.70710677f});
  ExpectVec(t.GetLocalEulerAngles(), 0, 90, 0, kRightAngleTol);
}

TEST(Transform, WorldEulerAndMatrixToQuatRoundTrip)
{
  Transform t;
  t.SetLocalRot(TQuaternion<float>::AngleAxis(90.0f, {0, 1, 0}));
  ExpectVec(t.GetEulerAngles(), 0, 90, 0, kRightAngleTol);
  // Each largest-term branch comes back as the quaternion it was built from.
  const TQuaternion<float> quats[] = {{0.1f, 0.2f, 0.3f, 0.927362f}, {0.9f, 0.1f, 0.3f, 0.3f},
                                      {0.1f, 0.9f, 0.3f, 0.3f},      {0.1f, 0.3f, 0.9f, 0.3f}};
  for (TQuaternion<float> q : quats) {
    Transform::NormalizeRotation(q);
    Transform r;
    r.SetLocalRot(q);
    auto back = r.GetWorldRotation();
    // q and -q are the same rotation, so the result may come back negated. A negative dot product
    // shows that, and the sign brings both to the same side before comparing components.
    const float sign = back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(back.x * sign, q.x, kTol);
    EXPECT_NEAR(back.y * sign, q.y, kTol);
    EXPECT_NEAR(back.z * sign, q.z, kTol);
    EXPECT_NEAR(back.w * sign, q.w, kTol);
  }
}

TEST(Transform, LookAtFallbacksAndForward)
{
  struct Case
  {
    TVector3<float> target;
  };
  // The first target is straight up, where the view direction has no horizontal part to take a
  // heading from; the others lie in the horizontal plane.
  const Case cases[] = {{{0, 10, 0}}, {{3, 0, -4}}, {{0, 0, 5}}};
  for (const Case& c : cases) {
    Transform t;
    t.SetLocalPos({0, 0, 0});
    t.LookAt(c.target);
    const auto f = t.GetForward();
    const float len = std::sqrt(c.target.x * c.target.x + c.target.y * c.target.y + c.target.z * c.target.z);
    SCOPED_TRACE(c.target.y);
    ExpectVec(f, c.target.x / len, c.target.y / len, c.target.z / len);
  }
  Transform self;
  self.SetLocalPos({1, 2, 3});
  self.SetLocalEulerRot({0, 45, 0});
  // Looking at its own position gives no direction. The rotation is expected to become identity,
  // not to stay: the earlier 45 degree turn would leave w at about 0.924.
  self.LookAt({1, 2, 3});
  EXPECT_NEAR(self.GetWorldRotation().w, 1.0f, kTol);
}

TEST(Transform, WorldScaleUnderZeroScaleParentRefused)
{
  auto scene = MakeScene();
  Object* parent = scene->CreateObject(nullptr, "P").get();
  Object* child = scene->CreateObject(parent, "C").get();
  parent->GetTransform()->SetLocalScale(0);
  // World scale is the product of the scales above, so under a zero parent no local scale can give
  // 3. The setter reports this by returning false; with a parent scale of 2 it stores 3 / 2 = 1.5.
  EXPECT_FALSE(child->GetTransform()->SetWorldScale(3));
  parent->GetTransform()->SetLocalScale(2);
  EXPECT_TRUE(child->GetTransform()->SetWorldScale(3));
  EXPECT_NEAR(child->GetTransform()->GetLocalScale(), 1.5f, kTol);
}

TEST(Transform, WorldSettersUnderParent)
{
  auto scene = MakeScene();
  Object* parent = scene->CreateObject(nullptr, "P").get();
  Object* child = scene->CreateObject(parent, "C").get();
  parent->GetTransform()->SetLocalPos({1, 2, 3});
  parent->GetTransform()->SetLocalEulerRot({0, 90, 0});
  child->GetTransform()->SetWorldPosition({4, 5, 6});
  ExpectVec(child->GetTransform()->GetWorldPosition(), 4, 5, 6);
  const auto wanted = TQuaternion<float>::AngleAxis(30.0f, {1, 0, 0});
  child->GetTransform()->SetWorldRotation(wanted);
  const auto got = child->GetTransform()->GetWorldRotation();
  // The absolute dot product of two unit quaternions is 1 exactly when they describe the same
  // rotation, whichever sign the setter ended up with.
  EXPECT_NEAR(std::fabs(got.x * wanted.x + got.y * wanted.y + got.z * wanted.z + got.w * wanted.w), 1.0f, kTol);
}

TEST(Transform, FingerprintFollowsAncestorsAndIgnoresUnchangedWrites)
{
  auto scene = MakeScene();
  Object* parent = scene->CreateObject(nullptr, "P").get();
  Object* child = scene->CreateObject(parent, "C").get();
  const double before = child->GetTransform()->GetTransformFingerprint();
  child->GetTransform()->SetLocalPos({0, 0, 0});
  EXPECT_EQ(child->GetTransform()->GetTransformFingerprint(), before);
  parent->GetTransform()->SetLocalPos({0, 1, 0});
  EXPECT_NE(child->GetTransform()->GetTransformFingerprint(), before);
  // 0.0 and -0.0 differ.
  Transform a, b;
  b.SetLocalPos({-0.0f, 0, 0});
  b.SetDirty();
  // -0.0f compares equal to 0.0f, so a setter that skips unchanged values can drop it. Assigning
  // the field directly and calling SetDirty makes sure the negative zero reaches the fingerprint.
  b.mLocalPos = {-0.0f, 0, 0};
  b.SetDirty();
  EXPECT_NE(a.GetTransformFingerprint(), b.GetTransformFingerprint());
  // The bound is 2^53: below it a double holds every whole number exactly, so two different whole
  // fingerprints cannot round to the same value.
  EXPECT_LT(a.GetTransformFingerprint(), 9007199254740992.0);
}

// A stale subtree is not walked again: a change below a parent nobody read walks nothing,
// one below a parent read since looks at its children without entering them, and every
// world value still follows the last change.
TEST(Transform, ADirtyWalkEntersOnlyCurrentTransforms)
{
  auto scene = MakeScene();
  Object* root = scene->CreateObject(nullptr, "R").get();
  std::vector<Object*> leaves;
  for (int i = 0; i < 100; ++i) {
    Object* c = scene->CreateObject(root, "C").get();
    for (int j = 0; j < 10; ++j) leaves.push_back(scene->CreateObject(c, "L").get());
  }
  // Reading every leaf also brings its ancestors up to date, so the whole tree is current before
  // counting starts.
  for (Object* l : leaves) l->GetTransform()->GetWorldPosition();
  Transform* t = root->GetTransform();
  // Taking the counter also resets it, which discards the work of building and reading the tree.
  lb::TakeNativeWork();
  t->SetLocalPos({1, 0, 0});
  // All transforms were current, so all are entered: 1 root + 100 children + 1000 leaves = 1101.
  EXPECT_EQ(lb::TakeNativeWork(), 1101 * Object::kInstructionsPerObjectWalked);
  t->SetLocalPos({2, 0, 0});
  // The previous write left the root stale and nothing has read it since, so there is nothing
  // further to mark.
  EXPECT_EQ(lb::TakeNativeWork(), 0u);
  ExpectVec(t->GetWorldPosition(), 2, 0, 0);
  t->SetLocalPos({3, 0, 0});
  // Only the root was read, so only it is current. The walk counts the root and its 100 children,
  // finds those still stale and never gets to the leaves.
  EXPECT_EQ(lb::TakeNativeWork(), 101 * Object::kInstructionsPerObjectWalked);
  for (Object* l : {leaves.front(), leaves.back()}) ExpectVec(l->GetTransform()->GetWorldPosition(), 3, 0, 0);
}

TEST(Transform, RecordRoundTripAndErrors)
{
  Transform t;
  t.SetLocalPos({1, 2, 3});
  t.SetLocalScale(4);
  t.SetLocalRot({0, 0, 0.6f, 0.8f});
  XFile f;
  t.XSave(f);
  // Four bytes hold the type and version as 16-bit values, and 32 bytes hold eight floats: three
  // for position, four for rotation and one for scale.
  ASSERT_EQ(f.data.size(), 4u + 32u);
  Transform u;
  (void)u.GetWorldScale();
  u.XLoad(f);
  EXPECT_EQ(u.GetWorldScale(), 4.0f); // the caches were invalidated by the load
  ExpectVec(u.GetLocalPos(), 1, 2, 3);

  struct Case
  {
    uint16_t type;
    uint16_t version;
    size_t cut;
    const char* error;
  };
  const Case cases[] = {
      {702, 2, 0, "XFile: LoadTypeVer: Serializable version mismatch."},
      {701, 1, 0, "XFile: LoadTypeVer: Serializable type mismatch."},
      {702, 1, 5, "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    XFile g;
    g.SaveTypeVer(c.type, c.version);
    XFile body;
    t.XSave(body);
    // Drops the genuine four-byte header of the body so that the one written above with the case's
    // type and version takes its place. The cut then shortens the end: 5 leaves 27 of the 32 value
    // bytes.
    g.data += body.data.substr(4);
    g.data.resize(g.data.size() - c.cut);
    Transform v;
    try {
      v.XLoad(g);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Version 0 reads like version 1.
  XFile zero;
  zero.SaveTypeVer(702, 0);
  zero.data += f.data.substr(4);
  Transform w;
  w.XLoad(zero);
  EXPECT_EQ(w.GetLocalScale(), 4.0f);
}

TEST(Transform, TreeFormMissingChildren)
{
  Transform t;
  t.SetLocalPos({1, 2, 3});
  t.SetLocalScale(2);
  t.SetLocalRot({0, 0, 0.6f, 0.8f});
  XNode out;
  out.Clear(false);
  t.XSer(out);
  Transform u;
  SetLoading(out);
  u.XSer(out);
  ExpectVec(u.GetLocalPos(), 1, 2, 3);
  EXPECT_EQ(u.GetLocalScale(), 2.0f);
  EXPECT_NEAR(u.GetLocalRot().z, 0.6f, 1e-6f);

  // Without "Pos" the transform goes to the parent's origin; without "Rot" it keeps
  // its rotation.
  XNode empty;
  empty.Clear(true);
  u.XSer(empty);
  ExpectVec(u.GetLocalPos(), 0, 0, 0);
  // A missing scale keeps its value, as rotation does; only position falls back to zero.
  EXPECT_EQ(u.GetLocalScale(), 2.0f);
  EXPECT_NEAR(u.GetLocalRot().z, 0.6f, 1e-6f);
}

TEST(Transform, DeepChainMovesAndDirties)
{
  // On a 256 KiB stack: a walk that recursed per level could not finish. The chain is
  // linked by hand, far deeper than a scene lets a tree nest.
  RunOnSmallStack([] {
  auto scene = MakeScene();
  Object* cur = scene->GetRootObject().get();
  std::vector<Object*> chain;
  for (int i = 0; i < kDeepChain; ++i) {
    auto child = std::make_shared<Object>();
    // Does by hand the set-up CreateObject would do. The uid has to be registered for the registry
    // count at the end to mean anything, and the transform must exist before SetLocalPos uses it.
    child->mScene = scene.get();
    child->mSelf = child;
    child->RegisterUid(Guid::Generate());
    child->CreateTransform();
    cur = cur->AppendChild(child);
    cur->GetTransform()->SetLocalPos({0, 1, 0});
    // Only a raw pointer is kept. The local shared_ptr ends with this iteration, so the tree owns
    // the object and the chain must not be followed after DestroyObject.
    chain.push_back(cur);
  }
  // Each link adds 1 on Y, so the deepest object stands at about 20000.
  EXPECT_NEAR(chain.back()->GetTransform()->GetWorldPosition().y, float(kDeepChain), 1.0f);
  chain.front()->GetTransform()->SetLocalPos({5, 1, 0});
  // Cleared bits on the last link show that the write on the first one was carried through the
  // whole chain, before any read refreshes it.
  EXPECT_EQ(chain.back()->GetTransform()->GetValidBits() & (Transform::kWorldValid | Transform::kInverseValid), 0u);
  EXPECT_NEAR(chain.back()->GetTransform()->GetWorldPosition().x, 5.0f, 1e-3f);
  scene->DestroyObject(chain.front());
  // Destroying the first link removes every object below it from the registry too, leaving just
  // the root.
  EXPECT_EQ(scene->GetObjectRegistry().size(), 1u);
  });
}

} // namespace
} // namespace ke::scene::test

namespace ke::scene::test {
namespace {

TEST(TransformType, RegistryRecordReachesTheTransform)
{
  EnsureSceneTypes();
  const KETypeInfo* info = KETypeGetInfo(Transform::kType);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, Transform::kType);
  EXPECT_EQ(info->byRef, 1);
  using Holder = std::shared_ptr<Transform>;
  void* made = nullptr;
  // The registry works on untyped pointers: Create stores the address of a shared_ptr holder, not
  // of the Transform itself, hence the cast to Holder before use.
  info->Create(&made);
  (*static_cast<Holder*>(made))->SetLocalScale(3.0f);
  XFile file;
  info->XSave(made, file);
  EXPECT_EQ(file.data.size(), 36u);
  void* loaded = nullptr;
  // XLoad gets a null slot and makes the holder itself, so both made and loaded have to be given
  // to Destroy.
  info->XLoad(&loaded, file);
  EXPECT_EQ((*static_cast<Holder*>(loaded))->GetLocalScale(), 3.0f);
  info->Destroy(made);
  info->Destroy(loaded);
}

} // namespace
} // namespace ke::scene::test
