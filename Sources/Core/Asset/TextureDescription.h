// ke::render::TextureAssetDescription: the texture description that Texture assets
// (".keTexture" and the other texture files) hold: the sampler and image it draws with,
// its usage and pixel format. This is the part of the render front end's ke::render::Texture
// that the asset layer reads and writes (texture wrappers, the texture index); the front
// end replaces the registration of type 901 with its own class (KETypeInstallTextureRegistrars),
// keeping this tree form. A name of its own, so the two classes never meet in one program.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KETypeHandlers.h"

#include <cstdint>

namespace ke {
class XNode;
}

namespace ke::render {

struct TextureAssetDescription
{
  AssetLink sampler;
  AssetLink image;
  int64_t usage = 0;       // ke::render::ResourceUsage, Static by default
  int64_t pixelFormat = 0; // ke::PixelFormat, Unknown by default: the image's own format

  // Fields "sampler", "image", "usage" and "pixelFormat" (enums by item name), in that
  // order; a field absent from the tree keeps its value.
  void XSer(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;
};

// Registers type 901 with the class above (before KETypeRegisterAll).
void InstallTextureDescriptionRegistrar();

} // namespace ke::render
