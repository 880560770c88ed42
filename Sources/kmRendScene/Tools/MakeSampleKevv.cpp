// Writes the sample KEVV world of the sample plexa: a small terrain whose
// exposed voxel faces are R-atom gelms with colour tsegms.
//
// The terrain is a height field over 2 x 2 R-atoms of one level (level 2:
// bricks of 4 m, 64 voxels a side). Heights are constant on tiles of 8 x 8
// columns, h = 12 + 6 sin(0.35 tx) + 5 cos(0.5 tz) over tile coordinates tx,
// tz of the whole field, so every tile top is one 8 x 8 gelm (normal +y) and
// every drop to a lower neighbour tile one side gelm (normal along x or z)
// as tall as the drop. Each gelm's texels are a rectangle of one 32 x 32
// RGBA tsegm (shelf-packed), tops green shaded by height, sides brown
// darkening with depth. Timeline (0, 0) has a second state (the same
// terrain one voxel higher) from time 100 on. The four R-atoms' data is
// stored raw, LZMA and zstd (tsegms and gelms in different encodings), and
// the program's own writer adds the timeline index at the start.
//
// Usage: ke_make_sample_kevv <out.kevv>
#include "KevvWriter.h"

#include "kmRendScene/kmRendGelm.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kw = kevvwrite;
using namespace KERendVolume;

namespace {

constexpr int kTile = 8, kTiles = 8; // 8 tiles of 8 voxels per brick side

int Height(int tx, int tz, int lift)
{
  return 12 + lift + int(std::lround(6.0 * std::sin(0.35 * tx) + 5.0 * std::cos(0.5 * tz)));
}

struct Packer
{
  kw::State& state;
  int x = 0, y = 0, shelf = 0, tsegm = -1;

  // A free w x h texel rectangle; its serialised code of the first texel.
  uint32_t Place(int w, int h, uint32_t rgba0, uint32_t rgba1)
  {
    if (tsegm < 0 || x + w > 32) x = 0, y += shelf, shelf = 0;
    if (tsegm < 0 || y + h > 32) {
      ++tsegm;
      x = y = shelf = 0;
      state.tsegms.resize(size_t(tsegm + 1) * 32 * 32 * 4, 0);
    }
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const uint32_t c = j * 2 < h ? rgba0 : rgba1;
        uint8_t* p = state.tsegms.data() + (size_t(tsegm) * 1024 + size_t(y + j) * 32 + size_t(x + i)) * 4;
        for (int k = 0; k < 4; ++k) p[k] = uint8_t(c >> (8 * k));
      }
    const uint32_t code = (uint32_t(tsegm) * 32 + uint32_t(y)) * 32 + uint32_t(x);
    x += w;
    shelf = std::max(shelf, h);
    return code;
  }
};

uint32_t Rgba(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | 0xFFu << 24; }

void AddGelm(kw::State& s, Packer& p, uint32_t x, uint32_t y, uint32_t z, uint32_t o, uint32_t sign, uint32_t s0,
             uint32_t s1, uint32_t c0, uint32_t c1)
{
  const uint32_t code = p.Place(int(s0), int(s1), c0, c1);
  uint64_t g = 0;
  if (!_PtRendVertex::Make(g, x, y, z, o, sign, s0, s1, code & 8191u, code >> 13)) {
    std::fprintf(stderr, "gelm out of range\n");
    std::exit(1);
  }
  s.gelms.push_back(g);
}

kw::State Brick(int bx, int bz, int lift)
{
  kw::State s;
  s.res = 32, s.bits = 32, s.format = 0, s.perChunk = 256;
  Packer p{s};
  for (int tz = 0; tz < kTiles; ++tz)
    for (int tx = 0; tx < kTiles; ++tx) {
      const int gx = bx * kTiles + tx, gz = bz * kTiles + tz;
      const int h = Height(gx, gz, lift);
      const int shade = 90 + 6 * h;
      // Top face: orientation 1 (normal y, axis 0 along z, axis 1 along x).
      AddGelm(s, p, uint32_t(tx * kTile), uint32_t(h - 1), uint32_t(tz * kTile), 1, 1, kTile, kTile,
              Rgba(40, std::min(shade, 255), 30), Rgba(50, std::min(shade + 10, 255), 40));
      // Sides towards lower neighbours inside the brick and at its border.
      const int nx[4] = {1, -1, 0, 0}, nz[4] = {0, 0, 1, -1};
      for (int d = 0; d < 4; ++d) {
        const int nh = Height(gx + nx[d], gz + nz[d], lift);
        if (nh >= h) continue;
        const uint32_t drop = uint32_t(h - nh), y0 = uint32_t(nh);
        const uint32_t sign = (nx[d] + nz[d]) > 0 ? 1 : 0;
        if (nx[d] != 0) { // orientation 2: normal x, axis 0 z, axis 1 y
          const uint32_t x = uint32_t(tx * kTile + (nx[d] > 0 ? kTile - 1 : 0));
          AddGelm(s, p, x, y0, uint32_t(tz * kTile), 2, sign, kTile, drop, Rgba(120, 80, 40), Rgba(90, 60, 30));
        } else { // orientation 0: normal z, axis 0 x, axis 1 y
          const uint32_t z = uint32_t(tz * kTile + (nz[d] > 0 ? kTile - 1 : 0));
          AddGelm(s, p, uint32_t(tx * kTile), y0, z, 0, sign, kTile, drop, Rgba(120, 80, 40), Rgba(90, 60, 30));
        }
      }
    }
  return s;
}

// Writes the world to path; false when a step of the write fails.
bool Write(const std::string& path)
{
  std::vector<kw::Timeline> tls;
  const kw::Encoding enc[4][2] = {{kw::RAW, kw::RAW}, {kw::LZMA, kw::ZSTD}, {kw::ZSTD, kw::LZMA}, {kw::LZMA, kw::LZMA}};
  for (int bz = 0; bz < 2; ++bz)
    for (int bx = 0; bx < 2; ++bx) {
      kw::Timeline t;
      t.x = bx, t.y = 0, t.z = bz, t.level = 2;
      kw::State s = Brick(bx, bz, 0);
      s.begin = 0, s.end = bx == 0 && bz == 0 ? 100 : 2147483647;
      s.tsegmEncoding = enc[bz * 2 + bx][0], s.geomEncoding = enc[bz * 2 + bx][1];
      t.states.push_back(s);
      if (bx == 0 && bz == 0) {
        kw::State later = Brick(bx, bz, 1);
        later.begin = 100, later.end = 2147483647;
        later.tsegmEncoding = kw::ZSTD, later.geomEncoding = kw::RAW;
        t.states.push_back(later);
      }
      tls.push_back(t);
    }
  std::vector<std::string> headers;
  const std::string data = kw::StatesDataBlock(tls, 0, &headers, false);
  if (!std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()))) return false;
  _StreamRec stream;
  const int32_t f = OpenFile(stream, path.c_str(), PLACEMENT_AT_START, 0, 0);
  if (f < 0) return false;
  stream.files[f].SetTiming(TIMING_FRAMES, 40000);
  size_t h = 0;
  for (const kw::Timeline& t : tls) {
    const int32_t i = stream.timelines.GetOrAlloc(t.x, t.y, t.z, t.level, 0);
    for (size_t k = 0; k < t.states.size(); ++k)
      if (i < 0 || AddRAtomStateHeader(stream, uint8_t(f), stream.timelines.slots[i],
                                       reinterpret_cast<const uint8_t*>(headers[h++].data())) < 0)
        return false;
  }
  stream.files[f].GetFileSize(false);
  return _WriteFileRAtomTimelines(stream, f, true) == int32_t(tls.size());
}

} // namespace

int main(int argc, char** argv)
{
  const std::string path = argc > 1 ? argv[1] : "";
  if (argc == 2 && (path == "--help" || path == "-h")) {
    std::printf("usage: ke_make_sample_kevv <out.kevv>   writes the sample plexa's R-atom world\n");
    return 0;
  }
  // An option it does not know is not taken for the name of the file to write.
  if (argc != 2 || path.empty() || path[0] == '-') {
    if (argc == 2 && !path.empty()) std::fprintf(stderr, "ke_make_sample_kevv: unknown option '%s'\n", path.c_str());
    std::fprintf(stderr, "usage: ke_make_sample_kevv <out.kevv>\n");
    return 2;
  }
  if (!Write(path)) {
    std::fprintf(stderr, "ke_make_sample_kevv: writing %s failed\n", path.c_str());
    return 1;
  }
  return 0;
}
