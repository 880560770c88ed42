// The UI shader interface: the clip block in both carriers, the text normalisation, the
// stock-text tests over the shipped texts, and the two built-in UI materials as the studio
// loads them (assets, assembled texts, glslang).
#include "PUI/UIShader.h"

#include "Core/File/FileStream.h"
#include "Render/PreRender/PostProcessPasses.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ke::ui {
namespace {

// Ends in a slash because file names are appended to it directly. KE_SOURCE_ROOT comes from the
// build, so these tests need the checkout to be present when they run.
const std::string kBuiltin = std::string(KE_SOURCE_ROOT) + "/Data/Shaders/Builtin/";

// Binary mode keeps carriage returns, which matters where the result is compared byte for byte
// with generated text. A file that can't be opened records a failure but doesn't stop the test;
// the caller then gets an empty string.
std::string ReadText(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bounds, radii and factors get different numbers, so a vector written to the wrong slot shows.
// Shape(100) has bounds 100 to 103, radii 104 to 107 and factors 108 to 111; seeds 100 apart keep
// the shapes from overlapping.
UIClipShape Shape(float seed)
{
  UIClipShape s;
  s.bounds = {seed, seed + 1, seed + 2, seed + 3};
  s.radii = {seed + 4, seed + 5, seed + 6, seed + 7};
  s.radii2 = s.radii;
  s.factors = {seed + 8, seed + 9, seed + 10, seed + 11};
  return s;
}

TEST(UIShader, TheClipBlockAgreesInBothCarriers)
{
  // Serves twice: as the four vectors expected in a shape slot beyond the count, and as the four
  // rows expected when there is no transform. Both are zeros with a last vector of ones.
  const Vec4f unusedShape[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}};
  const TMatrix4<float> transform(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  for (int count = 0; count <= 4; ++count)
    for (const bool withTransform : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (withTransform ? " shapes, transform" : " shapes"));
      UIClipRecord r;
      r.count = count;
      for (int k = 0; k < count; ++k) r.shapes[k] = Shape(100.0f * (k + 1));
      r.hasTransform = withTransform;
      if (withTransform) r.transform = transform;

      UIClipUniforms block;
      // A value no expectation contains, so any vector FillClipUniforms leaves unwritten is caught
      // instead of passing as a leftover zero.
      block.fill(Vec4f(-7, -7, -7, -7));
      FillClipUniforms(&r, block);
      // Only the shape count is stored here. The other three lanes stay zero even when the record
      // has a transform.
      EXPECT_EQ(block[0], Vec4f(static_cast<float>(count), 0, 0, 0));
      for (int k = 0; k < 4; ++k) {
        const UIClipShape& s = r.shapes[k];
        const Vec4f expected[4] = {s.bounds, s.radii, s.radii2, s.factors};
        // Slot k starts at 1 + 4k, after the count vector. The last slot, k = 3, takes vectors 13
        // to 16, which is why the transform rows start at 17 whatever the count is.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(block[1 + 4 * k + j], k < count ? expected[j] : unusedShape[j]) << k;
      }
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(block[17 + j], withTransform ? transform.row[j] : unusedShape[j]) << j;

      // The window pass copies the range's words after its three indices as they lie.
      render::UiDrawRange range;
      SetClipBlock(block, range);
      // The comparison starts at clipMeta and runs on through the members after it, so those must
      // follow in the block's order with no padding between them.
      EXPECT_EQ(std::memcmp(&range.clipMeta, block.data(), sizeof(block)), 0);
      // The 12 bytes are the three 4-byte indices. A member added to UiDrawRange, or padding,
      // breaks this equality and with it the plain copy.
      EXPECT_EQ(sizeof(block), sizeof(render::UiDrawRange) - 12);
      EXPECT_EQ(range.clipHole, withTransform ? transform : kUnusedClipTransform);
      if (count > 0) {
        // A range stores each shape as a matrix whose rows are bounds, radii, radii2 and factors,
        // so row 1 is the radii.
        EXPECT_EQ(range.clip[0].row[1], r.shapes[0].radii);
      }
    }
  // No record at all is the empty record.
  UIClipUniforms none, empty;
  FillClipUniforms(nullptr, none);
  const UIClipRecord emptyRecord;
  FillClipUniforms(&emptyRecord, empty);
  EXPECT_EQ(none, empty);
}

TEST(UIShader, NormalizationDropsWhatIncludesAndFormattingChange)
{
  // The result is for comparison only, as dropping whitespace joins tokens: "#define X 1" becomes
  // "#defineX1". A line comment without a line feed just ends the text, but an unclosed block
  // comment empties the whole result, including the "a" before it.
  const struct { const char* text; const char* normalised; } cases[] = {
      {" a b\tc\r\nd\n", "abcd"},
      {"a // note\nb", "ab"},
      {"a // no line feed", "a"},
      {"a\n#line 12 1\nb", "ab"},
      {"a #line", "a"},                  // "#line" at the end: nothing follows
      {"a #lin", "a#lin"},                // four characters are no directive
      {"a /* x\ny */ b", "ab"},
      {"a /* never closed", ""},
      {"a /*/ b", ""},                    // the opening's star does not close it
      {"a / b * c", "a/b*c"},
      {"a /", "a/"},
      {"#define X 1 // one\n", "#defineX1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeShaderText(c.text), c.normalised) << c.text;
  // The digest is plain 64-bit FNV-1a (values from an independent implementation).
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  // One byte tells FNV-1a from FNV-1: the first does the xor before the multiplication, the second
  // after it, and they give different values here.
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("uiClipData"), 0x1ee8af4972ea9abdull);
}

TEST(UIShader, TheStockTestsJudgeTheTailAfterTheLastAnchor)
{
  const std::string vertex = ReadText(kBuiltin + "CommandUI.vert");
  const std::string plain = ReadText(kBuiltin + "UIPlain.frag");
  const std::string ui = ReadText(kBuiltin + "UIMaterial.frag");
  const std::string vAnchor(kStockVertexAnchor), fAnchor(kStockFragmentAnchor);
  // These helpers edit at the first occurrence of the anchor and expect the text to contain it;
  // they don't check what find returns.
  const auto after = [](const std::string& text, const std::string& anchor, const std::string& insert) {
    std::string t = text;
    t.insert(t.find(anchor) + anchor.size(), insert);
    return t;
  };
  const auto before = [](const std::string& text, const std::string& anchor, const std::string& insert) {
    std::string t = text;
    t.insert(t.find(anchor), insert);
    return t;
  };
  // The text is taken by value and changed in place. replace returns a reference to that
  // parameter, but the deduced return type is a plain std::string, so the caller gets its own
  // copy.
  const auto respaced = [](std::string text, const std::string& anchor, const std::string& with) {
    return text.replace(text.find(anchor), anchor.size(), with);
  };
  struct Case { const char* name; std::string vertex, plain, ui; bool passes; };
  const Case cases[] = {
      {"the shipped texts", vertex, plain, ui, true},
      {"whitespace, comments and #line after the anchor",
       after(vertex, vAnchor, "\n\t // c\n#line 7 2\n /* x */ "), after(plain, fAnchor, " \r\n// c\n"),
       after(ui, fAnchor, "\n#line 3 1\n/* a\nb */"), true},
      {"an edit before the anchor", before(vertex, vAnchor, "uniform float extra;\n"),
       before(plain, fAnchor, "#define EXTRA 1\n"), before(ui, fAnchor, "float unused;\n"), true},
      {"a second anchor: the tail after it counts", vertex + "\n" + vAnchor + "\n", plain + "\n" + fAnchor + " 4\n",
       ui + "\n" + fAnchor + " 4\n", false},
      {"an edit after the anchor", after(vertex, vAnchor, "x"), after(plain, fAnchor, "x"), after(ui, fAnchor, "x"), false},
      {"an unterminated comment after the anchor", vertex + "/*", plain + "/* open", ui + "/*", false},
      {"a mis-spaced anchor", respaced(vertex, vAnchor, "KE_LOCATION(0) in  vec2 v_position0;"),
       respaced(plain, fAnchor, "#define  UI_MAX_CLIPS"), respaced(ui, fAnchor, "#define\tUI_MAX_CLIPS"), false},
      {"no text", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStockPlainShaderText(c.vertex, true), c.passes);
    // Both materials share the vertex text, so both functions must give the same verdict on it.
    // The second argument is true for a vertex text and false for a fragment text.
    EXPECT_EQ(IsStockUiShaderText(c.vertex, true), c.passes);
    EXPECT_EQ(IsStockPlainShaderText(c.plain, false), c.passes);
    EXPECT_EQ(IsStockUiShaderText(c.ui, false), c.passes);
  }
  // Each fragment test knows only its own text, and a text is judged by its kind.
  EXPECT_FALSE(IsStockUiShaderText(plain, false));
  EXPECT_FALSE(IsStockPlainShaderText(ui, false));
  EXPECT_FALSE(IsStockPlainShaderText(plain, true));
  EXPECT_FALSE(IsStockUiShaderText(vertex, false));
  // The second anchor's tail passes when it is the whole stock tail again.
  const std::string tail = plain.substr(plain.rfind(fAnchor));
  // The tail starts with the anchor itself, so the doubled text has its last anchor followed by
  // exactly what follows it in the shipped file.
  EXPECT_TRUE(IsStockPlainShaderText(plain + "\n" + tail, false));
}

// Compiles one text as a driver takes it; the info log when it does not compile.
std::string CompileError(EShLanguage stage, const std::string& text, int version, EProfile profile)
{
  static std::once_flag once;
  // glslang must be initialised before the first TShader is created, and this function runs
  // several times per test, so the call is made once per process.
  std::call_once(once, [] { glslang::InitializeProcess(); });
  glslang::TShader shader(stage);
  const char* strings[] = {text.c_str()};
  // glslang keeps the pointers and doesn't copy the characters, so both the array and the text
  // must live until parse returns.
  shader.setStrings(strings, 1);
  // The true argument forces the given version and profile over the text's own #version line, so
  // callers pass values that match it. An empty result means success; a failure is never empty,
  // because the heading and the text are appended to the log.
  if (shader.parse(GetDefaultResources(), version, profile, true, false, EShMsgDefault)) return {};
  return std::string(shader.getInfoLog()) + "\n--- text ---\n" + text;
}

class UIMaterials : public render::test::ResourceAssetTest
{
protected:
  // The shipped shader folder and the UI materials as an app data source of copies, so
  // nothing is written beside the checkout's files.
  void OpenShippedAssets()
  {
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    const std::filesystem::path copy = mRoot + "Data";
    // The recursive copies below create their own target folder but not its missing parents, so
    // these must exist first.
    std::filesystem::create_directories(copy / "Materials");
    std::filesystem::copy(data / "Shaders", copy / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", copy / "Materials" / "UI",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(Assets::Get().AddSource(copy.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    // Includes are resolved in the copied folder too, so the assembled texts come entirely from
    // the copy.
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath((copy / "Shaders").generic_string())});
  }
};

TEST_F(UIMaterials, TheShippedSidecarsAreWhatTheAssetWriterWrites)
{
  const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
  std::vector<std::filesystem::path> sidecars = {data / "Shaders/Builtin/UIPlain.frag.qva",
                                                 data / "Shaders/Builtin/UIMaterial.frag.qva"};
  for (const auto& entry : std::filesystem::directory_iterator(data / "Materials/UI"))
    if (entry.path().extension() == ".qva") sidecars.push_back(entry.path());
  // Two shader sidecars named above plus six found in Materials/UI, subfolders not searched.
  // Adding or removing a material there means changing this number.
  EXPECT_EQ(sidecars.size(), 8u);
  for (const auto& path : sidecars) {
    SCOPED_TRACE(path.generic_string());
    AssetSidecar sidecar;
    ASSERT_TRUE(sidecar.ReadFile(path.generic_string()));
    std::string written;
    ASSERT_TRUE(sidecar.BuildXMLText(written));
    // Reading and writing again must give the same bytes, so a hand edit that changes only
    // spacing, order or line endings fails here.
    EXPECT_EQ(written, ReadText(path.generic_string()));
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / sidecar.mFile));
  }
}

TEST_F(UIMaterials, TheBuiltInMaterialsRunTheStockShaderAndCompile)
{
  OpenShippedAssets();
  // Starts after the assets are opened, so the final check covers only messages from loading,
  // assembling and compiling the materials.
  test::LogCapture log;
  // Each material is paired with the test its fragment must pass and the one it must fail, so
  // swapped shaders are noticed.
  const struct { const Guid* id; bool (*isStock)(std::string_view, bool); bool (*other)(std::string_view, bool); }
      materials[] = {{&kUiMaterialId, IsStockUiShaderText, IsStockPlainShaderText},
                     {&kUiPlainMaterialId, IsStockPlainShaderText, IsStockUiShaderText}};
  for (const auto& m : materials) {
    SCOPED_TRACE(m.id->ToString());
    std::shared_ptr<render::Material> material = render::GetMaterialAsset(*m.id);
    ASSERT_TRUE(material);
    render::Effect* effect = material->GetEffect();
    ASSERT_NE(effect, nullptr);
    const render::BlendParameters& blend = effect->GetBlendParams();
    EXPECT_TRUE(blend.blendEnable);
    EXPECT_EQ(blend.srcColorBlendFactor, render::BlendFactor::SrcAlpha);
    EXPECT_EQ(blend.dstAlphaBlendFactor, render::BlendFactor::OneMinusSrcAlpha);
    // With depth and stencil tests off, what is drawn later lies on top, so the order of draws
    // alone decides the layering.
    EXPECT_FALSE(effect->GetDepthStencilParams().depthTestEnable);
    EXPECT_FALSE(effect->GetDepthStencilParams().stencilTestEnable);

    // The assembled texts, as the mesh object sees them, pass their own test only.
    std::string_view vertex, fragment;
    ASSERT_TRUE(effect->GetVertexAndFragmentSource(vertex, fragment));
    EXPECT_TRUE(m.isStock(vertex, true));
    EXPECT_TRUE(m.isStock(fragment, false));
    EXPECT_FALSE(m.other(fragment, false));
    EXPECT_EQ(std::string(vertex).find("#include"), std::string::npos);
    EXPECT_EQ(std::string(fragment).find("#include"), std::string::npos);
    // GLSL wants #version before everything but comments and whitespace, so the version and stage
    // defines are put in front of the assembled text.
    const std::string core = "#version 330 core\n";
    EXPECT_EQ(CompileError(EShLangVertex, core + "#define KE_SHADER_VERTEX\n" + std::string(vertex), 330,
                           ECoreProfile), "");
    EXPECT_EQ(CompileError(EShLangFragment, core + "#define KE_SHADER_FRAGMENT\n" + std::string(fragment), 330,
                           ECoreProfile), "");
    // The fragment text is compiled a second time as GLSL ES 3.00, which is stricter than desktop
    // GLSL, for example about default float precision.
    EXPECT_EQ(CompileError(EShLangFragment,
                           "#version 300 es\n#define KE_SHADER_GLES\n#define KE_SHADER_FRAGMENT\n" +
                               std::string(fragment), 300, EEsProfile), "");
  }
  EXPECT_TRUE(render::GetShaderErrors().empty());
  // Comparing with an empty list, rather than checking for emptiness, makes a failure print the
  // captured messages.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{});
}

} // namespace
} // namespace ke::ui
