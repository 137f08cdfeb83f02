// faults.hpp - scripted faults of the embedded service, so that a device's error handling can
// be tried: per operation, a fixed reply text, a SOAP Fault, an HTTP status, a dropped
// connection, and a delay before the answer.
//
// Rules are lines of words (quoted as in a POSIX shell, # starts a comment):
//
//   QueryLimitSpeed   reply  "9999^no limit speed for this lane"
//   WriteVehicleInfo  fault  Server "database unavailable"
//   InitTrans         status 503
//   WriteFlux         drop
//   *                 delay  1500ms
//
// The first word names an operation by its method name, or "*" for every operation; the
// second is the action. An operation has at most two rules of its own, a delay and one answer
// (reply, fault, status or drop); a rule of its own takes precedence over a "*" rule of the
// same kind. A scripted answer replaces the service's own answer to a request that passed its
// checks: the request is neither stored nor does it open or close a session. A delay holds
// the answer back, the service's own or the scripted one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service {

struct FaultRule {
    enum class Action {
        reply,   // HTTP 200, a reply envelope carrying `text` as the result text
        fault,   // HTTP 500, a SOAP Fault with faultcode `code` and faultstring `text`
        status,  // HTTP `status` with an empty body
        drop,    // the connection is closed without a reply
        delay,   // the answer is sent after `delay`
    };

    std::string operation;  // method name, or "*"
    Action action = Action::reply;
    std::string text;       // reply: the result text; fault: the faultstring
    std::string code;       // fault: the faultcode, a QName ("SOAP-ENV:Server")
    int status = 0;         // status: 100 to 599
    std::chrono::milliseconds delay{0};
    std::string source;     // where it was written: "rules.txt:3" or "--fault"

    // The rule as it would be written, for the service's start-up lines and the page.
    std::string describe() const;
};

// What applies to one request of an operation.
struct FaultPlan {
    std::chrono::milliseconds delay{0};
    const FaultRule *answer = nullptr;  // null: the service answers as usual
};

class FaultRules {
public:
    // Adds the rules of a text (a rules file, or one --fault option); `source` names it in
    // error messages ("rules.txt" gives "rules.txt:3: ..."). On a mistake nothing is added and
    // the message says which line is wrong and why.
    bool add(std::string_view text, std::string_view source, std::string *error);

    FaultPlan plan(std::string_view operation) const;
    bool empty() const noexcept { return rules_.empty(); }
    const std::vector<FaultRule> &rules() const noexcept { return rules_; }

private:
    std::vector<FaultRule> rules_;
};

// The grammar of a rule, for `serve --help` and the docs.
extern const char *const kFaultRulesHelp;

}  // namespace korvane::service
