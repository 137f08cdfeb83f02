// reply_memory_bench.cpp - peak memory of one call whose reply has a hostile shape at the reply
// cap (many nodes, many attributes, one long text, deep nesting, many namespace declarations,
// many empty DIME records). Each call runs in a fresh child process (this program again) that
// logs in, notes its resident size, makes the call and reports how far its peak rose above
// that; a small loopback server in the parent serves the replies. Each shape is read on the
// agent's own transport and on libcurl. Goal: at most three times the reply's size and 8 MiB.
//   korvane_reply_memory_bench [--rounds=N]
#include "reply_shapes.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Works in two roles chosen by the command line. As parent, main builds each shape's reply, hands
// it to the loopback server thread and, for each transport and round, starts a child and reads one
// line back through a pipe. As child, it logs in to that server, makes the call and writes the
// rise in KiB and a correctness flag to standard output. Parent and child build the expected reply
// separately from the same row number and size, so only the port, row and transport travel on the
// command line. The lowest rise of the rounds is held against the goal, and the exit status tells
// whether every pairing met it.
extern char **environ;

namespace {

using korvane::test::ReplyShape;

constexpr std::size_t kMiB = 1u << 20;
// 8388608 - 4096 - 512 = 8384000 bytes, about 7.996 MiB.
constexpr std::size_t kReplyBytes = (8u << 20) - 4096 - 512;  // the body, inside the 8 MiB cap

struct Row {
    const char *name;
    ReplyShape shape;
};
// The child receives only an index into this table; being the same program, it finds the same row
// there.
constexpr Row kRows[] = {
    {"many nodes", ReplyShape::many_nodes},
    {"many nodes and a reference", ReplyShape::many_nodes_and_a_reference},
    {"many attributes", ReplyShape::many_attributes},
    {"one long text", ReplyShape::long_text},
    {"deep nesting", ReplyShape::deep_nesting},
    {"many namespace declarations", ReplyShape::many_declarations},
    {"many empty DIME records", ReplyShape::many_empty_dime_records},
};

// Give the field with its colon, as in "VmRSS:". The number is parsed from just after it: strtol
// skips the blanks and stops before the unit, so "VmRSS:   5120 kB" gives 5120. -1 means that no
// line starts with the field.
long status_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

// The child: one login, then the call on `transport` ("auto": the agent's own, or "curl");
// prints the peak's rise in KiB and whether the result was the reply's.
int child(const char *port, int row, const char *transport) {
    korvane::Agent agent;
    agent.set_option("diagnostic_log", "");
    // Any nonzero exit status makes measure() discard the round. A wrong result still exits with 0
    // and is reported through the flag, so the table can tell the two apart.
    if (agent.set_option("transport", transport) != 0) return 2;
    const std::string url = "http://127.0.0.1:" + std::string(port) + "/korvane";
    if (agent.InitTrans("dev-1", korvane::encode_device_key(url, 0x3C)) != "0000^4711") return 3;
    const korvane::test::ShapedReply expected = korvane::test::shaped_reply(kRows[row].shape, kReplyBytes);
    const std::size_t expected_length = expected.result.size();
    // A result under 64 bytes is compared in full, a longer one by its length alone.
    const bool short_result = expected.result.size() < 64;
    const std::string expected_short = short_result ? expected.result : std::string();
    { korvane::test::ShapedReply gone = std::move(expected); }
    const long before = status_kib("VmRSS:");
    const std::string result = agent.QuerySyncTime();
    // VmHWM is the high-water mark of the process's whole life, which is why each figure needs a
    // process of its own.
    const long peak = status_kib("VmHWM:");
    const bool right = result.size() == expected_length && (!short_result || result == expected_short);
    // measure() parses exactly this format from the pipe, so nothing else may go to standard
    // output before it. The diagnostic below goes to standard error, which is not redirected.
    std::printf("%ld %d\n", peak - before, right ? 1 : 0);
    if (!right) std::fprintf(stderr, "%s: %.120s\n", kRows[row].name, result.c_str());
    return 0;
}

// Serves each connection one reply: the login's, or the row's shape.
class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        // Set before the shutdown: that wakes the thread out of accept, and the loop must then
        // find the flag set or it would go on accepting.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Keeps only the address, so the reply must outlive every call answered with it, and must be
    // set before the first request that is not a login.
    void serve(const korvane::test::ShapedReply &reply) { reply_ = &reply; }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[8192];
            for (;;) {
                const auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const auto at = request.find("Content-Length:");
                    // 15 is the length of "Content-Length:". With the head ending at offset 200
                    // and a length of 500, reading stops once 704 bytes are there; without the
                    // header, the body counts as empty.
                    const std::size_t length = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 15, nullptr, 10);
                    if (request.size() >= head_end + 4 + length) break;
                }
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const bool login = request.find("initTrans") != std::string::npos;
            const std::string login_body =
                "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><r><return>"
                "0000^4711</return></r></soap:Body></soap:Envelope>";
            // Both choices are const strings, so this binds a reference and does not copy the
            // reply of several megabytes.
            const std::string &body = login ? login_body : reply_->body;
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                                     (login ? std::string("text/xml; charset=utf-8") : reply_->content_type) +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(c, head);
            send_all(c, body);
            ::close(c);
        }
    }
    static void send_all(int c, const std::string &bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // May take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, a child that
            // closed its end early would kill the parent with SIGPIPE.
            const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    const korvane::test::ShapedReply *reply_ = nullptr;
    std::thread thread_;
};

// Runs the child for `row` on `transport`; its peak's rise in KiB, or -1.
long measure(int port, int row, const char *transport, bool &right) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the duplicate made here does not inherit that flag, so the
    // child keeps the pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe", mode = "--child", port_text = std::to_string(port), row_text = std::to_string(row);
    std::string transport_text = transport;
    // The program name and four arguments make the argc of 5 that main tests for; change both
    // together.
    char *argv[] = {self.data(), mode.data(), port_text.data(), row_text.data(), transport_text.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    // The parent's write end must be closed before the read loop, or read would never see the end
    // of the stream. Reading to that end before waitpid also keeps the child from blocking on a
    // full pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while (spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    long kib = -1;
    int ok = 0;
    if (std::sscanf(out.c_str(), "%ld %d", &kib, &ok) != 2) return -1;
    right = ok == 1;
    return kib;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]), argv[4]);
    int rounds = 3;
    // Other arguments are ignored; a count that is zero, negative or not a number becomes 1.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    Server server;
    // 3 x 7.996 + 8 = about 31.99 MiB. The table shows it rounded to 32, while the verdict uses
    // the unrounded value.
    const double goal = 3.0 * static_cast<double>(kReplyBytes) / kMiB + 8.0;
    std::printf("peak memory of one call above the process's size before it, reply body %.2f MiB, least of %d rounds\n",
                static_cast<double>(kReplyBytes) / kMiB, rounds);
    std::printf("%-30s %-9s %12s %10s %8s %s\n", "reply shape", "transport", "peak (MiB)", "goal", "verdict", "result");
    int missed = 0;
    for (int row = 0; row < static_cast<int>(std::size(kRows)); ++row) {
        // Lives for the whole row. measure() waits for its child, so the reply is not replaced
        // while a call is using it.
        const korvane::test::ShapedReply reply = korvane::test::shaped_reply(kRows[row].shape, kReplyBytes);
        server.serve(reply);
        for (const char *transport : {"auto", "curl"}) {
            long best = -1;
            bool right = false;
            for (int round = 0; round < rounds; ++round) {
                bool this_right = false;
                const long kib = measure(server.port(), row, transport, this_right);
                // A failed round is skipped; best stays at -1 only if every round failed.
                if (kib < 0) continue;
                // Rises of 9000, 8700 and 9100 KiB give 8700, shown as 8.5 MiB.
                if (best < 0 || kib < best) best = kib;
                right = this_right;
            }
            const double mib = best < 0 ? -1.0 : static_cast<double>(best) / 1024.0;
            const bool met = best >= 0 && mib <= goal && right;
            if (!met) ++missed;
            std::printf("%-30s %-9s %12.1f %10s %8s %s\n", kRows[row].name, std::strcmp(transport, "auto") == 0 ? "own" : "libcurl",
                        mib, ("<= " + std::to_string(static_cast<int>(goal + 0.5))).c_str(), met ? "met" : "MISSED",
                        best < 0 ? "child failed" : right ? "the result" : "wrong result");
        }
    }
    return missed == 0 ? 0 : 1;
}
