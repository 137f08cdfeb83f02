// tool_process.cpp - child processes with pipes, and raw sockets.
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the built tool as a child process wired to pipes, talks to its service over plain TCP
// sockets, and builds and takes apart the HTTP text that travels between them. One-shot runs and
// the long-running service share one spawn routine and one exit status rule, but a one-shot run
// drains its pipes to the end while the service is read just until its banner is complete.
// Descriptors belong to a pipe object until they are taken out of it, after which the taker closes
// them. A typical service test starts the process, sends a request built here to the port from the
// banner, splits the answer, and stops the process.
extern char **environ;

namespace korvane::tool_test {
namespace {

// Owns the two ends of a pipe until they are handed on.
struct Pipe {
    // -1 marks an end that is not owned, and the destructor skips it.
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Leaves -1 behind, so the descriptor is not closed a second time when the pipe goes out of
    // scope.
    int take(int end) { return std::exchange(fd[end], -1); }
};

// A child ended by SIGKILL (9) gives 137, as a shell would report it.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Starts the tool with the given descriptors as its stdin, stdout and stderr.
pid_t spawn(const std::vector<std::string> &args, int in, int out, int err) {
    std::vector<std::string> all{KORVANE_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into the strings of `all`, so that vector must not change or go away
    // before the spawn.
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open across exec, while the close-on-exec originals vanish.
    // Otherwise the child would hold a write end of its own stdin and never see its end.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
    return pid;
}

// One send may take just part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

RunResult run_tool(const std::vector<std::string> &args, std::string_view input) {
    // A child that exits without reading its input must not take the test down with SIGPIPE.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    Pipe in, out, err;
    // The parent closes its copies of the child's ends straight after the start. A write end of
    // out or err left open here would keep the reads below from ever reaching end of file.
    const pid_t pid = spawn(args, in.fd[0], out.fd[1], err.fd[1]);
    ::close(in.take(0));
    ::close(out.take(1));
    ::close(err.take(1));
    int to_child = in.take(1);
    const int from_out = out.take(0);
    const int from_err = err.take(0);
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);

    RunResult result;
    bool out_open = true, err_open = true;
    // The end of both outputs ends the loop, not the end of the input: a child may exit with input
    // unread.
    while (out_open || err_open) {
        pollfd fds[3] = {{from_out, static_cast<short>(out_open ? POLLIN : 0), 0},
                         {from_err, static_cast<short>(err_open ? POLLIN : 0), 0},
                         {to_child, POLLOUT, 0}};
        // Closing the pipe is what tells the child its input is over; with no input at all this
        // happens in the first round.
        if (to_child >= 0 && input.empty()) {
            ::close(to_child);
            to_child = -1;
        }
        // The array was filled before the close above, and poll skips a negative descriptor.
        fds[2].fd = to_child;
        if (::poll(fds, 3, 120000) <= 0) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, and the read that returns 0 is what marks the
            // stream as finished.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            else
                (i == 0 ? out_open : err_open) = false;
        }
        if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
            // The descriptor is non-blocking, so a large input goes in pieces and the outputs are
            // drained in between; a blocking write could deadlock with a child stuck on a full
            // stdout. When the child has closed its stdin the write fails and the remaining input
            // is dropped.
            const ssize_t n = ::write(to_child, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            else input = {};
        }
    }
    if (to_child >= 0) ::close(to_child);
    ::close(from_out);
    ::close(from_err);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = exit_status(wait_status);
    return result;
}

// The id is inserted without XML escaping, so it must already be valid as element text.
std::string write_env_status(std::string_view env_id) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><writeEnvStatus><strEnvId>" +
           std::string(env_id) +
           "</strEnvId><strEnvTarget>t</strEnvTarget><strEnvType>s</strEnvType>"
           "</writeEnvStatus></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, so the string holds the real directory name
    // afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-tool-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ServeProcess::ServeProcess(const std::filesystem::path &store, const std::vector<std::string> &extra,
                           const std::string &listen) {
    std::vector<std::string> args{"serve", "--listen", listen, "--store", store.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Pipe out;
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(args, null_in, out.fd[1], 2);
    ::close(null_in);
    ::close(out.take(1));
    out_fd_ = out.take(0);
    // The banner's first line names the URL: "listening on http://127.0.0.1:PORT/".
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for the newline as well ensures the store line has arrived whole, since a read may
    // end in the middle of a line.
    while (banner_.find("store: ") == std::string::npos || banner_.back() != '\n') {
        pollfd p{out_fd_, POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up || ::poll(&p, 1, 1000) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        banner_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening on ";
    const auto at = banner_.find(prefix);
    // The object stays constructed with port 0 and an empty URL, and its destructor still ends the
    // child.
    if (at == std::string::npos) {
        ADD_FAILURE() << "korvane serve did not start: " << banner_;
        return;
    }
    url_ = banner_.substr(at + prefix.size(), banner_.find('\n', at) - at - prefix.size());
    port_ = std::atoi(url_.c_str() + url_.rfind(':') + 1);
}

int ServeProcess::stop(int signal_number) {
    // Makes a second call, such as the destructor's after an explicit stop, do nothing. It also
    // matters because kill with -1 would signal every process the user may signal.
    if (pid_ < 0) return -1;
    ::kill(pid_, signal_number);
    // The service ends within its grace period; one that does not is a fault of its own, shown
    // here rather than as the whole test program timing out.
    int wait_status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // WNOHANG returns 0 while the child still runs, which lets the deadline be checked every 10
    // ms.
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "korvane serve did not end within 45 s of signal " << signal_number;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    ::close(out_fd_);
    return exit_status(wait_status);
}

ServeProcess::~ServeProcess() { stop(); }

std::string raw_exchange(int port, std::string_view request, const char *to, const char *from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        // The port stays 0, so the kernel picks a free one for the given local address.
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, to, &address.sin_addr);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string reply;
    // A refused connection or a failed send gives an empty reply, not an exception.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && send_all(fd, request)) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of a second lets the loop notice its deadline on a silent
            // connection.
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// The length counts bytes, not characters: "京A" counts as 4 in UTF-8.
std::string http_post(std::string_view content_type, std::string_view soap_action, std::string_view body) {
    std::ostringstream request;
    request << "POST /korvane HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " << content_type
            << "\r\nSOAPAction: \"" << soap_action << "\"\r\nContent-Length: " << body.size() << "\r\n\r\n"
            << body;
    return request.str();
}

int http_status(std::string_view response) {
    // Twelve characters are the 9 of the prefix plus a three-digit code; anything else gives 0.
    if (response.substr(0, 9) != "HTTP/1.1 " || response.size() < 12) return 0;
    return std::atoi(std::string(response.substr(9, 3)).c_str());
}

// The body is returned as received, so any chunk framing would still be in it.
std::string http_body(std::string_view response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> read_lines(const std::filesystem::path &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A last line without a newline is still returned as a line, and an empty file gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace korvane::tool_test
