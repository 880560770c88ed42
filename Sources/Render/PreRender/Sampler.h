// The sampler resource: requested parameters, the parameters the backend reports for the
// sampler it made, and that sampler's handle, made on first use and retried after a
// failure. Its binary record is the parameters record behind its own header.
#pragma once

#include "Render/PreRender/RenderParams.h"

namespace ke::render {

class PreRender;

class Sampler
{
public:
  static constexpr uint16_t kType = 903;
  static constexpr uint16_t kVersion = 1;

  Sampler() = default;
  explicit Sampler(const SamplerParams& requested) : params(requested) {}

  // Creates the backend sampler through the pre-render; false (handle unchanged) when it
  // cannot be made or described.
  bool InitSamplerResource(PreRender& preRender);
  bool InitSamplerResource();
  // The backend sampler, made when the handle is not valid.
  const ResourceHandle& GetHandle(PreRender& preRender);

  void Save(XFile& file) const;
  void Load(XFile& file);
  // The parameters under the child "params".
  void XSer(XNode& node);

  SamplerParams params;
  SamplerParams reportedParams;
  ResourceHandle handle;
};

} // namespace ke::render
