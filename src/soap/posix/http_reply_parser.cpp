// posix/http_reply_parser.cpp - http-parser's callbacks and the caps on what they collect.
//
// The parser pauses itself at the end of every head and every message, so that the bytes
// of each head are counted exactly (their cap covers interim responses too) and nothing
// after the final response is read.
#include "soap/posix/http_reply_parser.hpp"

#include <korvane/status.hpp>

#include <strings.h>

#include <new>

namespace korvane {
namespace {

HttpReplyParser &self(http_parser *parser) { return *static_cast<HttpReplyParser *>(parser->data); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_content_length(std::string_view field) {
    return field.size() == 14 && strncasecmp(field.data(), "Content-Length", 14) == 0;
}

bool is_transfer_encoding(std::string_view field) {
    return field.size() == 17 && strncasecmp(field.data(), "Transfer-Encoding", 17) == 0;
}

}  // namespace

const http_parser_settings &HttpReplyParser::settings() noexcept {
    static const http_parser_settings made = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = on_message_begin;
        s.on_header_field = on_header_field;
        s.on_header_value = on_header_value;
        s.on_headers_complete = on_headers_complete;
        s.on_body = on_body;
        s.on_message_complete = on_message_complete;
        return s;
    }();
    return made;
}

HttpReplyParser::HttpReplyParser(bool keep_heads) : keep_heads_(keep_heads) {
    http_parser_init(&parser_, HTTP_RESPONSE);
    parser_.data = this;
}

int HttpReplyParser::on_message_begin(http_parser *parser) {
    HttpReplyParser &r = self(parser);
    r.content_type_.clear();
    r.repeated_length_ = false;
    r.field_.clear();
    r.field_done_ = false;
    r.value_is_content_type_ = false;
    r.value_is_framing_ = false;
    r.rules_.begin();
    return 0;
}

int HttpReplyParser::on_header_field(http_parser *parser, const char *at, std::size_t length) {
    HttpReplyParser &r = self(parser);
    if (r.field_done_) {
        if (!r.header_done()) return 1;
        r.field_.clear();
        r.field_done_ = false;
    }
    r.field_.append(at, length);
    // http-parser refuses any second Content-Length; whether two are one length is the
    // rules' to say (transport_rules.hpp), so the parser is let read the second one.
    if (is_content_length(r.field_)) {
        if ((parser->flags & F_CONTENTLENGTH) && !r.repeated_length_) {
            r.repeated_length_ = true;
            parser->flags &= ~F_CONTENTLENGTH;
        }
    } else if (r.repeated_length_) {  // the name went on past "Content-Length"
        r.repeated_length_ = false;
        parser->flags |= F_CONTENTLENGTH;
    }
    return 0;
}

// A header's value has ended: the framing headers go to the rules; false when they refuse.
bool HttpReplyParser::header_done() {
    repeated_length_ = false;
    if (!value_is_framing_) return true;
    value_is_framing_ = false;
    refused_ = rules_.header(field_, value_);
    value_.clear();
    return !refused_;
}

int HttpReplyParser::on_header_value(http_parser *parser, const char *at, std::size_t length) {
    HttpReplyParser &r = self(parser);
    if (!r.field_done_) {
        r.field_done_ = true;
        r.value_is_content_type_ = r.field_.size() == 12 && strncasecmp(r.field_.data(), "Content-Type", 12) == 0;
        r.value_is_framing_ = is_content_length(r.field_) || is_transfer_encoding(r.field_);
        // A repeated header: the last one counts, as libcurl has it.
        if (r.value_is_content_type_) r.content_type_.clear();
    }
    if (r.value_is_content_type_) r.content_type_.append(at, length);
    if (r.value_is_framing_) r.value_.append(at, length);
    return 0;
}

int HttpReplyParser::on_headers_complete(http_parser *parser) {
    HttpReplyParser &r = self(parser);
    if (r.field_done_ && !r.header_done()) return -1;
    r.field_done_ = false;
    if ((r.refused_ = r.rules_.head_ended(parser->status_code))) return -1;
    http_parser_pause(parser, 1);
    return 0;
}

int HttpReplyParser::on_body(http_parser *parser, const char *at, std::size_t length) {
    HttpReplyParser &r = self(parser);
    if (r.reply_.body.size() + length > kMaxReplyBytes) {
        r.too_large_ = true;
        return 1;
    }
    // A body whose length the head told gets its room at once instead of by doubling (the
    // parser has already counted this piece off the length).
    if (r.reply_.body.empty() && (parser->flags & F_CONTENTLENGTH) &&
        parser->content_length <= kMaxReplyBytes - length)
        r.reply_.body.reserve(static_cast<std::size_t>(parser->content_length) + length);
    r.reply_.body.append(at, length);
    return 0;
}

int HttpReplyParser::on_message_complete(http_parser *parser) {
    http_parser_pause(parser, 1);
    return 0;
}

void HttpReplyParser::feed(std::string_view bytes) {
    if (!bytes.empty()) started_ = true;
    try {
        while (!bytes.empty() && !complete_) {
            const std::size_t used = http_parser_execute(&parser_, &settings(), bytes.data(), bytes.size());
            const http_errno error = HTTP_PARSER_ERRNO(&parser_);
            if (in_head_) {
                // The parser stops at the end of a head before its last line feed, which
                // the next call reads: it belongs to the head.
                const std::size_t head = error == HPE_PAUSED && used < bytes.size() ? used + 1 : used;
                check_head(bytes.substr(0, head));
                head_bytes_ += head;
                if (keep_heads_) reply_.heads.append(bytes.data(), head);
                if (head_bytes_ > kMaxHeaderBytes) throw Failure(status::reply_too_large);
            }
            if (error == HPE_PAUSED) {
                http_parser_pause(&parser_, 0);
                if (in_head_) {  // the end of a head
                    in_head_ = false;
                    if (parser_.upgrade) throw Failure(status::invalid_server_response, std::string(kSwitchedProtocols));
                    reply_.content_type = content_type_;
                } else if (parser_.status_code / 100 == 1) {  // an interim response: the next head
                    in_head_ = true;
                    head_lines_ = 0;
                    at_line_start_ = false;
                    reply_.body.clear();
                } else {
                    reply_.status = parser_.status_code;
                    complete_ = true;
                }
            } else if (error != HPE_OK) {
                fail();
            } else if (parser_.upgrade) {
                throw Failure(status::invalid_server_response, std::string(kSwitchedProtocols));
            }
            bytes.remove_prefix(used);
        }
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

// http-parser takes a header line that begins with a blank right after the status line for
// a header with a blank name; libcurl refuses it as a folded line with nothing to fold into,
// and so does the agent.
void HttpReplyParser::check_head(std::string_view bytes) {
    for (const char c : bytes) {
        if (head_lines_ >= 2) return;  // past the first header line
        if (at_line_start_ && head_lines_ == 1 && is_blank(c))
            throw Failure(status::invalid_server_response, std::string(kFoldedLineFirst));
        at_line_start_ = c == '\n';
        if (at_line_start_) ++head_lines_;
    }
}

void HttpReplyParser::feed_end() {
    if (complete_) return;
    if (!started_) throw Failure(status::connection_reset, std::string(kClosedBeforeReply));
    if (in_head_) throw Failure(status::connection_reset, std::string(kClosedInHead));
    // A body read to the close ends here; any other body is cut short.
    http_parser_execute(&parser_, &settings(), nullptr, 0);
    if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
        reply_.status = parser_.status_code;
        complete_ = true;
        return;
    }
    throw Failure(status::connection_reset, std::string(kClosedInBody));
}

void HttpReplyParser::fail() {
    if (too_large_) throw Failure(status::reply_too_large);
    if (refused_) throw *refused_;
    const http_errno error = HTTP_PARSER_ERRNO(&parser_);
    switch (error) {
        case HPE_INVALID_CHUNK_SIZE: throw Failure(status::connection_reset, std::string(kBadChunks));
        case HPE_INVALID_CONTENT_LENGTH:  // also a chunk size past 64 bits
            if (parser_.flags & F_CHUNKED) throw Failure(status::connection_reset, std::string(kBadChunks));
            break;
        case HPE_HEADER_OVERFLOW: throw Failure(status::reply_too_large);
        case HPE_UNEXPECTED_CONTENT_LENGTH:
            throw Failure(status::invalid_server_response, std::string(kLengthAndChunked));
        default: break;
    }
    if (parser_.status_code == 0 && in_head_)
        throw Failure(status::invalid_server_response, std::string(kNoStatusLine));
    throw Failure(status::invalid_server_response,
                  std::string("the reply is not valid HTTP: ") + http_errno_description(error));
}

}  // namespace korvane
