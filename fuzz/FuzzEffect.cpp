// Effect descriptions, shader texts through the include expander, override texts and
// stage assembly; seeded from the effect tests' hostile inputs.
#include "Render/PreRender/Scene/EffectFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::render::FuzzEffectSetUp();
  ke::render::FuzzEffectReaders(data, size);
  return 0;
}
