#!/usr/bin/env python3
"""Writes the client scene's built-in default sky below Data, each file with its sidecar
in the form the asset layer writes:

- Textures/skybox/DefaultSky.keSkyAsset: the sky asset the scene looks up by its fixed id
  (6b656c76616e650064656661756c7473) while it uses the default sky; it shows
- Textures/skybox/DefaultSky.keSkyboxTexture: the shipped sky image
  Textures/skybox/day_lightflow.jpg (written by the voxel world's lighting tool) as a
  dome panorama, converted to a cube when loaded, sampled through
  Textures/skybox/DefaultSkySampler.keSampler (linear, clamped at the face edges),
- through Materials/Sky/DefaultSkyMaterial.keMaterial and its effect
  Materials/Sky/DefaultSkyEffect.keEffect over Shaders/Sky/DefaultSky.vert and .frag, depth
  tested but not written (Materials/Sky/SkyDepthStencil.keDepthStencilParameters): the
  sky cube around the eye at the far plane, sampling "skyboxTex" turned by the asset's
  rotation about the vertical axis and scaled by its tint and exposure.

Ids other than the sky asset's fixed one are the first 16 bytes of SHA-256 of
"kelvane-data/" + the path below Data, so running the script again gives the same files.
The image's id is read from its sidecar.

Usage: python3 Sources/Scene/Tools/make_default_sky.py [Data]
"""
import hashlib
import os
import re
import sys

DEFAULT_SKY_ID = "6b656c76616e650064656661756c7473"
IMAGE = "Textures/skybox/day_lightflow.jpg"

VERTEX = """// Default sky vertex text: the unit cube around the eye (view rotation only), pushed to
// the far plane so every mesh drawn before it stays in front.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewRotProjPersp;

KE_LOCATION(0) in vec3 v_position0;

out vec3 skyDirection;

void main()
{
  skyDirection = v_position0;
  vec4 p = h_viewRotProjPersp * vec4(v_position0, 1.0);
  gl_Position = vec4(p.xy, p.w * 0.99999, p.w);
}
"""

FRAGMENT = """// Default sky fragment text: the sky cube in the view direction, turned about the
// vertical axis and scaled by the sky's tint and exposure (both set by the sky pass).
#include <Include/KeCommon.glsl>

in vec3 skyDirection;

uniform samplerCube skyboxTex;
uniform vec2 yRotationAngleSinCos;
uniform vec4 skyTintExposure;

KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec3 d = normalize(skyDirection);
  vec2 sc = yRotationAngleSinCos;
  d = vec3(d.x * sc.y - d.z * sc.x, d.y, d.x * sc.x + d.z * sc.y);
  vec3 c = texture(skyboxTex, d).rgb;
  outColor = vec4(c * skyTintExposure.rgb * skyTintExposure.a, 1.0);
}
"""


def asset_id(rel):
    return hashlib.sha256(("kelvane-data/" + rel).encode()).hexdigest()[:32]


def sidecar(rel, ident, kind):
    name = rel.rsplit("/", 1)[-1]
    return ('<?xml version="1.0" encoding="utf-8"?>\n<kelvane>\n'
            f"\t<file>{name}</file>\n\t<name>{name.split('.', 1)[0]}</name>\n"
            f"\t<id>{ident}</id>\n\t<type>{kind}</type>\n</kelvane>\n").encode()


def link(ident, kind):
    return f"<id>{ident}</id><type>{kind}</type>"


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else "Data"

    def write(rel, text, ident, kind):
        path = os.path.join(data, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode())
        with open(path + ".qva", "wb") as f:
            f.write(sidecar(rel, ident, kind))
        return ident

    with open(os.path.join(data, IMAGE + ".qva"), encoding="utf-8") as f:
        image = re.search(r"<id>([0-9a-f]{32})</id>", f.read()).group(1)

    vs = write("Shaders/Sky/DefaultSky.vert", VERTEX, asset_id("Shaders/Sky/DefaultSky.vert"), "ShaderFile")
    fs = write("Shaders/Sky/DefaultSky.frag", FRAGMENT, asset_id("Shaders/Sky/DefaultSky.frag"), "ShaderFile")
    # Depth tested, not written: drawn after the world, the sky shows only where nothing is.
    depth = "Materials/Sky/SkyDepthStencil.keDepthStencilParameters"
    write(depth,
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="DepthStencilParameters">\n'
          "\t<depthStencilParams>\n\t\t<stencilTestEnable>false</stencilTestEnable>\n"
          "\t\t<depthTestEnable>true</depthTestEnable>\n\t\t<depthWriteEnable>false</depthWriteEnable>\n"
          "\t\t<depthCompareOp>Lequal</depthCompareOp>\n\t</depthStencilParams>\n</kelvane>\n",
          asset_id(depth), "DepthStencilParameters")
    effect = "Materials/Sky/DefaultSkyEffect.keEffect"
    write(effect,
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="Effect">\n\t<shaderFiles>\n'
          f"\t\t<p><key>Vertex</key><val>{link(vs, 'ShaderFile')}</val></p>\n"
          f"\t\t<p><key>Fragment</key><val>{link(fs, 'ShaderFile')}</val></p>\n"
          "\t</shaderFiles>\n"
          f"\t<depthStencilParams>{link(asset_id(depth), 'DepthStencilParameters')}</depthStencilParams>\n"
          "\t<attachmentMask><v>Color0</v></attachmentMask>\n</kelvane>\n",
          asset_id(effect), "Effect")
    material = "Materials/Sky/DefaultSkyMaterial.keMaterial"
    write(material,
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="Material">\n'
          f"\t<effect>{link(asset_id(effect), 'Effect')}</effect>\n</kelvane>\n",
          asset_id(material), "Material")
    sampler = "Textures/skybox/DefaultSkySampler.keSampler"
    write(sampler,
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="Sampler">\n\t<params>\n'
          "\t\t<wrappingModeS>ClampToEdge</wrappingModeS>\n\t\t<wrappingModeT>ClampToEdge</wrappingModeT>\n"
          "\t\t<wrappingModeR>ClampToEdge</wrappingModeR>\n\t\t<filtering>Linear</filtering>\n"
          "\t</params>\n</kelvane>\n",
          asset_id(sampler), "Sampler")
    cube = "Textures/skybox/DefaultSky.keSkyboxTexture"
    write(cube,
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="SkyboxTexture">\n'
          f"\t<sampler>{link(asset_id(sampler), 'Sampler')}</sampler>\n"
          f"\t<image>{link(image, 'Image')}</image>\n"
          "\t<usage>Static</usage>\n\t<textureType>Dome</textureType>\n</kelvane>\n",
          asset_id(cube), "SkyboxTexture")
    write("Textures/skybox/DefaultSky.keSkyAsset",
          '<?xml version="1.0" encoding="utf-8"?>\n<kelvane type="SkyAsset">\n'
          f"\t<material>{link(asset_id(material), 'Material')}</material>\n"
          f"\t<environment>{link(asset_id(cube), 'SkyboxTexture')}</environment>\n"
          "</kelvane>\n",
          DEFAULT_SKY_ID, "SkyAsset")
    print(f"wrote the default sky asset, its sky-box texture and sampler, material, effect and shaders below {data}")


if __name__ == "__main__":
    main()
