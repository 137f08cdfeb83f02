// dime.hpp - DIME messages (Direct Internet Message Encapsulation): the composer that
// streams a request of an envelope and attached files, and the reader of DIME messages.
#pragma once

#include "soap/transport.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Type name formats of a record.
enum class Tnf : std::uint8_t { unchanged = 0, media_type = 1, absolute_uri = 2, unknown = 3, none = 4 };

// One record (or chunk) as it stands in a message.
struct DimeRecord {
    bool message_begin = false;
    bool message_end = false;
    bool chunked = false;
    Tnf tnf = Tnf::unchanged;
    std::string_view options, id, type, data;
};

// One payload, its chunks joined.
struct DimePayload {
    Tnf tnf = Tnf::unchanged;
    std::string id, type, data;
};

// Size of the fixed part of every record header.
inline constexpr std::size_t kDimeHeaderSize = 12;
// The record type of the SOAP envelope (TNF absolute URI).
inline constexpr std::string_view kDimeEnvelopeType = "http://schemas.xmlsoap.org/soap/envelope/";
// Largest data of one record: the largest multiple of 4 below 4 GiB. A larger file is sent
// as a chain of chunks of this size.
inline constexpr std::uint64_t kDimeMaxChunk = 0xFFFFFFFCu;

// Reads a DIME message as it arrives, in pieces of any size, and checks it record by record
// as the whole-message readers below do (they are built on it). The fixed header, OPTIONS, ID
// and TYPE of a record are gathered (each at most 64 KiB); DATA is handed on as it comes, so
// a reader holds no more than one record header whatever the size of the message.
class DimeStreamReader {
public:
    // What the reader has found. `begin` comes when a record's header, options, id and type
    // are complete; `data` with each piece of its DATA (possibly none for an empty record);
    // `end` once its DATA and padding are read. Offsets count from the first byte fed.
    struct Record {
        std::size_t index = 0;  // 0-based
        bool message_begin = false, message_end = false, chunked = false;
        Tnf tnf = Tnf::unchanged;
        std::string options, id, type;
        std::uint64_t options_at = 0, id_at = 0, type_at = 0, data_at = 0;
        std::uint64_t data_length = 0;
    };
    class Events {
    public:
        virtual ~Events() = default;
        virtual void begin(const Record &record) = 0;
        virtual void data(std::string_view bytes) = 0;
        virtual void end(const Record &record) = 0;
    };

    explicit DimeStreamReader(Events &events) : events_(events) {}
    // Reads the next bytes. Throws Failure(status::invalid_server_response) with a detail at the
    // first fault; the reader is then spent.
    void feed(std::string_view bytes);
    // No more bytes come: throws as feed() does when the message stopped inside a record or
    // its last record lacks ME.
    void finish();
    std::uint64_t offset() const noexcept { return offset_; }
    std::size_t records() const noexcept { return count_; }

private:
    enum class Part : std::uint8_t { header, options, id, type, data };
    void start_record();
    void next_part();

    Events &events_;
    Record record_;
    Part part_ = Part::header;
    unsigned char header_[kDimeHeaderSize]{};
    std::size_t header_have_ = 0;
    std::uint64_t field_left_ = 0;  // bytes of the current field still to come
    std::uint64_t pad_left_ = 0;    // then its padding
    std::uint64_t offset_ = 0;
    std::size_t count_ = 0;
    bool in_chain_ = false;
    bool ended_ = false;
};

// Reads the records of a whole message. Throws Failure(status::invalid_server_response) with
// a detail for a malformed one: a version other than 1, no MB on the first record, MB on a
// later one, no ME on the last, lengths past the end, chunks that do not chain. Safe on any
// input: it reads nothing outside `message`.
std::vector<DimeRecord> parse_dime_records(std::string_view message);
std::vector<DimePayload> parse_dime(std::string_view message);
// The data of the first payload: the SOAP envelope of a DIME reply. The whole message is
// checked as parse_dime_records checks it, at a cost of one record header whatever the
// number of records.
std::string dime_first_payload(std::string_view message);
// The same as a view: into `message` when the payload is one record, else into `joined`,
// which receives its chunks.
std::string_view dime_first_payload(std::string_view message, std::string &joined);

// The media type the composer gives a file, after its name's extension
// ("application/octet-stream" when it knows none).
std::string_view dime_media_type(std::string_view path);

// One record of a composed request, as a trace lists it.
struct DimeRecordInfo {
    Tnf tnf = Tnf::unchanged;
    std::string type, id;
    std::uint64_t length = 0;  // of its data
    bool chunk = false;        // more chunks of the same payload follow
    std::string name;          // the attached file in UTF-8, "" for the envelope
};

// A file to attach: its path as the host wrote it (host code page: what is opened) and the
// same path in UTF-8 (what a failure names), both made once when the request is built.
struct AttachedFile {
    std::string path;
    std::string name;
};

// The request body of an attachment-carrying call: the envelope as the first record, then
// one payload per file in the order given (every file is attached, also a repeated one).
// Each file is opened and checked here, before anything is sent: Failure with
// file_not_found, path_not_found, access_denied, not_regular_file or file_too_large naming
// the file. The files are read while the transport sends; one that changes size fails with
// file_changed.
// `chunk_size` is the largest data of one record (tests make it small to see chunking).
std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const AttachedFile> files,
                                           std::uint64_t chunk_size = kDimeMaxChunk);
// The records of a body made by make_dime_body; empty for any other body.
std::vector<DimeRecordInfo> dime_records_of(const BodySource &body);
// The same for paths that are their own names (UTF-8 hosts, tests).
std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const std::string> paths,
                                           std::uint64_t chunk_size = kDimeMaxChunk);

}  // namespace korvane
