// faults.cpp - reading fault rules and picking the ones that apply to a request.
#include "faults.hpp"

#include "words.hpp"

#include <korvane/operations.hpp>

#include <charconv>

namespace korvane::service {
namespace {

// Turns rule text into FaultRule values and answers which of them apply to an operation.
// FaultRules::add splits the text into lines and words, has parse_rule check them, and commits the
// lot only if no line fails or clashes. FaultRules::plan then picks at most one delay and one
// answer from the stored rules. Both rely on is_answer to tell the two kinds apart, and plan
// relies on add having refused duplicates. The limit here is inclusive.
constexpr auto kLongestDelay = std::chrono::minutes(10);

// "250ms", "2s", "1.5s" -> milliseconds; nothing for anything else.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    double scale = 0;
    // The ms suffix is tested first because it ends in s as well. The size checks demand something
    // before the unit; a lone "ms" falls to the second branch and fails as the number "m".
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        scale = 1000;
        text.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "2xs" fails. The negated comparison turns away NaN along
    // with negative numbers.
    if (error != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
    const double millis = value * scale;
    // Compared as a double before the cast, so a huge or infinite value is refused rather than
    // overflowing the integer.
    if (millis > std::chrono::duration<double, std::milli>(kLongestDelay).count()) return std::nullopt;
    // Rounds to the nearest millisecond: "2.6ms" becomes 3, and "0.0004s" becomes 0.
    return std::chrono::milliseconds(static_cast<long long>(millis + 0.5));
}

std::optional<int> parse_status(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 100 || value > 599) return std::nullopt;
    return value;
}

bool is_answer(FaultRule::Action action) { return action != FaultRule::Action::delay; }

// Wraps text in single quotes for a POSIX shell. A quote inside closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// One rule from its words; the message says what is wrong.
std::optional<FaultRule> parse_rule(const std::vector<std::string> &words, std::string &message) {
    // words must not be empty; add skips blank lines before calling.
    FaultRule rule;
    rule.operation = words[0];
    if (rule.operation != "*" && !find_operation(rule.operation)) {
        message = "unknown operation \"" + rule.operation + "\" (an operation's method name, or *)";
        return std::nullopt;
    }
    if (words.size() < 2) {
        message = "an action must follow the operation: reply, fault, status, delay or drop";
        return std::nullopt;
    }
    const std::string &action = words[1];
    // Safe from wrapping below zero because of the size check just above.
    const std::size_t arguments = words.size() - 2;
    // Fills in the message and yields the empty result, so a branch can refuse in one statement.
    auto wrong = [&](std::string_view usage) {
        message = "\"" + action + "\" takes " + std::string(usage);
        return std::nullopt;
    };
    if (action == "reply") {
        if (arguments != 1) return wrong("one argument, the result text: reply \"9999^busy\"");
        rule.action = FaultRule::Action::reply;
        rule.text = words[2];
    } else if (action == "fault") {
        if (arguments != 2) return wrong("two arguments, the faultcode and the faultstring: fault Server \"down\"");
        rule.action = FaultRule::Action::fault;
        rule.code = words[2];
        // Checked before the prefix is added, since an empty code would otherwise turn into a bare
        // "SOAP-ENV:".
        if (rule.code.empty()) return wrong("a faultcode that is not empty");
        // "Server" becomes "SOAP-ENV:Server", while a code that already has a colon is kept as
        // given.
        if (rule.code.find(':') == std::string::npos) rule.code = "SOAP-ENV:" + rule.code;
        rule.text = words[3];
    } else if (action == "status") {
        if (arguments != 1) return wrong("one argument, the HTTP status: status 503");
        const std::optional<int> status = parse_status(words[2]);
        if (!status) return wrong("an HTTP status from 100 to 599, not \"" + words[2] + "\"");
        rule.action = FaultRule::Action::status;
        rule.status = *status;
    } else if (action == "delay") {
        if (arguments != 1) return wrong("one argument, the time: delay 1500ms, delay 2s");
        const auto delay = parse_duration(words[2]);
        if (!delay) return wrong("a time in ms or s of at most 10 minutes, not \"" + words[2] + "\"");
        rule.action = FaultRule::Action::delay;
        rule.delay = *delay;
    } else if (action == "drop") {
        if (arguments != 0) return wrong("no argument");
        rule.action = FaultRule::Action::drop;
    } else {
        message = "unknown action \"" + action + "\" (reply, fault, status, delay or drop)";
        return std::nullopt;
    }
    return rule;
}

}  // namespace

// This text is separate from the parser, so a new action or a changed limit has to be entered
// here, in parse_rule and in describe.
const char *const kFaultRulesHelp =
    R"(Scripted faults (--fault RULE, repeatable, and --faults FILE with one rule per line):
  OPERATION reply TEXT           answer with TEXT as the result text (HTTP 200)
  OPERATION fault CODE STRING    answer with a SOAP Fault (HTTP 500); CODE without a prefix
                                 becomes SOAP-ENV:CODE, e.g. Server, Client
  OPERATION status NUMBER        answer with that HTTP status and no body
  OPERATION drop                 close the connection without an answer
  OPERATION delay TIME           hold the answer back for TIME (e.g. 800ms, 6s)
OPERATION is a method name (InitTrans, WriteFlux, ...) or * for every operation. Words are
quoted as in a POSIX shell; # starts a comment. An operation takes at most one delay and one
answer; its own rule beats a * rule. A scripted answer replaces the service's own once a
request has passed the checks (E001 to E012 are still answered): the request is not stored
and opens or closes no session.)";

// Gives the rule back in rule syntax, in normal form: the fault code shows its prefix and a delay
// of 2s reads "delay 2000ms". The source is left out.
std::string FaultRule::describe() const {
    std::string out = operation + " ";
    switch (action) {
        case Action::reply: return out + "reply " + quote(text);
        case Action::fault: return out + "fault " + quote(code) + " " + quote(text);
        case Action::status: return out + "status " + std::to_string(status);
        case Action::drop: return out + "drop";
        case Action::delay: return out + "delay " + std::to_string(delay.count()) + "ms";
    }
    return out;
}

bool FaultRules::add(std::string_view text, std::string_view source, std::string *error) {
    std::vector<FaultRule> added;
    std::size_t number = 0;
    const bool one_line = text.find('\n') == std::string_view::npos;
    while (!text.empty() || number == 0) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string where = one_line ? std::string(source) : std::string(source) + ":" + std::to_string(number);
        std::string message;
        const auto words = split_words(line, message);
        std::optional<FaultRule> rule;
        if (words && !words->empty()) rule = parse_rule(*words, message);
        if (!words || (!words->empty() && !rule)) {
            if (error) *error = where + ": " + message;
            return false;
        }
        if (!rule) continue;  // a blank line or a comment
        rule->source = where;
        auto clash = [&](const FaultRule &other) {
            return other.operation == rule->operation && is_answer(other.action) == is_answer(rule->action);
        };
        for (const std::vector<FaultRule> *list : {&rules_, &added})
            for (const FaultRule &other : *list)
                if (clash(other)) {
                    if (error)
                        *error = where + ": " + rule->operation + " has a " +
                                 (is_answer(rule->action) ? "scripted answer" : "delay") + " already (" +
                                 other.source + ")";
                    return false;
                }
        added.push_back(std::move(*rule));
    }
    rules_.insert(rules_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return true;
}

FaultPlan FaultRules::plan(std::string_view operation) const {
    const FaultRule *delay = nullptr;
    const FaultRule *answer = nullptr;
    for (const FaultRule &rule : rules_) {
        // A reference to the pointer, so the assignments below set whichever of the two this rule
        // competes for.
        const FaultRule *&slot = is_answer(rule.action) ? answer : delay;
        // An exact match overwrites a * rule, and a * rule fills only an empty slot, so the order
        // of the rules does not matter. With "* delay 1s" and "InitTrans delay 3s" in either
        // order, InitTrans gets 3 seconds and other operations 1. Delay and answer are settled
        // separately, so one may come from * and the other from the operation's own rule.
        if (rule.operation == operation)
            slot = &rule;
        else if (rule.operation == "*" && !slot)
            slot = &rule;
    }
    FaultPlan plan;
    if (delay) plan.delay = delay->delay;
    // Points into rules_, or is null when no answer is scripted, so a plan should be used before
    // the rules change. The delay is copied.
    plan.answer = answer;
    return plan;
}

}  // namespace korvane::service
