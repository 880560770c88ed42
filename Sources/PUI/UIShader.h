// What the UI program relies on in the UI shader texts: the vertex the inputs read, the
// 21-vector clip block "uiClipData" in both of its carriers (the material property of the
// material paths, the recorded window pass's draw range), the stock-text test that tells
// whether a material still runs the stock UI shader, and the ids of the two built-in UI
// materials shipped under Data/Materials/UI.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Vector.h"
#include "UIMesh.h"
#include "UIShaderText.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ke::render {
struct UiDrawRange;
}

namespace ke::ui {

// The UI mesh vertex, tightly packed as the GPU reads it; every 8-bit word is read
// normalised. The parameter words of glyph quads are the text layout's packed words.
struct UIVertex
{
  Vec2f position;      // "v_position0", window pixels
  Vec2f texCoord;      // "v_texCoord0"
  uint32_t color = 0;  // "v_color0", RGBA8
  uint32_t color1 = 0; // "v_color1", first parameter word (glyphs: edge)
  uint32_t data0 = 0;  // "v_data0", second (shape)
  uint32_t data1 = 0;  // "v_data1", third (reveal)
  uint32_t data2 = 0;  // "v_data2", fourth (warp)
  uint32_t data3 = 0;  // "v_data3", the quad corner: byte 0 u, byte 1 v, each 0 or 255
  uint32_t data4 = 0;  // "v_data4", fifth (pattern)
};
static_assert(sizeof(UIVertex) == 44);
static_assert(offsetof(UIVertex, color) == 16 && offsetof(UIVertex, data4) == 40);

// "uiClipData": vector 0 (count, 0, 0, 0); 1 + 4k .. 4 + 4k shape k; 17 .. 20 the clip
// transform's rows.
inline constexpr size_t kUiClipVectorCount = 21;
using UIClipUniforms = std::array<Vec4f, kUiClipVectorCount>;

// The material paths' block of a record (none: the empty record): unused shapes and a
// missing transform are written as the empty shape and the unused transform rows.
void FillClipUniforms(const UIClipRecord* record, UIClipUniforms& out);
// The one conversion into the window pass's carrier: clipMeta is vector 0, clip[k].row[j]
// vector 1 + 4k + j, clipHole.row[j] vector 17 + j, so the range's words are the block's
// bytes in order.
void SetClipBlock(const UIClipUniforms& block, render::UiDrawRange& range);

// The stock UI vertex test for a vertex text; for a fragment text the stock plain-material
// (resp. UI-material) fragment test. Failing is not an error and logs nothing.
bool IsStockPlainShaderText(std::string_view text, bool isVertexText);
bool IsStockUiShaderText(std::string_view text, bool isVertexText);

// The built-in UI materials: the UI material draws distance-field quads and whole meshes,
// the plain material every other quad.
inline constexpr Guid kUiMaterialId{0x9f235b95329e46bfull, 0x8d5c53c8c7e3ec6aull};
inline constexpr Guid kUiPlainMaterialId{0x2374af6e861243bcull, 0xbbb515da72ab2574ull};

} // namespace ke::ui
