// Build step: generates the UI glyph atlas (record, texture and sidecars) into the build's
// data folder from the installed fonts. The same inputs give the same bytes.
//   ke_pui_atlas_gen <folder> <regular font> <bold font> <game font> <fallback font>
#include "GlyphAtlasBuilder.h"

#include <cstdio>

int main(int argc, char** argv)
{
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <folder> <regular font> <bold font> <game font> <fallback font>\n", argv[0]);
    return 2;
  }
  using namespace ke::ui::atlasgen;
  const std::vector<FontSource> fonts = {{"Inter", argv[2]}, {"InterB", argv[3]}, {"Game", argv[4]}};
  ke::ui::Atlas atlas;
  AtlasImage image;
  if (!BuildAtlas(fonts, argv[5], atlas, image) || !WriteAtlasFiles(atlas, image, argv[1])) {
    std::fprintf(stderr, "ke_pui_atlas_gen: the atlas was not generated\n");
    return 1;
  }
  std::printf("UI atlas: %zu glyphs, %dx%d\n", atlas.glyphs.size(), image.width, image.height);
  return 0;
}
