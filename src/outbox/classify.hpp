// classify.hpp - the class of one delivery attempt, from how the agent's call ended: its
// outcome, its status, the failure's detail and the reply.
#pragma once

#include <korvane/agent.hpp>
#include <korvane/outbox.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::outbox {

struct AttemptEnding {
    Outcome outcome = Outcome::none;
    std::uint32_t status = 0;
    std::string_view detail;  // the failure's detail (which wait ran out, ...)
    std::string_view result;  // the result text
};

// delivered ("0000..." answered), refused (anything else answered), not_sent (nothing of the
// request left: name, connection, TLS, proxy, a connect time-out), quarantined (the outbox's
// copy of a file could not be read), ambiguous (everything else: the request, or part of it,
// may have reached the service). A reply beginning with a try-again prefix is not_sent.
DeliveryClass classify_attempt(const AttemptEnding &ending, std::span<const std::string> try_again);

// Whether a reply begins with one of the prefixes.
bool has_prefix(std::string_view reply, std::span<const std::string> prefixes);

}  // namespace korvane::outbox
