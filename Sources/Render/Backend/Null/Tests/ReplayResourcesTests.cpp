// The replay's resource routines on the Null backend: re-checking recorded creations,
// the bytes a creation holds, and scratch buffers that grow by powers of two.
#include "NullTestBackend.h"

#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/StorageBases.h"

#include <gtest/gtest.h>

#include <functional>

namespace ke::render {
namespace {

BufferDescription NamedBuffer(const char* name, uint64_t size)
{
  BufferDescription d;
  d.name = name;
  d.size = size;
  return d;
}


using test::OwnedNullBackend;

// The size is given apart from the chunks, so a test can describe gaps and overlaps while the
// total still matches the last chunk's end.
BufferDescription ChunkedBuffer(std::vector<std::pair<uint64_t, uint64_t>> chunks, uint64_t size)
{
  BufferDescription d;
  d.name = "chunked";
  d.size = size;
  for (auto [offset, bytes] : chunks) d.chunks.push_back({offset, std::vector<uint8_t>(bytes, 7)});
  return d;
}

TEST(RecheckCreationEntry, BufferChunksAndShaderSource)
{
  OwnedNullBackend backend;
  // The largest chunk that passes, 4 x 1024 x 1024 bytes: the first case splits one more byte into
  // a second chunk, the next puts it in the same chunk and fails.
  constexpr uint64_t k4M = 4194304;
  struct Case
  {
    const char* name;
    FrameResourceCreation::Description description;
    bool passes;
  };
  ShaderDescription shader;
  shader.source = "void main() {}";
  // The chunk alone covers all 16 bytes, so only the initial data next to it can make this entry
  // fail.
  BufferDescription beside = ChunkedBuffer({{0, 16}}, 16);
  beside.initialData.assign(16, 1);
  // The failing chunk lists end exactly at their buffer's size, so the total is not what rejects
  // them. The gap case covers 0 to 8 and 9 to 17 of 17 bytes, missing byte 8; the overlap case
  // covers byte 7 twice.
  const Case cases[] = {
      {"4 MiB and 1 byte", ChunkedBuffer({{0, k4M}, {k4M, 1}}, k4M + 1), true},
      {"chunk too large", ChunkedBuffer({{0, k4M + 1}}, k4M + 1), false},
      {"empty chunk", ChunkedBuffer({{0, 0}, {0, 8}}, 8), false},
      {"gap", ChunkedBuffer({{0, 8}, {9, 8}}, 17), false},
      {"overlap", ChunkedBuffer({{0, 8}, {7, 8}}, 15), false},
      {"initial block beside chunks", beside, false},
      {"shader", shader, true},
      {"shader without source", ShaderDescription{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResourceHandle handle = backend.CreateBuffer(NamedBuffer("x", 16), nullptr, "x", 0);
    ASSERT_TRUE(handle.IsValid());
    FrameResourceCreation entry(handle, c.description);
    // New for each case, so the sums compared below belong to this one entry.
    CreationAccounting accounting;
    EXPECT_EQ(RecheckCreationEntry(accounting, entry), c.passes);
    if (c.passes) {
      EXPECT_EQ(accounting.descriptionBytes, entry.Cost());
      EXPECT_EQ(accounting.dataBytes, entry.DataBytes());
    }
    entry.MarkCarriedOut();
  }
}

TEST(RecheckCreationEntry, DeadHandleAndListTotals)
{
  // Declared outside the backend's scope, so its entries outlive the tables their handles point
  // into.
  FrameResourceCreationList list;
  {
    OwnedNullBackend backend;
    ShaderDescription shader;
    shader.source = "void main() {}";
    FrameResourceCreation first(backend.CreateBuffer(NamedBuffer("b", 64), nullptr, "b", 0), shader);
    FrameResourceCreation second(backend.CreateBuffer(NamedBuffer("c", 64), nullptr, "c", 0),
                                 ChunkedBuffer({{0, 32}}, 32));
    first.MarkCarriedOut();
    second.MarkCarriedOut();
    ASSERT_TRUE(list.Append(std::move(first)));
    ASSERT_TRUE(list.Append(std::move(second)));
    EXPECT_TRUE(ValidateCreationList(list));

    // Every entry passes, but the list's own totals were changed under it.
    FrameResourceCreationList tampered;
    FrameResourceCreation third(backend.CreateBuffer(NamedBuffer("d", 64), nullptr, "d", 0), shader);
    third.MarkCarriedOut();
    ASSERT_TRUE(tampered.Append(std::move(third)));
    // Append counted the shader's cost. The new description is valid by itself, but its 32 data
    // bytes were never added to the list's totals, so the recomputed sums no longer agree.
    tampered.Entries().front().GetDescription() = ChunkedBuffer({{0, 32}}, 32);
    EXPECT_FALSE(ValidateCreationList(tampered));
    tampered.Clear();
  }
  // The tables shut down with the backend: the same entries fail.
  EXPECT_FALSE(ValidateCreationList(list));
  CreationAccounting accounting;
  // Checking one entry alone shows that the dead handle is enough to fail, without any mismatch in
  // the list's totals.
  EXPECT_FALSE(RecheckCreationEntry(accounting, list.Entries().front()));
}

TEST(CreationHeldBytes, AddsReservedCapacities)
{
  BufferDescription b = ChunkedBuffer({{0, 32}, {32, 32}}, 64);
  // Capacities are counted, not sizes, and the expected sums below assume room for exactly two
  // elements.
  b.chunks.shrink_to_fit();
  RenderTargetFromAttachmentsDescription rt;
  rt.attachmentHandles.resize(2);
  rt.attachmentWords.resize(2);
  rt.attachmentHandles.shrink_to_fit();
  rt.attachmentWords.shrink_to_fit();
  // Starts at 5 to show that the routine adds to the total and does not overwrite it.
  uint64_t total = 5;
  CreationHeldBytes(total, FrameResourceCreation({}, b));
  // Each chunk counts 64 bytes besides its data: 5 + 128 + 32 + 32 is 197, plus the name's
  // capacity.
  EXPECT_EQ(total, 5 + b.name.capacity() + 2 * 64 + b.chunks[0].data.capacity() + b.chunks[1].data.capacity());
  uint64_t second = 0;
  CreationHeldBytes(second, FrameResourceCreation({}, rt));
  EXPECT_EQ(second, rt.name.capacity() + 2 * 32 + 2 * 4);
}

TEST(EnsureScratchBuffer, GrowsByPowersOfTwoAndRewritesInPlace)
{
  OwnedNullBackend backend;
  ResourceRef held;
  // Must be at least as long as the largest size passed below, 2000, since the routine is given
  // only the pointer.
  const std::vector<uint8_t> bytes(4096, 3);
  struct Step
  {
    uint64_t size;
    int creations;
    uint64_t capacity;
  };
  // Creations are a running total. 300 rounds up to 512 and creates; 512 fits exactly; 100 reuses
  // the buffer without shrinking it; 513 no longer fits, so a second buffer of 1024 replaces it.
  const Step steps[] = {{300, 1, 512}, {512, 1, 512}, {100, 1, 512}, {513, 2, 1024}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    ASSERT_TRUE(EnsureScratchBuffer(backend, held, 1, 0x80, bytes.data(), s.size, "UI window vertices"));
    EXPECT_EQ(backend.mBufferCreations, s.creations);
    auto* storage = static_cast<BufferBase*>(held.GetStorage());
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->ByteSize(), s.capacity);
    EXPECT_EQ(storage->Description().usageFlags, 0x80u | 4u);
    EXPECT_EQ(storage->Description().usage, ResourceUsage::Dynamic);
  }
  ResourceRef exact;
  ASSERT_TRUE(EnsureScratchBuffer(backend, exact, 2, 0x40, bytes.data(), 256, "UI window indices"));
  // A size that is already a power of two stays as it is and is not doubled.
  EXPECT_EQ(static_cast<BufferBase*>(exact.GetStorage())->ByteSize(), 256u);

  // A failed write keeps the held buffer.
  backend.mWritesSucceed = false;
  const ResourceStorage* before = held.GetStorage();
  // 1024 still fits the held buffer, so the rewrite in place fails; 2000 would need a new one of
  // 2048. In both cases the held reference must stay on the old storage.
  EXPECT_FALSE(EnsureScratchBuffer(backend, held, 1, 0x80, bytes.data(), 1024, "x"));
  EXPECT_FALSE(EnsureScratchBuffer(backend, held, 1, 0x80, bytes.data(), 2000, "x"));
  EXPECT_EQ(held.GetStorage(), before);
}

} // namespace
} // namespace ke::render
