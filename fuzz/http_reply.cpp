// Fuzz target: any bytes as what the connection brings, read by the plain-http transport's
// reply parser and, when a reply is whole, by the reply reader. The first byte picks how the
// bytes arrive (whole, or in pieces of 1 to 255 bytes): either way the outcome must be the same
// (the same reply, or a Failure with the same status), nothing but a Failure may be thrown,
// and the caps on headers and body must hold.
#include "soap/failure.hpp"
#include "soap/posix/http_reply_parser.hpp"
#include "soap/reply_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Outcome {
    std::uint32_t failure = 0;  // 0: a reply
    korvane::HttpReply reply;
};

Outcome read(std::string_view bytes, std::size_t piece) {
    Outcome outcome;
    korvane::HttpReplyParser parser(true);
    try {
        while (!bytes.empty() && !parser.complete()) {
            const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
            parser.feed(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
        parser.feed_end();
        outcome.reply = parser.take();
    } catch (const korvane::Failure &failure) {
        outcome.failure = failure.status();
        if (outcome.failure == 0) __builtin_trap();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    const Outcome whole = read(bytes, 0);
    const Outcome pieces = read(bytes, data[0] == 0 ? 1 : data[0]);
    if (whole.failure != pieces.failure) __builtin_trap();
    if (whole.failure == 0) {
        const korvane::HttpReply &a = whole.reply, &b = pieces.reply;
        if (a.status != b.status || a.content_type != b.content_type || a.body != b.body || a.heads != b.heads)
            __builtin_trap();
        if (a.body.size() > korvane::kMaxReplyBytes || a.heads.size() > korvane::kMaxHeaderBytes + 1)
            __builtin_trap();
        try {
            (void)korvane::read_rpc_result(a);
        } catch (const korvane::Failure &) {
        }
    }
    return 0;
}
