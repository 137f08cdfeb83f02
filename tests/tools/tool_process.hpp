// tool_process.hpp - running the built korvane binary from the end-to-end tests: one-shot
// commands with their output and exit status, `korvane serve` as a child process, raw HTTP
// exchanges with it, and temporary directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvane::tool_test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs `korvane ARGS...` with `input` on its stdin and waits for it.
RunResult run_tool(const std::vector<std::string> &args, std::string_view input = {});

// A directory made with mkdtemp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// `korvane serve --listen LISTEN --store STORE EXTRA...`, running until stopped.
class ServeProcess {
public:
    explicit ServeProcess(const std::filesystem::path &store, const std::vector<std::string> &extra = {},
                          const std::string &listen = "127.0.0.1:0");
    ~ServeProcess();
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;

    int port() const noexcept { return port_; }
    const std::string &url() const noexcept { return url_; }  // "http://127.0.0.1:PORT/"
    const std::string &banner() const noexcept { return banner_; }
    pid_t pid() const noexcept { return pid_; }
    // Sends SIGTERM (or the signal given) and returns the exit status.
    int stop(int signal_number = 15);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::string url_;
    std::string banner_;
};

// One HTTP exchange on a fresh connection: sends `request` as it stands and reads until the
// service closes the connection (or 30 s pass). Returns all bytes received.
// `to` and `from` (the local address bound first; nullptr: any) are IPv4 addresses.
std::string raw_exchange(int port, std::string_view request, const char *to = "127.0.0.1", const char *from = nullptr);

// A POST of `body` with the given headers and a correct Content-Length.
std::string http_post(std::string_view content_type, std::string_view soap_action, std::string_view body);
// The envelope of a writeEnvStatus call (it needs no login) with `env_id` as strEnvId.
std::string write_env_status(std::string_view env_id = "lab");

// The status code of an HTTP response, and its body.
int http_status(std::string_view response);
std::string http_body(std::string_view response);

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view bytes);
std::vector<std::string> read_lines(const std::filesystem::path &path);

}  // namespace korvane::tool_test
