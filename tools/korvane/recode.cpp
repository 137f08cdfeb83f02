// recode.cpp - iconv, one descriptor per Recoder.
#include "recode.hpp"

#include <cerrno>
#include <strings.h>

namespace korvane::tool {
namespace {

const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

bool is_utf8(const std::string &name) {
    return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

}  // namespace

Recoder::Recoder(const std::string &to, const std::string &from)
    : cd_(strcasecmp(to.c_str(), from.c_str()) == 0 || (is_utf8(to) && is_utf8(from))
              ? kNone
              : iconv_open(to.c_str(), from.c_str())),
      to_utf8_(is_utf8(to)) {}

Recoder::~Recoder() {
    if (cd_ != kNone) iconv_close(cd_);
}

std::string Recoder::operator()(const std::string &text) const {
    if (cd_ == kNone) return text;
    std::string out;
    char buffer[4096];
    char *in = const_cast<char *>(text.data());
    std::size_t in_left = text.size();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (true) {
        char *dst = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t done = iconv(cd_, in_left ? &in : nullptr, &in_left, &dst, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        if (done != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // A byte the source does not hold, or a sequence cut short: one replacement, go on.
        out += to_utf8_ ? "\xEF\xBF\xBD" : "?";
        if (in_left == 0) break;
        ++in;
        --in_left;
    }
    return out;
}

}  // namespace korvane::tool
