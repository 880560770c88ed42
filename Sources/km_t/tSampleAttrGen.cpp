// The HU set generator: relaxation by repulsion on the sphere, level by level,
// then balancing between the z half-spaces and interleaving so that the sign
// of z follows the table index. Slow (nine levels of 150 passes and a
// quadratic interleave); it runs only when the set file is missing, and the
// km_gen_huset tool uses it to make the shipped file.
#include "KmRandTable.h"
#include "TLogStream.h"
#include "TmpStr.h"
#include "tSampleAttrImpl.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace KE_SAMPLE_ATTR {

namespace {

constexpr float kFourPi = 12.566371f;

inline bool IsVerbose(uint32_t flags) { return (flags & 1u) != 0; }

inline const char* Int(int64_t v) { return TmpStrInt64(v, 0, '0', 0); }

// A verbose block on gLog, or nothing without the verbose bit.
class VerboseBlock
{
public:
  VerboseBlock(uint32_t flags, const char* title)
  {
    if (IsVerbose(flags)) mBlock.emplace(&gLog, 1, title);
  }

private:
  std::optional<TLogBlock> mBlock;
};

} // namespace

uint32_t _DirSetHelper::CellIndexOf(const Sample& s) const
{
  const float fres = static_cast<float>(res);
  const float half = fres * 0.5f;
  auto axis = [&](float v) {
    // 0.49 rather than 0.5 keeps v = +-1 inside the grid; the clamp only
    // guards against coordinates that are not on the unit sphere.
    const int32_t c = static_cast<int32_t>(v * fres * 0.49f + half);
    return static_cast<uint32_t>(std::clamp<int32_t>(c, 0, static_cast<int32_t>(res) - 1));
  };
  return axis(s.z) * res2 + axis(s.y) * res + axis(s.x);
}

void _DirSetHelper::_Alloc(int32_t n)
{
  if (n == count) return;
  if (n <= 0) {
    _Free();
    return;
  }
  std::vector<Sample> fresh(static_cast<size_t>(n), Sample{0.0f, 0.0f, 0.0f, -1});
  std::copy_n(samples.begin(), std::min(count, n), fresh.begin());
  samples = std::move(fresh);
  count = n;
  const float spacing = std::sqrt(kFourPi / static_cast<float>(n));
  // Cells are made about three sample spacings wide, so that neighbouring cells hold enough
  // samples to push against. 255 samples: spacing 0.222, res = 3; 65,535 samples: spacing 0.01385,
  // res = 48.
  const int32_t r = static_cast<int32_t>(2.0f / (3.0f * spacing));
  res = static_cast<uint32_t>(std::clamp(r, 1, 100));
  res2 = res * res;
  cells.assign(static_cast<size_t>(res2) * res, -1);
}

void _DirSetHelper::_Free()
{
  std::vector<Sample>().swap(samples);
  std::vector<int32_t>().swap(cells);
  count = 0;
  res = 0;
  res2 = 0;
}

// Each level adds its new samples behind the finished ones and then changes only that new range.
// Positions 0..prev - 1 stay fixed, which is what makes the smaller levels true subsets of the
// larger.
void _DirSetHelper::_PrepareHyperuniformSet(SampleRange levels, uint32_t flags)
{
  int32_t prev = 0;
  for (int32_t L = levels.first; L <= levels.last; ++L) {
    const int32_t k = L - levels.first;
    const int32_t total = (1 << L) - 1;
    const int32_t last = total - 1;
    const int32_t fresh = total - prev;
    VerboseBlock block(flags, TmpStrCat5("Prepare hyperuniform set for ", Int(fresh), " out of ", Int(total), " samples"));
    _Alloc(total);
    // The first level must come through here: with prev = 0 the other branch would compute j % 0.
    // For consecutive levels fresh is prev + 1, so the later ones clone.
    if (k == 0 || fresh >= 2 * prev) {
      for (int32_t i = prev; i <= last; ++i) {
        const _KmRandTable::Dir& d = _KmRandTable::GetDir(static_cast<uint32_t>(i));
        samples[i].x = d.x;
        samples[i].y = d.y;
        samples[i].z = d.z;
      }
      if (IsVerbose(flags)) gLog << "Adding random " << Int(fresh) << " samples.\n";
    } else {
      // A clone starts on top of its original; the neighbours pull them apart.
      for (int32_t j = 0; j < fresh; ++j) {
        // Level 9 has prev = 255 and fresh = 256: j = 0..254 copies each old sample once, and j =
        // 255 wraps round to copy sample 0 again.
        const Sample& src = samples[j % prev];
        samples[prev + j].x = src.x;
        samples[prev + j].y = src.y;
        samples[prev + j].z = src.z;
      }
      if (IsVerbose(flags)) gLog << "Adding " << Int(fresh) << " samples by cloning old samples.\n";
    }
    // All samples push, but only the new ones move. Balancing has to come after this, because
    // relaxing can carry samples across z = 0, and before interleaving, which swaps samples but
    // cannot change how many lie on each side.
    _CalcHyperuniformSubset({0, last}, {prev, last}, 150, flags);
    _DistributeToHalfspaces({prev, last}, flags);
    _Interleave({prev, last}, true, flags);
    prev = total;
  }
}

// Each pass sorts the samples into cells, then shifts every mover away from the influencers nearby
// and puts it back on the sphere. The grid must already have been sized by _Alloc.
void _DirSetHelper::_CalcHyperuniformSubset(SampleRange influencers, SampleRange movers, int32_t passes,
                                            uint32_t flags)
{
  const int32_t a = influencers.first, b = influencers.last;
  const int32_t m = movers.first, n = movers.last;
  // Reach of the push. CellIndexOf makes cells 1 / (0.49 * res), about 2.04 / res, wide, slightly
  // more than D, so the 27 cells around a sample cover its reach as of the start of the pass.
  const double D = 2.0 / static_cast<double>(res);
  const double D2 = D * D;
  const bool verbose = IsVerbose(flags);

  VerboseBlock outer(flags, TmpStrCat5("Calc Hyperuniform Set for ", Int(n - m + 1), " out of ", Int(b - a + 1), " samples"));
  if (verbose) {
    TLogBlock info(&gLog, 1, "_DirSetHelper::_CalcHyperuniformSubset");
    gLog << "Cell res: " << Int(res) << " (total count: " << Int(static_cast<int64_t>(res2) * res) << ")\n";
    gLog << "Avg sample spacing: " << TmpStrFloatPrec(std::sqrt(kFourPi / static_cast<float>(count)), 3, false)
         << "\n";
    gLog << "Max sample influence dist: " << TmpStrDoublePrec(D, 3, false) << "\n";
  }

  const int32_t ires = static_cast<int32_t>(res);
  int64_t lastMovers = 0, lastInteractions = 0, lastInfluences = 0;
  int32_t neighbours[27];
  for (int32_t pass = 0; pass < passes; ++pass) {
    int64_t moversSeen = 0, interactions = 0, influences = 0;
    // Rebuilt in each pass because movers may have left their cells. It also replaces the next
    // links, which _Interleave swaps along with the positions at the end of a level.
    std::fill(cells.begin(), cells.end(), -1);
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t c = CellIndexOf(samples[i]);
      samples[i].next = cells[c];
      cells[c] = i;
    }
    for (int32_t cz = 0; cz < ires; ++cz)
      for (int32_t cy = 0; cy < ires; ++cy)
        for (int32_t cx = 0; cx < ires; ++cx) {
          const int32_t own = cells[static_cast<size_t>(cz) * res2 + static_cast<size_t>(cy) * res + cx];
          if (own < 0) continue;
          int32_t nb = 0;
          for (int32_t z = std::max(cz - 1, 0); z <= std::min(cz + 1, ires - 1); ++z)
            for (int32_t y = std::max(cy - 1, 0); y <= std::min(cy + 1, ires - 1); ++y)
              for (int32_t x = std::max(cx - 1, 0); x <= std::min(cx + 1, ires - 1); ++x) {
                const int32_t head = cells[static_cast<size_t>(z) * res2 + static_cast<size_t>(y) * res + x];
                if (head >= 0) neighbours[nb++] = head;
              }
          for (int32_t s = own; s >= 0; s = samples[s].next) {
            if (s < m || s > n) continue;
            ++moversSeen;
            const double px = samples[s].x, py = samples[s].y, pz = samples[s].z;
            double W = 0.0, dx = 0.0, dy = 0.0, dz = 0.0;
            for (int32_t c = 0; c < nb; ++c)
              for (int32_t t = neighbours[c]; t >= 0; t = samples[t].next) {
                if (t < a || t > b || t == s) continue;
                ++interactions;
                const double ex = px - samples[t].x, ey = py - samples[t].y, ez = pz - samples[t].z;
                const double d2 = ex * ex + ey * ey + ez * ez;
                if (d2 >= D2) continue;
                ++influences;
                const double w = 1.0 - std::sqrt(d2) / D;
                W += w;
                // Push along the sphere: the part of e tangent at p.
                const double ep = ex * px + ey * py + ez * pz;
                const double tx = ex - px * ep, ty = ey - py * ep, tz = ez - pz * ep;
                // A clone still on top of its original has e = 0; the tiny term turns 0 / 0 into
                // 0, so the pair adds weight but no direction.
                const double tl = std::sqrt(tx * tx + ty * ty + tz * tz) + 1e-18;
                dx += tx / tl * w * 0.1;
                dy += ty / tl * w * 0.1;
                dz += tz / tl * w * 0.1;
              }
            // Dividing by W makes this a weighted mean of unit pushes times 0.1, so the step stays
            // within 0.1 however crowded the place is. One neighbour at D / 2 adds 0.05 with W =
            // 0.5, a step of 0.1; two equal ones on opposite sides cancel. With no neighbour in
            // reach the 1e-6 avoids 0 / 0 and the sample stays put.
            const double qx = dx / (W + 1e-6) + px, qy = dy / (W + 1e-6) + py, qz = dz / (W + 1e-6) + pz;
            double l = std::sqrt(qx * qx + qy * qy + qz * qz);
            if (l == 0.0) l = 1.0;
            // In place: later movers of this pass see the new position.
            samples[s].x = static_cast<float>(qx / l);
            samples[s].y = static_cast<float>(qy / l);
            samples[s].z = static_cast<float>(qz / l);
          }
        }
    lastMovers = moversSeen;
    lastInteractions = interactions;
    lastInfluences = influences;
  }

  if (verbose) {
    {
      TLogBlock stats(&gLog, 1, "");
      const double div = static_cast<double>(std::max<int64_t>(lastMovers, 1));
      gLog << "Each of " << Int(lastMovers) << " samples passed about "
           << TmpStrDoublePrec(static_cast<double>(lastInteractions) / div, 1, false) << " interactions with about "
           << TmpStrDoublePrec(static_cast<double>(lastInfluences) / div, 1, false)
           << " non-zero influences in the last pass.\n";
    }
    _PrintCellSampleCounts();
  }
}

void _DirSetHelper::_PrintCellSampleCounts() const
{
  int64_t histogram[100] = {};
  for (int32_t head : cells) {
    int32_t len = 0;
    // Chains of 99 samples or more share the last entry, which keeps the index inside the array.
    for (int32_t s = head; s >= 0 && len < 99; s = samples[s].next) ++len;
    ++histogram[len];
  }
  TLogBlock block(&gLog, 1, "_DirSetHelper cell sample counts: SAMPLE_COUNT:CELLS (% of all cells)");
  const double total = static_cast<double>(cells.size());
  int32_t printed = 0;
  for (int32_t len = 0; len < 100; ++len) {
    if (histogram[len] == 0) continue;
    gLog << TmpStrInt(len, 3, '0', 0) << ":" << TmpStrInt64(histogram[len], 4, '0', 0) << " ("
         << TmpStrDoublePrec(static_cast<double>(histogram[len]) * 100.0 / total, 1, false) << "%)    ";
    ++printed;
    if (printed % 8 == 4) gLog << "\n";
  }
}

void _DirSetHelper::_DistributeToHalfspaces(SampleRange range, uint32_t flags)
{
  const int32_t m = range.first, n = range.last;
  VerboseBlock block(flags, TmpStrCat5("Distribute ", Int(n - m + 1), " out of ", Int(n + 1), " samples to halfspaces"));
  int32_t lower = 0, upper = 0;
  for (int32_t i = m; i <= n; ++i) (samples[i].z < 0.0f ? lower : upper) += 1;

  // The interleave puts lower samples at the even positions of the range, so
  // the lower half must get ceil(count / 2) of them. Halving the difference
  // alone leaves an odd range one short when the upper half is the larger.
  const int32_t wantedLower = (n - m + 2) / 2;
  // Level 8 has m = 0 and n = 254, so wantedLower = 256 / 2 = 128, one for each even position.
  // With 120 lower samples, 8 upper ones are moved.
  const bool fromLower = lower > wantedLower;
  const int32_t moves = fromLower ? lower - wantedLower : wantedLower - lower;

  if (IsVerbose(flags)) {
    if (moves == 0)
      gLog << "Even Z+/- distribution was found after " << Int(0) << " iterations, delta was "
           << TmpStrFloatPrec(0.0f, 4, false) << "dg.\n";
    else
      gLog << "Even Z+/- distribution was NOT found, closest candidate had the difference of " << Int(moves)
           << " samples in the halfspaces (0 is best), delta was " << TmpStrFloatPrec(0.0f, 4, false) << "dg.\n";
  }
  if (moves > 0) {
    if (IsVerbose(flags)) gLog << "Moving closest " << Int(moves) << " samples to the other Z halfspace.\n";
    for (int32_t i = 0; i < moves; ++i) _MoveClosestToOtherHalfspace(range, fromLower);
  }
}

// Takes the sample nearest the equator on the side being reduced, so its position changes the
// least, and sets it just across. It then counts for the other side, so repeated calls pick a new
// one.
void _DirSetHelper::_MoveClosestToOtherHalfspace(SampleRange range, bool fromLower)
{
  int32_t bestLower = -1, bestUpper = -1;
  for (int32_t i = range.first; i <= range.last; ++i) {
    const float z = samples[i].z;
    if (z < 0.0f) {
      if (bestLower < 0 || z > samples[bestLower].z) bestLower = i;
    } else if (bestUpper < 0 || z < samples[bestUpper].z) {
      bestUpper = i;
    }
  }
  const int32_t pick = fromLower ? bestLower : bestUpper;
  if (pick < 0) return;
  Sample& s = samples[pick];
  // 1e-6 is 0.001 squared: l is the length of (x, y, 0.001), so the vector has unit length again
  // with its new z.
  const float l = std::sqrt(s.x * s.x + s.y * s.y + 1e-6f);
  s.x = s.x / l;
  s.y = s.y / l;
  s.z = (fromLower ? 0.001f : -0.001f) / l;
}

// Position i becomes table index i + 1, so a lower sample at an even i gets an odd index, which
// DecodeSample reads as negative z. Samples swap only within the range, so smaller levels keep
// their members.
void _DirSetHelper::_Interleave(SampleRange range, bool lowerAtEven, uint32_t flags)
{
  const int32_t m = range.first, n = range.last;
  VerboseBlock block(flags, TmpStrCat5("Make ", Int(n - m + 1), " out of ", Int(n + 1), " samples interleaved"));
  for (int32_t i = m; i <= n; ++i) {
    const bool wantLower = ((i % 2) == 0) == lowerAtEven;
    if ((samples[i].z < 0.0f) == wantLower) continue;
    // The scan goes on after the first swap: each later match is swapped in as well, so i ends up
    // with the last one. With a lower sample wanted, U, L1, L2 becomes L2, U, L1. Stopping at the
    // first match would give L1, U, L2 and so a different table.
    for (int32_t j = i + 1; j <= n; ++j)
      if ((samples[j].z < 0.0f) == wantLower) std::swap(samples[i], samples[j]);
  }
}

void GenerateHUSet(uint32_t* table, uint32_t flags)
{
  _DirSetHelper set;
  set._PrepareHyperuniformSet({_HUSet::kMinLevel, _HUSet::kMaxLevel}, flags);
  // A temporary state lends its encoder; the caller's own state keeps its ready flag and lookup
  // tables. The full set has 65,535 samples, which together with entry 0 fill all 65,536 words.
  HUSetState(table)._EncodeSamples(set);
}

} // namespace KE_SAMPLE_ATTR
