#include "Render/PreRender/Scene/EffectFuzz.h"

#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XNode.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <mutex>
#include <string>

namespace ke::render {

void FuzzEffectSetUp()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeRegisterAll();
  });
}

void FuzzEffectReaders(const uint8_t* data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // A description, written back and read into a second effect.
  XNode document;
  if (XNode::LoadXMLFileStr(document, bytes, "fuzz.effect")) {
    XNode& root = document.GetRoot();
    root.loading = true;
    Effect effect;
    effect.XSer(root);
    effect.InitAfterLoad(); // no asset database: every link fails to resolve
    XNode written;
    effect.XSer(written);
    written.loading = true;
    Effect again;
    again.XSer(written);
  }

  // A shader text; includes resolve against a folder that does not exist.
  std::string expanded;
  ShaderFileLoader::Get().LoadSource(FilePath("/nonexistent/ke_fuzz/root.glsl"), &bytes, expanded);

  // An override text from a script, then assembly of the bytes as a source.
  std::string saved = GetGraphicsOptionsShaderDefines();
  SetGraphicsOptionsShaderDefines(bytes);
  Effect vpuzzle;
  vpuzzle.SetNameIfEmpty("vpuzzleFuzz");
  std::string assembled;
  vpuzzle.BuildShaderSource(assembled, size, bytes);
  SetGraphicsOptionsShaderDefines(saved);
}

} // namespace ke::render
