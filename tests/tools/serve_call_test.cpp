// `korvane serve` with `korvane call` and `korvane run` against it: what the calls print and
// exit with, what the service stores (records and attachments, byte for byte), and how the
// service answers requests that deviate from their operation.
#include "operation_table.hpp"
#include "soap/reply_reader.hpp"
#include "tool_process.hpp"

#include <korvane/device_key.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <regex>

namespace korvane::tool_test {
namespace {

using json = nlohmann::ordered_json;

// A service of its own for each test, with a store in a temporary directory.
class ServeTest : public ::testing::Test {
protected:
    // The service below is built with this path, so it must depend on nothing but dir, which is
    // ready by then.
    std::filesystem::path store() const { return dir / "store"; }
    // Reads the store afresh at each call, so a test calls it after the tool has exited. Parsing
    // into ordered_json keeps the fields in the order the service wrote them, which the upload
    // test compares.
    std::vector<json> records() const {
        std::vector<json> out;
        for (const std::string &line : read_lines(store() / "records.jsonl")) out.push_back(json::parse(line));
        return out;
    }
    // `korvane call ...` logged in as dev-7 through --endpoint.
    RunResult call_logged_in(std::vector<std::string> args) const {
        // The subcommand has to lead, so it goes in front of the operation name that the caller
        // put first in args.
        args.insert(args.begin(), "call");
        // --endpoint comes last in this list because the URL pushed next is its value; anything
        // added between the two would be taken for the endpoint.
        for (const char *a : {"--device", "dev-7", "--endpoint"}) args.emplace_back(a);
        args.push_back(service.url());
        // The log lies beside the store, not in it, since the upload test counts the files in the
        // store.
        args.emplace_back("--log=" + (dir / "diagnostic.log").string());
        return run_tool(args);
    }

    // dir must stay declared before service: the service's store path is made from it, and members
    // are destroyed in reverse order, so the service goes before its directory does.
    TempDir dir;
    ServeProcess service{store()};
};

// name=value for every parameter of an operation: the values given, else "v-<name>" or 7.
std::vector<std::string> all_parameters(std::string_view method,
                                        const std::map<std::string, std::string> &given) {
    std::vector<std::string> words;
    // The result of find_operation is dereferenced unchecked, so method must name an operation of
    // the table, in its exact case.
    for (const Parameter &p : find_operation(method)->parameters) {
        // A value given as empty text still counts as given: lpszViolationType2 mapped to ""
        // yields "lpszViolationType2=", not the "v-" default.
        const auto it = given.find(std::string(p.name));
        const std::string value = it != given.end() ? it->second
                                  : p.is_number() ? "7"
                                                                      : "v-" + std::string(p.name);
        words.push_back(std::string(p.name) + "=" + value);
    }
    return words;
}

// The same size and seed give the same bytes on every run, because the standard fixes the output
// of mt19937; a failed comparison can therefore be repeated. Different seeds keep two pictures
// from sharing their content.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// InitTrans is called with its own parameters and without --device, so the tool adds no login or
// logout around it and the store holds exactly one record.
TEST_F(ServeTest, LoginPrintsTheSessionIdAndStoresTheDeviceAndItsKey) {
    const std::string key = encode_device_key(service.url());
    const RunResult r = run_tool({"call", "InitTrans", "lpszDeviceId=dev-7", "lpszDeviceKey=" + key});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("0000\\^[0-9]{9}\n"))) << r.out;
    EXPECT_EQ(r.err, "");

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["seq"], 1);
    EXPECT_EQ(stored[0]["operation"], "InitTrans");
    EXPECT_EQ(stored[0]["device"], "dev-7");
    // The output is "0000^", nine digits and a newline, so the session id starts at offset 5 and
    // is 9 characters long.
    EXPECT_EQ(stored[0]["session"], r.out.substr(5, 9));
    // Fields are stored under their element names (strDeviceId), not the parameter names of the
    // command line (lpszDeviceId). The key is spliced into the JSON text unescaped, so it may hold
    // no quote or backslash.
    EXPECT_EQ(stored[0]["fields"], json::parse(R"({"strDeviceId":"dev-7","strDeviceKey":")" + key + "\"}"));
    EXPECT_EQ(stored[0]["attachments"], json::array());
}

TEST_F(ServeTest, UploadWithTwoPicturesStoresTheRecordAndThePicturesByteForByte) {
    // Neither size is a multiple of 4, the unit DIME pads its data to: 70001 leaves a remainder of
    // 1 and needs 3 padding bytes, 3 needs 1. Padding kept as data, or data cut with the padding,
    // would show when the stored files are compared.
    const std::string first = random_bytes(70001, 1);
    const std::string second = random_bytes(3, 2);
    write_file(dir / "front.jpg", first);
    // The upper-case extension is deliberate: the stored name is expected to end in .png.
    write_file(dir / "plate.PNG", second);
    // These values test the way through XML and back: non-ASCII text, the markup characters < >
    // and &, a negative number and an empty text.
    std::map<std::string, std::string> given = {
        {"lpszLicense", "苏A·12345 <&>"},
        {"lSpeed", "-92"},
        {"lpszPicLocalPath1", (dir / "front.jpg").string()},
        {"lpszPicLocalPath2", (dir / "plate.PNG").string()},
        {"lpszViolationType2", ""},
    };
    // The remaining paths are set to empty, or all_parameters would fill them with names such as
    // "v-lpszPicLocalPath3", files that this test never writes.
    for (int i = 3; i <= 7; ++i) given["lpszPicLocalPath" + std::to_string(i)] = "";
    std::vector<std::string> words = all_parameters("SyncWriteVehicleInfo", given);
    words.insert(words.begin(), "SyncWriteVehicleInfo");
    const RunResult r = call_logged_in(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000^OK\n");

    const auto stored = records();
    // --device and --endpoint make the tool log in before the operation and log out after it,
    // hence InitTrans, the upload and CloseTrans, with the upload as number 2.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["operation"], "InitTrans");
    EXPECT_EQ(stored[2]["operation"], "CloseTrans");
    const json &upload = stored[1];
    EXPECT_EQ(upload["seq"], 2);
    EXPECT_EQ(upload["operation"], "SyncWriteVehicleInfo");
    EXPECT_EQ(upload["device"], "dev-7");
    EXPECT_EQ(upload["session"], stored[0]["session"]);

    // Every field under its element, in the operation's order, with the values given.
    json expected = json::object();
    // Builds the expected object by the same rule as all_parameters, but keyed by element name.
    // Numbers are expected as text, so lSpeed is the string "-92" and a defaulted number the
    // string "7".
    for (const Parameter &p : find_operation("SyncWriteVehicleInfo")->parameters) {
        const auto it = given.find(std::string(p.name));
        expected[std::string(p.element)] = it != given.end() ? it->second
                                           : p.is_number() ? "7"
                                                                               : "v-" + std::string(p.name);
    }
    // Comparing the dumped text makes the order of the fields count, as well as their names and
    // values.
    EXPECT_EQ(upload["fields"].dump(), expected.dump());

    ASSERT_EQ(upload["attachments"].size(), 2u);
    EXPECT_EQ(upload["attachments"][0]["element"], "strPicLocalPath1");
    // The name is made of the record's seq padded to six digits, the operation, the attachment's
    // number counted from 1, and the extension in lower case: seq 2 gives 000002.
    EXPECT_EQ(upload["attachments"][0]["file"], "000002-SyncWriteVehicleInfo-1.jpg");
    EXPECT_EQ(upload["attachments"][0]["bytes"], first.size());
    EXPECT_EQ(upload["attachments"][1]["element"], "strPicLocalPath2");
    EXPECT_EQ(upload["attachments"][1]["file"], "000002-SyncWriteVehicleInfo-2.png");
    EXPECT_EQ(read_file(store() / "000002-SyncWriteVehicleInfo-1.jpg"), first);
    EXPECT_EQ(read_file(store() / "000002-SyncWriteVehicleInfo-2.png"), second);
    // Nothing else lies in the store.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(store())) ++files;
    // The three are records.jsonl and the two pictures.
    EXPECT_EQ(files, 3u);
}

// How `korvane call` ends: what it prints and its exit status.
struct CallCase {
    // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char *name;
    // "{url}" stands for the service's URL, "{dead}" for a closed port, "{deadkey}" for its key
    std::vector<std::string> args;
    // In this table 0 means the call was answered, 1 that it was refused or failed, and 2 that the
    // command line itself was wrong.
    int status;
    // Since the whole output must match, "" demands that nothing was printed. The ^ after a result
    // code has to be escaped, or it would be an anchor.
    const char *out;  // regular expression for the whole of stdout
    // Since this is only searched for, "" matches whatever stderr holds and leaves it unchecked. A
    // dot does not match a newline, so "WriteFlx\".*WriteFlux" wants the suggestion on the same
    // line as the error.
    const char *err;  // regular expression searched in stderr
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name in failure
// messages.
void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

// ServeTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CallExitTest : public ServeTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallExitTest, PrintsTheResultAndTellsHowTheCallEnded) {
    std::vector<std::string> args{"call"};
    // The failure cases count on nothing listening on port 1 of the loopback interface, so that a
    // connection there cannot succeed.
    const std::string dead = "http://127.0.0.1:1/";
    // Copied, not referenced, because the placeholders are replaced in place while the shared
    // parameter stays as it is.
    for (std::string a : GetParam().args) {
        // Each placeholder is replaced at most once per argument. The order of the three does not
        // matter: "{dead}" includes its closing brace and so is not found inside "{deadkey}".
        for (const auto &[from, to] : {std::pair<std::string, std::string>{"{url}", service.url()},
                                       {"{deadkey}", encode_device_key(dead)},
                                       {"{dead}", dead}})
            if (const auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
        args.push_back(a);
    }
    // Added even to the cases with a faulty command line; "no_operation" thus runs as call with a
    // --log option and nothing else.
    args.emplace_back("--log=" + (dir / "diagnostic.log").string());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(GetParam().out))) << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().err))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallExitTest,
    ::testing::Values(
        CallCase{"answered", {"QueryLimitSpeed", "--device", "d", "--endpoint", "{url}"}, 0, "0000\\^60\n", ""},
        CallCase{"answered_empty_and_absent",
                 {"QueryViolateSpeed", "lpszDeviceId=", "--device", "d", "--endpoint", "{url}"}, 0,
                 "0000\\^66\n", ""},
        CallCase{"missing_argument",
                 {"WriteFlux", "lpszDeviceId=d", "lpszDirectId=1", "byDriveWayId=2", "lpszPeriodBegin=a",
                  "--device", "d", "--endpoint", "{url}"},
                 2, "", "1 missing argument of WriteFlux.*\n  lpszPeriodEnd\n"},
        CallCase{"refused_empty_key", {"InitTrans", "lpszDeviceId=d", "lpszDeviceKey="}, 4,
                 "1101\\^密钥为空\n", ""},
        CallCase{"failed_without_login", {"QuerySyncTime"}, 4, "8199\\^.+\n", "no endpoint was given"},
        CallCase{"failed_login", {"QuerySyncTime", "--device", "d", "--endpoint", "{dead}"}, 7, "1199\\^.+\n",
                 "login did not succeed: 1199\\^.+ \\(the device key decodes to the endpoint URL "
                 "\"http://127\\.0\\.0\\.1:1/\"\\); QuerySyncTime was not run"},
        CallCase{"failed_own_login", {"InitTrans", "lpszDeviceId=d", "lpszDeviceKey={deadkey}"}, 7, "1199\\^.+\n",
                 "InitTrans did not reach the service; the device key decodes to the endpoint URL "
                 "\"http://127\\.0\\.0\\.1:1/\""},
        CallCase{"unknown_operation", {"WriteFlx"}, 2, "", "unknown operation \"WriteFlx\".*WriteFlux"},
        CallCase{"operation_in_wrong_case", {"writeflux"}, 2, "", "did you mean WriteFlux\\?"},
        CallCase{"unknown_parameter", {"WriteFlux", "lpszDeviceID=1"}, 2, "",
                 "unknown parameter \"lpszDeviceID\" for WriteFlux; its parameters are: lpszDeviceId, "
                 "lpszDirectId, byDriveWayId, lpszPeriodBegin, lpszPeriodEnd, lFlux \\(number\\)"},
        CallCase{"number_not_a_number", {"WriteFlux", "lFlux=12a"}, 2, "", "lFlux takes a 32-bit signed integer"},
        CallCase{"number_out_of_range", {"WriteFlux", "lFlux=2147483648"}, 2, "", "32-bit"},
        CallCase{"not_an_assignment", {"WriteFlux", "lFlux"}, 2, "", "expected name=value"},
        CallCase{"device_without_key", {"QuerySyncTime", "--device", "d"}, 2, "", "--device needs --key"},
        CallCase{"key_and_endpoint", {"QuerySyncTime", "--device", "d", "--key", "5A", "--endpoint", "{url}"},
                 2, "", "not both"},
        CallCase{"no_operation", {}, 2, "", "operation is required"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServeTest, RunPlaysAScriptOnOneAgentAndPrintsEachResult) {
    const std::string key = encode_device_key(service.url());
    const std::string script =
        "# a day's traffic, shortened\n"
        "\n"
        "InitTrans lpszDeviceId='dev 9' \"lpszDeviceKey=" + key + "\"\n"
        "QueryViolateSpeed lpszDirectId=01   # a comment after the call\n"
        "WriteFlux lpszDeviceId=d lpszDirectId=01 byDriveWayId=2 lpszPeriodBegin=a\n"
        "NWriteDeviceStatus lpszDeviceId=dev\\ 9 lpszTemperature=\"-3 \\\"C\\\"\"\n"
        "CloseTrans\n"
        "QuerySyncTime\n";
    // Each result labelled with its line and operation.
    const std::regex expected(
        "3 InitTrans: 0000\\^([0-9]{9})\n"
        "4 QueryViolateSpeed: 0000\\^66\n"
        "5 WriteFlux: 4100\\^lpszPeriodEnd\n"
        "6 NWriteDeviceStatus: 0000\\^OK\n"
        "7 CloseTrans: 0000\\^OK\n"
        "8 QuerySyncTime: E021\\^the session id is not live; log in with InitTrans first\n");
    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "stdin" : "file");
        write_file(dir / "day.script", script);
        const RunResult r = from_stdin ? run_tool({"run", "-", "--log", (dir / "log").string()}, script)
                                       : run_tool({"run", (dir / "day.script").string(), "--log", (dir / "log").string()});
        EXPECT_EQ(r.status, 4) << r.err;  // one call was refused before sending
        std::smatch match;
        ASSERT_TRUE(std::regex_match(r.out, match, expected)) << r.out;
        EXPECT_EQ(r.out.find(match[1].str(), match.position(1) + 9), std::string::npos)
            << "the refusal echoes the session id";
    }
    const auto stored = records();
    ASSERT_EQ(stored.size(), 8u);  // four accepted calls per run
    EXPECT_EQ(stored[0]["device"], "dev 9");
    EXPECT_EQ(stored[1]["operation"], "QueryViolateSpeed");
    EXPECT_EQ(stored[2]["operation"], "NWriteDeviceStatus");
    EXPECT_EQ(stored[2]["fields"]["strDeviceId"], "dev 9");
    EXPECT_EQ(stored[2]["fields"]["strTemperature"], "-3 \"C\"");
    EXPECT_EQ(stored[2]["fields"]["strReserveOne"], "");
}

TEST_F(ServeTest, RunChecksEveryLineBeforeTheFirstCall) {
    const std::string key = encode_device_key(service.url());
    const RunResult r = run_tool({"run", "-"}, "InitTrans lpszDeviceId=d lpszDeviceKey=" + key +
                                                   "\nQuerySyncTime\nQueryLimitSpeed lpszCarTyp=1\n'open\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("<stdin>:3: unknown parameter \"lpszCarTyp\""), std::string::npos) << r.err;
    // Not even the login may have reached the store. This works as a test because the service does
    // not create the file until it has something to record.
    EXPECT_FALSE(std::filesystem::exists(store() / "records.jsonl"));
    const RunResult quote = run_tool({"run", "-"}, "QuerySyncTime\nCloseTrans 'x\n");
    EXPECT_EQ(quote.status, 2);
    EXPECT_NE(quote.err.find("<stdin>:2: unterminated ' quote"), std::string::npos) << quote.err;
}

TEST_F(ServeTest, TraceShowsRequestsAndRepliesWithTheSessionIdMasked) {
    const RunResult r = run_tool({"call", "QuerySyncTime", "--device", "d", "--endpoint", service.url(), "--trace",
                                  "--log", (dir / "log").string()});
    EXPECT_EQ(r.status, 0);
    // The trace masks the id, so the real one is taken from the stored login record. Using at(0)
    // makes an empty store fail the test with an exception instead of reading past the end.
    const std::string session = records().at(0)["session"];
    EXPECT_EQ(r.err.find(session), std::string::npos) << r.err;
    for (const char *part : {"* InitTrans\n", "* transport: korvane's own (plain http)\n",
                             "> SOAPAction: \"uri:initTrans\"\n", "      <strDeviceId>d</strDeviceId>\n",
                             "< HTTP/1.1 200 OK\n", "<return>0000^***</return>", "* QuerySyncTime\n",
                             "<sessionId>***</sessionId>", "<sid>***</sid>", "* CloseTrans\n", "first byte after "})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;

    // Raw: the envelopes as they went, each on its one line.
    const RunResult raw = run_tool({"call", "QuerySyncTime", "--device", "d", "--endpoint", service.url(),
                                    "--trace-raw", "--log", (dir / "log").string()});
    EXPECT_EQ(raw.status, 0);
    // The elements must follow one another directly here, whereas the plain trace above puts
    // strDeviceId on an indented line of its own.
    EXPECT_NE(raw.err.find("<querySyncTime><sessionId>***</sessionId></querySyncTime>"), std::string::npos) << raw.err;
}

// A request written by hand: the children of the method element, by element name.
using Children = std::vector<std::pair<std::string, std::string>>;

// Gives the children of a correct request, for a test to spoil: the session first, if the
// operation has one, then the parameters in table order. For WriteFlux that is 7 children: index 0
// is the session, 3 is strDriveWayId, 4 and 5 are the period's begin and end, 6 is lFlux.
Children children_of(std::string_view method, const std::string &session) {
    const Operation &op = *find_operation(method);
    Children children;
    if (!op.session_element.empty()) children.emplace_back(op.session_element, session);
    for (const Parameter &p : op.parameters)
        if (!p.element.empty())
            children.emplace_back(p.element, p.is_number() ? "5" : "");
    return children;
}

// Names and values go in without XML escaping, so a case must not use < or & in them. The method
// element is passed apart from the children so that it can deviate by itself.
std::string envelope(std::string_view method_element, const Children &children) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><" +
        std::string(method_element) + ">";
    for (const auto &[name, value] : children) body += "<" + name + ">" + value + "</" + name + ">";
    return body + "</" + std::string(method_element) + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct DeviationCase {
    const char *name;
    const char *action;
    const char *method_element;
    const char *operation;                       // whose children to start from
    // Edits the correct children in place; it does nothing when the deviation lies in the action,
    // the method element or the session id.
    std::function<void(Children &)> change;      // what deviates
    const char *text;                            // the service's result text
};

void PrintTo(const DeviationCase &c, std::ostream *os) { *os << c.name; }

class DeviationTest : public ServeTest, public ::testing::WithParamInterface<DeviationCase> {};

TEST_P(DeviationTest, IsAnsweredWithTheFirstDeviationAndNothingIsStored) {
    const DeviationCase &c = GetParam();
    // No login has handed out "123", so the session is dead in every case. The cases that expect
    // E010, E011 or E012 thus also show that the form of a request is judged before its session;
    // only the request without another deviation gets E021.
    Children children = children_of(c.operation, "123");
    c.change(children);
    // Sent over a plain socket, past the agent, so that the action, the element names and their
    // order arrive just as the case wrote them.
    const std::string response =
        raw_exchange(service.port(), http_post("text/xml; charset=utf-8", c.action, envelope(c.method_element, children)));
    // A deviating but readable request is answered with status 200 and the error as its result
    // text, unlike a malformed body, which gets an HTTP error status.
    EXPECT_EQ(http_status(response), 200) << response;
    // Packed by hand so that read_rpc_result can extract the text; the expected texts hold plain <
    // and >, which travel escaped in the reply's XML.
    HttpReply reply;
    reply.status = 200;
    reply.body = http_body(response);
    EXPECT_EQ(read_rpc_result(reply), c.text);
    EXPECT_FALSE(std::filesystem::exists(store() / "records.jsonl"));
}

// Changes the name but keeps value and position. The index counts from 0 and must be within range,
// while the service's messages count from 1: index 3 is reported as element 4.
void rename_at(Children &c, std::size_t i, const char *name) { c[i].first = name; }

INSTANTIATE_TEST_SUITE_P(
    Requests, DeviationTest,
    ::testing::Values(
        DeviationCase{"soap_action", "uri:writeflux", "writeFlux", "WriteFlux", [](Children &) {},
                      "E011^WriteFlux: SOAPAction \"uri:writeflux\" deviates: expected \"uri:writeFlux\""},
        DeviationCase{"method_element", "uri:writeFlux", "writeflux", "WriteFlux", [](Children &) {},
                      "E011^WriteFlux: method element <writeflux> deviates: expected <writeFlux>"},
        DeviationCase{"session_element", "uri:querySyncTime", "querySyncTime", "QuerySyncTime",
                      [](Children &c) { rename_at(c, 0, "sid"); },
                      "E011^QuerySyncTime: session element <sid> deviates: expected <sessionId>"},
        DeviationCase{"renamed_element", "uri:writeFlux", "writeFlux", "WriteFlux",
                      [](Children &c) { rename_at(c, 3, "strDriveWay"); },
                      "E011^WriteFlux: element 4 <strDriveWay> deviates: expected <strDriveWayId>"},
        DeviationCase{"elements_swapped", "uri:writeFlux", "writeFlux", "WriteFlux",
                      [](Children &c) { std::swap(c[4], c[5]); },
                      "E011^WriteFlux: element 5 <strPeriodEnd> deviates: expected <strPeriodBegin>"},
        DeviationCase{"element_missing", "uri:writeFlux", "writeFlux", "WriteFlux",
                      [](Children &c) { c.pop_back(); },
                      "E011^WriteFlux: element <lFlux> is missing after <strPeriodEnd>"},
        DeviationCase{"element_extra", "uri:writeFlux", "writeFlux", "WriteFlux",
                      [](Children &c) { c.emplace_back("strReserve", "x"); },
                      "E011^WriteFlux: unexpected element <strReserve> after <lFlux>; <writeFlux> holds 7 elements"},
        DeviationCase{"number_not_decimal", "uri:writeFlux", "writeFlux", "WriteFlux",
                      [](Children &c) { c.back().second = "0x1F"; },
                      "E011^WriteFlux: element <lFlux> holds \"0x1F\"; expected a decimal integer"},
        DeviationCase{"unknown_operation", "uri:writeFlow", "writeFlow", "WriteFlux", [](Children &) {},
                      "E010^no operation has the SOAPAction \"uri:writeFlow\" or the method element <writeFlow>"},
        DeviationCase{"paths_without_attachments", "uri:syncWriteVehicleInfo", "syncWriteVehicleInfo",
                      "SyncWriteVehicleInfo",
                      [](Children &c) {
                          for (auto &[name, value] : c)
                              if (name == "strPicLocalPath3") value = "C:\\pics\\3.jpg";
                      },
                      "E012^SyncWriteVehicleInfo: the path elements name 1 file but the request carries 0 "
                      "attachments (files travel in an application/dime request)"},
        DeviationCase{"session_not_live", "uri:writeFlux", "writeFlux", "WriteFlux", [](Children &) {},
                      "E021^the session id is not live; log in with InitTrans first"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServeTest, OnlyListedDevicesMayLogIn) {
    TempDir other;
    ServeProcess strict(other / "store", {"--device", "dev-1", "--device", "dev-2"});
    const std::string key = encode_device_key(strict.url());
    const RunResult allowed = run_tool({"call", "InitTrans", "lpszDeviceId=dev-2", "lpszDeviceKey=" + key});
    EXPECT_EQ(allowed.status, 0);
    EXPECT_EQ(allowed.out.substr(0, 5), "0000^");
    const RunResult stranger = run_tool({"call", "QuerySyncTime", "--device", "dev-3", "--key", key});
    EXPECT_EQ(stranger.status, 67);  // the login was refused
    EXPECT_EQ(stranger.out, "E020^device \"dev-3\" may not log in\n");
    EXPECT_EQ(read_lines(other / "store" / "records.jsonl").size(), 1u);
}

// --fail-on-reply: an error text of the service (exit 3) told apart from a refusal or failure
// of the agent's own (exit 4 for a refusal), against a service that lets only dev-1 log in.
struct ReplyCase {
    const char *name;
    std::vector<std::string> args;  // "{key}" stands for the service's device key
    std::string script;             // stdin, with "{key}" too
    int status;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

// Not derived from ServeTest, whose service would be started without the --device restriction
// these cases need.
class FailOnReplyTest : public ::testing::TestWithParam<ReplyCase> {
protected:
    TempDir dir;
    ServeProcess service{dir / "store", {"--device", "dev-1"}};
};

TEST_P(FailOnReplyTest, ExitsThreeForAServiceErrorAndOneForTheAgentsOwn) {
    const std::string key = encode_device_key(service.url());
    auto with_key = [&key](std::string text) {
        // Replaces every occurrence, searching from the start each time; the loop ends because the
        // key itself does not contain "{key}". The 5 is the length of that placeholder.
        for (std::size_t at; (at = text.find("{key}")) != std::string::npos;) text.replace(at, 5, key);
        return text;
    };
    std::vector<std::string> args;
    for (const std::string &a : GetParam().args) args.push_back(with_key(a));
    const RunResult r = run_tool(args, with_key(GetParam().script));
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
}

// The last query is sent with a session that has just been closed, so the service answers with an
// error text although the agent itself refuses nothing.
const std::string kLoginOutAndAfter = "InitTrans lpszDeviceId=dev-1 lpszDeviceKey={key}\nCloseTrans\nQuerySyncTime\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, FailOnReplyTest,
    ::testing::Values(
        ReplyCase{"call_error_text", {"call", "InitTrans", "lpszDeviceId=dev-3", "lpszDeviceKey={key}"}, "", 0},
        ReplyCase{"call_error_text_failing",
                  {"call", "InitTrans", "lpszDeviceId=dev-3", "lpszDeviceKey={key}", "--fail-on-reply"}, "", 3},
        ReplyCase{"call_success", {"call", "InitTrans", "lpszDeviceId=dev-1", "lpszDeviceKey={key}", "--fail-on-reply"},
                  "", 0},
        ReplyCase{"call_agent_failure", {"call", "QuerySyncTime", "--fail-on-reply"}, "", 4},
        ReplyCase{"run_error_text", {"run", "-"}, kLoginOutAndAfter, 0},
        ReplyCase{"run_error_text_failing", {"run", "-", "--fail-on-reply"}, kLoginOutAndAfter, 3},
        ReplyCase{"run_refusal_outweighs", {"run", "-", "--fail-on-reply"}, kLoginOutAndAfter + "WriteFlux\n", 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServeTest, QueriesAnswerTheConfiguredValuesAndTheServiceStopsOnSigterm) {
    TempDir other;
    // The three options set what the queries answer; without them the other tests see 60 and 66
    // for the two speeds.
    ServeProcess configured(other / "store",
                            {"--sync-time", "2024-05-01 08:30:00", "--limit-speed", "80", "--violate-speed", "88"});
    const std::string key = encode_device_key(configured.url());
    const RunResult r = run_tool({"run", "-"}, "InitTrans lpszDeviceId=d lpszDeviceKey=" + key +
                                                   "\nQuerySyncTime\nQueryLimitSpeed\nQueryViolateSpeed\nCloseTrans\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("1 InitTrans: 0000\\^[0-9]+\n2 QuerySyncTime: 0000\\^2024-05-01 "
                                                   "08:30:00\n3 QueryLimitSpeed: 0000\\^80\n4 QueryViolateSpeed: "
                                                   "0000\\^88\n5 CloseTrans: 0000\\^OK\n")))
        << r.out;
    // Has to come last, as the service takes no more calls after it; 0 is the exit status of an
    // orderly stop.
    EXPECT_EQ(configured.stop(), 0);
}

}  // namespace
}  // namespace korvane::tool_test
