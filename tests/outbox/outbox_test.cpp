// The outbox against real parts: SQLite, real files, and the embedded service on 127.0.0.1.
// Refusals and limits store nothing; delivery classes each attempt and keeps order; damaged
// files are quarantined and the rest go on; a damaged database is reported, never repaired.
#include "outbox_support.hpp"

#include "agent/agent_impl.hpp"
#include "outbox/backoff.hpp"
#include "outbox/classify.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

namespace korvane::outbox_test {
namespace {

using namespace std::chrono_literals;

// Counts the entries directly under `files` in an outbox folder, whatever their names, so a
// leftover ".tmp" counts like a finished copy. The folder must exist already: the iterator throws
// if it does not, so call this after an outbox has been opened there.
std::size_t files_in(const std::string &dir) {
    std::size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/files")) {
        (void)entry;
        ++n;
    }
    return n;
}

// --- put: what is refused stores nothing ---------------------------------------------------

struct PutRefusalRow {
    // Becomes the suffix of the generated test's name, so it must be unique in its table and hold
    // letters, digits and underscores, nothing else.
    const char *name;
    // Which row, and how its arguments are spoiled.
    enum class Spoil { absent_first_refused, login_row, query_row, too_few, missing_file, number_as_text } spoil;
    OutboxCode code;
    // Left empty for the absent argument, whose text the test builds from the row itself. An empty
    // string is found in every text, so without that replacement the check could not fail.
    const char *text;  // a part of the error's text
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of dumping the struct's bytes.
void PrintTo(const PutRefusalRow &row, std::ostream *os) { *os << row.name; }

// Takes the first match in table order, so adding or moving rows can change which one a test uses.
// The plain function pointer accepts lambdas without captures only. No match throws, which fails
// the test rather than handing back a reference to nothing.
const Operation &row_where(bool (*match)(const Operation &)) {
    for (const Operation &op : operations())
        if (match(op)) return op;
    throw std::logic_error("no such row");
}

class PutRefusal : public ::testing::TestWithParam<PutRefusalRow> {};

// Spoils one thing at a time in an otherwise valid upload, then checks the refusal from four
// sides: code and text, id 0, nothing pending, no copy in `files`. The picture lies beside that
// folder, not in it, so it does not disturb the count.
TEST_P(PutRefusal, StoresNothingAndSaysWhy) {
    const PutRefusalRow &row = GetParam();
    Folder dir;
    auto outbox = open_outbox(dir.path().string(), test_options());
    const std::string picture = dir / "p1.jpg";
    write_random_file(picture, 1000, 1);
    const Operation *op = &row_with_files();
    RecordArguments args = record_arguments(*op, "tag", {picture});
    std::vector<Variant> variants;
    RecordArguments other;  // another row's arguments, kept alive for the variants
    std::string expected = row.text;
    switch (row.spoil) {
        case PutRefusalRow::Spoil::absent_first_refused: {
            // Parameters and texts share one index, so the position found here picks the text to
            // remove. Resetting the optional makes the argument absent, which is not the same as
            // passing an empty text. The expected answer is then the row's absent code, "^" and
            // that parameter's refusal.
            const auto first = std::find_if(op->parameters.begin(), op->parameters.end(),
                                            [](const Parameter &p) { return p.is_refused(); });
            args.texts[static_cast<std::size_t>(first - op->parameters.begin())].reset();
            expected = std::string(op->absent_code) + "^" + std::string(first->refusal);
            variants = args.variants();
            break;
        }
        case PutRefusalRow::Spoil::login_row:
            op = &row_where([](const Operation &o) { return o.rule == Rule::login; });
            other = record_arguments(*op, "x");
            variants = other.variants();
            break;
        case PutRefusalRow::Spoil::query_row:
            op = &row_where([](const Operation &o) { return o.service_reply == ServiceReply::limit_speed; });
            other = record_arguments(*op, "x");
            variants = other.variants();
            break;
        case PutRefusalRow::Spoil::too_few:
            variants = args.variants();
            variants.pop_back();
            break;
        case PutRefusalRow::Spoil::missing_file:
            // The readable picture comes first, so a copy of it may exist by the time the missing
            // one is reached, and the final file count shows that it did not stay. The row needs
            // at least two file parameters, or the missing path would never be passed.
            args = record_arguments(*op, "tag", {picture, dir / "no-such.jpg"});
            variants = args.variants();
            break;
        case PutRefusalRow::Spoil::number_as_text:
            variants = args.variants();
            // The digits are those of a valid number, so what gets refused is the type of the
            // argument and not its value.
            for (std::size_t i = 0; i < variants.size(); ++i)
                if (op->parameters[i].is_number()) variants[i] = Variant("7");
            break;
    }
    const PutResult r = outbox->put(op->dispid, variants);
    EXPECT_EQ(r.error.code, row.code) << r.error.text;
    EXPECT_NE(r.error.text.find(expected), std::string::npos) << r.error.text;
    // Record ids start at 1, which leaves 0 free to mean that no record was made.
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(outbox->status().pending, 0u);
    EXPECT_EQ(files_in(dir.path().string()), 0u) << "a copy was left behind";
}

const PutRefusalRow kPutRefusals[] = {
    {"AbsentArgument", PutRefusalRow::Spoil::absent_first_refused, OutboxCode::refused, ""},
    {"LoginRow", PutRefusalRow::Spoil::login_row, OutboxCode::not_taken, "not a record upload"},
    {"QueryRow", PutRefusalRow::Spoil::query_row, OutboxCode::not_taken, "not a record upload"},
    {"TooFewArguments", PutRefusalRow::Spoil::too_few, OutboxCode::not_taken, "arguments"},
    {"MissingFile", PutRefusalRow::Spoil::missing_file, OutboxCode::unreadable, "no-such.jpg"},
    {"NumberAsText", PutRefusalRow::Spoil::number_as_text, OutboxCode::not_taken, "is a number"},
};
INSTANTIATE_TEST_SUITE_P(Rows, PutRefusal, ::testing::ValuesIn(kPutRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// --- limits: past a cap a put is refused, the older records stay -------------------------------

struct LimitRow {
    const char *name;
    OutboxLimits limits;
    std::size_t picture_bytes;
    // Also the number of records and of copies expected at the end, as every put in this test
    // attaches one picture.
    std::size_t stored_before_refusal;  // puts that succeed before the first refusal
    const char *text;
};
void PrintTo(const LimitRow &row, std::ostream *os) { *os << row.name; }

class Limits : public ::testing::TestWithParam<LimitRow> {};

// Fills the outbox exactly to its limit, then makes one put too many. The refused put must change
// nothing: the earlier records keep their ids, pass verification and still have one copy each.
TEST_P(Limits, RefusedPastTheCapNeverDroppingOlderRecords) {
    const LimitRow &row = GetParam();
    Folder dir;
    OutboxOptions options = test_options();
    options.limits = row.limits;
    auto outbox = open_outbox(dir / "ob", options);
    const std::string picture = dir / "p.jpg";
    write_random_file(picture, row.picture_bytes, 2);
    const auto args = record_arguments(row_with_files(), "limit", {picture});
    // Stops at the first failure, since a put refused too early would make the checks on the next
    // one meaningless.
    for (std::size_t i = 0; i < row.stored_before_refusal; ++i) ASSERT_TRUE(outbox->put(row_with_files().dispid, args.variants()).ok());
    const PutResult refused = outbox->put(row_with_files().dispid, args.variants());
    EXPECT_EQ(refused.error.code, OutboxCode::full);
    EXPECT_NE(refused.error.text.find(row.text), std::string::npos) << refused.error.text;
    EXPECT_NE(refused.error.text.find("nothing was stored"), std::string::npos) << refused.error.text;
    const auto records = outbox->list();
    ASSERT_EQ(records.size(), row.stored_before_refusal);
    // Ids from 1 upward without a gap show both that the oldest records were not dropped to make
    // room and that the list is in id order.
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, i + 1);
    // Starts at 1 so that the 0 expected below proves verify wrote the count.
    std::uint64_t quarantined = 1;
    EXPECT_TRUE(outbox->verify(&quarantined).ok());
    EXPECT_EQ(quarantined, 0u);
    EXPECT_EQ(files_in(dir / "ob"), row.stored_before_refusal);
}

// The limits are bytes, records and free-disk reserve, in that order, and 0 leaves one switched
// off. With a byte cap of 3000, two pictures of 1000 fit, and the third, which brings the pictures
// alone to 3000, is refused. The reserve of UINT64_MAX / 2 is more than a disk has free, so even
// the first put fails and 0 records are stored.
const LimitRow kLimits[] = {
    {"RecordCap", {0, 3, 0}, 1000, 3, "its cap is 3"},
    {"ByteCap", {3000, 0, 0}, 1000, 2, "cap of 3000"},
    {"FreeDiskReserve", {0, 0, UINT64_MAX / 2}, 1000, 0, "must stay free"},
};
INSTANTIATE_TEST_SUITE_P(Rows, Limits, ::testing::ValuesIn(kLimits), [](const auto &info) { return std::string(info.param.name); });

// --- classes of an attempt -------------------------------------------------------------------

struct ClassRow {
    const char *name;
    Outcome outcome;
    std::uint32_t status;
    const char *detail;
    const char *result;
    DeliveryClass expected;
};
void PrintTo(const ClassRow &row, std::ostream *os) { *os << row.name; }

class Classes : public ::testing::TestWithParam<ClassRow> {};

// Calls the classifier directly, with no service or database. The reply code "9009" is the one
// try-again prefix here, so "9009^busy" counts as not sent while "4100^lpszLicense" is a final
// refusal.
TEST_P(Classes, AttemptIsClassedByWhatReachedTheService) {
    const ClassRow &row = GetParam();
    const std::vector<std::string> try_again{"9009"};
    EXPECT_EQ(outbox::classify_attempt({row.outcome, row.status, row.detail, row.result}, try_again), row.expected);
}

// What matters is whether the service may have the record. If no connection was made, sending
// again cannot store it twice; once sending has begun, a failure leaves that open and is
// ambiguous. The three time-outs share one status and differ in the detail text alone, so changing
// that wording in the transport can change the class.
const ClassRow kClasses[] = {
    {"Answered0000", Outcome::answered, 0, "", "0000^OK", DeliveryClass::delivered},
    {"AnsweredOther", Outcome::answered, 0, "", "4100^lpszLicense", DeliveryClass::refused},
    {"AnsweredTryAgain", Outcome::answered, 0, "", "9009^busy", DeliveryClass::not_sent},
    {"NoName", Outcome::failed, status::name_not_resolved, "", "4199^...", DeliveryClass::not_sent},
    {"NoConnection", Outcome::failed, status::cannot_connect, "", "4199^...", DeliveryClass::not_sent},
    {"Tls", Outcome::failed, status::tls_failure, "", "4199^...", DeliveryClass::not_sent},
    {"ConnectTimeOut", Outcome::failed, status::timed_out, "no connection within 5000 ms", "", DeliveryClass::not_sent},
    {"ReplyTimeOut", Outcome::failed, status::timed_out, "no whole reply within 5000 ms after the request was sent", "",
     DeliveryClass::ambiguous},
    {"SendTimeOut", Outcome::failed, status::timed_out, "the service took nothing for 5000 ms while the request was being sent",
     "", DeliveryClass::ambiguous},
    {"CutReply", Outcome::failed, status::connection_reset, "the connection closed before any reply", "",
     DeliveryClass::ambiguous},
    {"UnreadableReply", Outcome::failed, status::malformed_xml, "", "", DeliveryClass::ambiguous},
    {"HttpError", Outcome::failed, status::http_status_base + 503, "", "", DeliveryClass::ambiguous},
    {"CopyGone", Outcome::failed, status::file_not_found, "", "", DeliveryClass::quarantined},
    {"CopyChanged", Outcome::failed, status::file_changed, "", "", DeliveryClass::quarantined},
};
INSTANTIATE_TEST_SUITE_P(Rows, Classes, ::testing::ValuesIn(kClasses), [](const auto &info) { return std::string(info.param.name); });

TEST(Backoff, FullJitterStaysUnderTheDoublingCeilingAndTheCap) {
    using std::chrono::milliseconds;
    for (std::uint32_t failures : {1u, 2u, 3u, 6u, 40u}) {
        // Mirrors the expected ceiling for a base of 100 ms and a cap of 5000 ms: 1, 2, 3 and 6
        // failures give 100, 200, 400 and 3200. For 40 the shift is held at 20, giving 104857600,
        // which the cap cuts to 5000. Holding the shift keeps a long run of failures from
        // overflowing.
        const std::int64_t ceiling = std::min<std::int64_t>(5000, 100ll << std::min(failures - 1, 20u));
        std::int64_t highest = 0;
        // With delays spread evenly from 0 to the ceiling, 400 draws all landing in the lower half
        // is practically impossible, so the check after the loop does not fail by chance.
        for (int i = 0; i < 400; ++i) {
            const auto d = outbox::backoff_delay(failures, milliseconds(100), milliseconds(5000)).count();
            ASSERT_GE(d, 0);
            ASSERT_LE(d, ceiling) << failures;
            highest = std::max(highest, d);
        }
        EXPECT_GT(highest, ceiling / 2) << "no jitter over the whole range for " << failures;
    }
}

// --- delivery --------------------------------------------------------------------------------

// Puts `count` records, every other one with two pictures; returns the pictures' bytes by record.
std::vector<std::vector<std::string>> put_records(Outbox &outbox, const Folder &dir, int count, const char *tag = "rec") {
    std::vector<std::vector<std::string>> pictures;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> paths;
        // Added for records without pictures too, so that the index in the result stays the index
        // of the record.
        pictures.emplace_back();
        // Even indexes attach pictures and odd ones do not. In a new outbox the ids are one higher
        // than the index, so records 1, 3 and 5 have two pictures each and records 2 and 4 have
        // none. Tests below rely on this for their file counts and for which records get refused.
        const Operation &op = i % 2 ? row_without_files() : row_with_files();
        if (&op == &row_with_files())
            for (int k = 0; k < 2; ++k) {
                paths.push_back(dir / ("pic-" + std::string(tag) + std::to_string(i) + "-" + std::to_string(k) + ".jpg"));
                // The seed and size differ between the pictures of a record, and the seed between
                // records: picture 1 of record index 2 uses seed 21 and 3100 bytes. A swapped
                // attachment therefore shows up as different bytes.
                write_random_file(paths.back(), 3000 + 100 * k, static_cast<unsigned>(i * 10 + k));
                // Read back now, so that the expected bytes survive a later rewrite of the same
                // path.
                pictures.back().push_back(read_file(paths.back()));
            }
        const PutResult r = outbox.put(op.dispid, record_arguments(op, std::string(tag) + std::to_string(i), paths).variants());
        EXPECT_TRUE(r.ok()) << r.error.text;
    }
    return pictures;
}

TEST(Deliver, SendsInOrderWithTheHostsPathsAndTheCopiesBytesThenRemoves) {
    Folder dir;
    Service service;
    auto outbox = open_outbox(dir / "ob", test_options());
    const auto pictures = put_records(*outbox, dir, 4);
    // The host rewrites its picture in place after the put: the copy is what is sent.
    const std::string first_picture = dir / "pic-rec0-0.jpg";
    // Same path and same 3000 bytes in length, but another seed. If delivery read the host's file
    // instead of the copy, the comparison of stored bytes below would catch it.
    write_random_file(first_picture, 3000, 999);

    Agent agent;
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    EXPECT_TRUE(r.error.ok()) << r.error.text;
    EXPECT_EQ(r.delivered, 4u);
    EXPECT_EQ(r.stopped, DeliveryClass::none) << r.text;
    const auto lines = service.records();
    std::vector<std::string> uploads;
    for (const std::string &l : lines)
        if (l.find("rec") != std::string::npos) uploads.push_back(l);
    ASSERT_EQ(uploads.size(), 4u);
    for (std::size_t i = 0; i < uploads.size(); ++i)
        EXPECT_NE(uploads[i].find("rec" + std::to_string(i)), std::string::npos) << "out of order: " << uploads[i];
    EXPECT_NE(uploads[0].find(first_picture), std::string::npos) << "the body names the host's path";
    // The service's copies of record 0's attachments are the bytes at the time of the put.
    std::vector<std::string> stored;
    for (const auto &entry : std::filesystem::directory_iterator(service.store()))
        if (entry.path().extension() == ".jpg") stored.push_back(read_file(entry.path().string()));
    // A directory is walked in no particular order, so both sides are sorted before they are
    // compared.
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected;
    for (const auto &p : pictures)
        for (const auto &bytes : p) expected.push_back(bytes);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
    // Each attempt carried its record id.
    const auto ids = service.record_ids();
    ASSERT_EQ(ids.size(), 4u);
    // The id is the text before the first tab: the outbox's own id, a hyphen and the record's
    // number, so the third line begins with the outbox id followed by "-3". The service recognises
    // a repeat by this value.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].substr(0, ids[i].find('\t')), outbox->outbox_id() + "-" + std::to_string(i + 1));
    EXPECT_EQ(outbox->status().pending, 0u);
    EXPECT_EQ(files_in(dir / "ob"), 0u);
}

// Bypasses the outbox and sends one upload three times with a fixed record id, as happens when a
// reply is lost and the record is sent again. The caller must see the same success each time while
// the service stores one record.
TEST(Deliver, ARepeatedRecordIdIsStoredOnceAndAnsweredAsTheFirstTime) {
    Folder dir;
    Service service;
    Agent agent;
    agent.InitTrans("dev-1", service.key());
    const Operation &op = row_without_files();
    const RecordArguments record = record_arguments(op, "once");
    const auto args = record.variants();
    const HeaderField header{"Korvane-Outbox-Record", "00112233445566778899aabbccddeeff-9"};
    CallHooks hooks;
    // The span and the pointer set in the loop refer to these locals without owning them, so both
    // must outlive the calls. The pointer is cleared after each call so the agent does not keep
    // it.
    hooks.headers = std::span<const HeaderField>(&header, 1);
    std::vector<std::string> results;
    for (int i = 0; i < 3; ++i) {
        AgentInternals::of(agent).hooks = &hooks;
        std::string result;
        invoke(agent, op.dispid, args, &result);
        AgentInternals::of(agent).hooks = nullptr;
        results.push_back(result);
    }
    EXPECT_EQ(results, std::vector<std::string>(3, "0000^OK"));
    std::size_t stored = 0;
    for (const std::string &l : service.records()) stored += l.find("once") != std::string::npos;
    EXPECT_EQ(stored, 1u);
    // The page shows the second and third as repeats of the first.
    std::size_t repeats = 0;
    // A value of 0 marks an entry that repeats nothing. The first upload has 0 and the next two
    // refer back to it, which makes 2.
    for (const Service::Entry &e : service.journal()) repeats += e.repeat_of != 0;
    EXPECT_EQ(repeats, 2u);
}

TEST(Deliver, ARefusedRecordIsKeptWithItsReplyAndDoesNotHoldBackTheRest) {
    Folder dir;
    const Operation &refused_op = row_without_files();
    // Makes the service answer this one method with a refusal and leaves the others alone, so
    // refused and accepted records alternate within one round.
    Service service(std::string(refused_op.method) + " reply \"5001^no such lane\"");
    auto outbox = open_outbox(dir / "ob", test_options());
    put_records(*outbox, dir, 5);  // records 2 and 4 are of the refused row
    Agent agent;
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    EXPECT_EQ(r.delivered, 3u);
    EXPECT_EQ(r.refused, 2u);
    // A refusal is a final answer about one record, so the round moves on to the next instead of
    // stopping as it does when the service cannot be reached.
    EXPECT_EQ(r.stopped, DeliveryClass::none);
    const auto kept = outbox->list();
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &k : kept) {
        EXPECT_EQ(k.state, "refused");
        EXPECT_EQ(k.reply, "5001^no such lane");
    }
    const OutboxStatus s = outbox->status();
    EXPECT_EQ(s.refused, 2u);
    EXPECT_EQ(s.pending, 0u);
    // Settled: a second round sends nothing; retry makes one pending again.
    EXPECT_EQ(outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()), {0, true}).attempts, 0u);
    EXPECT_TRUE(outbox->retry(kept[0].id).ok());
    EXPECT_EQ(outbox->status().pending, 1u);
    EXPECT_EQ(outbox->retry(9999).code, OutboxCode::not_found);
}

TEST(Deliver, ATryAgainReplyIsSentOnceMoreAfterANewLoginAndStaysPending) {
    Folder dir;
    const Operation &op = row_without_files();
    Service service(std::string(op.method) + " reply \"9009^busy, later\"");
    OutboxOptions options = test_options();
    // Without this prefix the same reply would count as a refusal and the record would be settled
    // instead of staying pending.
    options.try_again_prefixes = {"9009"};
    auto outbox = open_outbox(dir / "ob", options);
    ASSERT_TRUE(outbox->put(op.dispid, record_arguments(op, "again").variants()).ok());
    Agent agent;
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    // One call to deliver makes both attempts: the first reply asks to try again, the agent logs
    // in anew, and the second gets the same reply. The round then stops, so a service that stays
    // busy is not asked endlessly.
    EXPECT_EQ(r.attempts, 2u);
    EXPECT_EQ(r.stopped, DeliveryClass::not_sent);
    const auto kept = outbox->list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, "pending");
    EXPECT_EQ(kept[0].attempts, 2u);
    std::size_t logins = 0;
    for (const Service::Entry &e : service.journal())
        logins += e.accepted && e.operation == std::string(row_where([](const Operation &o) { return o.rule == Rule::login; }).method);
    // The login before the first attempt and the new one before the second.
    EXPECT_EQ(logins, 2u);
}

TEST(Deliver, ADeadServiceStopsTheRoundBeforeAnyByteAndBacksOff) {
    Folder dir;
    int dead_port;
    {
        // Started and destroyed at once to learn a port on which nothing is listening any more, so
        // that connecting is refused quickly instead of timing out.
        Service gone;
        dead_port = gone.port();
    }
    auto outbox = open_outbox(dir / "ob", test_options());
    put_records(*outbox, dir, 2);
    Agent agent;
    const std::string key = encode_device_key("http://127.0.0.1:" + std::to_string(dead_port) + "/");
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(key));
    EXPECT_EQ(r.stopped, DeliveryClass::not_sent) << r.text;
    EXPECT_EQ(r.stop_status, status::cannot_connect);
    const OutboxStatus s = outbox->status();
    // The first record's failure ends the round, and neither record is lost or settled by it.
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.last_failure, DeliveryClass::not_sent);
    EXPECT_FALSE(s.last_failure_text.empty());
    EXPECT_LE(s.next_attempt_ms, 200);
    // Within the backoff a round does nothing unless told to.
    if (s.next_attempt_ms > 20) {
        // The delay is drawn at random and can be close to 0, so this is checked only when more
        // than 20 ms remain. Otherwise the wait could run out before the call and the round would
        // rightly go ahead.
        EXPECT_TRUE(outbox->deliver(agent, std::string_view("dev-1"), std::string_view(key)).not_due);
    }
    Service back;
    // The second value of the budget ignores the backoff, and the 0 sets no limit that would keep
    // both records from going. The new service has a key of its own, which shows that pending
    // records are not tied to the service that failed.
    const DeliverReport now = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(back.key()), {0, true});
    EXPECT_EQ(now.delivered, 2u) << now.text;
    // The success clears the wait, and -1 means that none is set.
    EXPECT_EQ(outbox->status().next_attempt_ms, -1);
}

// --- integrity ------------------------------------------------------------------------------

struct DamageRow {
    const char *name;
    enum class Damage { remove, truncate, flip } damage;
    const char *reason;
};
void PrintTo(const DamageRow &row, std::ostream *os) { *os << row.name; }

class Quarantine : public ::testing::TestWithParam<DamageRow> {};

TEST_P(Quarantine, ADamagedCopySetsItsRecordAsideAndTheRestGoOn) {
    const DamageRow &row = GetParam();
    Folder dir;
    Service service;
    auto outbox = open_outbox(dir / "ob", test_options());
    put_records(*outbox, dir, 3);  // 1 and 3 have pictures
    // Takes the second picture, so that a check which stopped after a record's first file would
    // miss the damage.
    const std::string copy = dir / ("ob/files/" + outbox->show(1)->files[1].name);
    switch (row.damage) {
        case DamageRow::Damage::remove: std::filesystem::remove(copy); break;
        case DamageRow::Damage::truncate: std::filesystem::resize_file(copy, 10); break;
        case DamageRow::Damage::flip: {
            // Opening for both reading and writing keeps the existing content, where writing alone
            // would empty the file. One byte at offset 100 is replaced and the size stays the
            // same, so the hash alone can reveal it. The byte already there must not be 0x5a.
            // Leaving this block closes the stream and flushes the change before verify runs.
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('\x5a');
            break;
        }
    }
    std::uint64_t set_aside = 0;
    ASSERT_TRUE(outbox->verify(&set_aside).ok());
    EXPECT_EQ(set_aside, 1u);
    const auto first = outbox->show(1);
    EXPECT_EQ(first->state, "quarantined");
    // For a quarantined record the reply field holds the reason it was set aside, not an answer
    // from the service.
    EXPECT_NE(first->reply.find(row.reason), std::string::npos) << first->reply;
    EXPECT_EQ(outbox->status().quarantined, 1u);
    Agent agent;
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    EXPECT_EQ(r.delivered, 2u);
    // The two delivered records are gone, and the quarantined one stays for someone to look at.
    EXPECT_EQ(outbox->list().size(), 1u);
}

// Here verify is not called first, so delivery has to find the damage on its own. The damaged
// record is the oldest, which also shows that setting it aside does not block the one behind it.
TEST(Quarantine, DeliverChecksTheHashesItselfBeforeSending) {
    Folder dir;
    Service service;
    auto outbox = open_outbox(dir / "ob", test_options());
    put_records(*outbox, dir, 2);
    const std::string copy = dir / ("ob/files/" + outbox->show(1)->files[0].name);
    std::filesystem::resize_file(copy, 5);
    Agent agent;
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    EXPECT_EQ(r.quarantined, 1u);
    EXPECT_EQ(r.delivered, 1u);
    for (const std::string &l : service.records()) EXPECT_EQ(l.find("rec0"), std::string::npos) << "a damaged record was sent";
}

// The damaged copy is 3100 bytes long. "has 10 bytes" repeats the length that the test truncates
// it to, so the two must be changed together.
const DamageRow kDamage[] = {
    {"Missing", DamageRow::Damage::remove, "missing"},
    {"Truncated", DamageRow::Damage::truncate, "has 10 bytes"},
    {"Changed", DamageRow::Damage::flip, "SHA-256"},
};
INSTANTIATE_TEST_SUITE_P(Rows, Quarantine, ::testing::ValuesIn(kDamage), [](const auto &info) { return std::string(info.param.name); });

struct BadDatabaseRow {
    const char *name;
    void (*spoil)(const std::string &db);
    const char *text;
};
void PrintTo(const BadDatabaseRow &row, std::ostream *os) { *os << row.name; }

class BadDatabase : public ::testing::TestWithParam<BadDatabaseRow> {};

TEST_P(BadDatabase, IsReportedAndLeftAsItWas) {
    Folder dir;
    {
        // Lives in a block of its own so that the outbox has closed its database before the file
        // is spoiled.
        auto outbox = open_outbox(dir / "ob", test_options());
        put_records(*outbox, dir, 3);
    }
    const std::string db = dir / "ob/outbox.db";
    // Every page in outbox.db itself, none left in the WAL that could stand in for a damaged one.
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    GetParam().spoil(db);
    // Taken after the damage and before the open, so the later comparison shows whether opening
    // wrote anything to the file.
    const std::string before = read_file(db);
    OutboxError error;
    EXPECT_FALSE(Outbox::open(dir / "ob", test_options(), error));
    EXPECT_EQ(error.code, OutboxCode::damaged) << error.text;
    EXPECT_NE(error.text.find(GetParam().text), std::string::npos) << error.text;
    EXPECT_EQ(read_file(db), before) << "the database was changed";
    // Records 1 and 3 have two pictures each, which makes 4. Opening sweeps files that have no
    // row, and with an unreadable database every file could look like that, so the sweep must not
    // run before the database has proved sound.
    EXPECT_EQ(files_in(dir / "ob"), 4u) << "the files of its records were swept";
}

const BadDatabaseRow kBadDatabases[] = {
    {"NotADatabase",
     [](const std::string &db) {
         std::string bytes = read_file(db);
         // SQLite's header is the first 100 bytes of the file, so overwriting it leaves something
         // that is no longer recognised as a database.
         std::fill(bytes.begin(), bytes.begin() + 100, 'x');
         std::ofstream(db, std::ios::binary) << bytes;
     },
     "damaged"},
    {"DamagedPages",
     [](const std::string &db) {
         std::string bytes = read_file(db);
         // Leaves the first 4096 bytes whole, header included, so the file still looks like a
         // database and the damage has to be found in its later pages. Every seventh byte is hit,
         // which touches all of those pages.
         for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = '\xff';
         std::ofstream(db, std::ios::binary) << bytes;
     },
     "damaged"},
};
INSTANTIATE_TEST_SUITE_P(Rows, BadDatabase, ::testing::ValuesIn(kBadDatabases), [](const auto &info) { return std::string(info.param.name); });

TEST(Open, SweepsFilesWithoutARowAndKeepsTheOthers) {
    Folder dir;
    {
        auto outbox = open_outbox(dir / "ob", test_options());
        put_records(*outbox, dir, 1);
    }
    // Two kinds of leftover, an unfinished copy and a finished one, neither with a row. Together
    // with the record's two pictures there are four files before the reopen and two after it, and
    // verify then confirms that the right two were kept.
    write_random_file(dir / "ob/files/0123456789abcdef0123456789abcdef-1.tmp", 100, 1);
    write_random_file(dir / "ob/files/0123456789abcdef0123456789abcdef-1", 100, 1);
    auto outbox = open_outbox(dir / "ob", test_options());
    EXPECT_EQ(files_in(dir / "ob"), 2u);
    std::uint64_t set_aside = 1;
    EXPECT_TRUE(outbox->verify(&set_aside).ok());
    EXPECT_EQ(set_aside, 0u);
}

TEST(Put, ThreadsPutAtOnceAndEveryRecordIsWhole) {
    Folder dir;
    auto outbox = open_outbox(dir / "ob", test_options());
    const std::string picture = dir / "p.jpg";
    write_random_file(picture, 2000, 3);
    std::vector<std::thread> threads;
    // One list for each thread, sized before they start, so no two threads write to the same
    // vector and no lock is needed.
    std::vector<std::vector<std::uint64_t>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const auto args = record_arguments(row_with_files(), "thread", {picture});
            for (int i = 0; i < 15; ++i) {
                const PutResult r = outbox->put(row_with_files().dispid, args.variants());
                if (r.ok()) ids[static_cast<std::size_t>(t)].push_back(r.id);
                else ADD_FAILURE() << r.error.text;
            }
        });
    for (auto &t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto &v : ids) all.insert(v.begin(), v.end());
    // The set merges equal ids, so 4 threads times 15 puts give 60 only if no id was handed out
    // twice.
    EXPECT_EQ(all.size(), 60u);
    std::uint64_t set_aside = 1;
    EXPECT_TRUE(outbox->verify(&set_aside).ok());
    EXPECT_EQ(set_aside, 0u);
    // Every record keeps a copy of its own even though all of them attach the same picture, so
    // removing one record cannot take a file from another.
    EXPECT_EQ(files_in(dir / "ob"), 60u);
}

TEST(Put, OneOutboxPutsWhileAnotherOnTheSameFolderDelivers) {
    Folder dir;
    Service service;
    auto putter = open_outbox(dir / "ob", test_options());
    auto deliverer = open_outbox(dir / "ob", test_options());  // as another process would
    const std::string picture = dir / "p.jpg";
    write_random_file(picture, 5000, 4);
    std::atomic<bool> done{false};
    std::thread puts([&] {
        for (int i = 0; i < 60; ++i) {
            // The tags run from "both-100" to "both-159". Three digits throughout keep them at 8
            // characters and make text order the same as put order, which the checks at the end
            // rely on.
            const PutResult r = putter->put(row_with_files().dispid,
                                            record_arguments(row_with_files(), "both-" + std::to_string(100 + i), {picture}).variants());
            if (!r.ok()) ADD_FAILURE() << r.error.text;
        }
        done = true;
    });
    Agent agent;
    std::uint64_t delivered = 0;
    // `done` is read before the pending count, and that order matters: once it is true every put
    // has finished, so a count of 0 really is the end. The other way round, a record put between
    // the two reads could be left behind. The bound of 10000 rounds keeps a stuck delivery from
    // looping forever.
    for (int round = 0; round < 10000 && (!done || deliverer->status().pending); ++round) {
        const DeliverReport r = deliverer->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()), {0, true});
        ASSERT_TRUE(r.error.ok()) << r.error.text;
        delivered += r.delivered;
    }
    puts.join();
    EXPECT_EQ(delivered, 60u);
    std::vector<std::string> stored;
    for (const std::string &l : service.records())
        if (const auto at = l.find("both-"); at != std::string::npos) stored.push_back(l.substr(at, 8));
    ASSERT_EQ(stored.size(), 60u);
    // Order and number together show that no record was lost, stored twice or overtaken while both
    // outboxes worked on the same folder.
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_EQ(files_in(dir / "ob"), 0u);
}

TEST(Drop, RemovesTheRowThenItsFiles) {
    Folder dir;
    auto outbox = open_outbox(dir / "ob", test_options());
    put_records(*outbox, dir, 2);
    EXPECT_TRUE(outbox->drop(1).ok());
    EXPECT_EQ(outbox->list().size(), 1u);
    // Only record 1 had pictures, so dropping it must leave no files even though record 2 is still
    // listed.
    EXPECT_EQ(files_in(dir / "ob"), 0u);
    EXPECT_EQ(outbox->drop(1).code, OutboxCode::not_found);
}

}  // namespace
}  // namespace korvane::outbox_test
