// The inspector page's answers, without HTTP: which targets it serves and with what, what it
// never serves (files outside the store's attachments and kept requests, other hosts), and
// the policy every answer carries.
#include "inspector.hpp"
#include "named_device.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvane::service {
namespace {

using tool_test::TempDir;

// One row of the page table: target and host go into inspect(), and status, content_type and body
// are compared with its reply. The members are bare pointers to string literals, which live as
// long as the program, so the registered cases can hold them without owning anything.
struct PageCase {
    const char *name;
    const char *target;
    const char *host;
    int status;
    const char *content_type;  // its beginning
    const char *body;          // a part of the body ("" : not looked at)
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PageCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const PageCase &c, std::ostream *os) { *os << c.name; }

// Takes the first header whose name matches exactly, case included. A missing header comes back as
// an empty string, so the policy checks fail on it instead of crashing, and absent and empty look
// the same to the caller.
std::string header(const PageReply &reply, std::string_view name) {
    for (const auto &[n, v] : reply.headers)
        if (n == name) return v;
    return {};
}

class InspectorPage : public ::testing::TestWithParam<PageCase> {
protected:
    InspectorPage() : journal(dir / "store" / "rejected", {}) {
        // An ofstream creates no folders, so this has to precede the writes below, which would
        // otherwise fail silently. Each stream is a temporary closed at the end of its statement,
        // so the bytes are on disk before inspect() runs.
        std::filesystem::create_directories(dir / "store");
        std::ofstream(dir / "store" / "records.jsonl") << "{}\n";
        // A hex escape runs on as long as hex digits follow. The "p" ends this one; a word
        // starting with a to f would be swallowed by it.
        std::ofstream(dir / "store" / "000002-SyncWriteVehicleInfo-1.jpg") << "\xFF\xD8picture";
        std::ofstream(dir / "store" / "000002-SyncWriteVehicleInfo-2.avi") << "RIFFvideo";
        // A real file one level above the store: the 404 for /files/../secret.txt then shows a
        // refusal, not just a file that isn't there.
        std::ofstream(dir / "secret.txt") << "outside the store";
        auto capture = journal.capture();
        capture->write("POST / HTTP/1.1\r\n\r\n<bad/>");
        JournalEntry entry;
        entry.operation = "QueryLimitSpeed";
        entry.result = "E011^QueryLimitSpeed: element 2 <strDevice> deviates";
        entry.envelope = "<queryLimitSpeed><sid>***</sid><strDeviceId>3201050007</strDeviceId></queryLimitSpeed>";
        // keep() returns the name of the file it wrote. As the first one in a fresh folder it is
        // 000001-E011.http, the name the kept_request case asks for.
        entry.raw = capture->keep("E011");
        // Has to run before add(), so that the entry is listed with its device. No session device
        // or fields are set here, which leaves the envelope as the source of 3201050007.
        name_device(entry);
        journal.add(entry);
        source.url = "http://127.0.0.1:8086/";
        source.store = dir / "store";
        source.hosts = loopback_hosts("127.0.0.1", 8086);
    }

    // Declared before the journal because members are built in this order and the journal's path
    // comes from dir. Destruction runs in reverse, so the journal goes first.
    TempDir dir;
    Journal journal;
    InspectorSource source;
};

TEST_P(InspectorPage, AnswersAsItShould) {
    const PageCase &c = GetParam();
    std::string_view target = c.target;
    // Path and query are handed over separately: "/api/requests?after=0" becomes "/api/requests"
    // and "after=0".
    const auto question = target.find('?');
    // With no question mark the position is npos: the first substr then takes the whole target,
    // but npos + 1 wraps to 0 and would pass the whole target as the query too, hence the
    // condition.
    const PageReply reply = inspect(journal, source,
                                    {target.substr(0, question),
                                     question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
                                     c.host, {}, {}});
    EXPECT_EQ(reply.status, c.status);
    // rfind from position 0 can match only at the start, so this is a prefix test that lets
    // parameters such as a charset follow.
    EXPECT_EQ(reply.content_type.rfind(c.content_type, 0), 0u) << reply.content_type;
    std::string body = reply.body;
    // A reply may name a file instead of carrying its body. It is read in binary so that the \r\n
    // of a kept request survives on every platform; an unreadable file gives an empty body, which
    // fails any case expecting text.
    if (!reply.file.empty()) {
        std::ifstream in(reply.file, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(body.find(c.body), std::string::npos) << body.substr(0, 300);
    // Every answer, refusals included, allows nothing from elsewhere.
    EXPECT_EQ(header(reply, "Content-Security-Policy").rfind("default-src 'none'; script-src 'self';", 0), 0u);
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    // The API's answers are shown, unless a download was asked for.
    if (reply.content_type.rfind("application/json", 0) == 0) {
        // Both sides are booleans that must agree: download=1 requires the header, while
        // download=0 or no such parameter requires its absence.
        EXPECT_EQ(header(reply, "Content-Disposition").empty(), target.find("download=1") == std::string_view::npos);
    }
}

// The last argument makes each row's name part of the test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Targets, InspectorPage,
    ::testing::Values(
        PageCase{"page", "/", "127.0.0.1:8086", 200, "text/html", "<script src=\"/inspector.js\""},
        PageCase{"page_by_localhost", "/", "localhost:8086", 200, "text/html", ""},
        PageCase{"script", "/inspector.js", "127.0.0.1:8086", 200, "text/javascript", "textContent"},
        PageCase{"style", "/inspector.css", "127.0.0.1:8086", 200, "text/css", ""},
        PageCase{"wsdl_names_the_host_asked", "/?wsdl", "localhost:8086", 200, "text/xml",
                 "<soap:address location=\"http://localhost:8086/\""},
        PageCase{"wsdl_any_case", "/?WSDL", "127.0.0.1:8086", 200, "text/xml", "wsdl:definitions"},
        PageCase{"requests", "/api/requests?after=0", "127.0.0.1:8086", 200, "application/json",
                 "\"code\":\"E011\""},
        PageCase{"one_request", "/api/requests/1", "127.0.0.1:8086", 200, "application/json",
                 "\"name\":\"lpszCarType\",\"element\":\"strCarType\""},
        PageCase{"refusal_under_the_device_its_body_names", "/api/requests?after=0", "127.0.0.1:8086", 200,
                 "application/json", "\"device\":\"3201050007\",\"device_named\":true"},
        PageCase{"one_request_saved_indented", "/api/requests/1?download=1", "127.0.0.1:8086", 200,
                 "application/json", "{\n  \"id\": 1,\n  \"time\": \""},
        PageCase{"one_request_shown_unless_saved", "/api/requests/1?download=0", "127.0.0.1:8086", 200,
                 "application/json", "{\"id\":1,"},
        PageCase{"request_not_remembered", "/api/requests/2", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"request_not_a_number", "/api/requests/1x", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"state", "/api/state", "127.0.0.1:8086", 200, "application/json", "\"rejected\":1"},
        PageCase{"picture", "/files/000002-SyncWriteVehicleInfo-1.jpg", "127.0.0.1:8086", 200, "image/jpeg", "picture"},
        PageCase{"video_downloaded", "/files/000002-SyncWriteVehicleInfo-2.avi", "127.0.0.1:8086", 200,
                 "application/octet-stream", "RIFF"},
        PageCase{"records_not_a_file_of_the_page", "/files/records.jsonl", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"no_way_out_of_the_store", "/files/../secret.txt", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"no_way_out_encoded", "/files/..%2Fsecret.txt", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"missing_attachment", "/files/000009-WriteFlux-1.jpg", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"kept_request", "/raw/000001-E011.http", "127.0.0.1:8086", 200, "application/octet-stream",
                 "POST / HTTP/1.1\r\n\r\n<bad/>"},
        PageCase{"only_kept_requests", "/raw/../records.jsonl", "127.0.0.1:8086", 404, "text/plain", ""},
        PageCase{"other_host", "/api/requests?after=0", "attacker.example:8086", 403, "text/plain", ""},
        PageCase{"no_host", "/", "", 403, "text/plain", ""},
        PageCase{"unknown", "/admin", "127.0.0.1:8086", 404, "text/plain", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Which device a journal entry is listed under, and whether only its body says so.
struct NamedCase {
    const char *name;
    // Selects the source a row exercises: rows with true give fields and an empty envelope, rows
    // with false give no fields and leave only the envelope text to search.
    bool fields_read;
    Pairs fields;
    const char *envelope;
    const char *session_device;  // the live session's device; "" none
    const char *device;
    bool named;
};
void PrintTo(const NamedCase &c, std::ostream *os) { *os << c.name; }

class NamedDevice : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedDevice, TiesTheEntryToTheRightDevice) {
    const NamedCase &c = GetParam();
    JournalEntry entry;
    entry.fields_read = c.fields_read;
    entry.fields = c.fields;
    entry.envelope = c.envelope;
    entry.device = c.session_device;
    // Reads the first character, so a row without a session needs "" and not a null pointer.
    entry.session_live = *c.session_device != '\0';
    // Changes the entry in place. With session device 3201050099 and 3201050001 in the fields, the
    // former stays and device_named is false.
    name_device(entry);
    EXPECT_EQ(entry.device, c.device);
    EXPECT_EQ(entry.device_named, c.named);
}

// The vector names the element type, which the nested braces need; Values() could not deduce it.
// The envelope rows accept a prefix and attributes and turn &amp; into &, while a numeric
// reference, nested markup or a missing end tag yields no device.
INSTANTIATE_TEST_SUITE_P(
    Entries, NamedDevice,
    ::testing::ValuesIn(std::vector<NamedCase>{
        {"no_live_session_fields_read", true, {{"strDeviceId", "3201050001"}, {"strStatus", "1"}}, "", "",
         "3201050001", true},
        {"live_session_wins_over_the_body", true, {{"strDeviceId", "3201050001"}}, "", "3201050099", "3201050099",
         false},
        {"refused_before_fields_read", false, {},
         "<s:Body><m:writeFlux><sid>***</sid><m:strDeviceId>32&amp;01</m:strDeviceId></m:writeFlux></s:Body>", "",
         "32&01", true},
        {"element_with_attributes", false, {}, "<strDeviceId xsi:type=\"xsd:string\">A1</strDeviceId>", "", "A1",
         true},
        {"similar_name_is_not_it", false, {}, "<strDeviceIdX>A1</strDeviceIdX><strDeviceType>1</strDeviceType>",
         "", "", false},
        {"empty_element", false, {}, "<strDeviceId/>", "", "", false},
        {"markup_inside", false, {}, "<strDeviceId><b>A1</b></strDeviceId>", "", "", false},
        {"not_closed", false, {}, "<strDeviceId>A1", "", "", false},
        {"character_reference_not_guessed", false, {}, "<strDeviceId>&#65;1</strDeviceId>", "", "", false},
        {"nothing_named", true, {{"strStatus", "1"}}, "", "", "", false},
    }),
    [](const auto &info) { return std::string(info.param.name); });

// The vectors are compared in order. A client leaves the default port out of its Host header, so
// names without a port appear for 80, and for 443 when the third argument is true, but not for
// 8086. An IPv6 address is bracketed, as Host requires.
TEST(InspectorHosts, LoopbackNamesOnlyOnALoopbackAddress) {
    EXPECT_EQ(loopback_hosts("127.0.0.1", 8086),
              (std::vector<std::string>{"127.0.0.1:8086", "localhost:8086"}));
    EXPECT_EQ(loopback_hosts("::1", 80), (std::vector<std::string>{"[::1]:80", "[::1]", "localhost:80", "localhost"}));
    EXPECT_EQ(loopback_hosts("127.0.0.1", 443, true),
              (std::vector<std::string>{"127.0.0.1:443", "127.0.0.1", "localhost:443", "localhost"}));
    EXPECT_TRUE(loopback_hosts("0.0.0.0", 8086).empty());
    EXPECT_TRUE(loopback_hosts("192.0.2.7", 8086).empty());
}

}  // namespace
}  // namespace korvane::service
