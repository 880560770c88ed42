#include "ShaderPrograms.h"

#include "km_t/TCont.h"
#include "km_t/TLogStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace KE_GLSL_SHADERS {

namespace {

template <typename T>
T* AllocRecord()
{
  auto* pool = TCont::Instance<T>();
  if (!pool) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
void FreeRecord(T* record)
{
  if (auto* pool = TCont::Instance<T>()) pool->Free(record);
}

void ResetShader(_Shader& s)
{
  s.kind = 0;
  for (TObjRef& t : s.texts) t.Release();
  s.flag = 0;
}

struct ExitCleanup
{
  _SlotTable programs;
  _SlotTable shaders;
  ~ExitCleanup()
  {
    _Program::Cleanup(programs);
    _Shader::Cleanup(shaders);
  }
};

ExitCleanup& Tables()
{
  static ExitCleanup tables;
  return tables;
}

} // namespace

int32_t _SlotTable::Take(void* record)
{
  if (freeHead == kNoFree) {
    constexpr uint32_t kStep = 256;
    if (capacity > 0x7FFFFFFFu - kStep) return -1;
    const uint32_t newCapacity = capacity + kStep;
    auto* newRecords = static_cast<void**>(std::realloc(records, size_t(newCapacity) * sizeof(void*)));
    if (!newRecords) return -1;
    records = newRecords;
    const uint32_t words = (newCapacity + 31) / 32;
    if (words > bitWords) {
      auto* newBits = static_cast<uint32_t*>(std::realloc(bits, size_t(words) * sizeof(uint32_t)));
      if (!newBits) return -1;
      std::memset(newBits + bitWords, 0, size_t(words - bitWords) * sizeof(uint32_t));
      bits = newBits;
      bitWords = words;
    }
    for (uint32_t i = capacity; i < newCapacity; ++i)
      records[i] = reinterpret_cast<void*>(uintptr_t(i + 1 < newCapacity ? i + 1 : kNoFree));
    freeHead = capacity;
    capacity = newCapacity;
  }
  const uint32_t slot = freeHead;
  freeHead = uint32_t(reinterpret_cast<uintptr_t>(records[slot]));
  bits[slot >> 5] |= 1u << (slot & 31);
  if (slot + 1 > highWater) highWater = slot + 1;
  ++count;
  records[slot] = record;
  return int32_t(slot);
}

void _SlotTable::FreeSlot(int32_t slot)
{
  if (!IsUsed(slot)) return;
  bits[slot >> 5] &= ~(1u << (slot & 31));
  --count;
  records[slot] = reinterpret_cast<void*>(uintptr_t(freeHead));
  freeHead = uint32_t(slot);
  if (uint32_t(slot) + 1 == highWater) --highWater;
}

void _SlotTable::Reset()
{
  std::free(records);
  std::free(bits);
  records = nullptr;
  bits = nullptr;
  capacity = highWater = bitWords = count = 0;
  freeHead = kNoFree;
}

int32_t _Shader::Create(_SlotTable& table, uint32_t kind)
{
  _Shader* s = AllocRecord<_Shader>();
  if (!s) {
    gLog << "Error: _Shader::Create: no shader record (out of memory)\n";
    return -1;
  }
  ResetShader(*s);
  s->kind = kind;
  const int32_t slot = table.Take(s);
  if (slot < 0) {
    gLog << "Error: _Shader::Create: no shader slot (out of memory)\n";
    FreeRecord(s);
  }
  return slot;
}

void _Shader::ReleaseSlot(_SlotTable& table, int32_t slot)
{
  auto* s = static_cast<_Shader*>(table.At(slot));
  if (!s) return;
  ResetShader(*s);
  FreeRecord(s);
  table.FreeSlot(slot);
}

void _Shader::Cleanup(_SlotTable& table)
{
  for (int64_t slot = int64_t(table.highWater) - 1; slot >= 0; --slot) {
    if (auto* s = static_cast<_Shader*>(table.At(int32_t(slot)))) {
      ResetShader(*s);
      FreeRecord(s);
    }
  }
  table.Reset();
}

void _Program::ResetRecord()
{
  name.Release();
  name.Set("");
  for (uint32_t& id : shaders) id = 0xFFFFFFFFu;
  registered = 0;
  useCount = 0;
}

int32_t _Program::Create(_SlotTable& table, const char* programName)
{
  _Program* p = AllocRecord<_Program>();
  if (!p) {
    gLog << "Error: _Program::Create: no program record (out of memory)\n";
    return -1;
  }
  p->ResetRecord();
  if (programName && p->name.Set(programName) != 0) {
    gLog << "Error: _Program::Create: cannot keep the program name (out of memory)\n";
    p->name.Release();
    FreeRecord(p);
    return -1;
  }
  const int32_t slot = table.Take(p);
  if (slot < 0) {
    gLog << "Error: _Program::Create: no program slot (out of memory)\n";
    p->name.Release();
    FreeRecord(p);
  }
  return slot;
}

void _Program::Register(_Program& program, int32_t vertex, int32_t geometry, int32_t fragment)
{
  program.shaders[0] = uint32_t(vertex);
  program.shaders[1] = uint32_t(geometry);
  program.shaders[2] = uint32_t(fragment);
  program.registered = 1;
}

void _Program::AddUse(const _SlotTable& table, const _MaterialBindings& material)
{
  if (auto* p = static_cast<_Program*>(table.At(material.programSlot))) ++p->useCount;
}

void _Program::ReleaseSlot(_SlotTable& table, int32_t slot, bool unregister, _SlotTable& shaderTable)
{
  auto* p = static_cast<_Program*>(table.At(slot));
  if (!p) return;
  if (p->registered) {
    if (unregister) {
      for (uint32_t& id : p->shaders) {
        _Shader::ReleaseSlot(shaderTable, int32_t(id));
        id = 0xFFFFFFFFu;
      }
    }
    p->registered = 0;
  }
  p->ResetRecord();
  p->name.Release(); // the reset record's empty text goes too: the record is back in the pool
  FreeRecord(p);
  table.FreeSlot(slot);
}

void _Program::Cleanup(_SlotTable& table)
{
  for (int64_t slot = int64_t(table.highWater) - 1; slot >= 0; --slot) {
    auto* p = static_cast<_Program*>(table.At(int32_t(slot)));
    if (!p) continue;
    if (p->registered) {
      const char* text = p->name.Get();
      gLog << "Error: Program \"" << (text && *text ? text : "?")
           << "\" was not removed prior to calling _Program::Cleanup().\n";
    }
    p->ResetRecord();
    p->name.Release();
    FreeRecord(p);
    table.records[slot] = nullptr;
  }
  table.Reset();
}

int32_t GetBindingValue(const _MaterialBindings& material, uint32_t i)
{
  if (i >= _MaterialBindings::kPairs || material.pairs[i].key == 0) return -1;
  return int32_t(material.pairs[i].value);
}

int32_t FindBindingValue(const _MaterialBindings& material, uint32_t key, int32_t n)
{
  for (const auto& pair : material.pairs) {
    if (pair.key == 0) break;
    if (pair.key == key && n-- == 0) return int32_t(pair.value);
  }
  return -1;
}

_SlotTable& ProgramTable() { return Tables().programs; }
_SlotTable& ShaderTable() { return Tables().shaders; }

} // namespace KE_GLSL_SHADERS
