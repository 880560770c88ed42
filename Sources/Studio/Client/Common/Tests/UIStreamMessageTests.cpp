#include "Studio/Client/Common/UIStreamMessage.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/XFile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using D = ChunkDirection;
using Strings = std::vector<std::string>;

std::string Hex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ChunkRecord SidecarRecord()
{
  AssetSidecar sidecar;
  sidecar.mFile = "UI/Panel.lua";
  sidecar.mName = "Panel";
  sidecar.mId = Guid(0x1111, 0x2222);
  sidecar.mType = 7;
  XFile file;
  sidecar.Save(file);
  return ChunkRecord{file.data};
}

ChunkRecord LinkRecord()
{
  AssetLink link;
  link.mId = Guid(0xAB, 0xCD);
  link.mType = 7;
  XFile file;
  link.Save(file);
  return ChunkRecord{file.data};
}

TEST(UIStreamMessage, ChunkNamesAndReaders)
{
  EXPECT_STREQ(UIBufferChunk::GetName(0), "Hello");
  EXPECT_STREQ(UIBufferChunk::GetName(15), "MCPScreenshotRequest");
  EXPECT_STREQ(UIBufferChunk::GetName(26), "SceneResyncRequest");
  EXPECT_STREQ(UIBufferChunk::GetName(27), "Unknown");
  EXPECT_STREQ(UIBufferChunk::GetName(0xFFFF), "Unknown");

  const std::vector<uint16_t> server = {0, 1, 2, 3, 4, 5, 7, 9, 12, 14, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26};
  const std::vector<uint16_t> client = {0, 2, 5, 6, 8, 10, 11, 13, 15, 20, 21, 22, 24};
  for (uint16_t type = 0; type < 40; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(IsChunkAccepted(D::ToServer, type), std::find(server.begin(), server.end(), type) != server.end());
    EXPECT_EQ(IsChunkAccepted(D::ToClient, type), std::find(client.begin(), client.end(), type) != client.end());
  }
}

TEST(UIStreamMessage, PrefixAndIndex)
{
  XFile message;
  BeginUIMessage(message);
  EXPECT_EQ(Hex(message.data), "00c7c7c7ffffffff");
  EXPECT_FALSE(HasMessageBody(message)); // 8 bytes: never sent
  StampMessageIndex(message, 7);
  MessagePrefix prefix;
  ASSERT_TRUE(ReadMessagePrefix(message, prefix));
  EXPECT_TRUE(prefix.IsUI());
  EXPECT_EQ(prefix.index, 7u);
  EXPECT_EQ(message.readPos, 8u);

  XFile sync;
  BeginSyncMessage(sync);
  sync.WriteU8(1);
  EXPECT_TRUE(HasMessageBody(sync));
  ASSERT_TRUE(ReadMessagePrefix(sync, prefix));
  EXPECT_TRUE(prefix.IsSync());

  // Short or foreign prefixes leave the position alone; stamping a short buffer does nothing.
  for (const std::string& bytes : {std::string("\x00\xc7\xc7\xc7\x01\x00\x00", 7), std::string("\x02\xc7\xc7\xc7\0\0\0\0", 8)}) {
    XFile bad(bytes.data(), bytes.size());
    EXPECT_FALSE(ReadMessagePrefix(bad, prefix));
    EXPECT_EQ(bad.readPos, 0u);
  }
  XFile tiny("\x01\x02\x03", 3);
  StampMessageIndex(tiny, 0);
  EXPECT_EQ(tiny.data, std::string("\x01\x02\x03", 3));
}

struct RoundTripCase {
  D direction;
  uint16_t type;
  ChunkFields fields;
  const char* hex; // expected body bytes after the type when given
};

TEST(UIStreamMessage, EveryChunkRoundTrips)
{
  const Guid g(0x0102030405060708ull, 0x1112131415161718ull);
  const std::string longText(255, 'x');
  const std::vector<RoundTripCase> cases = {
    {D::ToClient, 0, {uint64_t{9}, uint16_t{1}, g, std::string("frame"), uint32_t{1}, g, uint64_t{42}, uint32_t{2},
                      uint8_t{1}, ChunkBytes{"catalogue"}}, nullptr},
    {D::ToClient, 0, {uint64_t{9}, uint16_t{0}, Guid(), std::string(), uint32_t{0}, uint32_t{0}}, nullptr},
    {D::ToServer, 0, {uint32_t{0}}, "00000000"},
    {D::ToServer, 0, {uint32_t{2}, g, Guid()}, nullptr},
    {D::ToServer, 1, {}, ""},
    {D::ToClient, 2, {uint32_t{5}, uint32_t{0}}, "0500000000000000"},
    {D::ToClient, 2, {uint32_t{5}, uint32_t{3}, uint8_t{0}, ChunkBytes{"files"}}, nullptr},
    {D::ToServer, 2, {uint32_t{1}, std::string("a.lua"), std::string("return 1")}, nullptr},
    {D::ToServer, 3, {uint32_t{1}, uint32_t{2}}, nullptr},
    {D::ToServer, 4, {std::string("gpu")}, "03677075"},
    {D::ToServer, 5, {uint16_t{2}}, "0200"},
    {D::ToClient, 6, {}, ""},
    {D::ToServer, 7, {std::string("return 2"), uint64_t{77}}, nullptr},
    {D::ToClient, 8, {uint32_t{1}, std::string("x"), uint64_t{1}, uint64_t{2}, Strings{"r"}, Strings{}, Strings{"p", "q"}},
     nullptr},
    {D::ToServer, 9, {}, ""},
    {D::ToClient, 10, {Strings{"e1", "e2"}}, nullptr},
    {D::ToClient, 11, {}, ""},
    {D::ToServer, 12, {Strings{}}, "00000000"},
    {D::ToClient, 13, {longText}, nullptr},
    {D::ToServer, 14, {std::string("x"), uint64_t{1}, uint64_t{2}, Strings{}, Strings{"err"}, Strings{}}, nullptr},
    {D::ToClient, 15, {uint32_t{640}, uint32_t{480}, uint32_t{90}, uint8_t{1}, 1.0f, 2.0f, 3.0f, 0.0f, 90.0f, 0.0f,
                       uint8_t{1}, g, 12.5f}, nullptr},
    {D::ToServer, 16, {uint8_t{0}, std::string("failed")}, "00066661696c6564"},
    {D::ToServer, 16, {uint8_t{1}, ChunkBytes{"PNG"}}, "0103000000504e47"},
    {D::ToServer, 17, {Strings{"song.ogg"}}, nullptr},
    {D::ToServer, 18, {g, LinkRecord()}, nullptr},
    {D::ToServer, 19, {g}, nullptr},
    {D::ToServer, 20, {g, std::string("OnClick"), ChunkBytes{std::string("\0\1", 2)}}, nullptr},
    {D::ToClient, 21, {uint32_t{1}, SidecarRecord(), std::string("UI/Panel.lua"), std::string("-- ui")}, nullptr},
    {D::ToClient, 22, {}, ""},
    {D::ToServer, 23, {uint32_t{1}, std::string("agent.log"), std::string("line")}, nullptr},
    {D::ToServer, 24, {ChunkBytes{"sync"}}, nullptr},
    {D::ToServer, 25, {g, uint8_t{1}}, nullptr},
    {D::ToServer, 26, {}, ""},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(std::string(UIBufferChunk::GetName(c.type)) + (c.direction == D::ToServer ? " to server" : " to client"));
    XFile message;
    BeginUIMessage(message);
    ASSERT_TRUE(WriteChunk(message, c.direction, c.type, c.fields));
    if (c.hex) {
      EXPECT_EQ(Hex(message.data.substr(10)), c.hex);
    }
    // A second chunk follows directly: no lengths, no padding.
    ASSERT_TRUE(WriteChunk(message, c.direction, 5, {uint16_t{1}}));
    MessagePrefix prefix;
    ASSERT_TRUE(ReadMessagePrefix(message, prefix));
    std::vector<std::pair<uint16_t, ChunkFields>> seen;
    ASSERT_TRUE(ReadChunks(message, c.direction, [&](uint16_t type, ChunkFields& f) { seen.emplace_back(type, f); }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, c.type);
    EXPECT_TRUE(seen[0].second == c.fields);
    EXPECT_EQ(seen[1].first, 5);
  }
}

TEST(UIStreamMessage, LongStringsTakeTheWideLength)
{
  for (size_t length : {254u, 255u}) {
    XFile message;
    ASSERT_TRUE(WriteChunk(message, D::ToServer, 4, {std::string(length, 'a')}));
    const std::string head = Hex(message.data.substr(2, length < 255 ? 1 : 5));
    EXPECT_EQ(head, length < 255 ? "fe" : "ffff000000");
  }
}

TEST(UIStreamMessage, WriterRefusesFieldsThatDoNotFit)
{
  const std::vector<std::pair<uint16_t, ChunkFields>> cases = {
    {5, {}},                                    // missing field
    {5, {uint32_t{1}}},                         // wrong kind
    {5, {uint16_t{1}, uint16_t{2}}},            // one too many
    {0, {uint32_t{2}, Guid()}},                 // count says two
    {27, {}},                                   // outside the table
  };
  for (const auto& [type, fields] : cases) {
    SCOPED_TRACE(type);
    XFile message;
    BeginUIMessage(message);
    EXPECT_FALSE(WriteChunk(message, D::ToServer, type, fields));
    EXPECT_EQ(message.data.size(), 8u);
  }
}

TEST(UIStreamMessage, ShortBodiesAndForgedCountsThrowTheLoadText)
{
  XFile whole;
  ASSERT_TRUE(WriteChunk(whole, D::ToClient, 8,
                         {uint32_t{1}, std::string("x"), uint64_t{1}, uint64_t{2}, Strings{"r"}, Strings{}, Strings{}}));
  // Every cut inside the body is refused with the XFile text.
  for (size_t cut = 2; cut < whole.data.size(); ++cut) {
    SCOPED_TRACE(cut);
    XFile part(whole.data.data(), cut);
    uint16_t current = 0xFFFF;
    try {
      ReadChunks(part, D::ToClient, nullptr, &current);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "XFile: File data load failed.");
    }
    EXPECT_EQ(current, 8);
  }
  // Counts no remaining bytes could hold are refused before anything is sized by them.
  const std::vector<std::pair<uint16_t, D>> counted = {{0, D::ToServer}, {8, D::ToClient}, {21, D::ToClient},
                                                       {23, D::ToServer}, {2, D::ToServer}, {12, D::ToServer}};
  for (const auto& [type, direction] : counted) {
    SCOPED_TRACE(type);
    XFile hostile;
    hostile.WriteU32(0xFFFFFFFFu);
    hostile.WriteU32(0);
    ChunkFields fields;
    EXPECT_THROW(ReadChunkBody(hostile, direction, type, fields), std::runtime_error);
  }
}

// A length below 255 always travels in its one byte: the long form of a short length
// would read as a string that writes back to other bytes, so read or skipped it is
// refused; from 255 on the long form is the only one.
TEST(UIStreamMessage, AShortStringInTheLongLengthFormIsRefused)
{
  struct Case {
    const char* what;
    std::string body;
    bool reads;
  };
  const Case cases[] = {
    {"short form", std::string("\x03" "abc", 4), true},
    {"long form of 3", std::string("\xff\x03\x00\x00\x00" "abc", 8), false},
    {"long form of 254", std::string("\xff\xfe\x00\x00\x00", 5) + std::string(254, 'x'), false},
    {"long form of 255", std::string("\xff\xff\x00\x00\x00", 5) + std::string(255, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool skip : {false, true}) {
      XFile in(c.body.data(), c.body.size());
      ChunkFields fields;
      bool threw = false;
      try {
        if (skip) SkipChunkBody(in, D::ToServer, UIBufferChunk::HWInfo);
        else ReadChunkBody(in, D::ToServer, UIBufferChunk::HWInfo, fields);
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "XFile: File data load failed.");
      }
      EXPECT_EQ(threw, !c.reads) << skip;
      if (!c.reads || skip) continue;
      XFile again;
      ASSERT_TRUE(WriteChunk(again, D::ToServer, UIBufferChunk::HWInfo, fields));
      EXPECT_EQ(again.data.substr(2), c.body);
    }
  }
}

// A refused type's body is walked, not kept: the handler never sees it, the next chunk
// is read as usual, and a short refused body still throws.
TEST(UIStreamMessage, RefusedChunksAreSkippedWithoutTheirFields)
{
  XFile message;
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 2, {uint32_t{2}, std::string("a.lua"), std::string("x"),
                                                   std::string("b.lua"), std::string("y")}));
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 21, {uint32_t{1}, SidecarRecord(), std::string("UI/P.lua"),
                                                    std::string("z")}));
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 12, {Strings{"e1", "e2"}}));
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 20, {Guid(1, 2), std::string("Go"), ChunkBytes{"abc"}}));
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 1, {}));
  const XFile whole = message;
  std::vector<uint16_t> asked, seen;
  auto refuseUploads = [&](uint16_t type) {
    asked.push_back(type);
    return type == 1 || type == 20;
  };
  EXPECT_TRUE(ReadChunks(message, D::ToServer, [&](uint16_t type, ChunkFields&) { seen.push_back(type); }, nullptr,
                         refuseUploads));
  EXPECT_EQ(asked, (std::vector<uint16_t>{2, 21, 12, 20, 1}));
  EXPECT_EQ(seen, (std::vector<uint16_t>{20, 1}));
  EXPECT_EQ(message.readPos, message.data.size());

  // Cuts inside a skipped body throw the load text; a cut between two chunks leaves a
  // whole, shorter message.
  size_t threw = 0;
  for (size_t cut = 2; cut < whole.data.size(); ++cut) {
    SCOPED_TRACE(cut);
    XFile part(whole.data.data(), cut);
    try {
      ReadChunks(part, D::ToServer, nullptr, nullptr, [](uint16_t) { return false; });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "XFile: File data load failed.");
      ++threw;
    }
  }
  EXPECT_GT(threw, whole.data.size() / 2);
}

// One body holds at most its entry budget, counted lists and string lists together,
// whether the count is read or the body skipped; a Hello has the larger budget.
TEST(UIStreamMessage, EntriesPastTheBudgetThrowBeforeTheyAreCopied)
{
  struct Case {
    const char* what;
    uint16_t type;
    uint64_t entries;
    bool fits;
  };
  const Case cases[] = {
    {"uploads at the budget", 2, kMaxChunkEntries, true},
    {"uploads past it", 2, kMaxChunkEntries + 1, false},
    {"a string list past it", 12, kMaxChunkEntries + 1, false},
    {"a Hello past the plain budget", 0, kMaxChunkEntries + 1, true},
    {"a Hello past its own", 0, kMaxHelloChunkEntries + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFile body;
    body.WriteU32(static_cast<uint32_t>(c.entries));
    const std::string entry = c.type == 0 ? std::string(16, '\0') : c.type == 2 ? std::string(2, '\0') : std::string(1, '\0');
    body.data.reserve(body.data.size() + entry.size() * c.entries);
    for (uint64_t i = 0; i < c.entries; ++i) body.data += entry;
    for (bool skip : {false, true}) {
      XFile in(body.data.data(), body.data.size());
      ChunkFields fields;
      bool threw = false;
      try {
        if (skip) SkipChunkBody(in, D::ToServer, c.type);
        else ReadChunkBody(in, D::ToServer, c.type, fields);
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "XFile: File data load failed.");
      }
      EXPECT_EQ(threw, !c.fits) << skip;
      if (c.fits) {
        EXPECT_EQ(in.readPos, in.data.size());
      }
    }
  }
}

TEST(UIStreamMessage, AnUnacceptedTypeEndsTheMessage)
{
  XFile message;
  BeginUIMessage(message);
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 1, {}));
  ASSERT_TRUE(WriteChunk(message, D::ToClient, 6, {})); // a server's chunk arriving at the server
  ASSERT_TRUE(WriteChunk(message, D::ToServer, 1, {}));
  message.WriteU16(27);
  MessagePrefix prefix;
  ASSERT_TRUE(ReadMessagePrefix(message, prefix));
  std::vector<uint16_t> seen;
  uint16_t current = 0;
  EXPECT_FALSE(ReadChunks(message, D::ToServer, [&](uint16_t type, ChunkFields&) { seen.push_back(type); }, &current));
  EXPECT_EQ(seen, std::vector<uint16_t>{1});
  EXPECT_EQ(current, 6);

  XFile unknown;
  unknown.WriteU16(27);
  EXPECT_FALSE(ReadChunks(unknown, D::ToClient, nullptr, &current));
  EXPECT_EQ(current, 27);
}

} // namespace
} // namespace ke::studio
