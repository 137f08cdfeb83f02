// device_key.cpp - decoding and making device keys.
#include <korvane/device_key.hpp>

#include <cstdio>

namespace korvane {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one piece of one or two characters the way sscanf("%x") would read it from a text
// holding just that piece. Leaves `value` alone when the piece holds no hex digit.
void read_piece(std::string_view piece, std::int32_t &value) {
    std::size_t i = 0;
    while (i < piece.size() && is_blank(piece[i])) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    // "0x" is a prefix; with no hex digit after it the piece is unreadable, as the C standard
    // has it (glibc's sscanf reads such a "0x" as 0; the keys' format does not).
    if (i + 1 < piece.size() && piece[i] == '0' && (piece[i + 1] == 'x' || piece[i + 1] == 'X')) {
        i += 2;
    }
    std::uint32_t digits = 0;
    bool any = false;
    for (; i < piece.size() && hex_digit(piece[i]) >= 0; ++i) {
        digits = digits * 16 + static_cast<std::uint32_t>(hex_digit(piece[i]));
        any = true;
    }
    if (!any) return;
    value = static_cast<std::int32_t>(negative ? 0u - digits : digits);
}

}  // namespace

std::string decode_device_key(std::string_view key) {
    std::int32_t base = 0;
    std::int32_t piece = 0;
    std::string url;
    read_piece(key.substr(0, 2), base);
    for (std::size_t i = 2; i < key.size(); i += 2) {
        read_piece(key.substr(i, 2), piece);
        const std::uint32_t difference =
            static_cast<std::uint32_t>(piece) - static_cast<std::uint32_t>(base);
        url.push_back(static_cast<char>(difference & 0xFFu));
    }
    return url;
}

std::string encode_device_key(std::string_view endpoint_url, std::uint8_t base) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(2 + 2 * endpoint_url.size());
    auto put = [&key](unsigned byte) {
        key.push_back(kDigits[(byte >> 4) & 0xF]);
        key.push_back(kDigits[byte & 0xF]);
    };
    put(base);
    for (unsigned char c : endpoint_url) put((c + base) & 0xFFu);
    return key;
}

}  // namespace korvane
