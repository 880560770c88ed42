// The text labels' drawing: a segment font laid out facing the camera, uploaded as a line
// list in the debug lines' layout and drawn with the labels' material, over the scene.
#include "DebugObject.h"
#include "PostprocessEffect.h"

#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"

#include <algorithm>
#include <cmath>

namespace ke::studio {

namespace {

// Segments of a cell one wide and two high: outer ones, the middle halves, the centre
// verticals, the four diagonals and two dots.
struct Segment
{
  char key;
  float x0, y0, x1, y1;
};
constexpr Segment kSegments[] = {
  {'A', 0, 2, 1, 2},   {'B', 1, 2, 1, 1},     {'C', 1, 1, 1, 0},     {'D', 0, 0, 1, 0},
  {'E', 0, 0, 0, 1},   {'F', 0, 1, 0, 2},     {'G', 0, 1, 1, 1},     {'g', 0, 1, 0.5f, 1},
  {'h', 0.5f, 1, 1, 1}, {'I', 0.5f, 2, 0.5f, 1}, {'L', 0.5f, 1, 0.5f, 0}, {'H', 0, 2, 0.5f, 1},
  {'J', 1, 2, 0.5f, 1}, {'K', 0.5f, 1, 0, 0},   {'M', 0.5f, 1, 1, 0},   {'p', 0.4f, 0, 0.6f, 0.2f},
  {'q', 0.4f, 1.4f, 0.6f, 1.6f},
};

// The segment keys of each character.
const char* GlyphKeys(char c)
{
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  switch (c) {
    case ' ': return "";
    case '0': return "ABCDEFJK";
    case '1': return "BCJ";
    case '2': return "ABGED";
    case '3': return "ABCDh";
    case '4': return "FGBC";
    case '5': return "AFGCD";
    case '6': return "AFEDCG";
    case '7': return "ABC";
    case '8': return "ABCDEFG";
    case '9': return "ABCDFG";
    case 'A': return "ABCEFG";
    case 'B': return "ABCDILh";
    case 'C': return "ADEF";
    case 'D': return "ABCDIL";
    case 'E': return "ADEFg";
    case 'F': return "AEFg";
    case 'G': return "ACDEFh";
    case 'H': return "BCEFG";
    case 'I': return "ADIL";
    case 'J': return "BCDE";
    case 'K': return "EFgJM";
    case 'L': return "DEF";
    case 'M': return "BCEFHJ";
    case 'N': return "BCEFHM";
    case 'O': return "ABCDEF";
    case 'P': return "ABEFG";
    case 'Q': return "ABCDEFM";
    case 'R': return "ABEFGM";
    case 'S': return "AFGCD";
    case 'T': return "AIL";
    case 'U': return "BCDEF";
    case 'V': return "EFKJ";
    case 'W': return "BCEFKM";
    case 'X': return "HJKM";
    case 'Y': return "HJL";
    case 'Z': return "AJKD";
    case '-': return "G";
    case '+': return "GIL";
    case '=': return "GD";
    case '_': return "D";
    case '.': return "p";
    case ',': return "K";
    case ':': return "pq";
    case ';': return "Kq";
    case '/': return "JK";
    case '\\': return "HM";
    case '(': case '<': return "JM";
    case ')': case '>': return "HK";
    case '[': return "ADEF";
    case ']': return "ABCD";
    case '|': return "IL";
    case '\'': return "I";
    case '"': return "IF";
    case '*': return "GHIJKLM";
    case '!': return "Ip";
    case '?': return "ABhLp";
    case '#': return "GDIL";
    case '%': return "JKFC";
    default: return "ABCDEF";
  }
}

const std::vector<render::VertexStreamLayoutEntry>& StrokeLayout()
{
  static const std::vector<render::VertexStreamLayoutEntry> layout{
      {uint32_t(render::GfxVertexComponent::Position0), uint32_t(render::GfxVertexComponentFormat::FloatVec3), 0, 0},
      {uint32_t(render::GfxVertexComponent::Color0), uint32_t(render::GfxVertexComponentFormat::UInt8Vec4), 12, 1}};
  return layout;
}

} // namespace

// Not the lines material: since that one tests depth (for a script's boxes in front of the
// sky), labels drawn with it went behind the terrain and lost their lower half on a surface.
TextLabelList::TextLabelList() : TextLabelObject("TextLabelList", render::GetMaterialAsset(kLabelsMaterialId)) {}

TextLabelList::~TextLabelList() = default;

std::vector<std::array<float, 4>> TextLabelList::GlyphStrokes(char c)
{
  std::vector<std::array<float, 4>> out;
  for (const char* k = GlyphKeys(c); *k; ++k)
    for (const Segment& s : kSegments)
      if (s.key == *k) out.push_back({s.x0, s.y0, s.x1, s.y1});
  return out;
}

void TextLabelList::BuildStrokes(const ViewRecord& view)
{
  mVertices.clear();
  const TMatrix4<float>& eye = view.eye;
  // Metres per metre of distance that make kHeightPixels on screen: the projection's y
  // scale is 1 / tan(half the vertical field of view).
  const float py = view.projPersp.row[1].y;
  const float heightPerMetre = view.viewportHeight > 0 && py > 0.0f
                                   ? kHeightPixels * 2.0f / (py * float(view.viewportHeight))
                                   : kHeightPerMetre;
  auto row = [&eye](int r) { return TVector3<float>{eye.row[r].x, eye.row[r].y, eye.row[r].z}; };
  const TVector3<float> right = row(0), up = row(1), camera = row(3);
  for (const auto& [id, label] : mLabels) {
    const TVector3<float> at{label.position[0], label.position[1], label.position[2]};
    const float distance = std::max(0.1f, (at - camera).Length());
    // A character cell is half as wide as high, with a quarter of its width as spacing.
    const float unit = distance * heightPerMetre * 0.5f, advance = 1.25f;
    LinesObject::Vertex v{};
    for (int i = 0; i < 4; ++i) v.colour[i] = uint8_t(label.colour >> (8 * i));
    // Centred on the label's position.
    const float width = advance * float(label.text.size()) - 0.25f;
    float x = -width / 2;
    for (char c : label.text) {
      for (const auto& s : GlyphStrokes(c)) {
        for (int end = 0; end < 2; ++end) {
          const TVector3<float> p = at + right * ((x + s[2 * end]) * unit) + up * ((s[2 * end + 1] - 1.0f) * unit);
          v.position[0] = p.x, v.position[1] = p.y, v.position[2] = p.z;
          mVertices.push_back(v);
        }
      }
      x += advance;
    }
  }
}

bool TextLabelList::Render()
{
  if (!enabled || mLabels.empty()) return true;
  render::PreRender& pre = render::PreRender::Get();
  if (pre.drawsSuppressed) return true;
  BuildStrokes(CurrentViewRecord());
  if (mVertices.empty()) return true;
  const uint64_t bytes = mVertices.size() * sizeof(LinesObject::Vertex);
  if (bytes > mBufferBytes) {
    const uint64_t size = std::max<uint64_t>(bytes * 2, 4096);
    auto buffer = std::make_unique<render::VertexBuffer>("labels");
    buffer->topology = uint32_t(render::PrimitiveTopology::Lines);
    if (buffer->AddDataStream(size, sizeof(LinesObject::Vertex), 0, false, false, StrokeLayout(), nullptr) != 0)
      return true; // reported by the front end; the labels stay
    mBuffer = std::move(buffer);
    mBufferBytes = size;
  }
  if (!mBuffer->UpdateStreamRaw(0, 0, mVertices.data(), bytes, true)) return true;
  changed = false;
  return SceneRenderObject::Render();
}

render::VertexBuffer* TextLabelList::GetVertexBuffer() { return mVertices.empty() ? nullptr : mBuffer.get(); }

uint32_t TextLabelList::FillDrawArgs(const render::VertexBuffer&, render::DrawRange& range)
{
  range.count = uint32_t(mVertices.size());
  return range.count;
}

uint64_t TextLabelList::GetSizeInBytes() const
{
  uint64_t bytes = sizeof(TextLabelList) + name.capacity() + mVertices.capacity() * sizeof(LinesObject::Vertex);
  for (const auto& [id, label] : mLabels) bytes += sizeof(TextLabel) + label.text.capacity();
  if (mBuffer) bytes += mBuffer->GetSizeInBytes();
  return bytes;
}

} // namespace ke::studio
