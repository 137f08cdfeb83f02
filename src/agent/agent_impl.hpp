// agent_impl.hpp - the state of one agent object: the two texts the service gave it, and
// the host's settings. Nothing else outlives a call.
#pragma once

#include "agent/code_page.hpp"
#include "agent/diagnostic_log.hpp"
#include "soap/call_hooks.hpp"
#include "soap/transports.hpp"

#include <korvane/agent.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace korvane {

struct Agent::Impl {
    std::string endpoint_url;  // decoded from the last device key; may hold a zero byte
    std::string session_id;    // host code page; from the last login reply beginning "0000"

    CodePage code_page;
    std::string diagnostic_log = default_diagnostic_log();
    TransportSettings transport;
    ProgressCallback progress;
    TraceCallback trace;
    bool trace_raw = false;  // envelopes in the trace as they are, not indented
    DialogPresenter presenter;

    // How the last call ended; written only where the skeleton records a call's ending.
    Outcome outcome = Outcome::none;
    std::uint32_t last_status = 0;
    // Bytes of the last call's request body that went out, a failed exchange's included.
    std::uint64_t body_written = 0;
    CallHooks *hooks = nullptr;  // set by the outbox around one call of its own; else null
    // The transports that carry its calls, and the choice among them (soap/transports.hpp).
    std::unique_ptr<Transports> transports = make_transports();
};

// The state behind an agent object, for the library's own code and its tests.
struct AgentInternals {
    static Agent::Impl &of(Agent &agent) noexcept { return *agent.impl_; }
};

}  // namespace korvane
