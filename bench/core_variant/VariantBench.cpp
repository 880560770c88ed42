// ke::KEAny against std::variant of the same payloads: copying a mixed list of values,
// and saving and loading it in the binary form (u16 type id, then the payload). The
// std::variant peer writes the same bytes by a switch over its index.
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Math/Vector.h"
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace {

using Std = std::variant<std::monostate, int32_t, float, double, bool, Vec2f, Vec3f, std::string>;
// Indexed by Std::index(), so the order must follow the alternatives of Std exactly: index 5 is
// Vec2f and gives KETYPE_Vec2f. Index 0, the empty monostate, is stored as id 0.
constexpr uint16_t kStdIds[] = {0, KETYPE_int32, KETYPE_float, KETYPE_double, KETYPE_bool, KETYPE_Vec2f, KETYPE_Vec3f, KETYPE_string};

// Needed by the KEAny benchmarks only; the std::variant side takes nothing from the registry but
// its id constants.
void Register()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeRegisterAll();
  });
}

// 64 values: mostly inline numbers and small vectors, some heap vectors and texts.
std::vector<ke::KEAny> MakeAny()
{
  std::vector<ke::KEAny> list(64);
  for (int i = 0; i < 64; ++i) {
    // Eight kinds in rotation give eight slots per case. The default case stores int32 as well, so
    // 16 of the 64 values are int32. In case 3 the index is odd (3, 11, 19 and so on), so each
    // bool stored is false.
    switch (i % 8) {
      case 0: list[i].Set(int32_t(i), KETYPE_int32); break;
      case 1: list[i].Set(float(i) * 0.5f, KETYPE_float); break;
      case 2: list[i].Set(double(i) * 0.25, KETYPE_double); break;
      case 3: list[i].Set(i % 2 == 0, KETYPE_bool); break;
      case 4: list[i].Set(Vec2f(float(i), 1.0f), KETYPE_Vec2f); break;
      case 5: list[i].Set(Vec3f(float(i), 1.0f, 2.0f), KETYPE_Vec3f); break;
      case 6: list[i].Set(std::string("Windows/Main Window/SizeX"), KETYPE_string); break;
      default: list[i].Set(int32_t(-i), KETYPE_int32); break;
    }
  }
  return list;
}

// Has to stay in step with MakeAny, case by case, or the two sides would copy and save different
// payloads. The right-hand sides have exactly the type of one alternative, which is how the
// assignment picks int32_t, float, double or bool without ambiguity.
std::vector<Std> MakeStd()
{
  std::vector<Std> list(64);
  for (int i = 0; i < 64; ++i) {
    switch (i % 8) {
      case 0: list[i] = int32_t(i); break;
      case 1: list[i] = float(i) * 0.5f; break;
      case 2: list[i] = double(i) * 0.25; break;
      case 3: list[i] = i % 2 == 0; break;
      case 4: list[i] = Vec2f(float(i), 1.0f); break;
      case 5: list[i] = Vec3f(float(i), 1.0f, 2.0f); break;
      case 6: list[i] = std::string("Windows/Main Window/SizeX"); break;
      default: list[i] = int32_t(-i); break;
    }
  }
  return list;
}

// The id comes from the active index and the payload from the visitor. An empty value writes its
// id 0 and nothing more, which matches the default branch of LoadStd.
void SaveStd(const Std& v, ke::XFile& file)
{
  file.WriteU16(kStdIds[v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Text needs WriteString, because a raw Write would treat the std::string object itself as
        // the payload.
        if constexpr (std::is_same_v<T, std::string>) file.WriteString(x);
        else if constexpr (!std::is_same_v<T, std::monostate>) file.Write(x);
      },
      v);
}

// Reads one payload whose id the caller has already consumed. The returned T converts to the
// variant alternative of the same type.
template <typename T>
Std ReadStd(ke::XFile& file)
{
  T x{};
  if constexpr (std::is_same_v<T, std::string>) file.ReadString(x);
  else file.Read(x);
  return x;
}

// The inverse of SaveStd: the id selects the type, and ReadStd then takes just that type's
// payload. Id 0 ends in the default branch, where no payload follows.
Std LoadStd(ke::XFile& file)
{
  switch (file.ReadU16()) {
    case KETYPE_int32: return ReadStd<int32_t>(file);
    case KETYPE_float: return ReadStd<float>(file);
    case KETYPE_double: return ReadStd<double>(file);
    case KETYPE_bool: return ReadStd<bool>(file);
    case KETYPE_Vec2f: return ReadStd<Vec2f>(file);
    case KETYPE_Vec3f: return ReadStd<Vec3f>(file);
    case KETYPE_string: return ReadStd<std::string>(file);
    default: return std::monostate();
  }
}

void BM_KEAny_Copy(benchmark::State& state)
{
  Register();
  const auto list = MakeAny();
  for (auto _ : state) {
    // The copy lives inside the loop, so an iteration pays for the list's allocation, 64 element
    // copies and the destruction of them all. The std::variant benchmark times the same three
    // parts.
    std::vector<ke::KEAny> copy(list);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_KEAny_Copy);

void BM_StdVariant_Copy(benchmark::State& state)
{
  const auto list = MakeStd();
  for (auto _ : state) {
    std::vector<Std> copy(list);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_StdVariant_Copy);

void BM_KEAny_SaveLoad(benchmark::State& state)
{
  Register();
  const auto list = MakeAny();
  // Sized like the source list so that one XLoad per slot consumes the whole stream.
  std::vector<ke::KEAny> loaded(list.size());
  ke::XFile file;
  for (auto _ : state) {
    // Both resets are needed: clear drops the old bytes, and readPos still stands at the end of
    // the previous pass and must return to the first new id.
    file.data.clear();
    file.readPos = 0;
    for (const auto& v : list) v.XSave(file);
    for (auto& v : loaded) v.XLoad(file);
    benchmark::DoNotOptimize(loaded.data());
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_KEAny_SaveLoad);

void BM_StdVariant_SaveLoad(benchmark::State& state)
{
  const auto list = MakeStd();
  std::vector<Std> loaded(list.size());
  ke::XFile file;
  for (auto _ : state) {
    file.data.clear();
    file.readPos = 0;
    for (const auto& v : list) SaveStd(v, file);
    // Assignment replaces the value of the previous pass, so from the second iteration on its cost
    // includes releasing or reusing the old payload, as with XLoad on the KEAny side.
    for (auto& v : loaded) v = LoadStd(file);
    benchmark::DoNotOptimize(loaded.data());
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_StdVariant_SaveLoad);

} // namespace
