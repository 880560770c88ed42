// The assets of a test draw, written into a folder of an app data folder with their
// sidecars: a vertex and a fragment shader file that draw positions as given in one flat
// orange, an effect of the two that writes one colour, and a material of that effect.
#pragma once

#include "Core/Guid.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace ke::studio {

inline void WriteTestAsset(const std::filesystem::path& file, const std::string& text, const Guid& id,
                           const char* type)
{
  std::ofstream(file) << text;
  std::ofstream(file.string() + ".qva") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>"
                                       << file.filename().string() << "</file>\n\t<name>" << file.stem().string()
                                       << "</name>\n\t<id>" << id.ToString() << "</id>\n\t<type>" << type
                                       << "</type>\n</kelvane>\n";
}

inline std::string TestAssetLink(const Guid& id, const char* type)
{
  return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
}

// Writes the four assets into `folder` (made if missing) and returns the material's id.
inline Guid WriteTestDrawAssets(const std::filesystem::path& folder)
{
  std::filesystem::create_directories(folder);
  const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), mat = Guid::Generate();
  WriteTestAsset(folder / "Flat.vert",
                 "#include <Include/KeCommon.glsl>\nKE_LOCATION(0) in vec3 v_position0;\n"
                 "void main() { gl_Position = vec4(v_position0, 1.0); }\n",
                 vs, "ShaderFile");
  WriteTestAsset(folder / "Flat.frag",
                 "#include <Include/KeCommon.glsl>\nprecision mediump float;\nKE_LOCATION(0) out vec4 fragColor;\n"
                 "void main() { fragColor = vec4(1.0, 0.5, 0.0, 1.0); }\n",
                 fs, "ShaderFile");
  WriteTestAsset(folder / "Flat.keEffect",
                 "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + TestAssetLink(vs, "ShaderFile") +
                   "</val></p><p><key>Fragment</key><val>" + TestAssetLink(fs, "ShaderFile") +
                   "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
                 fx, "Effect");
  WriteTestAsset(folder / "Orange.keMaterial",
                 "<kelvane type=\"Material\"><effect>" + TestAssetLink(fx, "Effect") + "</effect></kelvane>", mat,
                 "Material");
  return mat;
}

} // namespace ke::studio
