// korvane/text.hpp - Text, a text argument of the agent's operations, which may be absent.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane {

// A text argument: bytes in the agent's code page (UTF-8 unless the "code_page" option says
// else). std::nullopt is an absent text, which is not the same as an empty one ("") - and so
// are nullptr and a null character pointer, as a host used to C passes them.
class Text : public std::optional<std::string_view> {
public:
    using Optional = std::optional<std::string_view>;
    using Optional::Optional;

    constexpr Text() noexcept = default;
    constexpr Text(Optional text) noexcept : Optional(text) {}
    constexpr Text(std::nullptr_t) noexcept {}
    constexpr Text(const char *text) noexcept : Optional(text ? Optional(text) : std::nullopt) {}
    constexpr Text(char *text) noexcept : Text(static_cast<const char *>(text)) {}
};

}  // namespace korvane
