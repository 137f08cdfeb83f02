// mhd_response.cpp - responses handed to libmicrohttpd.
#include "mhd_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::service {
namespace {

MHD_Response *file_response(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    MHD_Response *response = MHD_create_response_from_fd(static_cast<std::uint64_t>(info.st_size), fd);
    if (!response) ::close(fd);
    return response;  // it owns the descriptor
}

}  // namespace

MHD_Result queue_response(MHD_Connection *connection, const HttpResponse &reply) {
    if (reply.drop) return MHD_NO;  // closes the connection, no reply
    MHD_Response *response = reply.file.empty()
                                 ? MHD_create_response_from_buffer(reply.body.size(),
                                                                   const_cast<char *>(reply.body.data()),
                                                                   MHD_RESPMEM_MUST_COPY)
                                 : file_response(reply.file);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    // One request per connection: whatever a client sends after a refused request is never
    // read as a request of its own, and no connection lingers between calls.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return result;
}


}  // namespace korvane::service
