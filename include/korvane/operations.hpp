// korvane/operations.hpp - the eighteen operations as data: one row each, with everything the
// agent, the dispatch interface, the korvane tool and the embedded service know of it.
//
// The call skeleton walks a row to build, send and read a request; invoke checks a call's
// arguments against it; the tool turns "name=value" words into arguments in its order; the
// service checks what it receives against it. Nothing else lists an operation's facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

// --- Types -----------------------------------------------------------------------------------

// What a parameter is, as the host passes it and as the request carries it.
enum class ParameterKind : std::uint8_t {
    text,    // a text; written as a text element (an absent one as an empty element)
    file,    // a local path: written as a text element and, when not empty, attached
    key,     // the device key: decoded into the endpoint URL before anything is built; written
             // as a text element when it has one (InitTrans sends it, WriteEnvStatus does not)
    number,  // a 32-bit signed integer, written in decimal; its element bears its name
};

// What a parameter's value means, where the embedded service's inspector checks it. It says
// nothing about how the value is written: the kind does that.
enum class ValueMeaning : std::uint8_t {
    none,            // not checked beyond its kind
    date_time,       // a date and time on the device's clock: must read as one, written alike
    speed,           // a measured speed in km/h, 0 to 400 (a number)
    limit_speed,     // a speed limit in km/h, the same range (a number)
    plate,           // a licence plate: not empty on a record marked a violation
    violation_mark,  // marks the record a violation when it holds anything but "" or zeros
    whole_number,    // a direction or a lane: digits only
};

// A parameter of an operation, in the order the host passes it.
struct Parameter {
    std::string_view name;     // the public name: "lpszDeviceId", "lSpeed", "byDriveWayId"
    std::string_view element;  // the body element that carries it ("" : not written)
    ParameterKind kind;
    std::string_view refusal;  // the name in the absent-argument text ("" : never refused)
    ValueMeaning meaning = ValueMeaning::none;  // what its value means to the value checks

    constexpr bool is_number() const noexcept { return kind == ParameterKind::number; }
    constexpr bool is_refused() const noexcept { return !refusal.empty(); }
};

// What an operation does with the reply beyond returning it. (A row with a device key
// parameter also decodes it into the endpoint URL first; that is the parameter's kind.)
enum class Rule : std::uint8_t {
    plain,  // nothing
    login,  // takes the session id from a reply beginning "0000"
};

// What the embedded service answers a request of the operation with, once it passed the checks.
enum class ServiceReply : std::uint8_t {
    ok,             // "0000^OK"
    login,          // a new session for the device: "0000^" and the session id
    logout,         // "0000^OK", and the session named ends
    sync_time,      // "0000^" and the service's time
    limit_speed,    // "0000^" and the limit speed the service is set to
    violate_speed,  // "0000^" and the violation speed the service is set to
};

// One operation. A field a row leaves out is "none" (the service's reply: ok).
struct Operation {
    std::int32_t dispid = 0;                 // 1..18, fixed
    std::string_view method;                 // the public method name: "InitTrans"
    std::string_view soap_action;            // the SOAPAction: "uri:initTrans"
    std::chrono::milliseconds timeout{};     // limit of the whole exchange; zero : none
    std::string_view method_element;         // the element the Body holds: "login"
    std::string_view session_element{};      // "sid", "sessionId" or "" : none
    std::string_view absent_code{};          // "4100", ... ; "" : refuses no argument
    std::string_view failure_code;           // "4199", ...
    Rule rule = Rule::plain;
    ServiceReply service_reply = ServiceReply::ok;  // what the embedded service answers
    std::span<const Parameter> parameters{}; // in host order, which is also the wire order

    // The parameter of that exact name, or null.
    constexpr const Parameter *find_parameter(std::string_view name) const noexcept {
        for (const Parameter &p : parameters)
            if (p.name == name) return &p;
        return nullptr;
    }
    // Whether the call decodes a device key into the endpoint URL before it builds anything.
    constexpr bool decodes_device_key() const noexcept {
        for (const Parameter &p : parameters)
            if (p.kind == ParameterKind::key) return true;
        return false;
    }
    // Whether the request travels as DIME with the files of its file parameters.
    constexpr bool has_attachments() const noexcept {
        for (const Parameter &p : parameters)
            if (p.kind == ParameterKind::file) return true;
        return false;
    }
};

// --- The table -------------------------------------------------------------------------------

// The eighteen operations in DISPID order: operations()[i].dispid == i + 1.
std::span<const Operation> operations() noexcept;
// By DISPID (1..18), or null.
const Operation *find_operation(std::int32_t dispid) noexcept;
// By the exact method name ("writeMobileEPVInfo"), or null.
const Operation *find_operation(std::string_view method) noexcept;

}  // namespace korvane
