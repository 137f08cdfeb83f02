// korvane/agent.hpp - the agent object: eighteen operations, each one SOAP request to the
// central service, each returning one result text.
//
// A result text is either the service's reply, unchanged, or an error text of the agent's
// own: a four-character code, "^" and a message ("4100^lpszDeviceId", "3199^..."). Nothing
// here throws; every failure is reported in the result text. The operations' facts (DISPIDs,
// parameters, wire names, codes) are the rows of korvane/operations.hpp.
#pragma once

#include <korvane/status.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A text argument: std::nullopt is an absent text, which is not the same as an empty one.
// Texts are bytes in the agent's code page (UTF-8 unless the "code_page" option says else).
using Text = std::optional<std::string_view>;

// How the last call of an agent ended. The result texts of the service and of the agent can
// look alike ("4100^..."); this tells them apart without changing the texts.
enum class Outcome {
    none,      // no call yet
    answered,  // the result text is the service's reply
    refused,   // the agent refused an absent argument or an empty device key; nothing was sent
    failed,    // the request could not be made, sent or read; the text carries the status message
    rejected,  // the service answered, but the agent rejected the answer: a login reply whose
               // session id is not all digits ("1103^..."); the rejected id stays stored
};

// Progress of an upload: bytes of the request body sent so far and in all. Called on the
// thread of the call, only by operations that attach files.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// A call's trace, in the manner of `curl -v`, one block at a time; session ids are masked.
// `kind` is "info" (lines "* ...": URL and transport, DIME records, timings, a failure),
// "request-head" (the request line and headers, lines "> ..."), "request" (the envelope,
// without attached files), "reply-head" (the reply's status lines and headers, lines "< ...")
// or "reply" (the reply's body; a DIME reply's envelope). Envelopes are indented unless the
// "trace_format" option is "raw". Called on the thread of the call; the text is valid during
// the call only.
using TraceCallback = std::function<void(std::string_view kind, std::string_view text)>;

// Content of a dialog the agent shows (the about box, the property page).
struct Dialog {
    std::string title;                  // title bar or tab caption
    std::vector<std::string> lines;     // static texts, top to bottom
    std::vector<std::string> buttons;   // push buttons, the default one first
};
// Shows a dialog and returns when the user has closed it. Without a presenter, AboutBox
// shows nothing.
using DialogPresenter = std::function<void(const Dialog &)>;

struct Variant;

class Agent {
public:
    Agent();
    ~Agent();
    Agent(Agent &&) noexcept;
    Agent &operator=(Agent &&) noexcept;
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // --- Options -------------------------------------------------------------------------
    // Returns 0, or a status for an unknown name or a bad value (the option is unchanged):
    //   "code_page"       iconv name of the host's 8-bit code page ("UTF-8" by default, "GBK",
    //                     ...); one that does not hold ASCII as itself (UTF-16, UTF-32, UCS-2,
    //                     UCS-4, UTF-7, EBCDIC) is refused
    //   "diagnostic_log"  file the rejected login session ids are appended to, each cut to
    //                     4 KiB (default /var/log/korvane.log; "" writes no log); written only
    //                     when it is a regular file reached without a symbolic link
    //   "ca_bundle"       PEM file of the certificate authorities to trust for https
    //                     ("" : the system's store, the default)
    //   "proxy"           HTTP proxy, "http://host[:port]" and nothing else ("" : none, the
    //                     default)
    //   "proxy_credentials"  "user:password" for the proxy ("" : none)
    //   "transport"       "auto" (the default): the agent's own for plain http:// without a
    //                     proxy, libcurl for https and proxies; "curl": libcurl for every call
    //   "trace_format"    "pretty" (the default): envelopes in the trace indented; "raw"
    std::int32_t set_option(std::string_view name, std::string_view value);
    void set_progress(ProgressCallback callback);
    void set_trace(TraceCallback callback);
    void set_dialog_presenter(DialogPresenter presenter);

    // --- State -----------------------------------------------------------------------------
    const std::string &endpoint_url() const noexcept;  // decoded from the last device key
    const std::string &session_id() const noexcept;    // from the last accepted login
    Outcome last_outcome() const noexcept;
    std::uint32_t last_status() const noexcept;        // status of the last failure, else 0

    // --- Operations (the method table of the dispatch interface, in DISPID order) ---------
    // Each runs its row of the operation table through the call skeleton. Memory running out
    // anywhere in the call (the request built or sent, the reply read, the result text made)
    // gives the failure text "<code>99^" and the message for 0x8007000E, with last_outcome()
    // failed and last_status() 0x8007000E.
#define KORVANE_SIGNATURE
#define KV_TEXT_TYPE Text
#define KV_LONG_TYPE std::int32_t
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, reply, \
                          ...)                                                                    \
    std::string Method(__VA_ARGS__);
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule, reply) \
    std::string Method();
#include <korvane/operations.def>
#include <korvane/operations_end.def>

    // Shows the about box through the dialog presenter; returns when it is closed.
    void AboutBox();

    struct Impl;

private:
    // The dispatch interface (korvane/dispatch.hpp) calls the skeleton with the agent's state.
    friend std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                                std::string *result, std::size_t *arg_error) noexcept;

    friend struct AgentInternals;  // the library's own code and its tests
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
