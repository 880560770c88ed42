// The shell's event-layer helper for file drops: SDL2 delivers no position event, so where
// the pointer is known at drop begin the dispatch hands the client one in its place.
#pragma once

#include "Core/UI/Event.h"

namespace ke::studio {

// A drop-position event at the pointer for a drop-begin event; false when the pointer
// cannot be had.
bool MakeDropPositionEvent(const Event& begin, Event& out);

} // namespace ke::studio
