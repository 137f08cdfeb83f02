// request_head.cpp - URLs taken apart as libcurl takes them, and the request head it writes.
#include "soap/request_head.hpp"

#include <korvane/status.hpp>

#include <charconv>

namespace korvane {
namespace {

char url_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` begins with the lower-case `scheme`, in any case.
bool has_scheme(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (url_lower(text[i]) != scheme[i]) return false;
    return true;
}

bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool url_hex_digit(char c) { return url_digit(c) || (url_lower(c) >= 'a' && url_lower(c) <= 'f'); }
bool url_host_letter(char c) { return url_digit(c) || (url_lower(c) >= 'a' && url_lower(c) <= 'z'); }

// A dotted IPv4 address: four decimal parts of 0 to 255, none with a leading zero.
bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t n = 0;
        unsigned value = 0;
        while (n < text.size() && url_digit(text[n])) {
            value = value * 10 + static_cast<unsigned>(text[n] - '0');
            if (++n > 3 || value > 255) return false;
        }
        if (n == 0 || (n > 1 && text[0] == '0')) return false;
        ++parts;
        text.remove_prefix(n);
        if (text.empty()) return parts == 4;
        if (text[0] != '.' || parts == 4) return false;
        text.remove_prefix(1);
    }
}

// An IPv6 address in text form: eight groups of one to four hexadecimal digits, one "::"
// standing for one or more zero groups, and the last two groups possibly an IPv4 address.
bool is_ipv6_literal(std::string_view text) {
    int groups = 0;
    bool gap = false;
    if (text.starts_with("::")) {
        gap = true;
        text.remove_prefix(2);
    } else if (text.starts_with(":")) {
        return false;
    }
    while (!text.empty()) {
        std::size_t n = 0;
        while (n < text.size() && url_hex_digit(text[n])) ++n;
        if (n < text.size() && text[n] == '.') {  // the IPv4 tail
            if (!is_ipv4_literal(text)) return false;
            groups += 2;
            text = {};
            break;
        }
        if (n == 0 || n > 4) return false;
        ++groups;
        text.remove_prefix(n);
        if (text.empty()) break;
        if (text[0] != ':') return false;
        text.remove_prefix(1);
        if (text.starts_with(":")) {
            if (gap) return false;
            gap = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false;  // a single trailing colon
        }
    }
    return gap ? groups <= 7 : groups == 8;
}

std::optional<HttpUrl> parse_url_of(std::string_view url, std::string_view scheme, std::uint16_t default_port) {
    // The URL ends at its first zero byte, as a C string does.
    if (const auto zero = url.find('\0'); zero != std::string_view::npos) url = url.substr(0, zero);
    if (url.size() <= scheme.size() || !has_scheme(url, scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    for (const char c : target)  // what libcurl would escape or refuse is left to it
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;

    HttpUrl parts;
    parts.port = default_port;
    parts.secure = default_port == 443;
    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (!is_ipv6_literal(host)) return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty()) return std::nullopt;
        for (const char c : host)
            if (!(url_host_letter(c) || c == '-' || c == '.')) return std::nullopt;
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        parts.port = static_cast<std::uint16_t>(value);
    }
    parts.host = host;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + text + "]".
    if (authority.front() == '[') parts.host_header.append(1, '[').append(parts.host).append(1, ']');
    else parts.host_header = parts.host;
    if (parts.port != default_port) parts.host_header.append(1, ':').append(std::to_string(parts.port));
    if (target.empty() || target.front() != '/') parts.target.assign(1, '/');
    parts.target.append(target);
    return parts;
}

}  // namespace

std::optional<HttpUrl> parse_plain_http_url(std::string_view url) { return parse_url_of(url, "http://", 80); }

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    std::optional<HttpUrl> parts = parse_url_of(url, "http://", 80);
    if (!parts) parts = parse_url_of(url, "https://", 443);
    return parts;
}

void check_extra_header(const HeaderField &header) {
    bool bad = header.name.empty();
    for (const char c : header.name)
        if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') bad = true;
    for (const char c : header.value)
        if (c == '\r' || c == '\n' || c == '\0') bad = true;
    if (bad) throw Failure(status::transport_failure, "a request header that would break the request's head");
}

std::string extra_header_lines(const HttpRequest &request) {
    std::string lines;
    for (const HeaderField &header : request.extra_headers) {
        check_extra_header(header);
        lines.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    return lines;
}

std::string request_head(const HttpUrl &url, const HttpRequest &request, std::uint64_t length) {
    std::string head;
    head.reserve(160 + url.target.size() + url.host_header.size() + request.soap_action.size());
    head += "POST ";
    head += url.target;
    head += " HTTP/1.1\r\nHost: ";
    head += url.host_header;
    head += "\r\nUser-Agent: korvane\r\nAccept: */*\r\nContent-Type: ";
    head += request.content_type;
    head += "\r\nSOAPAction: \"";
    head += request.soap_action;
    head += "\"\r\n";
    head += extra_header_lines(request);
    head += "Content-Length: ";
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
    head += "\r\n\r\n";
    return head;
}

std::optional<std::string> request_head_for(std::string_view url, const HttpRequest &request, std::uint64_t length) {
    const std::optional<HttpUrl> parts = parse_http_url(url);
    if (!parts) return std::nullopt;
    return request_head(*parts, request, length);
}

}  // namespace korvane
