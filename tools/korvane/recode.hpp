// recode.hpp - texts from one code page to another through iconv, for what the tool prints
// and sends in a code page other than UTF-8.
#pragma once

#include <iconv.h>
#include <string>

namespace korvane::tool {

class Recoder {
public:
    // Between the same code pages (or one iconv does not know) texts pass unchanged.
    Recoder(const std::string &to, const std::string &from);
    ~Recoder();
    Recoder(const Recoder &) = delete;
    Recoder &operator=(const Recoder &) = delete;

    // The text converted; a byte sequence the source code page does not hold becomes U+FFFD
    // when the target is UTF-8, else "?".
    std::string operator()(const std::string &text) const;

private:
    iconv_t cd_;
    bool to_utf8_;
};

}  // namespace korvane::tool
