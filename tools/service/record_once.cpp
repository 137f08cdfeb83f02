// record_once.cpp - the outbox's record ids the service has stored, and their first answers.
#include "record_once.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

namespace korvane::service {
namespace {

// A text kept on one line: tab, line feed and backslash escaped.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// An id is the outbox's hex id, "-", and a decimal number: nothing that could break a line.
bool plausible(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

}  // namespace

RecordOnce::RecordOnce(std::filesystem::path file, bool sync) : file_(std::move(file)), sync_(sync) {
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;  // a torn last line: that id was never answered
        Answer a;
        a.text = unescaped(std::string_view(line).substr(tab2 + 1));
        a.record = std::strtoull(line.c_str() + tab1 + 1, nullptr, 10);
        known_[line.substr(0, tab1)] = std::move(a);
    }
}

std::string RecordOnce::id_of(const std::vector<std::pair<std::string, std::string>> &headers) {
    for (const auto &[name, value] : headers)
        if (name.size() == kHeader.size() && strncasecmp(name.data(), kHeader.data(), kHeader.size()) == 0)
            return plausible(value) ? value : std::string();
    return {};
}

RecordOnce::Answer RecordOnce::answer(const std::string &id, const std::function<Answer()> &first) {
    std::lock_guard lock(mutex_);
    if (const auto known = known_.find(id); known != known_.end()) {
        Answer again = known->second;
        again.repeat = true;
        return again;
    }
    Answer a = first();
    if (a.record == 0) return a;  // not stored (refused): a later attempt is answered afresh
    const std::string line = id + "\t" + std::to_string(a.record) + "\t" + escaped(a.text) + "\n";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + file_.string() + ": " + std::strerror(errno));
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                         (!sync_ || ::fsync(fd) == 0);
    const int error = errno;
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(error));
    known_[id] = a;
    return a;
}

}  // namespace korvane::service
