// The legacy shader program registry: two process-wide slot tables of GLSL
// program and shader records, and the binding pairs of a legacy material
// record. The legacy renderer creates the records; users release program
// slots (the R-atom render context on reset, legacy volume resources when
// destroyed) and count program uses. The exit-time destructors of the two
// tables clean up and report programs that were never removed. Not locked:
// the frame thread only; the record pools flag overlapping use themselves.
#pragma once

#include "km_t/TObjRef.h"

#include "km_t/KmSlotTable.h"

#include <cstdint>

namespace KE_GLSL_SHADERS {

// The program and shader tables: the engine's slot table with the registry's
// record-holding calls.
struct _SlotTable : KmSlotTable
{
  void* At(int32_t slot) const { return IsUsed(slot) ? slots[slot] : nullptr; }
  // A used slot holding record, or -1 when memory runs out.
  int32_t Take(void* record)
  {
    const int32_t slot = Grow(false);
    if (slot >= 0) slots[slot] = record;
    return slot;
  }
  void FreeSlot(int32_t slot) { Free(slot); }
  void Reset() { Clear(); }
};

struct _Shader
{
  void* poolLink = nullptr; // the pool's free-list link while free
  uint32_t kind = 0;
  TObjRef texts[3];
  uint32_t flag = 0;

  // A record from the shader pool placed in the table; its slot or -1.
  static int32_t Create(_SlotTable& table, uint32_t kind);
  static void ReleaseSlot(_SlotTable& table, int32_t slot);
  // Destroys every shader record, highest slot first, and frees the arrays.
  static void Cleanup(_SlotTable& table);
};

// A legacy material's program slot and its (key, value) binding pairs; key 0
// ends the list, key 2 marks a program slot.
struct _MaterialBindings
{
  static constexpr uint32_t kPairs = 16;
  static constexpr uint32_t kKeyProgram = 2;
  int32_t programSlot = -1;
  struct Pair
  {
    uint32_t key;
    uint32_t value;
  } pairs[kPairs] = {};
};

struct _Program
{
  void* poolLink = nullptr; // the pool's free-list link while free
  TObjRef name;
  uint32_t shaders[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t registered = 0;
  uint32_t useCount = 0;

  // A record from the program pool named name, placed in the table; its slot
  // or -1.
  static int32_t Create(_SlotTable& table, const char* name);
  // Marks the program as holding the three shader slots.
  static void Register(_Program& program, int32_t vertex, int32_t geometry, int32_t fragment);
  static void AddUse(const _SlotTable& table, const _MaterialBindings& material);
  // Nothing unless slot holds a record; unregister also frees its shader
  // slots in shaders. The record goes back to its pool and the slot is freed.
  static void ReleaseSlot(_SlotTable& table, int32_t slot, bool unregister, _SlotTable& shaders);
  // Drops every program, reporting the ones still registered, and frees the
  // arrays.
  static void Cleanup(_SlotTable& table);

  void ResetRecord();
};

int32_t GetBindingValue(const _MaterialBindings& material, uint32_t i);
int32_t FindBindingValue(const _MaterialBindings& material, uint32_t key, int32_t n);

// The process-wide tables; their destructors run the cleanups at exit.
_SlotTable& ProgramTable();
_SlotTable& ShaderTable();

} // namespace KE_GLSL_SHADERS
