// windows/texts.cpp - wide strings to and from the host's ANSI code page, and to UTF-8.
#include "component/windows/com_support.hpp"

#include <new>

namespace korvane::com {

// Converts wide strings to ANSI or UTF-8 bytes, and ANSI bytes to a BSTR. Each conversion calls
// the system twice: once without a buffer to learn the size, then again to fill a result of
// exactly that size. Lengths are explicit, so the input needs no terminating zero.
std::string to_ansi(const wchar_t *text, std::size_t length) {
    if (!text || length == 0) return {};
    if (length > 0x3FFFFFFF) throw std::bad_alloc();
    const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

// The caller owns the result and frees it with SysFreeString. Empty or unconvertible text gives an
// allocated empty BSTR; null means too long or out of memory.
BSTR ansi_to_bstr(std::string_view text) {
    if (text.empty()) return SysAllocStringLen(L"", 0);
    if (text.size() > 0x3FFFFFFF) return nullptr;
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return SysAllocStringLen(L"", 0);
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (out) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out, n);
    return out;
}

// Code page 936 gives "CP936", while 65001 gives "UTF-8".
std::string ansi_code_page_name() {
    const UINT code_page = GetACP();
    return code_page == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(code_page);
}

std::string to_utf8(const wchar_t *text, std::size_t length) {
    if (!text || length == 0) return {};
    // Keeps the cast to int below from overflowing.
    if (length > 0x3FFFFFFF) throw std::bad_alloc();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace korvane::com
