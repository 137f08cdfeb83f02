// reply_shapes.hpp - replies of hostile shapes at a given size (many nodes, with or without a
// character reference, many attributes,
// one long text, deep nesting, many namespace declarations, many empty DIME records), each
// with the result text it holds; shared by the memory tests and the memory benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::test {

enum class ReplyShape {
    many_nodes,
    many_nodes_and_a_reference,  // the same with a character reference in the result
    many_attributes, long_text,
    deep_nesting,
    many_declarations,
    many_empty_dime_records,
};

struct ShapedReply {
    std::string content_type;
    std::string body;
    std::string result;  // the RPC result text the reply holds
};

inline constexpr std::string_view kShapeEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

// A reply of `shape` whose body is `bytes` long, give or take a few bytes (never more).
inline ShapedReply shaped_reply(ReplyShape shape, std::size_t bytes) {
    const std::string open = "<soap:Envelope xmlns:soap=\"" + std::string(kShapeEnvelopeNs) +
                             "\"><soap:Body><ns1:r xmlns:ns1=\"urn:x\"><return>";
    const std::string close = "</return></ns1:r></soap:Body></soap:Envelope>";
    const std::string ok = "0000^OK";
    auto repeated = [](std::string_view unit, std::size_t room) {
        std::string out;
        out.reserve(room);
        for (std::size_t i = 0; i + unit.size() <= room; i += unit.size()) out += unit;
        return out;
    };
    const std::size_t room = bytes - open.size() - close.size() - ok.size() - 64;
    ShapedReply r{"text/xml; charset=utf-8", {}, ok};
    switch (shape) {
        case ReplyShape::many_nodes: r.body = open + ok + repeated("<a/>", room) + close; break;
        case ReplyShape::many_nodes_and_a_reference:
            r.body = open + "0000^O&#x4B;" + repeated("<a/>", room - 5) + close;
            break;
        case ReplyShape::many_attributes:
            r.body = open.substr(0, open.size() - 1) + repeated(" a=''", room) + ">" + ok + close;
            break;
        case ReplyShape::long_text:
            r.body = open + repeated("x", room + ok.size()) + close;
            r.result = std::string(room + ok.size(), 'x');
            break;
        case ReplyShape::deep_nesting: {
            const std::size_t levels = room / 7;
            r.body = open + ok + repeated("<a>", levels * 3) + repeated("</a>", levels * 4) + close;
            break;
        }
        case ReplyShape::many_declarations: {
            // Distinct prefixes on the envelope, none of them used.
            std::string declarations;
            declarations.reserve(room);
            for (std::size_t i = 0; declarations.size() + 24 < room; ++i)
                declarations += " xmlns:p" + std::to_string(i) + "='u'";
            r.body = "<soap:Envelope" + declarations + open.substr(std::string_view("<soap:Envelope").size()) + ok + close;
            break;
        }
        case ReplyShape::many_empty_dime_records: {
            const std::string envelope = open + ok + close;
            auto header = [](std::uint8_t flags, std::uint8_t tnf, std::size_t type_length, std::size_t data_length) {
                std::string h(12, '\0');
                h[0] = static_cast<char>(0x08 | flags);
                h[1] = static_cast<char>(tnf << 4);
                h[6] = static_cast<char>(type_length >> 8);
                h[7] = static_cast<char>(type_length);
                for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(data_length >> (24 - 8 * i));
                return h;
            };
            auto padded = [](std::string text) {
                text.append((4 - text.size() % 4) % 4, '\0');
                return text;
            };
            r.content_type = "application/dime";
            r.body = header(0x04, 2, kShapeEnvelopeNs.size(), envelope.size()) + padded(std::string(kShapeEnvelopeNs)) +
                     padded(envelope);
            const std::string empty = header(0, 4, 0, 0);
            while (r.body.size() + 2 * empty.size() <= bytes) r.body += empty;
            r.body += header(0x02, 4, 0, 0);  // ME
            break;
        }
    }
    return r;
}

}  // namespace korvane::test
