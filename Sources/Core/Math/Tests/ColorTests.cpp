/*
 * Checks the float, byte and HSL colour types: their queries and setters, the conversions between
 * them, and their text, binary and tree forms. Expected values are small enough to work out by
 * hand, and exact comparison is used where the arithmetic should give exact results. Alpha needs
 * attention throughout, because some operations keep it, some move it and FromHsl resets it to 1.
 * The serialization tests write first and then read the same data back, so the order of the calls
 * matters.
 */
#include "Core/Math/Color.h"
#include "Core/Math/MathStream.h"
#include "Core/Tests/HexBytes.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using ke::Colorf;
using ke::ColorHSL;
using ke::Colori;

// Turns a tree that was just written into one that can be read. The flag sits on every node, so
// the children have to be switched as well as the root.
void SetLoading(ke::XNode& node)
{
  node.loading = true;
  for (auto& child : node.children) SetLoading(*child);
}

TEST(Colorf, QueriesOfGreysAndHueBranches)
{
  // Equal channels have zero chroma, which would be the divisor for hue and saturation; the
  // queries answer 0 instead.
  const Colorf grey(0.3f, 0.3f, 0.3f, 1.0f);
  EXPECT_EQ(grey.Hue(), 0.0f);
  EXPECT_EQ(grey.Saturation(), 0.0f);
  EXPECT_EQ(grey.SaturationHsl(), 0.0f);
  EXPECT_FLOAT_EQ(Colorf(1, 0, 0.5f).Hue(), 1.0f - 0.5f / 6.0f); // b > g adds 1
  EXPECT_EQ(Colorf(0, 1, 0).Hue(), 0.33333334f);
  EXPECT_FLOAT_EQ(Colorf(0, 0, 1).Hue(), 0.6666667f);
  EXPECT_EQ(Colorf(1, 1, 0).Hue(), 1.0f / 6.0f);                  // r ties g: the r case
  EXPECT_FLOAT_EQ(Colorf(1, 0.5f, 0).Saturation(), 1.0f);
  // Max plus min is exactly 1 here and the spread is 0.5, giving 0.5 / (2 - 1) = 0.5.
  EXPECT_FLOAT_EQ(Colorf(0.75f, 0.25f, 0.25f).SaturationHsl(), 0.5f);
  EXPECT_FLOAT_EQ(Colorf(1, 0.5f, 0.5f).SaturationHsl(), 1.0f);  // max + min >= 1 uses 2 - d
  EXPECT_EQ(Colorf(0.2f, 0.6f, 0.4f).Value(), 0.6f);
  EXPECT_FLOAT_EQ(Colorf(0.2f, 0.6f, 0.4f).Lightness(), 0.4f);
  // Visibility depends on alpha alone: black with a trace of alpha counts as visible.
  EXPECT_TRUE(Colorf(0, 0, 0, 0.01f).Visible());
  EXPECT_FALSE(Colorf::Transparent.Visible());
  EXPECT_EQ(Colorf(0.1f, 0.2f, 0.3f, 0.0f).Solid(), Colorf(0.1f, 0.2f, 0.3f, 1.0f));
}

TEST(Colorf, Setters)
{
  Colorf black = Colorf::Black;
  EXPECT_EQ(black.Value(), 0.0f);
  // Black has no largest channel to scale by, so the new value goes into r, g and b directly.
  black.SetValue(0.4f);
  EXPECT_EQ(black, Colorf(0.4f, 0.4f, 0.4f, 1.0f));

  Colorf c(0.5f, 0.25f, 0.0f, 1.0f);
  // The channels are scaled by 1.0 / 0.5 = 2, which keeps their ratios and so the hue.
  c.SetValue(1.0f);
  EXPECT_EQ(c, Colorf(1.0f, 0.5f, 0.0f, 1.0f));

  // Raising lightness moves alpha toward 1 with the channels.
  Colorf dim(0.5f, 0.0f, 0.0f, 0.5f);
  ASSERT_EQ(dim.Lightness(), 0.25f);
  // The distance to 1 shrinks by (1 - 0.5) / (1 - 0.25) = 2/3. Red and alpha go from 0.5 to 1 -
  // 0.5 * 2/3 = 2/3, green from 0 to 1/3.
  dim.SetLightness(0.5f);
  EXPECT_FLOAT_EQ(dim.r, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(dim.g, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(dim.a, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(dim.Lightness(), 0.5f);

  Colorf dark(0.5f, 0.5f, 0.5f, 0.5f);
  dark.SetLightness(0.25f); // s = 0.5: channels halve, alpha rises halfway
  EXPECT_EQ(dark, Colorf(0.25f, 0.25f, 0.25f, 0.75f));
  Colorf white(0.2f, 0.3f, 0.4f, 0.3f);
  // A lightness beyond 1 ends at plain white, and this path leaves alpha untouched.
  white.SetLightness(1.5f);
  EXPECT_EQ(white, Colorf(1, 1, 1, 0.3f));

  Colorf sat(1.0f, 0.5f, 0.5f, 1.0f);
  // The largest channel stays and the others move away from it: 0.5 drops to 0. The grey below has
  // no hue to strengthen and stays unchanged.
  sat.SetSaturation(1.0f);
  EXPECT_EQ(sat, Colorf(1.0f, 0.0f, 0.0f, 1.0f));
  Colorf greySat(0.5f, 0.5f, 0.5f, 1.0f);
  greySat.SetSaturation(1.0f);
  EXPECT_EQ(greySat, Colorf(0.5f, 0.5f, 0.5f, 1.0f));

  Colorf hsl(0.75f, 0.25f, 0.25f, 1.0f);
  // Lightness 0.5 is held while the spread between largest and smallest channel doubles from 0.5
  // to 1.
  hsl.SetSaturationHsl(1.0f);
  EXPECT_FLOAT_EQ(hsl.r, 1.0f);
  EXPECT_FLOAT_EQ(hsl.g, 0.0f);
  EXPECT_FLOAT_EQ(hsl.SaturationHsl(), 1.0f);

  // A new hue keeps value, chroma and lightness.
  Colorf hue(0.8f, 0.2f, 0.2f, 0.5f);
  hue.SetHue(0.5f);
  EXPECT_FLOAT_EQ(hue.Hue(), 0.5f);
  EXPECT_FLOAT_EQ(hue.Value(), 0.8f);
  EXPECT_FLOAT_EQ(hue.Lightness(), 0.5f);
  EXPECT_EQ(hue.a, 0.5f);
}

TEST(Colorf, HsvAndHslRoundTrips)
{
  struct Case { float h, s, v; Colorf rgb; };
  // The hues sit on the borders of the six sectors, where a wrong sector choice would show. Hues 0
  // and 1 are both red. In the last row the lower channels are 0.8 * (1 - 0.5) = 0.4.
  const Case sectors[] = {
      {0.0f, 1.0f, 1.0f, {1, 0, 0, 0.5f}},   {1.0f / 6, 1.0f, 1.0f, {1, 1, 0, 0.5f}},
      {2.0f / 6, 1.0f, 1.0f, {0, 1, 0, 0.5f}}, {0.5f, 1.0f, 1.0f, {0, 1, 1, 0.5f}},
      {4.0f / 6, 1.0f, 1.0f, {0, 0, 1, 0.5f}}, {5.0f / 6, 1.0f, 1.0f, {1, 0, 1, 0.5f}},
      {1.0f, 1.0f, 1.0f, {1, 0, 0, 0.5f}},   {2.0f, 0.5f, 0.8f, {0.8f, 0.4f, 0.4f, 0.5f}}, // h clamped to 1
  };
  for (const Case& c : sectors) {
    SCOPED_TRACE(c.h);
    Colorf col(0, 0, 0, 0.5f);
    col.FromHsv(c.h, c.s, c.v);
    EXPECT_NEAR(col.r, c.rgb.r, 1e-6);
    EXPECT_NEAR(col.g, c.rgb.g, 1e-6);
    EXPECT_NEAR(col.b, c.rgb.b, 1e-6);
    EXPECT_EQ(col.a, 0.5f); // FromHsv keeps alpha
  }

  Colorf greyHsv(0, 0, 0, 0.25f);
  // With zero saturation the hue has no effect, so the result is the grey of the given value.
  greyHsv.FromHsv(0.3f, 0.0f, 0.6f);
  EXPECT_EQ(greyHsv, Colorf(0.6f, 0.6f, 0.6f, 0.25f));
  Colorf greyHsl(0, 0, 0, 0.25f);
  greyHsl.FromHsl(0.3f, 0.0f, 0.6f);
  EXPECT_EQ(greyHsl, Colorf(0.6f, 0.6f, 0.6f, 1.0f)); // FromHsl is opaque

  // Red, green and blue each take a turn as the largest channel. The last sample has red largest
  // with blue above green, the case in which hue gets 1 added: 1 - 0.8 / 6, about 0.867.
  const Colorf samples[] = {{0.9f, 0.3f, 0.1f, 1}, {0.2f, 0.7f, 0.4f, 1}, {0.1f, 0.2f, 0.95f, 1}, {0.6f, 0.1f, 0.5f, 1}};
  for (const Colorf& s : samples) {
    const ColorHSL hsl = s.ToHsl();
    const Colorf back = hsl.ToColorf();
    EXPECT_NEAR(back.r, s.r, 1e-5);
    EXPECT_NEAR(back.g, s.g, 1e-5);
    EXPECT_NEAR(back.b, s.b, 1e-5);
    Colorf viaHsv(0, 0, 0, 1);
    const TVector3<float> hsv = s.ToHsv();
    viaHsv.FromHsv(hsv.x, hsv.y, hsv.z);
    EXPECT_NEAR(viaHsv.r, s.r, 1e-5);
    EXPECT_NEAR(viaHsv.g, s.g, 1e-5);
    EXPECT_NEAR(viaHsv.b, s.b, 1e-5);
  }
  // A hue outside 0..1 falls into the last sector of the HSL table.
  EXPECT_EQ(ColorHSL(-0.1f, 1.0f, 0.5f).ToColorf().r, 1.0f);
}

TEST(Colorf, ByteConversionsWrapInsteadOfClamping)
{
  EXPECT_EQ(Colorf(1, 0.5f, 0, 1).ToColori(), Colori(255, 128, 0, 255));
  // Products with 255 are rounded half away from zero, then cut to the low byte: 382.5 gives 383
  // and 127, -127.5 gives -128 and 128, 510 gives 254, -255 gives 1.
  EXPECT_EQ(Colorf(1.5f, -0.5f, 2.0f, -1.0f).ToColori(), Colori(127, 128, 254, 1));
  const Colorf back = Colori(255, 0, 128, 255).ToColorf();
  EXPECT_EQ(back.r, 1.0f);
  EXPECT_EQ(back.g, 0.0f);
  EXPECT_FLOAT_EQ(back.b, 0.5019608f);
  EXPECT_EQ(back.a, 1.0f);
  EXPECT_EQ(Colorf(Colori(255, 0, 128, 255)), back);

  // Halfway between 0 and 255 is 127.5, which rounds up to 128 in both red and alpha.
  EXPECT_EQ(Colori(0, 100, 200, 255).Lerp(Colori(255, 0, 100, 0), 0.5f), Colori(128, 50, 150, 128));
  EXPECT_EQ(Colori(10, 20, 30, 200).ScaleAlpha(0.5f), Colori(10, 20, 30, 100));
  EXPECT_EQ(Colori(10, 20, 30, 200).ScaleAlpha(1.5f), Colori(10, 20, 30, 44)); // 300 keeps its low byte
  EXPECT_EQ(Colorf(0, 0, 0, 0).Lerp(Colorf(1, 2, 3, 4), 2.0f), Colorf(2, 4, 6, 8)); // t unclamped
}

TEST(Colorf, NamedColoursAndTextForms)
{
  EXPECT_EQ(std::size(ke::kNamedColors), 18u);
  EXPECT_STREQ(ke::kNamedColors[17].name, "GreyDark");
  EXPECT_FLOAT_EQ(Colorf::GreyDark.r, 0.2509804f);
  EXPECT_EQ(Colorf::OrangeLight, Colorf(1, 0.75f, 0.125f, 1));

  struct Case { std::string got, want; };
  // The separators differ by type: Colorf writes bare commas, the other two a comma and a space.
  // Values outside 0..1 are printed unchanged.
  const Case cases[] = {
      {Colorf(1, 0.5f, 0, 1).ToString(), "Color(1,0.5,0,1)"},
      {Colorf(0.1f, -2, 1e20f, 0).ToString(), "Color(0.1,-2,1e+20,0)"},
      {Colori(1, 22, 255, 0).ToString(), "Color(1, 22, 255, 0)"},
      {ColorHSL(0.5f, 1.0f / 3.0f, 2).ToString(), "ColorHSL(0.5, 0.333333, 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

using ke::test::Hex;

TEST(Colorf, BinaryFormsExactAndShort)
{
  ke::XFile f;
  Colorf(1, 0, 0.5f, 1).XSave(f);
  Colori(1, 2, 3, 4).XSave(f);
  ColorHSL(0.5f, 1, 0).XSave(f);
  // The records are 16, 4 and 12 bytes with no header or padding between them, so a reader must
  // know the types and load them in the order they were saved.
  EXPECT_EQ(Hex(f.data), "00 00 80 3f 00 00 00 00 00 00 00 3f 00 00 80 3f 01 02 03 04 "
                         "00 00 00 3f 00 00 80 3f 00 00 00 00");
  Colorf c;
  Colori ci;
  ColorHSL ch;
  c.XLoad(f);
  ci.XLoad(f);
  ch.XLoad(f);
  EXPECT_EQ(c, Colorf(1, 0, 0.5f, 1));
  EXPECT_EQ(ci, Colori(1, 2, 3, 4));
  EXPECT_EQ(ch, ColorHSL(0.5f, 1, 0));
  EXPECT_EQ(f.Remaining(), 0u);

  // Short data: the colour's 16 bytes are checked at once, HSL's floats one by one.
  ke::XFile shortFile(f.data.data(), 8);
  EXPECT_THROW(c.XLoad(shortFile), std::runtime_error);
  EXPECT_EQ(shortFile.readPos, 0u);
  ColorHSL partial(9, 9, 9);
  try {
    // The failed colour load left the read position at 0, so h and s are read from those 8 bytes.
    // The third read then throws with l still at 9.
    partial.XLoad(shortFile);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XFile: File data load failed.");
  }
  EXPECT_EQ(shortFile.readPos, 8u);
  EXPECT_EQ(partial.l, 9.0f);
}

TEST(Colorf, TreeFormsRoundTripAndKeepMissingChannels)
{
  ke::XNode node;
  Colorf c(0.1f, 0.2f, 0.3f, 0.4f);
  Colorf::XSer(node, c);
  ASSERT_EQ(node.children.size(), 4u);
  EXPECT_EQ(node.children[3]->name, "a");
  EXPECT_EQ(node.children[0]->value.kind, ke::XNode::ValueKind::Double);
  SetLoading(node);
  Colorf back;
  Colorf::XSer(node, back);
  // Exact equality holds because widening a float to double and narrowing it again loses nothing.
  EXPECT_EQ(back, c);

  ke::XNode partial;
  partial.loading = true;
  ke::XNode::SetDouble(partial.AddChild("g").value, 0.75);
  Colorf kept(1, 1, 1, 0.5f);
  Colorf::XSer(partial, kept);
  EXPECT_EQ(kept, Colorf(1, 0.75f, 1, 0.5f)); // no "a": alpha stays

  ke::XNode bytes;
  Colori ci(1, 2, 3, 255);
  Colori::XSer(bytes, ci);
  EXPECT_EQ(bytes.children[3]->value.kind, ke::XNode::ValueKind::Int);
  SetLoading(bytes);
  // The stored integer is wider than a channel: 300 - 256 = 44 is what arrives in r.
  ke::XNode::SetInt(bytes.children[0]->value, 300); // cut to the low byte
  Colori ciBack;
  Colori::XSer(bytes, ciBack);
  EXPECT_EQ(ciBack, Colori(44, 2, 3, 255));

  ke::XNode hslNode;
  ColorHSL h(0.25f, 0.5f, 0.75f);
  ColorHSL::XSer(hslNode, h);
  EXPECT_EQ(hslNode.children[2]->name, "l");
  SetLoading(hslNode);
  ColorHSL hBack;
  ColorHSL::XSer(hslNode, hBack);
  EXPECT_EQ(hBack, h);
}

// The stream forms: the stream's default six significant digits, the same text through "{}".
TEST(Colorf, StreamFormsOfColoursAndVectors)
{
  // Checks that both output routes give the same text before returning it, so each call below
  // covers the two at once.
  const auto streamed = [](const auto& value) {
    std::ostringstream out;
    out << value;
    EXPECT_EQ(fmt::format("{}", value), out.str());
    return out.str();
  };
  EXPECT_EQ(streamed(Colorf(0.5f, 0.25f, 1.0f)), "Colorf(0.5, 0.25, 1, 1)");
  EXPECT_EQ(streamed(TVector3<float>(1.0f / 3.0f, -2.0f, 1e7f)), "[0.333333, -2, 1e+07]");
  EXPECT_EQ(streamed(TVector4<float>(1.0f, 2.0f, 3.0f, 4.5f)), "[1, 2, 3, 4.5]");
}

} // namespace
