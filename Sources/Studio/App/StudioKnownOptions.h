// The names of the options the studio reads (see StudioKnownOptions.cpp).
#pragma once

namespace ke {
class CommandLine;
}

namespace ke::studio {

void DeclareStudioOptions(const CommandLine& commandLine);

} // namespace ke::studio
