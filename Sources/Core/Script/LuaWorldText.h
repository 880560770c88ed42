// What of a world's URL, name or text a line of the program names (lb::WorldText): a line
// about a world's work is the world's, and its text is the world's to make as long as it likes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ke::lb {

// The text's first kMaxWorldTextInLine bytes, never a split character, and " [cut: N bytes]"
// for the rest when it is a world's (world); the user's own text whole.
constexpr std::size_t kMaxWorldTextInLine = 256;
std::string WorldText(std::string_view text, bool world);

} // namespace ke::lb
