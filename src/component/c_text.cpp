// c_text.cpp - the texts the C interface hands out, and korvane_string_free, which frees them.
#include "component/c_text.hpp"

#include <korvane/korvane.h>

#include <cstdlib>
#include <cstring>

namespace korvane {

char *copy_out(std::string_view text) noexcept {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace korvane

extern "C" void korvane_string_free(char *text) { std::free(text); }
