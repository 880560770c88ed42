// Core/AssetImage: where the asset layer and the image layer meet. Both sit on the same
// layer and use nothing of each other; this folder, above both, fills the asset layer's
// image seam (AssetImageServices) with the image library's decoder and header reader.
// Start-up calls InstallAssetImageResources() once, before any image asset is loaded.
#pragma once

namespace ke {

void InstallAssetImageResources();

} // namespace ke
