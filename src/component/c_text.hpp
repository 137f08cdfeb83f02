// c_text.hpp - texts the C interface hands to its host: copied into memory the host frees
// with korvane_string_free.
#pragma once

#include <string_view>

namespace korvane {

// A NUL-terminated copy of `text` (which may hold zero bytes of its own), or null when
// memory is exhausted.
char *copy_out(std::string_view text) noexcept;

}  // namespace korvane
