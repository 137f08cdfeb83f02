// value_checks.hpp - the inspector's checks of the values a request carries, by what each
// parameter's value means in the operation table (korvane::ValueMeaning): a value that
// looks wrong for its field (a date-time that cannot be read or is written unlike the device's
// earlier ones, a speed out of range, an empty plate on a violation, a direction or lane that
// is not a number, a file slot naming a file that was not attached) is flagged, never refused.
#pragma once

#include <korvane/operations.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::service {

// One value that looks wrong for its field.
struct ValueFlag {
    std::string element;  // the element it came in, e.g. "strPassDateTime"
    std::string value;    // as received
    std::string problem;  // for a person: "cannot be read as a date and time"
};

// The checks of one device's requests after another. Remembers, per device, the form of the
// first date-time it sent ("9999-99-99 99:99:99"), so that a later one written otherwise is
// flagged; at most kMostDevices devices are remembered (beyond, it starts again).
class ValueChecker {
public:
    static constexpr std::size_t kMostDevices = 4096;

    // The flags of one request of `op`: its fields (element, value) in wire order and the
    // elements of the files attached to it.
    std::vector<ValueFlag> check(const Operation &op, std::string_view device,
                                 const std::vector<std::pair<std::string, std::string>> &fields,
                                 const std::vector<std::string> &attached_elements);

private:
    std::map<std::string, std::string, std::less<>> forms_;  // device -> its date-time form
};

// Whether `text` reads as a date and time (year, month, day, hour, minute, second, each a
// run of digits in that order, or fourteen digits in a row; a valid day of its month).
bool reads_as_date_time(std::string_view text);
// The form of a date-time: each digit as '9', everything else as it is.
std::string date_time_form(std::string_view text);

}  // namespace korvane::service
