// A broken or hostile service, scripted on the loopback test service: every reply it can send
// ends the call with a result the host can act on (the failure code and a message naming the
// cause, or the reply's text where it is still a reply), and ends it in time. Which side of
// the time-out a call ended on is told by its status, never by a clock; a watchdog only turns
// a hang into a failed test.
#include "test_service.hpp"
#include "watchdog.hpp"

#include <korvane/agent.hpp>
#include <korvane/status.hpp>

#include "agent/agent_impl.hpp"
#include "agent/code_page.hpp"
#include "soap/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestService;
using test::within;

constexpr const char *kEnvelopeOpen =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<ns1:r xmlns:ns1=\"urn:x\"><return>";
constexpr const char *kEnvelopeClose = "</return></ns1:r></soap:Body></soap:Envelope>";

// A reply document whose RPC result holds `inner` as it stands (markup allowed).
std::string document(std::string_view inner, std::string_view prolog = "") {
    return std::string(prolog) + kEnvelopeOpen + std::string(inner) + kEnvelopeClose;
}

Reply with_body(std::string body, int status = 200, std::string type = "text/xml; charset=utf-8") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

Reply raw(std::string bytes, Reply::Mode mode = Reply::Mode::raw, std::string repeat = {}) {
    Reply r;
    r.mode = mode;
    r.body = std::move(bytes);
    r.repeat = std::move(repeat);
    return r;
}

// A big-endian DIME record header followed by its padded fields, the lengths given apart so
// that they can lie.
std::string dime_record(std::uint8_t flags, std::uint8_t tnf, std::string_view id, std::string_view type,
                        std::string_view data, std::uint16_t id_length, std::uint16_t type_length,
                        std::uint32_t data_length) {
    std::string r;
    r.push_back(static_cast<char>(0x08 | flags));
    r.push_back(static_cast<char>(tnf << 4));
    r.append(2, '\0');
    r.push_back(static_cast<char>(id_length >> 8));
    r.push_back(static_cast<char>(id_length));
    r.push_back(static_cast<char>(type_length >> 8));
    r.push_back(static_cast<char>(type_length));
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<char>(data_length >> shift));
    auto padded = [&r](std::string_view field) {
        r += field;
        r.append((4 - field.size() % 4) % 4, '\0');
    };
    padded(id);
    padded(type);
    padded(data);
    return r;
}

constexpr std::uint8_t kMB = 0x04, kME = 0x02;
constexpr std::string_view kSoapType = "http://schemas.xmlsoap.org/soap/envelope/";

std::string dime_reply(std::uint16_t id_length, std::uint16_t type_length, std::uint32_t data_length) {
    const std::string envelope = document("via dime");
    return dime_record(kMB | kME, 2, "uuid:1", kSoapType, envelope, id_length, type_length, data_length);
}

Reply dime(std::string body) { return with_body(std::move(body), 200, "application/dime"); }

// An ASCII text as UTF-16 with its byte-order mark, little-endian.
std::string utf16(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// What a row's reply may refer to: a second service (the target of a redirect) and a local
// file that must never be read.
struct Scene {
    std::string other_url;
    std::string secret_path;
    std::string secret;
};

enum class Call {
    timed,    // QuerySyncTime: "Timeout" 3000 ms
    untimed,  // WriteDeviceStatus: no time-out; the no-progress rule and the reply limit guard it
};

// A text a case expects, or the function that makes it when the case runs (a text of
// megabytes is made only by the case that uses it).
struct Expected {
    Expected(const char *text) : text_(text) {}
    Expected(std::string text) : text_(std::move(text)) {}
    Expected(std::string (*make)()) : make_(make) {}
    std::string text() const { return make_ ? make_() : text_; }

private:
    std::string text_;
    std::string (*make_)() = nullptr;
};

// The reply limit of calls without a time-out while the table runs (60 s otherwise): long
// enough for every honest reply here, short enough to wait out.
constexpr std::chrono::seconds kTestReplyLimit{8};

// The result of a row on the Windows build, where WinHTTP carries the call and cannot tell
// what the agent's own transport and libcurl tell; the row says why.
struct OnWindows {
    std::uint32_t status;
    Expected result;
};

struct HostileCase {
    const char *name;
    std::function<Reply(const Scene &)> reply;
    Call call;
    std::uint32_t status;  // 0: the call is answered with `result`
    Expected result;       // the answer, or a text the failure message must contain
    std::optional<OnWindows> on_windows = std::nullopt;  // unset: the same on Windows
    // Set: what Wine's WinHTTP lacks for the row, which is then not run under Wine.
    const char *not_under_wine = nullptr;
};

std::string call(Agent &agent, Call which) {
    if (which == Call::timed) return agent.QuerySyncTime();
    return agent.WriteDeviceStatus("dev-1", "2024-01-01 00:00:00", "0", "0", "0", "0", "21");
}

std::string filler(std::size_t size, char c = 'x') { return std::string(size, c); }
// A chunk's size line, in hexadecimal.
std::string chunk_size(std::size_t size) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", size);
    return text;
}

// Exactly kMaxReplyBytes of body holding one long result.
std::string reply_at_the_limit() {
    const std::size_t overhead = document("").size();
    return document(filler(kMaxReplyBytes - overhead));
}

std::string deep(std::size_t levels, bool closed) {
    std::string s;
    s.reserve(levels * 7 + 8);
    for (std::size_t i = 0; i < levels; ++i) s += "<a>";
    s += "deep";
    if (closed)
        for (std::size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

std::string billion_laughs() {
    std::string dtd = "<!DOCTYPE soap:Envelope [<!ENTITY lol \"lol\">";
    dtd += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; ++i) {
        dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&lol" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    return document("&lol9;", "<?xml version=\"1.0\"?>" + dtd);
}

const std::string kTooLarge = status_message(status::reply_too_large);

const std::vector<HostileCase> &hostile_cases() {
    static const std::vector<HostileCase> cases = {
        // --- Transport ---------------------------------------------------------------------
        {"TrickleOfAByteAtATimePastTheTimeOut",
         [](const Scene &) {
             Reply r = test::soap_reply("late");
             r.mode = Reply::Mode::trickle;
             r.trickle_interval = 100ms;  // some 40 s for the whole reply
             return r;
         },
         Call::timed, status::timed_out, ""},
        // Every byte in time for the no-progress rule, the whole far too late.
        {"UntimedTrickleThatOutlastsTheReplyLimit",
         [](const Scene &) {
             Reply r = test::soap_reply("late");
             r.mode = Reply::Mode::trickle;
             r.trickle_interval = 250ms;  // some 100 s for the whole reply
             return r;
         },
         Call::untimed, status::timed_out, "no whole reply within 8000 ms after the request was sent"},
        {"TrickleThatEndsWithinTheTimeOut",
         [](const Scene &) {
             Reply r = test::soap_reply("in time");
             r.mode = Reply::Mode::trickle;
             r.trickle_interval = 1ms;
             return r;
         },
         Call::timed, 0, "in time"},
        {"AcceptsAndNeverAnswers",
         [](const Scene &) {
             Reply r;
             r.mode = Reply::Mode::hang;
             return r;
         },
         Call::timed, status::timed_out, ""},
        // WinHTTP (Wine's, at least) takes headers that a close cut short as whole, and the
        // empty body after them; the call fails all the same, on that empty body.
        {"ConnectionClosedMidHeaders",
         [](const Scene &) { return raw("HTTP/1.1 200 OK\r\nContent-Type: text/x"); }, Call::timed,
         status::connection_reset, "", OnWindows{status::malformed_xml, "No document element"}},
        {"ConnectionClosedMidBody",
         [](const Scene &) {
             return raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 400\r\n\r\n" +
                        document("cut").substr(0, 100));
         },
         Call::timed, status::connection_reset, ""},
        // WinHTTP gives a close without a byte the error it gives bytes that are no HTTP
        // (12152), so the two cannot be told apart there.
        {"EmptyReplyNoBytesAtAll",
         [](const Scene &) { return raw("", Reply::Mode::drop); }, Call::timed,
         status::connection_reset, "", OnWindows{status::invalid_server_response, "12152"}},
        {"ReplyOneByteLargerThanTheLimit",
         [](const Scene &) { return with_body(reply_at_the_limit() + " "); }, Call::untimed,
         status::reply_too_large, ""},
        {"ReplyExactlyAtTheLimit",
         [](const Scene &) { return with_body(reply_at_the_limit()); }, Call::untimed, 0,
         +[] { return filler(kMaxReplyBytes - document("").size()); }},
        {"EndlessChunkedReply",
         [](const Scene &) {
             return raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "6\r\n<soap:\r\n",
                        Reply::Mode::endless, "1000\r\n" + filler(0x1000, ' ') + "\r\n");
         },
         Call::untimed, status::reply_too_large, ""},
        {"EndlessHeaders",
         [](const Scene &) {
             return raw("HTTP/1.1 200 OK\r\n", Reply::Mode::endless, "X-Filler: " + filler(1000) + "\r\n");
         },
         Call::untimed, status::reply_too_large, "", std::nullopt,
         "Wine's WinHTTP keeps no cap on the headers (WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE): the call "
         "ends at the reply bound, but WinHTTP goes on taking them in, as fast as they come, until the "
         "service stops"},
        // WinHTTP refuses the second interim response as no HTTP (12152), long before the cap.
        {"EndlessInterimResponses",
         [](const Scene &) {
             return raw("", Reply::Mode::endless, "HTTP/1.1 100 Continue\r\nX-Filler: " + filler(1000) + "\r\n\r\n");
         },
         Call::untimed, status::reply_too_large, "", OnWindows{status::invalid_server_response, "12152"}},
        // A folded header line right after the status line made libcurl 7.88 read freed
        // memory when the agent reused its handle from one call to the next.
        {"FoldedHeaderLineWithNothingToFoldInto",
         [](const Scene &) {
             return raw("", Reply::Mode::endless, "HTTP/1.1 100 Continue\r\n" + filler(1000, ' ') + ": x\r\n\r\n");
         },
         Call::untimed, status::invalid_server_response, "folded header line",
         OnWindows{status::invalid_server_response, "12152"}},  // WinHTTP does not say why
        {"NotHttpAtAll",
         [](const Scene &) { return raw("SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\n"); }, Call::timed,
         status::invalid_server_response, ""},
        // WinHTTP (Wine's, at least) ends the body without a word at a chunk size it cannot
        // read; the call fails all the same, on the empty body.
        {"ChunkSizeThatOverflows",
         [](const Scene &) {
             return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nab");
         },
         Call::timed, status::connection_reset, "chunked", OnWindows{status::malformed_xml, "No document element"}},
        {"Http10WithoutContentLengthIsReadToTheClose",
         [](const Scene &) {
             return raw("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + document("read to close"));
         },
         Call::timed, 0, "read to close"},
        // Two lengths leave the body's end unknown: the reply is unreadable, whichever one a
        // reader would believe. Two equal ones are the same length said twice.
        {"TwoDifferentContentLengths",
         [](const Scene &) {
             const std::string body = document("two lengths");
             return raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(body.size() - 10) +
                        "\r\nConnection: close\r\n\r\n" + body);
         },
         Call::timed, status::invalid_server_response, "Content-Length"},
        {"TwoEqualContentLengths",
         [](const Scene &) {
             const std::string body = document("one length twice");
             const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
             return raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + length + length +
                        "Connection: close\r\n\r\n" + body);
         },
         Call::timed, 0, "one length twice"},
        // libcurl refuses a header line over 100 KiB as memory running out; it is the head
        // past its cap, as the agent's own transport says.
        {"HeaderLineLongerThanTheHeaderCap",
         [](const Scene &) {
             return raw("HTTP/1.1 200 OK\r\nX-Filler: " + filler(120u << 10) + "\r\nContent-Length: 0\r\n\r\n");
         },
         Call::timed, status::reply_too_large, "", std::nullopt,
         "Wine's WinHTTP neither refuses a header line past the cap nor shows it whole among the "
         "headers, so the reply reads as an empty 200"},
        // A Transfer-Encoding and a Content-Length leave the body's end in doubt (RFC 9112, 6.1).
        {"ChunkedAndContentLengthBoth",
         [](const Scene &) {
             const std::string body = document("60");
             return raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Length: 5\r\n\r\n" + chunk_size(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n");
         },
         Call::timed, status::invalid_server_response, "contradicts its Transfer-Encoding"},
        // The agent never asks to switch; what follows a 101 is no HTTP reply.
        {"SwitchingProtocolsUnasked",
         [](const Scene &) {
             const std::string body = document("60");
             return raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
         },
         Call::timed, status::invalid_server_response, "switched protocols"},
        // A 304 ends at its head (RFC 9110, 15.4.5): one that announces a body is not HTTP.
        {"NotModifiedWithABody",
         [](const Scene &) {
             const std::string body = document("60");
             return raw("HTTP/1.1 304 Not Modified\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
         },
         Call::timed, status::invalid_server_response, "allows no body"},
        {"RedirectIsNotFollowed",
         [](const Scene &scene) {
             return raw("HTTP/1.1 302 Found\r\nLocation: " + scene.other_url +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         },
         Call::timed, status::http_status_base + 302, ""},
        {"RedirectKeepingThePostIsNotFollowed",
         [](const Scene &scene) {
             return raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + scene.other_url +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         },
         Call::timed, status::http_status_base + 307, ""},

        // --- Content -----------------------------------------------------------------------
        {"NotXml", [](const Scene &) { return with_body("{\"result\": \"0000\"}", 200, "application/json"); },
         Call::timed, status::malformed_xml, ""},
        {"EmptyBody", [](const Scene &) { return with_body(""); }, Call::timed, status::malformed_xml, ""},
        {"XmlButNotSoap",
         [](const Scene &) { return with_body("<html><body><p>0000</p></body></html>", 200, "text/html"); },
         Call::timed, status::not_soap, ""},
        {"TruncatedXml",
         [](const Scene &) {
             const std::string whole = document("0000");
             return with_body(whole.substr(0, whole.size() - 20));
         },
         Call::timed, status::malformed_xml, ""},
        // Invalid UTF-8 in a reply is not refused: the result comes back as valid host text,
        // each invalid byte replaced by U+FFFD.
        {"InvalidUtf8",
         [](const Scene &) { return with_body(document("ok\xFF\xC3(\xED\xA0\x80!")); }, Call::timed, 0,
         "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"NotATextInItsDeclaredEncoding",
         [](const Scene &) {
             return with_body(document("\x81\x20\xFF", "<?xml version=\"1.0\" encoding=\"GBK\"?>"));
         },
         Call::timed, status::malformed_xml, "declared encoding GBK"},
        {"UnknownDeclaredEncoding",
         [](const Scene &) {
             return with_body(document("x", "<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>"));
         },
         Call::timed, status::malformed_xml, "x-no-such-code"},
        // A byte-order mark says the encoding before anything else can (XML's rules): it
        // outranks the Content-Type's charset and the XML declaration.
        {"ByteOrderMarkOutranksTheContentTypeCharset",
         [](const Scene &) {
             return with_body("\xEF\xBB\xBF" + document("京A·B"), 200, "text/xml; charset=ISO-8859-1");
         },
         Call::timed, 0, "京A·B"},
        {"ByteOrderMarkOutranksTheDeclaration",
         [](const Scene &) {
             return with_body("\xEF\xBB\xBF" + document("京A·B", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
                              200, "text/xml; charset=GBK");
         },
         Call::timed, 0, "京A·B"},
        // A reference to a character XML 1.0 forbids makes the reply not well-formed; taken, it
        // would cut the text at a zero or hand the host a control character or a surrogate.
        {"CharacterReferenceToZero",
         [](const Scene &) { return with_body(document("0000^OK&#0;TAIL")); }, Call::timed,
         status::malformed_xml, "U+0000"},
        {"HexCharacterReferenceToAControlCharacter",
         [](const Scene &) { return with_body(document("0000^OK&#x1;TAIL")); }, Call::timed,
         status::malformed_xml, "U+0001"},
        {"CharacterReferenceToASurrogate",
         [](const Scene &) { return with_body(document("0000^OK&#xD800;TAIL")); }, Call::timed,
         status::malformed_xml, "U+D800"},
        {"CharacterReferenceToFFFE",
         [](const Scene &) { return with_body(document("0000^OK&#65534;TAIL")); }, Call::timed,
         status::malformed_xml, "U+FFFE"},
        {"CharacterReferenceBeyondUnicode",
         [](const Scene &) { return with_body(document("0000^OK&#x110000;TAIL")); }, Call::timed,
         status::malformed_xml, "beyond U+10FFFF"},
        {"CharacterReferenceThatWrapsAround",
         [](const Scene &) { return with_body(document("0000^OK&#4294967296;TAIL")); }, Call::timed,
         status::malformed_xml, "beyond U+10FFFF"},
        {"CharacterReferenceToZeroInANamespaceDeclaration",
         [](const Scene &) {
             return with_body("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/&#0;x\">"
                              "<soap:Body><r><return>0000^OK</return></r></soap:Body></soap:Envelope>");
         },
         Call::timed, status::malformed_xml, "U+0000"},
        {"CharacterReferenceToZeroInAUtf16Reply",
         [](const Scene &) {
             return with_body(utf16(document("0000^OK&#0;TAIL", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>")),
                              200, "text/xml");
         },
         Call::timed, status::malformed_xml, "U+0000"},
        {"CharacterReferenceToZeroInAUtf16ReplyWithoutByteOrderMark",
         [](const Scene &) {
             return with_body(utf16(document("0000^OK&#0;TAIL", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>")).substr(2),
                              200, "text/xml");
         },
         Call::timed, status::malformed_xml, "U+0000"},
        {"CharacterReferencesXmlAllows",
         [](const Scene &) { return with_body(document("&#x41;&#20140;&#9;&#x1F697;&#xFFFD;")); }, Call::timed,
         0, "A京\t🚗\xEF\xBF\xBD"},
        {"CharacterReferenceToZeroInCdataIsText",
         [](const Scene &) { return with_body(document("<![CDATA[&#0;]]><!-- &#0; -->")); }, Call::timed, 0,
         "&#0;"},
        {"NestedAMillionLevelsDeep",
         [](const Scene &) { return with_body(document(deep(1'000'000, true))); }, Call::untimed, 0,
         "deep"},
        {"NestedAMillionLevelsDeepAndNeverClosed",
         [](const Scene &) { return with_body(document(deep(1'000'000, false))); }, Call::untimed,
         status::malformed_xml, ""},
        {"BillionLaughs", [](const Scene &) { return with_body(billion_laughs()); }, Call::timed,
         status::doctype_refused, ""},
        {"ExternalEntityNamingALocalFile",
         [](const Scene &scene) {
             return with_body(document("&xxe;", "<!DOCTYPE soap:Envelope [<!ENTITY xxe SYSTEM \"file://" +
                                                    scene.secret_path + "\">]>"));
         },
         Call::timed, status::doctype_refused, ""},
        // Without a DOCTYPE the reference is no entity at all: it stays the text it is.
        {"UndeclaredEntityReference",
         [](const Scene &) { return with_body(document("&xxe;")); }, Call::timed, 0, "&xxe;"},
        {"DoctypeBare",
         [](const Scene &) { return with_body(document("0000", "<!DOCTYPE soap:Envelope>")); }, Call::timed,
         status::doctype_refused, ""},
        {"DoctypeSystem",
         [](const Scene &scene) {
             return with_body(document("0000", "<!DOCTYPE soap:Envelope SYSTEM \"" + scene.secret_path + "\">"));
         },
         Call::timed, status::doctype_refused, ""},
        {"DoctypePublic",
         [](const Scene &) {
             return with_body(document(
                 "0000", "<?xml version=\"1.0\"?><!DOCTYPE soap:Envelope PUBLIC \"-//X//Y//EN\" \"y.dtd\">"));
         },
         Call::timed, status::doctype_refused, ""},
        {"DoctypeAfterACommentAndAnInstruction",
         [](const Scene &) {
             return with_body(document("0000", "<!-- c --><?pi x?><!DOCTYPE soap:Envelope [<!ELEMENT a ANY>]>"));
         },
         Call::timed, status::doctype_refused, ""},
        {"DoctypeInsideTheEnvelope",
         [](const Scene &) { return with_body(document("<!DOCTYPE a>0000")); }, Call::timed,
         status::malformed_xml, ""},

        // --- SOAP and HTTP status --------------------------------------------------------
        {"FaultWithHttp500",
         [](const Scene &) { return test::soap_fault("soap:Server", "database down", 500); }, Call::timed,
         status::soap_fault, "soap:Server: database down"},
        {"FaultWithHttp200",
         [](const Scene &) { return test::soap_fault("soap:Client", "bad sid", 200); }, Call::timed,
         status::soap_fault, "soap:Client: bad sid"},
        {"Http500WithoutFault",
         [](const Scene &) { return with_body("<html>oops</html>", 500, "text/html"); }, Call::timed,
         status::http_status_base + 500, "no SOAP reply"},
        {"Http500WithAnEnvelopeButNoFault",
         [](const Scene &) { return with_body(document("0000^OK"), 500); }, Call::timed,
         status::http_status_base + 500, "a SOAP reply without a Fault"},
        {"SuccessStatusButNoResult",
         [](const Scene &) {
             return with_body("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                              "<soap:Body/></soap:Envelope>");
         },
         Call::timed, status::no_object, ""},

        // --- DIME replies --------------------------------------------------------------------
        {"DimeReply",
         [](const Scene &) {
             return dime(dime_reply(6, static_cast<std::uint16_t>(kSoapType.size()),
                                    static_cast<std::uint32_t>(document("via dime").size())));
         },
         Call::timed, 0, "via dime"},
        {"DimeDataLengthPastTheEnd",
         [](const Scene &) {
             return dime(dime_reply(6, static_cast<std::uint16_t>(kSoapType.size()),
                                    static_cast<std::uint32_t>(document("via dime").size() + 64)));
         },
         Call::timed, status::invalid_server_response, ""},
        {"DimeDataLengthNearFourGiB",
         [](const Scene &) { return dime(dime_reply(6, static_cast<std::uint16_t>(kSoapType.size()), 0xFFFFFFFFu)); },
         Call::timed, status::invalid_server_response, ""},
        {"DimeIdLengthPastTheEnd",
         [](const Scene &) {
             return dime(dime_reply(0xFFFF, static_cast<std::uint16_t>(kSoapType.size()),
                                    static_cast<std::uint32_t>(document("via dime").size())));
         },
         Call::timed, status::invalid_server_response, ""},
        {"DimeTypeLengthShorterThanItsText",
         [](const Scene &) {
             return dime(dime_reply(6, 3, static_cast<std::uint32_t>(document("via dime").size())));
         },
         Call::timed, status::invalid_server_response, ""},
        {"DimeHeaderCutShort",
         [](const Scene &) { return dime(std::string("\x0E\x20\x00\x00\x00", 5)); }, Call::timed,
         status::invalid_server_response, ""},
        {"DimeLabelOnAPlainEnvelope",
         [](const Scene &) { return dime(document("plain")); }, Call::timed,
         status::invalid_server_response, ""},
    };
    return cases;
}

#ifdef _WIN32
// WinHTTP carries every call on Windows, whichever transport the option names.
const char *const kTransports[] = {"auto"};

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
// The two transports: the agent's own for plain http, and libcurl, which the option forces.
const char *const kTransports[] = {"auto", "curl"};
#endif

// A folder of its own under the system's temporary folder, and the random name it was given.
std::pair<std::filesystem::path, std::string> fresh_directory() {
    std::random_device random;
    for (;;) {
        const std::string name = std::to_string(random());
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane-hostile-" + name);
        if (std::filesystem::create_directory(dir)) return {dir, name};
    }
}

// A logged-in agent, a service to script and a second one that a redirect points at.
class HostileTest : public ::testing::TestWithParam<std::tuple<HostileCase, const char *>> {
protected:
    void SetUp() override {
        agent.set_option("diagnostic_log", "");
        ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
        AgentInternals::of(agent).transport.reply_limit = kTestReplyLimit;
        std::string name;
        std::tie(dir, name) = fresh_directory();
        scene.secret_path = (dir / "secret.txt").string();
        scene.secret = "secret-" + name + "-do-not-read";
        std::ofstream(scene.secret_path) << scene.secret;
        scene.other_url = other.url("/elsewhere");
        service.emplace();
        service->reply_with(test::soap_reply("0000^4711"));
        ASSERT_EQ(agent.InitTrans("dev-1", service->key()), "0000^4711");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    Agent agent;
    TestService other;
    std::optional<TestService> service;
    std::filesystem::path dir;
    Scene scene;
};

TEST_P(HostileTest, EndsInTimeWithTheResultThatNamesTheCause) {
    const HostileCase &c = std::get<0>(GetParam());
    std::uint32_t status = c.status;
    const Expected *expected = &c.result;
#ifdef _WIN32
    if (c.not_under_wine && under_wine()) GTEST_SKIP() << c.not_under_wine;
    if (c.on_windows) {
        status = c.on_windows->status;
        expected = &c.on_windows->result;
    }
#endif
    service->reply_with(c.reply(scene));
    const std::string result =
        within(60s, [&] { return call(agent, c.call); }, [&] { service.reset(); });

    const std::string code = c.call == Call::timed ? "8199" : "6199";
    if (status == 0) {
        EXPECT_EQ(agent.last_outcome(), Outcome::answered) << result.substr(0, 300);
        EXPECT_EQ(result, expected->text()) << result.substr(0, 300);
    } else {
        EXPECT_EQ(agent.last_outcome(), Outcome::failed);
        EXPECT_EQ(agent.last_status(), status) << result.substr(0, 300);
        EXPECT_TRUE(result.starts_with(code + "^" + status_message(status))) << result.substr(0, 300);
        EXPECT_NE(result.find(expected->text()), std::string::npos) << result.substr(0, 300);
    }
    EXPECT_TRUE(is_valid_utf8(result));
    EXPECT_EQ(result.find(scene.secret), std::string::npos) << "a local file was read";
    EXPECT_EQ(other.request_count(), 0u) << "a redirect was followed";
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileTest,
                         ::testing::Combine(::testing::ValuesIn(hostile_cases()), ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

#ifndef _WIN32
// One verdict for one reply: the agent's own transport and libcurl end the call with the same
// outcome, status and result text, word for word. (The rows that wait out a time-out are left
// to the table above: their words are the wait rule's, the same code on both.)
class OneVerdict : public ::testing::TestWithParam<HostileCase> {};

std::vector<HostileCase> cases_without_time_outs() {
    std::vector<HostileCase> rows;
    for (const HostileCase &c : hostile_cases())
        if (c.status != status::timed_out) rows.push_back(c);
    return rows;
}

TEST_P(OneVerdict, BothTransportsGiveTheSameResultText) {
    const HostileCase &c = GetParam();
    struct Ending {
        Outcome outcome;
        std::uint32_t status;
        std::string result;
    };
    std::vector<Ending> endings;
    for (const char *transport : kTransports) {
        TestService service, other;
        Scene scene;
        scene.other_url = other.url("/elsewhere");
        scene.secret_path = "/nonexistent/secret.txt";
        Agent agent;
        agent.set_option("diagnostic_log", "");
        ASSERT_EQ(agent.set_option("transport", transport), 0);
        AgentInternals::of(agent).transport.reply_limit = kTestReplyLimit;
        service.reply_with(test::soap_reply("0000^4711"));
        ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");
        service.reply_with(c.reply(scene));
        std::string result = call(agent, c.call);
        endings.push_back({agent.last_outcome(), agent.last_status(), std::move(result)});
    }
    EXPECT_EQ(endings[0].outcome, endings[1].outcome);
    EXPECT_EQ(endings[0].status, endings[1].status);
    EXPECT_EQ(endings[0].result.substr(0, 400), endings[1].result.substr(0, 400));
    EXPECT_EQ(endings[0].result.size(), endings[1].result.size());
}

INSTANTIATE_TEST_SUITE_P(Replies, OneVerdict, ::testing::ValuesIn(cases_without_time_outs()),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

// An operation without a time-out whose request the service took ends once the reply is not
// whole within the reply bound, however the service goes silent. The three ways are waited out
// together, on both transports.
TEST(HostileSilence, AnUntimedCallEndsByTheReplyBound) {
    struct Silence {
        const char *name;
        Reply reply;
    };
    const std::vector<Silence> silences = {
        {"accepts and never answers", [] { Reply r; r.mode = Reply::Mode::hang; return r; }()},
        {"silent after the headers",
         raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 300\r\n\r\n", Reply::Mode::stall)},
        {"silent in mid-body",
         raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 300\r\n\r\n" +
                 document("").substr(0, 60),
             Reply::Mode::stall)},
    };
    std::vector<std::unique_ptr<TestService>> services;
    std::vector<std::future<std::pair<std::string, std::uint32_t>>> calls;
    std::vector<std::string> names;
    for (const char *transport : kTransports)
    for (const Silence &s : silences) {
        names.push_back(std::string(s.name) + ", transport " + transport);
        services.push_back(std::make_unique<TestService>());
        TestService &service = *services.back();
        calls.push_back(std::async(std::launch::async, [&service, reply = s.reply, transport] {
            Agent agent;
            agent.set_option("diagnostic_log", "");
            agent.set_option("transport", transport);
            AgentInternals::of(agent).transport.reply_limit = kTestReplyLimit;
            service.reply_with(test::soap_reply("0000^1"));
            agent.InitTrans("dev", service.key());
            service.reply_with(reply);
            std::string result = call(agent, Call::untimed);
            return std::pair{result, agent.last_status()};
        }));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (calls[i].wait_for(120s) == std::future_status::timeout) {
            ADD_FAILURE() << "the call was still running after 120 s";
            services[i].reset();
        }
        const auto [result, status] = calls[i].get();
        EXPECT_EQ(status, status::timed_out) << result;
        EXPECT_TRUE(result.starts_with("6199^" + status_message(status::timed_out))) << result;
        EXPECT_NE(result.find("no whole reply within 8000 ms after the request was sent"), std::string::npos) << result;
    }
}

}  // namespace
}  // namespace korvane
