// An image a widget draws into one of its frames (a panel's background texture): the
// link, a tint and how the image fills the frame. Type 324, record version 3.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Math/Color.h"
#include "PUI/UIEnums.h"

#include <cstdint>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::ui {

class UIFrameTexture
{
public:
  static constexpr uint16_t kType = 324;
  static constexpr uint16_t kVersion = 3;

  void Save(XFile& file) const;
  // Throws the XFile texts on a wrong type, a newer version or short data.
  void Load(XFile& file);
  void Serialize(XNode& node);

  AssetLink texture{"Texture"};
  Colori color{255, 255, 255, 255};
  uint8_t scaleMode = static_cast<uint8_t>(UITextureScaleMode::Stretch);
};

} // namespace ke::ui
