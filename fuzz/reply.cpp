// Fuzz target: any bytes as the service's reply, under a content type and an HTTP status the
// first byte picks (plain XML, DIME, a GBK charset). The reader must end with a result or a
// Failure (nothing else may be thrown), read nothing outside the reply, and its result must
// become valid host text in UTF-8 mode.
#include "agent/code_page.hpp"
#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr const char *kContentTypes[] = {"text/xml; charset=utf-8", "application/dime", "text/xml; charset=GBK",
                                         "text/xml", "application/dime; charset=utf-8"};
constexpr long kStatuses[] = {200, 500, 404, 302};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    korvane::HttpReply reply;
    reply.content_type = kContentTypes[data[0] % std::size(kContentTypes)];
    reply.status = kStatuses[(data[0] / std::size(kContentTypes)) % std::size(kStatuses)];
    reply.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        const std::string result = korvane::read_rpc_result(reply);
        const korvane::CodePage utf8;
        if (!korvane::is_valid_utf8(utf8.from_utf8(result))) __builtin_trap();
        korvane::CodePage gbk;
        if (gbk.select("GBK") != 0) __builtin_trap();
        (void)gbk.from_utf8(result);
    } catch (const korvane::Failure &) {
    }
    return 0;
}
