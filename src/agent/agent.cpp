// agent.cpp - the agent object: options, state, and the eighteen methods, each defined from
// its row of operations/operations.def as "run the row with these arguments".
#include <korvane/agent.hpp>

#include "agent/agent_impl.hpp"
#include "operations/operation_macros.hpp"
#include "soap/rpc_call.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>
#include <korvane/status.hpp>

#include <string_view>
#include <type_traits>

namespace korvane {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool is_ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

// The one form of proxy the agent uses: http://host[:port] with an optional final "/", the
// host a name or IPv4 address (letters, digits, ".", "-", "_") or an IPv6 address in
// brackets, the port 1 to 65535. Nothing else: no other scheme (the proxy is an HTTP proxy),
// no credentials (they have their own option), no path, no blank, control character or line
// break that could reach a request line.
bool is_http_proxy(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (ascii_lower(url[i]) != scheme[i]) return false;
    url.remove_prefix(scheme.size());
    if (url.ends_with('/')) url.remove_suffix(1);
    std::size_t i = 0;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (i = 1; i < close; ++i) {
            const char c = url[i];
            if (!is_ascii_digit(c) && !(ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') && c != ':' && c != '.')
                return false;
        }
        i = close + 1;
    } else {
        while (i < url.size() &&
               (is_ascii_digit(url[i]) || is_ascii_letter(url[i]) || url[i] == '.' || url[i] == '-' || url[i] == '_'))
            ++i;
        if (i == 0) return false;
    }
    if (i == url.size()) return true;
    if (url[i] != ':' || i + 1 == url.size() || url.size() - i - 1 > 5) return false;
    unsigned port = 0;
    for (++i; i < url.size(); ++i) {
        if (!is_ascii_digit(url[i])) return false;
        port = port * 10 + static_cast<unsigned>(url[i] - '0');
    }
    return port >= 1 && port <= 65535;
}

}  // namespace

Agent::Agent() : impl_(std::make_unique<Impl>()) {}
Agent::~Agent() = default;
Agent::Agent(Agent &&) noexcept = default;
Agent &Agent::operator=(Agent &&) noexcept = default;

std::int32_t Agent::set_option(std::string_view name, std::string_view value) {
    try {
        if (name == "code_page") return static_cast<std::int32_t>(impl_->code_page.select(value));
        if (name == "diagnostic_log") {
            impl_->diagnostic_log = value;
            return 0;
        }
        if (name == "ca_bundle") {
            impl_->transport.ca_bundle = value;
            return 0;
        }
        if (name == "proxy") {
            if (!value.empty() && !is_http_proxy(value)) return static_cast<std::int32_t>(status::invalid_argument);
            impl_->transport.proxy = value;
            return 0;
        }
        if (name == "proxy_credentials") {
            impl_->transport.proxy_credentials = value;
            return 0;
        }
        if (name == "trace_format") {
            if (value == "pretty") impl_->trace_raw = false;
            else if (value == "raw") impl_->trace_raw = true;
            else return static_cast<std::int32_t>(status::invalid_argument);
            return 0;
        }
        if (name == "transport") {
            if (value == "auto") impl_->transport.choice = TransportChoice::automatic;
            else if (value == "curl") impl_->transport.choice = TransportChoice::curl;
            else return static_cast<std::int32_t>(status::invalid_argument);
            return 0;
        }
        return static_cast<std::int32_t>(status::invalid_argument);
    } catch (...) {
        return static_cast<std::int32_t>(status::out_of_memory);
    }
}

void Agent::set_progress(ProgressCallback callback) { impl_->progress = std::move(callback); }
void Agent::set_trace(TraceCallback callback) { impl_->trace = std::move(callback); }
void Agent::set_dialog_presenter(DialogPresenter presenter) {
    impl_->presenter = std::move(presenter);
}

const std::string &Agent::endpoint_url() const noexcept { return impl_->endpoint_url; }
const std::string &Agent::session_id() const noexcept { return impl_->session_id; }
Outcome Agent::last_outcome() const noexcept { return impl_->outcome; }
std::uint32_t Agent::last_status() const noexcept { return impl_->last_status; }
std::uint64_t Agent::last_body_sent() const noexcept { return impl_->body_written; }

namespace {

// A method's call: its row, its arguments in order; an empty text when memory ran out for the
// result text itself (agent.hpp says so).
std::string run(Agent::Impl &impl, std::int32_t dispid, std::span<const Variant> args) {
    return run_operation(impl, operations()[static_cast<std::size_t>(dispid) - 1], args).value_or(std::string());
}

}  // namespace

// The methods agent.hpp writes out, each "run the row with these arguments". A method whose
// parameters differ from its row in number, order or kind fails to compile: its definition
// here declares no member of Agent, and the check below names it.
#define KV_TEXT_TYPE Text
#define KV_LONG_TYPE std::int32_t
#define KORVANE_OPERATION(dispid, Method, fields, ...)                                                      \
    static_assert(std::is_same_v<decltype(&Agent::Method), std::string (Agent::*)(KV_FOR_EACH(KV_TYPE, __VA_ARGS__))>, \
                  "agent.hpp: the parameters of " #Method " are not its row's");                           \
    std::string Agent::Method(KV_FOR_EACH(KV_DECLARE, __VA_ARGS__)) {                                       \
        return run(*impl_, dispid, std::initializer_list<Variant>{KV_FOR_EACH(KV_NAME, __VA_ARGS__)});     \
    }
#include "operations/operations.def"
#undef KV_TEXT_TYPE
#undef KV_LONG_TYPE

}  // namespace korvane
