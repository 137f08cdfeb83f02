// request_head_check.cpp - the request line, the header lines and the framing headers judged
// line by line as they arrive.
#include "request_head_check.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace korvane::service {
namespace {

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A received line for a message: quoted, at most 80 bytes, what is not printable as \xNN.
std::string quoted(std::string_view line) {
    std::string text = "\"";
    for (std::size_t i = 0; i < line.size() && i < 80; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
        }
    }
    return text + (line.size() > 80 ? "\"..." : "\"");
}

HeadVerdict refuse(int status, std::string message) {
    HeadVerdict v;
    v.state = HeadVerdict::refused;
    v.status = status;
    v.message = std::move(message);
    return v;
}

// METHOD SP TARGET SP HTTP/D.D, each part without spaces or control characters.
std::optional<HeadVerdict> check_request_line(std::string_view line) {
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return refuse(400, "the request line " + quoted(line) + " is not METHOD TARGET HTTP-VERSION");
    const std::string_view method = line.substr(0, first), target = line.substr(first + 1, second - first - 1),
                           version = line.substr(second + 1);
    if (!is_token(method)) return refuse(400, "the request line " + quoted(line) + " has no method");
    if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return refuse(400, "the request line " + quoted(line) + " has no target");
    const bool http = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
                      version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
    if (!http) return refuse(400, "the request line " + quoted(line) + " names no HTTP version");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(505, "the service speaks HTTP/1.0 and HTTP/1.1, not " + std::string(version));
    return std::nullopt;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> content_length_fault(std::optional<std::string> &length, std::string_view value) {
    const bool digits = !value.empty() && value.size() <= 19 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return "the Content-Length " + quoted(value) + " is not a number";
    if (length && *length != value)
        return "the request has Content-Length headers that disagree (" + *length + ", " + std::string(value) + ")";
    length = std::string(value);
    return std::nullopt;
}

HeadVerdict check_request_head(std::string_view received, std::size_t most) {
    bool request_line = false, any_header = false;
    std::optional<std::string> length;
    bool chunked = false;
    std::size_t at = 0;
    for (;;) {
        const auto end = received.find('\n', at);
        if (end == std::string_view::npos) {
            if (received.size() > most)
                return refuse(431, "the request head is longer than the " + std::to_string(most) + " bytes the service reads");
            return {};
        }
        if (end + 1 > most)
            return refuse(431, "the request head is longer than the " + std::to_string(most) + " bytes the service reads");
        std::string_view line = received.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (!request_line) {
            if (line.empty()) continue;  // empty lines before the request line are skipped
            if (auto refused = check_request_line(line)) return std::move(*refused);
            request_line = true;
            continue;
        }
        if (line.empty()) {  // the blank line: the head is whole
            HeadVerdict v;
            v.state = HeadVerdict::whole;
            v.size = at;
            return v;
        }
        if (std::any_of(line.begin(), line.end(), [](char c) { return is_control(static_cast<unsigned char>(c)) && c != '\t'; }))
            return refuse(400, "the header line " + quoted(line) + " holds a control character");
        if (line.front() == ' ' || line.front() == '\t') {  // folded: it continues the header above
            if (!any_header) return refuse(400, "the folded header line " + quoted(line) + " has no header before it");
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return refuse(400, "the header line " + quoted(line) + " is not NAME: VALUE");
        any_header = true;
        const std::string_view name = line.substr(0, colon), value = trim_blanks(line.substr(colon + 1));
        if (same_header_name(name, "Content-Length")) {
            if (auto fault = content_length_fault(length, value)) return refuse(400, std::move(*fault));
        } else if (same_header_name(name, "Transfer-Encoding")) {
            if (!same_header_name(value, "chunked"))
                return refuse(501, "the Transfer-Encoding " + quoted(value) + " is not one the service takes (only chunked)");
            if (chunked) return refuse(400, "the request has more than one Transfer-Encoding header");
            chunked = true;
        }
        if (length && chunked)
            return refuse(400, "the request has both a Content-Length and a Transfer-Encoding");
    }
}

}  // namespace korvane::service
