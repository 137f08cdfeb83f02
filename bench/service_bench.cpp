// service_bench.cpp - `korvane serve` under load, as scripts/service-bench.sh runs it: the
// built service as a child process, driven over loopback by plain sockets, every figure
// printed beside its goal.
//
//   1. a good client's latency while 300 connections trickle their heads and 64 sit idle;
//   2. the service's peak resident memory growth for 16 parallel 60 MiB DIME uploads and for
//      one 1 GiB upload;
//   3. the time to store the 1 GiB upload against dd writing as many bytes into the store's
//      folder, in the same run;
//   4. 10 000 small calls at concurrency 8, 64 and 256: errors, listen-queue overflows
//      (ListenOverflows of /proc/net/netstat), p99 latency and calls per second.
//
// Clients come from several loopback addresses (127.0.0.2 ...), so that the service's default
// cap of connections per client address is what a field of devices would meet.
//
//   korvane_service_bench PATH-TO-korvane [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each scenario starts its own service process, drives it through blocking loopback sockets from
// ordinary threads and prints one row per figure with a verdict. Service owns the child: it learns
// the port from the child's first output and reads its memory figures from /proc. The client
// helpers build on one another: connect_from opens a socket, send_all and read_reply move the
// bytes, and small_call, login and upload judge the reply text. The scenarios run one after
// another in main, so their loads never overlap, and each has its own store folder under one
// temporary directory. Threads hold references to a scenario's locals, so they are joined before
// it returns.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- The service as a child process ----------------------------------------------------------

class Service {
public:
    // Starts the tool on port 0, so that the kernel picks a free port, and blocks until the child
    // has printed where it listens. On return port() is usable; a start that fails ends the whole
    // benchmark. The tool is spawned without a PATH search, so it must be given as a path.
    Service(const std::string &tool, const fs::path &store, std::vector<std::string> extra) {
        std::vector<std::string> args{tool, "serve", "--listen", "127.0.0.1:0", "--store", store.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of args, so args must not grow or change between
        // here and the spawn. The null pointer marks the end of the list.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes into the pipe; the child's error output still reaches the
        // terminal.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", tool.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string banner;
        char buffer[512];
        // One read may return any part of the banner, so the pieces are gathered until the "store:
        // " text has arrived. The parent has closed its own write end by now, so a child that
        // exits early gives end of file here instead of a wait without end.
        while (banner.find("store: ") == std::string::npos) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            banner.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto at = banner.find("127.0.0.1:");
        if (at == std::string::npos) {
            std::fprintf(stderr, "the service did not start: %s\n", banner.c_str());
            std::exit(1);
        }
        port_ = std::atoi(banner.c_str() + at + 10);
    }
    // Asks the child to end and waits until it has, so no process is left writing to the store
    // when the temporary directory is removed. The wait has no time limit.
    ~Service() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

    // Resident memory now and its peak since the last reset, in KiB.
    long rss_kib(const char *field = "VmRSS:") const {
        // Looks for the status line that starts with the given field, colon included: "VmRSS:" is
        // the current size, "VmHWM:" the peak. atol skips the blanks before the number and stops
        // at the unit, so "VmHWM:   20480 kB" gives 20480. The result is -1 when no such line can
        // be read, as after the process is gone.
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
        return -1;
    }
    void reset_peak() const {
        // Writing 5 to clear_refs makes Linux set VmHWM back to the current resident size. The
        // temporary stream is flushed and closed at the end of the statement, so the reset is done
        // when the method returns.
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- Plain socket clients --------------------------------------------------------------------

int connect_from(int port, const std::string &from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // With Nagle's algorithm off, a short last piece goes out at once instead of waiting for the
    // acknowledgement of earlier data. That matters to upload, which sends the HTTP head, the
    // records and the data in separate writes.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the bytes, so the view is shortened by what was taken until it is
// empty. Any error, an interrupted call included, counts as a failed send.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Collects bytes until the peer closes, an error occurs or nothing arrives for timeout_ms. The
// limit applies to each wait, not to the whole reply. Content-Length is not looked at, so a
// connection the service kept open would cost the full timeout. The caller gets whatever came,
// perhaps nothing, and has to judge it.
std::string read_reply(int fd, int timeout_ms) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// The number n goes into strEnvId, so calls with different n name different environments.
// Content-Length is taken from the finished body, because the digits of n change its size.
std::string env_status_request(int n) {
    const std::string body =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><writeEnvStatus><strEnvId>bench-" +
        std::to_string(n) +
        "</strEnvId><strEnvTarget>t</strEnvTarget><strEnvType>s</strEnvType></writeEnvStatus></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
           "SOAPAction: \"uri:writeEnvStatus\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One small call on a new connection, as the agent makes it. True when answered 0000^OK.
bool small_call(int port, const std::string &from, int n) {
    const int fd = connect_from(port, from);
    if (fd < 0) return false;
    const bool sent = send_all(fd, env_status_request(n));
    const std::string reply = sent ? read_reply(fd, 10000) : std::string();
    ::close(fd);
    // Both the HTTP status and the result text must fit, so an HTTP 200 that carries another
    // result code counts as a failure. An empty reply, from a failed send or a timeout, fails the
    // first test.
    return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("0000^OK") != std::string::npos;
}

// Holds the samples of one measurement. percentile sorts them in place, so the order in which the
// calls were made is lost after its first use.
struct Latencies {
    std::vector<double> ms;
    double percentile(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        // Picks a real sample and does not interpolate: of 10 samples, p = 0.5 gives index 5, the
        // sixth smallest. The min keeps p = 1 from reaching one past the end.
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

// netstat holds pairs of lines: one with names, the next with the values in the same order. The
// two are read in step until the wanted name turns up beside its value. The counter covers the
// whole network namespace and only grows, so callers compare two readings. The result is -1 when
// it is not found.
long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::atol(value.c_str());
    }
    return -1;
}

// The DIME upload of one vehicle pass with one attachment of `bytes` bytes, sent in pieces
// from one buffer; the time until the reply, or a negative time on failure.
std::string dime_header(bool begin, bool end, int tnf, std::string_view type, std::uint32_t length) {
    // A DIME header has 12 fixed bytes, followed by the type padded to a multiple of 4. The option
    // and id lengths in bytes 2 to 5 stay zero, so neither field follows.
    std::string h(12, '\0');
    // 0x08 is version 1 in the top five bits; 4 marks the first record of the message and 2 the
    // last. The envelope record thus starts with 0x0C and the attachment with 0x0A.
    h[0] = static_cast<char>(0x08 | (begin ? 4 : 0) | (end ? 2 : 0));
    h[1] = static_cast<char>(tnf << 4);
    h[6] = static_cast<char>(type.size() >> 8);
    h[7] = static_cast<char>(type.size() & 0xFF);
    // The data length is written high byte first: 60 MiB, 0x03C00000, becomes 03 C0 00 00. It
    // counts the data without its padding.
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    h += type;
    // The outer remainder turns a pad of 4 into 0. "video/x-msvideo" has 15 characters and gets 1
    // zero byte, while a type of 16 would get none.
    h.append((4 - type.size() % 4) % 4, '\0');
    return h;
}

// Builds the envelope and both record headers first, then times from before the connect until
// read_reply returns. The record length field has 32 bits, so bytes must stay below 4 GiB.
double upload(int port, const std::string &from, const std::string &session, std::uint64_t bytes) {
    std::string envelope =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><syncWriteVehicleInfo><sid>" + session + "</sid>";
    for (const char *e : {"strDeviceId", "strVehicleId", "strDeviceType", "strDirectionId", "strDriveWayId",
                          "strLicense", "strLicenseType", "strPassDateTime", "strRedLightBeginTime",
                          "strRedLightLast"})
        envelope += std::string("<") + e + ">x</" + e + ">";
    envelope += "<lSpeed>60</lSpeed><lLargeLimitSpeed>60</lLargeLimitSpeed><lMiniLimitSpeed>60</lMiniLimitSpeed>"
                "<strViolationType>x</strViolationType><strViolationType2>x</strViolationType2>"
                "<lCarLength>4</lCarLength><strLicenseColor>x</strLicenseColor><strCarType>x</strCarType>"
                "<strPicLocalPath1>video.avi</strPicLocalPath1>";
    // Only the first picture path names a file, in keeping with the single attachment; paths 2 to
    // 7 are sent empty.
    for (int i = 2; i <= 7; ++i) envelope += "<strPicLocalPath" + std::to_string(i) + "></strPicLocalPath" + std::to_string(i) + ">";
    envelope += "<strPicRemotePath>x</strPicRemotePath><strViolate>x</strViolate><strSendType>x</strSendType>"
                "</syncWriteVehicleInfo></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // The type format is 2 for the envelope, whose type is an absolute URI, and 1 for the
    // attachment, whose type is a media type. The envelope's padding sits between the records and
    // is not part of the length its header states.
    std::string head_records = dime_header(true, false, 2, "http://schemas.xmlsoap.org/soap/envelope/",
                                           static_cast<std::uint32_t>(envelope.size())) +
                               envelope + std::string((4 - envelope.size() % 4) % 4, '\0') +
                               dime_header(false, true, 1, "video/x-msvideo", static_cast<std::uint32_t>(bytes));
    const std::string padding((4 - bytes % 4) % 4, '\0');
    // Content-Length has to cover everything after the blank line: both headers, the envelope, the
    // data and all padding. If it were short by the padding, the end of the message would fall
    // outside the HTTP body.
    const std::uint64_t length = head_records.size() + bytes + padding.size();
    const std::string http = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/dime\r\n"
                             "SOAPAction: \"uri:syncWriteVehicleInfo\"\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    const auto start = Clock::now();
    const int fd = connect_from(port, from);
    if (fd < 0) return -1;
    // One constant 1 MiB block is shared by all uploading threads and sent again and again, so
    // even a 1 GiB upload needs no more client memory than this.
    static const std::string block(1 << 20, 'v');
    bool ok = send_all(fd, http) && send_all(fd, head_records);
    for (std::uint64_t left = bytes; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        ok = send_all(fd, std::string_view(block.data(), n));
        left -= n;
    }
    ok = ok && send_all(fd, padding);
    const std::string reply = ok ? read_reply(fd, 120000) : std::string();
    ::close(fd);
    if (reply.find("0000^OK") == std::string::npos) {
        std::fprintf(stderr, "upload failed: %s\n", reply.substr(0, 600).c_str());
        return -1;
    }
    return ms_since(start);
}

std::string login(int port) {
    const std::string body =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><login><strDeviceId>bench</strDeviceId><strDeviceKey>k</strDeviceKey></login>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const int fd = connect_from(port, "127.0.0.1");
    send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"uri:initTrans\"\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string reply = read_reply(fd, 5000);
    ::close(fd);
    const auto at = reply.find("0000^");
    // Takes the 9 characters after "0000^", itself 5 long, as the session id that upload puts into
    // its sid element. Without that marker the result is empty.
    return at == std::string::npos ? std::string() : reply.substr(at + 5, 9);
}

// The caller works out the verdict; rows with the goal "-" are there for information, and some
// pass true outright. The flush lets each row appear as soon as it is measured, even when the
// output goes to a file or a pipe.
void row(const char *what, const std::string &figure, const char *goal, bool met) {
    std::printf("  %-58s %-22s %-16s %s\n", what, figure.c_str(), goal, met ? "met" : "MISSED");
    std::fflush(stdout);
}

// The format must contain exactly one conversion for a double. Text beyond 63 characters is cut
// off.
std::string fmt(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// ---- 1. Good calls among tricklers and idle connections --------------------------------------

void slow_clients(const std::string &tool, const fs::path &dir, bool quick) {
    Service service(tool, dir / "store-slow", {});
    std::atomic<bool> stop{false};
    // 300 connections from 127.0.0.2-5 sending one head byte a second each, reconnecting when
    // the service drops them; 64 from 127.0.0.6 that send nothing and reconnect likewise.
    std::atomic<long> dropped{0};
    // One thread looks after count connections and visits each about once a second. A slot holding
    // -1 is not connected and is tried again on the next pass. Everything but the three arguments
    // is captured by reference, so the scenario must join these threads before it returns.
    auto hostile = [&](int count, const std::string &from, bool trickles) {
        // The head has no closing blank line and more than 400 bytes, so at one byte a second it
        // stays unfinished for the whole run.
        const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nX-Slow: " + std::string(400, 's');
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        std::vector<std::size_t> sent(fds.size(), 0);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] >= 0) {
                    pollfd p{fds[i], POLLIN, 0};
                    // The zero timeout keeps one connection from holding up the others. These
                    // clients never finish a request, so anything readable, be it an error reply
                    // or the end of the stream, is taken as the service giving up on the
                    // connection.
                    if (::poll(&p, 1, 0) > 0) {  // closed by the service
                        ::close(fds[i]);
                        fds[i] = -1;
                        ++dropped;
                    }
                }
                if (fds[i] < 0) {
                    fds[i] = connect_from(service.port(), from);
                    sent[i] = 0;
                }
                if (trickles && fds[i] >= 0 && sent[i] < head.size()) {
                    // The position moves on even if the send fails; a broken connection is noticed
                    // by the poll of the next pass, and a new one starts again at byte 0.
                    send_all(fds[i], head.substr(sent[i]++, 1));
                }
            }
            // The second is slept in ten parts, so that stop is noticed within about 100 ms.
            for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    std::vector<std::thread> threads;
    for (int a = 2; a <= 5; ++a) threads.emplace_back(hostile, 75, "127.0.0." + std::to_string(a), true);
    threads.emplace_back(hostile, 64, "127.0.0.6", false);
    std::this_thread::sleep_for(2s);  // all of them connected and trickling

    Latencies latency;
    int failed = 0;
    const auto until = Clock::now() + (quick ? 5s : 20s);
    for (int n = 0; Clock::now() < until; ++n) {
        const auto start = Clock::now();
        if (!small_call(service.port(), "127.0.0.1", n)) ++failed;
        // Failed calls are timed as well, so a call that ran into its timeout raises the p99
        // besides counting as failed.
        latency.ms.push_back(ms_since(start));
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto &t : threads) t.join();
    const double p99 = latency.percentile(0.99);
    std::printf("1. good calls while 300 connections trickle heads and 64 sit idle (%zu calls over %s; %ld hostile connections dropped by the service)\n",
                latency.ms.size(), quick ? "5 s" : "20 s", dropped.load());
    row("failed good calls", std::to_string(failed), "0", failed == 0);
    row("good call latency median", fmt("%.2f ms", latency.percentile(0.5)), "-", true);
    row("good call latency p99", fmt("%.2f ms", p99), "<= 50 ms", p99 <= 50);
}

// ---- 2 and 3. Uploads: memory, and time against dd -------------------------------------------

void uploads(const std::string &tool, const fs::path &dir, bool quick) {
    const fs::path store = dir / "store-uploads";
    // The largest upload, 1 GiB of data plus envelope and headers, has to fit under this body
    // limit.
    Service service(tool, store, {"--max-body", "2GiB"});
    const std::string session = login(service.port());
    std::this_thread::sleep_for(200ms);
    const std::uint64_t mib = 1u << 20;

    std::printf("2. resident memory of the service during uploads\n");
    // The baseline is the current size, and the reset brings the recorded peak down to about the
    // same value. Growth is then the later peak minus the baseline: from 20480 KiB to 53248 KiB is
    // 32768 KiB, or 32.0 MiB. The clients' own memory is not in it, since they run in the
    // benchmark process.
    const long base16 = service.rss_kib();
    service.reset_peak();
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    const int parallel = 16;
    const std::uint64_t each = (quick ? 8 : 60) * mib;
    for (int i = 0; i < parallel; ++i)
        threads.emplace_back([&, i] {
            if (upload(service.port(), "127.0.0." + std::to_string(10 + i), session, each) < 0) ++failed;
        });
    for (auto &t : threads) t.join();
    const double growth16 = static_cast<double>(service.rss_kib("VmHWM:") - base16) / 1024.0;
    row(quick ? "peak RSS growth, 16 parallel 8 MiB uploads (--quick)" : "peak RSS growth, 16 parallel 60 MiB uploads",
        fmt("%.1f MiB", growth16) + (failed ? " (" + std::to_string(failed.load()) + " failed)" : ""), "< 64 MiB",
        growth16 < 64 && failed == 0);
    // Removes the .avi files at the top level of the store, so that the first round's uploads, up
    // to 960 MiB in a full run, do not take up disk space during the next.
    for (const auto &e : fs::directory_iterator(store))
        if (e.path().extension() == ".avi") fs::remove(e.path());

    const std::uint64_t big = (quick ? 128 : 1024) * mib;
    // A fresh baseline is needed because the service may keep memory from the sixteen uploads;
    // measured against base16, that would count as growth of this one.
    const long base1 = service.rss_kib();
    service.reset_peak();
    const double stored_ms = upload(service.port(), "127.0.0.2", session, big);
    const double growth1 = static_cast<double>(service.rss_kib("VmHWM:") - base1) / 1024.0;
    row(quick ? "peak RSS growth, one 128 MiB upload (--quick)" : "peak RSS growth, one 1 GiB upload",
        fmt("%.1f MiB", growth1), "< 32 MiB", growth1 < 32 && stored_ms > 0);
    for (const auto &e : fs::directory_iterator(store))
        if (e.path().extension() == ".avi") fs::remove(e.path());

    // dd writing as many bytes into the store's folder (page cache, no sync, like the service).
    const auto dd_start = Clock::now();
    const std::string dd = "dd if=/dev/zero of=" + (store / "dd.bin").string() + " bs=1M count=" +
                           std::to_string(big / mib) + " status=none";
    // system returns only when dd has ended, so the time includes starting the shell and dd.
    const int dd_status = std::system(dd.c_str());
    const double dd_ms = ms_since(dd_start);
    fs::remove(store / "dd.bin");
    std::printf("3. storing the %s upload against dd writing as many bytes into the store's folder\n",
                quick ? "128 MiB" : "1 GiB");
    row("service: request sent to reply received", fmt("%.0f ms", stored_ms), "-", stored_ms > 0);
    row("dd bs=1M into the store's folder", fmt("%.0f ms", dd_ms), "-", dd_status == 0);
    const double ratio = stored_ms / dd_ms;
    // A failed upload gives stored_ms = -1 and so a negative ratio, which would pass "<= 2"; hence
    // the separate test. With 900 ms against 600 ms the ratio is 1.50 and the goal is met.
    row("ratio service / dd", fmt("%.2f", ratio), "<= 2", stored_ms > 0 && ratio <= 2);
}

// ---- 4. Many small calls ----------------------------------------------------------------------

void small_calls(const std::string &tool, const fs::path &dir, bool quick) {
    Service service(tool, dir / "store-calls", {});
    std::printf("4. %s small calls (WriteEnvStatus, a new connection each) from 8 client addresses\n",
                quick ? "2 000" : "10 000");
    for (const int concurrency : {8, 64, 256}) {
        // The total applies to each concurrency level, so a full run makes 30 000 calls. All three
        // levels use the same service process and start again at n = 0, so the environment ids
        // repeat.
        const int total = quick ? 2000 : 10000;
        std::atomic<int> next{0}, errors{0};
        std::mutex mutex;
        Latencies latency;
        const long overflows_before = listen_overflows();
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < concurrency; ++t)
            threads.emplace_back([&, t] {
                const std::string from = "127.0.1." + std::to_string(1 + t % 8);
                std::vector<double> mine;
                // The atomic increment hands each number below total to exactly one thread, so
                // faster threads simply make more calls. Every thread takes one number too many
                // before it stops, which leaves next at total plus concurrency.
                for (int n; (n = next++) < total;) {
                    const auto call_start = Clock::now();
                    if (!small_call(service.port(), from, n)) ++errors;
                    mine.push_back(ms_since(call_start));
                }
                // Each thread keeps its own samples and merges them once at the end, so waiting
                // for this lock never falls inside a timed call.
                std::lock_guard lock(mutex);
                latency.ms.insert(latency.ms.end(), mine.begin(), mine.end());
            });
        for (auto &t : threads) t.join();
        // The elapsed time runs from before the first thread is created until the last is joined,
        // so calls per second includes the cost of both.
        const double seconds = ms_since(start) / 1000.0;
        const long overflows = listen_overflows() - overflows_before;
        const double p99 = latency.percentile(0.99);
        std::printf("   concurrency %d\n", concurrency);
        row("     errors", std::to_string(errors.load()), "0", errors == 0);
        row("     listen-queue overflows (ListenOverflows)", std::to_string(overflows), "0", overflows == 0);
        row("     latency p99", fmt("%.2f ms", p99), "<= 50 ms", p99 <= 50);
        row("     calls per second", fmt("%.0f", total / seconds), "-", true);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvane_service_bench PATH-TO-korvane [--quick]\n");
        return 2;
    }
    const std::string tool = argv[1];
    // The flag counts only as the second argument. Ignoring SIGPIPE, as the next statement does,
    // is inherited by the spawned services: unless one sets its own handling, printing after
    // Service has closed the pipe's read end gives it an error instead of ending it.
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/korvane-service-bench-XXXXXX";
    const char *tmp = std::getenv("KORVANE_BENCH_DIR");
    // KORVANE_BENCH_DIR chooses the file system the stores are on, which the upload and dd times
    // depend on; unset or empty means /tmp. mkdtemp replaces the six X in place, so the name must
    // end in them and the string must be writable.
    std::string where = tmp && *tmp ? std::string(tmp) + "/korvane-service-bench-XXXXXX" : pattern;
    if (!::mkdtemp(where.data())) return 1;
    const fs::path dir = where;
    std::printf("korvane serve under load (%s); figure, goal, verdict\n", quick ? "quick run" : "full run");
    // Each scenario stops its service before it returns, so no service is running when the
    // directory is removed below.
    slow_clients(tool, dir, quick);
    uploads(tool, dir, quick);
    small_calls(tool, dir, quick);
    // With an error code passed in, a failed clean-up does not throw after the figures have been
    // printed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    // A missed goal shows only in its printed row; the exit status does not reflect it.
    return 0;
}
