// The Client script table's render members kept here: the WebGPU shader translation
// check, the debounced shader reloads, channel rendering, the voxel intersection display,
// the player's LOD bubble, and the screen effects and per-frame drawing, which reach the
// studio's render objects through the shell's hooks.
#include "Client.h"
#include "ClientLuaMembers.h"
#include "ClientStatsLua.h"
#include "ClientStudioHooks.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "game_core/Streaming/kmStreaming.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>

namespace ke::studio {

namespace {

// The asset type DrawBillboardTexture hands to Lua::GetAssetArg together with the script's
// argument.
constexpr uint16_t kTextureAssetType = 901;
// Caps what ShaderFileStem returns, in bytes. The endings TranslateEffectPairs adds (an id for a
// repeated stem, then .vs.wgsl or .fs.wgsl) come on top of it, so a whole file name can be longer
// than 128.
constexpr size_t kMaxShaderStem = 128;

// The render diagnostics and drawing members' rows, in the documentation's order (some are
// bound in ClientLua.cpp).
constexpr LuaDocFnLine kRenderDocs[] = {
  {"GetRenderStats", "", "table", "Returns render statistics as a table."},
  {"GetRenderProfile", "", "table", "Immutable completed renderer snapshot: publication, frame, enabled, summary, commands, passes, resources, buffers, textures. Rows contain name/value/unit or named counts. Upload lists capped at 60 plus an aggregate; passes at 128 plus an aggregate. CPU replay timing is not GPU time."},
  {"TranslateShaders", "writeFiles : boolean?", "table",
   "WebGPU shader translation check (native only): runs every loaded effect's vertex + fragment pair through the GLSL "
   "-> WGSL translator (glslang SPIR-V + Tint). Translations complete over frames (a worker thread, or the server for "
   "a browser client), so poll until pending is 0. Returns { available, translator, translatesLocally, effects, "
   "ready, pending, failed, skipped, failures = { {effect, error} ... }, folder }; with writeFiles the ready WGSL "
   "lands under UserData/ShaderTranslation/<effect>.vs.wgsl / .fs.wgsl. A world's script (a client joined to a world "
   "over the network) may not pass writeFiles, which would write into the user's data folder: the call raises an "
   "error; without writeFiles the check runs for it too."},
  {"GetRenderStatsWrites", "", "table", "Where the last frame's GPU uploads went (needs render stats enabled): { buffersByType = { {name, type, writes, bytes} ... }, buffers = { {name, type, writes, bytes} ... }, textures = { {name, writes, bytes} ... } }, buffersByType always lists every buffer type (zeros included); all three lists are alphabetical by name. Buffer rows are keyed by the buffer's debug name, type is vertex/index/constant/storage/..."},
  {"GetRenderStatsEnabled", "", "boolean", "Returns true if render stats collection is enabled."},
  {"SetRenderStatsEnabled", "enable : boolean", "", "Enables or disables render stats collection."},
  {"SetRenderErrorChecksEnabled", "enable : boolean", "", "Debug OpenGL: enable diagnostic glGetError polling on the graphics owner at the next frame boundary. Explicit result checks remain active."},
  {"GetRenderErrorChecksEnabled", "", "boolean", "Returns the requested GL diagnostic error-check setting."},
  {"SetStrictRenderValidation", "enable : boolean", "", "Debug OpenGL: check errors per call and framebuffers per draw. Applied at the owner frame boundary."},
  {"GetStrictRenderValidation", "", "boolean", "Returns the requested strict rendering validation mode."},
  {"SetGpuFinishTiming", "enable : boolean", "", "Profiling: with render stats on and no GPU timer queries (e.g. Mali GL ES), time each pass with glFinish at run boundaries. Serializes the GPU, so frame times are inflated while on; GetRenderProfile().gpuTiming then holds this frame's real per-pass GPU costs."},
  {"GetGpuFinishTiming", "", "boolean", "Returns the requested GPU finish-timing mode."},
  {"GetShaderErrors", "", "table", "Shader failures since the last shader reload, as an array of { effect, stage, message, count }. stage is 'Vertex'/'Fragment'/... for a GLSL compile error, 'Link' for a program link error, or 'Source' when the source would not expand (a bad #include). message is the driver's own log, whose 'N(line)' references number the files as the shader loader emitted them - 0 is the effect's own .fs/.vs. Empty means every shader in use compiled. Shader variants compile lazily on the first draw that needs one, so a failure appears a frame or two after a save, not during the reload; saving a shader file clears the list and anything still broken re-reports. Client-side only - the headless server compiles no shaders. The same failures also come back from the MCP get_lua_errors tool ('kelvo errors')."},
  {"SetVPuzzleShaderDefines", "defines : string", "",
   "Replaces client-local vpuzzle visual overrides and schedules a debounced shader reload. Each override starts with "
   "#undef NAME followed optionally by #define NAME value; an empty string restores source/CLI defaults. Overrides "
   "also replace matching source definitions in older plexa shaders. Used by Graphics Options; do not override "
   "CPU/GPU data-layout or pass macros."},
  {"RequestReloadShaders", "", "",
   "Schedules a debounced reload of shader sources and effect variants. Compilation is lazy; query GetShaderErrors "
   "after rendering."},
  {"ToggleChannelRendering", "", "", "Toggles the rendering of debug channels."},
  {"GetRenderChannelsCount", "", "int", "Returns the number of render channels."},
  {"GetRenderChannelOpacity", "which : int", "float", "Returns the opacity of the specified render channel."},
  {"SetRenderChannelOpacity", "which : int, value : float", "", "Sets the opacity of the specified render channel."},
  {"SetIntersectionTint", "color : Color", "", "Sets the tint color for intersections."},
  {"SetIntersectionBox", "centerWC : Vec3, rot : Quat, sizeWC : Vec3", "",
   "Sets the intersection box with specified coordinates."},
  {"SetIntersectionSphere", "posWC : Vec3, radius : float", "", "Sets the intersection sphere with specified coordinates."},
  {"ResetPlayerLODPriorityBubble", "", "", "Resets the player LOD priority bubble."},
  {"AddPlayerLODPriorityBubbleShape", "capsulePointA : Vec3, capsulePointB : Vec3, capsuleRadius : float, velocity : Vec3, size : float", "", "Adds a shape to the player LOD priority bubble with specified parameters."},
  {"SetScreenColor", "color : Color, permanent : bool?", "", "Sets the screen color with an option for permanence."},
  {"EnableRenderingWithFadeEffect", "type : int, duration : float", "",
   "Enables voxel rendering with a fade-in effect of the given type and duration."},
  {"DisableRenderingWithFadeEffect", "type : int, duration : float", "", "Disables voxel rendering with a fade-out effect."},
  {"ToggleRenderingWithFadeEffect", "type : int, duration : float", "", "Toggles voxel rendering with a fade effect."},
  {"SetOutlineColor", "color : Vec4", "", "Sets the outline-effect color."},
  {"SetHighlightColor", "color : Vec4", "", "Sets the highlight-effect color."},
  {"DrawPointSpriteSphere", "pos : Vec3, radius : float, color : Vec4, shade : bool", "",
   "Draws a point-sprite sphere this frame."},
  {"DrawBillboardSphere", "pos : Vec3, radius : float, color : Vec4, shade : bool", "",
   "Draws a billboard sphere this frame."},
  {"DrawBillboard", "texture : int, pos : Vec3, size : float, color : Vec4, angleDeg : float", "",
   "Draws a textured billboard this frame."},
  {"DrawBillboards", "billboards : table", "",
   "Draws a batch of billboards this frame. Each entry is a table with fields: texture, position, size, color, angle."},
  {"DrawBillboardTexture", "texture : Asset|AssetLink, pos : Vec3, size : float, color : Vec4, angleDeg : float", "",
   "Draws a world-space camera-facing quad with the given Texture asset this frame (unlike DrawBillboard, which only "
   "indexes the built-in billboard atlas). size is the quad's world diameter. Errors when texture is not a Texture "
   "asset."},
};

// Null when the client has no scene or its scene has no voxel context. The intersection members
// ask again on each call instead of keeping the pointer, and do nothing on null, so a script may
// call them before a scene exists.
IVoxelContext* VoxelContextOf(Client& c)
{
  scene::Scene* s = c.GetClientScene();
  return s ? s->GetVoxelContext() : nullptr;
}

// Negative indices become 0 before the cast; a plain cast would turn -1 into 4294967295. So -3
// gives 0 and 7 gives 7. How many textures the atlas has is not checked here.
uint32_t AtlasIndex(int64_t texture) { return texture < 0 ? 0u : static_cast<uint32_t>(texture); }

// The platform preamble of the WebGPU shaders, empty while none is loaded.
std::string LoadedPreamble()
{
  // The text is returned as a string of its own, so the caller can go on using it after this
  // reference to the source set is gone.
  const auto set = render::PreRender::Get().GetBuiltinShaderSources();
  return set ? set->texts[render::ShaderSourceSet::kPlatformPreamble] : std::string();
}

// Gathers the source pairs of the effect assets, lets TranslateEffectPairs ask the service about
// them and turns the report into a Lua table. It does not wait for translations: each call walks
// the effects again and counts from zero, so a script that polls reads the state as of that call,
// not a running total. The refusal of writeFiles comes before anything is created, loaded or
// requested.
lb::Table TranslateShaders(Client& c, lua_State* L, bool writeFiles)
{
  // A world's check wrote every effect's translated shaders into the user's own data
  // folder, outside the world's folder and its quota; the check itself stays its.
  if (writeFiles && IsWorldCaller(L))
    throw lb::RaiseError{"Client:TranslateShaders: a world's scripts may not write files into the user's data "
                         "folder (writeFiles), in '" + ScriptObjectCaps::CallingScript(L) + "'"};
  // The 12 only reserves room for named fields: at most eleven are set below, counting error,
  // which excludes the counts. The table would still grow if more were added.
  lb::Table t = lb::NewTable(L, 0, 12);
  // The process's service: its translations are the ones the WebGPU device uses, and a
  // remote one asks the server.
  const std::shared_ptr<render::ShaderTranslationService> translator = c.GetShaders().Service();
  // These three fields are set ahead of the early returns, so a script that gets an error can
  // still see which translator it has.
  t.Set("available", render::IsLocalShaderTranslationAvailable());
  t.Set("translator", std::string(render::GetShaderTranslatorStatus()));
  // The service may be null here, as its own check comes further down; the first half of the
  // condition keeps the call off a null pointer.
  t.Set("translatesLocally", translator && translator->TranslatesLocally());
  const std::string preamble = LoadedPreamble();
  // Both early returns leave the counts and the failures list unset. A script has to look at error
  // before it compares pending with 0, because pending is nil on these paths.
  if (preamble.empty()) {
    t.Set("error", "no platform preamble loaded");
    return t;
  }
  if (!translator) {
    t.Set("error", "no translation service");
    return t;
  }
  // The path is worked out in either case, but the disk is touched only with writeFiles. The
  // folder is created before TranslateEffectPairs runs, which writes into it and does not create
  // it itself.
  const FilePath folder = GetShellServices().GetUserDataFolder().Join("ShaderTranslation");
  if (writeFiles) FileSystem::CreateDir(folder);
  ShaderTranslationReport report;
  std::vector<EffectShaderPair> pairs;
  for (const AssetPtr& asset : Assets::Get().GetAssetsOfType(KETYPE_Effect)) {
    if (!asset) continue;
    // An effect whose resource has no value yet is loaded now, so the check is not limited to
    // effects that were already loaded. If it still has none afterwards it counts as skipped in
    // this call, and a later call tries again.
    if (!asset->mResource.HasValue()) asset->Load();
    const KEAny& r = asset->mResource;
    std::string_view vertex, fragment;
    // The order matters: the value, its type and the way it is held are tested before AsRef reads
    // it as an Effect, and the source is asked for last. Failing any of the four counts the effect
    // as skipped, and it never reaches the translator.
    if (!r.HasValue() || r.GetType() != KETYPE_Effect || r.info->byRef != 1 ||
        !asset->mResource.AsRef<render::Effect>()->GetVertexAndFragmentSource(vertex, fragment)) {
      ++report.skipped;
      continue;
    }
    // The two views refer to text held elsewhere, while pairs is used only after the loop. Copying
    // them into strings keeps the pairs independent of what happens to the effects in between.
    pairs.push_back({asset->mName, asset->mId, std::string(vertex), std::string(fragment)});
  }
  // report already holds the skipped count, and the call adds the rest. Skipped effects are not
  // part of effects: of 10 effect assets with 2 lacking sources, effects is 8 and skipped 2, and
  // the 8 may split into 5 ready, 2 pending and 1 failed.
  TranslateEffectPairs(pairs, *translator, preamble, writeFiles ? &folder : nullptr, report);
  t.Set("effects", report.effects);
  t.Set("ready", report.ready);
  t.Set("pending", report.pending);
  t.Set("failed", report.failed);
  t.Set("skipped", report.skipped);
  lb::Table failures = lb::NewTable(L, static_cast<int>(report.failures.size()), 0);
  // Lua arrays start at 1, so failure 0 of the report becomes row 1. Without failures the script
  // gets an empty table, not nil, and can loop over it without a test.
  for (size_t i = 0; i < report.failures.size(); ++i) {
    lb::Table row = lb::NewTable(L, 0, 2);
    row.Set("effect", report.failures[i].first);
    row.Set("error", report.failures[i].second);
    failures.Set(static_cast<int64_t>(i + 1), row);
  }
  t.Set("failures", failures);
  // Set whenever writing was asked for, even if no translation was ready and so no file was
  // written in this call.
  if (writeFiles) t.Set("folder", folder.ToString());
  return t;
}

} // namespace

// Turns an effect name into a single file name part. Every byte other than an ASCII letter, digit,
// dot, underscore or hyphen becomes an underscore, path separators included: "sky/dome v2" gives
// "sky_dome_v2", and a character of two UTF-8 bytes gives two underscores. The result is not
// unique, since "a/b" and "a_b" both give "a_b"; the caller has to tell such names apart.
std::string ShaderFileStem(const std::string& effectName)
{
  std::string stem;
  for (char ch : effectName) {
    // Tested before the append, so the stem ends at exactly 128 bytes at most. Names that differ
    // only after that point share a stem.
    if (stem.size() >= kMaxShaderStem) break;
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                       ch == '_' || ch == '-';
    stem += plain ? ch : '_';
  }
  // An empty name still needs a stem, or its files would be called just ".vs.wgsl" and ".fs.wgsl".
  return stem.empty() ? std::string("_") : stem;
}

// Requests each pair and reads its state straight away, without waiting, so a translation not
// finished yet counts as pending and the caller calls again later with the same pairs. Results are
// added to report, which is not cleared here: the caller passes a new one, with only skipped
// filled in. A null folder means count only; otherwise the folder must be there already.
void TranslateEffectPairs(const std::vector<EffectShaderPair>& pairs, render::ShaderTranslationService& translator,
                          const std::string& preamble, const FilePath* folder, ShaderTranslationReport& report)
{
  // The stems used in this call only. If it outlived the call, the next poll would find its own
  // stems taken and write the same effects again under longer names instead of replacing the
  // files.
  std::set<std::string> written;
  for (const EffectShaderPair& pair : pairs) {
    ++report.effects;
    // The stages below hold bare pointers into vs, fs and pair.name, so these strings must stay
    // alive and unchanged while the request is made. They last to the end of the loop's turn.
    const std::string vs = render::MakeWebGPUShaderPrologue(render::ShaderType::Vertex, preamble, pair.vertex);
    const std::string fs = render::MakeWebGPUShaderPrologue(render::ShaderType::Fragment, preamble, pair.fragment);
    const std::vector<render::GlslStageSource> stages = {
      {render::ShaderType::Vertex, vs.c_str(), static_cast<uint32_t>(vs.size()), pair.name.c_str()},
      {render::ShaderType::Fragment, fs.c_str(), static_cast<uint32_t>(fs.size()), pair.name.c_str()},
    };
    const uint64_t key = translator.Request(stages, pair.name.c_str());
    render::TranslatedShaderPair wgsl;
    std::string error;
    // wgsl is read only when the status is Ready and error only when it is Failed. A status
    // outside the three named ones counts in effects alone, so ready, pending and failed need not
    // add up to effects.
    switch (translator.GetResult(key, &wgsl, &error)) {
    case render::TranslationStatus::Ready: {
      ++report.ready;
      // The count comes before this exit, so a run without files reports the same numbers as one
      // with them.
      if (!folder) break;
      // Effect names come from the server: they only name a file inside the folder.
      std::string stem = ShaderFileStem(pair.name);
      // The first ready pair with a stem gets it plain, and a later one has its asset id added.
      // With effects "a/b" and "a b", both ready, the files start with "a_b" and "a_b.<id>", where
      // the second would otherwise overwrite the first.
      if (!written.insert(stem).second) stem += "." + pair.id.ToString();
      FileStream::WriteTextFile(folder->Join(stem + ".vs.wgsl"), wgsl.vertexWgsl);
      FileStream::WriteTextFile(folder->Join(stem + ".fs.wgsl"), wgsl.fragmentWgsl);
      // Records the stem as used, with the id if one was added but without the stage endings. This
      // list stays in the report; TranslateShaders does not pass it on to the script.
      report.written.push_back(stem);
      break;
    }
    case render::TranslationStatus::Failed:
      ++report.failed;
      // The script gets the effect's name as it is, not the file stem, so it can be matched to the
      // asset.
      report.failures.emplace_back(pair.name, error);
      break;
    case render::TranslationStatus::Pending: ++report.pending; break;
    default: break;
    }
  }
}

// The rows are a constant array that lives as long as the program, so the span stays valid and
// callers need no copy.
std::span<const LuaDocFnLine> ClientRenderDocs() { return kRenderDocs; }

// Adds the members to the Client usertype as lambdas that capture nothing. They act through one of
// three places: the client's shader service, the voxel context (nothing happens without one) or
// the studio hooks. Many ignore the Client they are given, but it stays the first parameter
// because scripts call these as methods on it.
void BindClientRenderMembers(lb::Usertype<Client>& ut)
{
  ut.Fn("TranslateShaders",
        +[](Client& c, lua_State* L, std::optional<bool> writeFiles) {
          // Leaving the argument out means no files, so a world's script can run the check without
          // passing anything.
          return TranslateShaders(c, L, writeFiles.value_or(false));
        })
    .Fn("SetVPuzzleShaderDefines",
        +[](Client& c, const std::string& defines) {
          // The same defines again end here, so a script may set them repeatedly without causing a
          // reload each time.
          if (defines == render::GetGraphicsOptionsShaderDefines()) return;
          // When the defines are rejected the throw comes before RequestReload, so a malformed
          // line never schedules a reload.
          if (!render::SetGraphicsOptionsShaderDefines(defines))
            throw std::runtime_error("Client:SetVPuzzleShaderDefines: every line must be '#define NAME [value]' or "
                                     "'#undef NAME'");
          c.GetShaders().RequestReload(0.1);
        })
    .Fn("RequestReloadShaders", +[](Client& c) { c.GetShaders().RequestReload(0.3); })
    .Fn("RequestReloadVPuzzleShaders", +[](Client& c) { c.GetShaders().RequestReload(0.1); })
    .Fn("ToggleChannelRendering", +[](Client&) { SetRenderChannelsCount(GetRenderChannelsCount() == 0 ? 1 : 0); })
    .Fn("SetIntersectionTint",
        +[](Client& c, const Colorf& color) {
          if (IVoxelContext* v = VoxelContextOf(c)) v->SetIntersectionTint(color.r, color.g, color.b, color.a);
        })
    .Fn("SetIntersectionBox",
        +[](Client& c, const Vec3f& centre, const Quatf& rot, const Vec3f& size) {
          // The rotation is repacked as x, y, z, w with w last, so no rotation arrives as (0, 0,
          // 0, 1). Another order would turn the box.
          if (IVoxelContext* v = VoxelContextOf(c)) v->SetIntersectionBox(centre, Vec4f(rot.x, rot.y, rot.z, rot.w), size);
        })
    .Fn("SetIntersectionSphere",
        +[](Client& c, const Vec3f& pos, float radius) {
          if (IVoxelContext* v = VoxelContextOf(c)) v->SetIntersectionSphere(pos.x, pos.y, pos.z, radius);
        })
    .Fn("ResetPlayerLODPriorityBubble", +[](Client&) { kmstreaming::KmGetStreaming().mPlayerBubble.Clear(); })
    .Fn("SetScreenColor",
        lb::Overload(
          +[](Client&, const Colorf& color) {
            // The hook gets the reverse of the script's alpha: 0.25 arrives as 0.75, while red,
            // green and blue pass unchanged. This form, without the second argument, is the one
            // that is not permanent.
            GetClientStudioHooks().SetScreenColor(Colorf(color.r, color.g, color.b, 1.0f - color.a), false);
          },
          +[](Client&, const Colorf& color, bool permanent) {
            // Alpha is reversed exactly as in the shorter form. The two must stay alike, or adding
            // the permanent argument would also change how the colour looks.
            GetClientStudioHooks().SetScreenColor(Colorf(color.r, color.g, color.b, 1.0f - color.a), permanent);
          }))
    .Fn("EnableRenderingWithFadeEffect",
        +[](Client&, int64_t type, float duration) {
          // Nothing about the fade is remembered here; the three fade members only pass type and
          // duration on, and what is under way is known behind the hooks.
          GetClientStudioHooks().EnableRenderingWithFade(static_cast<uint32_t>(type), duration);
        })
    .Fn("DisableRenderingWithFadeEffect",
        +[](Client&, int64_t type, float duration) {
          GetClientStudioHooks().DisableRenderingWithFade(static_cast<uint32_t>(type), duration);
        })
    .Fn("ToggleRenderingWithFadeEffect",
        +[](Client&, int64_t type, float duration) {
          GetClientStudioHooks().ToggleRenderingWithFade(static_cast<uint32_t>(type), duration);
        })
    .Fn("SetOutlineColor", +[](Client&, const Vec4f& color) { GetClientStudioHooks().SetOutlineColor(color); })
    .Fn("SetHighlightColor", +[](Client&, const Vec4f& color) { GetClientStudioHooks().SetHighlightColor(color); })
    .Fn("DrawPointSpriteSphere",
        +[](Client&, const Vec3f& pos, float radius, const Vec4f& color, bool shade) {
          GetClientStudioHooks().DrawPointSpriteSphere(pos, radius, color, shade);
        })
    .Fn("DrawBillboardSphere",
        +[](Client&, const Vec3f& pos, float radius, const Vec4f& color, bool shade) {
          GetClientStudioHooks().DrawBillboardSphere(pos, radius, color, shade);
        })
    .Fn("DrawBillboard",
        +[](Client&, int64_t texture, const Vec3f& pos, float size, const Vec4f& color, float angleDeg) {
          // The texture already arrives as an integer here, so only negative values need handling;
          // DrawBillboards reads its fields from a table and has to check the number itself.
          GetClientStudioHooks().DrawBillboard(AtlasIndex(texture), pos, size, color, angleDeg);
        })
    .Fn("DrawBillboards",
        +[](Client&, lb::Table billboards) {
          ClientStudioHooks& hooks = GetClientStudioHooks();
          // Read once, before anything is drawn. An empty table draws nothing, and in a list with
          // nil gaps Lua may report a length that ends at a gap, so entries should follow one
          // another from 1.
          const lua_Unsigned n = billboards.Length();
          for (lua_Unsigned i = 1; i <= n; ++i) {
            const lb::Table entry(billboards.Field(static_cast<int64_t>(i)));
            // An entry that is not a table is passed over quietly, whereas a table with a bad
            // texture field stops the whole batch with an error.
            if (entry.Type() != LUA_TTABLE) continue;
            const lb::Object texture = entry.Field("texture"), position = entry.Field("position"),
                             size = entry.Field("size"), color = entry.Field("color"), angle = entry.Field("angle");
            // The atlas index must be an integer: the entries before a bad one stay drawn.
            if (texture.Type() != LUA_TNUMBER) throw std::runtime_error(lb::kNotNumber);
            // Read as a double first so that a fraction can be noticed: 3.0 is accepted as 3,
            // while 3.5 raises the error below.
            const double index = texture.As<double>();
            // Both tests are written as negated comparisons so that NaN, which equals nothing, is
            // refused too. Infinity equals its own floor and passes the first test, so the second
            // one stops it. The limit lies just under 2 to the power 63, about 9.223e18, which
            // keeps the cast to int64_t within range.
            if (!(index == std::floor(index)) || !(std::fabs(index) < 9.2e18))
              throw std::runtime_error(lb::kNotInteger);
            // Only texture is required. A missing field, or one of the wrong type, takes its
            // default without an error: { texture = 3 } draws at the origin with size 1, white and
            // unturned, and a size given as the string "2" also becomes 1.
            hooks.DrawBillboard(AtlasIndex(int64_t(index)),
                                position.Is<Vec3f>() ? position.As<Vec3f>() : Vec3f(0, 0, 0),
                                size.Type() == LUA_TNUMBER ? size.As<float>() : 1.0f,
                                color.Is<Vec4f>() ? color.As<Vec4f>() : Vec4f(1, 1, 1, 1),
                                angle.Type() == LUA_TNUMBER ? angle.As<float>() : 0.0f);
          }
        })
    .Fn("DrawBillboardTexture", +[](Client&, lb::Object texture, const Vec3f& pos, float size, const Vec4f& color,
                                    float angleDeg) {
      // The argument is resolved to an asset before the hook is called, and the local pointer
      // holds that asset for the length of the call. No atlas index is involved, so this has a
      // hook of its own.
      const AssetPtr asset = Lua::GetAssetArg(texture, kTextureAssetType);
      GetClientStudioHooks().DrawBillboardTexture(asset, pos, size, color, angleDeg);
    });
}

} // namespace ke::studio
