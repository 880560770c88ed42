/*
 * Turns an inertia tensor into the cheapest inverse form that fits, and reads that form back as a
 * diagonal or as text. The two low flag bits record which form was stored, and the readers switch
 * on them to know how many elements of invInertia count. Flags and elements therefore have to
 * change together. Records are taken from the pool and reached through ids of a slot table.
 */
#include "KmPhysDynamic.h"

#include "KmPhysKinetic.h"
#include "KmPhysPools.h"

#include "km_t/KmSlotTable.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace {

// "%.*f" in the classic locale, whatever the process locale is.
std::string Fixed(float v, int decimals)
{
  return fmt::format("{:.{}f}", double(v), decimals);
}

} // namespace

// The id is reserved first and freed again if the pool has no record, so a failure leaves no id
// without a record.
int32_t _KmPhysDynamicProps::Alloc(KmSlotTable& table, bool clear)
{
  const int32_t id = table.AllocBy1024(true);
  if (id < 0) return -1;
  _KmPhysDynamicProps* dyn = KmPhysTake<_KmPhysDynamicProps>();
  if (!dyn) {
    table.Free(id);
    return -1;
  }
  if (clear) *dyn = _KmPhysDynamicProps{};
  table.Set(id, dyn);
  return id;
}

// Large off-diagonals give the full tensor, an uneven diagonal three values, anything else one.
// With tolerances 0.05 and 0.1, a diagonal of 10, 10, 12 and off-diagonals of 0.4 stay below 10 *
// 0.05 = 0.5; the midpoint is 11 and 12 - 11 = 1 is under 1.1, so 1/11 is stored. With 14 for 12
// the midpoint is 12, and 2 > 1.2 picks the diagonal form.
void _KmPhysDynamicProps::SetFromMassProps(_KmPhysDynamicProps* dyn, const float T[9], float offDiagTol, float diagTol)
{
  const float dmin = std::min({T[0], T[4], T[8]});
  // Only the upper triangle is looked at, so the tensor is taken to be symmetric.
  const float off = std::max({std::fabs(T[1]), std::fabs(T[2]), std::fabs(T[5])});
  if (off > dmin * offDiagTol) {
    // The inverse is the matrix of cofactors, transposed, over the determinant; c00, c01 and c02
    // serve both the determinant and the first column.
    const float c00 = T[4] * T[8] - T[5] * T[7], c01 = T[5] * T[6] - T[3] * T[8], c02 = T[3] * T[7] - T[4] * T[6];
    const float det = T[0] * c00 + T[1] * c01 + T[2] * c02;
    const float inv[9] = {c00,
                          T[2] * T[7] - T[1] * T[8],
                          T[1] * T[5] - T[2] * T[4],
                          c01,
                          T[0] * T[8] - T[2] * T[6],
                          T[2] * T[3] - T[0] * T[5],
                          c02,
                          T[1] * T[6] - T[0] * T[7],
                          T[0] * T[4] - T[1] * T[3]};
    for (int i = 0; i < 9; ++i) dyn->invInertia[i] = inv[i] / det;
    dyn->flags |= kTensor;
    return;
  }
  const float dmax = std::max({T[0], T[4], T[8]});
  const float avg = (dmax + dmin) * 0.5f;
  // A negative diagTol means that one tolerance serves both tests.
  const float tol = diagTol < 0 ? offDiagTol : diagTol;
  if (dmax - avg > avg * tol) {
    dyn->invInertia[0] = 1.0f / T[0];
    dyn->invInertia[1] = 1.0f / T[4];
    dyn->invInertia[2] = 1.0f / T[8];
    // The other kind bit must be cleared, or a record that was isotropic would read 1 | 2 = 3, the
    // tensor kind. The bits above are kept.
    dyn->flags = (dyn->flags & ~1u) | 2u;
  } else {
    dyn->invInertia[0] = 1.0f / avg;
    dyn->flags = (dyn->flags & ~2u) | 1u;
  }
}

void _KmPhysDynamicProps::GetInertiaDiagonal(const _KmPhysDynamicProps* dyn, float out[3])
{
  const float* I = dyn->invInertia;
  switch (dyn->massKind()) {
    case kIsotropic: out[0] = out[1] = out[2] = 1.0f / I[0]; break;
    case kDiagonal:
      for (int i = 0; i < 3; ++i) out[i] = 1.0f / I[i];
      break;
    case kTensor:
      // Elements 0, 4 and 8 are the diagonal of the row-by-row inverse, each inverted on its own.
      for (int i = 0; i < 3; ++i) out[i] = 1.0f / I[4 * i];
      break;
    default: out[0] = out[1] = out[2] = 1.0f;
  }
}

// The numbers are the stored inverse inertia, not the mass in kilograms. Tensor elements get six
// decimals, the other forms two.
std::string _KmPhysDynamicProps::MassToString(const _KmPhysDynamicProps* dyn)
{
  const float* I = dyn->invInertia;
  switch (dyn->massKind()) {
    case kIsotropic: return Fixed(I[0], 2);
    case kDiagonal: return "(" + Fixed(I[0], 2) + "," + Fixed(I[1], 2) + "," + Fixed(I[2], 2) + ")";
    case kTensor: {
      std::string s = "(";
      for (int r = 0; r < 3; ++r) {
        s += r ? ",(" : "(";
        for (int c = 0; c < 3; ++c) s += (c ? "," : "") + Fixed(I[3 * r + c], 6);
        s += ")";
      }
      return s + ")";
    }
    default: return "none";
  }
}

void _KmPhysKineticProps::MassToString(const _KmPhysDynamicProps* dyn, std::string& out)
{
  out = _KmPhysDynamicProps::MassToString(dyn);
}
