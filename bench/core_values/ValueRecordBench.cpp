// Saving and loading one record of mixed built-in values (numbers, text, vectors, colour,
// quaternion, matrix, id, asset link, range) through the variant and the type registry's
// handlers, against the peer: the same fields written and read by a hand-written typed
// serialiser of a plain struct, which knows every type at compile time. Both produce the
// same bytes; the ratio is the cost of dispatching through the registry.
#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Math/Color.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Vector.h"
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Registration is process-wide and runs once, however many benchmarks ask for it. Each benchmark
// that fills, saves or loads a KEAny calls this before making its first value, so the work also
// stays outside the timed loops.
void EnsureRegistry()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeRegisterAll();
  });
}

// The default member values are the test data. Both sides start from a default-constructed record,
// so they serialise equal content. A new field needs a matching line in VariantRecord, SavePlain
// and LoadPlain, at the same position in each, and a higher kValuesPerRecord.
struct PlainRecord
{
  int32_t count = 42;
  float scale = 0.5f;
  double time = 12.25;
  bool enabled = true;
  uint64_t flags = 0xFFFF0000FFFFull;
  std::string name = "Windows/Main Window/SizeX";
  Vec2f size{1280, 720};
  Vec3f position{1, 2, 3};
  Vec4f plane{0, 1, 0, -5};
  ke::Colorf tint{1, 0.5f, 0.25f, 1};
  ke::Colori pixel{10, 20, 30, 255};
  ke::TQuaternion<float> rotation{0, 0.7071068f, 0, 0.7071068f};
  TMatrix4<float> transform = TMatrix4<float>::Translation(4, 5, 6);
  ke::Guid id{0x0123456789abcdefull, 0xfedcba9876543210ull};
  ke::AssetLink link;
  ke::Rangef range{0.25f, 0.75f};
};
// Must equal the number of fields in PlainRecord. It sizes the variant lists, where v[15] is the
// last valid slot, and turns records into values for the items-per-second figure.
constexpr int kValuesPerRecord = 16;

// The index is the position in the stream: the benchmarks save the list front to back, so slot 5
// (name) has to be the sixth field SavePlain writes. The type id passed to Set picks the handlers
// used later, so it must fit the C++ type of the field.
std::vector<ke::KEAny> VariantRecord(const PlainRecord& r)
{
  std::vector<ke::KEAny> v(kValuesPerRecord);
  v[0].Set(r.count, KETYPE_int32);
  v[1].Set(r.scale, KETYPE_float);
  v[2].Set(r.time, KETYPE_double);
  v[3].Set(r.enabled, KETYPE_bool);
  v[4].Set(r.flags, KETYPE_uint64);
  v[5].Set(r.name, KETYPE_string);
  v[6].Set(r.size, KETYPE_Vec2f);
  v[7].Set(r.position, KETYPE_Vec3f);
  v[8].Set(r.plane, KETYPE_Vec4f);
  v[9].Set(r.tint, KETYPE_Color);
  v[10].Set(r.pixel, KETYPE_Colori);
  v[11].Set(r.rotation, KETYPE_Quat);
  v[12].Set(r.transform, KETYPE_Mat4);
  v[13].Set(r.id, KETYPE_Guid);
  v[14].Set(r.link, KETYPE_AssetLink);
  v[15].Set(r.range, KETYPE_Range);
  return v;
}

// The peer: every field with its type id, then its payload, in the same bytes.
template <typename T>
void Put(ke::XFile& f, uint16_t type, const T& v)
{
  // The id goes first because the reader has to check it before it touches the payload. For count
  // that is a u16 KETYPE_int32 followed by the value 42.
  f.WriteU16(type);
  f.Write(v);
}

// Follows the slot order of VariantRecord. Text, id and asset link write their type id by hand and
// then use their own writers, since Put hands the object itself to XFile::Write.
void SavePlain(const PlainRecord& r, ke::XFile& f)
{
  Put(f, KETYPE_int32, r.count);
  Put(f, KETYPE_float, r.scale);
  Put(f, KETYPE_double, r.time);
  Put(f, KETYPE_bool, r.enabled);
  Put(f, KETYPE_uint64, r.flags);
  f.WriteU16(KETYPE_string);
  f.WriteString(r.name);
  Put(f, KETYPE_Vec2f, r.size);
  Put(f, KETYPE_Vec3f, r.position);
  Put(f, KETYPE_Vec4f, r.plane);
  Put(f, KETYPE_Color, r.tint);
  Put(f, KETYPE_Colori, r.pixel);
  Put(f, KETYPE_Quat, r.rotation);
  Put(f, KETYPE_Mat4, r.transform);
  f.WriteU16(KETYPE_Guid);
  r.id.Save(f);
  f.WriteU16(KETYPE_AssetLink);
  r.link.Save(f);
  Put(f, KETYPE_Range, r.range);
}

template <typename T>
void Get(ke::XFile& f, uint16_t type, T& v)
{
  // A stream that is out of step stops at the first field whose id differs, before the payload is
  // read into the wrong member.
  if (f.ReadU16() != type) throw std::runtime_error("unexpected type");
  f.Read(v);
}

// Mirrors SavePlain field by field. The stream holds no field names or count, so order and type
// ids alone tie a payload to its member.
void LoadPlain(PlainRecord& r, ke::XFile& f)
{
  Get(f, KETYPE_int32, r.count);
  Get(f, KETYPE_float, r.scale);
  Get(f, KETYPE_double, r.time);
  // The stored flag is read as a byte and then compared with 0, so a byte such as 2 becomes true
  // instead of being copied into a bool, which may only hold 0 or 1.
  uint8_t enabled = 0;
  Get(f, KETYPE_bool, enabled);
  r.enabled = enabled != 0;
  Get(f, KETYPE_uint64, r.flags);
  if (f.ReadU16() != KETYPE_string) throw std::runtime_error("unexpected type");
  f.ReadString(r.name);
  Get(f, KETYPE_Vec2f, r.size);
  Get(f, KETYPE_Vec3f, r.position);
  Get(f, KETYPE_Vec4f, r.plane);
  Get(f, KETYPE_Color, r.tint);
  Get(f, KETYPE_Colori, r.pixel);
  Get(f, KETYPE_Quat, r.rotation);
  Get(f, KETYPE_Mat4, r.transform);
  if (f.ReadU16() != KETYPE_Guid) throw std::runtime_error("unexpected type");
  r.id.Load(f);
  if (f.ReadU16() != KETYPE_AssetLink) throw std::runtime_error("unexpected type");
  r.link.Load(f);
  Get(f, KETYPE_Range, r.range);
}

void BM_SaveRecord_Variant(benchmark::State& state)
{
  EnsureRegistry();
  const std::vector<ke::KEAny> record = VariantRecord(PlainRecord());
  ke::XFile f;
  for (auto _ : state) {
    // Drops the previous pass's bytes; otherwise the buffer would grow by one record per iteration
    // and the timing would include that growth.
    f.data.clear();
    for (const ke::KEAny& v : record) v.XSave(f);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRecord);
}

void BM_SaveRecord_TypedPeer(benchmark::State& state)
{
  // No EnsureRegistry here: the peer uses the type ids only as constants in the stream and picks
  // each writer at compile time.
  const PlainRecord record;
  ke::XFile f;
  for (auto _ : state) {
    f.data.clear();
    SavePlain(record, f);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRecord);
}

void BM_LoadRecord_Variant(benchmark::State& state)
{
  EnsureRegistry();
  ke::XFile f;
  for (const ke::KEAny& v : VariantRecord(PlainRecord())) v.XSave(f);
  // One slot for each value in the stream. The slots are reused, so from the second pass on each
  // XLoad replaces a value left by the pass before.
  std::vector<ke::KEAny> loaded(kValuesPerRecord);
  for (auto _ : state) {
    // Rewinds to the first type id, so a single saved record serves every iteration and saving
    // stays out of the measured time.
    f.readPos = 0;
    for (ke::KEAny& v : loaded) v.XLoad(f);
    benchmark::DoNotOptimize(loaded.data());
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRecord);
}

void BM_LoadRecord_TypedPeer(benchmark::State& state)
{
  ke::XFile f;
  // The stream is made by the typed writer itself, so this side runs without the registry even in
  // its setup.
  SavePlain(PlainRecord(), f);
  PlainRecord loaded;
  for (auto _ : state) {
    f.readPos = 0;
    LoadPlain(loaded, f);
    benchmark::DoNotOptimize(&loaded);
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRecord);
}

// Both sides must write the same bytes, or the comparison means nothing.
void BM_SameBytesCheck(benchmark::State& state)
{
  // The comparison runs before the loop. A mismatch reports an error for this benchmark alone; the
  // four others still run, so check this result before reading their ratios.
  EnsureRegistry();
  ke::XFile a, b;
  for (const ke::KEAny& v : VariantRecord(PlainRecord())) v.XSave(a);
  SavePlain(PlainRecord(), b);
  if (a.data != b.data) state.SkipWithError("the variant record and the typed peer differ");
  for (auto _ : state) benchmark::DoNotOptimize(a.data.size());
}

BENCHMARK(BM_SameBytesCheck);
BENCHMARK(BM_SaveRecord_Variant);
BENCHMARK(BM_SaveRecord_TypedPeer);
BENCHMARK(BM_LoadRecord_Variant);
BENCHMARK(BM_LoadRecord_TypedPeer);

} // namespace
