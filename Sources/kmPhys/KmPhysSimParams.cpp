/*
 * Advances the physics clock through step domains whose lengths double from lo to hi, and keeps
 * the integer chains that list each domain's objects. BeginFrame opens a frame; NextDomainStep and
 * EndDomainStep then alternate until the former returns 1, and EndFrame moves the clock to the
 * frame's end. The clock, the next domain and the frame record carry the state between these
 * calls. Collision counters are copied at the start of a frame or step and turned into gains at
 * its end.
 */
#include "KmPhysSimParams.h"

#include "KmPhysKinetic.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"

#include <cstring>
#include <fmt/format.h>
#include <new>

namespace {

// Makes the first domain set be logged even if its length is unchanged; shared by all parameter
// records.
bool gFirstStepChange = true;

KmIntChainNode* TakeNode(int32_t value)
{
  auto* pool = TCont::Instance<KmIntChainNode>();
  if (!pool) return nullptr;
  KmIntChainNode* node;
  try {
    node = pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  node->value = value;
  node->next = nullptr;
  return node;
}

void CopyStats(uint32_t out[kVmCDStatCount])
{
  std::memcpy(out, VmCDStats, sizeof VmCDStats);
}

void GainedStats(uint32_t inOut[kVmCDStatCount])
{
  // Expects the starting snapshot in inOut; the unsigned difference stays right when a counter
  // wraps.
  for (int i = 0; i < kVmCDStatCount; ++i) inOut[i] = VmCDStats[i] - inOut[i];
}

} // namespace

KmIntChainNode* KmIntChain::Add(KmIntChainBucket& bucket, int32_t value)
{
  KmIntChainNode* node = TakeNode(value);
  if (!node) return nullptr;
  node->next = bucket.head;
  // The first node is the tail too; with a null tail, Append would overwrite head and lose the
  // chain.
  if (!bucket.head) bucket.tail = node;
  bucket.head = node;
  return node;
}

KmIntChainNode* KmIntChain::Append(KmIntChainBucket& bucket, int32_t value)
{
  KmIntChainNode* node = TakeNode(value);
  if (!node) return nullptr;
  if (bucket.tail) bucket.tail->next = node;
  else bucket.head = node;
  bucket.tail = node;
  return node;
}

// Takes out the first match only, so a value added twice needs two calls.
int32_t KmIntChain::Remove(KmIntChainBucket& bucket, int32_t value)
{
  KmIntChainNode* prev = nullptr;
  for (KmIntChainNode* node = bucket.head; node; prev = node, node = node->next) {
    if (node->value != value) continue;
    if (prev) prev->next = node->next;
    else bucket.head = node->next;
    // Removing the sole node leaves prev null, which empties both ends.
    if (bucket.tail == node) bucket.tail = prev;
    if (auto* pool = TCont::Instance<KmIntChainNode>()) pool->Free(node);
    return 0;
  }
  return -1;
}

void KmIntChain::FreeAll(KmIntChainBucket& bucket)
{
  KmIntChainNode::FreeChain(bucket.head);
  bucket.head = bucket.tail = nullptr;
}

void _KmPhysSimParams::ChangeDomainStep(int64_t baseUs)
{
  if (lo > hi) return;
  for (int32_t d = lo; d <= hi; ++d) {
    _KmPhysStepDomain& D = Domain(d);
    // A base of 5000 us gives 5000, 10000 and 20000 for three domains.
    const int64_t next = int64_t(uint64_t(baseUs) << (d - lo));
    if (gFirstStepChange || next != D.stepUs) {
      gLog.SetAttr(KM_ATTR_YELLOW);
      gLog << "_KmPhysSimParams::ChangeDomainStep: Changing phys step domain #" << d << " step length from "
           << fmt::format("{:.2f}", D.stepUs * 0.001).c_str() << "ms to "
           << fmt::format("{:.2f}", double(next) * 0.001).c_str() << "ms\n";
      gLog.SetAttr(KM_ATTR_GREY);
      gFirstStepChange = false;
    }
    D.id = d;
    D.stepS = float(uint32_t(next)) / 1e6f;
    D.invStepS = D.stepS > 1e-9f ? 1.0f / D.stepS : 1000.0f;
    D.stepUs = int32_t(uint32_t(next));
    // Domain numbers start at 1: domain 1 counts one unit, domain 3 four.
    D.units = 1u << (d - 1);
  }
}

int32_t _KmPhysSimParams::BeginFrame(int64_t stampUs)
{
  if (stampUs <= physTimeUs) return 1;
  // Time beyond the limit is dropped, not simulated: at stamp 1000000 with limit 100000, a clock
  // at 500000 jumps to 900000. The frame's start is read from the clock afterwards.
  if (catchUpLimitUs > 0 && stampUs - catchUpLimitUs > physTimeUs) physTimeUs = stampUs - catchUpLimitUs;
  _KmPhysFrameRec& F = Frame();
  F = _KmPhysFrameRec{};
  F.frameNumber = frameCounter;
  F.startUs = physTimeUs;
  F.endUs = physTimeUs + Domain(refDomain).stepUs;
  F.units = unitsDone;
  F.lastOfCall = stampUs <= F.endUs;
  CopyStats(F.counters);
  return 0;
}

int32_t _KmPhysSimParams::NextDomainStep(int32_t frameId, uint64_t aux)
{
  _KmPhysFrameRec& F = Frame();
  const int32_t d = nextDomain;
  if (d > hi) return 1;
  // Back at the finest domain, the frame is over once its base steps cover its length.
  if (d == lo && int32_t(F.endUs - F.startUs) <= Domain(lo < hi ? lo : hi).stepUs * F.baseSteps) return 1;
  _KmPhysStepDomain& D = Domain(d);
  // The last three steps are kept. EndDomainStep finds this record again because stepIndex moves
  // only there.
  _KmPhysStepRec& S = F.steps[uint32_t(F.stepIndex) % 3];
  S.stepIndex = F.stepIndex;
  S.domain = D.id;
  S.stepUs = D.stepUs;
  S.baseStepsDoneSnapshot = F.baseStepsDoneSnapshot;
  int64_t t = physTimeUs;
  if (d == lo) F.units += D.units;
  else t -= D.stepUs; // a coarser step covers what the finer ones just completed
  S.startUs = t;
  S.endUs = t + D.stepUs;
  S.frameId = frameId;
  S.units = F.units;
  S.aux = aux;
  CopyStats(S.counters);
  S.lastOfCall = F.lastOfCall && S.endUs == F.endUs;
  if (S.domain == lo) ++F.baseSteps;
  F.baseStepsDoneSnapshot = baseStepsDone;
  return 0;
}

void _KmPhysSimParams::EndDomainStep()
{
  _KmPhysFrameRec& F = Frame();
  _KmPhysStepRec& S = F.steps[uint32_t(F.stepIndex) % 3];
  if (S.domain == lo) {
    physTimeUs += Domain(lo).stepUs;
    ++baseStepsDone;
  }
  ++domainStepsDone;
  GainedStats(S.counters);
  ++F.stepIndex;
  const uint32_t count = ++domainStepCount[nextDomain - 1];
  // Each second completed step of a domain lets the next coarser one run. From zero counts,
  // domains 1 to 3 go 1,1,2,1,1,2,3.
  if (count & 1u) nextDomain = lo;
  else ++nextDomain;
}

void _KmPhysSimParams::EndFrame()
{
  _KmPhysFrameRec& F = Frame();
  GainedStats(F.counters);
  ++frameCounter;
  physTimeUs = F.endUs;
  // The same units the frame's base steps added to F.units, so the next frame continues from
  // there.
  unitsDone += 1u << (refDomain - 1);
  nextDomain = lo;
}

void _KmPhysSimParams::PrintDomains(std::string& text)
{
  const VmScene& scene = KmGetVmScene();
  for (int32_t i = 0; i < kDomains; ++i) {
    _KmPhysStepDomain& D = domains[i];
    if (D.stepUs <= 0) continue;
    uint32_t all = 0, active = 0, errors = 0;
    for (const KmIntChainBucket& bucket : D.buckets)
      for (const KmIntChainNode* n = bucket.head; n; n = n->next) {
        ++all;
        const _VmObj2_* obj = scene.GetObject(n->value);
        // Counts listed values whose object is gone or has no kinetic record.
        if (!obj || !obj->kinetic) ++errors;
        else if (obj->kinetic->activity > 0.2f && obj->kinetic->stepEnabled) ++active;
      }
    text += fmt::format("Dom[{}]: id={}, step={:.3f}ms, units={}, o:all/act/err:{}/{}/{}", i, D.id,
                        D.stepUs / 1000.0, D.units, all, active, errors);
  }
}

int64_t KmPhysSplitStepLength(int64_t totalUs, int64_t maxUs)
{
  const int64_t n = KmCeilDiv(totalUs, maxUs);
  // Integer division drops the remainder: 10000 in 3 parts gives 3333, one short in total.
  return totalUs / n;
}
