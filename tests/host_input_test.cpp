// Whatever bytes the host passes, the agent sends a well-formed request carrying exactly the
// text meant, or refuses the call with a failure text that says why and sends nothing: texts
// with control characters, invalid UTF-8, bytes GBK does not have, megabytes of text, paths
// with blanks and Chinese names, and device keys whose URL is not one the agent may use.
#include "operation_calls.hpp"
#include "test_service.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include "agent/code_page.hpp"
#include "soap/dime.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvane {
namespace {

using test::TestService;
namespace fs = std::filesystem;

// The text of the one element named `name` in a request envelope, which must parse as XML;
// std::nullopt when it does not parse or holds no such element.
std::optional<std::string> element_text(const std::string &envelope, const char *name) {
    pugi::xml_document doc;
    if (!doc.load_buffer(envelope.data(), envelope.size(), pugi::parse_default, pugi::encoding_utf8))
        return std::nullopt;
    const pugi::xml_node node = doc.select_node((std::string("//") + name).c_str()).node();
    if (!node) return std::nullopt;
    return std::string(node.text().get());
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

struct TextCase {
    const char *name;
    const char *code_page;
    std::string host;       // the bytes the host passes
    std::uint32_t status;   // 0 : sent
    std::string wire;       // sent: the element's text, UTF-8
    // Host text and wire text stand this many times over, then `host_end` follows the host
    // text: megabytes are built by the case that uses them, not by every test process.
    std::size_t times = 1;
    std::string host_end{};
};

class HostTextTest : public ::testing::TestWithParam<TextCase> {
protected:
    void SetUp() override {
        test::start_session(agent, service);
        ASSERT_FALSE(HasFatalFailure());
        service.reply_with(test::soap_reply("OK"));
    }
    TestService service;
    Agent agent;
};

TEST_P(HostTextTest, GoesOutIntactOrIsRefusedBeforeSending) {
    const TextCase &c = GetParam();
    const std::string host = repeat(c.host, c.times) + c.host_end;
    const std::string wire = repeat(c.wire, c.times);
    ASSERT_EQ(agent.set_option("code_page", c.code_page), 0);
    const std::string result = agent.QueryLimitSpeed(host, "d", "c");
    if (c.status == 0) {
        EXPECT_EQ(result, "OK");
        ASSERT_EQ(service.request_count(), 1u);
        const std::optional<std::string> sent = element_text(service.last_request().body, "strDeviceId");
        ASSERT_TRUE(sent) << "the request is not well-formed XML";
        EXPECT_EQ(sent->size(), wire.size());
        EXPECT_TRUE(*sent == wire);
    } else {
        // The message is in the host's code page: compare it converted the same way.
        CodePage code_page;
        ASSERT_EQ(code_page.select(c.code_page), 0u);
        EXPECT_EQ(result, "3199^" + code_page.from_utf8(status_message(c.status)));
        EXPECT_EQ(agent.last_status(), c.status);
        EXPECT_EQ(service.request_count(), 0u) << "a refused text was sent";
    }
}

// 16 bytes that four mebibytes of text repeat.
constexpr const char *kPiece = "京A·<&>\r\n";
constexpr std::size_t kFourMiBTimes = 4u << 20 >> 4;

INSTANTIATE_TEST_SUITE_P(
    HostTexts, HostTextTest,
    ::testing::Values(
        TextCase{"ControlCharacter", "UTF-8", "a\x01z", status::invalid_data, ""},
        TextCase{"ZeroByteInside", "UTF-8", std::string("a\0z", 3), status::invalid_data, ""},
        TextCase{"Escape", "UTF-8", "\x1B[31mred", status::invalid_data, ""},
        TextCase{"TabLineFeedCarriageReturnKept", "UTF-8", "a\tb\nc\rd\r\n", 0, "a\tb\nc\rd\r\n"},
        TextCase{"MarkupAndCdataEnd", "UTF-8", "<a x='1'>&amp;]]></a>", 0, "<a x='1'>&amp;]]></a>"},
        TextCase{"FourByteCharacter", "UTF-8", "\xF0\x9F\x9A\x97", 0, "\xF0\x9F\x9A\x97"},
        TextCase{"InvalidUtf8", "UTF-8", "ab\xFF", status::no_unicode_translation, ""},
        TextCase{"OverlongSlash", "UTF-8", "\xC0\xAF", status::no_unicode_translation, ""},
        TextCase{"Surrogate", "UTF-8", "\xED\xA0\x80", status::no_unicode_translation, ""},
        TextCase{"TruncatedSequence", "UTF-8", "\xE4\xBA", status::no_unicode_translation, ""},
        TextCase{"NonCharacterFFFE", "UTF-8", "\xEF\xBF\xBE", status::invalid_data, ""},
        TextCase{"GbkPlate", "GBK", "\xBE\xA9" "A", 0, "京A"},
        TextCase{"GbkByteItDoesNotHave", "GBK", "A\xFF", status::no_unicode_translation, ""},
        TextCase{"GbkLeadByteCutOff", "GBK", "A\xBE", status::no_unicode_translation, ""},
        TextCase{"GbkControlCharacter", "GBK", "\xBE\xA9\x02", status::invalid_data, ""},
        TextCase{"FourMegabytes", "UTF-8", kPiece, 0, kPiece, kFourMiBTimes},
        TextCase{"FourMegabytesEndingInABadByte", "UTF-8", kPiece, status::no_unicode_translation, "",
                 kFourMiBTimes, "\xC3"}),
    [](const auto &info) { return std::string(info.param.name); });

// Attachments whose paths hold blanks and Chinese, in both code pages: the element carries the
// path as UTF-8, the attachment the file's bytes; a missing one is named in the failure text
// in the host's own code page.
struct PathCase {
    const char *name;
    const char *code_page;
    std::string host_name;  // the file's name as the host's bytes (the name on disk)
    std::string wire_name;  // the same name in UTF-8
    bool exists;
};

class HostPathTest : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/a folder";
        fs::create_directory(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fs::path(dir).parent_path(), ignored);
    }
    std::string dir;
};

TEST_P(HostPathTest, AttachesTheFileAndNamesItInUtf8) {
    const PathCase &c = GetParam();
    const std::string host_path = dir + "/" + c.host_name;
    const std::string bytes("picture\0bytes", 13);
    if (c.exists) std::ofstream(host_path, std::ios::binary) << bytes;

    TestService service;
    service.reply_with([](const test::RecordedRequest &request) {
        return test::soap_reply(request.header("SOAPAction") == "\"uri:initTrans\"" ? "0000^42" : "stored");
    });
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("code_page", c.code_page), 0);
    ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^42");
    service.clear();
    test::Arguments arguments([&](std::string_view parameter) -> std::optional<std::string> {
        if (parameter == "lpszPicLocalPath3") return host_path;
        if (parameter.find("LocalPath") != std::string_view::npos) return std::string();
        return "v";
    });
    const std::string result = test::call_operation(agent, "SyncWriteVehicleInfo", arguments).value_or("");

    if (!c.exists) {
        EXPECT_TRUE(result.starts_with("8199^")) << result;
        EXPECT_EQ(agent.last_status(), status::file_not_found);
        EXPECT_NE(result.find(host_path), std::string::npos) << "the path is not named as the host wrote it";
        EXPECT_EQ(service.request_count(), 0u);
        return;
    }
    EXPECT_EQ(result, "stored");
    ASSERT_EQ(service.request_count(), 1u);
    const auto payloads = parse_dime(service.last_request().body);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(element_text(payloads[0].data, "strPicLocalPath3"), dir + "/" + c.wire_name);
    EXPECT_EQ(payloads[1].data, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    HostPaths, HostPathTest,
    ::testing::Values(
        PathCase{"BlanksAndChinese", "UTF-8", "图片 1 .jpg", "图片 1 .jpg", true},
        PathCase{"GbkName", "GBK", "\xCD\xBC\xC6\xAC 1.jpg", "图片 1.jpg", true},
        PathCase{"MissingWithAChineseName", "UTF-8", "没有 这个.jpg", "没有 这个.jpg", false},
        PathCase{"MissingWithAGbkName", "GBK", "\xC3\xBB\xD3\xD0.jpg", "没有.jpg", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Device keys are host text too: whatever URL one decodes to, the agent goes only where an
// http or https URL points and sends nothing that URL could smuggle in.
struct KeyCase {
    const char *name;
    std::string suffix;     // appended to the service's URL, or the whole URL when `whole`
    bool whole;
    std::uint32_t status;   // 0 : answered by the service
};

class HostKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HostKeyTest, GoesOnlyWhereAnHttpUrlPoints) {
    const KeyCase &c = GetParam();
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    Agent agent;
    agent.set_option("diagnostic_log", "");
    const std::string url = c.whole ? c.suffix : service.url() + c.suffix;
    const std::string result = agent.InitTrans("dev-1", encode_device_key(url));
    if (c.status == 0) {
        EXPECT_EQ(result, "0000^42");
        ASSERT_EQ(service.request_count(), 1u);
        EXPECT_EQ(service.last_request().target, "/korvane");
    } else {
        EXPECT_TRUE(result.starts_with("1199^" + status_message(c.status))) << result;
        EXPECT_EQ(agent.last_status(), c.status);
        EXPECT_EQ(service.request_count(), 0u);
    }
    for (const auto &request : service.requests()) EXPECT_FALSE(request.has_header("X-Injected"));
}

INSTANTIATE_TEST_SUITE_P(
    HostKeys, HostKeyTest,
    ::testing::Values(
        KeyCase{"ZeroByteEndsTheUrl", std::string("\0/elsewhere", 11), false, 0},
        KeyCase{"LineBreakWithAHeader", "\r\nX-Injected: 1", false, status::invalid_url},
        KeyCase{"BlankInThePath", " HTTP/1.0\r\nX-Injected: 1", false, status::invalid_url},
        KeyCase{"FileUrl", "file:///etc/passwd", true, status::unsupported_scheme},
        KeyCase{"FtpUrl", "ftp://127.0.0.1:1/x", true, status::unsupported_scheme},
        KeyCase{"NoHost", "http://", true, status::invalid_url}),
    [](const auto &info) { return std::string(info.param.name); });

// Options are host input too: a value that could never work is refused when it is set, with
// a status, instead of failing every call later. A code page must be an 8-bit one in which
// ASCII is itself; a proxy must be an HTTP proxy named as http://host[:port].
struct OptionCase {
    const char *name;
    const char *option;
    std::string value;
    std::uint32_t status;  // 0 : taken
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, IsTakenOrRefusedWithAStatus) {
    const OptionCase &c = GetParam();
    Agent agent;
    EXPECT_EQ(static_cast<std::uint32_t>(agent.set_option(c.option, c.value)), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{"CodePageUtf8", "code_page", "utf-8", 0},
        OptionCase{"CodePageGbk", "code_page", "GBK", 0},
        OptionCase{"CodePageCp1252", "code_page", "CP1252", 0},
        OptionCase{"CodePageLatin1", "code_page", "ISO-8859-1", 0},
        OptionCase{"CodePageUnknown", "code_page", "x-no-such-code", status::invalid_code_page},
        OptionCase{"CodePageUtf16", "code_page", "UTF-16", status::invalid_code_page},
        OptionCase{"CodePageUtf16LE", "code_page", "UTF-16LE", status::invalid_code_page},
        OptionCase{"CodePageUtf16BE", "code_page", "UTF-16BE", status::invalid_code_page},
        OptionCase{"CodePageUtf32", "code_page", "UTF-32", status::invalid_code_page},
        OptionCase{"CodePageUtf32LE", "code_page", "UTF-32LE", status::invalid_code_page},
        OptionCase{"CodePageUcs2", "code_page", "UCS-2", status::invalid_code_page},
        OptionCase{"CodePageUcs4", "code_page", "UCS-4", status::invalid_code_page},
        OptionCase{"CodePageUtf7", "code_page", "UTF-7", status::invalid_code_page},
        OptionCase{"CodePageEbcdic", "code_page", "IBM037", status::invalid_code_page},
        OptionCase{"ProxyHostAndPort", "proxy", "http://127.0.0.1:3128", 0},
        OptionCase{"ProxyNameWithoutPort", "proxy", "http://proxy.example", 0},
        OptionCase{"ProxyUpperCaseSchemeAndSlash", "proxy", "HTTP://Proxy-1.example:8080/", 0},
        OptionCase{"ProxyIpv6", "proxy", "http://[::1]:3128", 0},
        OptionCase{"ProxyNone", "proxy", "", 0},
        OptionCase{"ProxySocks", "proxy", "socks5://127.0.0.1:1080", status::invalid_argument},
        OptionCase{"ProxyHttps", "proxy", "https://127.0.0.1:3128", status::invalid_argument},
        OptionCase{"ProxyFtp", "proxy", "ftp://127.0.0.1:21", status::invalid_argument},
        OptionCase{"ProxyWithoutScheme", "proxy", "127.0.0.1:3128", status::invalid_argument},
        OptionCase{"ProxyBlankInside", "proxy", "http://proxy .example:3128", status::invalid_argument},
        OptionCase{"ProxyLineBreak", "proxy", "http://proxy:3128\r\nX-Injected: 1", status::invalid_argument},
        OptionCase{"ProxyZeroByte", "proxy", std::string("http://proxy\0:1", 15), status::invalid_argument},
        OptionCase{"ProxyCredentialsInTheUrl", "proxy", "http://user:pw@proxy:3128", status::invalid_argument},
        OptionCase{"ProxyPath", "proxy", "http://proxy:3128/x", status::invalid_argument},
        OptionCase{"ProxyNoHost", "proxy", "http://:3128", status::invalid_argument},
        OptionCase{"ProxyPortNotANumber", "proxy", "http://proxy:http", status::invalid_argument},
        OptionCase{"ProxyPortTooLarge", "proxy", "http://proxy:65536", status::invalid_argument},
        OptionCase{"ProxyPortEmpty", "proxy", "http://proxy:", status::invalid_argument}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
