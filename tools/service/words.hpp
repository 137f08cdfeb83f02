// words.hpp - a line split into words as a POSIX shell quotes them: session scripts of the
// tool and the fault rules of the embedded service are written this way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

// Splits a script line into words as a POSIX shell would quote them: blanks separate words,
// '...' is literal, "..." keeps \" \\ \$ \` escapes, a backslash outside quotes escapes the
// next character, and an unquoted # at the start of a word begins a comment. Returns nothing
// and sets `error` for an unterminated quote.
std::optional<std::vector<std::string>> split_words(std::string_view line, std::string &error);

}  // namespace korvane::service
