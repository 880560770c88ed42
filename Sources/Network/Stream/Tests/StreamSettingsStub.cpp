// The settings' option-free constructor lives in the studio library, which these tests
// do not link.
#include "Studio/App/ConnectionSettings.h"

namespace ke::studio {
StreamSettings::StreamSettings(NoOptions) {}
} // namespace ke::studio
