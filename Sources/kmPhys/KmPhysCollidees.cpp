/*
 * Fills surface collidee records and runs the chained hash tables and the teardown of their
 * holder. Table nodes go back to the physics pool, while bucket arrays come from calloc and go to
 * free, so the two must not be mixed. Clear and Rehash call each other, and Clear's early return
 * on a zero count ends the recursion. The holder owns its tables and ends each with Destroy before
 * delete.
 */
#include "KmPhysCollidees.h"

#include "KmPhysPools.h"

#include "LegacyGraphics/KmCapacity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void KmPhysSurfaceCollidee::SetName(KmPhysSurfaceCollidee* c, const char* name, uint32_t id)
{
  c->id = id;
  // At most 31 characters are copied, so the terminator lands on index 31 at the latest. A null
  // name gives an empty one.
  const size_t n = name ? strnlen(name, kNameChars) : 0;
  std::memcpy(c->name, name ? name : "", n);
  c->name[n] = '\0';
}

void KmPhysSurfaceCollidee::SetIds(KmPhysSurfaceCollidee* c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d)
{
  c->ids[0] = b;
  c->ids[1] = cc;
  c->ids[2] = d;
  c->ids[3] = a;
}

namespace KmPhysics {

void CollideeUpdater::CoverageHT::Clear()
{
  if (count == 0) return;
  for (uint32_t b = 0; b < buckets; ++b) {
    for (Node* n = table[b]; n;) {
      Node* next = n->next;
      KmPhysGive(n);
      n = next;
    }
    table[b] = nullptr;
  }
  // The count must be zero before the Rehash below, because Rehash(0) calls Clear again.
  count = 0;
  if (autoShrink && shrinkAt > 0) {
    if (releaseWhenEmpty) Rehash(0);
    else Rehash(std::max(minSize, buckets / 2));
  }
}

int32_t CollideeUpdater::CoverageHT::Rehash(uint32_t n)
{
  if (n == buckets) return 0;
  if (n == 0) {
    Clear();
    std::free(table);
    table = nullptr;
    allocBuckets = buckets = 0;
    growAt = 1;
    shrinkAt = 0;
    return 0;
  }
  const int64_t capacity = KmRoundUpCapacity(int64_t(n));
  if (capacity < 1) return -1;
  // The new array is taken before any node moves, so a failure leaves the old table whole.
  auto** fresh = static_cast<Node**>(std::calloc(size_t(capacity), sizeof(Node*)));
  if (!fresh) return -1;
  for (uint32_t b = 0; b < buckets; ++b) {
    for (Node* e = table[b]; e;) {
      Node* next = e->next;
      // The mask works only for a power of two, and it uses n, not the rounded capacity: with n =
      // 8 the low three hash bits pick the bucket.
      const uint32_t to = Hash(e->value.x, e->value.y, e->value.z) & (n - 1);
      e->next = fresh[to];
      fresh[to] = e;
      e = next;
    }
  }
  std::free(table);
  table = fresh;
  allocBuckets = uint32_t(capacity);
  buckets = n;
  // At 2^31 buckets another doubling would not fit in 32 bits, so the threshold goes to the
  // maximum.
  growAt = n == 0x80000000u ? 0xFFFFFFFFu : uint32_t(double(n) * double(growLoad));
  shrinkAt = int32_t(double(n) * double(shrinkLoad));
  // A threshold not above minSize is dropped. With n = 64, shrinkLoad = 0.25 and minSize = 32 the
  // 16 becomes 1 or 0, and 0 turns off shrinking in Clear.
  if (!(uint32_t(shrinkAt) > minSize)) shrinkAt = releaseWhenEmpty ? 1 : 0;
  return 0;
}

void CollideeUpdater::CoverageHT::Destroy()
{
  Clear();
  std::free(table);
  table = nullptr;
  allocBuckets = buckets = count = 0;
}

} // namespace KmPhysics

KmPhysSurfaceCollidees::~KmPhysSurfaceCollidees()
{
  for (std::string& t : texts) std::string().swap(t);
  VmCDDebugList().swap(debugShapes);
  for (auto& r : regions) std::vector<KmPhysCollideeRegion>().swap(r);
  for (auto& set : coverageSets) {
    for (auto*& t : set.tables) {
      if (!t) continue;
      // CoverageHT has no destructor of its own, so delete alone would leave its nodes and bucket
      // array behind.
      t->Destroy();
      delete t;
      t = nullptr;
    }
    set.records.clear(); // the read handles release their BTs
  }
  coverageSets.clear();
  collidees.clear();
}

int32_t KmPhysSurfaceCollidees::Add()
{
  if (collidees.size() >= size_t(kMaxCollidees)) return -1;
  collidees.push_back(KmPhysSurfaceCollidee{});
  return int32_t(collidees.size()) - 1;
}

void KmPhysSurfaceCollidees::Clear()
{
  for (auto& r : regions) r.clear();
}
