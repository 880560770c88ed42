// The built-in shader sources: the set loads from the common asset set's shader folder,
// each text compiles with glslang behind the version and stage lines a backend puts in
// front, a missing asset fails the whole set, and a reload makes a new set.
#include "SceneTestFixture.h"

#include "Render/Backend/Common/ShaderTranslation.h"
#include "Render/PreRender/AmbientOcclusion.h"
#include "Render/PreRender/Renderer.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

namespace ke::render::test {
namespace {

const std::string kShaders = std::string(KE_SOURCE_ROOT) + "/Data/Shaders/";

// Compiles the pieces as one text; the info log when it does not compile.
std::string CompileError(EShLanguage stage, const std::vector<std::string>& pieces, int version, EProfile profile)
{
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  glslang::TShader shader(stage);
  const char* strings[] = {text.c_str()};
  shader.setStrings(strings, 1);
  // Plain GLSL as a driver takes it (no SPIR-V target, whose rules differ).
  if (shader.parse(GetDefaultResources(), version, profile, true, false, EShMsgDefault)) return {};
  return std::string(shader.getInfoLog()) + "\n--- text ---\n" + text;
}

class BuiltinTest : public SceneTest
{
protected:
  // The common shader folder as an asset source, with itself as the include directory.
  void OpenShaders(const std::string& folder)
  {
    ASSERT_TRUE(Assets::Get().AddSource(folder, "Common Assets", false, false, true, true));
    ShaderFileLoader::Get().SetIncludeDirectories({FilePath(folder)});
  }
};

TEST_F(BuiltinTest, TheSetLoadsAndCompiles)
{
  OpenShaders(kShaders);
  std::shared_ptr<const BuiltinShaderSources> set = LoadBuiltinShaderSources(ShaderFileLoader::Get());
  ASSERT_TRUE(set);
  const auto& texts = set->texts;
  EXPECT_EQ(texts[0].rfind("#define KE_COMMAND_UI\n#line 1 0 // 0 refers to file '", 0), 0u);
  EXPECT_EQ(texts[1].rfind("#define KE_COMMAND_UI\n#line 1 0 // 0 refers to file '", 0), 0u);
  // Entry 2 is exactly the expanded text.
  std::string preamble;
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(kShaders + "Builtin/PlatformPreamble.glsl"), nullptr,
                                                 preamble));
  EXPECT_EQ(texts[2], preamble);
  // The anchors the UI renderer looks for in the stock texts.
  EXPECT_NE(texts[0].find("KE_LOCATION(0) in vec2 v_position0;"), std::string::npos);
  EXPECT_NE(texts[1].find("#define UI_MAX_CLIPS 4"), std::string::npos);
  // Includes are resolved: nothing is left for a GLSL compiler to refuse.
  for (const std::string& text : texts) EXPECT_EQ(text.find("#include"), std::string::npos);

  const std::string core = "#version 330 core\n";
  const std::string trivialMain = "\nvoid main() { gl_Position = vec4(0.0); }\n";
  ASSERT_NE(CompileError(EShLangVertex, {core, "void main() { undeclared = 1; }\n"}, 330, ECoreProfile), "");
  EXPECT_EQ(CompileError(EShLangVertex, {core, "#define KE_SHADER_VERTEX\n", texts[0]}, 330, ECoreProfile), "");
  EXPECT_EQ(CompileError(EShLangFragment, {core, "#define KE_SHADER_FRAGMENT\n", texts[1]}, 330, ECoreProfile), "");
  // The include test is for the GL driver alone (glslang lacks the extension): it requires
  // the extension, so a driver without it fails the compile.
  EXPECT_NE(texts[3].find("#extension GL_ARB_shading_language_include : require\n"), std::string::npos);
  // The preamble in the places it serves: desktop, OpenGL ES validation and WebGPU.
  EXPECT_EQ(CompileError(EShLangVertex, {core, texts[2], trivialMain}, 330, ECoreProfile), "");
  EXPECT_EQ(CompileError(EShLangVertex,
                         {"#version 300 es\n", "#define KE_SHADER_GLES\n", "#define KE_SHADER_VERTEX\n", texts[2],
                          trivialMain},
                         300, EEsProfile),
            "");
  EXPECT_EQ(CompileError(EShLangFragment,
                         {"#version 300 es\n", "#define KE_SHADER_GLES\n", "#define KE_SHADER_FRAGMENT\n", texts[2],
                          texts[1].substr(std::string("#define KE_COMMAND_UI\n").size())},
                         300, EEsProfile),
            "");
  // Without the command-UI line the fragment text still compiles (the material variant).
  EXPECT_EQ(CompileError(EShLangFragment, {core, texts[1].substr(22)}, 330, ECoreProfile), "");

  // A second load makes a new set; the old one stays as it was.
  std::shared_ptr<const BuiltinShaderSources> again = LoadBuiltinShaderSources(ShaderFileLoader::Get());
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), set.get());
  EXPECT_EQ(again->texts, set->texts);
}

// The WebGPU preparation holds every vertex input to its component's location: a pair whose
// text declares another one has no pipeline there (the GL program would still link).
TEST_F(BuiltinTest, ThePairsTheSceneDrawsWithPrepareForWebGPU)
{
  OpenShaders(kShaders);
  std::string preamble;
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(kShaders + "Builtin/PlatformPreamble.glsl"), nullptr,
                                                 preamble));
  for (const char* pair : {"Lines", "CommandUI", "VoxelAtom", "BrdfLookup"}) {
    std::string vertex, fragment;
    const std::string base = kShaders + "Builtin/" + pair;
    ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(base + ".vert"), nullptr, vertex)) << pair;
    ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(base + ".frag"), nullptr, fragment)) << pair;
    const std::string v = MakeWebGPUShaderPrologue(ShaderType::Vertex, preamble, vertex);
    const std::string f = MakeWebGPUShaderPrologue(ShaderType::Fragment, preamble, fragment);
    const std::vector<GlslStageSource> stages = {{ShaderType::Vertex, v.c_str(), uint32_t(v.size()), pair},
                                                 {ShaderType::Fragment, f.c_str(), uint32_t(f.size()), pair}};
    TranslatedShaderPair prepared;
    std::string error;
    EXPECT_TRUE(PrepareWebGPUBindingPlan(stages, prepared, error)) << pair << ": " << error;
  }
}

TEST_F(BuiltinTest, TheEnvironmentAndOcclusionShadersLoadAndCompile)
{
  OpenShaders(kShaders);
  const std::string core = "#version 330 core\n";
  const std::pair<const Guid*, EShLanguage> shaders[] = {
      {&kBrdfVertexShaderId, EShLangVertex},         {&kBrdfFragmentShaderId, EShLangFragment},
      {&kSkyVertexShaderId, EShLangVertex},          {&kIrradianceFragmentShaderId, EShLangFragment},
      {&kPrefilterFragmentShaderId, EShLangFragment},
      {&kFullscreenPassVertexShaderId, EShLangVertex},
      {&kSsaoFragmentShaderId, EShLangFragment},
      {&kSsaoBlurFragmentShaderId, EShLangFragment},
      {&kSsaoCompositeFragmentShaderId, EShLangFragment},
      {&kSsaoFogCompositeFragmentShaderId, EShLangFragment},
      {&kSsaoFogSkyCompositeFragmentShaderId, EShLangFragment},
  };
  for (const auto& [id, stage] : shaders) {
    std::string text;
    ASSERT_TRUE(ShaderFileLoader::Get().LoadAsset(*id, text)) << id->ToString();
    const char* define = stage == EShLangVertex ? "#define KE_SHADER_VERTEX\n" : "#define KE_SHADER_FRAGMENT\n";
    EXPECT_EQ(CompileError(stage, {core, define, text}, 330, ECoreProfile), "") << id->ToString();
    // As the GL backend validates them for OpenGL ES, without the platform preamble.
    EXPECT_EQ(CompileError(stage, {"#version 300 es\n", "#define KE_SHADER_GLES\n", define, text}, 300, EEsProfile),
              "")
        << id->ToString();
  }
}

TEST_F(BuiltinTest, AMissingAssetFailsTheWholeSet)
{
  const std::string copy = mRoot + "Shaders/";
  std::filesystem::copy(kShaders, copy, std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy + "Builtin/IncludeTest.vert");
  std::filesystem::remove(copy + "Builtin/IncludeTest.vert.qva");
  OpenShaders(copy);
  ke::test::LogCapture log;
  EXPECT_FALSE(LoadBuiltinShaderSources(ShaderFileLoader::Get()));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Unable to resolve built-in shader asset "
                                                  "'b190a06d05ce4b06b9da4752280c5f8f'"});
}

TEST_F(BuiltinTest, ThePreRenderKeepsTheRendererItIsBoundTo)
{
  InstallBackendNull();
  RendererDesc desc;
  desc.backendType = BackendType::Null;
  std::unique_ptr<Renderer> renderer = Renderer::Create(desc);
  ASSERT_TRUE(renderer);
  PreRender pre;
  pre.SetRenderer(renderer.get());
  EXPECT_EQ(pre.GetRenderer(), renderer.get());
  EXPECT_EQ(pre.GetBackend(), renderer->GetBackend());
  EXPECT_EQ(pre.GetBackendType(), BackendType::Null);
  pre.SetRenderer(nullptr);
  EXPECT_EQ(pre.GetRenderer(), nullptr);
  EXPECT_EQ(pre.GetBackend(), nullptr);
  EXPECT_EQ(pre.GetBackendType(), BackendType::Unknown);
}

} // namespace
} // namespace ke::render::test
