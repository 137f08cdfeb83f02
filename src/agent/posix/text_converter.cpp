// posix/text_converter.cpp - TextConverter over iconv(3).
#include "agent/text_converter.hpp"

#include <cerrno>
#include <iconv.h>

namespace korvane {
namespace {

iconv_t descriptor(void *state) { return static_cast<iconv_t>(state); }
const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

}  // namespace

TextConverter::TextConverter(const char *to, const char *from) noexcept {
    const iconv_t cd = iconv_open(to, from);
    state_ = cd == kNone ? nullptr : static_cast<void *>(cd);
}

TextConverter::~TextConverter() {
    if (state_) iconv_close(descriptor(state_));
}

bool TextConverter::ok() const noexcept { return state_ != nullptr; }

bool TextConverter::convert(std::string_view in, std::string &out) {
    if (!state_) return false;
    const iconv_t cd = descriptor(state_);
    const std::size_t start = out.size();
    out.resize(start + in.size() * 2 + 16);
    char *src = const_cast<char *>(in.data());
    std::size_t in_left = in.size();
    std::size_t used = start;
    for (;;) {
        char *dst = out.data() + used;
        std::size_t out_left = out.size() - used;
        // With the input spent, one more call writes what a stateful code page still owes.
        const std::size_t r = in_left == 0 ? iconv(cd, nullptr, nullptr, &dst, &out_left)
                                           : iconv(cd, &src, &in_left, &dst, &out_left);
        used = out.size() - out_left;
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        out.resize(start);
        return false;
    }
    out.resize(used);
    return true;
}

}  // namespace korvane
