// The object-versus-candidates cases, the scene gatherers and the query entry
// points. All nine kinds share one walk; the kinds differ only in the tests
// they call (the Kind structs below).
#include "KmPhysCD.h"

#include "KmPhysWorld.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "kmLegacyScene/VmScene.h"
#include "kmVolumeCD/VmCDHierarchy.h"
#include "kmVolumeCD/VmCDVSegm.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <cstring>
#include <new>
#include <optional>

namespace {

constexpr const char* kSource = "kmPhys/kmPhysCD";

// The object's own bounding sphere in scene units, 8192 to the metre as ReportSelfCollision
// converts them.
VmvSphi32 BSphere(const VmObj2* o)
{
  return VmvSphi32{o->pos[0], o->pos[1], o->pos[2], o->radius};
}

// A float has 24 significant bits, so coordinates beyond 16777216 units (2048 m) can be rounded.
VmvSphf32 ToF(const VmvSphi32& s)
{
  return VmvSphf32{float(s.x), float(s.y), float(s.z), float(s.r)};
}

void CentreOf(const VmvSphi32& s, float c[3])
{
  c[0] = float(s.x);
  c[1] = float(s.y);
  c[2] = float(s.z);
}

void CentreOf(const VmvSphf32& s, float c[3])
{
  c[0] = s.x;
  c[1] = s.y;
  c[2] = s.z;
}

// ---- the kinds: bounding test without a collider object, table A (narrow
// tests against a simple part) and table B (prefilters), and the tests
// against a hierarchy and a segment.

struct CapsKind
{
  using P = Capsulef;
  // Bound looks only at the candidate's bounding sphere, and Walk::Run calls it only when there is
  // no collider object; 0 means too far away.
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDCapsSphiTest(p, b, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec)
  {
    float c[3];
    CentreOf(x, c);
    // The shared test wants the sphere first, which here is the candidate's. Among the tests given
    // this last argument, 1 goes with the candidate's shape leading and 0 with P leading.
    _VmVolumeCDSphereCapsIsect(c, float(x.r), p, rec, 1);
  }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec) { _VmVolumeCDCapsCapsIsect(p, x, rec, 0); }
  static void Narrow(const P& p, const VmCDOBBm4& x, VmCDRec& rec) { _VmVolumeCDCapsBoxIsect(p, x, rec); }
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDCapsSphiBoxedTest(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDCapsCapsTest(p, x, s, false); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDCapsBoxTest(p, x, s); }
};

struct SphiKind
{
  using P = VmvSphi32;
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDSphiSphiTest(p, b, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec) { _VmVolumeCDSphiSphiIsect(p, x, rec, 0); }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec)
  {
    float c[3];
    CentreOf(p, c);
    _VmVolumeCDSphereCapsIsect(c, float(p.r), x, rec, 0);
  }
  static void Narrow(const P& p, const VmCDOBBm4& x, VmCDRec& rec) { _VmVolumeCDSphfBoxIsect(ToF(p), x, rec, 0); }
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDSphiSphiTest3(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDSphiCapsTest(p, x, s); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDSphiBoxTest(p, x, s); }
};

struct SphfKind
{
  using P = VmvSphf32;
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDSphfSphiTest(p, b, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec) { _VmVolumeCDSphfSphiIsect(p, x, rec, 0); }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec)
  {
    float c[3];
    CentreOf(p, c);
    _VmVolumeCDSphereCapsIsect(c, p.r, x, rec, 0);
  }
  static void Narrow(const P& p, const VmCDOBBm4& x, VmCDRec& rec) { _VmVolumeCDSphfBoxIsect(p, x, rec, 0); }
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDSphfSphiTest(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDSphfCapsTest(p, x, s); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDSphfBoxTest(p, x, s); }
};

struct RayKind
{
  using P = VmCDRay;
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDRaySphiTest(p, b, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec) { _VmVolumeCDRayBSphereIsect(p, x, rec, 0); }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec) { _VmVolumeCDRayCapsIsectPrefiltered(p, x, rec, 0); }
  static void Narrow(const P& p, const VmCDOBBm4& x, VmCDRec& rec) { _VmVolumeCDRayBoxIsect(p, x, rec); }
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDRaySphiTest(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDRayCapsTest(p, x, s); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDRayBoxTest(p, x, s); }
};

struct PointKind
{
  using P = Vec3f;
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDPointSphiTest(p, b, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec)
  {
    float c[3];
    CentreOf(x, c);
    _VmVolumeCDPointSphereIsect(p, c, float(x.r), rec, 0);
  }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec)
  {
    const float c[3] = {p.x, p.y, p.z};
    // The point is treated as a sphere of radius 0.
    _VmVolumeCDSphereCapsIsectDirect(c, 0.0f, x, rec, 0);
  }
  // Walk::Simple needs this overload to compile. A hierarchy or voxel segment bounded by a box is
  // still tested, since those paths call Pre and never Narrow.
  static void Narrow(const P&, const VmCDOBBm4&, VmCDRec&) {} // a point against a box simple volume: silent
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDPointSphiTest(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDPointCapsTest(p, x, s); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDPointBoxTest(p, x, s); }
};

struct BoxKind
{
  using P = VmCDOBBm4;
  // The roles are turned round: the candidate's sphere is converted to float and tested against P.
  static int Bound(const P& p, const VmvSphi32& b, int s) { return _VmVolumeCDSphfBoxTest(ToF(b), p, s); }
  static void Narrow(const P& p, const VmvSphi32& x, VmCDRec& rec) { _VmVolumeCDBoxSphiIsect(p, x, rec, 0); }
  static void Narrow(const P& p, const Capsulef& x, VmCDRec& rec) { _VmVolumeCDCapsBoxIsect(x, p, rec); }
  static void Narrow(const P& p, const VmCDOBBm4& x, VmCDRec& rec) { _VmVolumeCDBoxBoxIsect(p, x, rec); }
  static int Pre(const P& p, const VmvSphi32& x, int s) { return _VmVolumeCDBoxSphiTest(p, x, s); }
  static int Pre(const P& p, const Capsulef& x, int s) { return _VmVolumeCDCapsBoxTest(x, p, s); }
  static int Pre(const P& p, const VmCDOBBm4& x, int s) { return _VmVolumeCDBoxBoxTest(p, x, s); }
};

// The state of one kind's reports.
struct KindReports
{
  KmCDReportState selfCollision;
  KmCDReportState collidee;
};

// Shared by every kind, unlike KindReports, so layer warnings from different colliders count
// against one limit.
KmCDReportState gLayerReport;

// The segment's layer, or null (reported) when the segment names none with
// its levels L and L + 1.
ke::database::ILayer* SegmentLayer(const VmScene& scene, const _KmVSegm& seg)
{
  // GetCollection answers null for a slot outside 0 to 3, so a bad database number ends in the
  // warning below and not in an array overrun.
  ke::database::LayerManager* manager = scene.GetCollection(int32_t(seg.database));
  ke::database::ILayer* layer = manager ? manager->GetLayerSafe(int32_t(seg.layer)) : nullptr;
  const uint32_t level = uint32_t(KmVSegmFields::Level(seg));
  // A segment at level 2 needs levels 2 and 3 of the layer. The lookup is built on the returned
  // layer with no further check in this file.
  if (layer && layer->GetLod(level) && layer->GetLod(level + 1)) return layer;
  // With n = 1 every occurrence reaches the clock test, and at most one warning goes out per 5
  // seconds.
  if (gLayerReport.Pass(1, 5.0)) {
    gLog.SetAttr(KM_ATTR_YELLOW);
    gLog << "Warning: _KmCD: voxel segment names no layer with its levels (db=" << uint32_t(seg.database)
         << " layer=" << uint32_t(seg.layer) << " lod=" << level << ") - skipped\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_WARN("_KmCD: voxel segment names no layer with its levels (db={} layer={} lod={}) - skipped",
                seg.database, seg.layer, level);
  }
  return nullptr;
}

void ReportSelfCollision(KmCDReportState& state, const VmObj2* obj)
{
  // Only every 100th occurrence reaches the clock, and reports are at least 10 seconds apart,
  // because an object listed by mistake would turn up again on query after query.
  if (!state.Pass(100, 10.0)) return;
  const char* name = obj->name.Get();
  const char* path = obj->path.Get();
  char at[96];
  // Dividing by 8192 prints metres: a coordinate of 12288 shows as 1.50.
  std::snprintf(at, sizeof at, "(%.2f,%.2f,%.2f)", double(obj->pos[0]) / 8192.0, double(obj->pos[1]) / 8192.0,
                double(obj->pos[2]) / 8192.0);
  static const char* const kCauses = " - was there a multi-insertion to scene, or a missing removal, or missed "
                                     "marking as processed in an isect query?";
  gLog.SetAttr(KM_ATTR_RED);
  gLog << "Error: _KmCD: attempt to self-collide with oidx=" << obj->oidx << " (\"" << (name && *name ? name : "?")
       << "\", path=" << (path ? path : "") << ") at " << at << "m" << kCauses << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
  ke::Log(kSource, __LINE__, "_KmCD", uint32_t(ke::CoreMessageLevel::Warn),
          "_KmCD: attempt to self-collide with oidx={} legacy_name={} legacy_path={}{}", obj->oidx,
          name ? name : "", path ? path : "", kCauses);
}

// The class-pair filter: true when the pair is to be tested.
bool ClassPairTested(const KmPhysWorld& world, uint32_t colliderClass, const VmObj2* cand)
{
  // This comes before the collider's class is looked at, so a candidate without a class is turned
  // down even for a classless query. Only the probe flag in Run gets round it.
  if (cand->physClass <= 0) return false;
  // The cast makes values from 0x80000000 up negative, so they count as no class, just as 0 does.
  if (int32_t(colliderClass) <= 0) return true; // no class record to read: the driver's and probes' queries
  const _KmPhysClass* a = world.GetClass(int32_t(colliderClass));
  const _KmPhysClass* b = world.GetClass(cand->physClass);
  if (!a || !b) return false;
  const Bitmap<uint8_t>& m = world.cdMatrix;
  // The bitmap's flags hold the log2 of its row width. With a shift of 5 a row has 32 entries, and
  // the pair 2 and 3 reads entry (2 << 5) + 3 = 67.
  const uint32_t shift = m.flags & Bitmap<uint8_t>::kWidthLog2Mask;
  const uint64_t side = uint64_t(1) << shift;
  // Each index is checked by itself: a column past the row's end would still give an offset inside
  // the data, but in a later row and so for another pair.
  if (a->cdMatrixIndex >= side || b->cdMatrixIndex >= side || !m.data) return false;
  const uint64_t idx = (uint64_t(a->cdMatrixIndex) << shift) + b->cdMatrixIndex;
  // side is the row width and says nothing about the number of rows; a matrix with fewer rows than
  // columns is caught here.
  if (idx >= m.size) return false;
  return m.data[idx] != 0;
}

// One pass of a collider over a candidate chain. Run filters the candidates, Case checks the
// volume record and picks the simple part, ByComplex picks the complex part, and the method it
// calls records contacts into rec. It holds references to its caller's arguments, so it must not
// outlive the call that made it.
template <typename K>
struct Walk
{
  using P = typename K::P;
  VmObj2* collider;
  uint32_t colliderClass;
  const P& p;
  // The collider's own complex part, or null. When set, contacts come from it and p serves only to
  // filter.
  const VmvHierarchyElm* hierarchy;
  VmCDRec& rec;
  bool probe;
  KindReports& reports;
  // Read from rec by Run before the first candidate, so one value holds for the whole chain.
  int32_t swell = 0;

  // The candidate's part X (simple) against P, with or without the
  // collider's hierarchy.
  template <typename X>
  void Simple(const X& x)
  {
    // Without a hierarchy the narrow test is the whole job and needs no prefilter. With one, the
    // cheap test of P against x decides whether the descent is worth making.
    if (!hierarchy) {
      K::Narrow(p, x, rec);
      return;
    }
    // The candidate's shape comes first here, hence the 1; the two methods below put the collider
    // first and pass 0.
    if (K::Pre(p, x, swell)) VmVolumeCDIsect(x, hierarchy, rec, 1);
  }

  template <typename X>
  void Hierarchy(const X& x, const VmvHierarchyElm* h)
  {
    // x only bounds the candidate's hierarchy here: a miss rules out h as a whole, and a hit
    // records nothing by itself.
    if (!K::Pre(p, x, swell)) return;
    if (hierarchy) VmVolumeCDIsect(hierarchy, h, rec, 0);
    else VmVolumeCDIsect(p, h, rec, 0);
  }

  template <typename X>
  void _KmCDVolumeCase(const X& x, _KmVSegm* seg)
  {
    VmScene& scene = KmGetVmScene();
    // Looked up ahead of the prefilter, so a segment without its layer is reported even when the
    // collider would have missed it.
    ke::database::ILayer* layer = SegmentLayer(scene, *seg);
    if (!layer) return;
    // A cache without entries is passed as null, so the lookup is never given an empty one.
    _KmVSegmBtCache* cache = gKmPhysWorld->btCache.EntryCount() != 0 ? &gKmPhysWorld->btCache : nullptr;
    _KmVSegmLookup lookup(seg, layer, cache);
    if (!K::Pre(p, x, swell)) return;
    if (hierarchy) VmVolumeCDIsect(hierarchy, lookup, rec, 0);
    else VmVolumeCDIsect(p, lookup, rec, 0);
  }

  template <typename X>
  void ByComplex(uint32_t t, const X& x, const _KmCDVolumeStruc* vol)
  {
    // t is simple + 4 x complex. Type 14 is simple part 2, a capsule, with complex part 3, a voxel
    // segment; types 4 to 11 carry a hierarchy. The casts are unchecked and rely on Case having
    // compared t with the record.
    if (t < 4) Simple(x);
    else if (t < 12) Hierarchy(x, static_cast<const VmvHierarchyElm*>(vol->complex));
    else _KmCDVolumeCase(x, static_cast<_KmVSegm*>(vol->complex));
  }

  void Case(VmObj2* cand)
  {
    const uint32_t t = KmCDVolumeType(cand);
    // Type 0 is the bare bounding sphere and needs no record. For other types vol is null when the
    // slot is unused, so the check must run before vol is read below.
    const _KmCDVolumeStruc* vol = t == 0 ? nullptr : KmGetVmScene().GetVolume(cand->cdVolWC);
    if (const uint32_t code = KmCDCollideeCheck(t, vol)) {
      KmCDReportCollideeType(reports.collidee, cand, vol, code);
      return;
    }
    // The candidate's pointer goes into the front of mUser and the rest is zeroed, so nothing of
    // the previous candidate remains. This must precede the tests, whose contacts carry mUser.
    std::memset(rec.mUser, 0, sizeof rec.mUser);
    std::memcpy(rec.mUser, &cand, sizeof cand);
    // The low two bits name the simple part. For 0 the record has no shape to read, so the
    // object's bounding sphere stands in, also as the prefilter shape when there is a complex
    // part.
    switch (t & 3) {
    case 0: ByComplex(t, BSphere(cand), vol); break;
    case 1: ByComplex(t, *static_cast<const VmvSphi32*>(vol->simple), vol); break;
    case 2: ByComplex(t, *static_cast<const Capsulef*>(vol->simple), vol); break;
    default: ByComplex(t, *static_cast<const VmCDOBBm4*>(vol->simple), vol); break;
    }
  }

  // With release set the chain is used up on return and the caller must not touch it again. A null
  // chain leaves rec as it was.
  void Run(KmCDChain* chain, bool release)
  {
    if (!chain) return;
    KmPhysWorld& world = *gKmPhysWorld;
    swell = rec.mSwellLeftInt;
    // A null pool also serves as the sign that the caller keeps its nodes.
    auto* pool = release ? TCont::Instance<KmCDChain>() : nullptr;
    static const float kGreen[4] = {0, 1, 0, 1};
    for (KmCDChain* node = chain; node;) {
      VmObj2* cand = node->value;
      // The value and the next pointer are both read before the node goes back, since the pool may
      // reuse its memory.
      KmCDChain* next = node->next;
      if (pool) pool->Free(node);
      node = next;
      // Cleared before the first continue below, so skipped candidates lose the mark too; one left
      // set would make the object look already listed to a later gathering.
      cand->flags &= ~_VmObj2_::kOnChainFlag;
      // Whoever builds the chain is expected to keep the collider off it. If it turns up anyway it
      // is reported and skipped, since a body tested against itself would give false contacts.
      if (cand == collider) {
        ReportSelfCollision(reports.selfCollision, cand);
        continue;
      }
      // An object without a kinetic record still takes part; only one whose record has stepping
      // switched off is passed over.
      if (cand->kinetic && cand->kinetic->stepEnabled == 0) continue;
      const VmvSphi32 cs = BSphere(cand);
      // With a collider object its bounding sphere is tested in place of P, so that sphere has to
      // enclose P: a part sticking out would miss candidates there.
      const bool near = collider ? _VmVolumeCDSphiSphiTest(BSphere(collider), cs, swell) != 0
                                 : K::Bound(p, cs, swell) != 0;
      if (!near) continue;
      // The mass-properties probes skip the class pair: they name their one object, and
      // an object without a class (the game core gives none) would otherwise sample
      // nothing, so every body would fall back to the small-sphere estimate.
      if (!probe && !ClassPairTested(world, colliderClass, cand)) continue;
      // Set anew for each candidate, because it depends on that candidate's simulated flag;
      // otherwise the choice made for one object would carry over to the next.
      VmCDRec::EnableNormalHistogram(
          rec, uint8_t(world.simParams.histogramForUnsimulated && !(cand->flags & _VmObj2_::kSimulatedFlag)));
      if (rec.mDebugList) _VmCDAddDebugSphere(rec.mDebugList, cand->bsphere, kGreen, 3, 1);
      Case(cand);
    }
  }
};

// Each kind has its own state, and the hierarchy variants have theirs, so frequent errors in one
// case do not use up the report limit of another.
KindReports gCapsReports, gCapsHieReports, gSphiReports, gSphiHieReports, gBoxReports, gBoxHieReports,
    gSphfReports, gRayReports, gPointReports;

template <typename K>
void RunKind(VmObj2* collider, uint32_t colliderClass, const typename K::P& p, const VmvHierarchyElm* h,
             KmCDChain* chain, VmCDRec& rec, bool release, bool probe, KindReports& reports)
{
  // Aggregate initialisation goes by member order, so reordering Walk's members changes what these
  // values mean. swell is left at its default until Run.
  Walk<K> w{collider, colliderClass, p, h, rec, probe, reports};
  w.Run(chain, release);
}

KmCDChain* Gather(_TSimpleChain_<SceneCell*>* cells)
{
  // A null cell list gives a null chain, which the callers take as nothing to collide with.
  return cells ? _VmObj2_::CollectFromCells(cells, false) : nullptr;
}

// A one-node chain naming the object, or null when no node can be had.
KmCDChain* OneNode(VmObj2* object)
{
  auto* pool = TCont::Instance<KmCDChain>();
  if (!pool) return nullptr;
  KmCDChain* node = nullptr;
  try {
    // The pool can fail by throwing or by returning null. Both end in a null result, so a probe
    // then records nothing and no exception reaches its caller.
    node = pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!node) return nullptr;
  node->value = object;
  node->next = nullptr;
  return node;
}

} // namespace

void _KmCD(VmObj2* collider, uint32_t colliderClass, const Capsulef& caps, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release)
{
  RunKind<CapsKind>(collider, colliderClass, caps, hierarchy, chain, rec, release, false,
                    hierarchy ? gCapsHieReports : gCapsReports);
}

void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmvSphi32& sphere, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release)
{
  RunKind<SphiKind>(collider, colliderClass, sphere, hierarchy, chain, rec, release, false,
                    hierarchy ? gSphiHieReports : gSphiReports);
}

void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmCDOBBm4& box, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release)
{
  RunKind<BoxKind>(collider, colliderClass, box, hierarchy, chain, rec, release, false,
                   hierarchy ? gBoxHieReports : gBoxReports);
}

void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmvSphf32& sphere, KmCDChain* chain, VmCDRec& rec,
           bool release, bool probe)
{
  // There is no hierarchy for this kind, and the class pair is skipped only if the caller sets
  // probe.
  RunKind<SphfKind>(collider, colliderClass, sphere, nullptr, chain, rec, release, probe, gSphfReports);
}

void _KmCD(VmObj2* collider, uint32_t colliderClass, const Vec3f& point, KmCDChain* chain, VmCDRec& rec,
           bool release, bool probe)
{
  RunKind<PointKind>(collider, colliderClass, point, nullptr, chain, rec, release, probe, gPointReports);
}

void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmCDRay& ray, KmCDChain* chain, VmCDRec& rec,
           bool release)
{
  // probe is false, so a ray with a positive colliderClass goes through the class matrix, while
  // one with class 0 tests each nearby candidate that has a class.
  RunKind<RayKind>(collider, colliderClass, ray, nullptr, chain, rec, release, false, gRayReports);
}

void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const Capsulef& caps, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec)
{
  // The swell widens the gathering here, and Run reads the same field again for its own tests, so
  // rec must be set up before this call.
  KmCDChain* chain = _VmCDObjectsNearCapsule(KmGetVmScene(), caps, rec.mSwellLeftInt);
  if (!chain) return;
  _KmCD(collider, colliderClass, caps, hierarchy, chain, rec, true);
}

void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const VmvSphi32& sphere, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec)
{
  // Radius and swell are added in 64 bits to avoid signed overflow, then narrowed, so the sum must
  // fit 32 bits. A radius of 8192 with a swell of 100 gathers at 8292.
  const int32_t s[4] = {sphere.x, sphere.y, sphere.z, int32_t(int64_t(sphere.r) + rec.mSwellLeftInt)};
  KmCDChain* chain = Gather(KmGetVmScene().CellsInSphere(s));
  if (!chain) return;
  // The chain was made just above and nobody else holds it, hence release is true.
  _KmCD(collider, colliderClass, sphere, hierarchy, chain, rec, true);
}

void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const VmCDOBBm4& box, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec)
{
  KmCDChain* chain = _VmCDObjectsNearBox(KmGetVmScene(), box, rec.mSwellLeftInt);
  if (!chain) return;
  _KmCD(collider, colliderClass, box, hierarchy, chain, rec, true);
}

void KmPhysRayCastScene(const VmCDRay& ray, uint32_t colliderClass, VmCDRec& rec)
{
  const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float d[3] = {ray.dir.x, ray.dir.y, ray.dir.z};
  KmCDChain* chain = Gather(KmGetVmScene().CellsAlongRay(o, d, ray.length));
  if (!chain) return;
  _KmCD(nullptr, colliderClass, ray, chain, rec, true);
}

void _VmCDCollideSphereWithObject(const VmvSphf32& sphere, uint32_t colliderClass, VmObj2* object, VmCDRec& rec)
{
  KmCDChain* node = OneNode(object);
  if (!node) return;
  // The first true gives the single node back and the second marks a probe. colliderClass then has
  // no effect, and an object without a class is still sampled.
  _KmCD(nullptr, colliderClass, sphere, node, rec, true, true);
}

void _VmCDCollidePointWithObject(const Vec3f& point, uint32_t colliderClass, VmObj2* object, VmCDRec& rec)
{
  KmCDChain* node = OneNode(object);
  if (!node) return;
  _KmCD(nullptr, colliderClass, point, node, rec, true, true);
}

void KmCDCapsuleGatherSphere(const Capsulef& caps, int swell, float out[4])
{
  // origin is one end of the axis, and dir must have unit length for the sphere to fit. Length
  // 400, radius 100 and swell 10 give a centre 200 along the axis and a radius of 310.
  const float h = caps.length * 0.5f;
  out[0] = caps.origin.x + caps.dir.x * h;
  out[1] = caps.origin.y + caps.dir.y * h;
  out[2] = caps.origin.z + caps.dir.z * h;
  out[3] = h + caps.radius + float(swell);
}

void KmCDBoxGatherSphere(const VmCDOBBm4& box, int swell, float out[4])
{
  out[0] = box.c[0];
  out[1] = box.c[1];
  out[2] = box.c[2];
  // The half diagonal from the half extents reaches every corner however the box is turned, so its
  // axes are not needed: 3, 4 and 12 give 13, and a swell of 2 makes it 15.
  out[3] = std::sqrt(box.e[0] * box.e[0] + box.e[1] * box.e[1] + box.e[2] * box.e[2]) + float(swell);
}

KmCDChain* _VmCDObjectsNearCapsule(const VmScene& scene, const Capsulef& caps, int swell)
{
  float s[4];
  KmCDCapsuleGatherSphere(caps, swell, s);
  // The sphere is wider than the capsule, so the chain can name objects the capsule never comes
  // near. Its objects carry the listed mark, which passing the chain to _KmCD clears.
  return Gather(scene.CellsInSphereF(s));
}

KmCDChain* _VmCDObjectsNearBox(const VmScene& scene, const VmCDOBBm4& box, int swell)
{
  float s[4];
  KmCDBoxGatherSphere(box, swell, s);
  return Gather(scene.CellsInSphereF(s));
}
