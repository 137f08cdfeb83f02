// trace.hpp - what a call shows the host's trace hook, in the manner of `curl -v`: the URL
// and transport, the request's head, its DIME records, the envelopes (pretty-printed unless
// the host asks for them raw), the reply's heads and the timings. Session ids are masked.
#pragma once

#include "soap/failure.hpp"
#include "soap/transport.hpp"

#include <korvane/agent.hpp>

#include <string>
#include <string_view>

namespace korvane {

// The kinds of block the hook receives, in the order of a call:
//   "info"          lines starting "* ": URL and transport, DIME records, timings, a failure
//   "request-head"  the request line and headers, each line starting "> "
//   "request"       the request envelope (without attached files)
//   "reply-head"    the status lines and headers of the reply, each line starting "< "
//   "reply"         the reply's body
// Every block but a raw envelope ends with a line feed.
class CallTrace {
public:
    // An inactive trace when `hook` is empty: every call below then does nothing.
    // `session_element`: the operation's, whose content is masked ("" : none).
    // `login`: the reply is a login's, whose result carries the new session id.
    CallTrace(const TraceCallback &hook, bool raw_bodies, std::string_view session_element, bool login);
    explicit operator bool() const noexcept { return hook_ != nullptr; }

    // Before the exchange: the request as it will go out.
    void request(const HttpRequest &request, std::string_view envelope, const Transport &transport,
                 const TransportSettings &settings) noexcept;
    // After it: the reply, or why there was none.
    void reply(const HttpReply &reply) noexcept;
    void failed(const Failure &failure) noexcept;

private:
    void emit(std::string_view kind, std::string_view text) noexcept;
    std::string body(std::string_view xml) const;

    const TraceCallback *hook_;
    bool raw_;
    std::string_view session_element_;
    bool login_;
    std::chrono::steady_clock::time_point start_;
};

// `text` with the content of every `session_element` (the operation's session element, ""
// for none) replaced by "***", and, in a login reply, what follows "0000^" in the result.
std::string mask_session_ids(std::string_view text, std::string_view session_element, bool login_reply);
// An XML document indented two spaces a level; the text unchanged when it is not XML.
std::string pretty_xml(std::string_view text);

}  // namespace korvane
