// code_page.hpp - the host's 8-bit code page and the wire's UTF-8.
//
// Host texts arrive in the agent's code page (UTF-8 unless told otherwise) and go out as
// UTF-8; result texts come back into the code page, where a character it cannot represent
// becomes its replacement character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

class CodePage {
public:
    CodePage() = default;  // UTF-8

    // Selects a code page by its iconv name; returns 0 or status::invalid_code_page.
    std::uint32_t select(std::string_view name);
    const std::string &name() const noexcept { return name_; }
    bool is_utf8() const noexcept { return utf8_; }

    // Host text to UTF-8. Throws Failure(no_unicode_translation) for bytes that are not a
    // text of the code page (in UTF-8 mode: invalid UTF-8).
    std::string to_utf8(std::string_view host) const;
    // UTF-8 to a host text; unrepresentable characters become '?', invalid UTF-8 sequences
    // the replacement as well. Never fails for want of a mapping.
    std::string from_utf8(std::string_view utf8) const;

private:
    std::string name_ = "UTF-8";
    bool utf8_ = true;
};

// Whether a text is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Converts between two iconv code pages; throws Failure(no_unicode_translation) on a byte
// sequence the source code page does not have or the target cannot represent.
std::string convert(std::string_view text, const char *from, const char *to);

}  // namespace korvane
