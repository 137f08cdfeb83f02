// value_checks.cpp - the inspector's checks of received values: each value checked by the
// meaning its parameter's row gives it.
#include "value_checks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace korvane::service {
namespace {

// Checks the values of one request against the meanings in its operation's parameter row and
// returns a flag for each problem, never refusing the request. ValueChecker::check looks up each
// parameter's value among the received fields, then picks the test by meaning, using the small
// parsers above it for numbers, marks and date-times. The one thing kept between requests is
// forms_, the first readable date-time form of each device, so the order of requests affects the
// result. No lock is taken here, so calls on one checker must not overlap.
constexpr long kMostSpeed = 400;  // km/h

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Any character other than '0' makes a mark: "1" and "01" count, while "", "0" and "000" do not.
bool is_violation_mark(std::string_view value) {
    return !value.empty() && value.find_first_not_of('0') != std::string_view::npos;
}

// from_chars accepts a minus but no plus, so a leading '+' is dropped first. The whole text must
// be used up: "+60" gives 60, while "60.5", "60 " and a number too large for long give nothing.
std::optional<long> whole(std::string_view text) {
    long value = 0;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string date_time_form(std::string_view text) {
    std::string form(text);
    for (char &c : form)
        if (std::isdigit(static_cast<unsigned char>(c))) c = '9';
    return form;
}

// Separators are not compared with any pattern; only the runs of digits between them count.
// check() calls this before date_time_form, so only readable values set a device's form.
bool reads_as_date_time(std::string_view text) {
    // The runs of digits: six of them (a fraction of a second may follow), or one of 14 (or more).
    std::vector<std::string_view> runs;
    for (std::size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Letters other than the 'T' and 'Z' of ISO 8601 end the reading, so
            // "2024-05-01T08:00:00Z" passes and a month written as a name does not.
            if (std::isalpha(static_cast<unsigned char>(text[i])) && text[i] != 'T' && text[i] != 'Z') return false;
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        runs.push_back(text.substr(start, i - start));
    }
    std::array<int, 6> parts{};
    auto number = [](std::string_view digits) {
        int value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return value;
    };
    // A second run here is a fraction, as in "20240501080000.123"; it and digits past the
    // fourteenth are ignored.
    if (runs.size() >= 1 && runs.size() <= 2 && runs[0].size() >= 14) {
        const std::string_view d = runs[0];
        // Cuts the run at fixed widths: "20240229123000" becomes 2024, 02, 29, 12, 30, 00.
        const std::size_t widths[] = {4, 2, 2, 2, 2, 2};
        std::size_t at = 0;
        for (std::size_t k = 0; k < 6; ++k) {
            parts[k] = number(d.substr(at, widths[k]));
            at += widths[k];
        }
    } else if (runs.size() == 6 || runs.size() == 7) {
        // The year needs four digits, which rules out day-first dates; the other parts may have
        // one or two, so "2024-5-1 8:00:00" reads.
        if (runs[0].size() != 4) return false;
        for (std::size_t k = 0; k < 6; ++k) {
            if (k > 0 && (runs[k].empty() || runs[k].size() > 2)) return false;
            parts[k] = number(runs[k]);
        }
    } else {
        return false;
    }
    const auto [year, month, day, hour, minute, second] = parts;
    // The month must be checked before it indexes kDays below. A second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::vector<ValueFlag> ValueChecker::check(const Operation &op, std::string_view device,
                                           const std::vector<std::pair<std::string, std::string>> &fields,
                                           const std::vector<std::string> &attached_elements) {
    std::vector<ValueFlag> flags;
    // Returns the first field of that name when several share it, or null when the request lacks
    // it. The pointer refers into `fields`, so nothing is copied.
    auto value_of = [&](std::string_view element) -> const std::string * {
        for (const auto &[name, value] : fields)
            if (name == element) return &value;
        return nullptr;
    };
    bool violation = false;
    // A pass of its own, because the plate may come before the violation mark in the table and its
    // test needs the answer.
    for (const Parameter &p : op.parameters)
        if (const std::string *value = p.element.empty() ? nullptr : value_of(p.element))
            if (p.meaning == ValueMeaning::violation_mark && is_violation_mark(*value)) violation = true;

    // Only a device not yet in the map can trigger the clearing; known devices keep their form
    // even when the map is full.
    if (forms_.size() >= kMostDevices && forms_.find(device) == forms_.end()) forms_.clear();
    for (const Parameter &p : op.parameters) {
        const std::string *found = p.element.empty() ? nullptr : value_of(p.element);
        if (!found) continue;
        const std::string &value = *found;
        auto flag = [&](std::string problem) { flags.push_back({std::string(p.element), value, std::move(problem)}); };
        // An empty path means no file and passes. The switch still runs afterwards, so one value
        // can collect two flags.
        if (p.kind == ParameterKind::file && !value.empty() &&
            std::find(attached_elements.begin(), attached_elements.end(), p.element) == attached_elements.end())
            flag("names a file that was not attached");
        switch (p.meaning) {
            case ValueMeaning::none:
            case ValueMeaning::violation_mark:
                break;
            case ValueMeaning::date_time: {
                if (value.empty()) break;
                if (!reads_as_date_time(value)) {
                    flag("cannot be read as a date and time");
                    break;
                }
                const std::string form = date_time_form(value);
                // Without a device name there is nothing to compare with, and unnamed requests
                // would otherwise share one form.
                if (device.empty()) break;
                const auto known = forms_.find(device);
                // The first form stays even after a mismatch: once "9999-99-99 99:99:99" is held,
                // every "9999/99/99 99:99:99" is flagged.
                if (known == forms_.end())
                    forms_.emplace(std::string(device), form);
                else if (known->second != form)
                    flag("written as " + form + ", unlike this device's first date-time (" + known->second + ")");
                break;
            }
            case ValueMeaning::speed:
            case ValueMeaning::limit_speed: {
                const std::optional<long> speed = whole(value);
                // An empty speed is flagged too, unlike an empty whole_number below. The range in
                // the message is plain text and must be changed together with kMostSpeed.
                if (!speed)
                    flag("not a whole number of km/h");
                else if (*speed < 0 || *speed > kMostSpeed)
                    flag(std::string(p.meaning == ValueMeaning::speed ? "a speed" : "a speed limit") +
                         " outside 0-400 km/h");
                break;
            }
            case ValueMeaning::plate:
                if (value.empty() && violation) flag("no plate on a violation");
                break;
            case ValueMeaning::whole_number:
                if (!value.empty() && !all_digits(value)) flag("not a number");
                break;
        }
    }
    return flags;
}

}  // namespace korvane::service
