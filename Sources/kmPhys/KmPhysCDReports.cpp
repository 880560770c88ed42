// Volume-type checks of the collision cases and their rate-limited reports.
#include "KmPhysCD.h"

#include "KmPhysWorld.h"

#include "Core/Log/Log.h"
#include "km_t/TLogStream.h"

#include <string>

namespace {

constexpr const char* kSource = "kmPhys/kmPhysCD";

const char* Text(const TObjRef& ref)
{
  const char* t = ref.Get();
  return t ? t : "";
}

// A kind of 0 asks nothing of that half, neither its kind nor its pointer. Has(v, 3, 0) wants
// simple kind 3 with a non-null pointer and ignores the complex half; a null record fails whatever
// is asked.
bool Has(const _KmCDVolumeStruc* v, uint32_t simpleKind, uint32_t complexKind)
{
  if (!v) return false;
  if (simpleKind && (v->SimpleKind() != simpleKind || !v->simple)) return false;
  if (complexKind && (v->ComplexKind() != complexKind || !v->complex)) return false;
  return true;
}

// The simple kind the record must hold for simple type 1..3.
uint32_t SimpleKindOf(uint32_t simpleType)
{
  static const uint32_t kinds[4] = {0, 1, 3, 5};
  return kinds[simpleType & 3];
}

// The role-simple and role-complex names come from the object's type, the vs- values from the
// record, so a mismatch can be read off one line. Type 6 splits into 6 & 3 = 2, V_BCAPS_COMBI, and
// 6 >> 2 = 1, V_COMPLEX_HO. The text goes to both gLog and ke::Log, so a change of wording has to
// be made twice.
void Report(const char* role, const char* func, const _VmObj2_* obj, const _KmCDVolumeStruc* vol, uint32_t code)
{
  const uint32_t t = KmCDVolumeType(obj);
  const char* simple = KmCDSimpleTypeName(t & 3);
  const char* complex = KmCDComplexTypeName(t >> 2);
  const std::string vsSimple = vol ? std::to_string(vol->SimpleKind()) : std::string("bad-vs");
  const std::string vsComplex = vol ? std::to_string(vol->ComplexKind()) : std::string("bad-vs");
  const char* simplePtr = vol && vol->simple ? "valid" : "nullptr";
  const char* complexPtr = vol && vol->complex ? "valid" : "nullptr";
  const char* name = Text(obj->name);
  const char* path = Text(obj->path);
  gLog.SetAttr(KM_ATTR_RED);
  gLog << "Error: _KmCD: CD volume type(s) error around line " << code << ":"
       << " " << role << "-simple=" << simple << " " << role << "-complex=" << complex << " vs-simple=" << vsSimple.c_str()
       << " (ptr:" << simplePtr << ")"
       << " vs-complex=" << vsComplex.c_str() << " (ptr:" << complexPtr << ")"
       << " " << role << "-name=" << name << " " << role << "-path=" << path;
  gLog.SetAttr(KM_ATTR_GREY);
  gLog << "\n";
  const std::string r(role);
  ke::Log(kSource, __LINE__, func, uint32_t(ke::CoreMessageLevel::Error),
          "_KmCD: CD volume type(s) error around line {}: {}-simple={} {}-complex={} vs-simple={} (ptr:{}) "
          "vs-complex={} (ptr:{}) {}-name={} {}-path={}",
          code, r, simple, r, complex, vsSimple, simplePtr, vsComplex, complexPtr, r, name, r, path);
}

} // namespace

// A call has to get through the counter and then the clock. After a pass with n = 20 the next 19
// calls return false and the 20th reaches the clock.
bool KmCDReportState::Pass(int32_t n, double intervalS)
{
  if (!started) {
    started = true;
    // Setting the last time one interval back keeps the clock from holding up the first report.
    lastS = KmPhysNowS() - intervalS;
  }
  if (--countdown > 0) return false;
  // The counter restarts before the clock is asked, so a call refused for time costs another n
  // calls before the next try.
  countdown = n;
  const double now = KmPhysNowS();
  if (now - lastS < intervalS) return false;
  lastS = now;
  return true;
}

const char* KmCDSimpleTypeName(uint32_t simple)
{
  static const char* const names[4] = {"V_SCENE_SPHERE", "V_BSPHERE_COMBI", "V_BCAPS_COMBI", "V_BBOX"};
  return names[simple & 3];
}

const char* KmCDComplexTypeName(uint32_t complex)
{
  static const char* const names[6] = {"V_COMPLEX_NONE",  "V_COMPLEX_HO",   "V_COMPLEX_HOCOMBI",
                                       "V_COMPLEX_WC_AA", "V_COMPLEX_WC_O", "V_COMPLEX_COMBI"};
  return complex < 6 ? names[complex] : "invalid";
}

// Returns 0 for a match, else the code that the report prints. Type 0 needs no record, and types
// above 23 are not judged here; types 12 to 23 get 837 even with a record.
uint32_t KmCDColliderCheck(uint32_t t, const _KmCDVolumeStruc* vol)
{
  if (t == 0 || t > 23) return 0;
  if (!vol) return 697;
  switch (t) {
  case 1: return Has(vol, 1, 0) ? 0 : 709;
  case 2: return Has(vol, 3, 0) ? 0 : 720;
  case 3: return Has(vol, 5, 0) ? 0 : 732;
  case 4:
  // Has skips the simple half when given 0, so simple kind 0 is asked for separately. The simple
  // pointer may be null, as the entry does not read it for these types.
  case 8: return Has(vol, 0, 1) && vol->SimpleKind() == 0 ? 0 : 755;
  case 5:
  case 9: return Has(vol, 1, 1) ? 0 : 767;
  case 6:
  case 10: return Has(vol, 3, 1) ? 0 : 779;
  case 7:
  case 11: return Has(vol, 5, 1) ? 0 : 791;
  default: return 837;
  }
}

// Types 1 to 3 want no complex part, 4 to 11 complex kind 1 and 12 to 15 complex kind 2. Type 13
// therefore needs simple kind 1 with complex kind 2, and gives 519 otherwise. A null record yields
// the type's own code, unlike the collider check with its separate 697.
uint32_t KmCDCollideeCheck(uint32_t t, const _KmCDVolumeStruc* vol)
{
  static const uint32_t codes[16] = {0, 370, 385, 401, 424, 442, 460, 480, 424, 442, 460, 480, 501, 519, 537, 555};
  if (t == 0) return 0;
  if (t >= 16) return 565;
  const uint32_t complex = t < 4 ? 0 : (t < 12 ? 1 : 2);
  return Has(vol, SimpleKindOf(t & 3), complex) ? 0 : codes[t];
}

void KmCDReportColliderType(KmCDReportState& state, const _VmObj2_* collider, const _KmCDVolumeStruc* vol,
                            uint32_t code, uint32_t n, uint32_t intervalMs)
{
  // The state does not look at the code, so different errors sharing one state also share its
  // allowance.
  if (!state.Pass(int32_t(n), double(intervalMs) / 1000.0)) return;
  Report("cldr", "_KmCDObjCase::<lambda_1>::operator ()", collider, vol, code);
}

void KmCDReportCollideeType(KmCDReportState& state, const _VmObj2_* collidee, const _KmCDVolumeStruc* vol,
                            uint32_t code)
{
  // The limits are fixed here: every 50th call on this state, and at most once per 5 s.
  if (!state.Pass(50, 5.0)) return;
  Report("cldee", "_KmCD::<lambda_1>::operator ()", collidee, vol, code);
}
