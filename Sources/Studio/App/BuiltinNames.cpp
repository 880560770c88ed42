/*
 * Reads the platform settings from environment variables and holds the property name table. The
 * cached accessor fills its copy through the uncached reader on first use.
 */
#include "BuiltinNames.h"

#include <cstdlib>

namespace ke::studio {

namespace {
std::string ReadEnv(const char* name)
{
  // getenv returns null for an unset variable, which must not reach the std::string constructor;
  // copying also keeps the text independent of later environment changes.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
} // namespace

PlatformEnvironment ReadPlatformEnvironment()
{
  PlatformEnvironment env;
  env.analyticsUrl = ReadEnv("NB_PLATFORM_ANALYTICS_URL");
  env.heartbeatUrl = ReadEnv("NB_PLATFORM_HEARTBEAT_URL");
  env.internalApiKey = ReadEnv("NB_PLATFORM_INTERNAL_API_KEY");
  env.managerUrl = ReadEnv("PLEXA_MANAGER_URL");
  // Tests the text, not whether the variable exists, so one set to nothing also gets the default.
  if (env.managerUrl.empty()) env.managerUrl = kDefaultManagerUrl;
  return env;
}

const PlatformEnvironment& GetPlatformEnvironment()
{
  // Initialised once even when threads race to the first call; variables changed afterwards are
  // not seen here.
  static const PlatformEnvironment env = ReadPlatformEnvironment();
  return env;
}

// The size is fixed in the header too: an extra name fails to compile until both are raised, while
// a removed one leaves an empty view at the end.
const std::array<std::string_view, 84> kPropertyNames = {
  "name", "visible", "enabled", "size", "sizingX", "sizingY", "pos", "posType", "padding", "paddingMode", "margin",
  "marginMode", "gap", "endLine", "siblingIndex", "alignItems", "alignSelf", "justifyContent", "bgFrame", "bgColor",
  "borderColor", "borderWidth", "rounding", "roundingMode", "cornerShape", "textColor", "fontSize", "textAlign",
  "glyphFade", "roundCorners", "outline", "outlineColor", "outlineWidth", "outline2Color", "outline2Width",
  "effectOutline", "shadow", "shadowColor", "shadowOffset", "shadowSoftness", "weight", "fill", "fx", "layers",
  "pixelSnap", "ellipsis", "text", "multiLine", "value", "buttonType", "inputType", "scalars", "integer",
  "sliderType", "valueStr", "values", "range", "collapsed", "trackColor", "trackHeight", "trackRounding",
  "fillColor", "thumbColor", "thumbBorderColor", "thumbBorderWidth", "thumbSize", "hoverColor", "showValue",
  "scrollX", "scrollY", "header", "luaFile", "stayOnTop", "stayOnBottom", "resizable", "texture", "textureColor",
  "textureScaleMode", "icon", "icon2", "closeWindow", "intVar", "undoSystem", "showNoValue"};

} // namespace ke::studio
