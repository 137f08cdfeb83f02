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
namespace {

// The request: the envelope, and the paths of the files to attach (non-empty ones, in order).
struct Request {
    std::string envelope;
    std::vector<std::string> attachments;
};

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

std::string exchange(Agent::Impl &agent, const Descriptor &d, std::span<const Value> args) {
    Request request = build_request(agent, d, args);
    HttpRequest http;
    http.url = agent.endpoint_url;
    http.soap_action = d.soap_action;
    http.timeout_ms = d.timeout_ms;
    std::unique_ptr<BodySource> body;
    if (d.has_attachments()) {
        body = make_dime_body(std::move(request.envelope), request.attachments);
        http.source = body.get();
        http.content_type = "application/dime";
        http.progress = &agent.progress;
    } else {
        http.body = request.envelope;
    }
    const HttpReply reply = agent.http.post(http, agent.transport);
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
