// loopback_io.hpp - the socket chores the tests' small servers share: listening on and
// connecting to 127.0.0.1, sending everything, and reading one HTTP request whole.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <string_view>

namespace korvane::test {

// A listening socket on 127.0.0.1 at a free port; -1 on failure.
int listen_loopback(int &port);
// A connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
// Waits up to `ms` for the listening socket to have a connection; false on time-out.
bool wait_readable(int fd, int ms);
bool send_all(int fd, std::string_view data);
// Nothing waits for long on `fd`: a silent peer ends a read or write after 10 s.
void limit_waits(int fd);

// Accepts connections on `listen_fd` until `stopping`, serving each on a thread of its own
// (kept in `threads`, under `mutex`, for the owner to join); the socket is closed after
// `serve` returns.
void accept_until_stopped(int listen_fd, const std::atomic<bool> &stopping, std::mutex &mutex,
                          std::vector<std::thread> &threads, std::function<void(int fd)> serve);

// Reads into `buffer` through `receive` (which returns the bytes read, 0 at the end, < 0 on
// failure) until it holds a request's headers and the body its Content-Length announces.
// Returns the length of the head (up to and including the empty line), 0 when the peer went
// away first.
using Receive = std::function<long(char *buffer, std::size_t capacity)>;
std::size_t read_request(const Receive &receive, std::string &buffer);
// The value of a header in a request head (name compared without case), "" when missing.
std::string header_value(std::string_view head, std::string_view name);

}  // namespace korvane::test
