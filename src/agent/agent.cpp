// agent.cpp - the agent object: options, state, and the eighteen methods, each generated
// from its row of korvane/operations.def as "pack the arguments, run the row".
#include <korvane/agent.hpp>

#include "agent/agent_impl.hpp"
#include "operations/descriptor.hpp"
#include "operations/operation_macros.hpp"
#include "soap/rpc_call.hpp"

#include <korvane/status.hpp>

namespace korvane {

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
            impl_->transport.proxy = value;
            return 0;
        }
        if (name == "proxy_credentials") {
            impl_->transport.proxy_credentials = value;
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

// Each method: its parameters as declared, packed in order, handed to the skeleton.
#define KV_DECL_KV_T(name, element) Text name
#define KV_DECL_KV_R(name, element) Text name
#define KV_DECL_KV_RN(name, element, literal) Text name
#define KV_DECL_KV_F(name, element) Text name
#define KV_DECL_KV_K(name) Text name
#define KV_DECL_KV_L(name) std::int32_t name
#define KV_VALUE_KV_T(name, element) text_value(name)
#define KV_VALUE_KV_R(name, element) text_value(name)
#define KV_VALUE_KV_RN(name, element, literal) text_value(name)
#define KV_VALUE_KV_F(name, element) text_value(name)
#define KV_VALUE_KV_K(name) text_value(name)
#define KV_VALUE_KV_L(name) long_value(name)
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    std::string Agent::Method(KV_FOR_EACH(KV_DECL, __VA_ARGS__)) {                                \
        const Value args[] = {KV_FOR_EACH(KV_VALUE, __VA_ARGS__)};                                \
        return run_operation(*impl_, descriptors()[static_cast<std::size_t>(Op::Method)], args);  \
    }
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule) \
    std::string Agent::Method() {                                                                  \
        return run_operation(*impl_, descriptors()[static_cast<std::size_t>(Op::Method)], {});     \
    }
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

}  // namespace korvane
