// named_device.cpp - the device a request's body names.
#include "named_device.hpp"

#include "operation_table.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace korvane::service {
namespace {

// Works out which device a request's body names and records it on the journal entry. name_device
// keeps a device already set, otherwise takes it from the parsed fields, and scans the envelope
// text only when the fields were not read. That scan passes the element's text through
// decode_entities, which refuses any '&' that does not begin one of the five listed entities.
bool decode_entities(std::string_view text, std::string &out) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {{
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
    }};
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool known = false;
        for (const auto &[entity, c] : kEntities)
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                // Stepping over the whole entity decodes the text once only: "&amp;lt;" becomes
                // "&lt;", not "<".
                i += entity.size();
                known = true;
                break;
            }
        if (!known) return false;  // a character reference or worse: not a plain device id
    }
    return true;
}

}  // namespace

std::string device_in_envelope(std::string_view envelope) {
    for (std::size_t at = envelope.find('<'); at != std::string_view::npos; at = envelope.find('<', at + 1)) {
        std::size_t end = at + 1;
        while (end < envelope.size() && envelope[end] != '>' && envelope[end] != '/' &&
               !std::isspace(static_cast<unsigned char>(envelope[end])))
            ++end;
        // In a closing tag the name scan stops at the '/' straight away, so the name comes out
        // empty.
        std::string_view tag = envelope.substr(at + 1, end - at - 1);
        if (const auto colon = tag.find(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
        if (tag != device_element()) continue;
        const std::size_t tag_end = envelope.find('>', end);
        if (tag_end == std::string_view::npos || envelope[tag_end - 1] == '/') return {};
        const std::size_t close = envelope.find('<', tag_end + 1);
        // The next '<' must begin a closing tag; a child element, a comment or CDATA inside gives
        // "".
        if (close == std::string_view::npos || envelope.substr(close, 2) != "</") return {};
        std::string device;
        if (!decode_entities(envelope.substr(tag_end + 1, close - tag_end - 1), device)) return {};
        return device;
    }
    return {};
}

void name_device(JournalEntry &entry) {
    if (entry.device.empty()) {
        if (entry.fields_read) {
            for (const auto &[element, value] : entry.fields)
                if (element == device_element()) {
                    // The first device element decides, even when its value is empty.
                    entry.device = value;
                    break;
                }
        } else {
            entry.device = device_in_envelope(entry.envelope);
        }
    }
    entry.device_named = !entry.device.empty() && !entry.session_live;
}

}  // namespace korvane::service
