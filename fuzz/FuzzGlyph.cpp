// Glyph records of the UI atlas (ke::ui::UIGlyph): a run of binary records as the atlas
// reads them (each begins with u16 315), and the key/value form from an XML document. A
// loaded glyph derives its rectangles and parameter words, is saved, and must load again
// to the same bytes.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIGlyph.h"

#include <stdexcept>

namespace {

void Use(ke::ui::UIGlyph& glyph)
{
  glyph.DeriveAtlasRects({1024, 1024});
  glyph.DeriveAtlasRects({1, 0});
  (void)glyph.GetParamWord(0.0f, 0.0f);
  (void)glyph.GetParamWord(-3.0f, 1e30f);
  ke::fuzz::Require(glyph.GetPadding() >= 1, "a glyph pads by at least one texel");
  ke::fuzz::Require(glyph.size.x >= 0 && glyph.size.y >= 0, "a loaded glyph has no negative size");
  ke::XFile saved;
  glyph.Save(saved);
  ke::ui::UIGlyph again;
  ke::XFile reread(saved.data.data(), saved.data.size());
  try {
    again.Load(reread);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved glyph loads again");
  }
  ke::XFile savedAgain;
  again.Save(savedAgain);
  ke::fuzz::Require(savedAgain.data == saved.data, "a saved glyph loads to the same record");
}

void Binary(const uint8_t* data, size_t size)
{
  ke::XFile file(data, size);
  while (file.Remaining() >= 2) {
    const uint64_t start = file.readPos;
    if (file.ReadU16() != ke::ui::UIGlyph::kType) return;
    file.readPos = start;
    ke::ui::UIGlyph glyph;
    try {
      glyph.Load(file);
    } catch (const std::runtime_error&) {
      return;
    }
    Use(glyph);
  }
}

void Tree(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data, size), "fuzz.xml")) return;
  ke::XNode& root = document.GetRoot();
  ke::ui::UIGlyph glyph;
  glyph.Serialize(root.children.empty() ? root : *root.children[0]);
  Use(glyph);
  ke::XNode written;
  written.name = "glyph";
  glyph.Serialize(written);
  std::string text;
  (void)ke::XNode::BuildXMLText(written, "", text);
}

} // namespace

// The first byte chooses the form: even for binary, odd for the tree form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  if (data[0] & 1) Tree(data + 1, size - 1);
  else Binary(data + 1, size - 1);
  return 0;
}
