// Device keys: decoding against a table of keys, against C's sscanf("%x") over many random
// keys, and the encoder's keys decoding back to their URL under every base.
#include <korvane/device_key.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace korvane {
namespace {

using namespace std::string_literals;

struct KeyCase {
    const char *name;
    std::string key;
    std::string url;  // the bytes expected, zero bytes included
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.key); }

class DecodeDeviceKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DecodeDeviceKeyTest, GivesTheExpectedBytes) {
    EXPECT_EQ(decode_device_key(GetParam().key), GetParam().url);
}

// Most rows put a piece after "0A72" (base 0x0A, first byte 'h'), so the byte that follows is
// the piece's value minus 0x0A, or 'h' again when the piece cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeDeviceKeyTest,
    ::testing::Values(
        // Three letters under two bases; the second base wraps past 0xFF.
        KeyCase{"LettersUnderBase10", "10717273", "abc"},
        KeyCase{"LettersUnderBaseF0", "F0515253", "abc"},
        KeyCase{"NegativeDifferenceWraps", "F010", " "},
        // Too short to hold a byte.
        KeyCase{"Empty", "", ""},
        KeyCase{"OneCharacter", "5", ""},
        KeyCase{"TwoCharacters", "5A", ""},
        // Odd length: the last single character is a piece of its own.
        KeyCase{"ThreeCharacters", "0A6", "\xFC"},
        KeyCase{"OddLength", "0A726", "h\xFC"},
        // A piece equal to the base is a zero byte, and it counts.
        KeyCase{"PieceEqualToBase", "3CA43C", "h\0"s},
        KeyCase{"OnlyAZeroByte", "3C3C", "\0"s},
        // Digits of either case.
        KeyCase{"UpperCase", "0A7A7B", "pq"},
        KeyCase{"LowerCase", "0a7a7b", "pq"},
        KeyCase{"MixedCase", "0a7A7b", "pq"},
        // A piece without a digit repeats the last byte.
        KeyCase{"LetterPieceRepeats", "0A72zz73", "hhi"},
        KeyCase{"BlankPieceRepeats", "0A72  73", "hhi"},
        KeyCase{"LonePlusRepeats", "0A72+", "hh"},
        KeyCase{"SignAndBlankRepeat", "0A72- ", "hh"},
        KeyCase{"LetterBeforeDigitRepeats", "0A72g5", "hh"},
        KeyCase{"ZeroXWithoutDigitsRepeats", "0A720x", "hh"},
        KeyCase{"UpperZeroXWithoutDigitsRepeats", "0A720X", "hh"},
        KeyCase{"XAndDigitRepeats", "0A72x5", "hh"},
        // Blanks before and a non-digit after are passed over; a sign applies.
        KeyCase{"LeadingBlank", "0A72 5", "h\xFB"},
        KeyCase{"LeadingTab", "0A72\t7", "h\xFD"},
        KeyCase{"TrailingBlank", "0A725 ", "h\xFB"},
        KeyCase{"TrailingLetter", "0A725g", "h\xFB"},
        KeyCase{"MinusOne", "0A72-1", "h\xF5"},
        KeyCase{"MinusLetterDigit", "0A72-a", "h\xEC"},
        KeyCase{"PlusLetterDigit", "0A72+f", "h\x05"},
        KeyCase{"SignedBase", "-141", "B"},
        // Nothing read yet: base and piece value both start at zero, each on its own.
        KeyCase{"UnreadableBase", "zz41", "A"},
        KeyCase{"UnreadableFirstPiece", "0Azz", "\xF6"},
        KeyCase{"UnreadablePieceDoesNotTakeTheBase", "41zz", "\xBF"}),
    [](const auto &info) { return std::string(info.param.name); });

// What sscanf("%x") leaves in `value` for a piece, read from a NUL-terminated copy. The one
// place where glibc and the C standard part ways is "0x" with no digit after it: glibc reads
// 0, the standard (and the keys' format) calls it a matching failure that assigns nothing.
void scan_piece(std::string piece, std::uint32_t &value) {
    if (piece == "0x" || piece == "0X") return;
    unsigned int read = 0;
    if (std::sscanf(piece.c_str(), "%x", &read) == 1) value = read;
}

std::string reference_decode(const std::string &key) {
    std::uint32_t base = 0;
    std::uint32_t piece = 0;
    std::string url;
    scan_piece(key.substr(0, 2), base);
    for (std::size_t i = 2; i < key.size(); i += 2) {
        scan_piece(key.substr(i, 2), piece);
        url.push_back(static_cast<char>((piece - base) & 0xFFu));
    }
    return url;
}

TEST(DecodeDeviceKey, AgreesWithSscanfOverRandomKeys) {
    // Hex digits of both cases, blanks, signs, "x", non-digits, a zero byte and high bytes.
    static const std::string alphabet = "0123456789abcdefABCDEF \t\n\v\f\r+-xXgz\0\x80\xA0\xFF"s;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int n = 0; n < 50000; ++n) {
        std::string key(length(random), ' ');
        for (char &c : key) c = alphabet[pick(random)];
        ASSERT_EQ(decode_device_key(key), reference_decode(key)) << "key " << ::testing::PrintToString(key);
    }
}

TEST(EncodeDeviceKey, DecodesBackUnderEveryBase) {
    std::string url = "https://service.example:8443/korvane?x=1";
    for (int c = 0; c < 256; ++c) url.push_back(static_cast<char>(c));
    static constexpr char kUpper[] = "0123456789ABCDEF";
    for (int base = 0; base <= 0xFF; ++base) {
        const std::string key = encode_device_key(url, static_cast<std::uint8_t>(base));
        ASSERT_EQ(key.size(), 2 + 2 * url.size());
        EXPECT_EQ(key[0], kUpper[base >> 4]) << base;
        EXPECT_EQ(key[1], kUpper[base & 0xF]) << base;
        EXPECT_EQ(key.find_first_not_of(kUpper), std::string::npos) << base;
        EXPECT_EQ(decode_device_key(key), url) << "base " << base;
        std::string lower = key;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(decode_device_key(lower), url) << "base " << base;
    }
}

}  // namespace
}  // namespace korvane
