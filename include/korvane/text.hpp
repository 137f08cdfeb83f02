// korvane/text.hpp - Text, a text argument of the agent's operations, which may be absent.
#pragma once

#include <optional>
#include <string_view>

namespace korvane {

// A text argument: std::nullopt is an absent text, which is not the same as an empty one.
// Texts are bytes in the agent's code page (UTF-8 unless the "code_page" option says else).
using Text = std::optional<std::string_view>;

}  // namespace korvane
