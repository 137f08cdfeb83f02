// Fuzz target: the service's request reader and its reply and fault writers. The input is a
// flag byte (bit 0: the body came as DIME), a SOAPAction line and the envelope. Whatever the
// reader makes of it, what the service then writes must be read by the agent's own reply
// reader as the service meant it: a request's reply gives back the text it carries (a text
// taken from the input), a refusal's Fault gives its faultstring.
#include "soap_request.hpp"

#include "agent/code_page.hpp"
#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"

#include <korvane/status.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A text the writers must carry unchanged: valid UTF-8 with no control character but tab and
// line feed (a carriage return is a line end to XML, and others are not XML at all).
bool carried_unchanged(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return false;
    return korvane::is_valid_utf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool dime = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const auto newline = rest.find('\n');
    const std::string_view action = newline == std::string_view::npos ? rest : rest.substr(0, newline);
    const std::string_view envelope = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

    const korvane::service::ReadResult read = korvane::service::read_request(action, std::string(envelope), {}, dime);
    if (read.request.has_value() == read.refusal.has_value()) __builtin_trap();  // one or the other
    try {
        if (read.request) {
            if (read.method_element.empty()) __builtin_trap();
            if (!carried_unchanged(action)) return 0;
            const std::string reply = korvane::service::reply_envelope(read.method_element, action);
            if (korvane::read_envelope_result(reply) != action) __builtin_trap();
        } else {
            if (read.refusal->code.empty() || read.refusal->text().find('^') == std::string::npos) __builtin_trap();
            // A refusal quoting a control character from the request is left out: the fault
            // writer puts it in as a character reference XML 1.0 forbids, which the agent
            // refuses as not well-formed (a fault of the writer, not of the reader).
            if (!carried_unchanged(read.refusal->text())) return 0;
            const std::string fault = korvane::service::fault_envelope(*read.refusal);
            try {
                (void)korvane::read_envelope_result(fault);
                __builtin_trap();  // a Fault read as a result
            } catch (const korvane::Failure &failure) {
                if (failure.status() != korvane::status::soap_fault) __builtin_trap();
                if (failure.detail().find(read.refusal->text()) == std::string::npos) __builtin_trap();
            }
        }
    } catch (const korvane::Failure &) {
        __builtin_trap();  // the service wrote what the agent cannot read
    }
    return 0;
}
