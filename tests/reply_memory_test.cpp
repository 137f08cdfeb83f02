// A reply of a hostile shape at the reply cap, read by a call in a child process (a program of
// its own, tests/reply_memory/) whose address space is limited (RLIMIT_AS) to what it had plus a budget: within three times the reply's
// size and 8 MiB the call gives the reply's result, whatever the shape; under a tighter limit
// it gives the failure text for exhausted memory through the C interface, never NULL and never
// an XML or transport text. The service runs in the parent, outside the limit.
#include "emulator.hpp"
#include "reply_shapes.hpp"
#include "test_service.hpp"

#include <korvane/status.hpp>

#include "soap/transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_NO_ADDRESS_LIMIT 1  // the sanitizer's shadow memory needs far more address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_NO_ADDRESS_LIMIT 1
#endif
#endif

namespace korvane {
namespace {

using test::ReplyShape;

constexpr std::size_t kMiB = 1u << 20;
// A reply just inside the cap, its HTTP head included.
constexpr std::size_t kReplyBytes = kMaxReplyBytes - 4096;
// What the call may take beyond what the process held before it.
constexpr std::size_t kBudget = 3 * kReplyBytes + 8 * kMiB;

struct MemoryCase {
    const char *name;
    ReplyShape shape;
    std::size_t limit;  // address space the call may add
    bool fits;          // the result is expected; else the failure text for exhausted memory
};

#if !defined(_WIN32) && !defined(KORVANE_NO_ADDRESS_LIMIT)
// Runs the child program on `key` with `limit` and `transport`: what it wrote, or "" when it
// failed.
std::string run_child(const std::string &key, std::size_t limit, const char *transport, int &exit_status) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string program = KORVANE_REPLY_MEMORY_CHILD, limit_text = std::to_string(limit), key_text = key,
                transport_text = transport;
    char *argv[] = {program.data(), key_text.data(), limit_text.data(), transport_text.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[65536];
    ssize_t n;
    while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return {};
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return output;
}
#endif

// Each row on both of the agent's Linux transports.
const char *const kTransports[] = {"auto", "curl"};

class ReplyMemory : public ::testing::TestWithParam<std::tuple<MemoryCase, const char *>> {};

TEST_P(ReplyMemory, EndsWithTheResultOrTheOutOfMemoryText) {
#if defined(_WIN32) || defined(KORVANE_NO_ADDRESS_LIMIT)
    GTEST_SKIP() << "needs RLIMIT_AS without a sanitizer's shadow memory";
#else
    if (test::under_user_mode_emulator()) GTEST_SKIP() << "the emulator's own address space is under the limit too";
    const auto &[c, transport] = GetParam();
    const test::ShapedReply shaped = test::shaped_reply(c.shape, kReplyBytes - 512);
    test::TestService service;
    service.reply_with([&shaped](const test::RecordedRequest &request) {
        if (request.header("SOAPAction").find("initTrans") != std::string::npos) return test::soap_reply("0000^4711");
        test::Reply reply;
        reply.content_type = shaped.content_type;
        reply.body = shaped.body;
        return reply;
    });
    int exit_status = -1;
    const std::string output = run_child(service.key(), c.limit, transport, exit_status);
    ASSERT_EQ(exit_status, 0) << "the child could not log in or set its limit, or died";
    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output[0], 'T') << "the C function returned NULL";
    const std::string text = output.substr(1);
    if (c.fits) {
        EXPECT_TRUE(text == shaped.result) << "result of " << text.size() << " bytes: " << text.substr(0, 200);
    } else {
        EXPECT_TRUE(text == "8199^" + status_message(status::out_of_memory)) << text.substr(0, 200);
    }
#endif
}

const MemoryCase kCases[] = {MemoryCase{"ManyNodes", ReplyShape::many_nodes, kBudget, true},
                      MemoryCase{"ManyNodesAndACharacterReference", ReplyShape::many_nodes_and_a_reference, kBudget, true},
                      MemoryCase{"ManyAttributes", ReplyShape::many_attributes, kBudget, true},
                      MemoryCase{"LongText", ReplyShape::long_text, kBudget, true},
                      MemoryCase{"DeepNesting", ReplyShape::deep_nesting, kBudget, true},
                      MemoryCase{"ManyNamespaceDeclarations", ReplyShape::many_declarations, kBudget, true},
                      MemoryCase{"ManyEmptyDimeRecords", ReplyShape::many_empty_dime_records, kBudget, true},
                      // Room for the reply to arrive but not for its result text to be made.
                      MemoryCase{"LongTextWithoutRoomForItsResult", ReplyShape::long_text, kReplyBytes + 4 * kMiB, false},
                      // No room for the reply to arrive.
                      MemoryCase{"ManyNodesWithoutRoomForTheReply", ReplyShape::many_nodes, 2 * kMiB, false}};

INSTANTIATE_TEST_SUITE_P(AtTheReplyCap, ReplyMemory,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kTransports)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace korvane
