// agent_impl.hpp - the state of one agent object: the two texts the service gave it, and
// the host's settings. Nothing else outlives a call.
#pragma once

#include "agent/code_page.hpp"
#include "agent/diagnostic_log.hpp"
#include "soap/call_hooks.hpp"
#ifdef _WIN32
#include "soap/windows/winhttp_transport.hpp"
#else
#include "soap/curl_transport.hpp"
#include "soap/plain_http_transport.hpp"
#endif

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
    CallHooks *hooks = nullptr;  // set by the outbox around one call of its own; else null
#ifdef _WIN32
    // WinHTTP carries every call on Windows.
    std::unique_ptr<Transport> http = make_winhttp_transport();
#else
    // libcurl (https, proxies, and every call when the host asks for it), and the agent's
    // own transport for plain http.
    std::unique_ptr<Transport> http = make_curl_transport();
    std::unique_ptr<Transport> plain_http = make_plain_http_transport();
#endif
};

// The state behind an agent object, for the library's own code and its tests.
struct AgentInternals {
    static Agent::Impl &of(Agent &agent) noexcept { return *agent.impl_; }
};

}  // namespace korvane
