#pragma once

#include <cstdint>
#include <string>

namespace ke::network {

// Whether a log line may be written now: the first time it comes, then at most once per
// interval while the same text keeps coming (a listen retried every frame while its port
// stays taken, a flood of refused connections). suppressed gets how many were left out
// since it was last written.
bool RepeatedLineAllowed(const std::string& line, uint64_t& suppressed, double interval = 15.0);

// The line with " (n more like it)" when some were left out.
std::string WithSuppressedCount(const std::string& line, uint64_t suppressed);

// The line as a warning or an information, when RepeatedLineAllowed lets it through.
void WarnRepeatedLine(const std::string& line);
void InfoRepeatedLine(const std::string& line);

} // namespace ke::network
