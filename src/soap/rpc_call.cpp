// rpc_call.cpp - the call skeleton. An operation is its descriptor row; this walks the row.
#include "soap/rpc_call.hpp"

#include "operations/rules.hpp"
#include "soap/dime.hpp"
#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"
#include "soap/xml_writer.hpp"

#include <korvane/status.hpp>

#include <charconv>
#include <new>
#include <vector>

namespace korvane {

Request build_request(const Agent::Impl &agent, const Descriptor &d, std::span<const Value> args) {
    Request request;
    RequestWriter writer(d.method_element);
    if (!d.session_element.empty())
        writer.element(d.session_element, agent.code_page.to_utf8(agent.session_id));
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const Field &field = d.fields[i];
        const Value &value = args[i];
        switch (field.kind) {
            case Kind::key:
                break;
            case Kind::number: {
                char digits[16];
                const auto end = std::to_chars(digits, digits + sizeof digits, value.number).ptr;
                writer.element(field.element, std::string_view(digits, end - digits));
                break;
            }
            case Kind::file:
                if (!value.text.empty()) request.attachments.emplace_back(value.text);
                [[fallthrough]];
            case Kind::text:
                writer.element(field.element, agent.code_page.to_utf8(value.text));
                break;
        }
    }
    request.envelope = writer.finish();
    return request;
}

namespace {

// Hands the host's trace a copy of the wire; a failing trace does not fail the call.
void trace(const Agent::Impl &agent, std::string_view direction, std::string_view bytes) noexcept {
    if (!agent.trace) return;
    try {
        agent.trace(direction, bytes);
    } catch (...) {
    }
}

// The composer names a file by its path as the host wrote it, in the host's code page, while a
// failure's message stays UTF-8 until the end of the call turns it into the host's.
Failure with_path_in_utf8(const Agent::Impl &agent, const Failure &failure) {
    switch (failure.status()) {
        case status::file_not_found:
        case status::path_not_found:
        case status::access_denied:
        case status::not_regular_file:
        case status::file_changed:
        case status::read_fault:
            try {
                return Failure(failure.status(), agent.code_page.to_utf8(failure.detail()));
            } catch (const Failure &) {
            }
            break;
        default: break;
    }
    return failure;
}

std::string exchange(Agent::Impl &agent, const Descriptor &d, std::span<const Value> args) {
    Request request = build_request(agent, d, args);
    trace(agent, "request", request.envelope);
    HttpRequest http;
    http.url = agent.endpoint_url;
    http.soap_action = d.soap_action;
    http.timeout_ms = d.timeout_ms;
    std::unique_ptr<BodySource> body;
    if (d.has_attachments()) {
        try {
            body = make_dime_body(std::move(request.envelope), request.attachments);
        } catch (const Failure &failure) {
            throw with_path_in_utf8(agent, failure);
        }
        http.source = body.get();
        http.content_type = "application/dime";
        http.progress = &agent.progress;
    } else {
        http.body = request.envelope;
    }
    HttpReply reply;
    try {
        reply = agent.http.post(http, agent.transport);
    } catch (const Failure &failure) {
        throw with_path_in_utf8(agent, failure);
    }
    trace(agent, "reply", reply.body);
    return read_rpc_result(reply);
}

}  // namespace

std::string run_operation(Agent::Impl &agent, const Descriptor &d,
                          std::span<const Value> args) noexcept {
    agent.last_status = 0;
    try {
        // Absent texts, in parameter order; the first one decides.
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
            if (!d.fields[i].refusal.empty() && !args[i].present) {
                agent.outcome = Outcome::refused;
                std::string text(d.absent_code);
                text += '^';
                text += d.fields[i].refusal;
                return text;
            }
        }
        if (std::optional<std::string> early = before_request(agent, d, args)) {
            agent.outcome = Outcome::refused;
            return agent.code_page.from_utf8(*early);
        }
        try {
            std::string result = agent.code_page.from_utf8(exchange(agent, d, args));
            agent.outcome = Outcome::answered;
            after_reply(agent, d, result);
            return result;
        } catch (const std::bad_alloc &) {
            throw Failure(status::out_of_memory);
        }
    } catch (const Failure &failure) {
        agent.outcome = Outcome::failed;
        agent.last_status = failure.status();
        try {
            std::string text(d.failure_code);
            text += '^';
            text += agent.code_page.from_utf8(failure_message(failure));
            return text;
        } catch (...) {
            return std::string(d.failure_code) + '^';
        }
    } catch (...) {
        agent.outcome = Outcome::failed;
        agent.last_status = status::out_of_memory;
        return std::string(d.failure_code) + '^';
    }
}

}  // namespace korvane
