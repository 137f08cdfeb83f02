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

// Reads the records of a whole message. Throws Failure(status::invalid_server_response) with
// a detail for a malformed one: a version other than 1, no MB on the first record, MB on a
// later one, no ME on the last, lengths past the end, chunks that do not chain. Safe on any
// input: it reads nothing outside `message`.
std::vector<DimeRecord> parse_dime_records(std::string_view message);
std::vector<DimePayload> parse_dime(std::string_view message);
// The data of the first payload: the SOAP envelope of a DIME reply.
std::string dime_first_payload(std::string_view message);

// The media type the composer gives a file, after its name's extension
// ("application/octet-stream" when it knows none).
std::string_view dime_media_type(std::string_view path);

// A file to attach: its path as the host wrote it (host code page: what is opened) and the
// same path in UTF-8 (what a failure names), both made once when the request is built.
struct AttachedFile {
    std::string path;
    std::string name;
};

// The request body of an attachment-carrying call: the envelope as the first record, then
// one payload per file in the order given (every file is attached, also a repeated one).
// Each file is opened and checked here, before anything is sent: Failure with
// file_not_found, path_not_found, access_denied or not_regular_file naming the file. The
// files are read while the transport sends; one that changes size fails with file_changed.
// `chunk_size` is the largest data of one record (tests make it small to see chunking).
std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const AttachedFile> files,
                                           std::uint64_t chunk_size = kDimeMaxChunk);
// The same for paths that are their own names (UTF-8 hosts, tests).
std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const std::string> paths,
                                           std::uint64_t chunk_size = kDimeMaxChunk);

}  // namespace korvane
