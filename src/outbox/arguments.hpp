// arguments.hpp - a record's arguments as the database keeps them: one blob, each argument a
// kind byte ('A' absent text, 'T' text, 'N' number) and, for texts, a 4-byte length and the
// bytes; numbers as 4 bytes. Little-endian.
#pragma once

#include <korvane/dispatch.hpp>

#include <optional>
#include <string>
#include <span>
#include <vector>

namespace korvane::outbox {

// Arguments that own their texts, and the variants that point at them.
struct StoredArguments {
    std::vector<std::optional<std::string>> texts;
    std::vector<Variant> variants;
};

std::string encode_arguments(std::span<const Variant> args);
// Nothing when the blob is not one encode_arguments made.
std::optional<StoredArguments> decode_arguments(const std::string &blob);

}  // namespace korvane::outbox
