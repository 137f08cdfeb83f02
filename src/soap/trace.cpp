// trace.cpp - the blocks of a call's trace, built only when the host has a trace hook.
#include "soap/trace.hpp"
#include "soap/wait_rule.hpp"

#include "soap/dime.hpp"
#include "soap/element_mask.hpp"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

namespace korvane {
namespace {

// Each line of an HTTP head with a prefix, line ends as "\n".
std::string prefixed(std::string_view head, std::string_view prefix) {
    // A final line feed leaves head empty and ends the loop, so it adds no extra prefixed line.
    // The blank line that closes a head does get its prefix: "A\r\n\r\n" with "> " gives "> A\n>
    // \n".
    std::string text;
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += prefix;
        text += line;
        text += '\n';
        // The last line had no line feed; without this break, end + 1 would wrap to 0 and the loop
        // would repeat that line forever.
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return text;
}

std::string milliseconds(std::uint64_t us) {
    // Large enough for the biggest 64-bit count: 17 digits, the point, one decimal and the unit.
    // 1234 microseconds print as "1.2 ms".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
    return text;
}

std::string_view tnf_name(Tnf tnf) {
    switch (tnf) {
        case Tnf::unchanged: return "continued";
        case Tnf::media_type: return "media type";
        case Tnf::absolute_uri: return "absolute URI";
        case Tnf::unknown: return "unknown";
        case Tnf::none: return "none";
    }
    // Reached when the value is none of the enumerators, which an enum variable can still hold.
    return "?";
}

}  // namespace

std::string mask_session_ids(std::string_view text, std::string_view session_element, bool login_reply) {
    std::string masked(text);
    if (!session_element.empty()) mask_element(masked, session_element, MaskFill::stars);
    if (login_reply) {
        // The result of an accepted login: "0000^" and the session id.
        const std::size_t at = masked.find("0000^");
        if (at != std::string::npos) {
            const std::size_t start = at + 5;
            const std::size_t end = masked.find('<', start);
            if (end != std::string::npos && end > start) masked.replace(start, end - start, "***");
        }
    }
    return masked;
}

std::string pretty_xml(std::string_view text) {
    pugi::xml_document document;
    // The default flags drop the declaration and comments; these two keep them, so the trace shows
    // what the document really held.
    const unsigned parse = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;
    // Empty text fails to parse as well and comes back empty, which body() allows for.
    if (!document.load_buffer(text.data(), text.size(), parse, pugi::encoding_utf8)) return std::string(text);
    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

CallTrace::CallTrace(const TraceCallback &hook, bool raw_bodies, std::string_view session_element, bool login)
    : hook_(hook ? &hook : nullptr),
      raw_(raw_bodies),
      session_element_(session_element),
      login_(login),
      start_(std::chrono::steady_clock::now()) {}

// Dereferences hook_ unchecked; callers return early when it is null.
void CallTrace::emit(std::string_view kind, std::string_view text) noexcept {
    try {
        (*hook_)(kind, text);
    } catch (...) {  // a failing trace does not fail the call
    }
}

std::string CallTrace::body(std::string_view xml) const {
    // A DIME reply is shown by its envelope.
    std::string text = mask_session_ids(xml, session_element_, login_);
    if (raw_) return text;
    std::string pretty = pretty_xml(text);
    if (pretty.empty() || pretty.back() != '\n') pretty += '\n';
    return pretty;
}

void CallTrace::request(const HttpRequest &request, std::string_view envelope, const Transport &transport,
                        const TransportSettings &settings) noexcept {
    if (!hook_) return;
    try {
        const std::string_view url = request.url.substr(0, request.url.find('\0'));
        std::string info = "* POST " + std::string(url) + "\n";
        info += "* transport: " + std::string(transport.name()) + "\n";
        if (!settings.proxy.empty()) info += "* through the proxy " + settings.proxy + "\n";
        {
            const WaitRule waits(request.timeout_ms, settings);
            info += "* time-out: " + (request.timeout_ms > 0 ? std::to_string(request.timeout_ms) + " ms" : "none") +
                    "; connecting within " + std::to_string(waits.limit(WaitRule::Phase::connecting).count()) +
                    " ms, the request never " + std::to_string(waits.limit(WaitRule::Phase::sending).count()) +
                    " ms without a byte taken, the reply within " +
                    std::to_string(waits.limit(WaitRule::Phase::replying).count()) + " ms once it is sent\n";
        }
        emit("info", info);

        if (const std::optional<std::string> head = transport.head(request))
            emit("request-head", prefixed(*head, "> "));

        if (request.source) {
            std::string records;
            std::size_t n = 0;
            for (const DimeRecordInfo &r : dime_records_of(*request.source)) {
                records += "* DIME record " + std::to_string(++n) + ": " + std::string(tnf_name(r.tnf));
                if (!r.type.empty()) records += " " + r.type;
                if (!r.id.empty()) records += ", id " + r.id;
                records += ", " + std::to_string(r.length) + " bytes";
                if (r.chunk) records += ", chunk (more follow)";
                records += r.name.empty() ? std::string(", the envelope") : ", from " + r.name;
                records += '\n';
            }
            if (!records.empty()) emit("info", records);
        }
        emit("request", body(envelope));
    } catch (...) {
    }
}

void CallTrace::reply(const HttpReply &reply) noexcept {
    if (!hook_) return;
    try {
        if (!reply.heads.empty()) emit("reply-head", prefixed(reply.heads, "< "));
        std::string_view content = reply.body;
        // Declared outside the inner try because content may view it until the reply block is
        // emitted.
        std::string envelope;
        if (reply.content_type.starts_with("application/dime")) {
            try {
                // If this throws, content still views the whole body, which is then shown as it
                // arrived.
                envelope = dime_first_payload(reply.body);
                content = envelope;
                emit("info", "* DIME reply: its first record's envelope follows\n");
            } catch (const Failure &) {
            }
        }
        emit("reply", body(content));
        // Counts the whole body as received, attachments included, not just the envelope shown
        // above. A time that was not reached prints as "0.0 ms".
        emit("info", "* " + std::to_string(reply.body.size()) + " bytes of reply; connected after " +
                         milliseconds(reply.connect_us) + ", first byte after " + milliseconds(reply.first_byte_us) +
                         ", whole after " + milliseconds(reply.total_us) + "\n");
    } catch (...) {
    }
}

// Called while the failure is on its way to the caller, which rethrows it afterwards; being
// noexcept, this cannot replace it with another exception.
void CallTrace::failed(const Failure &failure) noexcept {
    if (!hook_) return;
    try {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start_);
        emit("info", "* failed after " + milliseconds(static_cast<std::uint64_t>(elapsed.count())) + ": " +
                         failure_message(failure) + "\n");
    } catch (...) {
    }
}

}  // namespace korvane
