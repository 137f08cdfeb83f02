// outbox_support.cpp - folders, files, record arguments and the embedded service for the
// outbox's tests.
#include "outbox_support.hpp"

#include <korvane/device_key.hpp>

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace korvane::outbox_test {

Folder::Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-outbox-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Folder::~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_random_file(const std::string &path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Variant> RecordArguments::variants() const {
    std::vector<Variant> out;
    for (std::size_t i = 0; i < operation->parameters.size(); ++i) {
        if (operation->parameters[i].is_number()) out.emplace_back(std::int32_t{7});
        else if (texts[i]) out.emplace_back(std::string_view(*texts[i]));
        else out.emplace_back(nullptr);
    }
    return out;
}

RecordArguments record_arguments(const Operation &op, const std::string &tag, const std::vector<std::string> &files) {
    RecordArguments a;
    a.operation = &op;
    std::size_t next_file = 0;
    for (const Parameter &p : op.parameters) {
        if (p.kind == ParameterKind::file) a.texts.emplace_back(next_file < files.size() ? files[next_file++] : "");
        else if (p.is_number()) a.texts.emplace_back();
        else a.texts.emplace_back(tag);
    }
    return a;
}

const Operation &row_with_files() {
    for (const Operation &op : operations())
        if (op.service_reply == ServiceReply::ok && op.has_attachments()) return op;
    throw std::logic_error("no row attaches files");
}

const Operation &row_without_files() {
    for (const Operation &op : operations())
        if (op.service_reply == ServiceReply::ok && !op.has_attachments() && !op.session_element.empty() &&
            !op.parameters.empty())
            return op;
    throw std::logic_error("no record upload without files");
}

Service::Service(const std::string &faults, bool fsync, const std::string &store)
    : store_path_(store.empty() ? store_.path() : std::filesystem::path(store)) {
    service::Settings settings;
    settings.store = store_path_;
    settings.fsync = fsync;
    if (!faults.empty()) {
        std::string error;
        if (!settings.faults.add(faults, "--fault", &error)) throw std::runtime_error(error);
    }
    service_ = std::make_unique<service::Service>(settings);
    std::string error;
    if (!service_->start(&error)) throw std::runtime_error("the service did not start: " + error);
}

Service::~Service() { service_->stop(); }

std::string Service::key() const { return encode_device_key(service_->url()); }
std::string Service::url() const { return service_->url(); }
int Service::port() const { return service_->port(); }

std::vector<std::string> Service::records() const {
    std::vector<std::string> lines;
    std::ifstream in(store_path_ / "records.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<Service::Entry> Service::journal() const {
    std::string body;
    CURL *curl = curl_easy_init();
    const std::string url = service_->url() + "api/requests?after=0";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t n, void *out) {
        static_cast<std::string *>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::vector<Entry> entries;
    const nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
    if (!page.is_object() || !page.contains("entries")) return entries;
    for (const auto &e : page["entries"])
        entries.push_back({e.value("operation", ""), e.value("accepted", false), e.value("repeat_of", std::uint64_t{0})});
    return entries;
}

std::vector<std::string> Service::record_ids() const {
    std::vector<std::string> lines;
    std::ifstream in(store_path_ / "record-ids.tsv");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

OutboxOptions test_options() {
    OutboxOptions o;
    o.limits.reserve_bytes = 0;
    o.backoff_base = std::chrono::milliseconds(200);
    o.backoff_cap = std::chrono::milliseconds(1000);
    return o;
}

std::unique_ptr<Outbox> open_outbox(const std::string &dir, OutboxOptions options) {
    OutboxError error;
    std::unique_ptr<Outbox> outbox = Outbox::open(dir, options, error);
    EXPECT_TRUE(outbox) << error.text;
    return outbox;
}

}  // namespace korvane::outbox_test
