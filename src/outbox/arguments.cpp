// arguments.cpp - encoding a record's arguments into one blob and back.
#include "outbox/arguments.hpp"

#include <cstdint>

namespace korvane::outbox {
namespace {

void put32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get32(const std::string &in, std::size_t &at, std::uint32_t &v) {
    if (in.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    return true;
}

}  // namespace

std::string encode_arguments(std::span<const Variant> args) {
    std::string out;
    for (const Variant &a : args) {
        if (a.type == Variant::Type::number) {
            out += 'N';
            put32(out, static_cast<std::uint32_t>(a.number));
        } else if (!a.text) {
            out += 'A';
        } else {
            out += 'T';
            put32(out, static_cast<std::uint32_t>(a.text->size()));
            out += *a.text;
        }
    }
    return out;
}

std::optional<StoredArguments> decode_arguments(const std::string &blob) {
    StoredArguments stored;
    std::vector<std::int32_t> numbers;
    std::vector<char> kinds;
    for (std::size_t at = 0; at < blob.size();) {
        const char kind = blob[at++];
        std::uint32_t v = 0;
        kinds.push_back(kind);
        if (kind == 'A') {
            stored.texts.emplace_back();
        } else if (kind == 'N') {
            if (!get32(blob, at, v)) return std::nullopt;
            numbers.push_back(static_cast<std::int32_t>(v));
            stored.texts.emplace_back();
        } else if (kind == 'T') {
            if (!get32(blob, at, v) || blob.size() - at < v) return std::nullopt;
            stored.texts.emplace_back(blob.substr(at, v));
            at += v;
        } else {
            return std::nullopt;
        }
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == 'N') stored.variants.emplace_back(numbers[n++]);
        else if (kinds[i] == 'A') stored.variants.emplace_back(nullptr);
        else stored.variants.emplace_back(std::string_view(*stored.texts[i]));
    }
    return stored;
}

}  // namespace korvane::outbox
