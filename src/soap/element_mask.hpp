// element_mask.hpp - hiding the content of named XML elements (session ids) in text that is
// shown or kept: the call trace, the service's journal and the raw requests it keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// What the content of a masked element becomes.
enum class MaskFill : std::uint8_t {
    stars,        // "***", whatever its length
    same_length,  // one '*' per byte, so that offsets in the text stay true
};

// Masks the content (up to the next '<', or the end of a cut text) of every element called
// `name`, with any namespace prefix and attributes; names compare without case. An empty
// element (<sid/>, <sid></sid>) stays as it is.
void mask_element(std::string &text, std::string_view name, MaskFill fill);

}  // namespace korvane
