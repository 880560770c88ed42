/*
 * Keeps a growing list of coloured debug lines with lifetimes and draws them in one call. Adding,
 * ageing and drawing work on the same arrays under one mutex; methods ending in Locked expect the
 * caller to hold it. Changes only raise mUploadCount, and the next Render sends the live vertices
 * to the vertex buffer before drawing. The shape functions at the end break boxes, spheres and
 * capsules into AddLine calls, so they take voxel coordinates, while AddLineMetres and AddGrid
 * take metres.
 */
#include "LinesObject.h"

#include "Core/Script/FrameTime.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ke::studio {

namespace {

// One metre is 8192 voxel units, so 4096 becomes 0.5. Being a power of two, the factor scales
// floats without rounding in the normal range.
constexpr float kInvVoxel = 1.0f / 8192.0f;

std::atomic<bool> gApplicationHidden{false};
// The previous time of ExpireLines, shared by every lines object; negative until the first call.
std::atomic<double> gPreviousExpiry{-1.0};

// Truncates, so 0.5 gives 127. Expects 0..1, as nothing is clamped: 1.1 would give 280, which
// wraps to 24.
uint8_t ColourByte(float c) { return uint8_t(int32_t(c * 255.0f)); }

void SetVertex(LinesObject::Vertex& v, const float p[3], const float colour[4])
{
  for (int i = 0; i < 3; ++i) v.position[i] = p[i];
  for (int i = 0; i < 4; ++i) v.colour[i] = ColourByte(colour[i]);
}

const std::vector<render::VertexStreamLayoutEntry>& LineLayout()
{
  // The colour starts at byte 12, after three 4-byte floats. These offsets have to follow any
  // change to Vertex.
  static const std::vector<render::VertexStreamLayoutEntry> layout{
      {uint32_t(render::GfxVertexComponent::Position0), uint32_t(render::GfxVertexComponentFormat::FloatVec3), 0, 0},
      {uint32_t(render::GfxVertexComponent::Color0), uint32_t(render::GfxVertexComponentFormat::UInt8Vec4), 12, 1}};
  return layout;
}

} // namespace

LinesObject::LinesObject(int32_t capacity)
    : SceneRenderObject("LinesObject", render::GetMaterialAsset(kMaterialId)), mVertexBuffer("lines")
{
  // At least one line, because growth doubles the capacity and doubling 0 would stay at 0.
  const int32_t lines = std::max(capacity, 1);
  mLifetimes.assign(size_t(lines), 0);
  mVertices.assign(size_t(lines) * 2, Vertex{});
  mVertexBuffer.topology = uint32_t(render::PrimitiveTopology::Lines);
  mLineCapacity = lines;
}

LinesObject::~LinesObject() = default;

void LinesObject::SetApplicationHidden(bool hidden) { gApplicationHidden = hidden; }
bool LinesObject::IsApplicationHidden() { return gApplicationHidden; }

// Line i owns lifetime i and vertices 2i and 2i + 1, so both arrays grow together. One doubling is
// enough since one line is added at a time: a fifth line at capacity 4 makes room for 8 lines and
// 16 vertices.
void LinesObject::AddLineMetresLocked(const Vertex& a, const Vertex& b, uint32_t lifetime)
{
  if (mLineCount >= mLineCapacity) {
    mLineCapacity *= 2;
    mLifetimes.resize(size_t(mLineCapacity), 0);
    mVertices.resize(size_t(mLineCapacity) * 2, Vertex{});
  }
  mLifetimes[size_t(mLineCount)] = lifetime;
  mVertices[size_t(mLineCount) * 2] = a;
  mVertices[size_t(mLineCount) * 2 + 1] = b;
  ++mLineCount;
  mUploadCount = std::max(mUploadCount, mLineCount);
}

void LinesObject::AddLineMetres(const float a[3], const float b[3], const float colourA[4], const float colourB[4],
                                uint32_t lifetime)
{
  // The vertices are made before the lock: threads drawing lines wait only for the store.
  Vertex va, vb;
  SetVertex(va, a, colourA);
  SetVertex(vb, b, colourB);
  std::lock_guard<std::mutex> lock(mMutex);
  AddLineMetresLocked(va, vb, lifetime);
}

void LinesObject::AddLine(const float a[3], const float b[3], const float colourA[4], const float colourB[4],
                          uint32_t lifetime)
{
  const float am[3] = {a[0] * kInvVoxel, a[1] * kInvVoxel, a[2] * kInvVoxel};
  const float bm[3] = {b[0] * kInvVoxel, b[1] * kInvVoxel, b[2] * kInvVoxel};
  // The qualified name calls this class's own version, so an override in a derived class is not
  // reached from here.
  LinesObject::AddLineMetres(am, bm, colourA, colourB, lifetime);
}

// Draws on the plane y = 0 and ignores the first argument. Both ends are included: 4 cells with a
// half size of 10 put lines at -10, -5, 0, 5 and 10 in each direction, ten in all. With a
// fractional count the last line stops short of the far edge.
void LinesObject::AddGrid(float, float halfSize, float cells, const float colour[4], uint32_t lifetime)
{
  // A zero count would divide zero by zero; not-a-number counts fail the test too.
  if (!(cells > 0.0f)) return;
  const float s = halfSize, half = cells / 2.0f;
  for (int64_t i = 0; float(i) <= cells; ++i) {
    const float t = ((float(i) - half) / half) * s;
    const float a[3] = {t, 0.0f, -s}, b[3] = {t, 0.0f, s};
    const float c[3] = {-s, 0.0f, t}, d[3] = {s, 0.0f, t};
    AddLineMetres(a, b, colour, colour, lifetime);
    AddLineMetres(c, d, colour, colour, lifetime);
  }
}

// The caller holds mMutex. Lifetimes are the milliseconds left, so a line added with 0 goes at the
// next expiry. Removal moves the last line into the gap, which changes the order. With 10, 50 and
// 30 left and 30 elapsed, the 30 moves to the front and expires too, then the 50 moves there and
// 20 remain.
void LinesObject::ExpireLinesBy(uint32_t elapsed)
{
  // Unsigned: a lifetime above 2^31 ms is long, not already expired.
  int32_t i = 0;
  while (i < mLineCount) {
    if (mLifetimes[size_t(i)] <= elapsed) {
      const int32_t last = mLineCount - 1;
      if (i != last) {
        mVertices[size_t(i) * 2] = mVertices[size_t(last) * 2];
        mVertices[size_t(i) * 2 + 1] = mVertices[size_t(last) * 2 + 1];
        mLifetimes[size_t(i)] = mLifetimes[size_t(last)];
      }
      // Taken before the count drops, so it is at least 1 and the next Render that has lines
      // uploads the moved vertices.
      mUploadCount = std::max(mUploadCount, mLineCount);
      --mLineCount;
    } else {
      // The index moves on only past a line that stays; after a removal the line moved into this
      // place still has to be tested.
      mLifetimes[size_t(i)] -= elapsed;
      ++i;
    }
  }
}

bool LinesObject::ExpireLines(int32_t view)
{
  std::lock_guard<std::mutex> lock(mMutex);
  // Lines age whether or not the view has a viewport (a server without views included),
  // so a caller's lines never pile up.
  const bool result = UseViewViewport(uint64_t(uint32_t(view)));
  const double now = GetAppTime();
  double previous = gPreviousExpiry.exchange(now);
  // The first call has nothing to measure from and counts as no time passed; a clock that went
  // back gives 0 as well.
  if (previous < 0.0) previous = now;
  const double ms = std::max(0.0, (now - previous) * 1000.0);
  // Capped because converting a double beyond the 32-bit range is undefined. Fractions are cut
  // off: 16.7 ms count as 16.
  ExpireLinesBy(ms >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ms));
  return result;
}

// Being hidden, disabled or empty returns true, since having nothing to draw is not a failure. The
// lock stays held while the base class draws, so no thread can change the lines between upload and
// draw.
bool LinesObject::Render()
{
  if (!enabled || gApplicationHidden) return true;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mLineCount == 0) return true;
  if (mVertexBuffer.dataStreams.empty() || mUploadCount != 0)
    if (!UploadLocked()) return true; // reported by the front end; the lines stay
  return SceneRenderObject::Render();
}

bool LinesObject::UploadLocked()
{
  // The stream is made on first use and sized for the whole capacity. If that fails, mUploadCount
  // is left as it was, so a later Render tries again.
  if (mVertexBuffer.dataStreams.empty()) {
    const uint64_t bytes = uint64_t(mLineCapacity) * 2 * sizeof(Vertex);
    if (mVertexBuffer.AddDataStream(bytes, sizeof(Vertex), 0, false, false, LineLayout(), nullptr) != 0) return false;
  }
  const uint64_t bytes = uint64_t(mLineCount) * 2 * sizeof(Vertex);
  // Only live lines are sent. A zero size arises through UploadVertices on an empty object and
  // counts as success.
  const bool ok = bytes == 0 || mVertexBuffer.UpdateStreamRaw(0, 0, mVertices.data(), bytes, true);
  mUploadCount = 0;
  return ok;
}

bool LinesObject::UploadVertices()
{
  std::lock_guard<std::mutex> lock(mMutex);
  return UploadLocked();
}

uint32_t LinesObject::FillDrawArgs(const render::VertexBuffer&, render::DrawRange& range)
{
  // Reads the count without locking, unlike GetLineCount: Render holds the mutex while the base
  // class draws, and a std::mutex cannot be locked twice by one thread.
  range.count = uint32_t(mLineCount) * 2;
  return range.count;
}

render::VertexBuffer* LinesObject::GetVertexBuffer() { return mLineCount != 0 ? &mVertexBuffer : nullptr; }

uint64_t LinesObject::GetSizeInBytes() const
{
  std::lock_guard<std::mutex> lock(mMutex);
  // Counts the allocated arrays, not the live lines: a capacity of 8 adds 4 * 8 + 16 * 16 = 288
  // bytes. The 16 is the vertex size and has to follow Vertex.
  return 424 + 4 * mLifetimes.size() + 16 * mVertices.size() + mVertexBuffer.GetSizeInBytes();
}

int32_t LinesObject::GetLineCount() const
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mLineCount;
}

int32_t LinesObject::GetLineCapacity() const
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mLineCapacity;
}

// An index is good only until the next expiry, which may move another line into it. The lifetime
// returned is what is left, and the outputs stay untouched on false.
bool LinesObject::GetLine(int32_t i, Vertex& a, Vertex& b, uint32_t& lifetime) const
{
  std::lock_guard<std::mutex> lock(mMutex);
  if (i < 0 || i >= mLineCount) return false;
  a = mVertices[size_t(i) * 2];
  b = mVertices[size_t(i) * 2 + 1];
  lifetime = mLifetimes[size_t(i)];
  return true;
}

// ---- shapes

void AddBox(LinesObject& lines, const float box[6], float, const float rgb[3], uint32_t lifetime)
{
  // Bit i of a corner number picks the maximum on axis i, so corner 5 is maximum x, minimum y,
  // maximum z. The two ends of each edge differ in one bit, which gives four edges per axis.
  static constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 4}, {1, 5},
                                        {2, 6}, {3, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}};
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  auto corner = [&](int k, float out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = ((k >> i) & 1) ? box[3 + i] : box[i];
  };
  for (const auto& e : kEdges) {
    float a[3], b[3];
    corner(e[0], a);
    corner(e[1], b);
    lines.AddLine(a, b, colour, colour, lifetime);
  }
}

void AddSphere(LinesObject& lines, const float sphere[4], const float colour[4], uint32_t lifetime, int32_t detail,
               bool firstHalf, bool secondHalf, const float* transform)
{
  // The poles lie on the x axis: the first half runs from the +x pole to ring half, the second
  // from there to the -x pole. A detail of 4 gives 8 steps between the poles, 16 around and the
  // equator at ring 4. With neither half chosen nothing is drawn.
  const int32_t n = detail + 4, m = 2 * detail + 8, half = n / 2;
  if (n <= 0 || m <= 0) return;
  const int32_t from = firstHalf ? 0 : half, to = secondHalf ? n : half;
  const double pi = 3.14159265358979323846;
  auto point = [&](int32_t i, int32_t j, float out[3]) {
    const double theta = double(i) * pi / double(n), phi = 2.0 * pi * double(j) / double(m);
    const float p[3] = {sphere[0] + sphere[3] * float(std::cos(theta)),
                        sphere[1] + sphere[3] * float(std::sin(theta) * std::cos(phi)),
                        sphere[2] + sphere[3] * float(std::sin(theta) * std::sin(phi))};
    if (!transform) {
      out[0] = p[0], out[1] = p[1], out[2] = p[2];
      return;
    }
    for (int k = 0; k < 3; ++k)
      out[k] = p[0] * transform[k] + p[1] * transform[4 + k] + p[2] * transform[8 + k] + transform[12 + k];
  };
  for (int32_t i = from; i < to; ++i)
    for (int32_t j = 0; j < m; ++j) {
      float a[3], b[3];
      point(i, j, a);
      // Ring 0 is the pole, where the points coincide, so it has no ring segments.
      if (i >= 1) {
        point(i, j + 1, b);
        lines.AddLine(a, b, colour, colour, lifetime);
      }
      point(i + 1, j, b);
      lines.AddLine(a, b, colour, colour, lifetime);
      // The loop draws the ring at the start of each step, so a first half on its own would lack
      // its closing rim.
      if (i == to - 1 && !secondHalf) {
        float c[3], d[3];
        point(i + 1, j, c);
        point(i + 1, j + 1, d);
        lines.AddLine(c, d, colour, colour, lifetime);
      }
    }
}

void AddCapsule(LinesObject& lines, const float a[3], const float direction[3], float length, float radius,
                const float colour[4], uint32_t lifetime, int32_t detail)
{
  auto normalise = [](float v[3]) {
    // The tiny term avoids dividing by zero. With a zero axis the frame becomes zero rather than
    // NaN, and the points all fall on a.
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + 1e-18f;
    for (int i = 0; i < 3; ++i) v[i] /= l;
  };
  auto cross = [](const float x[3], const float y[3], float out[3]) {
    out[0] = x[1] * y[2] - x[2] * y[1];
    out[1] = x[2] * y[0] - x[0] * y[2];
    out[2] = x[0] * y[1] - x[1] * y[0];
  };
  float axis[3], nrm[3];
  for (int i = 0; i < 3; ++i) axis[i] = direction[i] * length; // b - a
  const float axisLength = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  for (int i = 0; i < 3; ++i) nrm[i] = axis[i] / (axisLength + 1e-18f);
  // Helper that must not be parallel to the axis, or the cross product would vanish: y as a rule,
  // z once the axis is within about 11.5 degrees of y.
  const float h[3] = {0.0f, std::fabs(nrm[1]) >= 0.98f ? 0.0f : 1.0f, std::fabs(nrm[1]) >= 0.98f ? 1.0f : 0.0f};
  float u[3], v[3];
  cross(nrm, h, u);
  normalise(u);
  cross(u, nrm, v);
  normalise(v);
  // The same count around as in AddSphere, so for an even detail the side lines end on the cap
  // vertices.
  const int32_t c = 2 * detail + 8;
  const double pi = 3.14159265358979323846;
  for (int32_t j = 0; j < c; ++j) {
    const float phi = float(2.0 * pi * double(j) / double(c));
    float p[3], q[3];
    for (int i = 0; i < 3; ++i) {
      p[i] = a[i] + v[i] * (radius * std::sin(phi)) + u[i] * (radius * std::cos(phi));
      q[i] = p[i] + nrm[i] * axisLength;
    }
    lines.AddLine(p, q, colour, colour, lifetime);
  }
  // Laid out as AddSphere reads it, with the sphere's x axis along the capsule and the origin at
  // a. The start cap is therefore the -x half and the end cap, axisLength further along, the +x
  // half.
  const float transform[16] = {nrm[0], nrm[1], nrm[2], 0, v[0], v[1], v[2], 0, u[0], u[1], u[2], 0, a[0], a[1], a[2], 1};
  const float start[4] = {0.0f, 0.0f, 0.0f, radius}, end[4] = {axisLength, 0.0f, 0.0f, radius};
  AddSphere(lines, start, colour, lifetime, detail, false, true, transform);
  AddSphere(lines, end, colour, lifetime, detail, true, false, transform);
}

} // namespace ke::studio
