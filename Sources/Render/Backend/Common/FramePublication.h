// The publication a GPU backend runs on its owner thread for a sealed frame: check and
// carry out the frame's resource creations, validate its structure, derive its passes and
// resource states, then offer it to the frame mailbox. A frame whose checks fail is still
// placed, its picture dropped with the reason, so that its resource writes run.
#pragma once

#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/ReplayCore.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace ke::render {

class BackendBase;

inline constexpr const char* kDropRecordingFailed = "its recording failed";
inline constexpr const char* kDropCreationsInvalid = "its resource creations are invalid";
inline constexpr const char* kDropStructure = "its structure does not validate";
inline constexpr const char* kDropPasses = "its passes do not derive";
inline constexpr const char* kDropResourceStates = "its resource states do not derive";
inline constexpr const char* kRefusedByMailbox = "the frame mailbox refused it";

// The backend's own steps of a publication.
class FramePublicationSteps
{
public:
  virtual ~FramePublicationSteps() = default;
  // After the creations: resolving the frame's assets, preparing its fullscreen and UI
  // window passes. May set the frame's drop reason when none is set.
  virtual void OwnerStep(FrameRecording&) {}
  // The backend's validation; the shared structure check unless the backend adds its own.
  virtual bool ValidateFrame(const FrameRecording& frame) { return ValidateFrameStructure(frame); }
  virtual ResourceStateCallbacks& StateCallbacks() = 0;
  // The gate of the dropped-picture and refusal messages: true when this one may be logged.
  // A replay with its own log-once set answers from it; the default is one process-wide
  // filter per category.
  virtual bool LogOnce(std::string_view category, std::string_view detail, uint64_t id);
};

// Runs the checks in order and sets the frame's drop reason (null when its picture
// stands); logs a dropped picture once per reason. Render owner thread only. When
// `validationMs` is given, the validation and the two derivations (not the creations nor
// the owner step) add their time to it.
const char* CheckFrameForPublication(BackendBase& backend, FrameRecording& frame, FramePublicationSteps& steps,
                                     double* validationMs = nullptr);

// CheckFrameForPublication, then offers the frame to the mailbox without waiting. On
// anything but Accepted the frame stays with the caller, its drop reason cleared, and the
// refusal is logged once.
MailboxPublishResult CheckAndPlaceFrame(BackendBase& backend, FrameMailbox& mailbox,
                                        std::unique_ptr<FrameRecording>& frame, FramePublicationSteps& steps,
                                        double* validationMs = nullptr);

// Empties the publication's log-once filters, so that a test sees its own first messages.
void ResetPublicationLogFiltersForTesting();

} // namespace ke::render
