// attachment_file.hpp - the system's side of the DIME composer: a file attached to a request,
// open from its check until the request body is gone, and random bytes for the record ids.
// POSIX in posix/attachment_file.cpp, Windows in windows/attachment_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace korvane {

class AttachmentFile {
public:
    // Opens the file that `path` (the host's bytes) names and checks that it is a regular
    // file. Throws Failure with `name` (the path in UTF-8) as its detail: file_not_found,
    // path_not_found (a folder on the way is missing), access_denied, not_regular_file,
    // file_too_large (more than the system's file calls can take), read_fault.
    static AttachmentFile open(const std::string &path, const std::string &name);

    AttachmentFile(AttachmentFile &&other) noexcept;
    AttachmentFile &operator=(AttachmentFile &&) = delete;
    AttachmentFile(const AttachmentFile &) = delete;
    ~AttachmentFile();

    const std::string &path() const noexcept { return path_; }  // the host's bytes
    const std::string &name() const noexcept { return name_; }  // UTF-8, for failures
    std::uint64_t size() const noexcept { return size_; }  // when it was opened

    // The open descriptor, for a transport that sends the file's bytes itself (sendfile);
    // -1 on Windows.
    int descriptor() const noexcept;

    // Reads up to `count` bytes from `offset`: how many were read, 0 at the end of the file,
    // -1 when the system fails to read.
    std::int64_t read_at(std::uint64_t offset, char *buffer, std::size_t count) const noexcept;

private:
    AttachmentFile(std::string path, std::string name, std::intptr_t handle, std::uint64_t size)
        : path_(std::move(path)), name_(std::move(name)), handle_(handle), size_(size) {}

    std::string path_;
    std::string name_;
    std::intptr_t handle_;  // a descriptor, or a Windows file handle
    std::uint64_t size_;
};

// Fills `bytes` from the system's source of random numbers; throws Failure(read_fault).
void random_bytes(std::span<unsigned char> bytes);

}  // namespace korvane
