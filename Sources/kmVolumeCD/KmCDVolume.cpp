/*
 * Moves collision records between their per-type pools and the hierarchies and volume records that
 * own them. Take and Give wrap the pools; TakePrim and GivePrim choose the pool from an element's
 * kind, so that kind must not change while the primitive is held. NewElm builds one element for
 * Create and Clone, CloneTree links such copies into lists, and the Release methods walk the same
 * ownership back to the pools.
 */
#include "KmCDVolume.h"

#include "km_t/TCont.h"
#include "km_t/TLogStream.h"

#include <cstring>
#include <new>

namespace {

// Take consults this hook before each Alloc; null means no record is refused.
KmCDPoolRefusal gRefusal = nullptr;

// A record of T's pool, or null when the pool is gone (process exit) or
// cannot grow.
template <typename T>
T* Take()
{
  auto* pool = TCont::Instance<T>();
  // The pool is tested first, so the hook is not called with a null pool.
  if (!pool || (gRefusal && gRefusal(pool))) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Once the pool is gone at exit the record is dropped with its block.
template <typename T>
void Give(void* record)
{
  if (auto* pool = TCont::Instance<T>()) pool->Free(static_cast<T*>(record));
}

bool KnownElmKind(uint32_t kind)
{
  // Relies on the kinds running from 0 to kFace without gaps. A new kind needs this bound raised
  // and a case in both TakePrim and GivePrim.
  return kind <= VmvHierarchyElm::kFace;
}

// A primitive record for an element kind (1-4), with contents copied when given.
void* TakePrim(uint32_t kind, const void* contents)
{
  void* prim = nullptr;
  size_t size = 0;
  switch (kind) {
    case VmvHierarchyElm::kSphf: prim = Take<VmvSphf32>(); size = sizeof(VmvSphf32); break;
    case VmvHierarchyElm::kSphi: prim = Take<VmvSphi32>(); size = sizeof(VmvSphi32); break;
    case VmvHierarchyElm::kCaps: prim = Take<VmvCapsf32>(); size = sizeof(VmvCapsf32); break;
    case VmvHierarchyElm::kFace: prim = Take<VmvFacef32>(); size = sizeof(VmvFacef32); break;
    default: return nullptr;
  }
  // Without contents nothing is written here, and the caller has to fill the primitive.
  if (prim && contents) std::memcpy(prim, contents, size);
  return prim;
}

void GivePrim(uint32_t kind, void* prim)
{
  if (!prim) return;
  switch (kind) {
    case VmvHierarchyElm::kSphf: Give<VmvSphf32>(prim); break;
    case VmvHierarchyElm::kSphi: Give<VmvSphi32>(prim); break;
    case VmvHierarchyElm::kCaps: Give<VmvCapsf32>(prim); break;
    case VmvHierarchyElm::kFace: Give<VmvFacef32>(prim); break;
    default: break;
  }
}

// One element without links; shared by Create and Clone.
VmvHierarchyElm* NewElm(uint32_t kindWord, const void* contents)
{
  // Only the low five bits choose the pool. The whole word is stored in the element, so higher
  // bits survive Create and Clone.
  const uint32_t kind = kindWord & VmvHierarchyElm::kKindMask;
  if (!KnownElmKind(kind)) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: VmvHierarchyElm: unknown element kind " << int32_t(kind) << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return nullptr;
  }
  VmvHierarchyElm* elm = Take<VmvHierarchyElm>();
  if (!elm) return nullptr;
  elm->kind = kindWord;
  elm->prim = nullptr;
  elm->firstChild = nullptr;
  elm->next = nullptr;
  // A group succeeds with a null prim; any contents passed for it are ignored.
  if (kind == VmvHierarchyElm::kGroup) return elm;
  elm->prim = TakePrim(kind, contents);
  if (!elm->prim) {
    // The element was already taken, so it goes back when its primitive cannot be had.
    Give<VmvHierarchyElm>(elm);
    return nullptr;
  }
  return elm;
}

} // namespace

void KmCDSetPoolRefusal(KmCDPoolRefusal refuse)
{
  gRefusal = refuse;
}

VmvHierarchyElm* VmvHierarchyElm::Create(uint32_t kind, VmvHierarchyElm* next, VmvHierarchyElm* firstChild,
                                         const void* contents)
{
  VmvHierarchyElm* elm = NewElm(kind, contents);
  // On failure next and firstChild are untouched and still belong to the caller.
  if (!elm) return nullptr;
  elm->next = next;
  elm->firstChild = firstChild;
  return elm;
}

VmvHierarchyElm* VmvHierarchyElm::Clone(const VmvHierarchyElm* elm)
{
  if (!elm) return nullptr;
  return NewElm(elm->kind, elm->prim);
}

// Siblings are walked in a loop and only children recurse, so a long top list
// costs no stack.
VmvHierarchyElm* VmvHierarchyElm::CloneTree(const VmvHierarchyElm* elm)
{
  // link points at the pointer that receives the next copy: first head, then each copy's next.
  // Every copy is attached before its children are cloned, so ReleaseTree(head) reaches all that
  // was taken when a later step fails.
  VmvHierarchyElm* head = nullptr;
  VmvHierarchyElm** link = &head;
  for (; elm; elm = elm->next) {
    VmvHierarchyElm* copy = Clone(elm);
    if (!copy) {
      ReleaseTree(head);
      return nullptr;
    }
    *link = copy;
    link = &copy->next;
    if (elm->firstChild) {
      copy->firstChild = CloneTree(elm->firstChild);
      if (!copy->firstChild) {
        ReleaseTree(head);
        return nullptr;
      }
    }
  }
  return head;
}

void VmvHierarchyElm::ReleaseTree(VmvHierarchyElm* elm)
{
  while (elm) {
    // Read before the element is given back, since the record belongs to the pool afterwards.
    VmvHierarchyElm* next = elm->next;
    elm->next = nullptr;
    if (elm->firstChild) {
      ReleaseTree(elm->firstChild);
      elm->firstChild = nullptr;
    }
    // The kind must be read while the element is still held; it names the pool of prim.
    GivePrim(elm->Kind(), elm->prim);
    elm->prim = nullptr;
    Give<VmvHierarchyElm>(elm);
    elm = next;
  }
}

int32_t _KmCDVolumeStruc::SetComplexVolume(uint32_t complexKind, void* volume)
{
  if (complexKind >= 3) return -1;
  // Replaces bits 3-4 only. A record of simple kind 2 given complex kind 1 becomes 2 | 8 = 10.
  kind = (kind & ~kComplexMask) | (complexKind << kComplexShift);
  // The warning appears once per process; a null volume is still stored and the call returns 0.
  static bool sWarned = false;
  if (!volume && !sWarned) {
    sWarned = true;
    gLog.SetAttr(KM_ATTR_YELLOW);
    gLog << "Warning: _KmCDVolumeStruc::SetComplexVolume: Provided pointer to complex volume is nullptr\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  complex = volume;
  return 0;
}

void _KmCDVolumeStruc::ReleaseSimpleVolume()
{
  if (!simple) {
    kind &= ~kSimpleMask;
    return;
  }
  switch (SimpleKind()) {
    case 0: return; // a pointer without a kind is not ours to free
    case 1: Give<VmvSphi32>(simple); break;
    case 2: Give<VmvSphf32>(simple); break;
    case 3:
    case 6: Give<VmvCapsf32>(simple); break;
    // Only the box record is returned; the rotation it points to is left alone.
    case 4: Give<VmCDOBB<TMatrix3<float>>>(simple); break;
    case 5: Give<VmCDOBBm4>(simple); break;
    default: break;
  }
  // Clearing pointer and kind together makes a second release do nothing.
  simple = nullptr;
  kind &= ~kSimpleMask;
}

void _KmCDVolumeStruc::ReleaseComplexVolume()
{
  if (!complex) {
    kind &= ~kComplexMask;
    return;
  }
  switch (ComplexKind()) {
    case 0: return;
    // A hierarchy gives back its whole list and all descendants, while a voxel segment is a single
    // record.
    case 1: VmvHierarchyElm::ReleaseTree(static_cast<VmvHierarchyElm*>(complex)); break;
    case 2: Give<_KmVSegm>(complex); break;
    default: break;
  }
  complex = nullptr;
  kind &= ~kComplexMask;
}

void _KmCDVolumeStruc::Release()
{
  ReleaseSimpleVolume();
  ReleaseComplexVolume();
}
