// Layout frame records of UI files (ke::ui::UIFrame, type 325, versions 1 to 5) and frame
// texture records (ke::ui::UIFrameTexture, type 324): a loaded record is saved and must
// load again to the same bytes.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/UIFrameTexture.h"

#include <stdexcept>

namespace {

template <typename T>
void RoundTrip(const uint8_t* data, size_t size)
{
  ke::XFile file(data, size);
  T record;
  try {
    record.Load(file);
  } catch (const std::runtime_error&) {
    return;
  }
  ke::XFile saved;
  record.Save(saved);
  T again;
  ke::XFile reread(saved.data.data(), saved.data.size());
  try {
    again.Load(reread);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved record loads again");
  }
  ke::XFile savedAgain;
  again.Save(savedAgain);
  ke::fuzz::Require(savedAgain.data == saved.data, "a saved record loads to the same bytes");
}

} // namespace

// The first byte chooses the record: even for a frame, odd for a frame texture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  if (data[0] & 1) RoundTrip<ke::ui::UIFrameTexture>(data + 1, size - 1);
  else RoundTrip<ke::ui::UIFrame>(data + 1, size - 1);
  return 0;
}
