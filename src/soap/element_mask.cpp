// element_mask.cpp - the one masker of element contents.
#include "soap/element_mask.hpp"

#include <algorithm>
#include <cctype>

namespace korvane {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

void mask_element(std::string &text, std::string_view name, MaskFill fill) {
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '>' && text[end] != '/' &&
               !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        std::string_view tag = std::string_view(text).substr(at + 1, end - at - 1);
        if (const auto colon = tag.find(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
        if (!same_name(tag, name)) continue;
        const std::size_t tag_end = text.find('>', end);
        if (tag_end == std::string::npos) return;
        if (text[tag_end - 1] == '/') continue;  // <sid/>
        const std::size_t start = tag_end + 1;
        const std::size_t close = std::min(text.find('<', start), text.size());
        if (close == start) continue;  // <sid></sid>
        if (fill == MaskFill::same_length)
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(close), '*');
        else
            text.replace(start, close - start, "***");
        at = start;
    }
}

}  // namespace korvane
