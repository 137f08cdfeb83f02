// request_head_check.hpp - judges the bytes of a request head as they arrive, before the HTTP
// engine reads them: a request line, header lines and framing headers that the service takes,
// or the reason it refuses them. A pure function of the bytes, so a head refused here gets the
// service's own reply at once, never the HTTP library's.
//
//   HeadVerdict v = check_request_head(bytes_so_far, 32 * 1024);
//   if (v.state == HeadVerdict::incomplete) ... wait for more
//   if (v.state == HeadVerdict::refused) ... answer v.status with v.message
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service {

struct HeadVerdict {
    enum State {
        incomplete,  // nothing wrong so far, and the blank line that ends the head not yet here
        whole,       // a head the service takes, `size` bytes long (its blank line included)
        refused,     // refused for `message`, with HTTP status `status`
    } state = incomplete;
    std::size_t size = 0;
    int status = 0;       // 400, 431, 501 or 505
    std::string message;  // for a person: what is wrong, quoting what was received
};

// What is wrong with the head at the start of `received` (the first bytes of a connection), as
// far as they go: a line that has come whole is judged at once, so a bad request line is refused
// before the rest of the head arrives. A head longer than `most` bytes is refused (431).
// Lines may end in CRLF or a bare LF; empty lines before the request line are skipped.
HeadVerdict check_request_head(std::string_view received, std::size_t most);

// The fault of one Content-Length value (blanks trimmed), `length` holding the value of an
// earlier one: not a number of at most 19 digits, or not the earlier value. Nothing when it
// is good, and `length` then holds it.
std::optional<std::string> content_length_fault(std::optional<std::string> &length, std::string_view value);

// Header names compare without case; a value is read without the blanks around it.
bool same_header_name(std::string_view a, std::string_view b);
std::string_view trim_blanks(std::string_view text);

}  // namespace korvane::service
