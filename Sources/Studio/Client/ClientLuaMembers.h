// The Client script table's member families kept beside their bodies: the screen texts,
// the sky and lighting members and the render diagnostics and drawing members. Each
// binder adds its members to the class LuaReg builds; each table holds their
// documentation rows, in binding order.
#pragma once

#include "Core/Script/LuaBind.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Script/LuaDoc.h"

#include <span>

namespace ke::studio {

class Client;

void BindClientScreenMembers(lb::Usertype<Client>& ut);
void BindClientSkyMembers(lb::Usertype<Client>& ut);
void BindClientRenderMembers(lb::Usertype<Client>& ut);
std::span<const LuaDocFnLine> ClientScreenDocs();
std::span<const LuaDocFnLine> ClientSkyDocs();
std::span<const LuaDocFnLine> ClientRenderDocs();

} // namespace ke::studio

#include <cstdint>
#include <string>
#include <vector>

namespace ke::render {
class ShaderTranslationService;
}

namespace ke::studio {

// One effect's shader pair for the WebGPU translation check.
struct EffectShaderPair {
  std::string name;
  Guid id;
  std::string vertex;   // the assembled GLSL sources
  std::string fragment;
};
struct ShaderTranslationReport {
  int64_t effects = 0, ready = 0, pending = 0, failed = 0, skipped = 0;
  std::vector<std::pair<std::string, std::string>> failures; // effect, error
  std::vector<std::string> written;                          // file names, in writing order
};
// An effect name as a file name: only [A-Za-z0-9._-] (others become '_'), at most 128
// bytes, never empty.
std::string ShaderFileStem(const std::string& effectName);
// Hands every pair with the platform prologue to the translator and counts the answers;
// with a folder, writes each ready pair there (a repeated name gets '.' and the effect's
// id in hexadecimal appended).
void TranslateEffectPairs(const std::vector<EffectShaderPair>& pairs, render::ShaderTranslationService& translator,
                          const std::string& preamble, const FilePath* folder, ShaderTranslationReport& report);

} // namespace ke::studio
