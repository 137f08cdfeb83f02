// rpc_call.cpp - the call skeleton. An operation is its row of the operation table; this
// walks the row, and records in one place how the call ended.
#include "soap/rpc_call.hpp"

#include "operations/rules.hpp"
#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"
#include "soap/trace.hpp"
#include "soap/transport_rules.hpp"
#include "soap/transports.hpp"
#include "soap/xml_writer.hpp"

#include <korvane/status.hpp>

#include <algorithm>
#include <charconv>
#include <new>

namespace korvane {

CallRequest build_request(const Agent::Impl &agent, const Operation &op, std::span<const Variant> args) {
    CallRequest request;
    RequestWriter writer(op.method_element);
    if (!op.session_element.empty())
        writer.element(op.session_element, agent.code_page.to_utf8(agent.session_id));
    for (std::size_t i = 0; i < op.parameters.size(); ++i) {
        const Parameter &parameter = op.parameters[i];
        const Variant &value = args[i];
        switch (parameter.kind) {
            case ParameterKind::number: {
                char digits[16];
                const auto end = std::to_chars(digits, digits + sizeof digits, value.number).ptr;
                writer.element(parameter.element, std::string_view(digits, end - digits));
                break;
            }
            case ParameterKind::file: {
                const std::string_view path = value.text.value_or(std::string_view());
                std::string utf8 = agent.code_page.to_utf8(path);
                writer.element(parameter.element, utf8);
                if (!path.empty()) request.attachments.push_back(AttachedFile{std::string(path), std::move(utf8)});
                break;
            }
            case ParameterKind::key:
                if (parameter.element.empty()) break;  // decoded only
                [[fallthrough]];
            case ParameterKind::text:
                writer.element(parameter.element, agent.code_page.to_utf8(value.text.value_or(std::string_view())));
                break;
        }
    }
    request.envelope = writer.finish();
    return request;
}

namespace {

// How a call ended: what the agent records of it, and the text the host gets.
struct Ending {
    Outcome outcome;
    std::uint32_t status = 0;  // of a failure, else 0
    std::optional<std::string> text;
};

// The one place where a call's ending is recorded.
std::optional<std::string> record(Agent::Impl &agent, Ending ending) noexcept {
    agent.outcome = ending.outcome;
    agent.last_status = ending.status;
    return std::move(ending.text);
}

// A failure: the failure code, "^" and the status message. Should memory run out for the
// message, the code and the caret alone (short enough to need no allocation).
Ending failed(const Agent::Impl &agent, const Operation &op, const Failure &failure) noexcept {
    Ending ending{Outcome::failed, failure.status(), std::nullopt};
    try {
        if (agent.hooks) agent.hooks->failure_detail = failure.detail();
        std::string text(op.failure_code);
        text += '^';
        text += agent.code_page.from_utf8(failure_message(failure));
        ending.text = std::move(text);
    } catch (...) {
        ending.text = std::string(op.failure_code) + '^';
    }
    return ending;
}

}  // namespace

std::optional<std::string> refusal(const Operation &op, std::span<const Variant> args) {
    for (std::size_t i = 0; i < op.parameters.size(); ++i) {
        if (op.parameters[i].is_refused() && !args[i].text) {
            std::string text(op.absent_code);
            text += '^';
            text += op.parameters[i].refusal;
            return text;
        }
    }
    return std::nullopt;
}

namespace {

// Builds the request, sends it and returns the reply as it arrived.
HttpReply exchange(Agent::Impl &agent, const Operation &op, std::span<const Variant> args) {
    CallRequest request = build_request(agent, op, args);
    CallTrace trace(agent.trace, agent.trace_raw, op.session_element, op.rule == Rule::login);
    HttpRequest http;
    http.url = agent.endpoint_url;
    http.soap_action = op.soap_action;
    http.timeout_ms = static_cast<std::uint32_t>(op.timeout.count());
    http.traced = static_cast<bool>(trace);
    http.body_written = &agent.body_written;
    if (agent.hooks) {
        http.extra_headers = agent.hooks->headers;
        for (std::size_t k = 0; k < request.attachments.size() && k < agent.hooks->attachment_files.size(); ++k)
            request.attachments[k].path = agent.hooks->attachment_files[k];
    }
    // The trace shows the envelope, which a DIME body takes over.
    const std::string traced_envelope = trace ? request.envelope : std::string();
    std::unique_ptr<BodySource> body;
    if (op.has_attachments()) {
        body = make_dime_body(std::move(request.envelope), request.attachments);
        http.source = body.get();
        http.content_type = "application/dime";
        http.progress = &agent.progress;
    } else {
        http.body = request.envelope;
    }
    Transport &transport = agent.transports->choose(http, agent.transport);
    if (trace) trace.request(http, body ? std::string_view(traced_envelope) : http.body, transport, agent.transport);
    HttpReply reply;
    try {
        reply = transport.post(http, agent.transport);
    } catch (const Failure &failure) {
        trace.failed(failure);
        throw;
    }
    agent.body_written = std::max(agent.body_written, reply.body_sent);
    trace.reply(reply);
    return reply;
}

// A reply that came before the request was whole answers no request: the failure says what
// was sent of what, and what the reply said.
Failure not_an_answer(const HttpReply &reply) {
    std::string answer;
    try {
        answer = read_rpc_result(reply);
    } catch (const Failure &failure) {
        if (failure.status() == status::out_of_memory) throw;
        answer = failure_message(failure);
    }
    return request_not_whole(reply, answer);
}

Ending run(Agent::Impl &agent, const Operation &op, std::span<const Variant> args) noexcept {
    HttpReply reply;
    agent.body_written = 0;
    try {
        try {
            if (std::optional<std::string> refused = refusal(op, args))
                return Ending{Outcome::refused, 0, std::move(refused)};
            if (std::optional<std::string> early = before_request(agent, op, args))
                return Ending{Outcome::refused, 0, std::move(*early)};
            reply = exchange(agent, op, args);
        } catch (const std::bad_alloc &) {
            throw Failure(status::out_of_memory);
        }
    } catch (const Failure &failure) {
        return failed(agent, op, failure);
    } catch (...) {
        return failed(agent, op, Failure(status::out_of_memory));
    }
    // The reply has arrived. A reply that cannot be read ends in a failure text, and so does
    // memory running out while it is read or its result text is made: the reply is let go
    // first, so that the failure text finds room.
    try {
        if (!reply.request_whole()) return failed(agent, op, not_an_answer(reply));
        const std::string utf8 = read_rpc_result(reply);
        reply = HttpReply{};  // let the reply go before its result is copied once more
        std::string result = agent.code_page.from_utf8(utf8);
        if (std::optional<std::string> rejected = after_reply(agent, op, result))
            return Ending{Outcome::rejected, 0, std::move(rejected)};
        return Ending{Outcome::answered, 0, std::move(result)};
    } catch (const Failure &failure) {
        if (failure.status() != status::out_of_memory) return failed(agent, op, failure);
    } catch (...) {
    }
    reply = HttpReply{};
    return failed(agent, op, Failure(status::out_of_memory));
}

}  // namespace

std::optional<std::string> run_operation(Agent::Impl &agent, const Operation &op,
                                         std::span<const Variant> args) noexcept {
    return record(agent, run(agent, op, args));
}

}  // namespace korvane
