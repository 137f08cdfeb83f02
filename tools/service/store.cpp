// store.cpp - records.jsonl and the attachment files.
#include "store.hpp"

#include "soap_request.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvane::service {
namespace {

// Owns a file descriptor.
class Fd {
public:
    // Takes ownership of the descriptor, and a negative one is accepted: callers wrap the result
    // of open directly and test get() afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const noexcept { return fd_; }
    // Leaves -1 behind, so the destructor does not close a descriptor the caller has taken over.
    // Closing twice could hit an unrelated file that was given the same number meanwhile.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads errno when called, so it has to be called before another system call can overwrite the
// cause.
std::runtime_error io_error(const std::string &what, const std::filesystem::path &path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path &path) {
    // write may take fewer bytes than offered, so the view is shortened by what was taken and the
    // rest offered again. On an exception part of the bytes may already be in the file; save cuts
    // such a part back.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error("cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sync_directory(const std::filesystem::path &directory) {
    // fsync on a file covers its contents, while a new or renamed name belongs to the directory,
    // which has to be synced itself to survive a power loss.
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw io_error("cannot sync", directory);
}

// The number a record line (whole or torn) begins with: {"seq":N,...
std::optional<std::uint64_t> sequence_of(std::string_view line) {
    // Looks just at the start of the line, where save puts the number, so that a "seq" deep inside
    // a field's value is not taken for it.
    const auto at = line.substr(0, 64).find("\"seq\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Nineteen digits are the most that fit in 64 bits whatever the digits are, so the sum cannot
    // overflow.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 19; ++i, ++digits)
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (digits == 0) return std::nullopt;
    return value;
}

// The number an attachment's file name begins with: "000007-SyncWriteVehicleInfo-2.jpg".
std::optional<std::uint64_t> sequence_of_file(std::string_view name) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 19; ++digits)
        value = value * 10 + static_cast<std::uint64_t>(name[digits] - '0');
    // Names made by attachment_name have at least six digits and then a hyphen. Asking for both
    // keeps other files in the folder, such as "2024-notes.txt", from raising the sequence.
    if (digits < 6 || digits >= name.size() || name[digits] != '-') return std::nullopt;
    return value;
}

// UTC with milliseconds: "2024-05-01T08:30:00.125Z".
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Both parts come from the one clock reading above; a second reading could fall into the next
    // second and pair the wrong milliseconds with it.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// Handles both separators, since the path comes from the client's system: "C:\pics\Front.JPG"
// gives "jpg".
std::string extension_from_path(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension;
    for (const char c : path.substr(dot + 1)) {
        // One character that is neither letter nor digit discards the whole extension, so text
        // from the client cannot bring separators or odd characters into a file name. The caller
        // then falls back to the media type.
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // More than eight characters is treated like no extension at all, not shortened.
    return extension.size() <= 8 ? extension : std::string();
}

std::string extension_from_type(std::string_view media_type) {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"image/jpeg", "jpg"}, {"image/png", "png"},       {"image/bmp", "bmp"},
        {"image/gif", "gif"},  {"image/tiff", "tif"},      {"video/mp4", "mp4"},
        {"video/x-msvideo", "avi"}, {"video/mpeg", "mpg"}, {"video/quicktime", "mov"},
    };
    // The comparison is exact, so a type in another case or with parameters falls through to
    // "bin".
    for (const auto &[type, extension] : kKnown)
        if (type == media_type) return std::string(extension);
    return "bin";
}

}  // namespace

namespace {
std::atomic<std::size_t> open_parts{0};
}  // namespace

std::size_t PartFile::open_count() noexcept { return open_parts.load(); }

PartFile::PartFile(const std::filesystem::path &directory) {
    std::string name = (directory / "incoming-XXXXXX.part").string();
    fd_ = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd_ < 0) throw io_error("cannot create", name);
    ++open_parts;
    path_ = name;
}

PartFile::~PartFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        --open_parts;
    }
    if (!kept_) ::unlink(path_.c_str());
}

void PartFile::write(std::string_view bytes) {
    if (fd_ < 0) throw std::runtime_error("cannot write " + path_.string() + ": closed");
    write_all(fd_, bytes, path_);
    // Counted after the write has succeeded, so size() leaves out a chunk that failed.
    size_ += bytes.size();
}

void PartFile::keep_as(const std::filesystem::path &target, bool sync) {
    if (fd_ >= 0) {
        if (sync && ::fsync(fd_) != 0) throw io_error("cannot sync", path_);
        const int fd = std::exchange(fd_, -1);
        --open_parts;
        if (::close(fd) != 0) throw io_error("cannot write", path_);
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) throw io_error("cannot rename to", target);
    kept_ = true;
}

Store::Store(std::filesystem::path directory, bool sync) : directory_(std::move(directory)), sync_(sync) {
    std::filesystem::create_directories(directory_);
    // Two services on one store would interleave their numbers: the folder is locked.
    directory_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd_ < 0) throw io_error("cannot open", directory_);
    if (::flock(directory_fd_, LOCK_EX | LOCK_NB) != 0) {
        const auto error = errno == EWOULDBLOCK
                               ? std::runtime_error(directory_.string() + " is in use by another service")
                               : io_error("cannot lock", directory_);
        ::close(directory_fd_);
        throw error;
    }
    const std::filesystem::path path = records_path();
    records_fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);  // made by the first record
    try {
        if (records_fd_ < 0 && errno != ENOENT) throw io_error("cannot open", path);
        remove_leftovers();
        if (records_fd_ >= 0) recover_records();
        move_orphans();
    } catch (...) {
        if (records_fd_ >= 0) ::close(records_fd_);
        ::close(directory_fd_);
        throw;
    }
}

Store::~Store() {
    if (records_fd_ >= 0) ::close(records_fd_);
    ::close(directory_fd_);
}

// Removes the .part files of requests cut off by a stop or a crash, and finds the highest
// number an attachment's file name carries.
void Store::remove_leftovers() {
    for (const auto &entry : std::filesystem::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            std::filesystem::remove(entry.path());
            continue;
        }
        if (const auto n = sequence_of_file(name); n && entry.is_regular_file()) {
            last_sequence_ = std::max(last_sequence_, *n);
            unclaimed_[*n].push_back(name);
        }
    }
}

// Moves the attachment files that no whole record line claimed to orphans/: their record was
// never acknowledged, and the numbers they carry stay issued.
void Store::move_orphans() {
    if (unclaimed_.empty()) return;
    const std::filesystem::path folder = directory_ / "orphans";
    std::filesystem::create_directories(folder);
    for (const auto &[sequence, names] : unclaimed_)
        for (const std::string &name : names) {
            std::filesystem::rename(directory_ / name, folder / name);
            ++orphans_moved_;
        }
    unclaimed_.clear();
}

// Counts the whole lines of records.jsonl, finds the highest number on them and sets a torn
// last line aside.
void Store::recover_records() {
    const std::filesystem::path path = records_path();
    std::vector<char> buffer(1 << 16);
    auto read_at = [&](std::uint64_t at) {
        for (;;) {
            const ssize_t n = ::pread(records_fd_, buffer.data(), buffer.size(), static_cast<off_t>(at));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw io_error("cannot read", path);
        }
    };
    std::uint64_t position = 0;    // of the next byte to read
    std::uint64_t line_start = 0;  // of the line being read
    std::string head;              // its first bytes, where the number stands
    constexpr std::size_t kHead = 64;
    for (std::size_t n; (n = read_at(position)) > 0; position += n) {
        std::string_view chunk(buffer.data(), n);
        std::uint64_t at = position;
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const std::string_view part = chunk.substr(0, newline);
            if (head.size() < kHead) head.append(part.substr(0, kHead - head.size()));
            if (newline == std::string_view::npos) break;
            if (const auto sequence = sequence_of(head)) {
                last_sequence_ = std::max(last_sequence_, *sequence);
                unclaimed_.erase(*sequence);
            }
            ++records_;
            head.clear();
            at += newline + 1;
            line_start = at;
            chunk.remove_prefix(newline + 1);
        }
    }
    if (line_start == position) return;

    // A torn last line (the service stopped in the middle of writing it): set it aside, with
    // its number counted as issued, and cut records.jsonl back to its whole lines.
    if (const auto sequence = sequence_of(head)) last_sequence_ = std::max(last_sequence_, *sequence);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::filesystem::path aside = directory_ / ("records.jsonl.torn-" + std::string(stamp));
    for (int i = 2; std::filesystem::exists(aside); ++i)
        aside = directory_ / ("records.jsonl.torn-" + std::string(stamp) + "-" + std::to_string(i));
    {
        Fd out(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (out.get() < 0) throw io_error("cannot create", aside);
        for (std::uint64_t at = line_start; at < position;) {
            const std::size_t n = read_at(at);
            if (n == 0) break;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, position - at));
            write_all(out.get(), std::string_view(buffer.data(), take), aside);
            at += take;
        }
        if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) throw io_error("cannot write", aside);
    }
    sync_directory(directory_);
    if (::ftruncate(records_fd_, static_cast<off_t>(line_start)) != 0 || ::fsync(records_fd_) != 0)
        throw io_error("cannot cut the torn line from", path);
    torn_ = aside;
}

std::uint64_t Store::record_count() const {
    // save changes the counter under the same mutex, so a count taken during a save waits until
    // that save has ended.
    std::lock_guard lock(mutex_);
    return records_;
}

std::string Store::attachment_name(std::uint64_t sequence, std::string_view method, std::size_t n,
                                   std::string_view path_text, std::string_view media_type) {
    std::string extension = extension_from_path(path_text);
    if (extension.empty()) extension = extension_from_type(media_type);
    char number[24];
    // Six digits are a minimum and not a limit: 7 gives "000007" and 1234567 stays as it is.
    // sequence_of_file reads both back.
    std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(sequence));
    return std::string(number) + "-" + std::string(method) + "-" + std::to_string(n) + "." + extension;
}

std::uint64_t Store::save(SoapRequest &request, std::optional<std::string> device,
                          std::optional<std::string> session) {
    const Operation &op = *request.operation;
    std::lock_guard lock(mutex_);
    // The number is spent whatever happens next, so that nothing of a failed record (an
    // attachment renamed a moment before a crash) can ever be mistaken for a later one.
    const std::uint64_t sequence = ++last_sequence_;

    nlohmann::ordered_json record;
    record["seq"] = sequence;
    record["time"] = utc_now();
    record["operation"] = op.method;
    record["device"] = device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr);
    record["session"] = session ? nlohmann::ordered_json(*session) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto &[element, value] : request.fields) fields[element] = value;
    record["fields"] = std::move(fields);

    // The k-th attachment is the file of the k-th non-empty path element.
    std::vector<std::filesystem::path> written;
    nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
    const std::filesystem::path path = records_path();
    try {
        std::size_t k = 0;
        for (const Parameter &p : op.parameters) {
            if (p.kind != ParameterKind::file || k >= request.attachments.size()) continue;
            const std::string *path_text = request.field(p.element);
            if (!path_text || path_text->empty()) continue;
            ReceivedAttachment &attachment = request.attachments[k++];
            const std::string name = attachment_name(sequence, op.method, k, *path_text, attachment.type);
            attachment.file->keep_as(directory_ / name, sync_);
            written.push_back(directory_ / name);
            nlohmann::ordered_json entry;
            entry["element"] = p.element;
            entry["file"] = name;
            entry["type"] = attachment.type;
            entry["bytes"] = attachment.file->size();
            attachments.push_back(std::move(entry));
        }
        record["attachments"] = std::move(attachments);
        if (sync_ && !written.empty()) sync_directory(directory_);

        const std::string line =
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        if (records_fd_ < 0) {
            records_fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (records_fd_ < 0) throw io_error("cannot create", path);
        }
        if (repair_size_) {  // an earlier append that could not be cut back
            if (::ftruncate(records_fd_, static_cast<off_t>(*repair_size_)) != 0)
                throw io_error("cannot cut a torn line from", path);
            repair_size_.reset();
        }
        struct stat info {};
        if (::fstat(records_fd_, &info) != 0) throw io_error("cannot examine", path);
        const auto before = static_cast<std::uint64_t>(info.st_size);
        try {
            write_all(records_fd_, line, path);
            if (sync_ && ::fdatasync(records_fd_) != 0) throw io_error("cannot sync", path);
        } catch (...) {
            // Whole or not at all: cut back what part of the line got written.
            if (::ftruncate(records_fd_, static_cast<off_t>(before)) != 0) repair_size_ = before;
            throw;
        }
    } catch (...) {
        for (const auto &file : written) ::unlink(file.c_str());
        throw;
    }
    ++records_;
    return sequence;
}

}  // namespace korvane::service
