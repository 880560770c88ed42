// Effects: the description's tree form, loading and reloading with their failures, the
// parameter records, the shader error list and the type registration.
#include "SceneTestFixture.h"

#include "Core/KEAny.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ShaderFailureReport.h"
#include "Render/PreRender/RenderParams.h"

#include <thread>

namespace ke::render::test {
namespace {

using EffectTest = SceneTest;

// Reads a description (the children of the document's root) into the effect.
void Read(Effect& effect, const std::string& body)
{
  XNode document;
  ASSERT_TRUE(XNode::LoadXMLFileStr(document, "<kelvane>" + body + "</kelvane>", "test.effect"));
  XNode& root = document.GetRoot();
  // XSer works in both directions, and this flag on the node selects reading. Left unset, the same
  // call would write the effect into the tree, as the round trip below does on purpose.
  root.loading = true;
  effect.XSer(root);
}

// Builds one key and value pair of the shaderFiles map as XML text. A null stage leaves the key
// element out, which gives the failure test an item whose stage has to be guessed.
std::string Item(const char* stage, const Guid& id)
{
  return std::string("<p>") + (stage ? std::string("<key>") + stage + "</key>" : "") + "<val><id>" + id.ToString() +
         "</id><type>ShaderFile</type></val></p>";
}

TEST_F(EffectTest, DescriptionReadsAndWrites)
{
  const Guid vs = Guid::Generate(), fs = Guid::Generate(), later = Guid::Generate(), blend = Guid::Generate();
  Effect effect;
  // Two items carry the key Vertex, so the three items end as two map entries. No
  // depthStencilParams element is given, so that link keeps its empty id.
  Read(effect, "<shaderFiles>" + Item("Vertex", vs) + Item("Fragment", fs) + Item("Vertex", later) +
                   "</shaderFiles><blendParams><id>" + blend.ToString() +
                   "</id><type>BlendParameters</type></blendParams><cullMode>Back</cullMode>"
                   "<overrideGeometryCullMode>true</overrideGeometryCullMode>"
                   "<defines><v>#define A 1</v><v>#define B</v></defines>"
                   "<rendererFlags><v>Shadows</v><v>DepthPass</v></rendererFlags>"
                   "<attachmentMask><v>Color0</v><v>Depth</v></attachmentMask>");
  ASSERT_EQ(effect.GetShaderFiles().size(), 2u);
  EXPECT_EQ(effect.GetShaderFiles().at(ShaderType::Vertex).mId, later); // the later item wins
  EXPECT_EQ(effect.GetShaderFiles().at(ShaderType::Fragment).mId, fs);
  EXPECT_EQ(effect.mBlendParams.mId, blend);
  EXPECT_EQ(effect.mDepthStencilParams.mId, Guid());
  EXPECT_EQ(effect.GetCullMode(), CullMode::Back);
  EXPECT_TRUE(effect.GetOverrideGeometryCullMode());
  EXPECT_EQ(effect.GetDefines(), (std::vector<std::string>{"#define A 1", "#define B"}));

  // Unknown names keep the value; absent lists read as empty.
  Read(effect, "<cullMode>Sideways</cullMode>");
  EXPECT_EQ(effect.GetCullMode(), CullMode::Back);
  EXPECT_TRUE(effect.GetDefines().empty());
  EXPECT_EQ(effect.GetShaderFiles().size(), 2u); // absent map: untouched

  // Sets up the state to be written. The vertex link goes from `later` back to `vs`, while the
  // cull mode and blend link are absent here and so still hold what the first read gave them; the
  // checks below rely on both.
  Read(effect, "<shaderFiles>" + Item("Vertex", vs) + "</shaderFiles><defines><v>#define A 1</v></defines>"
                                                       "<rendererFlags><v>Fog</v></rendererFlags>");
  XNode written;
  effect.XSer(written);
  const std::vector<std::string> keys = {"shaderFiles", "depthStencilParams", "blendParams", "cullMode",
                                         "overrideGeometryCullMode", "defines", "rendererFlags", "attachmentMask"};
  // All eight keys are written in this fixed order, including depthStencilParams with its empty
  // link. The size is asserted first because the loop indexes the children by the key list.
  ASSERT_EQ(written.children.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(written.children[i]->name, keys[i]);
  XNode& item = *written.FindChild("shaderFiles")->children[0];
  EXPECT_EQ(item.name, "p");
  EXPECT_EQ(XNode::EnsureParsed(item.FindChild("key")->value).text, "Vertex");
  EXPECT_EQ(XNode::EnsureParsed(written.FindChild("cullMode")->value).text, "Back");
  EXPECT_EQ(written.FindChild("defines")->children[0]->name, "v");

  // The written tree reads back into the same description.
  written.loading = true;
  // Reading into a fresh effect shows that the values come from the tree. Reading back into
  // `effect` would prove nothing, since absent or unknown values leave the old ones in place.
  Effect copy;
  copy.XSer(written);
  EXPECT_EQ(copy.GetShaderFiles().at(ShaderType::Vertex).mId, vs);
  EXPECT_EQ(copy.GetDefines(), effect.GetDefines());
  EXPECT_EQ(copy.GetCullMode(), CullMode::Back);
  EXPECT_EQ(copy.mBlendParams.mId, blend);
}

TEST_F(EffectTest, LoadingExpandsEveryStage)
{
  const Guid vs = Guid::Generate(), fs = Guid::Generate();
  // The shaders are written with ids because the effect links to them by id. The shared include is
  // found by its name in the source text and gets none. Scan follows the writes so that the ids
  // can be resolved.
  Write("fx.vert", "#include \"common.glsl\"\nvoid main() {}\n", vs);
  Write("fx.frag", "#include \"common.glsl\"\nout vec4 c;\n", fs);
  Write("common.glsl", "float shared;\n");
  Scan();
  Effect effect;
  Read(effect, "<shaderFiles>" + Item("Vertex", vs) + Item("Fragment", fs) +
                   "</shaderFiles><rendererFlags><v>Shadows</v><v>Lighting</v></rendererFlags>"
                   "<attachmentMask><v>Color0</v><v>Depth</v></attachmentMask>");
  effect.InitAfterLoad();
  ASSERT_TRUE(effect.IsLoaded());
  ASSERT_EQ(effect.GetSources().size(), 2u);
  EXPECT_NE(effect.GetSources().at(ShaderType::Vertex).find("float shared;\n"), std::string::npos);
  EXPECT_NE(effect.GetSources().at(ShaderType::Fragment).find("out vec4 c;\n"), std::string::npos);
  // Names are combined as bits: Shadows and Lighting give 9 = 8 + 1, and Fog alone gives 2 in the
  // asset test below. The attachment names use a mask of their own, where Color0 and Depth give 10
  // = 8 + 2.
  EXPECT_EQ(effect.GetRendererFlagMask(), 9u);
  EXPECT_EQ(effect.GetAttachmentMaskBits(), 10u);
  // The include both stages read is listed once.
  ASSERT_EQ(effect.GetSourceFiles().size(), 1u);
  EXPECT_TRUE(effect.GetSourceFiles()[0].IsEquivalent(FilePath(Src() + "common.glsl")));

  // A second InitAfterLoad does nothing: a changed source is not read until a reload.
  Write("common.glsl", "float changed;\n");
  effect.InitAfterLoad();
  EXPECT_EQ(effect.GetSources().at(ShaderType::Vertex).find("changed"), std::string::npos);

  Effect bare;
  Read(bare, "<cullMode>Front</cullMode>");
  // All bits set is the value before loading, not the result of an empty list. Loading computes
  // the mask from the names, so an effect that lists none goes from all ones to 0.
  EXPECT_EQ(bare.GetAttachmentMaskBits(), ~0ull);
  bare.InitAfterLoad();
  EXPECT_TRUE(bare.IsLoaded());
  EXPECT_TRUE(bare.GetSources().empty());
  EXPECT_EQ(bare.GetAttachmentMaskBits(), 0u);
}

TEST_F(EffectTest, LoadingFailures)
{
  const Guid good = Guid::Generate(), broken = Guid::Generate(), missing = Guid::Generate();
  Write("good.vert", "void main() {}\n", good);
  Write("broken.frag", "#include \"gone.glsl\"\n", broken);
  Scan();
  const std::string brokenPath = Src() + "broken.frag";
  const std::string expandError = "could not expand source of '" + brokenPath + "' - check the log for the failing "
                                                                                "#include";
  // Compared character by character with the logged text, so the spacing here has to follow the
  // message exactly.
  const std::string guess = "Failed to load shader, because it was not possible to guess its type.Either provide the "
                            "type explicitly or supply a file with proper extension";
  // One failing description. `errors` is the complete expected log in order, repeated lines
  // included, and `sourceError` says whether the failure also adds an entry to the shader error
  // list.
  struct Case
  {
    std::string label;
    std::string shaderFiles;
    std::vector<std::string> errors;
    bool sourceError;
  };
  // The cases split in two. When no asset is found for the link, the failure is only logged; when
  // the asset is found but its source cannot be turned into a stage, a "Source" entry is listed as
  // well.
  const Case cases[] = {
      {"no key",
       Item(nullptr, good),
       {guess, "Failed to load shader from asset '" + Src() + "good.vert'"},
       true},
      {"no val",
       "<p><key>Vertex</key></p>",
       {"Failed to find shader asset '00000000000000000000000000000000' for effect fx"},
       false},
      {"unresolved",
       Item("Vertex", missing),
       {"Failed to find shader asset '" + missing.ToString() + "' for effect fx"},
       false},
      {"include fails",
       Item("Vertex", good) + Item("Fragment", broken),
       {"Failed to locate shader include file 'gone.glsl'", "Failed to load shader from asset '" + brokenPath + "'", "Failed to load shader from asset '" + brokenPath + "'"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The error list is shared by the whole process and outlives the effect, so entries of the
    // previous case would otherwise be counted in this one.
    ClearShaderErrors();
    Effect effect;
    effect.SetNameIfEmpty("fx");
    effect.SetNameIfEmpty("other"); // the first name stays
    Read(effect, "<shaderFiles>" + c.shaderFiles + "</shaderFiles><attachmentMask><v>Color0</v></attachmentMask>");
    // Capturing starts after the description is read, so only what InitAfterLoad logs is compared.
    ke::test::LogCapture log;
    effect.InitAfterLoad();
    EXPECT_FALSE(effect.IsLoaded());
    // The description names Color0, so a completed load would have replaced the all-ones value.
    EXPECT_EQ(effect.GetAttachmentMaskBits(), ~0ull); // masks keep their previous values
    if (c.label == "include fails") {
      // A failed load can leave sources behind: the vertex stage expanded and stays, and only the
      // broken stage has no entry. A filled source map therefore does not mean that the effect is
      // loaded.
      EXPECT_EQ(effect.GetSources().count(ShaderType::Fragment), 0u);
      EXPECT_EQ(effect.GetSources().count(ShaderType::Vertex), 1u);
    }
    // Checked before the reload further down, which runs the failing load again while the capture
    // is still active.
    EXPECT_EQ(log.Texts(), c.errors);
    const std::vector<ShaderError> errors = GetShaderErrors();
    ASSERT_EQ(errors.size(), c.sourceError ? 1u : 0u);
    if (c.sourceError) {
      EXPECT_EQ(errors[0].effect, "fx");
      EXPECT_EQ(errors[0].stage, "Source");
      if (c.label == "include fails") {
        EXPECT_EQ(errors[0].message, expandError);
      }
    }
    // Reload counts even when loading fails again.
    effect.Reload();
    EXPECT_EQ(effect.GetReloadCount(), 1u);
    EXPECT_FALSE(effect.IsLoaded());
  }
}

TEST_F(EffectTest, ShaderErrorList)
{
  // Reports with the same effect, stage and message share one entry and raise its count. These
  // three and the one sent after the list has filled up give the count of 4 checked below.
  AddShaderError("fx", "Source", "broken");
  AddShaderError("fx", "Source", "broken");
  AddShaderError("fx", "Source", "broken");
  // Null texts are accepted and stored as empty strings, so this takes up an entry of its own.
  AddShaderError(nullptr, nullptr, nullptr);
  // The list holds "broken", the empty entry and then 30 of these 40 messages, "0" to "29", which
  // makes 32 entries. Messages "30" to "39" find it full and are dropped, while the earlier
  // entries stay.
  for (int i = 0; i < 40; ++i) AddShaderError("fx", "Vertex", std::to_string(i).c_str());
  AddShaderError("fx", "Source", "broken"); // a listed entry is still counted when full
  std::vector<ShaderError> errors = GetShaderErrors();
  ASSERT_EQ(errors.size(), kMaxShaderErrors);
  EXPECT_EQ(errors[0].count, 4u);
  EXPECT_EQ(errors[1].effect, "");
  EXPECT_EQ(errors[1].count, 1u);
  EXPECT_EQ(errors.back().message, "29");
  ClearShaderErrors();
  EXPECT_TRUE(GetShaderErrors().empty());

  // The backends report from their own threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Four threads send 500 pairs each, 4000 reports in all: 2000 for "shared" and 500 for each
      // thread's own number, so five entries. Each thread sends "shared" before its number, so
      // "shared" is the first entry whichever thread starts.
      for (int i = 0; i < 500; ++i) {
        AddShaderError("fx", "Fragment", "shared");
        AddShaderError("fx", "Fragment", std::to_string(t).c_str());
      }
    });
  // The threads must have finished before the list is read, or the totals would depend on timing.
  for (std::thread& thread : threads) thread.join();
  errors = GetShaderErrors();
  ASSERT_EQ(errors.size(), 5u);
  uint32_t total = 0;
  for (const ShaderError& e : errors) total += e.count;
  EXPECT_EQ(errors[0].count, 2000u);
  EXPECT_EQ(total, 4000u);
}

// What a backend reports as a failed compile or link lands in the list the client reads.
TEST_F(EffectTest, BackendShaderFailuresReachTheList)
{
  ClearShaderErrors();
  ReportShaderFailure("water", "Fragment", "0(3) : error C1008: undefined variable");
  ReportShaderFailure("water", "Link", "link failed");
  const std::vector<ShaderError> errors = GetShaderErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].effect, "water");
  EXPECT_EQ(errors[0].stage, "Fragment");
  EXPECT_EQ(errors[1].stage, "Link");
  // Leaves the process-wide list empty for whatever runs next.
  ClearShaderErrors();
}

TEST_F(EffectTest, ParameterRecords)
{
  const Guid blendId = Guid::Generate(), depthId = Guid::Generate(), wrongId = Guid::Generate();
  // The file contents do not matter here: the records are placed into the assets by hand below, so
  // nothing has to be parsed from these files.
  Write("blend.dat", "x", blendId);
  Write("depth.dat", "x", depthId);
  Write("wrong.dat", "x", wrongId);
  AssetSource* source = Scan();
  BlendParameters blend;
  blend.blendEnable = true;
  blend.blendConstants = {0.5f, 0.25f, 0.0f, 1.0f};
  DepthStencilParameters depth;
  depth.depthTestEnable = true;
  source->FindAssetByRelPath("blend.dat")->mResource.SetShared(std::make_shared<BlendParameters>(blend),
                                                                 BlendParameters::kType);
  source->FindAssetByRelPath("depth.dat")->mResource.SetShared(std::make_shared<DepthStencilParameters>(depth),
                                                                 DepthStencilParameters::kType);

  Effect effect;
  // Empty links: the built-in defaults (depth test off, write on, Less).
  EXPECT_EQ(&effect.GetDepthStencilParams(), &DefaultDepthStencilParameters());
  EXPECT_FALSE(effect.GetDepthStencilParams().depthTestEnable);
  EXPECT_TRUE(effect.GetDepthStencilParams().depthWriteEnable);
  EXPECT_EQ(effect.GetDepthStencilParams().depthCompareOp, CompareFunc::Less);
  EXPECT_EQ(&effect.GetBlendParams(), &DefaultBlendParameters());

  // Only the ids are set; the getters find the assets through them. Both records differ from the
  // defaults, so a fallback could not pass for a match.
  effect.mBlendParams.mId = blendId;
  effect.mDepthStencilParams.mId = depthId;
  EXPECT_EQ(effect.GetBlendParams(), blend);
  EXPECT_EQ(effect.GetDepthStencilParams(), depth);
  // A link to an asset holding another type falls back.
  effect.mBlendParams.mId = depthId;
  // The link also carries an asset pointer from the lookup above. It is cleared together with the
  // id change so that the getter starts from the new id, whose asset holds a
  // DepthStencilParameters record.
  effect.mBlendParams.mAsset.reset();
  EXPECT_EQ(&effect.GetBlendParams(), &DefaultBlendParameters());
}

TEST_F(EffectTest, EffectAssetsLoadFromTheirFiles)
{
  const Guid vs = Guid::Generate(), fs = Guid::Generate(), blendId = Guid::Generate();
  Write("fx.vert", "void main() {}\n", vs);
  Write("fx.frag", "out vec4 c;\nvoid main() { c = vec4(1.0); }\n", fs);
  Write("alpha.keBlendParameters",
        "<kelvane type=\"BlendParameters\"><blendParams><blendEnable>true</blendEnable>"
        "<blendConstants><v>0.5</v><v>0.5</v><v>0.5</v><v>1</v></blendConstants></blendParams></kelvane>",
        blendId, BlendParameters::kType);
  Write("Water.keEffect", "<kelvane type=\"Effect\"><shaderFiles>" + Item("Vertex", vs) + Item("Fragment", fs) +
                              "</shaderFiles><blendParams><id>" + blendId.ToString() +
                              "</id><type>BlendParameters</type></blendParams><rendererFlags><v>Fog</v>"
                              "</rendererFlags></kelvane>");
  AssetSource* source = Scan();
  AssetPtr asset = source->FindAssetByRelPath("Water.keEffect");
  ASSERT_TRUE(asset);
  ASSERT_EQ(asset->mType, Effect::kType);
  ASSERT_TRUE(asset->Load());
  // A reference to the pointer inside the asset's resource, not a copy, so `asset` has to stay
  // alive while `effect` is used.
  std::shared_ptr<Effect>& effect = asset->mResource.AsRef<Effect>();
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->GetName(), "Water"); // the asset's name, through the naming handler
  // Expanding the shader sources is a step of its own after reading the description. Calling it on
  // an effect that is already loaded changes nothing.
  effect->InitAfterLoad();
  ASSERT_TRUE(effect->IsLoaded());
  EXPECT_EQ(effect->GetRendererFlagMask(), 2u);
  EXPECT_TRUE(effect->GetBlendParams().blendEnable);
  EXPECT_EQ(effect->GetBlendParams().blendConstants[3], 1.0f);

  // Reading and expanding above need no backend connected by the test; asking for shader assets
  // comes after this call.
  ConnectNull();
  PreRender::Get().SetStateFlags(2);
  EXPECT_TRUE(effect->GetShaderAsset(ShaderType::Vertex).IsValid());
  EXPECT_TRUE(effect->GetShaderAsset(ShaderType::Fragment).IsValid());
  // Both stages were requested under the same state flags, so they belong to one variant rather
  // than counting as two.
  EXPECT_EQ(effect->GetCompiledVariantCount(), 1u);
}

// The studio's effect files declare default material values under "defaults": a load and
// a save through the registry keep them, so a tool that writes an effect back loses none.
TEST_F(EffectTest, DeclaredDefaultsSurviveALoadSaveRoundTrip)
{
  // This is the real data file, so changing its defaults or its number of stages means updating
  // the expected values here.
  const std::string stock = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Studio/StudioFxaaEffect.keEffect";
  std::string text;
  ASSERT_TRUE(FileStream::ReadTextFile(FilePath(stock), text));
  KEAny loaded;
  ASSERT_TRUE(loaded.LoadFromFile(text, "StudioFxaaEffect.keEffect", {Effect::kType}));
  // Refers into the effect owned by `loaded`, which must stay alive and unchanged until the
  // comparison at the end.
  const std::vector<EffectDeclaredDefault>& defaults = loaded.AsRef<Effect>()->mDeclaredDefaults;
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].name, "fxaaQualitySubpix");
  EXPECT_FLOAT_EQ(defaults[0].floats[0], 0.75f);

  // Saved under the test's own root, so the file in the source tree is not overwritten.
  const std::string saved = mRoot + "saved.keEffect";
  ASSERT_TRUE(loaded.SaveToFile(saved));
  std::string written;
  ASSERT_TRUE(FileStream::ReadTextFile(FilePath(saved), written));
  KEAny again;
  ASSERT_TRUE(again.LoadFromFile(written, "saved.keEffect", {Effect::kType}));
  const std::vector<EffectDeclaredDefault>& read = again.AsRef<Effect>()->mDeclaredDefaults;
  ASSERT_EQ(read.size(), defaults.size()) << written;
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, defaults[i].name);
    EXPECT_EQ(read[i].kind, defaults[i].kind);
    // The values pass through text on the way, so the comparison allows for float rounding.
    EXPECT_FLOAT_EQ(read[i].floats[0], defaults[i].floats[0]);
  }
  EXPECT_EQ(again.AsRef<Effect>()->GetShaderFiles().size(), 2u);
}

TEST_F(EffectTest, RegistryHandlers)
{
  const Guid a = Guid::Generate(), b = Guid::Generate();
  KEAny value;
  ASSERT_TRUE(value.CreateDefault(Effect::kType));
  auto& effect = value.AsRef<Effect>();
  ASSERT_TRUE(effect);
  // Names the effect through the type's registered handler and an untyped pointer. It keeps the
  // rule of SetNameIfEmpty: once a name is set, a later one is ignored.
  value.info->SetAssetName(value.ValuePtr(), "first");
  value.info->SetAssetName(value.ValuePtr(), "second");
  EXPECT_EQ(effect->GetName(), "first");

  effect->mShaderFiles[ShaderType::Vertex].mId = b;
  effect->mShaderFiles[ShaderType::Fragment].mId = a;
  // Repeats the vertex link's id, so five links in total, three shader and two parameter links,
  // reduce to three distinct ones.
  effect->mShaderFiles[ShaderType::Compute].mId = b;
  KEAssetLinkSet links;
  value.CollectAssetLinks(links);
  // a, b, and the two empty parameter links counted once.
  ASSERT_EQ(links.size(), 3u);
  // The set is ordered by id, and the empty id sorts first.
  EXPECT_EQ(links.begin()->mId, Guid());

  effect->mDefines = {"#define A", "#define B"};
  // The path need not exist; only the length of its stored text enters the footprint.
  effect->mSourceFiles = {FilePath("/x/y.glsl")};
  // The sum uses capacities rather than sizes, so it follows what the containers really reserved.
  // The three shader links set above add 3 * 44 = 132. The match is exact, so a new member that
  // owns memory has to be added here too.
  uint64_t expected = 480 + effect->mDefines.capacity() * 32 + effect->mDefines[0].capacity() +
                      effect->mDefines[1].capacity() + effect->GetName().capacity() + 3 * 44 +
                      effect->mSourceFiles.capacity() * 32 +
                      effect->mSourceFiles[0].GetNativePath().native().capacity();
  EXPECT_EQ(value.GetMemoryFootprint(), expected);

  // No binary form: nothing written, a default effect read.
  XFile file;
  value.XSave(file);
  // Two bytes are all the file holds, so the name, links and defines set above are not in it.
  EXPECT_EQ(file.data.size(), 2u);
}

} // namespace
} // namespace ke::render::test
