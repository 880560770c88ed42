// The checks of a sealed frame that every GPU backend's publication runs before the frame
// is offered to the mailbox. A frame that fails them is still published with its picture
// dropped, so that its resource writes run.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"

namespace ke::render {

// Counts, timing scopes and every operation's indexes and payload ranges.
bool ValidateFrameStructure(const FrameRecording& frame);

} // namespace ke::render
