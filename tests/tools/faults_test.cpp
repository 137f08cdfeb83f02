// Fault rules of the embedded service: what a rules text means, what it refuses and why,
// which rules apply to a request of an operation, and what the agent gets from each fault.
#include "faults.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace korvane::service {
namespace {

using namespace std::chrono_literals;
using Action = FaultRule::Action;

// A rule text and each field it must produce. Fields an action does not use are expected empty or
// zero, so a value that strays into the wrong field is caught.
struct RuleCase {
    const char *name;
    const char *text;
    Action action;
    const char *operation;
    const char *text_field;
    const char *code;
    int status;
    std::chrono::milliseconds delay;
};
// Lets googletest print the row's name in a failure in place of its bytes.
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class FaultRuleRead : public ::testing::TestWithParam<RuleCase> {};

// Reads the text, compares field by field, then feeds describe() back through add() so that
// writing and reading rules cannot drift apart.
TEST_P(FaultRuleRead, GivesTheRuleWritten) {
    const RuleCase &c = GetParam();
    FaultRules rules;
    std::string error;
    ASSERT_TRUE(rules.add(c.text, "--fault", &error)) << error;
    // Stops the test here if nothing was read, because front() on an empty list is undefined.
    ASSERT_EQ(rules.rules().size(), 1u);
    const FaultRule &rule = rules.rules().front();
    EXPECT_EQ(rule.operation, c.operation);
    EXPECT_EQ(rule.action, c.action);
    EXPECT_EQ(rule.text, c.text_field);
    EXPECT_EQ(rule.code, c.code);
    EXPECT_EQ(rule.status, c.status);
    EXPECT_EQ(rule.delay, c.delay);
    // What describe() writes reads back as the same rule.
    FaultRules again;
    // The label "again" names the source of the text; it would appear in the error if the
    // description were refused.
    ASSERT_TRUE(again.add(rule.describe(), "again", &error)) << rule.describe() << ": " << error;
    // These values depend on how they are written out: text needs quoting, as with it's "x", and a
    // delay such as 1500ms needs a unit.
    EXPECT_EQ(again.rules().front().text, rule.text);
    EXPECT_EQ(again.rules().front().code, rule.code);
    EXPECT_EQ(again.rules().front().delay, rule.delay);
}

// Single or double quotes hold a text; inside double quotes \" is a quotation mark and ' stands
// for itself. A bare faultcode gains the SOAP-ENV: prefix and a qualified one stays as written.
// "1.5s" becomes 1500ms, and a # after the rule starts a comment.
INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleRead,
    ::testing::Values(
        RuleCase{"reply", "QueryLimitSpeed reply '9999^no limit'", Action::reply, "QueryLimitSpeed", "9999^no limit", "", 0, 0ms},
        RuleCase{"reply_quoted_escapes", R"(InitTrans reply "0000^it's \"x\"")", Action::reply, "InitTrans", "0000^it's \"x\"", "", 0, 0ms},
        RuleCase{"reply_empty", "CloseTrans reply ''", Action::reply, "CloseTrans", "", "", 0, 0ms},
        RuleCase{"fault_bare_code", "WriteFlux fault Server 'database down'", Action::fault, "WriteFlux", "database down", "SOAP-ENV:Server", 0, 0ms},
        RuleCase{"fault_qualified_code", "WriteFlux fault SOAP-ENV:Client bad", Action::fault, "WriteFlux", "bad", "SOAP-ENV:Client", 0, 0ms},
        RuleCase{"status", "InitTrans status 503", Action::status, "InitTrans", "", "", 503, 0ms},
        RuleCase{"drop_every_operation", "* drop", Action::drop, "*", "", "", 0, 0ms},
        RuleCase{"delay_ms", "writeMobileEPVInfo delay 750ms", Action::delay, "writeMobileEPVInfo", "", "", 0, 750ms},
        RuleCase{"delay_fraction_of_s", "* delay 1.5s", Action::delay, "*", "", "", 0, 1500ms},
        RuleCase{"comment_after", "WriteFlux drop   # the link goes down", Action::drop, "WriteFlux", "", "", 0, 0ms}),
    [](const auto &info) { return std::string(info.param.name); });

// A text that must be refused. The message is compared in full, so rewording an error means
// changing its row.
struct RefusalCase {
    const char *name;
    const char *text;
    const char *message;  // the error, in full
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class FaultRuleRefused : public ::testing::TestWithParam<RefusalCase> {};

// "rules.txt" is a label for the messages; the text itself is passed in and no file is read.
TEST_P(FaultRuleRefused, NamesTheLineAndWhy) {
    const RefusalCase &c = GetParam();
    FaultRules rules;
    std::string error;
    EXPECT_FALSE(rules.add(c.text, "rules.txt", &error));
    EXPECT_EQ(error, c.message);
    // The two_answers row shows it best: its first line is a valid rule, yet the set must still be
    // empty once the third line is refused.
    EXPECT_TRUE(rules.empty());  // nothing of a wrong text is taken
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleRefused,
    ::testing::Values(
        RefusalCase{"unknown_operation", "# faults\nWriteFlux drop\nwriteFlux drop\n",
                    "rules.txt:3: unknown operation \"writeFlux\" (an operation's method name, or *)"},
        RefusalCase{"no_action", "WriteFlux", "rules.txt: an action must follow the operation: reply, fault, status, delay or drop"},
        RefusalCase{"unknown_action", "WriteFlux crash", "rules.txt: unknown action \"crash\" (reply, fault, status, delay or drop)"},
        RefusalCase{"reply_without_text", "WriteFlux reply", "rules.txt: \"reply\" takes one argument, the result text: reply \"9999^busy\""},
        RefusalCase{"fault_one_argument", "WriteFlux fault Server", "rules.txt: \"fault\" takes two arguments, the faultcode and the faultstring: fault Server \"down\""},
        RefusalCase{"status_out_of_range", "WriteFlux status 600", "rules.txt: \"status\" takes an HTTP status from 100 to 599, not \"600\""},
        RefusalCase{"status_not_a_number", "WriteFlux status 50x", "rules.txt: \"status\" takes an HTTP status from 100 to 599, not \"50x\""},
        RefusalCase{"delay_without_unit", "WriteFlux delay 500", "rules.txt: \"delay\" takes a time in ms or s of at most 10 minutes, not \"500\""},
        RefusalCase{"delay_too_long", "WriteFlux delay 601s", "rules.txt: \"delay\" takes a time in ms or s of at most 10 minutes, not \"601s\""},
        RefusalCase{"drop_with_argument", "WriteFlux drop now", "rules.txt: \"drop\" takes no argument"},
        RefusalCase{"unterminated_quote", "WriteFlux reply 'open", "rules.txt: unterminated ' quote"},
        RefusalCase{"two_answers", "WriteFlux drop\n\nWriteFlux status 500",
                    "rules.txt:3: WriteFlux has a scripted answer already (rules.txt:1)"},
        RefusalCase{"two_delays", "* delay 1s\n* delay 2s", "rules.txt:2: * has a delay already (rules.txt:1)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The answer and the delay are looked up separately, so one request can take its answer from its
// own rule and its delay from the * rule, or the other way round.
TEST(FaultRules, ARuleOfTheOperationBeatsTheRuleForEveryOperation) {
    FaultRules rules;
    std::string error;
    ASSERT_TRUE(rules.add("* status 503\n* delay 2s\nInitTrans reply 0000^1\n", "rules.txt", &error)) << error;
    // Adds to the rules already held. It does not clash with "* delay 2s", because duplicates are
    // judged per operation name and * counts as a name of its own.
    ASSERT_TRUE(rules.add("WriteFlux delay 10ms", "--fault", &error)) << error;
    // A second text may not give an operation a second answer either.
    EXPECT_FALSE(rules.add("InitTrans drop", "--fault", &error));
    EXPECT_EQ(error, "--fault: InitTrans has a scripted answer already (rules.txt:3)");

    // InitTrans has its own reply but no delay of its own, so it answers 0000^1 after the 2s of
    // the * rule.
    const FaultPlan login = rules.plan("InitTrans");
    ASSERT_NE(login.answer, nullptr);
    EXPECT_EQ(login.answer->text, "0000^1");
    EXPECT_EQ(login.delay, 2s);

    // The reverse case: WriteFlux has its own 10ms delay and takes status 503 from the * rule.
    const FaultPlan flux = rules.plan("WriteFlux");
    ASSERT_NE(flux.answer, nullptr);
    EXPECT_EQ(flux.answer->status, 503);
    EXPECT_EQ(flux.delay, 10ms);

    // With no rules the plan is neutral: a null answer and no delay.
    FaultRules none;
    EXPECT_EQ(none.plan("WriteFlux").answer, nullptr);
    EXPECT_EQ(none.plan("WriteFlux").delay, 0ms);
}

}  // namespace
}  // namespace korvane::service

// --- The faults as the agent sees them: `korvane serve --fault ...` and `korvane call`.
namespace korvane::tool_test {
namespace {

struct ServedFaultCase {
    const char *name;
    std::vector<std::string> serve;  // the options that script the fault
    std::vector<std::string> call;   // the operation and its arguments
    const char *result;              // the result text printed, as a regex
    int status;                      // korvane call's exit status: the class of the ending
};
void PrintTo(const ServedFaultCase &c, std::ostream *os) { *os << c.name; }

class ServedFault : public ::testing::TestWithParam<ServedFaultCase> {};

// Starts a real service with the scripted fault, runs one call against it, then checks the printed
// result, the exit status and what the service stored.
TEST_P(ServedFault, GivesTheAgentItsResultText) {
    const ServedFaultCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> options = c.serve;
    // Taken by reference so that the word can be replaced in place. The table is built before the
    // temporary directory exists, so its row holds RULES where the path belongs.
    for (std::string &word : options)
        if (word == "RULES") {
            // The stream closes at the end of the statement, so the file is complete before the
            // service starts and reads it.
            std::ofstream(dir / "rules.txt") << "# faults for the test\n\nQueryLimitSpeed reply '0000^61'  # a lane of its own\n";
            word = (dir / "rules.txt").string();
        }
    // Declared after dir and therefore destroyed before it: the service has gone by the time its
    // store is removed.
    ServeProcess service(dir / "store", options);
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.call.begin(), c.call.end());
    for (const std::string word : {"--device", "dev-7", "--endpoint"}) args.push_back(word);
    // Added last because the URL is known only once the service is running; it is the value of
    // --endpoint.
    args.push_back(service.url());
    const RunResult r = run_tool(args);
    // regex_match must cover the whole output. The dot does not match a line break, so even the
    // rows ending in .* allow a single line.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(c.result) + "\n"))) << r.out << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    // A scripted answer is not stored: only the login and the logout are.
    const auto stored = read_lines(dir / "store" / "records.jsonl");
    // rfind at position 0 tests for a prefix, so a row's name decides its count. A delay scripts
    // no answer, and the operation is stored between login and logout, making 3, even when the
    // client has stopped waiting. The other rows leave 2. A new delay row must keep the prefix.
    EXPECT_EQ(stored.size(), std::string(c.name).rfind("delay", 0) == 0 ? 3u : 2u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServedFault,
    ::testing::Values(
        ServedFaultCase{"reply", {"--fault", "QueryLimitSpeed reply '9999^no limit speed for lane 2'"},
                        {"QueryLimitSpeed", "lpszCarType=02"}, R"(9999\^no limit speed for lane 2)", 0},
        ServedFaultCase{"reply_from_a_rules_file", {"--faults", "RULES"}, {"QueryLimitSpeed"}, R"(0000\^61)", 0},
        ServedFaultCase{"soap_fault", {"--fault", "QueryLimitSpeed fault Server 'database down'"},
                        {"QueryLimitSpeed"},
                        R"(3199\^The service answered with a SOAP Fault: SOAP-ENV:Server: database down)", 8},
        ServedFaultCase{"http_status", {"--fault", "WriteFlux status 503"},
                        {"WriteFlux", "lpszDeviceId=d", "lpszDirectId=1", "byDriveWayId=2", "lpszPeriodBegin=a",
                         "lpszPeriodEnd=b", "lFlux=3"},
                        R"(7199\^The service answered with HTTP status 503: no SOAP reply.*)", 8},
        ServedFaultCase{"dropped_connection", {"--fault", "QueryViolateSpeed drop"}, {"QueryViolateSpeed"},
                        R"(5199\^The connection to the service was closed or reset.*)", 8},
        ServedFaultCase{"delay_past_the_time_out", {"--fault", "QuerySyncTime delay 3500ms"}, {"QuerySyncTime"},
                        R"(8199\^The service did not answer within the time-out.*)", 28},
        ServedFaultCase{"delay_within_the_time_out", {"--fault", "* delay 200ms"}, {"QueryLimitSpeed"},
                        R"(0000\^60)", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::tool_test
