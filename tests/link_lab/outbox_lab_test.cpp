// The outbox in the link lab: records put while the link is dead go out in order once it is
// back, each stored once; replies lost after the request went out leave each record stored
// once; a record the service refuses does not hold back the rest.
#include "lab.hpp"
#include "outbox_support.hpp"

#include <korvane/agent.hpp>
#include <korvane/outbox.hpp>

#include <gtest/gtest.h>

#include <set>

namespace korvane {
const std::string &no_lab();  // link_lab_test.cpp
}

namespace korvane::outbox_test {
namespace {

// Texts of the records stored, for the tag each record carries.
std::vector<std::string> tags_stored(const Service &service, const std::string &tag) {
    std::vector<std::string> tags;
    for (const std::string &line : service.records()) {
        const auto at = line.find(tag);
        if (at != std::string::npos) tags.push_back(line.substr(at, line.find('"', at) - at));
    }
    return tags;
}

TEST(OutboxLab, RecordsPutWhileTheLinkIsDeadGoOutInOrderOnceItReturns) {
    if (!no_lab().empty()) GTEST_SKIP() << no_lab();
    Folder dir;
    const Operation &refused_op = row_without_files();
    Service service(std::string(refused_op.method) + " reply \"5001^no such lane\"");
    ASSERT_EQ(lab::shape(lab::dead()), "");
    auto outbox = open_outbox(dir / "ob", test_options());
    const std::string picture = dir / "p.jpg";
    write_random_file(picture, 20000, 1);
    for (int i = 0; i < 200; ++i) {
        // Every tenth record is one the service refuses.
        const Operation &op = i % 10 == 5 ? refused_op : row_with_files();
        const PutResult r = outbox->put(op.dispid, record_arguments(op, "dead-" + std::to_string(1000 + i), {picture}).variants());
        ASSERT_TRUE(r.ok()) << r.error.text;
    }
    Agent agent;
    const DeliverReport dead = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()));
    EXPECT_EQ(dead.stopped, DeliveryClass::not_sent) << dead.text;
    EXPECT_EQ(dead.delivered, 0u);
    EXPECT_EQ(outbox->status().pending, 200u);

    ASSERT_EQ(lab::shape(lab::rate(20000)), "");
    const DeliverReport back = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(service.key()), {0, true});
    EXPECT_EQ(back.stopped, DeliveryClass::none) << back.text;
    EXPECT_EQ(back.delivered, 180u);
    EXPECT_EQ(back.refused, 20u);
    const auto tags = tags_stored(service, "dead-");
    ASSERT_EQ(tags.size(), 180u);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end())) << "out of order";
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << "a record stored twice";
    const OutboxStatus s = outbox->status();
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.refused, 20u);
}

TEST(OutboxLab, RepliesLostAfterTheRequestWentOutLeaveEachRecordStoredOnce) {
    if (!no_lab().empty()) GTEST_SKIP() << no_lab();
    Folder dir, store;
    auto outbox = open_outbox(dir / "ob", test_options());
    const std::string picture = dir / "p.jpg";
    write_random_file(picture, 20000, 2);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(outbox->put(row_with_files().dispid,
                                record_arguments(row_with_files(), "lost-" + std::to_string(i), {picture}).variants())
                        .ok());
    Agent agent;
    {
        // The service stores the record, but its answer is held past the call's time-out: the
        // reply is lost after the whole request went out.
        Service slow(std::string(row_with_files().method) + " delay 6000ms", false, store.path().string());
        const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(slow.key()));
        EXPECT_EQ(r.stopped, DeliveryClass::ambiguous) << r.text;
        EXPECT_EQ(r.ambiguous, 1u);
        EXPECT_EQ(tags_stored(slow, "lost-").size(), 1u);
    }
    EXPECT_EQ(outbox->status().ambiguous_attempts, 1u);
    EXPECT_EQ(outbox->status().pending, 3u);
    // The link is well again: the first record is sent again with its id and answered as a repeat.
    Service well("", false, store.path().string());
    const DeliverReport r = outbox->deliver(agent, std::string_view("dev-1"), std::string_view(well.key()), {0, true});
    EXPECT_EQ(r.delivered, 3u) << r.text;
    EXPECT_EQ(tags_stored(well, "lost-"), (std::vector<std::string>{"lost-0", "lost-1", "lost-2"}));
    std::size_t repeats = 0;
    for (const Service::Entry &e : well.journal()) repeats += e.repeat_of != 0;
    EXPECT_EQ(repeats, 1u);
}

}  // namespace
}  // namespace korvane::outbox_test
