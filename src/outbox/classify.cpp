// classify.cpp - delivery attempts in classes: what reached the service, and what may have.
#include "outbox/classify.hpp"

#include <korvane/status.hpp>

namespace korvane::outbox {

bool has_prefix(std::string_view reply, std::span<const std::string> prefixes) {
    for (const std::string &p : prefixes)
        if (!p.empty() && reply.starts_with(p)) return true;
    return false;
}

DeliveryClass classify_attempt(const AttemptEnding &ending, std::span<const std::string> try_again) {
    switch (ending.outcome) {
        case Outcome::answered:
        case Outcome::rejected:
            if (ending.result.starts_with("0000")) return DeliveryClass::delivered;
            return has_prefix(ending.result, try_again) ? DeliveryClass::not_sent : DeliveryClass::refused;
        case Outcome::none:
        case Outcome::refused:
            return DeliveryClass::not_sent;  // nothing was sent
        case Outcome::failed:
            break;
    }
    switch (ending.status) {
        case status::name_not_resolved:
        case status::cannot_connect:
        case status::invalid_url:
        case status::unsupported_scheme:
        case status::proxy_failure:
        case status::tls_failure:
            return DeliveryClass::not_sent;
        case status::timed_out:
            // Only the connecting wait ends before a byte of the request is sent.
            return ending.detail.starts_with("no connection within") ? DeliveryClass::not_sent
                                                                     : DeliveryClass::ambiguous;
        case status::file_not_found:
        case status::path_not_found:
        case status::access_denied:
        case status::not_regular_file:
        case status::file_changed:
        case status::read_fault:
        case status::file_too_large:
            return DeliveryClass::quarantined;
        default:
            return DeliveryClass::ambiguous;
    }
}

}  // namespace korvane::outbox
