/*
 * Turns the requested sampler parameters into a backend sampler and carries those parameters to
 * and from binary files and node trees. Creation runs from `params` through the pre-render to a
 * described copy in `reportedParams`, and `handle` is assigned last, once both steps have
 * succeeded. GetHandle starts that path while the handle is not valid. Saving and loading touch
 * `params` alone.
 */
#include "Render/PreRender/Sampler.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/PreRender/PreRender.h"

namespace ke::render {

bool Sampler::InitSamplerResource(PreRender& preRender)
{
  ResourceHandle created = preRender.CreateSampler(params, "sampler");
  if (!created.IsValid()) {
    // Reported under the texture resources' sampler source, where the samplers' users look;
    // the record lives here so the pre-render's own creations can name it.
    ke::Log("Render/PreRender/Resources/Textures/Sampler", __LINE__, "ke::render::Sampler::InitSamplerResource",
            uint32_t(CoreMessageLevel::Error), "Failed to create sampler for the given parameters");
    return false;
  }
  // The answer goes to `reportedParams`, so `params` keeps the request as it was made and Save
  // writes that.
  SamplerDescription described;
  if (!preRender.GetSamplerDesc(created, described)) return false; // `created` is released
  reportedParams.filtering = described.filter;
  reportedParams.wrappingModeS = described.wrapU;
  reportedParams.wrappingModeT = described.wrapV;
  reportedParams.wrappingModeR = described.wrapW;
  reportedParams.compareOp = described.compare;
  reportedParams.maxAnisotropy = described.maxAnisotropy;
  reportedParams.compareEnable = described.compareEnable != 0;
  reportedParams.borderColor = described.borderColor;
  handle = std::move(created);
  return true;
}

bool Sampler::InitSamplerResource()
{
  return InitSamplerResource(PreRender::Get());
}

const ResourceHandle& Sampler::GetHandle(PreRender& preRender)
{
  // The result is not checked here: after a failure the caller gets a handle that is not valid and
  // must test it.
  if (!handle.IsValid()) InitSamplerResource(preRender);
  return handle;
}

void Sampler::Save(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  params.Save(file);
}

void Sampler::Load(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  params.Load(file);
}

void Sampler::XSer(XNode& node)
{
  if (node.loading) {
    // A tree without the child leaves `params` as they were.
    if (XNode* child = node.FindChild("params")) {
      child->loading = true;
      params.XSer(*child);
    }
  } else {
    params.XSer(node.AddChild("params"));
  }
}

} // namespace ke::render
