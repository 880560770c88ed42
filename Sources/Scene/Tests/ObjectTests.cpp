// Objects: links and sibling moves with their critical lines, searches, typed adds and
// component lists, the teardown.
#include "SceneTestUtil.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using ke::test::LogCapture;

class ObjectTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  // Without a parent the object is placed under the scene root, so it is already linked. Objects
  // made with make_shared in these tests have neither scene nor parent.
  Object::Ref Make(const std::string& name, Object* parent = nullptr) { return scene->CreateObject(parent, name); }
  std::vector<std::string> ChildNames(const Object& o)
  {
    std::vector<std::string> names;
    for (const auto& c : o.mChildren) names.push_back(c->mName);
    return names;
  }
  ScenePtr scene = MakeScene();
};

TEST_F(ObjectTest, LinkRefusalsLogTheirLines)
{
  LogCapture log;
  auto parent = Make("p");
  auto loose = std::make_shared<Object>();
  // A loose object gets its self reference by hand. As the scene knows nothing of it, the test
  // must call OnDestroy itself at the end, or the object would keep itself alive.
  loose->mSelf = loose;

  auto destroyedLinked = Make("d", parent.get());
  // The flag is set directly because a real destroy through the scene would also unlink the
  // object. Link must run both checks on the child and not stop after the first.
  destroyedLinked->mDestroyed = true; // destroyed and still has a parent: both lines
  EXPECT_FALSE(parent->Link(destroyedLinked));
  EXPECT_TRUE(HasLine(log, "Object Link child Object call on destroyed child Object."));
  EXPECT_TRUE(HasLine(log, "Object Link child Object call on Object that is already linked."));
  // The flag is restored so that the object serves as an ordinary linked child below and is
  // destroyed normally with the scene.
  destroyedLinked->mDestroyed = false;

  log.Reset();
  EXPECT_FALSE(parent->Link(nullptr));
  // The captured texts are compared as a whole, so a nil child must be refused at once, with no
  // further line from the later checks.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Object Link child Object call with nil object."});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::critical); // refused tree operations are critical

  log.Reset();
  auto gone = Make("gone");
  scene->DestroyObject(gone.get());
  // The child is linked already, yet that line must not appear: the check of the parent comes
  // first and ends the call.
  EXPECT_FALSE(gone->Link(destroyedLinked)); // a destroyed parent: only its own line
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Object Link child Object call on destroyed Object."});

  log.Reset();
  EXPECT_FALSE(loose->LinkAfter(destroyedLinked, nullptr));
  EXPECT_TRUE(HasLine(log, "Object LinkAfter child Object call on Object that is already linked."));
  // This child is not linked, so the calls below get past that check and fail on the sibling,
  // which is not in the empty child list.
  auto other = std::make_shared<Object>();
  other->mSelf = other;
  EXPECT_FALSE(loose->LinkAfter(other, parent)); // no children: not found
  EXPECT_TRUE(HasLine(log, "Object LinkAfter child Object not found."));
  EXPECT_FALSE(loose->LinkBefore(other, parent));
  EXPECT_TRUE(HasLine(log, "Object LinkBefore child Object not found."));
  EXPECT_FALSE(parent->Unlink(other));
  EXPECT_TRUE(HasLine(log, "Object Unlink Object failed."));
  other->OnDestroy();
  loose->OnDestroy();
}

TEST_F(ObjectTest, LinkAfterBeforeAndSubtreeVersions)
{
  auto p = Make("p");
  auto a = Make("a", p.get());
  auto b = Make("b", p.get());
  auto x = std::make_shared<Object>();
  x->mSelf = x;
  x->mName = "x";
  x->CreateTransform();
  EXPECT_TRUE(p->LinkAfter(x, b)); // after the last: appended
  EXPECT_EQ(ChildNames(*p), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_TRUE(p->Unlink(x));
  // The Unlink before this line is needed, since a child that still has a parent is refused.
  EXPECT_TRUE(p->LinkBefore(x, a)); // before the first: first
  EXPECT_EQ(ChildNames(*p), (std::vector<std::string>{"x", "a", "b"}));
  EXPECT_EQ(x->mParent, p);

  // The versions are read after the moves above, so the differences below come from the one Unlink
  // alone.
  const uint32_t rootBefore = scene->GetRootObject()->mSubtreeVersion;
  const uint32_t pBefore = p->mSubtreeVersion;
  const uint32_t childBefore = x->mSubtreeVersion;
  EXPECT_TRUE(p->Unlink(x));
  // A change of the child list raises the version of the parent and of each ancestor by exactly
  // one. The child that leaves keeps its own version, because nothing inside its subtree has
  // changed.
  EXPECT_EQ(p->mSubtreeVersion, pBefore + 1);
  EXPECT_EQ(scene->GetRootObject()->mSubtreeVersion, rootBefore + 1);
  EXPECT_EQ(x->mSubtreeVersion, childBefore);
  EXPECT_FALSE(x->mParent);
  x->OnDestroy();
}

// The loaders' appends bump the subtree versions up to the root, so a height cached before
// the append is not taken for the grown tree's.
TEST_F(ObjectTest, AppendsBumpSubtreeVersionsSoCachedHeightsSeeTheNewChild)
{
  auto p = Make("p");
  auto leaf = Make("leaf", p.get());
  // Height counts links and not objects, so a parent with one leaf has height 1. This call also
  // fills the cache that the append must make stale.
  EXPECT_EQ(p->GetSubtreeHeight(), 1u);
  const uint32_t before = p->mSubtreeVersion;
  auto loose = std::make_shared<Object>();
  loose->mSelf = loose;
  leaf->AppendChild(loose);
  EXPECT_EQ(p->mSubtreeVersion, before + 1);
  EXPECT_EQ(p->GetSubtreeHeight(), 2u);
  // The chain is now p, leaf, loose and the new child: three links from p and two from leaf.
  loose->AppendNewChild();
  EXPECT_EQ(p->GetSubtreeHeight(), 3u);
  EXPECT_EQ(leaf->GetSubtreeHeight(), 2u);
}

TEST_F(ObjectTest, SiblingIndexMoves)
{
  struct Case
  {
    int32_t index;
    const char* moved;
    std::vector<std::string> order;
  };
  // Indices start at 1 and name the final place, counted after the object has been taken out.
  // Moving "a" to 3 in a b c d first leaves b c d and then gives b c a d. Values below 1 mean the
  // first place and values past the end the last, so 0 and -5 act like 1, and 9 appends.
  const Case cases[] = {
      {1, "c", {"c", "a", "b", "d"}},  {0, "c", {"c", "a", "b", "d"}}, {-5, "c", {"c", "a", "b", "d"}},
      {9, "a", {"b", "c", "d", "a"}},  {2, "d", {"a", "d", "b", "c"}}, {3, "a", {"b", "c", "a", "d"}},
      {3, "c", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + c.moved);
    auto p = Make("p");
    for (const char* n : {"a", "b", "c", "d"}) Make(n, p.get());
    Object* moved = p->FindChild(c.moved, false);
    moved->SetSiblingIndex(c.index);
    EXPECT_EQ(ChildNames(*p), c.order);
    // The expected place is found from the order itself: std::find gives an offset from 0, so 1 is
    // added to match GetSiblingIndex.
    EXPECT_EQ(moved->GetSiblingIndex(), std::find(c.order.begin(), c.order.end(), c.moved) - c.order.begin() + 1);
    scene->DestroyObject(p.get());
  }
  // The temporary reference to the parent ends with this statement; the scene's tree keeps the
  // parent alive.
  auto only = Make("only", Make("lonely parent").get());
  only->SetSiblingIndex(5);
  EXPECT_EQ(only->GetSiblingIndex(), 1);
  auto loose = std::make_shared<Object>();
  // An object without a parent has no place among siblings, and -1 says so.
  EXPECT_EQ(loose->GetSiblingIndex(), -1);
}

TEST_F(ObjectTest, FindChildLooksAtDirectChildrenFirst)
{
  auto p = Make("p");
  auto a = Make("a", p.get());
  auto deep = Make("target", a.get());
  // This one is created after the deeper "target" and stands behind "a" in the list, so a plain
  // depth-first search would return the deeper one.
  auto direct = Make("target", p.get());
  EXPECT_EQ(p->FindChild("target", true), direct.get());
  EXPECT_EQ(p->FindChild("missing", true), nullptr);
  EXPECT_EQ(a->FindChild("target", false), deep.get());
  std::vector<Object::Ref> found;
  p->FindDescendantsByName(found, "target");
  ASSERT_EQ(found.size(), 2u);
  // Collecting by name goes strictly depth first, so the order is the reverse of FindChild's
  // preference: the match inside "a" comes before the direct child.
  EXPECT_EQ(found[0], deep); // pre-order
  EXPECT_TRUE(deep->IsDescendantOf(p.get()));
  EXPECT_FALSE(p->IsDescendantOf(deep.get()));
  a->mActive = false;
  // The object's own flag is untouched; one inactive ancestor is enough to make it inactive in the
  // hierarchy.
  EXPECT_FALSE(deep->IsActiveInHierarchy());
  EXPECT_TRUE(direct->IsActiveInHierarchy());
}

TEST_F(ObjectTest, TypedAddsAndRawAdds)
{
  LogCapture log;
  auto o = Make("o");
  EXPECT_TRUE(o->AddCamera());
  EXPECT_FALSE(o->AddCamera());
  EXPECT_TRUE(o->AddVoxelData());
  EXPECT_FALSE(o->AddVoxelData());
  EXPECT_TRUE(o->AddRigidBody());
  EXPECT_FALSE(o->AddRigidBody());
  EXPECT_TRUE(o->AddMesh());
  EXPECT_TRUE(o->AddMesh());
  // One Camera, one VoxelData, one RigidBody and two Meshes make 5. A refused add must leave
  // neither a list entry nor a registry entry behind.
  EXPECT_EQ(o->mComponents.size(), 5u);
  EXPECT_EQ(scene->GetComponentRegistry().size(), 5u);
  for (const auto& c : o->mComponents) {
    EXPECT_EQ(c->GetObject(), o.get());
    EXPECT_EQ(c->GetScene(), scene.get());
    EXPECT_FALSE(c->IsAttached());
  }
  // 705 is a retired renderer that the record reader still understands, but it cannot be created
  // as a component.
  for (uint16_t id : {702, 705, 1}) {
    log.Reset();
    EXPECT_EQ(o->AddComponentRaw(id), nullptr) << id;
    EXPECT_TRUE(HasLine(log, "Unknown component type")) << id;
  }
  Component* raw = o->AddComponentRaw(721);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->GetObject(), nullptr); // the loaders wire it up later
  EXPECT_EQ(scene->GetComponentRegistry().size(), 5u);
  // The raw component is the last in the list. It has no owner and is not registered, so it is
  // dropped before the object is used further.
  o->mComponents.pop_back();

  // Setting the flag by hand imitates an object in the middle of its teardown, where a new
  // component would escape the clean-up. It is cleared again so that the real teardown can run.
  o->mBeingDestroyed = true;
  EXPECT_FALSE(o->AddMesh());
  EXPECT_FALSE(o->AddScript());
  o->mBeingDestroyed = false;
  EXPECT_TRUE(Object::IsOnePerObjectTypeName("VoxelData"));
  // This query is not the same rule as the typed adds: a second AddCamera was refused above, yet
  // the name is not reported as one per object.
  EXPECT_FALSE(Object::IsOnePerObjectTypeName("Camera"));
}

TEST_F(ObjectTest, ComponentListOperations)
{
  auto o = Make("o");
  auto a = o->AddMesh();
  auto b = o->AddPointLight();
  auto c = o->AddParticles();
  EXPECT_FALSE(o->MoveComponentBefore(a.get(), a.get()));
  EXPECT_TRUE(o->MoveComponentBefore(c.get(), a.get()));
  EXPECT_EQ(o->mComponents, (std::vector<std::shared_ptr<Component>>{c, a, b}));
  // Moving forward in the list shifts the target once the component is taken out, so its place has
  // to be found for the shortened list: c, a, b becomes a, b and then a, c, b.
  EXPECT_TRUE(o->MoveComponentBefore(c.get(), b.get()));
  EXPECT_EQ(o->mComponents, (std::vector<std::shared_ptr<Component>>{a, c, b}));

  // Listed twice: both entries go, the component is destroyed once.
  o->mComponents.push_back(a);
  EXPECT_TRUE(o->RemoveComponentFromList(a.get()));
  EXPECT_EQ(o->mComponents, (std::vector<std::shared_ptr<Component>>{c, b}));
  EXPECT_TRUE(a->IsDestroyed());
  // The local reference still keeps the component alive, but it is no longer listed, so a second
  // removal reports false.
  EXPECT_FALSE(o->RemoveComponentFromList(a.get()));
  EXPECT_EQ(scene->GetComponentRegistry().count(a->mUid), 0u);
}

TEST_F(ObjectTest, OnDestroyReleasesEverythingOnce)
{
  LogCapture log;
  auto o = Make("o");
  auto child = Make("c", o.get());
  auto mesh = o->AddMesh();
  // An entity id still set at teardown is logged as an error state and then reset to -1.
  o->mEntityId = 4;
  o->OnDestroy();
  EXPECT_TRUE(o->mDestroyed);
  EXPECT_TRUE(o->PeekUid().IsEmpty());
  EXPECT_EQ(o->GetScene(), nullptr);
  EXPECT_EQ(o->GetTransform(), nullptr);
  EXPECT_TRUE(child->mDestroyed);
  EXPECT_TRUE(mesh->IsDestroyed());
  EXPECT_FALSE(o->IsRoot());
  EXPECT_TRUE(HasLine(log, "Object::OnDestroy mEntityId valid"));
  EXPECT_EQ(o->mEntityId, -1);
  log.Reset();
  // The second call must return early. Running the steps again would work on links and a transform
  // that are already released, and the empty log shows that it does not.
  o->OnDestroy();
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_THROW(o->ThrowIfDestroyed(), std::runtime_error);
  // The destroyed object stays in its parent's list (the scene's destroy unlinks); drop it.
  scene->GetRootObject()->Unlink(o);
  scene->CheckObjsAndComponentsReg();
}

TEST_F(ObjectTest, ScriptErrorsOfDestroyedObjects)
{
  auto o = Make("o");
  // The two states have separate messages: this flag alone means that the teardown has begun,
  // while mDestroyed means it is over.
  o->mBeingDestroyed = true;
  try {
    o->ThrowIfDestroyed();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Object is being destroyed.");
  }
  o->mBeingDestroyed = false;
  scene->DestroyObject(o.get());
  try {
    // The local reference keeps the object valid to call after its destruction, as a script may
    // still hold one. A script-facing method then has to throw instead of working on a dead
    // object.
    o->RemoveParent();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Object is destroyed already.");
  }
}

TEST_F(ObjectTest, MovesRefuseCycles)
{
  auto a = Make("a");
  auto b = Make("b", a.get());
  // Three refusals: below its own child, below itself, and the root below anything. Each would cut
  // the subtree off from the root or close a loop, and walks up through mParent would then not
  // end.
  EXPECT_FALSE(scene->MoveObject(a.get(), b.get()));
  EXPECT_FALSE(scene->MoveObject(a.get(), a.get()));
  EXPECT_FALSE(scene->MoveObject(scene->GetRootObject().get(), a.get()));
  // A null target means the scene root.
  EXPECT_TRUE(scene->MoveObject(b.get(), nullptr));
  EXPECT_EQ(b->mParent, scene->GetRootObject());
  EXPECT_TRUE(scene->MoveObjectToFirst(b.get()));
  EXPECT_EQ(scene->GetRootObject()->mChildren.front(), b);
}

} // namespace
} // namespace ke::scene::test
