/*
 * Puts the plotter's work record and the locked slot table into their empty state by writing fixed
 * values in place.
 */
#include "KmRecordResets.h"

#include <climits>

void KmPlotterWorkRec::Reset() noexcept
{
  flags = 0;
  // With min above max on each axis the box contains no point, and growing it by min and max from
  // one point yields exactly that point.
  box.min = {INT_MAX, INT_MAX, INT_MAX};
  box.max = {INT_MIN, INT_MIN, INT_MIN};
  ResetKey(key);
  words[0] = 0xFFFFFFFFu;
  words[1] = 0xFFFFFFFFu;
  ResetStamp(stamp);
}

void KmPlotterWorkRec::ResetKey(Key& k) noexcept
{
  k.v[0] = 0xFFFFFFFFu;
  k.v[1] = 0xFFFFFFFFu;
  k.v[2] = 0xFFFFFFFFu;
  k.v[3] = 1;
}

void KmPlotterWorkRec::ResetStamp(Stamp& s) noexcept
{
  s.counter = 0;
  ++s.counter;
  s.mask = 0x0000FF00u;
  s.byte = 0xFF;
}

void KmLockedSlotTable::Init(bool clear) noexcept
{
  for (uint64_t& h : head) h = 0;
  if (!clear) return;
  for (Slot& s : slots)
    for (uint64_t& f : s.fields) f = 0;
}
