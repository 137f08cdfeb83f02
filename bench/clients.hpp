// clients.hpp - the clients the agent is measured against: libcurl driven bare with the
// transport's own options, a raw-socket client, a gSOAP client, and the body of an upload
// rebuilt from the shape of the agent's own DIME request.
#pragma once

#include "sink.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct soap;  // gSOAP's context

namespace korvane::bench {

// One POST as the agent's transport makes it: the same options, set the same way.
struct PostSpec {
    std::string url;
    std::string soap_action;
    std::string content_type = "text/xml; charset=utf-8";
    std::uint32_t timeout_ms = 0;
};

// A request body that is read while libcurl sends it: pieces of memory, of files and of
// zero padding, laid out as the agent laid out its DIME request.
class UploadBody {
public:
    // Rebuilds the body of a captured DIME request; the k-th payload after the envelope is
    // read from files[k-1]. Returns nullptr when the shape does not fit the files.
    static std::unique_ptr<UploadBody> from_capture(const CapturedRequest &request,
                                                    const std::vector<std::string> &files);
    std::uint64_t size() const noexcept { return size_; }
    bool open();                               // opens the files; starts at the first byte
    std::size_t read(char *buffer, std::size_t capacity);  // 0 at the end; SIZE_MAX on failure
    void close();
    ~UploadBody() { close(); }

private:
    struct Piece {
        enum class Kind { memory, file, zeros } kind;
        std::string bytes;       // memory
        std::size_t file = 0;    // file: index into files_
        std::uint64_t length = 0;
    };
    std::vector<Piece> pieces_;
    std::vector<std::string> files_;
    std::vector<int> fds_;
    std::uint64_t size_ = 0;
    std::size_t piece_ = 0;
    std::uint64_t offset_ = 0;  // within the current piece
};

// How bare libcurl keeps its handles between calls.
enum class Handles {
    fresh,       // a new easy handle per call, as the agent's transport does
    kept,        // one easy handle, reset before each call
    kept_multi,  // a new easy handle per call, run on one kept multi handle
};

// libcurl without the agent, with the transport's options.
class BareCurl {
public:
    explicit BareCurl(Handles handles);
    ~BareCurl();
    BareCurl(const BareCurl &) = delete;
    BareCurl &operator=(const BareCurl &) = delete;
    // Returns the HTTP status, or -1 on a failure; the reply body lands in `reply`.
    long post(const PostSpec &spec, std::string_view body, std::string &reply);
    long upload(const PostSpec &spec, UploadBody &body, std::string &reply);

private:
    long perform(const PostSpec &spec, std::string_view body, UploadBody *source, std::string &reply);
    void *handle_ = nullptr;  // CURL*, when kept
    void *multi_ = nullptr;   // CURLM*, when kept
    Handles handles_;
};

// Writes `request` (request line, headers and body as the agent sent them) on a new
// connection and reads the reply to its last byte. Returns false on any failure.
bool raw_call(int port, std::string_view request, std::string &reply);

// A gSOAP client generated from bench/gsoap/korvane_bench.h: QueryLimitSpeed, RPC style,
// unqualified elements, a new connection for every call.
class GsoapClient {
public:
    explicit GsoapClient(bool buffered);  // buffered: SOAP_IO_BUFFER, else gSOAP's default flush mode
    ~GsoapClient();
    GsoapClient(const GsoapClient &) = delete;
    GsoapClient &operator=(const GsoapClient &) = delete;
    // Returns the result text, or "" with `ok` false.
    std::string query_limit_speed(const std::string &endpoint, const char *sid, const char *device,
                                  const char *direction, const char *car_type, bool &ok);

private:
    ::soap *soap_;
};

// The result text inside a reply body, or "" (a plain search, enough for the fixed reply).
std::string_view result_of(std::string_view reply_body);

}  // namespace korvane::bench
