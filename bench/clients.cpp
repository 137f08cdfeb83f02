// clients.cpp - bare libcurl, raw sockets and the rebuilt upload body.
#include "clients.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace korvane::bench {
namespace {

// 8 MiB, or 8388608 bytes; on_write refuses the block that would take the reply past it.
constexpr std::size_t kMaxReply = 8u << 20;

// What the libcurl callbacks share for one transfer. It lives on the stack of perform() and owns
// neither pointer; source is null when the body is sent from memory.
struct Exchange {
    std::string *reply;
    UploadBody *source;
};

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = size * count;
    // Returning fewer bytes than were delivered makes libcurl end the transfer with a write error,
    // which perform() reports as -1.
    if (exchange->reply->size() + n > kMaxReply) return 0;
    exchange->reply->append(data, n);
    return n;
}

std::size_t on_read(char *buffer, std::size_t size, std::size_t count, void *user) {
    auto *exchange = static_cast<Exchange *>(user);
    const std::size_t n = exchange->source->read(buffer, size * count);
    // UploadBody::read signals failure with the largest size_t. libcurl needs its own abort code
    // for that, since 0 would mean the normal end of the body.
    return n == std::numeric_limits<std::size_t>::max() ? CURL_READFUNC_ABORT : n;
}

int on_seek(void *user, curl_off_t offset, int origin) {
    auto *exchange = static_cast<Exchange *>(user);
    // Only a rewind to the very start is supported, for when libcurl has to send the body again.
    // open() does it by reopening the files and resetting the position.
    if (offset == 0 && origin == SEEK_SET && exchange->source->open()) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace

// --- UploadBody ---------------------------------------------------------------------------

std::unique_ptr<UploadBody> UploadBody::from_capture(const CapturedRequest &request,
                                                     const std::vector<std::string> &files) {
    // Rebuilds the body as a list of pieces: captured record heads and envelope from memory, file
    // contents from disk, padding as zeros. The files must be given in the order in which they
    // were sent; any mismatch in records or lengths yields nullptr.
    if (!request.dime || request.records.empty()) return nullptr;
    auto body = std::make_unique<UploadBody>();
    body->files_ = files;
    std::size_t payload = 0;  // 0: the envelope; k: files[k-1]
    bool continues = false;
    for (std::size_t i = 0; i < request.records.size(); ++i) {
        const DimeRecordShape &r = request.records[i];
        body->pieces_.push_back({Piece::Kind::memory, r.head, 0, r.head.size()});
        if (payload == 0) {
            // The envelope must fill exactly one unchunked record, the first.
            if (r.chunked || r.data_length != request.envelope.size()) return nullptr;
            body->pieces_.push_back({Piece::Kind::memory, request.envelope, 0, r.data_length});
        } else {
            if (payload > files.size()) return nullptr;
            // An empty file gets no piece: read() takes a file read of 0 bytes for a failure, so a
            // piece of length 0 would abort the upload.
            if (r.data_length > 0)
                body->pieces_.push_back({Piece::Kind::file, {}, payload - 1, r.data_length});
        }
        // DIME pads data to a multiple of four. A length of 5 rounds up to 8 and gives 3 zeros; a
        // length of 8 gives none.
        const std::uint64_t pad = ((r.data_length + 3) & ~std::uint64_t{3}) - r.data_length;
        if (pad > 0) body->pieces_.push_back({Piece::Kind::zeros, {}, 0, pad});
        continues = r.chunked;
        // A chunked record is continued by the next one, so the payload number moves on only after
        // the last chunk. The chunks of one file become several pieces with the same file index,
        // read one after the other.
        if (!continues) ++payload;
    }
    // Every payload must be complete and every file used: with two files, the envelope and both
    // files leave payload at 3. A last record still marked as chunked is refused too.
    if (continues || payload != files.size() + 1) return nullptr;
    for (const Piece &p : body->pieces_) body->size_ += p.length;
    // The sum must equal the captured length, because size() is what perform() announces to
    // libcurl as the length of the body.
    if (body->size_ != request.body_length) return nullptr;
    return body;
}

// Also serves as the rewind: it closes what is open and starts again at the first piece. fds_ gets
// the same order as files_, so that Piece::file indexes both. On failure no descriptor stays open.
bool UploadBody::open() {
    close();
    for (const std::string &path : files_) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            close();
            return false;
        }
        fds_.push_back(fd);
    }
    piece_ = 0;
    offset_ = 0;
    return true;
}

void UploadBody::close() {
    for (int fd : fds_) ::close(fd);
    // Emptying the list makes a second close() harmless; without it, descriptor numbers since
    // reused elsewhere could be closed.
    fds_.clear();
}

// Fills the buffer across piece boundaries, so fewer bytes than capacity come back only at the end
// of the body, and 0 once nothing is left. A failed file read returns the largest size_t. open()
// must have succeeded before.
std::size_t UploadBody::read(char *buffer, std::size_t capacity) {
    std::size_t done = 0;
    while (done < capacity && piece_ < pieces_.size()) {
        const Piece &p = pieces_[piece_];
        // Limited by both the room left and the rest of the piece: with 10 bytes of room and a
        // 3-byte padding piece, n is 3 and the loop goes on to the next piece.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity - done, p.length - offset_));
        switch (p.kind) {
            case Piece::Kind::memory:
                std::memcpy(buffer + done, p.bytes.data() + offset_, n);
                break;
            case Piece::Kind::zeros:
                std::memset(buffer + done, 0, n);
                break;
            case Piece::Kind::file: {
                // Files are read in order, each from its start: the descriptor's own position
                // is the right one.
                const ssize_t got = ::read(fds_[p.file], buffer + done, n);
                // 0 here means that the file ended before its recorded length; the announced body
                // length could then not be met, so this counts as an error.
                if (got <= 0) return std::numeric_limits<std::size_t>::max();
                done += static_cast<std::size_t>(got);
                offset_ += static_cast<std::uint64_t>(got);
                if (offset_ == p.length) {
                    ++piece_;
                    offset_ = 0;
                }
                // A file read may return less than n, so this case advances by got itself and must
                // skip the common step below, which adds n.
                continue;
            }
        }
        done += n;
        offset_ += n;
        if (offset_ == p.length) {
            ++piece_;
            offset_ = 0;
        }
    }
    return done;
}

// --- BareCurl -----------------------------------------------------------------------------

BareCurl::BareCurl(Handles handles) : handles_(handles) {
    // libcurl's global setup is per process, while several clients are created; the flag lets only
    // the first one run it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

BareCurl::~BareCurl() {
    // handle_ is set only in kept mode and multi_ only in kept_multi mode; a fresh client has
    // neither.
    if (handle_) curl_easy_cleanup(static_cast<CURL *>(handle_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM *>(multi_));
}

long BareCurl::post(const PostSpec &spec, std::string_view body, std::string &reply) {
    return perform(spec, body, nullptr, reply);
}

long BareCurl::upload(const PostSpec &spec, UploadBody &body, std::string &reply) {
    // Opening before each upload puts the body back at its start, so one UploadBody can be sent
    // repeatedly.
    if (!body.open()) return -1;
    const long status = perform(spec, {}, &body, reply);
    body.close();
    return status;
}

// The option set of the agent's transport, in the same order, without its error mapping and
// without its header callback (which counts and checks the reply's header lines: the agent's
// own work, measured with it).
long BareCurl::perform(const PostSpec &spec, std::string_view body, UploadBody *source,
                       std::string &reply) {
    CURL *curl;
    if (handles_ == Handles::kept) {
        if (!handle_) handle_ = curl_easy_init();
        curl = static_cast<CURL *>(handle_);
        // The reset drops the options of the previous call but keeps the handle and its caches, so
        // the whole option set below is applied again every time.
        curl_easy_reset(curl);
    } else {
        // kept_multi comes here too: its easy handle is new for each call, and only the multi
        // handle survives.
        curl = curl_easy_init();
    }
    if (!curl) return -1;
    Exchange exchange{&reply, source};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + spec.content_type).c_str());
    headers = curl_slist_append(headers, ("SOAPAction: \"" + spec.soap_action + "\"").c_str());
    // A header name without a value removes the header. libcurl could otherwise add "Expect:
    // 100-continue" to a larger body and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, spec.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvane");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // This and the next three options rule out reuse of connections, DNS answers and TLS sessions,
    // so that even a kept handle connects anew for each call.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A positive timeout limits the whole call. Otherwise only connecting is limited, to 30
    // seconds, and a transfer is dropped when it stays below 1 byte per second for 30 seconds, so
    // a long upload may run as long as it moves.
    if (spec.timeout_ms > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.timeout_ms));
    } else {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    }
    if (source) {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl does not copy this data, so the caller's body must stay valid until the transfer
        // ends. The explicit size above is needed because a string_view need not end in a null
        // byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

    CURLcode code;
    if (handles_ == Handles::kept_multi) {
        // What curl_easy_perform does inside, on a multi handle that outlives the call.
        if (!multi_) multi_ = curl_multi_init();
        CURLM *multi = static_cast<CURLM *>(multi_);
        // Stays in place if the handle cannot be added or no completion message arrives, so that
        // such a call returns -1.
        code = CURLE_FAILED_INIT;
        if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
            int running = 1;
            // Runs the transfer until none is active, sleeping in poll for at most 1000 ms at a
            // time between steps.
            while (curl_multi_perform(multi, &running) == CURLM_OK && running > 0)
                if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
            int left = 0;
            // The result has to be copied before the handle is removed, since a message does not
            // survive the removal.
            while (CURLMsg *message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
            curl_multi_remove_handle(multi, curl);
        }
    } else {
        code = curl_easy_perform(curl);
    }
    // The header list is freed below and the error buffer ends with this function, but a kept
    // handle lives on and must not hold pointers to either.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    long status = -1;
    // A transfer that failed leaves -1. An HTTP error such as 500 still counts as a completed
    // transfer and is returned as its status.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const char *content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    curl_slist_free_all(headers);
    if (handles_ != Handles::kept) curl_easy_cleanup(curl);
    return status;
}

// --- raw sockets --------------------------------------------------------------------------

bool raw_call(int port, std::string_view request, std::string &reply) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // send() may take only part of the request, so the view is shortened by what was accepted
    // until it is empty. MSG_NOSIGNAL turns a closed connection into an error instead of a
    // SIGPIPE.
    while (ok && !request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0) ok = false;
        else request.remove_prefix(static_cast<std::size_t>(n));
    }
    // Read until the reply is whole by its Content-Length, as an HTTP client would.
    reply.clear();
    // npos stands for a length not yet known; no reply reaches that size, so the loop keeps
    // reading until the head is complete.
    std::size_t want = std::string::npos;
    char buffer[4096];
    while (ok && reply.size() != want) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
        if (want == std::string::npos) {
            const std::size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const std::size_t at = reply.find("Content-Length: ");
            // A match beyond the blank line lies in the body and does not count as a header.
            if (at == std::string::npos || at > end) {
                ok = false;
                break;
            }
            // The 16 skips "Content-Length: " with its space. With the blank line at 120 and a
            // length of 300, the reply is whole at 120 + 4 + 300 = 424 bytes.
            want = end + 4 + std::strtoull(reply.c_str() + at + 16, nullptr, 10);
        }
    }
    ::close(fd);
    return ok;
}

// Returns the text of the first result element as a view into reply_body, valid only as long as
// that buffer; entities are left as they are. Attributes in the opening tag are skipped by
// searching for its closing bracket. An empty view means missing or empty.
std::string_view result_of(std::string_view reply_body) {
    const auto open = reply_body.find("<result");
    if (open == std::string_view::npos) return {};
    const auto start = reply_body.find('>', open);
    // If start is npos this search fails as well, so both can be checked together afterwards.
    const auto end = reply_body.find("</result>", start);
    if (start == std::string_view::npos || end == std::string_view::npos) return {};
    return reply_body.substr(start + 1, end - start - 1);
}

}  // namespace korvane::bench
