/*
 * Creates, registers and releases shader and program records kept in slot tables. A record comes
 * from its type's pool, is reset and only then placed in a table, and the slot number is the
 * caller's handle from then on. A program names its shaders by slot number, which is why releasing
 * one also takes the shader table.
 */
#include "ShaderPrograms.h"

#include "km_t/TCont.h"
#include "km_t/TLogStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace KE_GLSL_SHADERS {

namespace {

// Turns a missing pool and a std::bad_alloc into the same null result, so the Create functions
// have one failure to test.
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

// Drops the text references as well as the plain values. poolLink is left alone because it belongs
// to the pool.
void ResetShader(_Shader& s)
{
  s.kind = 0;
  for (TObjRef& t : s.texts) t.Release();
  s.flag = 0;
}

// The destructor body runs before the members are destroyed, so both tables are still usable here.
// Program cleanup leaves shader slots alone, and the shader pass then picks up whatever remains.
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
  // Built on the first call; asking for either table creates both.
  static ExitCleanup tables;
  return tables;
}

} // namespace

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
    // The table did not take the record, so it has to go back to the pool here or nothing would
    // hold it.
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
  // Counting in signed 64 bits lets an empty table start at -1, which skips the loop.
  for (int64_t slot = int64_t(table.highWater) - 1; slot >= 0; --slot) {
    if (auto* s = static_cast<_Shader*>(table.At(int32_t(slot)))) {
      ResetShader(*s);
      FreeRecord(s);
    }
  }
  table.Reset();
}

// Leaves the name as an empty text, not as no text. Code that hands the record back to the pool
// must therefore release the name once more afterwards.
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
  // A slot of -1 is stored as 0xFFFFFFFF, the same mark ResetRecord uses, and ReleaseSlot casts it
  // back to -1.
  program.shaders[0] = uint32_t(vertex);
  program.shaders[1] = uint32_t(geometry);
  program.shaders[2] = uint32_t(fragment);
  program.registered = 1;
}

void _Program::AddUse(const _SlotTable& table, const _MaterialBindings& material)
{
  // The count does not keep a program alive: ReleaseSlot never looks at it.
  if (auto* p = static_cast<_Program*>(table.At(material.programSlot))) ++p->useCount;
}

void _Program::ReleaseSlot(_SlotTable& table, int32_t slot, bool unregister, _SlotTable& shaderTable)
{
  auto* p = static_cast<_Program*>(table.At(slot));
  if (!p) return;
  if (p->registered) {
    // Without unregister the shader records stay in their own table, and only this program's
    // numbers for them are lost.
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
      // The name has to be read before ResetRecord replaces it.
      const char* text = p->name.Get();
      gLog << "Error: Program \"" << (text && *text ? text : "?")
           << "\" was not removed prior to calling _Program::Cleanup().\n";
    }
    p->ResetRecord();
    p->name.Release();
    FreeRecord(p);
    table.slots[slot] = nullptr;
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
    // The count drops only on a matching key, because && stops earlier otherwise. With pairs
    // (2,7), (5,1), (2,9), key 2 and n 1, the first match lowers n to 0 and the third pair returns
    // 9.
    if (pair.key == key && n-- == 0) return int32_t(pair.value);
  }
  return -1;
}

_SlotTable& ProgramTable() { return Tables().programs; }
_SlotTable& ShaderTable() { return Tables().shaders; }

} // namespace KE_GLSL_SHADERS
