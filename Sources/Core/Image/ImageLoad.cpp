// Image file loading: the container readers of our own (DDS, PVR 2 and 3), TIFF through
// libtiff's RGBA interface, WebP through libwebp's advanced decoder and everything else
// through stb_image.
//
// Headers come from files and the network, so none of their numbers is trusted: sizes
// are computed in 64 bits, each side and the decoded total are capped, and every level's
// byte range is checked against the data before a view points at it.
#include "Core/Image/Image.h"

#include "Core/File/FileStream.h"
#include "Core/Log/Log.h"

#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace ke {

namespace {

// stb's vertical flip for the loads in scope, on this thread only; off again at the end.
struct FlipOnLoadScope
{
  FlipOnLoadScope() { stbi_set_flip_vertically_on_load_thread(1); }
  ~FlipOnLoadScope() { stbi_set_flip_vertically_on_load_thread(0); }
  FlipOnLoadScope(const FlipOnLoadScope&) = delete;
  FlipOnLoadScope& operator=(const FlipOnLoadScope&) = delete;
};

// Decoded pixels from outside data: a 16384 x 16384 RGBA8888 image at most, so a small
// hostile header cannot make us reserve the image's full 2 GiB.
constexpr uint64_t kMaxLoadBytes = uint64_t(1) << 30;

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32; }

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

bool SidesInRange(uint64_t width, uint64_t height)
{
  return width >= 1 && height >= 1 && width <= Image::kMaxSide && height <= Image::kMaxSide;
}

PixelFormat FormatOfChannels(uint32_t channels, uint32_t bytesPerChannel)
{
  using P = PixelFormat;
  const int col = bytesPerChannel == 1 ? 0 : bytesPerChannel == 2 ? 1 : bytesPerChannel == 4 ? 2 : -1;
  if (col < 0) return P::Unknown;
  static constexpr P kTable[3][3] = {{P::A8, P::UInt16, P::R32f},
                                     {P::RGB888, P::RGB16U, P::RGB32f},
                                     {P::RGBA8888, P::RGBA16U, P::RGBA32f}};
  switch (channels) {
  case 1: return kTable[0][col];
  case 3: return kTable[1][col];
  case 4: return kTable[2][col];
  default: return P::Unknown;
  }
}

bool IsWebP(const uint8_t* d, uint64_t n)
{
  return n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}

// What a header may claim against the file that carries it. A container without
// compression cannot hold fewer bytes than its pixels. A compressed one decodes to at
// most so many bytes per file byte: each cap lies above the best ratio real images reach
// (flat colour, 4096 x 4096: a 1-bit palette PNG 21700, lossless WebP 71000 to 77000, a
// blank G4 fax page 24500, GIF 5800, JPEG 510, RLE TGA 96, HDR 183) and, where the
// codec bounds the ratio, above that bound (deflate 1032 times 32 bytes from one bit of
// a palette index; LZW about 2600 pixels per byte of four bytes each; JPEG one bit per
// 8 x 8 block; run lengths of 128 of at most 4 bytes).
constexpr uint64_t kPngPerByte = uint64_t(1) << 16;
constexpr uint64_t kGifPerByte = uint64_t(1) << 15;
constexpr uint64_t kJpegPerByte = uint64_t(1) << 13;
constexpr uint64_t kPicPerByte = uint64_t(1) << 16; // runs of up to 65535 pixels
constexpr uint64_t kRunLengthPerByte = uint64_t(1) << 12; // TGA, PSD and HDR runs
constexpr uint64_t kWebPPerByte = uint64_t(1) << 18;       // lossless codes flat areas in next to no bits
constexpr uint64_t kTiffPerByte = uint64_t(1) << 18;       // G4 codes a blank row in one bit

bool FileHoldsPixels(const char* who, const char* kind, uint64_t w, uint64_t h, uint64_t need, uint64_t fileBytes)
{
  if (need <= fileBytes) return true;
  KE_LOG_ERROR("Image::{}: {} of {} x {} needs {} bytes of pixels, the file holds {}", who, kind, w, h, need,
               fileBytes);
  return false;
}

bool RatioAllowed(const char* who, const char* kind, uint64_t w, uint64_t h, uint64_t decoded, uint64_t fileBytes,
                  uint64_t perByte)
{
  if (decoded <= fileBytes * perByte) return true;
  KE_LOG_ERROR("Image::{}: {} of {} x {} would decode to {} bytes from {} (more than {} per file byte)", who, kind, w,
               h, decoded, fileBytes, perByte);
  return false;
}

uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Every chunk's length must lie inside the file: the decoder grows its data buffer to a
// chunk's stated length before it finds the bytes missing. A chunk header cut short of its
// check value counts too: the decoder reads its length all the same.
bool PngChunksInsideFile(const char* who, const uint8_t* d, uint64_t n)
{
  uint64_t at = 8;
  while (at + 8 <= n) {
    const uint64_t length = BE32(d + at);
    const uint64_t room = n - at >= 12 ? n - at - 12 : 0;
    if (length > room) {
      KE_LOG_ERROR("Image::{}: PNG chunk at {} says {} bytes, the file holds {} after it", who, at, length, room);
      return false;
    }
    if (std::memcmp(d + at + 4, "IEND", 4) == 0) return true;
    at += 12 + length;
  }
  return true; // a cut file is the decoder's to refuse
}

// Where a JPEG's segments start, as the decoder finds its start of image: any number of
// 0xFF fill bytes, then 0xD8. Zero when the data is no JPEG.
uint64_t JpegSegmentsAt(const uint8_t* d, uint64_t n)
{
  if (n < 2 || d[0] != 0xFF) return 0;
  uint64_t at = 1;
  while (at < n && d[at] == 0xFF) ++at;
  return at < n && d[at] == 0xD8 ? at + 1 : 0;
}

// The decoder's own tables are sized for what a sound file holds and it trusts the file's
// counts: a Huffman table lists at most 256 codes (it wrote past its size table for more,
// already in the header query), and a scan may only use a table some DHT defined (it read
// the table from memory it never wrote). So the segments are walked as the decoder walks
// them, before it reads a byte: padding between header segments skipped, a DHT read table
// by table as the decoder reads it (past its stated end and the file's, where the bytes
// read as zero), the entropy-coded data of a scan skipped to its first true marker, across
// the scans of a progressive file, since a table may come between them. Where the decoder
// would stop at a malformed segment, the walk stops too and leaves the refusal to it.
bool JpegTablesSound(const char* who, const uint8_t* d, uint64_t n)
{
  auto byte = [&](uint64_t i) -> uint32_t { return i < n ? d[i] : 0; };
  bool defined[2][4] = {}; // [DC, AC][table id]
  bool frame = false, progressive = false;
  uint64_t at = JpegSegmentsAt(d, n);
  while (at + 1 < n) {
    if (d[at] != 0xFF) {
      ++at; // padding between segments
      continue;
    }
    const uint8_t marker = d[at + 1];
    if (marker == 0xFF) {
      ++at; // fill byte
      continue;
    }
    if (marker == 0xD9) return true;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (at + 4 > n) return true;
    const uint64_t length = uint64_t(d[at + 2]) << 8 | d[at + 3];
    if (length < 2) return true;
    const uint64_t end = at + 2 + length;
    if (marker == 0xC4) {
      uint64_t t = at + 4;
      while (t < end) {
        const uint32_t kind = byte(t) >> 4, id = byte(t) & 15;
        if (kind > 1 || id > 3) return true;
        uint32_t codes = 0;
        for (int i = 1; i <= 16; ++i) codes += byte(t + i);
        if (codes > 256) {
          KE_LOG_ERROR("Image::{}: JPEG Huffman table at {} lists {} codes, at most 256 exist", who, t, codes);
          return false;
        }
        defined[kind][id] = true;
        t += 17 + codes;
      }
      if (t != end) return true; // the decoder refuses a DHT whose tables miss its end
    } else if (marker >= 0xC0 && marker <= 0xC2) {
      frame = true;
      progressive = marker == 0xC2;
    } else if (marker == 0xDA) {
      if (!frame) return true;
      const uint32_t components = byte(at + 4);
      if (length != 6 + 2 * components) return true;
      const uint64_t tail = at + 5 + 2 * components;
      const uint32_t start = byte(tail), high = byte(tail + 2) >> 4;
      // Baseline scans code DC and AC; a progressive one DC (first pass only) or AC.
      const bool dc = !progressive || (start == 0 && high == 0);
      const bool ac = !progressive || start > 0;
      for (uint32_t c = 0; c < components; ++c) {
        const uint32_t tables = byte(at + 6 + 2 * c);
        const uint32_t dcId = tables >> 4, acId = tables & 15;
        if (dcId > 3 || acId > 3) return true;
        const char* missing = dc && !defined[0][dcId] ? "DC" : ac && !defined[1][acId] ? "AC" : nullptr;
        if (missing) {
          KE_LOG_ERROR("Image::{}: JPEG scan at {} uses {} Huffman table {}, which no table before it defines", who,
                       at, missing, missing[0] == 'D' ? dcId : acId);
          return false;
        }
      }
      // The entropy-coded data ends at the first marker that is neither a stuffed zero nor
      // a restart; fill bytes may stand before either.
      at = end;
      while (at + 1 < n) {
        if (d[at] != 0xFF) {
          ++at;
          continue;
        }
        uint64_t next = at + 1;
        while (next < n && d[next] == 0xFF) ++next;
        if (next >= n) return true;
        if (d[next] != 0x00 && !(d[next] >= 0xD0 && d[next] <= 0xD7)) break;
        at = next + 1;
      }
      continue;
    }
    at = end;
  }
  return true;
}

// The walks over lengths inside the data that must run before the decoder sees the
// bytes, on every route to it (the header query included).
bool StbStructureSound(const char* who, const uint8_t* d, uint64_t n)
{
  if (JpegSegmentsAt(d, n)) return JpegTablesSound(who, d, n);
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1A\n", 8) == 0) return PngChunksInsideFile(who, d, n);
  return true;
}

// The size rule for the stb_image decoder the data goes to. stb tests the signatures
// in this order and TGA, which has none, last; a TGA header's second byte is 0 or 1,
// which none of the signatures has, so the first match is stb's choice. `decoded`
// counts what the decoder holds: the stored channels and, when more, the asked ones.
bool StbSizeAllowed(const char* who, const uint8_t* d, uint64_t n, uint64_t w, uint64_t h, uint64_t decoded,
                    uint64_t bytesPerChannel)
{
  auto starts = [&](const char* signature, uint64_t len) { return n >= len && std::memcmp(d, signature, len) == 0; };
  if (JpegSegmentsAt(d, n)) return RatioAllowed(who, "JPEG", w, h, decoded, n, kJpegPerByte);
  if (starts("\x89PNG\r\n\x1A\n", 8)) return RatioAllowed(who, "PNG", w, h, decoded, n, kPngPerByte);
  if (starts("BM", 2)) {
    // Uncompressed (stb reads no RLE): rows of whole 32-bit words.
    const uint64_t bits = n < 30 ? 32 : U32(d + 14) == 12 ? U16(d + 24) : U16(d + 28);
    return FileHoldsPixels(who, "BMP", w, h, (w * bits + 31) / 32 * 4 * h, n);
  }
  if (starts("GIF8", 4)) return RatioAllowed(who, "GIF", w, h, decoded, n, kGifPerByte);
  if (starts("8BPS", 4)) return RatioAllowed(who, "PSD", w, h, decoded, n, kRunLengthPerByte);
  if (starts("\x53\x80\xF6\x34", 4)) return RatioAllowed(who, "PIC", w, h, decoded, n, kPicPerByte);
  if (n >= 2 && d[0] == 'P' && (d[1] == '5' || d[1] == '6'))
    return FileHoldsPixels(who, "PNM", w, h, w * h * (d[1] == '5' ? 1 : 3) * bytesPerChannel, n);
  if (starts("#?RADIANCE\n", 11) || starts("#?RGBE\n", 7))
    return RatioAllowed(who, "HDR", w, h, decoded, n, kRunLengthPerByte);
  if (n >= 3 && (d[2] & 8)) return RatioAllowed(who, "TGA (RLE)", w, h, decoded, n, kRunLengthPerByte);
  const uint64_t bits = n >= 18 ? d[16] : 32;
  return FileHoldsPixels(who, "TGA", w, h, w * h * ((bits + 7) / 8), n);
}

// The TGA header rules: no signature exists, so the ".tga" path only checks that the
// fixed fields hold values the format allows.
bool LooksLikeTga(const uint8_t* d, uint64_t n)
{
  if (n < 18) return false;
  const uint8_t mapType = d[1], type = d[2];
  if (mapType > 1) return false;
  if (mapType == 1) {
    if (type != 1 && type != 9) return false;
    const uint8_t entryBits = d[7];
    if (entryBits != 8 && entryBits != 15 && entryBits != 16 && entryBits != 24 && entryBits != 32) return false;
  } else if (type != 2 && type != 3 && type != 10 && type != 11) {
    return false;
  }
  const uint32_t w = uint32_t(d[12]) | uint32_t(d[13]) << 8, h = uint32_t(d[14]) | uint32_t(d[15]) << 8;
  if (w < 1 || h < 1) return false;
  const uint8_t bits = d[16];
  if (mapType == 1) return bits == 8 || bits == 16;
  return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// 16-bit decoding with the channel count changed here: the packaged stb_image converts
// 16-bit PNM channels as if they were bytes, which hands back a buffer half the size it
// reports. The rules are stb's own (grey = (77 R + 150 G + 29 B) >> 8, alpha 65535).
//
// 16-bit PNM samples are big-endian; the packaged stb_image hands them over unswapped.
// Whether it does is asked once of the library itself, so a fixed version is not
// swapped twice.
bool StbSwapsPnm16()
{
  static const bool swaps = [] {
    const uint8_t pgm[] = {'P', '5', '\n', '1', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n', 0x01, 0x02};
    int w = 0, h = 0, n = 0;
    stbi_us* v = stbi_load_16_from_memory(pgm, int(sizeof(pgm)), &w, &h, &n, 0);
    const bool ok = v && v[0] == 0x0102;
    stbi_image_free(v);
    return ok;
  }();
  return swaps;
}

bool IsPnm16(const uint8_t* d, int len)
{
  return len >= 2 && d[0] == 'P' && (d[1] == '5' || d[1] == '6');
}

void FreeMalloced(void* p) { std::free(p); }

// `release` is set to what frees the returned buffer.
void* Load16(const uint8_t* bytes, int len, int& w, int& h, int& stored, int want, PixelBuffer::Release& release)
{
  stbi_us* raw = stbi_load_16_from_memory(bytes, len, &w, &h, &stored, 0);
  if (raw && IsPnm16(bytes, len) && !StbSwapsPnm16()) {
    const uint64_t count = uint64_t(w) * uint64_t(h) * uint64_t(stored);
    for (uint64_t i = 0; i < count; ++i) raw[i] = stbi_us(raw[i] << 8 | raw[i] >> 8);
  }
  if (!raw || want == 0 || want == stored) return raw;
  const uint64_t n = uint64_t(w) * uint64_t(h);
  auto* out = static_cast<stbi_us*>(std::malloc(n * uint64_t(want) * 2));
  if (!out) {
    stbi_image_free(raw);
    return nullptr;
  }
  release = &FreeMalloced;
  for (uint64_t i = 0; i < n; ++i) {
    const stbi_us* s = raw + i * uint64_t(stored);
    stbi_us* d = out + i * uint64_t(want);
    const bool colour = stored >= 3;
    const stbi_us r = s[0], g = colour ? s[1] : s[0], b = colour ? s[2] : s[0];
    const stbi_us a = stored == 2 ? s[1] : stored == 4 ? s[3] : 65535;
    if (want == 1) d[0] = colour ? stbi_us((r * 77u + g * 150u + b * 29u) >> 8) : r;
    else {
      d[0] = r, d[1] = g, d[2] = b;
      if (want == 4) d[3] = a;
    }
  }
  stbi_image_free(raw);
  return out;
}

} // namespace

// --- Container detection and header formats -------------------------------------------

Image::ContainerKind Image::DetectContainerFormat(const uint8_t* b, uint64_t n)
{
  if (n < 4) return ContainerKind::Other;
  const uint32_t w0 = U32(b);
  if (w0 == 0x20534444) return ContainerKind::DDS;
  if (w0 == 0x03525650) return ContainerKind::PVR3;
  if (w0 == 0x002A4949 || w0 == 0x2A004D4D) return ContainerKind::TIFF;
  if (n >= 48 && U32(b + 44) == 0x21525650) return ContainerKind::PVR2;
  return ContainerKind::Other;
}

PixelFormat Image::PixelFormatFromDDSHeader(const uint8_t* h, uint64_t n)
{
  using P = PixelFormat;
  if (n < 128) return P::Unknown;
  const uint32_t pfFlags = U32(h + 80), fourCC = U32(h + 84);
  if ((pfFlags & 0x4) && fourCC == FourCC('D', 'X', '1', '0')) {
    if (n < 148) return P::Unknown;
    switch (U32(h + 128)) {
    case 2: return P::RGBA32f;
    case 6: return P::RGB32f;
    case 10: return P::RGBA16f;
    case 12: return P::RGBA16U;
    case 20: return P::Depth32Stencil8X24;
    case 24: return P::RGB10A2;
    case 28: return P::RGBA8888;
    case 29: return P::SRGB888A8;
    case 40: return P::Depth32;
    case 41: return P::R32f;
    case 45: return P::Depth24Stencil8;
    case 54: return P::R16f;
    case 55: return P::Depth16;
    case 65: return P::A8;
    case 71: return P::DXT1;
    case 74: return P::DXT3;
    case 77: return P::DXT5;
    case 85: return P::RGB565;
    case 86: return P::RGBA5551;
    case 87: return P::BGRA8888;
    case 115: return P::RGBA4444;
    default: return P::Unknown;
    }
  }
  if (!(pfFlags & 0x40)) {
    switch (fourCC) {
    case FourCC('D', 'X', 'T', '1'): return (pfFlags & 0x1) ? P::DXT1_with_ALPHA : P::DXT1;
    case FourCC('D', 'X', 'T', '3'): return P::DXT3;
    case FourCC('D', 'X', 'T', '5'): return P::DXT5;
    case FourCC('A', 'T', 'C', ' '): return P::ATC_RGB;
    case FourCC('A', 'T', 'C', 'A'): return P::ATC_RGBEA;
    case FourCC('A', 'T', 'C', 'I'): return P::ATC_RGBIA;
    case FourCC('E', 'T', 'C', ' '): return P::ETC_RGB;
    case FourCC('E', 'T', 'C', '2'): return P::ETC2_RGB;
    case FourCC('E', 'T', 'C', 'P'): return P::ETC2_RGBA_PUNCHTHROUGH_ALPHA;
    case FourCC('E', 'T', 'C', 'A'): return P::ETC2_RGBA;
    default: return P::Unknown;
    }
  }
  const uint32_t bits = U32(h + 88), r = U32(h + 92), g = U32(h + 96), b = U32(h + 100), a = U32(h + 104);
  struct Masks { uint32_t bits, r, g, b, a; P format; };
  static constexpr Masks kMasks[] = {
      {32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000, P::RGBA8888},
      {32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, P::BGRA8888},
      {24, 0x000000FF, 0x0000FF00, 0x00FF0000, 0, P::RGB888},
      {24, 0x00FF0000, 0x0000FF00, 0x000000FF, 0, P::BGR888},
      {16, 0xF000, 0x0F00, 0x00F0, 0x000F, P::RGBA4444},
      {16, 0xF800, 0x07C0, 0x003E, 0x0001, P::RGBA5551},
      {16, 0xF800, 0x07E0, 0x001F, 0, P::RGB565},
  };
  for (const Masks& m : kMasks)
    if (m.bits == bits && m.r == r && m.g == g && m.b == b && m.a == a) return m.format;
  return P::Unknown;
}

PixelFormat Image::PixelFormatFromPVR3Header(const uint8_t* h)
{
  using P = PixelFormat;
  const uint64_t pf = U64(h + 8);
  const bool srgb = U32(h + 16) != 0;
  const uint32_t channelType = U32(h + 20);
  const uint32_t letters = uint32_t(pf), bitsWord = uint32_t(pf >> 32);
  if (bitsWord == 0) {
    switch (letters) {
    case 0: return P::PVRTC2_RGB;
    case 1: return P::PVRTC2_RGBA;
    case 2: return P::PVRTC4_RGB;
    case 3: return P::PVRTC4_RGBA;
    default: return P::Unknown;
    }
  }
  auto bitsOf = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
  };
  const uint32_t r = FourCC('r', 0, 0, 0), rgb = FourCC('r', 'g', 'b', 0), bgr = FourCC('b', 'g', 'r', 0);
  const uint32_t rgba = FourCC('r', 'g', 'b', 'a'), bgra = FourCC('b', 'g', 'r', 'a');
  constexpr uint32_t kFloat = 12, kUShort = 6;
  if (letters == r) {
    if (bitsWord == bitsOf(16, 0, 0, 0) && channelType == kFloat) return P::R16f;
    if (bitsWord == bitsOf(32, 0, 0, 0) && channelType == kFloat) return P::R32f;
  } else if (letters == rgb) {
    if (bitsWord == bitsOf(5, 6, 5, 0)) return P::RGB565;
    if (bitsWord == bitsOf(8, 8, 8, 0)) return srgb ? P::SRGB888 : P::RGB888;
    if (bitsWord == bitsOf(16, 16, 16, 0)) {
      if (channelType == kUShort) return P::RGB16U;
      if (channelType == kFloat) return P::RGB16f;
    }
    if (bitsWord == bitsOf(32, 32, 32, 0) && channelType == kFloat) return P::RGB32f;
  } else if (letters == bgr) {
    if (bitsWord == bitsOf(8, 8, 8, 0)) return P::BGR888;
  } else if (letters == rgba) {
    if (bitsWord == bitsOf(5, 5, 5, 1)) return P::RGBA5551;
    if (bitsWord == bitsOf(10, 10, 10, 2)) return P::RGB10A2;
    if (bitsWord == bitsOf(4, 4, 4, 4)) return P::RGBA4444;
    if (bitsWord == bitsOf(8, 8, 8, 8)) return srgb ? P::SRGB888A8 : P::RGBA8888;
    if (bitsWord == bitsOf(16, 16, 16, 16)) {
      if (channelType == kUShort) return P::RGBA16U;
      if (channelType == kFloat) return P::RGBA16f;
    }
    if (bitsWord == bitsOf(32, 32, 32, 32) && channelType == kFloat) return P::RGBA32f;
  } else if (letters == bgra) {
    if (bitsWord == bitsOf(8, 8, 8, 8)) return P::BGRA8888;
  }
  return P::Unknown;
}

PixelFormat Image::PixelFormatFromPVRHeader(const uint8_t* h)
{
  using P = PixelFormat;
  const uint32_t flags = U32(h + 16);
  const bool alpha = (flags & 0x8000) != 0;
  switch (flags & 0xFF) {
  case 2: case 19: return P::RGB565;
  case 4: case 21: return P::RGB888;
  case 8: case 23: return P::LA88;
  case 12: case 24: return alpha ? P::PVRTC2_RGBA : P::PVRTC2_RGB;
  case 13: case 25: return alpha ? P::PVRTC4_RGBA : P::PVRTC4_RGB;
  case 16: return P::RGBA4444;
  case 17: return P::RGBA5551;
  case 18: case 97: case 152: return P::RGBA8888;
  case 26: case 172: return P::BGRA8888;
  case 32: case 128: return P::DXT1;
  case 34: case 130: return P::DXT3;
  case 36: case 132: return P::DXT5;
  case 48: case 114: return P::R16f;
  case 51: case 107: return P::R32f;
  case 54: return P::ETC2_RGB;
  case 64: case 123: case 155: return P::A8;
  case 83: return P::RGB32f;
  case 86: return P::RGBA16f;
  case 88: return P::RGBA16U;
  case 94: return P::RGB10A2;
  case 98: case 145: return P::SRGB888A8;
  default: return P::Unknown;
  }
}

// --- Levels inside the file bytes -------------------------------------------------------

bool Image::AppendLevelsFromFile(uint64_t dataStart, uint32_t width, uint32_t height, uint64_t mipCount,
                                 const char* who)
{
  const uint64_t fileSize = pixels.size();
  uint64_t w = width ? width : 1, h = height ? height : 1;
  if (!SidesInRange(w, h)) {
    KE_LOG_ERROR("Image::{}: image size {} x {} out of range (1..{} per side)", who, width, height, kMaxSide);
    return false;
  }
  if (mipCount > kMaxLevels) {
    KE_LOG_ERROR("Image::{}: {} mip levels (at most {})", who, mipCount, kMaxLevels);
    return false;
  }
  const uint64_t faces = isCubemap ? 6 : 1;
  std::vector<Level> found;
  uint64_t chain = 0; // one face's whole chain
  for (uint64_t i = 0; i < mipCount; ++i) {
    const uint64_t size = ImagePlaneBytes(format, w, h);
    found.push_back({uint32_t(w), uint32_t(h), 1, nullptr, uint32_t(size)});
    chain += size;
    w = std::max<uint64_t>(w >> 1, 1);
    h = std::max<uint64_t>(h >> 1, 1);
  }
  if (dataStart > fileSize || chain * faces > fileSize - dataStart || chain * faces > kMaxLoadBytes) {
    KE_LOG_ERROR("Image::{}: the levels need {} bytes after byte {}, the file holds {}", who, chain * faces, dataStart,
                 fileSize);
    return false;
  }
  if (faces == 1) {
    uint64_t offset = dataStart;
    for (Level& level : found) {
      level.data = pixels.data() + offset;
      offset += level.size;
    }
  } else if (found.size() == 1) {
    found[0].data = pixels.data() + dataStart;
    found[0].size *= 6;
  } else {
    // The file stores each face's chain in turn; a level keeps its six faces together.
    PixelBuffer regrouped;
    regrouped.assign(fileSize, 0);
    uint64_t at = 0, inChain = 0;
    for (Level& level : found) {
      uint8_t* first = regrouped.data() + at;
      for (uint64_t f = 0; f < 6; ++f) {
        std::memcpy(regrouped.data() + at, pixels.data() + dataStart + f * chain + inChain, level.size);
        at += level.size;
      }
      inChain += level.size;
      level.data = first;
      level.size *= 6;
    }
    pixels = std::move(regrouped);
  }
  levels = std::move(found);
  return true;
}

bool Image::LoadDDSFromMemory()
{
  const uint8_t* h = pixels.data();
  const uint64_t n = pixels.size();
  if (n < 128) {
    KE_LOG_ERROR("Image::LoadDDSFromMemory: {} bytes are too few for a DDS header", n);
    Clear();
    return false;
  }
  const bool dx10 = (U32(h + 80) & 0x4) && U32(h + 84) == FourCC('D', 'X', '1', '0');
  if (dx10 && n < 148) {
    KE_LOG_ERROR("Image::LoadDDSFromMemory: {} bytes are too few for the extended DDS header", n);
    Clear();
    return false;
  }
  format = PixelFormatFromDDSHeader(h, n);
  if (format == PixelFormat::Unknown) {
    KE_LOG_ERROR("Unsupported pixel format in DDS file");
    Clear();
    return false;
  }
  // A count of 0 with the count flag set is one level, as without the flag.
  const uint32_t count = U32(h + 28);
  const uint64_t mips = (U32(h + 8) & 0x20000) && count != 0 ? count : 1;
  isCubemap = (U32(h + 108) & 0x8) && (U32(h + 112) & 0xFE00) == 0xFE00;
  if (!AppendLevelsFromFile(dx10 ? 148 : 128, U32(h + 16), U32(h + 12), mips, "LoadDDSFromMemory")) {
    Clear();
    return false;
  }
  return true;
}

bool Image::LoadPVRFromMemory(bool isVersion3)
{
  const uint8_t* h = pixels.data();
  const uint64_t n = pixels.size();
  if (n < 52) {
    KE_LOG_ERROR("Image::LoadPVRFromMemory: {} bytes are too few for a PVR header", n);
    Clear();
    return false;
  }
  isCubemap = false;
  uint64_t dataStart = 52, mips = 1;
  uint32_t width = 0, height = 0;
  if (isVersion3) {
    format = PixelFormatFromPVR3Header(h);
    if (format == PixelFormat::Unknown) {
      KE_LOG_ERROR("Unsupported pixel format in PVR3 file");
      Clear();
      return false;
    }
    height = U32(h + 24);
    width = U32(h + 28);
    // A count of 0 would leave a valid format with no levels: it reads as one level.
    mips = std::max<uint32_t>(U32(h + 44), 1);
    dataStart = 52 + uint64_t(U32(h + 48));
  } else {
    format = PixelFormatFromPVRHeader(h);
    if (format == PixelFormat::Unknown) {
      KE_LOG_ERROR("Unsupported pixel format in PVR file");
      Clear();
      return false;
    }
    height = U32(h + 4);
    width = U32(h + 8);
    if (U32(h + 16) & 0x100) mips = uint64_t(U32(h + 12)) + 1;
  }
  if (!AppendLevelsFromFile(dataStart, width, height, mips, "LoadPVRFromMemory")) {
    Clear();
    return false;
  }
  return true;
}

// --- Decoded pixels -----------------------------------------------------------------

bool Image::AdoptDecodedPixels(uint32_t width, uint32_t height, uint32_t channels, uint32_t bytesPerChannel,
                               void* decoded, PixelBuffer::Release release)
{
  const uint64_t bytes = uint64_t(width) * height * channels * bytesPerChannel;
  if (!SidesInRange(width, height) || bytes > kMaxLoadBytes) {
    KE_LOG_ERROR("Image::AdoptDecodedPixels: {} x {} x {} x {} bytes are beyond the image limits", width, height,
                 channels, bytesPerChannel);
    release(decoded);
    return false;
  }
  pixels.Adopt(decoded, bytes, release);
  format = FormatOfChannels(channels, bytesPerChannel);
  levels.push_back({width, height, 1, pixels.data(), uint32_t(bytes)});
  return true;
}

bool Image::LoadFromMemory(const void* data, uint32_t byteCount, uint32_t desiredChannels)
{
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (desiredChannels != 1 && desiredChannels != 3 && desiredChannels != 4) desiredChannels = 0;
  if (!bytes || byteCount == 0 || byteCount > INT_MAX) {
    KE_LOG_ERROR("Image::LoadFromMemory: no image in {} bytes", byteCount);
    return false;
  }
  // The decoders write the pixel buffer and its level list: the content is replaced, and
  // data inside our own buffer is copied out before it goes.
  std::vector<uint8_t> own;
  const std::less<const uint8_t*> before;
  if (!pixels.empty() && !before(bytes, pixels.data()) && before(bytes, pixels.data() + pixels.size())) {
    own.assign(bytes, bytes + std::min<uint64_t>(byteCount, pixels.data() + pixels.size() - bytes));
    bytes = own.data();
    byteCount = uint32_t(own.size());
  }
  Clear();
  if (IsWebP(bytes, byteCount)) return LoadWebPFromMemory(bytes, byteCount, desiredChannels);

  if (!StbStructureSound("LoadFromMemory", bytes, byteCount)) return false;
  const int len = int(byteCount);
  const bool hdr = stbi_is_hdr_from_memory(bytes, len) != 0;
  const bool wide = !hdr && stbi_is_16_bit_from_memory(bytes, len) != 0;
  const uint32_t bytesPerChannel = hdr ? 4 : wide ? 2 : 1;
  int w = 0, h = 0, stored = 0;
  // Refuse what the header says before the decoder reserves it; what has no header the
  // information query reads is not decoded either.
  void* decoded = nullptr;
  PixelBuffer::Release release = &stbi_image_free;
  if (stbi_info_from_memory(bytes, len, &w, &h, &stored)) {
    const uint64_t channels = std::max<uint64_t>(desiredChannels, uint64_t(std::max(stored, 1)));
    const uint64_t total = uint64_t(w) * uint64_t(h) * channels * bytesPerChannel;
    if (!SidesInRange(uint64_t(w), uint64_t(h)) || total > kMaxLoadBytes) {
      KE_LOG_ERROR("Image::LoadFromMemory: image size {} x {} out of range (1..{} per side, {} bytes)", w, h,
                   kMaxSide, kMaxLoadBytes);
      return false;
    }
    if (!StbSizeAllowed("LoadFromMemory", bytes, byteCount, uint64_t(w), uint64_t(h), total, bytesPerChannel))
      return false;
    // Bottom row first. The thread's own setting, so loads on several threads never
    // write one shared flag; put back afterwards for the thread's other stb callers.
    const FlipOnLoadScope flip;
    const int want = int(desiredChannels);
    if (hdr) decoded = stbi_loadf_from_memory(bytes, len, &w, &h, &stored, want);
    else if (wide) decoded = Load16(bytes, len, w, h, stored, want, release);
    else decoded = stbi_load_from_memory(bytes, len, &w, &h, &stored, want);
  }
  if (decoded) {
    const uint32_t channels = desiredChannels ? desiredChannels : uint32_t(stored);
    return AdoptDecodedPixels(uint32_t(w), uint32_t(h), channels, bytesPerChannel, decoded, release);
  }
  const char* name = nullptr;
  if (byteCount >= 4 && bytes[0] == 0x76 && bytes[1] == 0x2F && bytes[2] == 0x31 && bytes[3] == 0x01) name = "OpenEXR";
  else if (byteCount >= 12 && bytes[0] == 0xAB && std::memcmp(bytes + 1, "KTX ", 4) == 0)
    name = bytes[5] == 0x32 ? "KTX2" : "KTX";
  else if (byteCount >= 4 && std::memcmp(bytes, "DDS ", 4) == 0) name = "DDS";
  if (name) {
    KE_LOG_WARN("{} image skipped: this format is not supported by the built-in image loader (stb_image). Convert "
                "the texture to PNG/JPG/HDR, or route it through KmImportEXR for .exr.",
                name);
  } else {
    const char* reason = stbi_failure_reason();
    KE_LOG_ERROR("Failed to load image from memory due to: {}", reason ? reason : "");
  }
  return false;
}

bool Image::ReadInfoFromMemory(const void* data, int32_t byteCount, Vec2ui& size, PixelFormat& format)
{
  size = Vec2ui(0, 0);
  format = PixelFormat::Unknown;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!bytes || byteCount <= 0) return false;
  if (IsWebP(bytes, uint64_t(byteCount))) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, size_t(byteCount), &features) != VP8_STATUS_OK) return false;
    size = Vec2ui(uint32_t(features.width), uint32_t(features.height));
    format = features.has_alpha ? PixelFormat::RGBA8888 : PixelFormat::RGB888;
    return true;
  }
  if (!StbStructureSound("ReadInfoFromMemory", bytes, uint64_t(byteCount))) return false;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, byteCount, &w, &h, &channels)) return false;
  const uint32_t bpc = stbi_is_hdr_from_memory(bytes, byteCount) ? 4 : stbi_is_16_bit_from_memory(bytes, byteCount) ? 2 : 1;
  const PixelFormat f = FormatOfChannels(uint32_t(channels), bpc);
  if (f == PixelFormat::Unknown) return false;
  size = Vec2ui(uint32_t(w), uint32_t(h));
  format = f;
  return true;
}

// --- WebP ---------------------------------------------------------------------------

bool Image::LoadWebPFromMemory(const void* data, uint32_t byteCount, uint32_t desiredChannels)
{
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    KE_LOG_ERROR("Failed to load WebP image: libwebp header/library ABI mismatch");
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (WebPGetFeatures(bytes, byteCount, &config.input) != VP8_STATUS_OK) {
    KE_LOG_ERROR("Failed to load WebP image: corrupt or truncated header");
    return false;
  }
  const uint32_t w = uint32_t(config.input.width), h = uint32_t(config.input.height);
  const bool alpha = desiredChannels == 4 || (desiredChannels == 0 && config.input.has_alpha);
  const uint32_t channels = alpha ? 4 : 3;
  if (!SidesInRange(w, h) || uint64_t(w) * h * channels > kMaxLoadBytes) {
    KE_LOG_ERROR("Image::LoadWebPFromMemory: image size {} x {} out of range", w, h);
    return false;
  }
  if (!RatioAllowed("LoadWebPFromMemory", "WebP", w, h, uint64_t(w) * h * channels, byteCount, kWebPPerByte))
    return false;
  PixelBuffer decoded;
  decoded.resize(uint64_t(w) * h * channels);
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = decoded.data();
  config.output.u.RGBA.stride = int(w * channels);
  config.output.u.RGBA.size = decoded.size();
  config.options.flip = 1; // bottom row first
  const VP8StatusCode status = WebPDecode(bytes, byteCount, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    KE_LOG_ERROR("Failed to load WebP image: libwebp status {}", int(status));
    return false;
  }
  if (desiredChannels == 1) {
    pixels.resize(uint64_t(w) * h);
    for (uint64_t i = 0; i < pixels.size(); ++i) {
      const uint8_t* p = decoded.data() + i * 3;
      pixels[i] = uint8_t((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    }
    format = PixelFormat::A8;
  } else {
    pixels = std::move(decoded);
    format = alpha ? PixelFormat::RGBA8888 : PixelFormat::RGB888;
  }
  levels.push_back({w, h, 1, pixels.data(), uint32_t(pixels.size())});
  return true;
}

// --- TIFF -----------------------------------------------------------------------------

namespace {

// libtiff's reader state with where our rows go: the put routines get the reader state
// and find the rest behind it.
struct TiffRead
{
  TIFFRGBAImage img;
  uint8_t* base;
  uint32_t width;
  uint32_t height;
  uint32_t bits;
  uint32_t bytesPerPixel;
};

// The destination of image row y at column x, for the real bytes per pixel (libtiff
// computes its pointer for 4); null outside the image.
uint8_t* TiffRow(TiffRead& t, uint32_t x, uint64_t y, uint32_t w)
{
  if (y >= t.height || uint64_t(x) + w > t.width) return nullptr;
  return t.base + (y * t.width + x) * t.bytesPerPixel;
}

void TiffPutCopy(TIFFRGBAImage* img, uint32_t*, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t fromskew,
                 int32_t, unsigned char* pp)
{
  auto& t = *reinterpret_cast<TiffRead*>(img);
  const uint64_t rowBytes = uint64_t(w) * t.bytesPerPixel;
  const int64_t step = (int64_t(w) + fromskew) * t.bytesPerPixel;
  for (uint32_t r = 0; r < h; ++r, pp += step)
    if (uint8_t* d = TiffRow(t, x, uint64_t(y) + r, w)) std::memcpy(d, pp, rowBytes);
}

void TiffPutCopySeparate(TIFFRGBAImage* img, uint32_t*, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                         int32_t fromskew, int32_t, unsigned char* r, unsigned char*, unsigned char*, unsigned char*)
{
  auto& t = *reinterpret_cast<TiffRead*>(img);
  const uint64_t rowBytes = uint64_t(w) * t.bytesPerPixel;
  const int64_t step = (int64_t(w) + fromskew) * t.bytesPerPixel;
  for (uint32_t row = 0; row < h; ++row, r += step)
    if (uint8_t* d = TiffRow(t, x, uint64_t(y) + row, w))
      for (uint64_t i = 0; i < rowBytes; ++i) d[i] = r[i];
}

// 1, 2 and 4 bits per pixel, most significant first, scaled to a byte. The photometric
// interpretation is not applied.
void TiffPutExpand(TIFFRGBAImage* img, uint32_t*, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t fromskew,
                   int32_t, unsigned char* pp)
{
  auto& t = *reinterpret_cast<TiffRead*>(img);
  const uint32_t bits = t.bits, perByte = 8 / bits, mask = (1u << bits) - 1;
  const int64_t step = (int64_t(w) * bits + 7) / 8 + int64_t(fromskew) * bits / 8;
  for (uint32_t r = 0; r < h; ++r, pp += step) {
    uint8_t* d = TiffRow(t, x, uint64_t(y) + r, w);
    if (!d) continue;
    for (uint32_t i = 0; i < w; ++i) {
      const uint32_t shift = (perByte - 1 - i % perByte) * bits;
      d[i] = uint8_t(((pp[i / perByte] >> shift) & mask) * 255 / mask);
    }
  }
}

} // namespace

bool Image::LoadTiffFromFile(const FilePath& path)
{
  const std::string utf8 = path.ToString();
  TIFF* tif = TIFFOpen(utf8.c_str(), "r");
  if (!tif) {
    Clear();
    return false;
  }
  TiffRead t{};
  char message[1024] = {};
  if (!TIFFRGBAImageBegin(&t.img, tif, 0, message)) {
    KE_LOG_WARN("Failed to load tiff image from '{}': {}", utf8, message);
    Clear();
    TIFFClose(tif);
    return false;
  }
  auto fail = [&](const char* text) {
    if (text) KE_LOG_ERROR("Failed to load tiff from '{}': {}", utf8, text);
    TIFFRGBAImageEnd(&t.img);
    Clear();
    TIFFClose(tif);
    return false;
  };
  const uint32_t w = t.img.width, h = t.img.height;
  const uint32_t spp = t.img.samplesperpixel, bits = t.img.bitspersample;
  PixelFormat f = PixelFormat::RGBA8888;
  uint32_t bpp = 4;
  if (spp == 1) {
    if (bits == 1 || bits == 2 || bits == 4 || bits == 8) f = PixelFormat::UInt8;
    else if (bits == 16) f = PixelFormat::UInt16;
    else if (bits == 32) f = PixelFormat::UInt32;
    else return fail("Unsupported bits per sample");
    if (bits < 8) {
      if (!t.img.isContig) return fail("Unsupported format");
      t.img.put.contig = &TiffPutExpand;
    } else if (t.img.isContig) {
      t.img.put.contig = &TiffPutCopy;
    } else {
      t.img.put.separate = &TiffPutCopySeparate;
    }
    bpp = std::max<uint32_t>(bits * spp / 8, 1);
  }
  t.img.req_orientation = 0; // rows in the file's order
  const uint64_t bytes = uint64_t(w) * h * bpp;
  if (!SidesInRange(w, h) || bytes > kMaxLoadBytes) {
    KE_LOG_ERROR("Image::LoadTiffFromFile: image size {} x {} of '{}' out of range", w, h, utf8);
    return fail(nullptr);
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const uint64_t fileBytes = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
  const bool fits =
      compression == COMPRESSION_NONE
          ? FileHoldsPixels("LoadTiffFromFile", "TIFF", w, h, (uint64_t(w) * spp * bits + 7) / 8 * h, fileBytes)
          : RatioAllowed("LoadTiffFromFile", "TIFF (compressed)", w, h, bytes, fileBytes, kTiffPerByte);
  if (!fits) return fail(nullptr);
  pixels.assign(bytes, 0);
  t.base = pixels.data();
  t.width = w;
  t.height = h;
  t.bits = bits;
  t.bytesPerPixel = bpp;
  // libtiff writes 32-bit texels only through its own put routines (more than one sample).
  if (!TIFFRGBAImageGet(&t.img, reinterpret_cast<uint32_t*>(pixels.data()), w, h)) {
    TIFFRGBAImageEnd(&t.img);
    Clear();
    KE_LOG_ERROR("Failed to load tiff from '{}': TIFFRGBAImageGet failed.", utf8);
    TIFFClose(tif);
    return false;
  }
  TIFFRGBAImageEnd(&t.img);
  format = f;
  levels.push_back({w, h, 1, pixels.data(), uint32_t(bytes)});
  TIFFClose(tif);
  return true;
}

// --- Files ----------------------------------------------------------------------------

bool Image::LoadTgaFromMemory()
{
  PixelBuffer file = std::move(pixels);
  // Only headers that no other signature has come here; the walks are the decoder's
  // guard all the same, should that rule change.
  if (!StbStructureSound("LoadTgaFromMemory", file.data(), file.size())) return false;
  const FlipOnLoadScope flip;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(file.data(), int(file.size()), &w, &h, &channels) ||
      !SidesInRange(uint64_t(w), uint64_t(h)) || uint64_t(w) * uint64_t(h) * 4 > kMaxLoadBytes)
    return false;
  if (!StbSizeAllowed("LoadTgaFromMemory", file.data(), file.size(), uint64_t(w), uint64_t(h),
                      uint64_t(w) * uint64_t(h) * uint64_t(std::max(channels, 1)), 1))
    return false;
  stbi_uc* decoded = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &channels, 0);
  if (!decoded) return false;
  return AdoptDecodedPixels(uint32_t(w), uint32_t(h), uint32_t(channels), 1, decoded, &stbi_image_free);
}

bool Image::LoadFromFile(const FilePath& path)
{
  Clear();
  const std::string utf8 = path.ToString();
  FileStream file(path);
  if (!file.IsOpen()) {
    KE_LOG_ERROR("Image file '{}' cannot be loaded, failed to open file.", utf8);
    return false;
  }
  const int64_t size = file.GetSize();
  if (size <= 0 || uint64_t(size) > kMaxBytes) {
    KE_LOG_WARN("Image file '{}' of size {} bytes cannot be loaded, invalid data or locked", utf8, size);
    return false;
  }
  pixels.resize(uint64_t(size));
  if (!file.Read(pixels.data(), pixels.size())) {
    KE_LOG_WARN("Image file '{}' of size {} bytes cannot be loaded, invalid data or locked", utf8, size);
    Clear();
    return false;
  }
  file.Close();
  switch (DetectContainerFormat(pixels.data(), pixels.size())) {
  case ContainerKind::DDS: return LoadDDSFromMemory();
  case ContainerKind::PVR3: return LoadPVRFromMemory(true);
  case ContainerKind::TIFF: Clear(); return LoadTiffFromFile(path);
  case ContainerKind::PVR2: return LoadPVRFromMemory(false);
  case ContainerKind::Other: break;
  }
  if (path.GetExtensionLower() == ".tga" && LooksLikeTga(pixels.data(), pixels.size())) {
    if (LoadTgaFromMemory()) return true;
    Clear();
    return false;
  }
  // The decoder writes the pixel buffer, so the file bytes move out of it first.
  PixelBuffer bytes = std::move(pixels);
  Clear();
  return LoadFromMemory(bytes.data(), uint32_t(bytes.size()), 0);
}

} // namespace ke
