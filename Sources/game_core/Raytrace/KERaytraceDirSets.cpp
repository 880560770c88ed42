// The ray-direction sample sets: relaxed sets of unit vectors made from the
// engine's random-direction table, cached in files of the data folder
// (little-endian f32 triplets, no header).
#include "KERaytrace.h"

#include "LegacyGraphics/KmCapacity.h"
#include "km_t/KmRandTable.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

static_assert(std::endian::native == std::endian::little, "sample files are little-endian f32");

namespace {

using _DirSet = _KERaytrace::_DirSet;

void Progress(const char* text) { gLog << TmpStrWithBackspaces(text); }

int32_t SizeSet(_DirSet& set, int32_t count)
{
  const int64_t need = count >= 1 ? KmRoundUpCapacity(count)
                                  : KmRoundUpCapacity(int64_t(std::max<uint32_t>(set.mCapacity, 2)) + 1);
  if (need <= int64_t(set.mCapacity)) return set.mData ? 0 : -1;
  if (need > (int64_t(1) << 26)) return -1;
  float* data = new (std::nothrow) float[size_t(need) * 3];
  if (!data) return -1;
  std::memset(data, 0, size_t(need) * 12);
  if (set.mData) {
    std::memcpy(data, set.mData, size_t(set.mCapacity) * 12);
    std::memset(set.mData, 0, size_t(set.mCapacity) * 12);
    delete[] set.mData;
  }
  set.mData = data;
  set.mCapacity = uint32_t(need);
  return 0;
}

// Reads up to count records (and one more to tell a longer file); the number
// read, or -1 when the file is refused: a longer file, a record that is not
// finite or zero, or (with a main direction) a record off its half-sphere.
int32_t ReadSetFile(const char* path, float* out, int32_t count, const float* mainDir)
{
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  const size_t n = std::fread(out, 12, size_t(count), f);
  float extra[3];
  const bool longer = n == size_t(count) && std::fread(extra, 12, 1, f) == 1;
  std::fclose(f);
  if (longer) return -1;
  for (size_t i = 0; i < n; ++i) {
    float* v = out + i * 3;
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return -1;
    const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (!(len > 0.0)) return -1;
    if (mainDir && !(v[0] * mainDir[0] + v[1] * mainDir[1] + v[2] * mainDir[2] > 0.0f)) return -1;
    // Our own files hold unit vectors already and read back bit for bit.
    if (std::fabs(len - 1.0) > 1e-6)
      for (int k = 0; k < 3; ++k) v[k] = float(v[k] / len);
  }
  return int32_t(n);
}

// The repelling weight factor of a sample with respect to the main direction.
double MainDirFactor(const float* m, const float* s, float ratio)
{
  const double dot = std::clamp(double(m[0]) * s[0] + double(m[1]) * s[1] + double(m[2]) * s[2], 0.0001, 0.9999);
  const double a = std::clamp(std::acos(dot) * 0.4244131697680152, 0.0, 1.0);
  const double q = std::sqrt(std::sqrt(a));
  const double inv = 1.0 / double(ratio);
  if (inv < 1.0) return (1.0 - q) * inv + q;
  const double q2 = 1.0 - q;
  return (1.0 - q2) * double(ratio) + q2;
}

void Relax(float* s, int32_t count, int32_t trials, const float* mainDir, float ratio)
{
  std::vector<double> factor(mainDir ? size_t(count) : 0);
  for (int32_t j = 0; mainDir && j < count; ++j) factor[size_t(j)] = MainDirFactor(mainDir, s + j * 3, ratio);
  for (int32_t t = 0; t < trials; ++t) {
    for (int32_t i = 0; i < count; ++i) {
      const double si[3] = {s[i * 3], s[i * 3 + 1], s[i * 3 + 2]};
      double push[3] = {0, 0, 0};
      double wsum = 0.0;
      for (int32_t j = 0; j < count; ++j) {
        if (j == i) continue;
        const double sj[3] = {s[j * 3], s[j * 3 + 1], s[j * 3 + 2]};
        const double d = std::clamp(si[0] * sj[0] + si[1] * sj[1] + si[2] * sj[2], -0.9999, 0.9999);
        double base = std::clamp(std::max(1.0 - std::acos(d) * 0.31830987732601135, 0.0), 0.0001, 0.9999);
        if (mainDir) base *= factor[size_t(j)];
        const double b2 = base * base, b4 = b2 * b2, w = b4 * b4;
        wsum += w;
        double diff[3] = {si[0] - sj[0], si[1] - sj[1], si[2] - sj[2]};
        const double along = diff[0] * si[0] + diff[1] * si[1] + diff[2] * si[2];
        for (int k = 0; k < 3; ++k) diff[k] -= along * si[k];
        const double len = std::sqrt(diff[0] * diff[0] + diff[1] * diff[1] + diff[2] * diff[2]);
        const double scale = w / (len + 1.000000045813705e-18);
        for (int k = 0; k < 3; ++k) push[k] += scale * diff[k];
      }
      double v[3];
      for (int k = 0; k < 3; ++k) v[k] = si[k] + push[k] / (wsum + 0.000001);
      double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (len == 0.0) len = 1.0;
      for (int k = 0; k < 3; ++k) s[i * 3 + k] = float(v[k] / len);
      if (mainDir) factor[size_t(i)] = MainDirFactor(mainDir, s + i * 3, ratio);
    }
  }
}

bool WriteSetFile(const char* folder, const char* path, const float* data, int32_t count)
{
  std::error_code ec;
  if (folder && folder[0]) std::filesystem::create_directories(folder, ec);
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 12, size_t(count), f) == size_t(count);
  return std::fclose(f) == 0 && ok;
}

} // namespace

const char* _KERaytrace::_DirSetPath(const char* folder, int32_t count, int32_t seed, int32_t trials,
                                     const float mainDir[3])
{
  const float zero[3] = {0, 0, 0};
  const float* m = mainDir ? mainDir : zero;
  char name[256];
  std::snprintf(name, sizeof name, "ray_dir_data_cnt%d_seed%d_trials%d_maindir%.2f,%.2f,%.2f.dat", count, seed,
                trials, double(m[0]), double(m[1]), double(m[2]));
  return TmpStrCat3(folder ? folder : "", "/", name);
}

int32_t _KERaytrace::_MakeDirSet(_DirSet& set, int32_t count, int32_t seed, int32_t trials, const char* folder,
                                 const float mainDir[3], float densityRatio, bool report)
{
  if (SizeSet(set, count) != 0) return -1;
  // A negative count is taken as none: a set cannot hold fewer, and reading or
  // writing that many records would run past the buffer.
  count = std::max(count, 0);
  set.mCount = count;
  const float zero[3] = {0, 0, 0};
  const float* m = mainDir ? mainDir : zero;
  const bool hasMain = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]) > 0.001f;

  // Without a data folder the set is made in memory only: its path would name the
  // filesystem root.
  const bool cached = folder && folder[0];
  const char* path = TmpStrDup(_DirSetPath(folder, count, seed, trials, m));
  // A set with a main direction keeps only its half-sphere, so its file holds
  // fewer records than asked for: any number on that side is accepted.
  const int32_t read = cached ? ReadSetFile(path, set.mData, count, hasMain ? m : nullptr) : -1;
  const int32_t least = hasMain ? std::min(count, 1) : int32_t(double(count) * 0.7);
  // A set asked for samples keeps at least one: the gathers take their
  // directions modulo its count.
  if (read >= least && (read >= 1 || count == 0) && read <= count) {
    set.mCount = read;
    std::memset(set.mData + size_t(read) * 3, 0, size_t(set.mCapacity - uint32_t(read)) * 12);
    Progress("Dir data loaded..             ");
    return 0;
  }

  for (int32_t i = 0; i < count; ++i) {
    const _KmRandTable::Dir& d = _KmRandTable::GetDir(uint32_t(seed + i));
    set.mData[i * 3] = d.x;
    set.mData[i * 3 + 1] = d.y;
    set.mData[i * 3 + 2] = d.z;
  }
  Relax(set.mData, count, trials, hasMain ? m : nullptr, densityRatio);

  if (hasMain) {
    int32_t n = count, removed = 0;
    for (int32_t i = 0; i < n;) {
      const float* v = set.mData + i * 3;
      if (v[0] * m[0] + v[1] * m[1] + v[2] * m[2] > 0.0f) {
        ++i;
        continue;
      }
      --n;
      ++removed;
      std::memcpy(set.mData + i * 3, set.mData + n * 3, 12);
      std::memset(set.mData + n * 3, 0, 12);
    }
    set.mCount = n;
    struct V
    {
      float x, y, z;
    };
    V* v = reinterpret_cast<V*>(set.mData);
    std::stable_sort(v, v + n, [](const V& a, const V& b) { return a.x > b.x; });
    if (report)
      Progress(TmpStrCat3("Note: ", TmpStrInt(removed, 0, '0', 0), " half-sphere samples were removed (dot < 0) .. "));
  }
  // The file only saves the next run the relaxation: one that cannot be written is not
  // reported, the set in memory is whole.
  if (cached) WriteSetFile(folder, path, set.mData, set.mCount);
  Progress("Dir data calculated and saved..   ");
  return 0;
}

int32_t _KERaytrace::_MakeSpecularDirSet(_SpecularSet& specular, int32_t count, int32_t seed, int32_t trials,
                                         const char* folder, bool report)
{
  const float axis[3] = {1, 0, 0};
  const int32_t r = _MakeDirSet(specular.mSet, count, seed, trials, folder, axis, 4.0f, report);
  if (r < 0) return r;
  std::memset(specular.mCutoff, 0, sizeof specular.mCutoff);
  const int32_t n = specular.mSet.mCount;
  for (int32_t e = 0; e < 128; ++e) {
    uint32_t entry = uint32_t(std::max(n - 1, 0));
    for (int32_t i = 0; i < n; ++i)
      if (std::pow(std::max(specular.mSet.mData[i * 3], 0.0f), float(e)) < 0.01f) {
        entry = uint32_t(i);
        break;
      }
    specular.mCutoff[e] = entry;
  }
  return 0;
}

void _KERaytrace::_MakeAllDirSets()
{
  gLog << "Initializing nset.. ";
  for (int32_t k = 0; k < kDirGroups; ++k)
    for (int32_t j = 0; j < kDirLevels; ++j)
      _MakeDirSet(mDiffuseSets[k][j], std::max(1000 >> j, 4), k * 179 + j * 29, 20, mDataFolder, nullptr, 1.0f,
                  true);
  gLog << "initializing specular halfsphere.. ";
  _MakeSpecularDirSet(mSpecular, 1000, 17, 100, mDataFolder, true);
  gLog << "done.\n";
}
