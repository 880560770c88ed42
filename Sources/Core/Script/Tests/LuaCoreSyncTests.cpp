// The script sync records of both sides' states.
#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ke;

std::string Header(uint32_t generation)
{
  XFile f;
  f.WriteU32(0xC7C7C701u);
  f.WriteU32(0xFFFFFFFFu);
  f.WriteU32(generation);
  return f.data;
}

TEST(LuaSyncRecords, ServerWritesPerClientRecords)
{
  const std::vector<int64_t> clients{1, 2};
  LuaState server(true, &clients);
  server.ResetFrameRecords(9);
  ASSERT_EQ(server.GetClientSyncRecords().size(), 2u);
  for (const auto& [id, buffer] : server.GetClientSyncRecords()) EXPECT_TRUE(buffer.data.empty());

  const Guid component(0x1111, 0x2222);
  server.SyncUnregisterScript(component);
  XFile expected;
  expected.WriteU16(1);
  component.Save(expected);
  for (const auto& [id, buffer] : server.GetClientSyncRecords()) {
    EXPECT_EQ(buffer.data, Header(9) + expected.data); // the first record brings the header
    EXPECT_EQ(buffer.data.substr(0, 4), std::string("\x01\xC7\xC7\xC7", 4));
  }

  // A later record adds only its kind and payload.
  const size_t before = server.GetClientSyncRecords().at(1).data.size();
  server.SyncSceneReset();
  EXPECT_EQ(server.GetClientSyncRecords().at(1).data.size(), before + 2 + 8);

  // One client's register; an unknown client's is dropped.
  AssetLink link;
  link.mId = Guid(5, 6);
  link.mType = 152;
  server.SyncRegisterScript(2, component, link, {{"Root", Guid(7, 8)}, {"Tree", Guid(9, 10)}}, "abc");
  server.SyncRegisterScript(77, component, link, {}, "x");
  XFile reg;
  reg.WriteU16(0);
  component.Save(reg);
  link.Save(reg);
  reg.WriteU32(2);
  Guid(7, 8).Save(reg);
  reg.WriteString("Root");
  Guid(9, 10).Save(reg);
  reg.WriteString("Tree");
  reg.WriteBytes("abc");
  const std::string& two = server.GetClientSyncRecords().at(2).data;
  EXPECT_EQ(two.substr(two.size() - reg.data.size()), reg.data);
  EXPECT_EQ(server.GetClientSyncRecords().at(1).data.size(), before + 10);

  // RPCs: to everyone (a negative id counts as 0), to one, to an unknown one.
  const uint64_t all = server.SyncRPC(-3, Guid(1, 1), "Hit", false, "");
  EXPECT_EQ(all, 2u * (2 + 16 + 1 + 3 + 1)); // no byte block without arguments
  EXPECT_EQ(server.SyncRPC(2, Guid(1, 1), "Hit", true, "zz"), 2u + 16 + 4 + 1 + 4 + 2);
  EXPECT_EQ(server.SyncRPC(42, Guid(1, 1), "Hit", true, "zz"), 0u);

  server.SyncObjectPath(1, "p");
  server.SyncObjectDestroyed(Guid(3, 3));
  EXPECT_EQ(server.GetSyncBuffer().data, "");

  // A reset leaves one empty record per connected client.
  server.AddClientRecord(5);
  EXPECT_EQ(server.GetClientSyncRecords().size(), 3u);
  server.ResetFrameRecords(10);
  EXPECT_EQ(server.GetClientSyncRecords().size(), 2u);
  EXPECT_EQ(server.GetSyncGeneration(), 10u);
  server.SyncRPC(0, Guid(1, 1), "f", false, "");
  EXPECT_EQ(server.GetClientSyncRecords().at(1).data.substr(0, 12), Header(10));
}

TEST(LuaSyncRecords, FinishingTheFrameHandsOutTheWrittenRecordsByClientId)
{
  const std::vector<int64_t> clients{9, 3, 5};
  LuaState server(true, &clients);
  server.ResetFrameRecords(4);
  EXPECT_TRUE(server.FinishFrameRecords().empty()) << "empty records are not sent";

  server.SyncRPC(9, Guid(1, 1), "a", false, "");
  server.SyncRPC(3, Guid(1, 1), "b", false, "");
  const std::string nine = server.GetClientSyncRecords().at(9).data;
  const std::string three = server.GetClientSyncRecords().at(3).data;
  std::vector<std::pair<int64_t, XFile>> finished = server.FinishFrameRecords();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].first, 3);
  EXPECT_EQ(finished[0].second.data, three);
  EXPECT_EQ(finished[1].first, 9);
  EXPECT_EQ(finished[1].second.data, nine);
  EXPECT_EQ(finished[1].second.readPos, 0u);
  // Every client keeps a record; a later write of the frame starts a new one.
  ASSERT_EQ(server.GetClientSyncRecords().size(), 3u);
  for (const auto& [id, buffer] : server.GetClientSyncRecords()) EXPECT_TRUE(buffer.data.empty()) << id;
  server.SyncSceneReset();
  finished = server.FinishFrameRecords();
  ASSERT_EQ(finished.size(), 3u);
  for (const auto& [id, record] : finished) EXPECT_EQ(record.data.substr(0, 12), Header(4)) << id;

  // The client's one buffer comes out as id 0.
  LuaState client(false, nullptr);
  client.ResetFrameRecords(2);
  EXPECT_TRUE(client.FinishFrameRecords().empty());
  client.SyncRPC(0, Guid(4, 4), "Go", false, "");
  finished = client.FinishFrameRecords();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, 0);
  EXPECT_EQ(finished[0].second.data.substr(0, 12), Header(2));
  EXPECT_TRUE(client.GetSyncBuffer().data.empty());
}

TEST(LuaSyncRecords, ClientWritesOnlyItsRPCsIntoOneBuffer)
{
  LuaState client(false, nullptr);
  client.ResetFrameRecords(3);
  EXPECT_TRUE(client.GetClientSyncRecords().empty());
  client.SyncObjectDestroyed(Guid(1, 2));
  client.SyncSceneReset();
  client.SyncUnregisterScript(Guid(1, 2));
  client.SyncSceneData(0, "data");
  EXPECT_TRUE(client.GetSyncBuffer().data.empty());

  // The client id is ignored without per-client sync; the header counts in the first.
  EXPECT_EQ(client.SyncRPC(7, Guid(4, 4), "Go", true, "ab"), 12u + 2 + 16 + 3 + 1 + 4 + 2);
  EXPECT_EQ(client.SyncRPC(0, Guid(4, 4), "Go", false, ""), 2u + 16 + 3 + 1);
  XFile expected;
  expected.WriteU16(5);
  Guid(4, 4).Save(expected);
  expected.WriteString("Go");
  expected.WriteU8(1);
  expected.WriteBytes("ab");
  EXPECT_EQ(client.GetSyncBuffer().data.substr(0, 12 + expected.data.size()), Header(3) + expected.data);

  // A reset empties the buffer and rewinds it.
  client.ResetFrameRecords(4);
  EXPECT_TRUE(client.GetSyncBuffer().data.empty());
  EXPECT_EQ(client.GetSyncBuffer().readPos, 0u);
}

} // namespace
