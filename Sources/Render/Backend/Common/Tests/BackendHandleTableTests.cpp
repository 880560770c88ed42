// The backend's handle tables: ids, counts, pending releases and slot reuse, the
// refusal of stale, foreign and malformed handles, and creation completion.
#include "Render/Backend/Common/BackendHandleTable.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/ReadbackTable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ke::render {
namespace {

// A storage that reports its destruction.
class ProbeStorage : public ResourceStorage
{
public:
  // The counter belongs to the test, so the count can still be read after the storage itself is
  // gone.
  explicit ProbeStorage(int* destroyed) : mDestroyed(destroyed) {}
  // This counts up instead of setting a flag, so one int can serve many storages, as the 64 in the
  // thread test do, and a second destruction of the same storage would show.
  ~ProbeStorage() override { ++*mDestroyed; }

private:
  int* mDestroyed;
};

std::unique_ptr<ResourceStorage> Probe(int& destroyed) { return std::make_unique<ProbeStorage>(&destroyed); }

TEST(BackendHandleTable, MalformedIdsAreRefusedWhileTheTableIsAlive)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  ASSERT_TRUE(h.IsValid());
  const uint64_t id = h.GetId();
  // An id keeps the slot in its low 32 bits and the generation in its high 32 bits. The list holds
  // zero, the slot without its generation, the generation without its slot, the next slot, and the
  // right slot one generation ahead.
  for (uint64_t bad : {uint64_t(0), id & 0xFFFFFFFFu, id & ~uint64_t(0xFFFFFFFFu), id + 1, id + (uint64_t(1) << 32)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(table->AddRef(bad));
    EXPECT_EQ(table->GetState(bad), 0u);
    EXPECT_FALSE(table->AcquireHandle({bad, h.GetSerial()}).IsValid());
    EXPECT_EQ(table->StorageById({bad, h.GetSerial()}), nullptr);
  }
  // State 2 is a created entry. The other answers in these tests are 0 for an id the table does
  // not know, 1 for a pending entry and 3 for a failed one.
  EXPECT_EQ(table->GetState(id), 2u);
  EXPECT_FALSE(table->AcquireHandle({id, h.GetSerial() + 1}).IsValid()) << "serial must match";
  EXPECT_NE(table->StorageById({id, h.GetSerial()}), nullptr);
}

TEST(BackendHandleTable, ReleaseOnlyQueuesAndTheReusedSlotRejectsTheStaleHandle)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  // This pair is plain numbers and holds no count, so it can outlive the entry and serve as the
  // stale key further down.
  const ResourceIdPair old{h.GetId(), h.GetSerial()};
  // The copy raises the count to 2, so the first Reset below only lowers it to 1 and the second
  // one queues the entry.
  ResourceHandle copy = h;
  ASSERT_TRUE(copy.IsValid());
  h.Reset();
  copy.Reset();
  EXPECT_EQ(destroyed, 0) << "a release only queues the entry";
  table->ProcessPendingReleases();
  EXPECT_EQ(destroyed, 1);

  int destroyed2 = 0;
  ResourceHandle reused = table->Insert(Probe(destroyed2));
  ASSERT_TRUE(reused.IsValid());
  EXPECT_EQ(uint32_t(reused.GetId()), uint32_t(old.id)) << "the slot comes back";
  EXPECT_EQ(reused.GetId() >> 32, (old.id >> 32) + 1) << "with the next generation";
  EXPECT_EQ(table->GetState(old.id), 0u);
  EXPECT_FALSE(table->AcquireHandle(old).IsValid());
  EXPECT_FALSE(table->AddRef(old.id));
  // A stale handle object of the same table resolves to nothing.
  ResourceHandle stale(old.id, old.serial, table);
  EXPECT_EQ(table->StorageOf(stale), nullptr);
  stale = ResourceHandle(); // never gave its count: drop it without a Release
}

TEST(BackendHandleTable, ASlotWhoseGenerationWouldWrapIsRetired)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  ASSERT_EQ(uint32_t(h.GetId()), 1u);
  h = ResourceHandle(); // gives the count back: the release is queued
  // The generation is raised while the release is still queued, so ProcessPendingReleases is the
  // step that meets the last 32-bit value. One more would wrap to 0 and start the slot's ids over
  // again.
  table->SetGenerationForTesting(1, 0xFFFFFFFFu);
  table->ProcessPendingReleases();
  EXPECT_EQ(destroyed, 1);
  int other = 0;
  ResourceHandle next = table->Insert(Probe(other));
  EXPECT_EQ(uint32_t(next.GetId()), 2u) << "the retired slot is never handed out again";
  EXPECT_EQ(table->GetState(uint64_t(0) << 32 | 1), 0u);
  // The retired slot 1 still counts as an entry beside the new slot 2.
  EXPECT_EQ(table->EntryCount(), 2u);
}

TEST(BackendHandleTable, ForeignHandlesResolveToNothing)
{
  auto a = BackendHandleTable::Create();
  auto b = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle inB = b->Insert(Probe(destroyed));
  // Both tables hand out their first slot, so a look-up in table a that went by slot alone would
  // find this pending entry when given the handle of table b.
  ResourceHandle inA = a->ReservePending(NextResourceSerial(), nullptr);
  ASSERT_TRUE(inA.IsValid() && inB.IsValid());
  ASSERT_EQ(uint32_t(inA.GetId()), uint32_t(inB.GetId())) << "same slot, different tables";
  EXPECT_EQ(a->StorageOf(inB), nullptr);
  EXPECT_EQ(a->DescriptionOf(inB), nullptr);
  EXPECT_EQ(a->RefCountOf(inB), 0u);
  EXPECT_FALSE(a->PublishDescription(inB, std::make_shared<int>(1)));
  int completed = 0;
  // The counter records destructions: the storage handed in is destroyed by the refusal, and the
  // pending entry that shares the slot number stays as it was.
  EXPECT_FALSE(a->CompleteCreation(inB, Probe(completed)));
  EXPECT_EQ(completed, 1) << "a refused storage is destroyed";
  EXPECT_EQ(a->GetState(inA.GetId()), 1u) << "still pending";
}

TEST(BackendHandleTable, ACopyOfAHandleWhoseCountReachedZeroIsEmpty)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  // A handle built from a bare id and serial takes no count, so the Reset below brings the count
  // from 1 to 0 although this object still names the entry.
  ResourceHandle dangling(h.GetId(), h.GetSerial(), table);
  h.Reset(); // count 0, release pending
  // Copying has to add a count, and that is refused once the count has been zero, even though the
  // entry stays in the table until the releases are processed. Otherwise a queued entry could come
  // back to life.
  ResourceHandle copy = dangling;
  EXPECT_FALSE(copy.IsValid());
  EXPECT_EQ(copy.GetId(), 0u);
  dangling = ResourceHandle();
  table->ProcessPendingReleases();
  EXPECT_EQ(destroyed, 1);
}

TEST(BackendHandleTable, OnlyTheOwnerThreadSeesAStorageWhoseCountJustReachedZero)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  ResourceHandle view(h.GetId(), h.GetSerial(), table); // no count of its own
  h.Reset();
  // The entry is queued but not yet destroyed. Destruction waits for ProcessPendingReleases, which
  // this thread has not called, so the storage is still there for it to use.
  EXPECT_NE(table->StorageOf(view), nullptr);
  // The start value is not null, so the null checked below must have come from the look-up. The
  // pointer is only compared, never followed.
  ResourceStorage* elsewhere = reinterpret_cast<ResourceStorage*>(1);
  std::thread([&] { elsewhere = table->StorageOf(view); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  view = ResourceHandle();
}

// The one-lock look-up answers as StorageOf and GetState do, on the owner and elsewhere.
TEST(BackendHandleTable, StorageAndStateTogetherMatchTheSeparateAnswers)
{
  auto table = BackendHandleTable::Create();
  auto other = BackendHandleTable::Create();
  int destroyed = 0;
  ResourceHandle created = table->Insert(Probe(destroyed));
  ResourceHandle pending = table->ReservePending(NextResourceSerial(), nullptr);
  ResourceHandle foreign = other->Insert(Probe(destroyed));
  ResourceHandle released = table->Insert(Probe(destroyed));
  ResourceHandle view(released.GetId(), released.GetSerial(), table); // no count of its own
  released.Reset();
  auto check = [&](const char* where) {
    for (const ResourceHandle* h : {&created, &pending, &foreign, &view}) {
      SCOPED_TRACE(std::string(where) + " " + std::to_string(h->GetId()));
      // The value 7 is none of the states 0 to 3, so a look-up that forgot to write the state
      // would fail the comparison.
      uint32_t state = 7;
      ResourceStorage* storage = table->StorageAndStateOf(*h, state);
      EXPECT_EQ(storage, table->StorageOf(*h));
      // GetState sees only the id, and the foreign handle's slot number is in use in this table
      // too, so its answer would describe another entry. The look-up by handle also checks the
      // table and must give 0.
      EXPECT_EQ(state, h == &foreign ? 0u : table->GetState(h->GetId()));
    }
  };
  check("owner");
  // The second pass matters for the view, whose count is zero: its storage is visible to the owner
  // but not to another thread, and both look-ups must agree on that.
  std::thread([&] { check("elsewhere"); }).join();
  uint32_t state = 7;
  EXPECT_NE(table->StorageAndStateOf(created, state), nullptr);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(table->StorageAndStateOf(pending, state), nullptr);
  EXPECT_EQ(state, 1u);
  view = ResourceHandle();
  table->Clear();
  EXPECT_EQ(table->StorageAndStateOf(created, state), nullptr);
  EXPECT_EQ(state, 0u);
}

TEST(BackendHandleTable, ClearMakesEveryHandleDeadAndRefusesNewStorage)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0, late = 0;
  ResourceHandle h = table->Insert(Probe(destroyed));
  table->Clear();
  EXPECT_EQ(destroyed, 1);
  // The handle object was not touched, so its validity has to come from asking the table and not
  // from the numbers it stores.
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(table->GetState(h.GetId()), 0u);
  h.Reset(); // a release on a cleared table changes nothing
  EXPECT_FALSE(table->Insert(Probe(late)).IsValid());
  EXPECT_EQ(late, 1) << "Insert destroys the storage it could not enter";
  EXPECT_FALSE(table->ReservePending(NextResourceSerial(), nullptr).IsValid());
}

TEST(BackendHandleTable, InsertOfNothingLeavesPendingReleasesAlone)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  // The returned handle is reset at once, which leaves exactly one queued release and slot 1
  // waiting to be freed.
  table->Insert(Probe(destroyed)).Reset();
  EXPECT_FALSE(table->Insert(nullptr).IsValid());
  EXPECT_EQ(destroyed, 0);
  int other = 0;
  // The order inside Insert shows here: the queued release is processed before a slot is chosen.
  // The other way round, the new entry would land in slot 2.
  ResourceHandle next = table->Insert(Probe(other));
  EXPECT_EQ(destroyed, 1) << "a real Insert processes the releases first";
  EXPECT_EQ(uint32_t(next.GetId()), 1u) << "and reuses the slot";
}

TEST(BackendHandleTable, AFullTableGivesAnEmptyHandle)
{
  // The argument is the number of entries the table may hold, so the first handle takes the only
  // slot.
  auto table = BackendHandleTable::Create(1);
  int a = 0, b = 0;
  ResourceHandle first = table->Insert(Probe(a));
  EXPECT_TRUE(first.IsValid());
  EXPECT_FALSE(table->Insert(Probe(b)).IsValid());
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(table->ReservePending(NextResourceSerial(), nullptr).IsValid());
}

TEST(BackendHandleTable, PendingEntriesCompleteOnceAndFailForGood)
{
  auto table = BackendHandleTable::Create();
  EXPECT_FALSE(table->ReservePending(0, nullptr).IsValid()) << "serial 0 is never handed out";
  auto description = std::make_shared<int>(7);
  ResourceHandle pending = table->ReservePending(NextResourceSerial(), description);
  ASSERT_EQ(table->GetState(pending.GetId()), 1u);
  EXPECT_EQ(table->StorageOf(pending), nullptr);
  EXPECT_EQ(table->DescriptionOf(pending), description);

  int destroyed = 0;
  // Completion keeps the id: the same handle that answered state 1 and no storage now answers 2
  // and a storage.
  EXPECT_TRUE(table->CompleteCreation(pending, Probe(destroyed)));
  EXPECT_EQ(table->GetState(pending.GetId()), 2u);
  EXPECT_NE(table->StorageOf(pending), nullptr);
  int again = 0;
  EXPECT_FALSE(table->CompleteCreation(pending, Probe(again))) << "a created entry is not completed twice";
  EXPECT_EQ(again, 1);

  ResourceHandle failing = table->ReservePending(NextResourceSerial(), description);
  // Completing with no storage is how a failed creation is reported. It returns false like a
  // refusal does, but it moves the entry to state 3 for good.
  EXPECT_FALSE(table->CompleteCreation(failing, nullptr));
  EXPECT_EQ(table->GetState(failing.GetId()), 3u);
  EXPECT_EQ(table->DescriptionOf(failing), nullptr) << "a failed entry has no description";
  ResourceHandle marked = table->ReservePending(NextResourceSerial(), nullptr);
  table->MarkFailed(marked.GetId());
  EXPECT_EQ(table->GetState(marked.GetId()), 3u);
  table->MarkFailed(pending.GetId());
  EXPECT_EQ(table->GetState(pending.GetId()), 2u) << "only a pending entry fails";
}

TEST(ResourceRef, AcquireNeedsARegisteredStorage)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  auto owned = Probe(destroyed);
  ResourceStorage* raw = owned.get();
  // The serial exists from construction on, before any table knows the storage, which is why it
  // can be compared with the handle's serial after the Insert.
  const uint64_t constructionSerial = raw->Identity();
  // The unregistered reference still carries the raw pointer, but GetStorage hides it because
  // there is no live entry to vouch for it.
  ResourceRef unregistered = ResourceRef::Acquire(raw);
  EXPECT_FALSE(unregistered.IsValid());
  EXPECT_EQ(unregistered.RawStorage(), raw);
  EXPECT_EQ(unregistered.GetStorage(), nullptr);

  // Moving the owner does not move the object, so the raw pointer taken above now names the
  // storage inside the table.
  ResourceHandle h = table->Insert(std::move(owned));
  EXPECT_EQ(h.GetSerial(), constructionSerial) << "an entered storage keeps its identity";
  ResourceRef ref = ResourceRef::Acquire(raw);
  ASSERT_TRUE(ref.IsValid());
  EXPECT_EQ(ref.GetStorage(), raw);
  EXPECT_EQ(table->RefCountOf(h), 2u);
  // A move hands the count over without touching it: the handle and the reference make 2 before
  // and after, and the Reset leaves the handle's 1.
  ResourceRef moved = std::move(ref);
  EXPECT_EQ(table->RefCountOf(h), 2u);
  moved.Reset();
  EXPECT_EQ(table->RefCountOf(h), 1u);
}

TEST(BackendHandleTable, HandlesReleasedOnOtherThreadsAreDestroyedByTheOwner)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  std::vector<ResourceHandle> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(table->Insert(Probe(destroyed)));
  std::thread worker([&] {
    for (ResourceHandle& h : handles) {
      // The copy lifts the count to 2 and the Reset lowers it to 1, so the last count is given
      // back when the copy ends, still on the worker thread.
      ResourceHandle copy = h;
      h.Reset();
    }
  });
  worker.join();
  EXPECT_EQ(destroyed, 0);
  table->ProcessPendingReleases();
  EXPECT_EQ(destroyed, 64);
}

} // namespace
} // namespace ke::render

namespace ke::render {
namespace {

TEST(ReadbackTable, ReserveCompleteAndRelease)
{
  ReadbackTable table;
  EXPECT_EQ(table.Reserve(0, 0, 0), 0u);
  EXPECT_EQ(table.Reserve(uint64_t(1) << 62, 0, 0), 0u);
  uint64_t ids[4];
  for (uint64_t& id : ids) {
    // Each request of 16 bytes adds 32 to the reserved bytes, which gives 128 for the four.
    id = table.Reserve(16, 2, 2);
    EXPECT_NE(id, 0u);
  }
  EXPECT_EQ(table.Reserve(16, 2, 2), 0u) << "a fifth request";
  EXPECT_EQ(table.ReservedBytes(), 4u * 32);

  table.Complete(ids[0], std::vector<uint8_t>(16, 1), true);
  table.Complete(ids[1], std::vector<uint8_t>(15, 1), true);
  // The last argument reports failure, and it wins over a result of the full 16 bytes.
  table.Complete(ids[2], std::vector<uint8_t>(16, 1), false);
  EXPECT_EQ(table.Find(ids[0])->state, 2);
  EXPECT_EQ(table.Find(ids[0])->result.size(), 16u);
  EXPECT_EQ(table.Find(ids[1])->state, 3) << "a short result fails";
  EXPECT_EQ(table.Find(ids[2])->state, 3);
  table.Find(ids[3])->abandoned = 1;
  table.Complete(ids[3], std::vector<uint8_t>(16, 1), true);
  EXPECT_EQ(table.Find(ids[3]), nullptr) << "an abandoned request is freed when it completes";
  EXPECT_EQ(table.Find(0), nullptr);
  table.ReleaseEntry(*table.Find(ids[0]));
  // Four entries, less the abandoned one and the released one, leave two. Both have failed, and a
  // failed entry keeps its place and its 32 bytes until it is released.
  EXPECT_EQ(table.EntriesInUse(), 2u);
  EXPECT_EQ(table.ReservedBytes(), 2u * 32);

  // The id counter is static and shared by all tables, so it is set to 1000 at the end. Left at 0,
  // it would make Reserve fail for later tests in this process.
  ReadbackTable::SetNextIdForTesting(0);
  EXPECT_EQ(table.Reserve(16, 0, 0), 0u) << "ids used up";
  ReadbackTable::SetNextIdForTesting(1000);
}

TEST(FrameAssetResolution, LiveStorageOnlyThroughALiveHandle)
{
  auto table = BackendHandleTable::Create();
  int destroyed = 0;
  auto owned = std::make_unique<ProbeStorage>(&destroyed);
  ResourceStorage* raw = owned.get();
  ResourceHandle h = table->Insert(std::move(owned));
  FrameAssetTable assets;
  const FrameAssetRef ref = InternBufferRef(assets, ResourceRef(h, raw));
  ASSERT_TRUE(ref.IsValid());
  EXPECT_EQ(ResolveLiveStorageA(assets, ref), raw);
  EXPECT_EQ(ResolveLiveStorageB(assets, ref), nullptr) << "not a texture";
  EXPECT_EQ(InternBufferRef(assets, ResourceRef(h, raw)), ref) << "entered once";
  // Entered references have the top bit of the low word set; clearing it alone must be enough to
  // make the look-up fail.
  EXPECT_EQ(assets.Lookup(FrameAssetRef{ref.low & 0x7FFFFFFFu, ref.high}), nullptr) << "top bit clear";
  EXPECT_EQ(assets.Lookup(FrameAssetRef{ref.low, ref.high + 1}), nullptr) << "another serial";
  EXPECT_FALSE(InternRenderTargetRef(assets, ResourceRef()).IsValid());
  // The asset table still holds its entry and the raw pointer. Resolving goes through the handle,
  // so the destroyed storage is not handed out.
  table->Clear();
  EXPECT_EQ(ResolveLiveStorageA(assets, ref), nullptr) << "the table is gone";
}

} // namespace
} // namespace ke::render
