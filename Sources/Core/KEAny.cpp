/*
 * Copies, moves, creates, reads and writes a variant by looking up the record of its type and
 * calling that record's handler slots. Loading goes through the same gates in each form: find the
 * record, check it against the allow-list, and only then replace the old value. Two pieces of
 * per-thread state back this up: a depth counter that bounds recursive binary loads, and a chain
 * of open scopes that hands an allow-list down to nested values and counts refusals. Since the
 * handlers reach the value through ValuePtr or the stored word, `info` must be set before anything
 * asks whether the type is inline.
 */
#include "Core/KEAny.h"

#include "Core/AssetLink.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <string>

namespace ke {

namespace {

// Nested variants (a config map inside a config map inside ...) are decoded by recursion;
// outside data must not be able to exhaust the stack.
constexpr int kMaxLoadDepth = 32;
// Kept per thread, so loads running in parallel do not use up each other's depth.
thread_local int tLoadDepth = 0;

// Counts one level of nesting for as long as it lives. The limit is tested before the increment:
// when the constructor throws, its destructor does not run, so the counter stays balanced. The
// levels already open are taken back as the exception unwinds. 32 levels load, the 33rd fails.
struct LoadDepthGuard
{
  LoadDepthGuard()
  {
    if (tLoadDepth >= kMaxLoadDepth) {
      KE_LOG_ERROR("KEAny::XLoad: values nested deeper than {} levels", kMaxLoadDepth);
      XFile::ThrowLoadFailed();
    }
    ++tLoadDepth;
  }
  ~LoadDepthGuard() { --tLoadDepth; }
  LoadDepthGuard(const LoadDepthGuard&) = delete;
  LoadDepthGuard& operator=(const LoadDepthGuard&) = delete;
};

// Only the part after the last slash or backslash is searched, so the dot in "a.b/file" does not
// count and the result is empty. "dir/x.tar.gz" gives "gz", without the dot and with its case
// unchanged. The result points into the caller's path.
std::string_view ExtensionOf(std::string_view path)
{
  const size_t slash = path.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : file.substr(dot + 1);
}

// The two loops admit whole id ranges by number. A type given an id between those ends becomes
// loadable from outside data without being named here, so check these bounds when ids are added.
KETypeAllowList MakePlainValues()
{
  KETypeAllowList list;
  for (uint16_t id = KETYPE_float; id <= KETYPE_string; ++id) list.Add(id);
  for (uint16_t id = KETYPE_Colori; id <= KETYPE_Range; ++id) list.Add(id);
  list.Add({KETYPE_Guid, KETYPE_Mat3, KETYPE_Mat4, KETYPE_Quat, KETYPE_LuaTable, KETYPE_LuaTableRef,
            KETYPE_LuaNil, KETYPE_AssetLink, KETYPE_BufAssetLink, KETYPE_Vector_Vec4f, KETYPE_Vector_Vec4i,
            KETYPE_Vector_uint32, KETYPE_Mat3x4f, KETYPE_Mat3d, KETYPE_Mat4d, KETYPE_Mat3x4d, KETYPE_Vec2b,
            KETYPE_Vec3b, KETYPE_Vec4b, KETYPE_ServerObject, KETYPE_ServerComponent, KETYPE_Interp});
  return list;
}

} // namespace

const KETypeAllowList& KETypeAllowList::PlainValues()
{
  // Built on first use, which C++ makes safe across threads and which avoids depending on the
  // order of static initialisation.
  static const KETypeAllowList list = MakePlainValues();
  return list;
}

const KETypeAllowList& KETypeAllowList::ConfigValues()
{
  // Extends a copy, so the plain list itself does not gain the config map types.
  static const KETypeAllowList list = KETypeAllowList(PlainValues()).Add({KETYPE_ConfigMapBasic, KETYPE_ConfigMap});
  return list;
}

namespace {

// The innermost open scope of this thread; each scope links to the one it covers through mOuter.
thread_local KETypeAllowList::NestedScope* tNestedScope = nullptr;

} // namespace

// The scope keeps a reference, so the list must outlive it. Scopes have to close in reverse order
// on the thread that opened them, because the destructor simply puts the outer one back.
KETypeAllowList::NestedScope::NestedScope(const KETypeAllowList& list) : mList(list), mOuter(tNestedScope)
{
  tNestedScope = this;
}

KETypeAllowList::NestedScope::~NestedScope() { tNestedScope = mOuter; }

const KETypeAllowList& KETypeAllowList::Nested(const KETypeAllowList& fallback)
{
  return tNestedScope ? tNestedScope->mList : fallback;
}

// Only the innermost scope counts the refusal; it is not passed on to the outer ones when that
// scope closes.
void KETypeAllowList::NoteRefused()
{
  if (tNestedScope) ++tNestedScope->mRefused;
}

const KETypeInfo* KEAny::GetTypeInfo(uint16_t id)
{
  return id < KETYPE_COUNT ? KETypeGetInfo(id) : nullptr;
}

// Meant for a variant that is still empty, as in the copy constructor: it overwrites the fields
// without destroying what they held.
void KEAny::CloneFrom(const KEAny& other)
{
  // A holder-less value or a type without Clone copies as the empty variant.
  if (other.value == 0 || !other.info->Clone) return;
  void* copy = nullptr;
  other.info->Clone(&copy, reinterpret_cast<const void*>(other.value));
  value = reinterpret_cast<uint64_t>(copy);
  info = other.info;
}

KEAny& KEAny::operator=(const KEAny& other)
{
  // The copy is made before the old value is touched, so if cloning throws, this variant keeps its
  // content.
  if (this != &other) Assign(KEAny(other));
  return *this;
}

// Takes over the value word without cloning. The source must be emptied, or both destructors would
// destroy the same heap value.
KEAny& KEAny::Assign(KEAny&& other) noexcept
{
  if (this == &other) return *this;
  DestroyValue();
  value = other.value;
  info = other.info;
  other.value = 0;
  other.info = nullptr;
  return *this;
}

void KEAny::Clear() noexcept
{
  DestroyValue();
  value = 0;
  info = nullptr;
}

// The old content is gone even when the type turns out to be unknown, so false leaves no earlier
// value behind. A type that is neither inline nor has a Create slot leaves the variant empty.
bool KEAny::CreateDefault(uint16_t type)
{
  Clear();
  const KETypeInfo* record = GetTypeInfo(type);
  if (!record) return false;
  info = record;
  if (IsTrivialType()) {
    // Clears the whole word first, since a small type's Reset may fill only some of its bytes.
    value = 0;
    record->Reset(&value);
  } else if (record->Create) {
    void* created = nullptr;
    record->Create(&created);
    value = reinterpret_cast<uint64_t>(created);
  } else {
    info = nullptr;
  }
  return HasValue();
}

bool KEAny::IsTypeName(std::string_view text) const
{
  return text == (info ? std::string_view(info->name) : std::string_view("Invalid"));
}

void KEAny::ThrowMismatch(const char* text)
{
  throw std::runtime_error(text);
}

// Picks the text for an access that As or AsRef has already rejected. The by-reference check comes
// before the general answer, so asking As() for a shared type gives the hint to use AsRef(), even
// when the type id differs as well.
void KEAny::ThrowAccess(uint16_t wantedId, uint16_t wantedByRef) const
{
  if (!HasValue()) ThrowMismatch("Type mismatch - no value");
  if (info->type == wantedId && info->byRef == wantedByRef && wantedId != 0) return;
  if (info->type == 0) ThrowMismatch("Type mismatch - invalid value");
  if (info->byRef == wantedByRef) ThrowMismatch("Type mismatch");
  ThrowMismatch(wantedByRef == 0 ? "Type mismatch - no copy op, use AsRef() instead."
                                 : "Type mismatch - no shared ref op, use As() instead.");
}

// Only the two floating types are accepted; a held integer throws and is not converted.
double KEAny::GetDouble() const
{
  if (!HasValue()) ThrowMismatch("Type mismatch - no value");
  const void* p = ValuePtr();
  switch (info->type) {
    case KETYPE_float: return *static_cast<const float*>(p);
    case KETYPE_double: return *static_cast<const double*>(p);
    default: ThrowMismatch("Type mismatch");
  }
}

int64_t KEAny::GetInt64() const
{
  if (!HasValue()) ThrowMismatch("Type mismatch - no value");
  const void* p = ValuePtr();
  switch (info->type) {
    case KETYPE_int8: return *static_cast<const int8_t*>(p);
    case KETYPE_int16: return *static_cast<const int16_t*>(p);
    case KETYPE_int32: return *static_cast<const int32_t*>(p);
    case KETYPE_int64: return *static_cast<const int64_t*>(p);
    case KETYPE_uint8: return *static_cast<const uint8_t*>(p);
    case KETYPE_uint16: return *static_cast<const uint16_t*>(p);
    case KETYPE_uint32: return *static_cast<const uint32_t*>(p);
    // Values above the signed maximum come out negative: 2^64 - 1 is returned as -1.
    case KETYPE_uint64: return static_cast<int64_t>(*static_cast<const uint64_t*>(p));
    default: ThrowMismatch("Type mismatch");
  }
}

uint64_t KEAny::CallTypeHandler() const
{
  if (!HasValue() || !info->GetFootprint) return 0;
  return info->GetFootprint(ValuePtr());
}

void KEAny::CollectAssetLinks(KEAssetLinkSet& links) const
{
  if (!HasValue() || !info->CollectAssetLinks) return;
  // The slot wants the address of the variable that holds the value pointer.
  void* const pointer = const_cast<void*>(ValuePtr());
  info->CollectAssetLinks(&pointer, links);
}

void KEAny::CollectAssetIds(std::set<Guid>& ids) const
{
  KEAssetLinkSet links;
  CollectAssetLinks(links);
  for (const AssetLink& link : links) ids.insert(link.mId);
}

// The id is written only once a slot and a value are known to exist, so a reader never meets an id
// without its payload. For inline types the pointer is the address of the word, which is not null,
// so an integer 0 is saved as a value and not as empty.
void KEAny::XSave(XFile& file) const
{
  if (info && info->XSave) {
    const void* pointer = IsTrivialType() ? static_cast<const void*>(&value) : reinterpret_cast<const void*>(value);
    if (pointer) {
      file.WriteU16(info->type);
      info->XSave(pointer, file);
      return;
    }
  }
  file.WriteU16(0);
}

void KEAny::XLoad(XFile& file, const KETypeAllowList& allowed)
{
  const uint16_t id = file.ReadU16();
  if (id == 0) {
    Clear();
    return;
  }
  const KETypeInfo* record = GetTypeInfo(id);
  if (!record || !record->XLoad) {
    KE_LOG_ERROR("KEAny::XLoad: type {} ({}) has no binary reader in this build", id, KETypeGetName(id));
    // Counted before the throw, so an open scope knows of the refusal even if a caller catches the
    // exception.
    KETypeAllowList::NoteRefused();
    XFile::ThrowLoadFailed();
  }
  if (!allowed.Allows(id)) {
    KE_LOG_ERROR("KEAny::XLoad: type {} ({}) is not accepted here", id, record->name);
    KETypeAllowList::NoteRefused();
    XFile::ThrowLoadFailed();
  }
  // All refusals above leave the old value alone. From here on it is gone: if the payload of a
  // heap type fails to load, `info` is set but the word is still 0, so HasValue is false and
  // nothing is destroyed later.
  Clear();
  info = record;
  if (IsTrivialType()) {
    record->XLoadInto(&value, file);
  } else {
    LoadDepthGuard depth; // only heap values can hold further variants
    void* loaded = nullptr;
    record->XLoad(&loaded, file);
    value = reinterpret_cast<uint64_t>(loaded);
  }
}

// Unlike XLoad, an unusable or refused type returns false with no byte read, so the caller still
// knows where the payload starts.
bool KEAny::XLoadAs(XFile& file, uint16_t type, const KETypeAllowList& allowed)
{
  const KETypeInfo* record = GetTypeInfo(type);
  if (!record || !record->XLoad) return false;
  if (!allowed.Allows(type)) {
    KE_LOG_ERROR("KEAny::XLoadAs: type {} ({}) is not accepted here", type, record->name);
    KETypeAllowList::NoteRefused();
    return false;
  }
  // Taken before Clear, so reaching the depth limit throws while the old value is still there.
  // Inline types count toward the depth here too.
  LoadDepthGuard depth;
  Clear();
  info = record;
  if (IsTrivialType()) {
    record->XLoadInto(&value, file);
  } else {
    void* loaded = nullptr;
    record->XLoad(&loaded, file);
    value = reinterpret_cast<uint64_t>(loaded);
  }
  return HasValue();
}

void KEAny::XSer(XNode& node, const KETypeAllowList& allowed)
{
  if (node.loading) {
    std::string typeName = node.GetTypeAttribute();
    // Older documents name asset links by their former type names.
    if (typeName == "ResResource") typeName = "AssetLink";
    else if (typeName == "Vector_ResResource") typeName = "BufAssetLink";
    // The lookup must follow the renaming above, or older documents would fail to find their type.
    // A node without a type name also gives id 0 but is not counted as a refusal.
    const uint16_t id = KETypeGetIdByName(typeName.c_str());
    // A type this build does not know reads as nothing, quietly as before; a scope still
    // learns that the value was not taken.
    if (id == 0 && !typeName.empty()) KETypeAllowList::NoteRefused();
    if (id != 0 && !allowed.Allows(id)) {
      KE_LOG_ERROR("KEAny::XSer: type '{}' is not accepted here", typeName);
      KETypeAllowList::NoteRefused();
      Clear();
      return;
    }
    if (CreateDefault(id) && info->XSer) info->XSer(node, ValuePtr());
    return;
  }
  // An empty variant, or a type without a tree form, writes nothing, not even the type attribute.
  if (HasValue() && info->XSer) {
    node.SetAttribute("type", info->name);
    info->XSer(node, ValuePtr());
  }
}

// The path only selects the type and is passed on to the parser; the content comes from `text`.
// Type, allow-list and parsing are all checked before CreateDefault, so those failures keep the
// old value.
bool KEAny::LoadFromFile(std::string_view text, std::string_view utf8Path, const KETypeAllowList& allowed)
{
  const uint16_t type = KETypeFromFileExtension(ExtensionOf(utf8Path));
  const KETypeInfo* record = type ? GetTypeInfo(type) : nullptr;
  if (!record || !record->XSer) return false;
  if (!allowed.Allows(type)) {
    KE_LOG_ERROR("KEAny::LoadFromFile: type '{}' is not accepted here ({})", record->name, utf8Path);
    return false;
  }
  XNode document;
  if (!XNode::LoadXMLFileStr(document, text, utf8Path)) return false;
  XNode* element = document.FindTypedRoot(record->name);
  // Without an element matching the type's name, the fields are read from the document's root
  // itself.
  if (!element) element = &document.GetRoot();
  if (!CreateDefault(type)) return false;
  info->XSer(*element, ValuePtr());
  return true;
}

bool KEAny::SaveToFile(std::string_view utf8Path) const
{
  if (!HasValue() || !info->XSer || utf8Path.empty()) return false;
  XNode node;
  node.name = info->name;
  node.SetAttribute("type", info->name);
  // The slot serves loading and saving alike and so takes a mutable pointer, which is why const is
  // cast away.
  info->XSer(node, const_cast<void*>(ValuePtr()));
  return XNode::SaveXMLFile(node, utf8Path, "");
}

} // namespace ke
