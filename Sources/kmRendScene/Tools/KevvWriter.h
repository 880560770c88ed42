// Test- and tool-side writer of KEVV states data blocks (raw, LZMA, zstd),
// written from the file layout; never linked into the program. The program's
// own writer then adds the timeline index in front (placement 1) or behind
// (placement 2). Header-only: tests, the fuzz seeds and the sample-file tool
// include it.
#pragma once

#include "Database/Private/Lzma/LzmaOneCall.h"

#include <zstd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kevvwrite {

enum Encoding : uint8_t { RAW = 0, LZMA = 1, ZSTD = 2 };

struct State
{
  int32_t begin = 0, end = 1;
  uint8_t res = 32, bits = 32, format = 0;
  std::vector<uint8_t> tsegms; // count x res x res x bits / 8 bytes
  std::vector<uint64_t> gelms;
  uint16_t perChunk = 1024;
  Encoding tsegmEncoding = RAW, geomEncoding = RAW;
};

struct Timeline
{
  int32_t x = 0, y = 0, z = 0;
  int8_t level = 0;
  std::vector<State> states;
};

inline void Put16(std::string& s, uint32_t v)
{
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v)
{
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
inline void Put64(std::string& s, uint64_t v)
{
  for (int i = 0; i < 8; ++i) s += char((v >> (8 * i)) & 0xFF);
}

inline std::string Encode(const uint8_t* data, size_t n, Encoding e)
{
  if (e == RAW) return std::string(reinterpret_cast<const char*>(data), n);
  if (e == ZSTD) {
    std::string out(ZSTD_compressBound(n), '\0');
    const size_t r = ZSTD_compress(out.data(), out.size(), data, n, 3);
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
  }
  std::string out(n + n / 2 + 1024, '\0');
  unsigned char props[KE_LZMA_PROPS_SIZE];
  size_t outLen = out.size(), propsLen = sizeof props;
  if (LzmaCompress(reinterpret_cast<unsigned char*>(out.data()), &outLen, data, n, props, &propsLen, 5, 1 << 20, -1,
                   -1, -1, -1, 1) != 0)
    return {};
  out.resize(outLen);
  return std::string(reinterpret_cast<const char*>(props), KE_LZMA_PROPS_SIZE) + out;
}

inline uint32_t TSegmCount(const State& s) { return uint32_t(s.tsegms.size() / (size_t(s.res) * s.res * s.bits / 8)); }

// The 52-byte state header for data that follows its item header at dataOffset.
inline std::string StateHeader(const State& s, uint64_t dataOffset, uint32_t tsegmEncoded, uint32_t geomEncoded)
{
  std::string h;
  Put32(h, uint32_t(s.begin));
  Put32(h, uint32_t(s.end));
  Put64(h, dataOffset);
  h += char(s.res);
  h += char(s.res);
  Put16(h, TSegmCount(s));
  h += char(s.bits);
  h += char(s.format);
  h += char(s.tsegmEncoding);
  h += char(0);
  Put32(h, tsegmEncoded);
  Put32(h, uint32_t(s.tsegms.size()));
  const uint32_t n = uint32_t(s.gelms.size());
  Put16(h, s.perChunk ? (n + s.perChunk - 1) / s.perChunk : 0);
  Put16(h, n ? s.perChunk : 0);
  Put16(h, n);
  h += char(n ? 8 : 0);
  h += char(n ? 32 : 0);
  h += char(n ? 13 : 0);
  h += char(n ? 45 : 0);
  h += char(n ? 13 : 0);
  h += char(s.geomEncoding);
  Put32(h, geomEncoded);
  Put32(h, n * 8);
  return h;
}

inline std::string TimelineRecord(const Timeline& t)
{
  std::string r;
  Put32(r, uint32_t(t.x));
  Put32(r, uint32_t(t.y));
  Put32(r, uint32_t(t.z));
  r += char(t.level);
  r += char(0);
  Put16(r, 0);
  Put32(r, uint32_t(t.states.size()));
  return r;
}

// One states data block holding every state of the timelines, starting at
// file offset at; headers gets each state's 52-byte header in order. Data
// that a placement-1 index will move does not know its final offsets: its
// item headers then carry all ones (itemOffsets false).
inline std::string StatesDataBlock(const std::vector<Timeline>& tls, uint64_t at,
                                   std::vector<std::string>* headers = nullptr, bool itemOffsets = true)
{
  std::string body;
  uint32_t items = 0;
  for (const Timeline& t : tls)
    for (const State& s : t.states) {
      const std::string ts = s.tsegms.empty() ? std::string() : Encode(s.tsegms.data(), s.tsegms.size(), s.tsegmEncoding);
      const std::string gs = s.gelms.empty() ? std::string()
                                             : Encode(reinterpret_cast<const uint8_t*>(s.gelms.data()),
                                                      s.gelms.size() * 8, s.geomEncoding);
      const uint64_t dataAt = at + 20 + body.size() + 72;
      const std::string h = StateHeader(s, dataAt, uint32_t(ts.size()), uint32_t(gs.size()));
      if (headers) headers->push_back(h);
      body += TimelineRecord(t) + (itemOffsets ? h : StateHeader(s, ~uint64_t(0), uint32_t(ts.size()), uint32_t(gs.size()))) + ts + gs;
      ++items;
    }
  std::string block = "BLCK";
  Put32(block, 2);
  Put64(block, body.size());
  Put32(block, items);
  return block + body;
}

inline std::string BlockHeader(uint32_t type, uint64_t size, uint32_t count)
{
  std::string b = "BLCK";
  Put32(b, type);
  Put64(b, size);
  Put32(b, count);
  return b;
}

inline std::string FileHeader(uint32_t timing, uint32_t frameUs, uint32_t placement, uint64_t offset)
{
  std::string h = "KEVV";
  Put32(h, 0);
  Put32(h, 1);
  Put32(h, timing);
  Put32(h, frameUs);
  Put32(h, placement);
  Put64(h, offset);
  return h;
}

// A whole placement-1 file written directly from the layout (timelines
// block, then one states data block), for readers that need no writer.
inline std::string Placement1File(const std::vector<Timeline>& tls, uint32_t timing = 0, uint32_t frameUs = 40000)
{
  size_t states = 0;
  for (const Timeline& t : tls) states += t.states.size();
  const uint64_t dataAt = 32 + 20 + 20 * tls.size() + 52 * states;
  std::vector<std::string> headers;
  const std::string data = StatesDataBlock(tls, dataAt, &headers);
  std::string index = BlockHeader(1, ~uint64_t(0), uint32_t(tls.size()));
  for (const Timeline& t : tls) index += TimelineRecord(t);
  for (const std::string& h : headers) index += h;
  return FileHeader(timing, frameUs, 1, 0) + index + data;
}

} // namespace kevvwrite
