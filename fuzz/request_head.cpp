// Fuzz target: any bytes as the first bytes of a connection to the service, judged by the head
// check as a whole and at every length the connection may have delivered so far. A verdict
// reached on fewer bytes must stand once more have come (a refusal with the same status and
// words, a whole head of the same size), a whole head is never longer than the bytes, and a
// refusal always says why.
#include "request_head_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::size_t kMost = 1024;  // small, so the fuzzer reaches the limit as well

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using korvane::service::HeadVerdict;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const HeadVerdict all = korvane::service::check_request_head(bytes, kMost);
    if (all.state == HeadVerdict::whole && (all.size == 0 || all.size > bytes.size())) __builtin_trap();
    if (all.state == HeadVerdict::refused && (all.message.empty() || all.status < 400)) __builtin_trap();
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const HeadVerdict part = korvane::service::check_request_head(bytes.substr(0, k), kMost);
        if (part.state == HeadVerdict::incomplete) continue;
        if (part.state != all.state || part.status != all.status || part.message != all.message || part.size != all.size)
            __builtin_trap();
    }
    return 0;
}
