// posix/http_reply_parser.hpp - the HTTP/1.1 reply of one exchange read from the bytes as they
// arrive: Debian's http-parser does the parsing; this keeps the caps and the few facts the
// agent needs (status, content type, body, and the heads for a trace).
#pragma once

#include "soap/transport.hpp"
#include "soap/transport_rules.hpp"

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class HttpReplyParser {
public:
    // keep_heads: keep the status lines and headers of every response, interim ones too.
    explicit HttpReplyParser(bool keep_heads = false);
    HttpReplyParser(const HttpReplyParser &) = delete;
    HttpReplyParser &operator=(const HttpReplyParser &) = delete;

    // Reads the next bytes of the connection. Throws Failure for a reply that cannot be read
    // (invalid_server_response, connection_reset for a broken chunked body) or is too large
    // (reply_too_large: headers past kMaxHeaderBytes, body past kMaxReplyBytes). Bytes after
    // the final response are ignored.
    void feed(std::string_view bytes);
    // The peer closed the connection: ends a body read to the close, or throws Failure
    // (connection_reset) when the reply is not whole.
    void feed_end();

    bool complete() const noexcept { return complete_; }
    bool started() const noexcept { return started_; }  // a byte of a reply has arrived
    bool in_head() const noexcept { return in_head_; }   // inside a status line or headers

    // The final response; valid once complete(). `heads` holds the heads when kept.
    HttpReply take() noexcept { return std::move(reply_); }

private:
    static const http_parser_settings &settings() noexcept;
    static int on_message_begin(http_parser *parser);
    static int on_header_field(http_parser *parser, const char *at, std::size_t length);
    static int on_header_value(http_parser *parser, const char *at, std::size_t length);
    static int on_headers_complete(http_parser *parser);
    static int on_body(http_parser *parser, const char *at, std::size_t length);
    static int on_message_complete(http_parser *parser);
    [[noreturn]] void fail();
    void check_head(std::string_view bytes);
    bool header_done();

    http_parser parser_;
    HttpReply reply_;
    bool keep_heads_;
    bool in_head_ = true;      // the parser is inside a status line or header block
    bool complete_ = false;
    bool started_ = false;
    bool too_large_ = false;
    std::size_t head_bytes_ = 0;   // of every response so far, interim ones too
    std::size_t head_lines_ = 0;   // lines ended in the head being read
    bool at_line_start_ = false;
    std::string field_;            // the header name being read (it may come in pieces)
    bool field_done_ = false;      // a value has begun for field_
    bool value_is_content_type_ = false;
    bool value_is_framing_ = false;  // a Content-Length or Transfer-Encoding value is being read
    std::string value_;              // that value
    std::string content_type_;     // of the response being read
    bool repeated_length_ = false;     // a second Content-Length is being read
    ReplyHeadRules rules_;
    std::optional<Failure> refused_;  // what the rules found wrong with a head
};

}  // namespace korvane
