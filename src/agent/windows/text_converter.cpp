// windows/text_converter.cpp - TextConverter over MultiByteToWideChar/WideCharToMultiByte:
// source bytes to UTF-16 and on to the target, strictly (no best-fit, no default character).
#include "agent/text_converter.hpp"

#include <windows.h>

#include <cstdlib>
#include <new>

namespace korvane {
namespace {

struct Pair {
    UINT from;
    UINT to;
};

bool same_letters(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

bool starts_with_letters(const char *text, const char *prefix, const char **rest) {
    for (; *prefix; ++text, ++prefix) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*text) != lower(*prefix)) return false;
    }
    *rest = text;
    return true;
}

// The Windows code page for an iconv name, 0 when there is none. "CP936", "windows-1252",
// "IBM437" and the plain number name themselves; the common iconv names are in the table.
UINT code_page_of(const char *name) {
    static constexpr struct {
        const char *name;
        UINT code_page;
    } kNames[] = {
        {"UTF-8", CP_UTF8},       {"UTF8", CP_UTF8},          {"GBK", 936},
        {"GB2312", 936},          {"EUC-CN", 936},            {"GB18030", 54936},
        {"BIG5", 950},            {"BIG-5", 950},             {"SHIFT_JIS", 932},
        {"SJIS", 932},            {"EUC-JP", 20932},          {"EUC-KR", 51949},
        {"KOI8-R", 20866},        {"KOI8-U", 21866},          {"US-ASCII", 20127},
        {"ASCII", 20127},         {"LATIN1", 28591},          {"ISO-8859-1", 28591},
        {"ISO-8859-2", 28592},    {"ISO-8859-5", 28595},      {"ISO-8859-7", 28597},
        {"ISO-8859-9", 28599},    {"ISO-8859-15", 28605},
    };
    for (const auto &entry : kNames)
        if (same_letters(name, entry.name)) return entry.code_page;
    const char *digits = nullptr;
    if (!starts_with_letters(name, "CP", &digits) && !starts_with_letters(name, "windows-", &digits) &&
        !starts_with_letters(name, "IBM", &digits))
        digits = name;
    if (*digits < '1' || *digits > '9') return 0;
    char *end = nullptr;
    const unsigned long number = std::strtoul(digits, &end, 10);
    if (*end != '\0' || number > 65535) return 0;
    return static_cast<UINT>(number);
}

// Code pages whose conversion functions take no flags at all.
bool takes_no_flags(UINT code_page) {
    return (code_page >= 50220 && code_page <= 50229) || code_page == 52936 ||
           (code_page >= 57002 && code_page <= 57011) || code_page == 65000 || code_page == 42;
}

bool usable(UINT code_page) {
    // UTF-16 has no multibyte form these functions could read or write.
    return code_page != 0 && code_page != 1200 && code_page != 1201 && IsValidCodePage(code_page);
}

}  // namespace

TextConverter::TextConverter(const char *to, const char *from) noexcept {
    const UINT from_page = code_page_of(from);
    const UINT to_page = code_page_of(to);
    if (!usable(from_page) || !usable(to_page)) return;
    state_ = new (std::nothrow) Pair{from_page, to_page};
}

TextConverter::~TextConverter() { delete static_cast<Pair *>(state_); }

bool TextConverter::ok() const noexcept { return state_ != nullptr; }

bool TextConverter::convert(std::string_view in, std::string &out) {
    if (!state_) return false;
    const Pair pair = *static_cast<const Pair *>(state_);
    if (in.empty()) return true;
    if (in.size() > 0x3FFFFFFF) return false;
    const int in_length = static_cast<int>(in.size());

    const DWORD read_flags = pair.from == 54936 || !takes_no_flags(pair.from) ? MB_ERR_INVALID_CHARS : 0;
    const int wide_length = MultiByteToWideChar(pair.from, read_flags, in.data(), in_length, nullptr, 0);
    if (wide_length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(pair.from, read_flags, in.data(), in_length, wide.data(), wide_length) != wide_length)
        return false;

    // UTF-8 and GB18030 refuse lone surrogates themselves; elsewhere a character the target
    // lacks would silently become its default character, which is asked about instead.
    const bool unicode_target = pair.to == CP_UTF8 || pair.to == 54936;
    const DWORD write_flags = unicode_target ? WC_ERR_INVALID_CHARS
                              : takes_no_flags(pair.to) ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL *ask = unicode_target || takes_no_flags(pair.to) ? nullptr : &used_default;
    const int length = WideCharToMultiByte(pair.to, write_flags, wide.data(), wide_length, nullptr, 0,
                                           nullptr, ask);
    if (length <= 0 || used_default) return false;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    if (WideCharToMultiByte(pair.to, write_flags, wide.data(), wide_length, out.data() + start, length,
                            nullptr, ask) != length ||
        used_default) {
        out.resize(start);
        return false;
    }
    return true;
}

}  // namespace korvane
