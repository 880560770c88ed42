// Ogg Vorbis silence of any length made from the headers of a small Ogg Vorbis file
// (the tests' tones): every audio packet is a long block with no floor, one byte, so
// hours fit in a couple of megabytes, as in a hostile world's file. Made at test time:
// no such file is kept in the checkout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ke::audio::test {

namespace silentogg {

inline uint32_t OggCrc(const std::string& page)
{
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (unsigned char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
  return crc;
}

inline void Put(std::string& out, uint64_t value, int bytes)
{
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One page holding `packets` whole (each under 255 * 255 bytes, at most 255 segments).
inline std::string OggPage(const std::vector<std::string>& packets, uint8_t flags, uint64_t granule, uint32_t sequence)
{
  std::string lacing, body;
  for (const std::string& p : packets) {
    lacing.append(p.size() / 255, '\xff');
    lacing.push_back(static_cast<char>(p.size() % 255));
    body += p;
  }
  std::string page = "OggS";
  page.push_back(0);
  page.push_back(static_cast<char>(flags));
  Put(page, granule, 8);
  Put(page, 0x4b45u, 4); // stream serial
  Put(page, sequence, 4);
  Put(page, 0, 4);
  page.push_back(static_cast<char>(lacing.size()));
  page += lacing;
  page += body;
  const uint32_t crc = OggCrc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return page;
}

} // namespace silentogg

// `bytes` is the model file. With `statesLength` false every page says granule 0: the
// file claims no length, and only a decode finds out how long it is.
inline std::string MakeSilentOgg(const std::string& bytes, double seconds, bool statesLength = true)
{
  // The three header packets of the model.
  std::vector<std::string> headers(1);
  for (size_t at = 0; headers.size() <= 3 && at + 27 <= bytes.size();) {
    const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    size_t body = at + 27 + segments;
    for (size_t i = 0; i < segments && headers.size() <= 3; ++i) {
      const size_t lace = static_cast<unsigned char>(bytes[at + 27 + i]);
      headers.back() += bytes.substr(body, lace);
      body += lace;
      if (lace < 255) headers.emplace_back();
    }
    at = body;
  }
  headers.resize(3);
  const int rate = static_cast<unsigned char>(headers[0][12]) | static_cast<unsigned char>(headers[0][13]) << 8 |
                   static_cast<unsigned char>(headers[0][14]) << 16;
  const int longBlock = 1 << (static_cast<unsigned char>(headers[0][28]) >> 4);
  // An audio packet (bit 0 clear) in mode 1, the encoder's long block, between long
  // windows, every channel's floor unused: silence.
  const std::string silence(1, '\x0e');
  const int64_t packets = static_cast<int64_t>(seconds * rate / (longBlock / 2)) + 1;
  std::string out = silentogg::OggPage({headers[0]}, 0x02, 0, 0);
  out += silentogg::OggPage({headers[1], headers[2]}, 0, 0, 1);
  uint32_t sequence = 2;
  for (int64_t done = 0; done < packets;) {
    const int64_t n = std::min<int64_t>(255, packets - done);
    done += n;
    const uint64_t granule = statesLength ? static_cast<uint64_t>(done - 1) * (longBlock / 2) : 0;
    out += silentogg::OggPage(std::vector<std::string>(static_cast<size_t>(n), silence), done == packets ? 0x04 : 0, granule,
                   sequence++);
  }
  return out;
}

} // namespace ke::audio::test
