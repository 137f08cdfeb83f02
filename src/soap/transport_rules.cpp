// transport_rules.cpp - the rules every transport keeps, and the words it uses.
#include "soap/transport_rules.hpp"

#include <korvane/status.hpp>

#include <cstdlib>
#include <new>

namespace korvane {

std::string connect_failure_detail(std::string_view host, unsigned port, std::string_view reason) {
    return "cannot connect to " + std::string(host) + " port " + std::to_string(port) + ": " + std::string(reason);
}

std::string unresolved_detail(std::string_view host) { return "cannot resolve host name " + std::string(host); }

// --- The body

std::string read_small_body(BodySource &source) {
    std::string body(static_cast<std::size_t>(source.size()), '\0');
    std::size_t filled = 0;
    for (;;) {
        const std::size_t n = source.read(body.data() + filled, body.size() - filled);
        if (n == BodySource::kReadError) throw source.failure() ? *source.failure() : Failure(status::read_fault);
        if (n == 0) break;
        filled += n;
    }
    if (filled != body.size()) throw Failure(status::transport_failure, std::string(kBodyEndedEarly));
    return body;
}

OutgoingBody::OutgoingBody(const HttpRequest &request) : bytes_(request.body) {
    if (request.source && request.source->size() > kInlineBodyBytes) {
        stream_ = request.source;
        bytes_ = {};
        length_ = stream_->size();
        return;
    }
    if (request.source) {
        small_ = read_small_body(*request.source);
        bytes_ = small_;
    }
    length_ = bytes_.size();
}

// --- Progress

ProgressReport::ProgressReport(const HttpRequest &request, std::uint64_t total) noexcept
    : callback_(request.source && request.progress && *request.progress ? request.progress : nullptr),
      total_(total) {}

Failure ProgressReport::failure() { return Failure(status::transport_failure, std::string(kProgressFailed)); }

void ProgressReport::sent(std::uint64_t bytes) {
    if (!sent_noexcept(bytes)) throw failure();
}

bool ProgressReport::sent_noexcept(std::uint64_t bytes) noexcept {
    if (!callback_ || bytes == reported_) return true;
    reported_ = bytes;
    try {
        (*callback_)(bytes, total_);
    } catch (...) {
        return false;
    }
    return true;
}

// --- The reply's head

namespace {

// Header names compared without case.
bool same_header_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view header_value_trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

}  // namespace

void ReplyHeadRules::begin() noexcept {
    length_.clear();
    has_length_ = chunked_ = announces_body_ = false;
}

std::optional<Failure> ReplyHeadRules::header(std::string_view name, std::string_view value) {
    value = header_value_trimmed(value);
    if (same_header_name(name, "Transfer-Encoding")) {
        chunked_ = true;
        announces_body_ = true;
        return std::nullopt;
    }
    if (!same_header_name(name, "Content-Length")) return std::nullopt;
    // Two lengths leave the end of the body unknown (RFC 9112, 6.3), whichever one a reader
    // would believe; the same length said twice is one length (RFC 9110, 8.6).
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    if (value != "0") announces_body_ = true;
    if (!has_length_) {
        has_length_ = true;
        length_.assign(value);
        return std::nullopt;
    }
    if (length_ != value) return Failure(status::invalid_server_response, std::string(kTwoLengths));
    return std::nullopt;
}

std::optional<Failure> ReplyHeadRules::head_ended(long status) const {
    if (status == 101) return Failure(status::invalid_server_response, std::string(kSwitchedProtocols));
    if (chunked_ && has_length_) return Failure(status::invalid_server_response, std::string(kLengthAndChunked));
    // A 304 ends at its head (RFC 9110, 15.4.5), a 204 too: what follows is no body of it.
    if ((status == 204 || status == 304) && announces_body_)
        return Failure(status::invalid_server_response,
                       std::string(kBodyNotAllowed) + " (HTTP " + std::to_string(status) + ")");
    return std::nullopt;
}

// --- Proxies and whole requests

void check_proxy_reply(long status, const TransportSettings &settings) {
    if (status == 407 && !settings.proxy.empty()) throw Failure(status::proxy_failure, std::string(kProxyCredentials));
}

Failure tunnel_refused(long status) {
    if (status == 407) return Failure(status::proxy_failure, std::string(kProxyCredentials));
    return Failure(status::proxy_failure,
                   "the proxy did not open a tunnel to the service (HTTP " + std::to_string(status) + ")");
}

Failure request_not_whole(const HttpReply &reply, std::string_view answer) {
    return Failure(status::transport_failure,
                   "the service answered before the request was whole (" + std::to_string(reply.body_sent) + " of " +
                       std::to_string(reply.body_length) + " bytes of its body sent), with HTTP " +
                       std::to_string(reply.status) + ": " + std::string(answer));
}

}  // namespace korvane
