// The other commands of the tool: the demo through every operation, device keys, --help on
// every command, registration and the about box.
#include "tool_process.hpp"

#include <korvane/component.hpp>
#include <korvane/device_key.hpp>
#include <korvane/version.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace korvane::tool_test {
namespace {

// Checks the demo twice, in the table it prints and in the store it leaves behind, against one
// list of operations.
TEST(DemoTest, RunsEveryOperationWithSuccessAndStoresWhatItSent) {
    TempDir dir;
    const RunResult r = run_tool({"demo", "--dir", dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The order matters: position i gives the row number i + 1 and also the line of records.jsonl
    // where the operation must stand.
    const char *operations[] = {
        "InitTrans",          "QuerySyncTime",      "QueryLimitSpeed",      "QueryViolateSpeed",
        "WriteDeviceStatus",  "NWriteDeviceStatus", "WriteEnvStatus",       "WriteVehicleInfo",
        "NWriteVehicleInfo",  "WriteEPVBaseInfo",   "SyncWriteVehicleInfo", "NSyncWriteVehicleInfo",
        "WriteVioInfo",       "WriteMoveEPVInfo",   "writeMobileEPVInfo",   "WriteFlux",
        "WriteAlarmInfo",     "CloseTrans"};
    // One table row per operation, each with a success result.
    for (std::size_t i = 0; i < std::size(operations); ++i) {
        // For i = 0 this is " 1  InitTrans", spaces, then a result starting 0000^ and a time in
        // ms. The dot does not match a line break, so the match cannot run on into another row.
        const std::regex row(" " + std::to_string(i + 1) + "  " + operations[i] + " +0000\\^\\S+.* ms\n");
        EXPECT_TRUE(std::regex_search(r.out, row)) << operations[i] << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("All 18 operations succeeded."), std::string::npos);
    EXPECT_NE(r.out.find("The service stored 18 records in " + (dir / "store" / "records.jsonl").string()),
              std::string::npos)
        << r.out;

    // The store holds the session in order, and every attachment is the sample file sent.
    const auto lines = read_lines(dir / "store" / "records.jsonl");
    // An ASSERT because the loop below indexes operations[i] by line; a nineteenth line would read
    // past the array.
    ASSERT_EQ(lines.size(), 18u);
    std::size_t attachments = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto record = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(record["operation"], operations[i]);
        for (const auto &attachment : record["attachments"]) {
            // The attachment names the request element it came from, and that element's recorded
            // value is the local path that was sent. Following it finds the original file to
            // compare with the stored copy.
            const std::string sent = record["fields"][attachment["element"].get<std::string>()];
            EXPECT_EQ(read_file(dir / "store" / attachment["file"].get<std::string>()), read_file(sent));
            ++attachments;
        }
    }
    // Without the count, a store that recorded no attachments would pass the loop above unnoticed.
    EXPECT_EQ(attachments, 10u);  // three pictures for each of three uploads, and a video
}

// One command line with its exact standard output and exit status. The rows that refuse their
// input expect status 2 and no output.
struct KeyCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
};

// googletest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, EncodesAndDecodesDeviceKeys) {
    const RunResult r = run_tool(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

// Expected keys are computed with the library, so the tool must agree with it. Bases are
// hexadecimal: "3c" is 0x3C, and "100" is 256, one more than a byte holds. The decode row passes
// no base although its key was made with 0xF0, so the key alone must be enough.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(
        KeyCase{"encode_default_base", {"key", "encode", "http://192.0.2.1:8086/ws"}, 0,
                encode_device_key("http://192.0.2.1:8086/ws") + "\n"},
        KeyCase{"encode_with_base", {"key", "encode", "http://h/", "--base", "3c"}, 0,
                encode_device_key("http://h/", 0x3C) + "\n"},
        KeyCase{"decode", {"key", "decode", encode_device_key("https://h:1/x?y", 0xF0)}, 0, "https://h:1/x?y\n"},
        KeyCase{"decode_refuses_what_is_not_hex", {"key", "decode", "ZZZ"}, 2, ""},
        KeyCase{"decode_refuses_a_prefix", {"key", "decode", "0x5AC2"}, 2, ""},
        KeyCase{"decode_shows_control_bytes", {"key", "decode", "5A5AC2"}, 0, "\\x00h\n"},
        KeyCase{"base_not_hex", {"key", "encode", "http://h/", "--base", "G1"}, 2, ""},
        KeyCase{"base_too_large", {"key", "encode", "http://h/", "--base", "100"}, 2, ""},
        KeyCase{"no_action", {"key"}, 2, ""}),
    [](const auto &info) { return std::string(info.param.name); });

class HelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpTest, EveryCommandHasHelp) {
    std::vector<std::string> args = GetParam();
    args.emplace_back("--help");
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;  // every help shows one
    // The commands that call the service say what each exit status means.
    if (GetParam().size() == 1 && (GetParam()[0] == "call" || GetParam()[0] == "run" || GetParam()[0] == "demo")) {
        for (const char *status : {"\n   4  ", "\n   6  ", "\n   7  ", "\n   8  ", "\n  28  ", "\n  60  ", "\n  67  "})
            EXPECT_NE(r.out.find(status), std::string::npos) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"serve"},
                                           std::vector<std::string>{"call"}, std::vector<std::string>{"run"},
                                           std::vector<std::string>{"key"},
                                           std::vector<std::string>{"key", "encode"},
                                           std::vector<std::string>{"key", "decode"},
                                           std::vector<std::string>{"demo"}, std::vector<std::string>{"register"},
                                           std::vector<std::string>{"unregister"},
                                           std::vector<std::string>{"about"},
                                           std::vector<std::string>{"operations"},
                                           std::vector<std::string>{"wsdl"}));

// The codes clients can receive from the service have to stay documented in its help; removing one
// there fails here by name.
TEST(HelpTest, ServeHelpListsTheServiceCodes) {
    const RunResult r = run_tool({"serve", "--help"});
    for (const char *code : {"E001^", "E002^", "E003^", "E005^", "E010^", "E011^", "E012^", "E020^", "E021^", "E090^"})
        EXPECT_NE(r.out.find(code), std::string::npos) << code;
}

TEST(VersionTest, PrintsTheLibraryReleaseAndTheInterfaceItImplements) {
    const RunResult r = run_tool({"--version"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared. The release comes from the header this test is compiled with,
    // so the tool and the test must be built from the same one.
    EXPECT_EQ(r.out, "korvane " KORVANE_VERSION_STRING "\nlibrary " KORVANE_VERSION_STRING
                     ", device interface 3.6 (KORVANELib 3.6, dispatch interface _DKorvane)\n");
}

// Works on a registry inside the temporary directory, named on each command line, so the run
// leaves the user's own registration alone.
TEST(RegistrationTest, RegistersTheToolAsTheModuleAndUnregistersOnce) {
    TempDir dir;
    const std::string registry = (dir / "registry").string();
    const RunResult registered = run_tool({"register", "--registry", registry});
    EXPECT_EQ(registered.status, 0) << registered.err;
    const auto control = find_class(registry, control_class_id);
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->progid, control_progid);
    // Both paths are made canonical because one file can be reached through links or relative
    // parts. canonical throws if the registered module does not exist.
    EXPECT_EQ(std::filesystem::canonical(control->module), std::filesystem::canonical(KORVANE_TOOL_PATH));
    EXPECT_EQ(class_id_from_progid(registry, control_progid), control_class_id);

    EXPECT_EQ(run_tool({"unregister", "--registry", registry}).status, 0);
    EXPECT_FALSE(find_class(registry, control_class_id).has_value());
    // Removing what is no longer registered is an error with status 1, not a silent success.
    const RunResult again = run_tool({"unregister", "--registry", registry});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("0x80040200"), std::string::npos) << again.err;
}

TEST(AboutTest, PrintsTheAboutBox) {
    const RunResult r = run_tool({"about"});
    EXPECT_EQ(r.status, 0);
    // Cuts the output at its first line break, so the title must be the entire first line.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "About Korvane Control");
    EXPECT_NE(r.out.find("  Korvane Control, Version 3.6.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ OK ]"), std::string::npos) << r.out;
}

TEST(OperationsTest, ListsEveryOperationAndTheParametersOfOne) {
    const RunResult all = run_tool({"operations"});
    EXPECT_EQ(all.status, 0);
    // One line break per operation and nothing else, so a heading or a blank line added to the
    // list would fail this count.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 18);
    const RunResult one = run_tool({"operations", "WriteEnvStatus"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.out.find("lpszDeviceKey"), std::string::npos) << one.out;
    // An unknown operation exits with 2, the status that bad arguments get from the key command
    // too.
    EXPECT_EQ(run_tool({"operations", "Nope"}).status, 2);
}

}  // namespace
}  // namespace korvane::tool_test
