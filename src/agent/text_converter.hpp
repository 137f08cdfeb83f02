// text_converter.hpp - bytes of one code page to another, code pages named as iconv names
// them ("UTF-8", "GBK", "CP936", "ISO-8859-1"). iconv does the work on POSIX systems
// (posix/text_converter.cpp), the system's code page functions on Windows
// (windows/text_converter.cpp).
#pragma once

#include <string>
#include <string_view>

namespace korvane {

class TextConverter {
public:
    TextConverter(const char *to, const char *from) noexcept;
    ~TextConverter();
    TextConverter(const TextConverter &) = delete;
    TextConverter &operator=(const TextConverter &) = delete;

    // Whether both code pages are known to the system.
    bool ok() const noexcept;
    // Appends all of `in`, converted, to `out`. False, with `out` as it was, when `in` is not
    // a text of the source code page or holds a character the target cannot represent.
    bool convert(std::string_view in, std::string &out);

private:
    void *state_ = nullptr;
};

}  // namespace korvane
