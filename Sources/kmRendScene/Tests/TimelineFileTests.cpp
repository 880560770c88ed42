/*
 * Builds KEVV files byte by byte with a separate test writer, loads them through the stream code
 * and compares the decoded states with the source timelines. The program's own writer is checked
 * the other way round: an index is put in memory, written out at either end of the file, then read
 * back. Further tests damage single fields or cut files short and expect a particular log message.
 * Open order matters throughout, since a stream opened for writing puts out its index when it is
 * closed or destroyed.
 */
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;
using rendtest::TempDir;
namespace kw = kevvwrite;

namespace {

// Binary mode keeps byte offsets exact on platforms that translate line ends. A file that can't be
// opened yields an empty string, not an error.
std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Three timelines; states in each of the three encodings, one state without
// data, one with gelms across several gchunks.
std::vector<kw::Timeline> Sample()
{
  std::vector<kw::Timeline> tls(3);
  for (int t = 0; t < 3; ++t) {
    // Negative y and levels from -1 to 1 put signed values into the lookup key; timeline 1, for
    // example, is found under (1, -1, 7, 0).
    tls[t].x = t, tls[t].y = -t, tls[t].z = 7, tls[t].level = int8_t(t - 1);
    // 2 + 3 + 4 states make the 9 that the index checks below count on.
    for (int s = 0; s < 2 + t; ++s) {
      kw::State st;
      st.begin = s * 10, st.end = s * 10 + 10;
      // State 0 of timeline 1 stays empty, so zero-length parts pass through both writer and
      // reader.
      if (!(t == 1 && s == 0)) {
        const int n = 1 + (t + s) % 3;
        st.tsegms.resize(size_t(n) * 32 * 32 * 4);
        for (size_t i = 0; i < st.tsegms.size(); ++i) st.tsegms[i] = uint8_t((i / 64) * (t + 1) + s);
        // Sizes run from 300 to 900 (t = 2, s = 3). With 256 per gchunk that is 2 to 4 gchunks,
        // the last one partly filled.
        st.gelms.resize(size_t(300 + 100 * t * s));
        for (size_t i = 0; i < st.gelms.size(); ++i) st.gelms[i] = 0x0100'0000'0000'0000u * (i % 7) + i * 3;
        st.perChunk = 256;
      }
      st.tsegmEncoding = kw::Encoding((t + s) % 3);
      // Shifted by one from the tsegm encoding, so the two parts of a state never share an
      // encoding.
      st.geomEncoding = kw::Encoding((t + s + 1) % 3);
      tls[t].states.push_back(st);
    }
  }
  return tls;
}

std::vector<uint8_t> TSegmBytes(_StreamRec& stream, _RAtomStateRec& s)
{
  // Clamped at 0 because a negative size converted to size_t would ask for a huge buffer.
  std::vector<uint8_t> out(size_t(std::max(TSegmHeader::DecodedSize(s.tsegm.header), 0)));
  if (!out.empty()) { EXPECT_EQ(SerializeTo(s.tsegm, *TSegmElmMan(stream, s.tsegm), out.data(), nullptr), 0); }
  return out;
}

std::vector<uint64_t> Gelms(_StreamRec& stream, _RAtomStateRec& s)
{
  const uint32_t n = GeomHeader::GElmCount(s.geom.header), per = GeomHeader::PerChunk(s.geom.header);
  // Room is rounded up to whole gchunks: 300 gelms at 256 per gchunk need 512 entries. The resize
  // at the end drops the filler so that it doesn't enter the comparison. A count of 0 skips the
  // division, as the per-gchunk value may then be 0 too.
  std::vector<uint64_t> out(n ? (n + per - 1) / per * per : 0);
  if (n) {
    EXPECT_EQ(SerializeGeom(s.geom, *GChunkElmMan(stream, s.geom), reinterpret_cast<uint8_t*>(out.data()), 32, 32,
                            nullptr, 0),
              0);
  }
  out.resize(n);
  return out;
}

// Every timeline and state of the sample, with its data when loaded.
void ExpectSample(_StreamRec& stream, const std::vector<kw::Timeline>& tls, bool loaded)
{
  // Catches surplus timelines, which the loop below would not see because it only looks up
  // expected ones.
  EXPECT_EQ(stream.timelines.used, tls.size());
  for (const kw::Timeline& t : tls) {
    const int32_t i = stream.timelines.hash.Find(t.x, t.y, t.z, t.level);
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GE(i, 0);
    _RAtomTimeline& tl = stream.timelines.slots[i];
    ASSERT_EQ(tl.count, t.states.size()) << "each state once";
    for (uint32_t k = 0; k < tl.count; ++k) {
      SCOPED_TRACE(testing::Message() << "timeline " << t.x << " state " << k);
      _RAtomStateRec& s = tl.states[k];
      EXPECT_EQ(s.begin, t.states[k].begin);
      EXPECT_EQ(s.end, t.states[k].end);
      EXPECT_EQ(s.loaded, loaded ? 1 : 0);
      // Sizes come from the headers, so they must be right even before any data is loaded.
      EXPECT_EQ(TSegmHeader::DecodedSize(s.tsegm.header), int32_t(t.states[k].tsegms.size()));
      EXPECT_EQ(s.geom.decodedSize, int32_t(t.states[k].gelms.size() * 8));
      if (!loaded) continue;
      EXPECT_EQ(TSegmBytes(stream, s), t.states[k].tsegms);
      EXPECT_EQ(Gelms(stream, s), t.states[k].gelms);
    }
  }
}

// The in-memory index of the sample for the program's writer.
void AddIndex(_StreamRec& stream, int32_t file, const std::vector<kw::Timeline>& tls,
              const std::vector<std::string>& headers)
{
  // Runs on across timelines, since the headers lie in one flat list ordered by timeline and then
  // by state.
  size_t h = 0;
  for (const kw::Timeline& t : tls) {
    const int32_t i = stream.timelines.GetOrAlloc(t.x, t.y, t.z, t.level, 0);
    ASSERT_GE(i, 0);
    for (size_t k = 0; k < t.states.size(); ++k)
      ASSERT_GE(AddRAtomStateHeader(stream, uint8_t(file), stream.timelines.slots[i],
                                    reinterpret_cast<const uint8_t*>(headers[h++].data())),
                0);
  }
}

int32_t Load(_StreamRec& stream, const std::string& path, bool data, uint32_t flags = 0)
{
  // -2 is used for a failed open, so that callers comparing with 0 stop before the header is read.
  if (OpenFile(stream, path.c_str(), STREAM_READ_FILE, flags, 0) < 0) return -2;
  return _LoadFileHeader(stream, data ? 1 : 0, 0);
}

TEST(TimelineFile, DirectPlacement1FileLoadsAtOnceAndOnDemand)
{
  TempDir dir;
  const auto tls = Sample();
  const std::string path = dir.File("a.kevv", kw::Placement1File(tls, TIMING_MS, 20000));
  {
    _StreamRec stream;
    ASSERT_EQ(Load(stream, path, true), 0);
    EXPECT_EQ(stream.files[0].timingMode, uint32_t(TIMING_MS));
    EXPECT_EQ(stream.files[0].frameDurationUs, 20000u);
    ExpectSample(stream, tls, true);
    // The sample holds zstd parts, so loading must have created the context; closing has to
    // release it.
    EXPECT_NE(stream.zstdContext, nullptr);
    CloseFiles(stream);
    EXPECT_EQ(stream.zstdContext, nullptr);
  }
  // The same on-demand load runs with and without the RAM copy and must give equal results.
  for (uint32_t flags : {0u, uint32_t(OPEN_RAM_COPY)}) {
    SCOPED_TRACE(flags);
    _StreamRec stream;
    ASSERT_EQ(Load(stream, path, false, flags), 0);
    ExpectSample(stream, tls, false);
    for (uint32_t i = 0; i < stream.timelines.highWater; ++i)
      for (uint32_t k = 0; k < stream.timelines.slots[i].count; ++k)
        ASSERT_EQ(_SeekAndLoadRAtomStateData(stream, 0, int32_t(i), int32_t(k), k % 2 == 0, 0), 0);
    ExpectSample(stream, tls, true);
  }
}

// A second load of a state that fails once its first data is freed leaves it unloaded.
TEST(TimelineFile, AFailedReloadLeavesTheStateUnloaded)
{
  TempDir dir;
  const auto tls = Sample();
  const std::string path = dir.File("a.kevv", kw::Placement1File(tls, TIMING_MS, 20000));
  _StreamRec stream;
  ASSERT_EQ(Load(stream, path, false), 0);
  // State 1 is used because state 0 of this timeline has no data that could be damaged.
  const int32_t i = stream.timelines.hash.Find(1, -1, 7, 0); // state 1: zstd tsegms
  ASSERT_GE(i, 0);
  // Looks the record up anew at each use, so no reference is kept across a load.
  const auto state = [&]() -> _RAtomStateRec& { return stream.timelines.slots[i].states[1]; };
  ASSERT_EQ(_SeekAndLoadRAtomStateData(stream, 0, i, 1, true, 0), 0);
  ASSERT_EQ(state().loaded, 1);
  {
    // The inner scope closes the file, which flushes the four bytes to disk before the reload
    // reads them.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(state().dataOffset));
    f.write("\0\0\0\0", 4);
  }
  LogCapture log;
  EXPECT_NE(_SeekAndLoadRAtomStateData(stream, 0, i, 1, true, 0), 0);
  EXPECT_EQ(state().loaded, 0);
  // The first buffer is already freed at this point, so a pointer left in the record would dangle.
  EXPECT_EQ(state().tsegm.data, nullptr);
}

TEST(TimelineFile, WriterPlacementsRoundTrip)
{
  const auto tls = Sample();
  for (uint32_t placement : {uint32_t(PLACEMENT_AT_START), uint32_t(PLACEMENT_AT_END)}) {
    SCOPED_TRACE(placement);
    TempDir dir;
    // Placement 1 gets the bare data (the writer moves it), placement 2 the
    // data behind room for the file header.
    const uint64_t at = placement == PLACEMENT_AT_END ? 32 : 0;
    std::vector<std::string> headers;
    const std::string data = kw::StatesDataBlock(tls, at, &headers, placement == PLACEMENT_AT_END);
    // For the index at the start this is the data alone, with no file header yet; for the index at
    // the end, 32 zero bytes hold its place.
    const std::string old = std::string(at, '\0') + data;
    const std::string path = dir.File("w.kevv", old);
    {
      _StreamRec stream;
      const int32_t f = OpenFile(stream, path.c_str(), int32_t(placement), 0, 0);
      ASSERT_EQ(f, 0);
      stream.files[f].SetTiming(TIMING_US, 1000);
      AddIndex(stream, f, tls, headers);
      stream.files[f].GetFileSize(false); // the data was written up to here
      LogCapture log;
      // Returns the number of timelines written and closes the file, so a second call has nothing
      // to write to.
      EXPECT_EQ(_WriteFileRAtomTimelines(stream, f, true), 3);
      EXPECT_EQ(_WriteFileRAtomTimelines(stream, f, true), -1) << "closed";
      // The index counts as header blocks only.
      EXPECT_EQ(stream.files[f].stats.timelineBlocksWritten, 1u);
      EXPECT_EQ(stream.files[f].stats.blocksWritten, 0u);
      EXPECT_EQ(stream.files[f].stats.stateHeadersWritten, 9u);
      if (placement == PLACEMENT_AT_START) {
        // Inside its titled block, indented.
        const std::string& text = log.Text();
        // The search for the message starts at the title, and its leading space proves the
        // indentation.
        const size_t title = text.find("_PrecompiledRAtomManag::_FileRec::MakeSpace\n");
        ASSERT_NE(title, std::string::npos) << text;
        EXPECT_NE(text.find(" KEVV writing stopped at ", title), std::string::npos) << text;
      }
    }
    const std::string file = ReadAll(path);
    if (placement == PLACEMENT_AT_START) {
      // File header 32, block header 20, three timeline records of 20 and nine state headers of 52
      // add up to 580 bytes, the distance the old data has to move.
      const size_t S = 32 + 20 * 3 + 20 + 52 * 9;
      ASSERT_EQ(file.size(), old.size() + S);
      EXPECT_EQ(file.substr(S), old) << "the old bytes stand at the index size";
      uint64_t first;
      // Skips the file header, block header and timeline records to reach the first state header
      // at 112; its data offset is the 8-byte field at 8, so byte 120.
      std::memcpy(&first, file.data() + 32 + 20 + 60 + 8, 8);
      uint64_t inMemory;
      std::memcpy(&inMemory, headers[0].data() + 8, 8);
      // In memory the offset was counted from the start of the bare data. The written one must
      // include the 580 bytes now in front, or a later seek would land inside the index.
      EXPECT_EQ(first, inMemory + S);
    } else {
      EXPECT_EQ(file.substr(32, data.size()), data);
      uint64_t offset;
      // The 8 bytes at 24 in the file header tell a reader where the index starts, here directly
      // behind the data.
      std::memcpy(&offset, file.data() + 24, 8);
      EXPECT_EQ(offset, 32 + data.size());
    }
    for (bool loadData : {true, false}) {
      _StreamRec stream;
      ASSERT_EQ(Load(stream, path, loadData), 0);
      EXPECT_EQ(stream.files[0].timingMode, uint32_t(TIMING_US));
      EXPECT_EQ(stream.files[0].placement, placement);
      ExpectSample(stream, tls, loadData);
    }
  }
}

TEST(TimelineFile, FullTimeRangesAndClosingWritesTheIndex)
{
  TempDir dir;
  const auto tls = Sample();
  std::vector<std::string> headers;
  const std::string path = dir.File("f.kevv", std::string(32, '\0') + kw::StatesDataBlock(tls, 32, &headers));
  {
    _StreamRec stream;
    ASSERT_EQ(OpenFile(stream, path.c_str(), PLACEMENT_AT_END, OPEN_FULL_TIME_RANGES, 0), 0);
    AddIndex(stream, 0, tls, headers);
    // Takes in the length of the data already on disk, so the index goes behind it.
    stream.files[0].GetFileSize(false);
  } // closing the stream writes the index
  const std::string file = ReadAll(path);
  uint64_t offset;
  std::memcpy(&offset, file.data() + 24, 8);
  // Stops before the reads below if the header was never filled in with a usable index position.
  ASSERT_LT(offset + 20 + 60, file.size());
  for (size_t k = 0; k < 9; ++k) {
    int32_t range[2];
    // A state header begins with its begin and end times. The flag replaces the sample's ranges,
    // such as 10 to 20, with 0 to INT32_MAX in all nine headers.
    std::memcpy(range, file.data() + offset + 20 + 60 + 52 * k, 8);
    EXPECT_EQ(range[0], 0);
    EXPECT_EQ(range[1], INT32_MAX);
  }
}

TEST(TimelineFile, HeaderMendsAndEdgeFiles)
{
  TempDir dir;
  const auto tls = Sample();
  // 7 is no known timing mode; the reader falls back to frames and also replaces the stored 1234
  // with 40000 microseconds.
  std::string noTiming = kw::Placement1File(tls, 7, 1234);
  std::string zeroFrame = kw::Placement1File(tls, TIMING_FRAMES, 0);
  struct Case
  {
    std::string name, bytes;
    uint32_t timing, frameUs;
    uint32_t timelines;
    const char* log;
    // Padding, timelines and states data blocks count; unknown ones do not.
    uint64_t blocks;
  };
  const Case cases[] = {
    {"bad timing", noTiming, TIMING_FRAMES, 40000, 3, "KEVV timing mode in file seems to be corrupted", 2},
    {"zero frame", zeroFrame, TIMING_FRAMES, 40000, 3, "frame duration", 2},
    {"header only", kw::FileHeader(1, 5, 1, 0), TIMING_MS, 5, 0, nullptr, 0},
    {"padding 0 and unknown", kw::FileHeader(0, 5, 1, 0) + kw::BlockHeader(0, 0, 0) + kw::BlockHeader(9, 3, 0) + "xyz",
     0, 5, 0, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    _StreamRec stream;
    ASSERT_EQ(Load(stream, dir.File("e.kevv", c.bytes), true), 0);
    EXPECT_EQ(stream.files[0].timingMode, c.timing);
    EXPECT_EQ(stream.files[0].frameDurationUs, c.frameUs);
    EXPECT_EQ(stream.timelines.used, c.timelines);
    // The last case has a padding block and an unknown block, yet only the padding is counted.
    EXPECT_EQ(stream.files[0].stats.blocksRead, c.blocks);
    if (c.log) { EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text(); }
  }

  // Without state data the reader stops on the first states data block.
  const std::string file = kw::Placement1File(tls);
  _StreamRec stream;
  ASSERT_EQ(Load(stream, dir.File("s.kevv", file), false), 0);
  // The position stays at the start of the block, not behind its header, so the block is still
  // unread; the type byte follows the four magic bytes.
  EXPECT_EQ(file.substr(size_t(stream.files[0].position), 4), "BLCK");
  EXPECT_EQ(file[size_t(stream.files[0].position) + 4], 2);
}

// Files that must be refused with a clear message and no crash.
TEST(TimelineFile, MalformedFilesAreRefused)
{
  TempDir dir;
  // One timeline with one state keeps the byte offsets fixed and easy to add up.
  std::vector<kw::Timeline> one(1);
  one[0].states.resize(1);
  one[0].states[0].tsegms.assign(4096, 9);
  one[0].states[0].gelms.assign(5, 77);
  one[0].states[0].geomEncoding = kw::ZSTD;
  one[0].states[0].tsegmEncoding = kw::LZMA;
  const std::string good = kw::Placement1File(one);
  // The state header is stored twice, in the index at 32 + 40 = 72 and again in the data item. The
  // item starts at 72 + 52 + 20 = 144, its copy at 164, and the payload at 216.
  const size_t index = 32, stateHeader = index + 20 + 20, item = stateHeader + 52 + 20, itemState = item + 20;
  // Overwrites without changing the length, so the offsets above stay valid and only the chosen
  // field is wrong.
  auto with = [&](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  struct Case
  {
    const char* name;
    std::string bytes;
    const char* log;
    // A timelines block that loads only in part ends the load with a warning
    // instead of failing the file.
    bool partial = false;
  };
  // Within a state header the tsegm header starts at 16, the geom header at 32 and the decoded
  // size at 48. A side of 33 is thus written as two 0x21 bytes at 72 + 16 = 88. Changing the index
  // copy tests header validation, while changing the item copy tests that the two agree.
  const Case cases[] = {
    {"short file header", good.substr(0, 20), "Failed to read file header of file \""},
    {"magic", with(0, "KEVX"), "Corrupted header in file "},
    {"cut block header", good.substr(0, 32 + 7), "Failed to read whole block header."},
    {"block magic", with(32, "BLCX"), "header seems to be corrupted."},
    {"timelines over 512", with(index + 16, u32(513)), "more than 512"},
    {"cut state headers", good.substr(0, stateHeader + 30), "RAtom state headers", true},
    // Room is reserved for what the file can hold, not for 2^32 - 1 states.
    {"state count beyond the file", with(index + 20 + 16, u32(0xFFFFFFFFu)), "RAtom state headers", true},
    {"tsegm side 33", with(stateHeader + 16, std::string("\x21\x21")), "tsegm_data header read from file is corrupted.", true},
    {"gelm size 12", with(stateHeader + 32 + 6, std::string("\x0c")), "geom_data header read from file is corrupted.", true},
    {"negative decoded size", with(stateHeader + 48, u32(0xFFFFFFF0u)), "geom_data header read from file is corrupted.", true},
    {"item disagrees", with(itemState + 32 + 7, std::string("\x21")), "Inconsistent RAtom state properties in file."},
    {"cut item header", good.substr(0, item + 40), "Failed to read ratom state aux info."},
    {"cut payload", good.substr(0, good.size() - 3), "Failed to read encoded data of size"},
    {"encoded size beyond the file", with(stateHeader + 16 + 8, u32(0x7FFFFFFF)), "Failed to read encoded data of size"},
    {"lzma size mismatch", with(itemState + 16 + 12, u32(4095)), "tsegm_data header read from file is corrupted."},
    {"zstd garbage", with(good.size() - 4, "\xde\xad\xbe\xef"), "ZSTD"},
    {"padding beyond the file", good + kw::BlockHeader(0, 1000, 0), "Failed to skip 1000 bytes of padding block"},
    {"unknown block beyond the file", good + kw::BlockHeader(7, u64(1) == "" ? 0 : ~uint64_t(0), 0),
     "bytes of unknown block"},
    {"placement 2 offset outside", with(20, u32(2) + u64(1u << 30)), "outside file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    _StreamRec stream;
    const int32_t r = Load(stream, dir.File("m.kevv", c.bytes), true);
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    if (c.partial) {
      // A partial load still counts as success for the file; the single warning is the only sign
      // that a timeline was dropped.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(log.Count("Warning: _PrecompiledRAtomManag::_LoadFileDataBlocks: Failed to load 1 of 1 RAtom timelines.\n"), 1u);
    } else {
      EXPECT_LT(r, 0);
    }
  }
}

TEST(TimelineFile, DecodedSizeMismatches)
{
  TempDir dir;
  for (kw::Encoding e : {kw::LZMA, kw::ZSTD}) {
    SCOPED_TRACE(int(e));
    // A state whose payload decodes to more or fewer bytes than its headers say.
    std::vector<kw::Timeline> one(1);
    one[0].states.resize(1);
    one[0].states[0].gelms.assign(64, 5);
    one[0].states[0].geomEncoding = e;
    std::string file = kw::Placement1File(one);
    std::vector<kw::Timeline> other = one;
    // 63 gelms decode to 504 bytes, while the headers still promise 512.
    other[0].states[0].gelms.assign(63, 5);
    const std::string payload = kw::Encode(reinterpret_cast<const uint8_t*>(other[0].states[0].gelms.data()), 63 * 8, e);
    // File header 32, index block header with one timeline record 40, state header 52, data block
    // header 20 and item header 72 put the payload at 216. There are no tsegms, so the geometry
    // bytes start right there.
    const size_t dataAt = 32 + 40 + 52 + 20 + 72;
    std::string bad = file.substr(0, dataAt) + payload;
    const uint32_t size = uint32_t(payload.size());
    // Patches the encoded size in both copies of the state header, at 116 and 208. If only one
    // were changed, the load would stop at the disagreement or a short read and never reach the
    // decoder's size check.
    for (size_t at : {size_t(32 + 40 + 32 + 12), dataAt - 52 + 32 + 12}) bad.replace(at, 4, reinterpret_cast<const char*>(&size), 4);
    LogCapture log;
    _StreamRec stream;
    EXPECT_LT(Load(stream, dir.File("d.kevv", bad), true), 0);
    EXPECT_NE(log.Text().find("encoded data decoding fail - data block size mismatch."), std::string::npos)
      << log.Text();
  }
}

// A large state part is logged as a suspicious buffer size before it is
// read; the state still loads.
TEST(TimelineFile, LargeStateWarnsOfTheBufferSize)
{
  TempDir dir;
  std::vector<kw::Timeline> one(1);
  one[0].states.resize(1);
  kw::State& s = one[0].states[0];
  s.res = 64;
  // 1300 x 16384 bytes is 21,299,200. The uniform fill compresses well, so the file itself stays
  // small.
  s.tsegms.assign(size_t(1300) * 64 * 64 * 4, 3); // 21.3 MB, above 20,000,000 bytes
  s.tsegmEncoding = kw::ZSTD;
  const std::string path = dir.File("big.kevv", kw::Placement1File(one));
  // Must exist before the load, because the warning is issued while the buffer grows.
  kmtest::ProcessLogCapture logger;
  _StreamRec stream;
  ASSERT_EQ(Load(stream, path, true), 0);
  EXPECT_TRUE(logger.Contains("Warning: _tNonShrinkingBuffer::Upsize: Detected a suspicious size of "));
  const int32_t i = stream.timelines.hash.Find(0, 0, 0, 0);
  ASSERT_GE(i, 0);
  EXPECT_TRUE(stream.timelines.slots[i].states[0].IsLoaded());
}

TEST(TimelineFile, MakeSpace)
{
  TempDir dir;
  std::string bytes(10000, '\0');
  // The pattern repeats every 256 bytes, and 300 is no multiple of that, so data left unmoved
  // can't pass for moved data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  // The gap opens at the start, in the middle and at the very end, where there is no tail to move.
  for (int64_t p : {int64_t(0), int64_t(1234), int64_t(10000)}) {
    SCOPED_TRACE(p);
    const std::string path = dir.File("m.bin", bytes);
    _StreamRec stream;
    ASSERT_EQ(OpenFile(stream, path.c_str(), PLACEMENT_AT_START, 0, 0), 0);
    // Otherwise closing would write an index into the file and spoil the size and content checks.
    stream.files[0].timelinesState = 2; // no index on close
    // The result is the length of the tail behind the gap, for example 10000 - 1234 = 8766.
    EXPECT_EQ(MakeSpace(stream.files[0], p, 300, 1024), 10000 - p);
    CloseFiles(stream);
    const std::string after = ReadAll(path);
    // With nothing behind the gap no byte moves, so the file keeps its length instead of growing
    // by 300.
    ASSERT_EQ(after.size(), p == 10000 ? 10000u : 10300u);
    EXPECT_EQ(after.substr(0, size_t(p)), bytes.substr(0, size_t(p)));
    // Bytes inside the gap are not checked. The condition is needed because substr throws when it
    // starts beyond the end, as 10300 would in a file of 10000.
    if (p < 10000) { EXPECT_EQ(after.substr(size_t(p) + 300), bytes.substr(size_t(p))); }
  }
}

} // namespace

namespace {

// The fuzz target's seeds: KE_WRITE_KEVV_SEEDS=<folder> writes them.
TEST(TimelineFile, WritesFuzzSeeds)
{
  const char* folder = std::getenv("KE_WRITE_KEVV_SEEDS");
  if (!folder) GTEST_SKIP() << "KE_WRITE_KEVV_SEEDS not set";
  std::vector<kw::Timeline> tls = Sample();
  for (auto& t : tls)
    for (auto& s : t.states) {
      // 4096 bytes is one 32 x 32 tsegm of four-byte texels; taking the minimum leaves the empty
      // state empty.
      s.tsegms.resize(std::min<size_t>(s.tsegms.size(), 4096));
      s.gelms.resize(std::min<size_t>(s.gelms.size(), 40));
      // 40 gelms at 16 per gchunk still span 3 gchunks, so the small seeds keep the multi-gchunk
      // path.
      s.perChunk = 16;
    }
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The folder must already exist, since ofstream doesn't create it and a failed open goes
    // unnoticed here. The temporary closes the file at the end of the statement.
    std::ofstream(std::string(folder) + "/" + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  };
  write("placement1", kw::Placement1File(tls));
  std::vector<std::string> headers;
  // Offsets are counted from 32 because the file header is put in front of this block when the
  // file is assembled.
  const std::string data = kw::StatesDataBlock(tls, 32, &headers);
  std::string index = kw::BlockHeader(1, ~uint64_t(0), uint32_t(tls.size()));
  for (const kw::Timeline& t : tls) index += kw::TimelineRecord(t);
  // All timeline records come first and all state headers after them, in the same order as the
  // timelines.
  for (const std::string& h : headers) index += h;
  write("placement2", kw::FileHeader(2, 1000, 2, 32 + data.size()) + data + index);
  write("padding", kw::FileHeader(0, 40000, 1, 0) + kw::BlockHeader(0, 4, 0) + "pad!" + kw::BlockHeader(5, 0, 0));
}

} // namespace

namespace {

// The sample plexa's world: read from a temporary copy, never in place.
TEST(TimelineFile, SampleWorldLoads)
{
  TempDir dir;
  const std::string path =
    dir.File("Terrain.kevv", ReadAll(std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.kevv"));
  // Loads once without and once with sibling indices; the form check further down applies to the
  // second run only.
  for (uint32_t sib : {0u, 2u}) {
    SCOPED_TRACE(sib);
    _StreamRec stream;
    ASSERT_EQ(OpenFile(stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    ASSERT_EQ(_LoadFileHeader(stream, 1, sib), 0);
    EXPECT_EQ(stream.timelines.used, 4u);
    uint32_t states = 0, gelms = 0;
    for (uint32_t i = 0; i < stream.timelines.highWater; ++i) {
      // Slots below highWater may be free, so each is tested before its record is read.
      if (!stream.timelines.IsUsed(i)) continue;
      _RAtomTimeline& t = stream.timelines.slots[i];
      EXPECT_EQ(t.level, 2);
      for (uint32_t k = 0; k < t.count; ++k, ++states) {
        _RAtomStateRec& s = t.states[k];
        EXPECT_TRUE(s.IsLoaded());
        EXPECT_GT(TSegmHeader::Count(s.tsegm.header), 0u);
        EXPECT_TRUE(_GeomData::IsHeaderValid(s.geom.header, s.geom.decodedSize));
        gelms += GeomHeader::GElmCount(s.geom.header);
        if (sib) { EXPECT_EQ(GeomHeader::Form(s.geom.header), 4u) << "sibling indices written at load"; }
        // Every gelm names a texel inside the state's own tsegms.
        const uint32_t tsegms = TSegmHeader::Count(s.tsegm.header);
        for (uint64_t g : Gelms(stream, s)) {
          // The upper half of a gelm holds a 26-bit code: the tsegm index above and a 10-bit texel
          // number below, enough for 32 x 32 = 1024 texels. A code of 3077, for example, is 3 x
          // 1024 + 5, texel 5 of tsegm 3, and needs a state with at least 4 tsegms.
          const uint32_t code = uint32_t(g >> 32) & 0x3FFFFFFu;
          EXPECT_LT(code >> 10, tsegms);
        }
      }
    }
    EXPECT_EQ(states, 5u);
    EXPECT_GT(gelms, 4u * 64u) << "at least one top face per tile";
  }
}

} // namespace
