// store.cpp - records.jsonl and the attachment files.
#include "store.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace korvane::service {
namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::runtime_error io_error(const std::string &what, const std::filesystem::path &path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path &path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error("cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_file(const std::filesystem::path &path, std::string_view bytes) {
    const std::filesystem::path temporary = path.string() + ".part";
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw io_error("cannot create", temporary);
        write_all(fd.get(), bytes, temporary);
        if (::close(fd.release()) != 0) throw io_error("cannot write", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const auto error = io_error("cannot rename to", path);
        ::unlink(temporary.c_str());
        throw error;
    }
}

// UTC with milliseconds: "2024-05-01T08:30:00.125Z".
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

std::string extension_from_path(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension;
    for (const char c : path.substr(dot + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension.size() <= 8 ? extension : std::string();
}

std::string extension_from_type(std::string_view media_type) {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"image/jpeg", "jpg"}, {"image/png", "png"},       {"image/bmp", "bmp"},
        {"image/gif", "gif"},  {"image/tiff", "tif"},      {"video/mp4", "mp4"},
        {"video/x-msvideo", "avi"}, {"video/mpeg", "mpg"}, {"video/quicktime", "mov"},
    };
    for (const auto &[type, extension] : kKnown)
        if (type == media_type) return std::string(extension);
    return "bin";
}

}  // namespace

Store::Store(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
    // Numbering goes on after the last line already stored.
    std::ifstream in(records_path());
    std::string line;
    while (std::getline(in, line)) {
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("seq") && parsed["seq"].is_number_unsigned())
            last_sequence_ = std::max(last_sequence_, parsed["seq"].get<std::uint64_t>());
    }
}

std::uint64_t Store::record_count() const {
    std::lock_guard lock(mutex_);
    return last_sequence_;
}

std::string Store::attachment_name(std::uint64_t sequence, std::string_view method, std::size_t n,
                                   std::string_view path_text, std::string_view media_type) {
    std::string extension = extension_from_path(path_text);
    if (extension.empty()) extension = extension_from_type(media_type);
    char number[24];
    std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(sequence));
    return std::string(number) + "-" + std::string(method) + "-" + std::to_string(n) + "." + extension;
}

std::uint64_t Store::save(const Request &request, std::optional<std::string> device,
                          std::optional<std::string> session) {
    const Operation &op = *request.operation;
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = last_sequence_ + 1;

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
    try {
        std::size_t k = 0;
        for (const Parameter &p : op.parameters) {
            if (p.kind != ParameterKind::file || k >= request.attachments.size()) continue;
            const std::string *path_text = request.field(p.element);
            if (!path_text || path_text->empty()) continue;
            const ReceivedAttachment &attachment = request.attachments[k++];
            const std::string name = attachment_name(sequence, op.method, k, *path_text, attachment.type);
            write_file(directory_ / name, attachment.data);
            written.push_back(directory_ / name);
            nlohmann::ordered_json entry;
            entry["element"] = p.element;
            entry["file"] = name;
            entry["type"] = attachment.type;
            entry["bytes"] = attachment.data.size();
            attachments.push_back(std::move(entry));
        }
        record["attachments"] = std::move(attachments);

        const std::string line =
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        const std::filesystem::path path = records_path();
        Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw io_error("cannot open", path);
        write_all(fd.get(), line, path);
        if (::close(fd.release()) != 0) throw io_error("cannot write", path);
    } catch (...) {
        for (const auto &path : written) ::unlink(path.c_str());
        throw;
    }
    last_sequence_ = sequence;
    return sequence;
}

}  // namespace korvane::service
