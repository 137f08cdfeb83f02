// The DIME composer and reader on their own: the byte layout of a message, what the
// composer writes read back by the reader (chunked payloads and a file over 4 GiB
// included), files that change under the composer, and the reader's refusals.
#include "soap/dime.hpp"

#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

namespace korvane {
namespace {

// Owns a freshly made directory for one test: the constructor creates it under `base`, file() only
// builds paths inside it, and the destructor deletes the whole tree, so files written there need
// no cleanup of their own even when an ASSERT leaves the test early.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path &base = std::filesystem::temp_directory_path()) {
        // mkdtemp writes the chosen name over the six X's in place, which is why the pattern is a
        // mutable string and is copied into path_ only after the call.
        std::string pattern = (base / "korvane-dime-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from reporting a failed removal by exception;
        // one thrown from a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here ends
// only this helper: it is recorded, but the calling test goes on.
void write_file(const std::string &path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Reads a body to its end through buffers of `capacity` bytes, as libcurl would.
std::string drain(BodySource &body, std::size_t capacity) {
    std::string out;
    std::string buffer(capacity, '\0');
    for (;;) {
        const std::size_t n = body.read(buffer.data(), capacity);
        // A non-fatal failure, since ASSERT cannot be used in a function that returns a value. The
        // loop then stops and the caller compares whatever was read up to the error.
        if (n == BodySource::kReadError) ADD_FAILURE() << "read error";
        if (n == 0 || n == BodySource::kReadError) break;
        out.append(buffer.data(), n);
    }
    return out;
}

// Two upper-case digits per byte without separators, so a header can be compared with one literal.
// The loop variable is unsigned: byte 0xA5 must index kHex with 10 and 5, not with a negative
// number.
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

bool is_uuid_v4_id(std::string_view id) {
    // 41 is the 5 characters of "uuid:" plus the 36 of a UUID in text form. This check comes
    // first, so the fixed indexes used below stay in range.
    if (id.size() != 41 || !id.starts_with("uuid:")) return false;
    const std::string_view uuid = id.substr(5);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
    }
    // In the text form the character at 14 is the version, and the one at 19 holds the variant,
    // whose two top bits 10 leave only 8, 9, a or b. The variant is accepted in lower case only,
    // while the other digits may have either case.
    return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// --- Layout -------------------------------------------------------------------------------

// The two-record message of the worked example: a 348-byte envelope and a 23-byte JPEG.
TEST(DimeLayout, HeadersIdsTypesAndPaddingFollowTheWorkedExample) {
    TempDir dir;
    const std::string picture = dir.file("plate.jpg");
    write_file(picture, std::string(23, '\xA5'));
    const std::string envelope(348, 'E');
    const std::string paths[] = {picture};
    auto body = make_dime_body(envelope, paths);
    const std::string message = drain(*body, 1 << 16);
    // 540 is 448 + 92. The envelope record takes 12 (header) + 44 (id 41 + 3) + 44 (type 41 + 3) +
    // 348, which needs no padding; the picture takes 12 + 44 + 12 (type 10 + 2) + 24 (data 23 +
    // 1).
    ASSERT_EQ(message.size(), 540u);
    EXPECT_EQ(body->size(), 540u);

    // Read from the left: 0C is version 1 shifted by three plus MB (4), 20 is type format 2 in the
    // upper four bits, 0000 is no options, 0029 twice is 41 for id and type, and 0000015C is 348
    // data bytes.
    EXPECT_EQ(hex(message.substr(0, 12)), "0C20000000290029" "0000015C");
    const std::string_view first_id = std::string_view(message).substr(12, 41);
    EXPECT_TRUE(is_uuid_v4_id(first_id)) << first_id;
    EXPECT_EQ(message.substr(53, 3), std::string(3, '\0'));
    EXPECT_EQ(message.substr(56, 41), "http://schemas.xmlsoap.org/soap/envelope/");
    EXPECT_EQ(message.substr(97, 3), std::string(3, '\0'));
    EXPECT_EQ(message.substr(100, 348), envelope);

    // The second header begins right after the envelope, at 448. 0A is version 1 plus ME (2), 10
    // is type format 1, the type length 000A is 10 and the data length 00000017 is 23; both
    // lengths leave the padding out.
    EXPECT_EQ(hex(message.substr(448, 12)), "0A1000000029000A" "00000017");
    const std::string_view second_id = std::string_view(message).substr(460, 41);
    EXPECT_TRUE(is_uuid_v4_id(second_id)) << second_id;
    EXPECT_NE(first_id, second_id);
    EXPECT_EQ(message.substr(501, 3), std::string(3, '\0'));
    // The explicit length keeps the two padding zeros in the expected string; built from the
    // literal alone, it would end at the first zero.
    EXPECT_EQ(message.substr(504, 12), std::string("image/jpeg\0\0", 12));
    EXPECT_EQ(message.substr(516, 23), std::string(23, '\xA5'));
    EXPECT_EQ(message.substr(539, 1), std::string(1, '\0'));
}

TEST(DimeLayout, AMessageWithoutAttachmentsIsOneRecordWithMbAndMe) {
    auto body = make_dime_body("<e/>", std::span<const std::string>());
    // Five bytes per read is less than one 12-byte header, so the composer has to stop and resume
    // in the middle of headers and fields.
    const std::string message = drain(*body, 5);
    // 0x0E is version 1 (0x08) with MB (0x04) and ME (0x02) together, as the only record is both
    // first and last.
    EXPECT_EQ(static_cast<unsigned char>(message[0]), 0x0E);
    EXPECT_EQ(message.size(), 12u + 44 + 44 + 4);
    EXPECT_EQ(dime_first_payload(message), "<e/>");
}

// --- Round trip ----------------------------------------------------------------------------

// Walks a message as it streams past, keeping the headers and handing the data on; the
// data itself is not kept, so a message of any size can be checked.
class StreamWalker {
public:
    struct Header {
        // Holds the whole of byte 0, version bits included, which is why the checks compare with
        // values such as 0x0C rather than with the flag bits alone.
        std::uint8_t flags;  // MB, ME, CF as in byte 0
        Tnf tnf;
        std::string id, type;
        std::uint64_t data_length;
        std::size_t payload;  // index of the payload the record belongs to
    };
    // (payload, offset of the bytes in the payload's data, bytes)
    std::function<void(std::size_t, std::uint64_t, std::string_view)> on_data;
    // One entry per record in message order, so a chunked payload has several entries that share
    // one payload index.
    std::vector<Header> records;

    // A state machine that goes header, fields, data, padding and back to header. All state lives
    // in the members, so a message may be fed in pieces of any size, cut at any byte; each turn
    // consumes what the current phase still needs and leaves the rest to the next.
    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            switch (phase_) {
                case Phase::header:
                case Phase::fields: {
                    // Takes no more than the bytes still missing, so a header or field block split
                    // over several reads gathers in held_ until it is complete.
                    const std::size_t take = std::min(bytes.size(), want_ - held_.size());
                    held_.append(bytes.substr(0, take));
                    bytes.remove_prefix(take);
                    if (held_.size() == want_) phase_ == Phase::header ? read_header() : read_fields();
                    break;
                }
                case Phase::data: {
                    // The minimum is taken in 64 bits before narrowing, because left_ can exceed a
                    // 32-bit size; the result is never more than bytes.size(), so the cast loses
                    // nothing.
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
                    if (on_data) on_data(records.back().payload, payload_offset_, bytes.substr(0, take));
                    payload_offset_ += take;
                    left_ -= take;
                    bytes.remove_prefix(take);
                    if (left_ == 0) next_after_data();
                    break;
                }
                case Phase::padding: {
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
                    for (char c : bytes.substr(0, take)) EXPECT_EQ(c, '\0') << "padding byte";
                    left_ -= take;
                    bytes.remove_prefix(take);
                    if (left_ == 0) start_record();
                    break;
                }
            }
        }
        // A record without data reaches the data phase with nothing left to wait for. If its
        // fields were the last bytes fed, the loop has already ended, so the step to the next
        // record is made here; without it a message ending in an empty file would not count as
        // ending at a record boundary.
        if (phase_ == Phase::data && left_ == 0) next_after_data();
    }
    // Also true before the first byte. Asked after the last read, it shows that the message did
    // not stop inside a header, a field, data or padding.
    bool at_record_boundary() const { return phase_ == Phase::header && held_.empty(); }

private:
    enum class Phase { header, fields, data, padding };
    // Zero bytes needed to reach a multiple of four: 41 gives 3, 10 gives 2 and 23 gives 1. The
    // outer remainder turns the 4 that a length such as 348 would give into 0.
    static std::uint64_t pad(std::uint64_t n) { return (4 - n % 4) % 4; }
    // Reads big-endian: the bytes 01 5C give 1 * 256 + 92 = 348. The unsigned loop variable keeps
    // bytes from 0x80 up from being sign-extended into the result.
    static std::uint64_t be(std::string_view s) {
        std::uint64_t v = 0;
        for (unsigned char c : s) v = (v << 8) | c;
        return v;
    }
    void start_record() {
        phase_ = Phase::header;
        held_.clear();
        want_ = kDimeHeaderSize;
    }
    void read_header() {
        Header h;
        h.flags = static_cast<std::uint8_t>(held_[0]);
        // The version fills the top five bits of byte 0, so 0x0C, 0x0A and 0x09 all give 1 here.
        EXPECT_EQ(h.flags >> 3, 1) << "version";
        h.tnf = static_cast<Tnf>(static_cast<unsigned char>(held_[1]) >> 4);
        options_ = be(held_.substr(2, 2));
        id_ = be(held_.substr(4, 2));
        type_ = be(held_.substr(6, 2));
        h.data_length = be(held_.substr(8, 4));
        // A record belongs to the previous record's payload if that one had CF set, otherwise it
        // opens the next payload. With CF clear, set, clear, clear the indexes are 0, 1, 1, 2.
        h.payload = records.empty() ? 0 : records.back().payload + ((records.back().flags & 1) ? 0 : 1);
        // The offset restarts only for a new payload and runs on through a chain of chunks: with
        // chunks of 64 the second one reports its data from offset 64. This must come before
        // push_back, while back() is still the previous record.
        if (h.payload != (records.empty() ? 0 : records.back().payload)) payload_offset_ = 0;
        // Stored before its id and type are known; read_fields() fills them in through
        // records.back().
        records.push_back(h);
        phase_ = Phase::fields;
        held_.clear();
        want_ = options_ + pad(options_) + id_ + pad(id_) + type_ + pad(type_);
        // A continuing chunk has no options, id or type, so there is nothing to gather and the
        // walker moves straight on to the data.
        if (want_ == 0) read_fields();
    }
    void read_fields() {
        Header &h = records.back();
        // The fields follow in the order options, id, type, each padded on its own. Without
        // options and with an id of 41 bytes, the id is at 0 and the type at 44.
        const std::size_t id_at = options_ + pad(options_);
        h.id = held_.substr(id_at, id_);
        h.type = held_.substr(id_at + id_ + pad(id_), type_);
        phase_ = Phase::data;
        left_ = h.data_length;
        held_.clear();
    }
    // The padding comes from the record's full data length, not from left_, which has run down to
    // 0 by now. A length divisible by four skips the padding phase, which would otherwise wait for
    // bytes that do not belong to it.
    void next_after_data() {
        left_ = pad(records.back().data_length);
        phase_ = Phase::padding;
        if (left_ == 0) start_record();
    }

    Phase phase_ = Phase::header;
    std::string held_;
    std::size_t want_ = kDimeHeaderSize;
    // left_ counts down the data and then the padding of the current record. payload_offset_
    // counts within a payload and so outlives a single record.
    std::uint64_t options_ = 0, id_ = 0, type_ = 0, left_ = 0, payload_offset_ = 0;
};

// A file's expected byte at an offset.
char pattern(std::size_t file, std::uint64_t offset) {
    // 131 is odd, so the values repeat only after 256 offsets and a shift by a few bytes shows up.
    // The file number moves the start, 7 for file 0 and 24 for file 1, so mixed-up files differ as
    // well.
    return static_cast<char>((offset * 131 + file * 17 + 7) & 0xFF);
}

struct File {
    std::string name;
    std::uint64_t size;
    // The media type expected in the file's first record. The composer is given only paths, so the
    // rows also cover an upper-case extension and a name without any.
    const char *type;
};

struct RoundTripCase {
    const char *name;
    std::vector<File> files;
    std::uint64_t chunk_size;
    std::size_t capacity;  // libcurl's buffer
    bool sparse;           // a hole with marker bytes: checked streaming only
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class DimeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Five bytes beyond 4 GiB do not fit a 32-bit DATA_LENGTH, so the file has to be chunked; a size
// cut to 32 bits would come out as 5.
constexpr std::uint64_t kOver4GiB = 0x100000000ull + 5;
// The sparse rows write and read files past 2 GiB and 4 GiB through off_t.
static_assert(sizeof(off_t) >= sizeof(std::uint64_t), "built without 64-bit file offsets");

// Marker bytes of a sparse file: either side of every chunk boundary, first and last byte.
std::vector<std::uint64_t> markers(std::uint64_t size, std::uint64_t chunk) {
    // Needs a size of at least 1, since size - 1 would wrap for 0. The set drops duplicates and
    // sorts: size 10 with chunk 4 gives 0, 3, 4, 7, 8, 9. The search in the streaming check relies
    // on that order.
    std::set<std::uint64_t> at{0, size - 1};
    for (std::uint64_t b = chunk; b < size; b += chunk) {
        at.insert(b - 1);
        at.insert(b);
    }
    return {at.begin(), at.end()};
}

// The data lengths of a payload's records: one record while DATA_LENGTH can hold it (or, in
// a test, while it fits the small chunk size); else chunks of the chunk size, the rest last.
std::vector<std::uint64_t> chunk_lengths(std::uint64_t size, std::uint64_t chunk) {
    // With the production chunk size a file of exactly 0xFFFFFFFF bytes is still one record; only
    // a larger one is split.
    const std::uint64_t limit = chunk == kDimeMaxChunk ? 0xFFFFFFFFu : chunk;
    std::vector<std::uint64_t> lengths;
    // Strictly greater, so a file that divides evenly has no empty record at its end: 256 by 64
    // gives four records of 64, and 257 gives four of 64 and one of 1. An empty file still gives
    // one record of length 0.
    while (size > limit) {
        lengths.push_back(chunk);
        size -= chunk;
    }
    lengths.push_back(size);
    return lengths;
}

TEST_P(DimeRoundTrip, TheReaderGetsBackWhatTheComposerWrote) {
    const RoundTripCase &c = GetParam();
    // Holes read fastest from memory: a sparse file goes to /dev/shm where there is one.
    const bool shm = c.sparse && ::access("/dev/shm", W_OK | X_OK) == 0;
    TempDir dir(shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const File &f = c.files[i];
        paths.push_back(dir.file(f.name));
        if (c.sparse) {
            const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            // Sets the length without writing data, so the file is one hole that reads as zeros
            // and takes hardly any space even at several GiB.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.size)), 0);
            for (std::uint64_t at : markers(f.size, c.chunk_size)) {
                const char byte = pattern(i, at) | 1;  // never zero
                ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
            }
            ::close(fd);
        } else {
            std::string content(f.size, '\0');
            for (std::uint64_t k = 0; k < f.size; ++k) content[k] = pattern(i, k);
            write_file(paths.back(), content);
        }
    }
    const std::string envelope = "<SOAP-ENV:Envelope>" + std::string(37, 'x') + "</SOAP-ENV:Envelope>";
    auto body = make_dime_body(envelope, paths, c.chunk_size);

    StreamWalker walker;
    // Counts the file bytes the callback really compared, envelope left out. The comparison with
    // the sum of the file sizes later on catches data that never reached the callback.
    std::uint64_t checked = 0;
    std::vector<std::uint64_t> marker_list;
    // Markers are computed for the first file only, so a sparse row must have exactly one file.
    if (c.sparse) marker_list = markers(c.files[0].size, c.chunk_size);
    // As long as the largest run that can be compared at once: a run lies within one read, and the
    // sparse rows read 1 MiB at a time.
    static const std::string zeros(1 << 20, '\0');
    // An ASSERT in this callback returns from the callback only; the failure is recorded and the
    // walk goes on with the next piece.
    walker.on_data = [&](std::size_t payload, std::uint64_t offset, std::string_view bytes) {
        if (payload == 0) {
            EXPECT_EQ(bytes, std::string_view(envelope).substr(offset, bytes.size()));
            return;
        }
        const std::size_t file = payload - 1;
        if (!c.sparse) {
            for (std::size_t k = 0; k < bytes.size(); ++k)
                if (bytes[k] != pattern(file, offset + k)) {
                    ADD_FAILURE() << "payload " << payload << " differs at " << offset + k;
                    return;
                }
            checked += bytes.size();
            return;
        }
        // Sparse: zero everywhere but at the markers.
        std::uint64_t at = offset;
        const std::uint64_t end = offset + bytes.size();
        // First marker at or after the start of this piece, found anew for each piece since pieces
        // need not line up with chunks.
        auto marker = std::lower_bound(marker_list.begin(), marker_list.end(), at);
        while (at < end) {
            // Alternates between a run of zeros and a single marker. For a piece covering offsets
            // 2 to 4 with markers at 3 and 4, it compares one zero at 2, checks the marker at 3,
            // compares an empty run and checks the marker at 4. A piece without markers takes a
            // single memcmp.
            const std::uint64_t stop = marker != marker_list.end() ? std::min(*marker, end) : end;
            const std::string_view run = bytes.substr(at - offset, stop - at);
            ASSERT_LE(run.size(), zeros.size());
            ASSERT_EQ(std::memcmp(run.data(), zeros.data(), run.size()), 0) << "non-zero byte after " << at;
            at = stop;
            if (at < end) {
                EXPECT_EQ(bytes[at - offset], static_cast<char>(pattern(file, at) | 1)) << "marker at " << at;
                ++at;
                ++marker;
            }
        }
        checked += bytes.size();
    };

    std::string kept;  // the whole message, unless it is the large one
    std::string buffer(c.capacity, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = body->read(buffer.data(), buffer.size());
        // The message after << is evaluated only when the assertion fails, so failure() is
        // dereferenced only after a read error.
        ASSERT_NE(n, BodySource::kReadError) << failure_message(*body->failure());
        if (n == 0) break;
        total += n;
        walker.feed(std::string_view(buffer.data(), n));
        if (!c.sparse) kept.append(buffer.data(), n);
    }
    // size() is settled without reading the message, so it has to agree with the bytes that were
    // really handed out.
    EXPECT_EQ(total, body->size());
    EXPECT_TRUE(walker.at_record_boundary());

    // Headers: MB first only, ME last only; the envelope first; each file a chain of chunks.
    std::uint64_t sizes = 0;
    for (const File &f : c.files) sizes += f.size;
    EXPECT_EQ(checked, sizes);
    const auto &records = walker.records;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().flags, c.files.empty() ? 0x0E : 0x0C);
    EXPECT_EQ(records.front().tnf, Tnf::absolute_uri);
    EXPECT_EQ(records.front().type, kDimeEnvelopeType);
    EXPECT_EQ(records.front().data_length, envelope.size());
    // Starts with the envelope's id, so that a file sharing it is reported as a repeat too.
    std::set<std::string> ids{records.front().id};
    std::size_t r = 1;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const File &f = c.files[i];
        const std::vector<std::uint64_t> lengths = chunk_lengths(f.size, c.chunk_size);
        const std::uint64_t chunks = lengths.size();
        // r is not reset between files: it runs through all the records after the envelope, and
        // the check after the loops then shows that none is left over.
        for (std::uint64_t k = 0; k < chunks; ++k, ++r) {
            ASSERT_LT(r, records.size());
            const auto &h = records[r];
            const bool last_chunk = k + 1 == chunks;
            const bool last_record = last_chunk && i + 1 == c.files.size();
            // Byte 0 is the version bit plus the flags: 0x09 for a chunk with more to follow, 0x08
            // for the end of a file with others behind it, and 0x0A for the last record of the
            // message.
            EXPECT_EQ(h.flags, 0x08 | (last_record ? 0x02 : 0) | (last_chunk ? 0 : 0x01)) << "record " << r;
            EXPECT_EQ(h.payload, i + 1);
            EXPECT_EQ(h.data_length, lengths[k]) << "record " << r;
            // Only the first record of a chain describes the payload; the later ones must have the
            // unchanged type format and neither type nor id.
            if (k == 0) {
                EXPECT_EQ(h.tnf, Tnf::media_type);
                EXPECT_EQ(h.type, f.type);
                EXPECT_TRUE(is_uuid_v4_id(h.id)) << h.id;
                EXPECT_TRUE(ids.insert(h.id).second) << "repeated id " << h.id;
            } else {
                EXPECT_EQ(h.tnf, Tnf::unchanged);
                EXPECT_EQ(h.type, "");
                EXPECT_EQ(h.id, "");
            }
        }
    }
    EXPECT_EQ(r, records.size());
    // The bytes of a sparse message were not kept, so there is nothing to hand to the reader.
    if (c.sparse) return;

    // The reader agrees with the walker, and joins the chunks back into the files.
    EXPECT_EQ(parse_dime_records(kept).size(), records.size());
    const auto payloads = parse_dime(kept);
    ASSERT_EQ(payloads.size(), c.files.size() + 1);
    EXPECT_EQ(payloads[0].data, envelope);
    EXPECT_EQ(dime_first_payload(kept), envelope);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        std::ifstream in(paths[i], std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(payloads[i + 1].data, content) << c.files[i].name;
        EXPECT_EQ(payloads[i + 1].type, c.files[i].type);
    }
    // Starting over gives the same bytes (only the ids are drawn once per message).
    ASSERT_TRUE(body->rewind());
    // Read with another buffer size than the first time, so equality also shows that the bytes do
    // not depend on how the reads are cut.
    EXPECT_EQ(drain(*body, 4096), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DimeRoundTrip,
    ::testing::Values(
        RoundTripCase{"NoAttachment", {}, kDimeMaxChunk, 7, false},
        RoundTripCase{"OneEmptyFile", {{"empty.bin", 0, "application/octet-stream"}}, kDimeMaxChunk, 7, false},
        RoundTripCase{"SeveralFilesEveryPadding",
                      {{"a.jpg", 1, "image/jpeg"},
                       {"b.PNG", 2, "image/png"},
                       {"c.bmp", 3, "image/bmp"},
                       {"d.gif", 4, "image/gif"},
                       {"e.avi", 5, "video/x-msvideo"},
                       {"f.h264", 70001, "video/h264"},
                       {"g", 6, "application/octet-stream"}},
                      kDimeMaxChunk, 4093, false},
        RoundTripCase{"ChunkedPayloadsBetweenOthers",
                      {{"v.mp4", 1000, "video/mp4"}, {"p.jpeg", 3, "image/jpeg"}, {"w.264", 257, "video/h264"}},
                      64, 61, false},
        RoundTripCase{"ChunkSizeDividesTheFile", {{"v.mp4", 256, "video/mp4"}}, 64, 100, false},
        RoundTripCase{"FileOfExactlyOneChunk", {{"v.mp4", 64, "video/mp4"}}, 64, 100, false},
        RoundTripCase{"SparseFileOfTheLargestRecord", {{"long.avi", 0xFFFFFFFFu, "video/x-msvideo"}},
                      kDimeMaxChunk, 1 << 20, true},
        RoundTripCase{"SparseFileOver4GiB", {{"long.mp4", kOver4GiB, "video/mp4"}}, kDimeMaxChunk, 1 << 20,
                      true},
        // Where a 32-bit offset or size would turn negative or wrap.
        RoundTripCase{"SparseFileJustOver2GiB", {{"long.avi", 0x80000001ull, "video/x-msvideo"}}, kDimeMaxChunk,
                      1 << 20, true},
        RoundTripCase{"SparseFileOfExactly4GiB", {{"long.mp4", 0x100000000ull, "video/mp4"}}, kDimeMaxChunk,
                      1 << 20, true},
        RoundTripCase{"SparseFileOf5GiB", {{"long.h264", 5ull << 30, "video/h264"}}, kDimeMaxChunk, 1 << 20,
                      true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Files that change ------------------------------------------------------------------------

struct ChangeCase {
    const char *name;
    // 10 ends inside the envelope's header. 500 ends 160 bytes into the second file: the envelope
    // record takes 104 bytes, the first file's 168, and 68 bytes of header and fields bring its
    // data to offset 340.
    std::size_t read_before;  // bytes handed out before the file changes
    std::uint64_t new_size;   // of a 10000-byte file
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class DimeFileChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(DimeFileChange, FailsWithFileChangedNamingThePath) {
    TempDir dir;
    const std::string steady = dir.file("steady.jpg"), moving = dir.file("moving.jpg");
    write_file(steady, std::string(100, 's'));
    write_file(moving, std::string(10000, 'm'));
    const std::string paths[] = {steady, moving};
    auto body = make_dime_body("<e/>", paths);
    std::string buffer(GetParam().read_before, '\0');
    std::size_t got = 0;
    // A read may return less than was asked for, so this repeats until exactly read_before bytes
    // are out; the file must change at that very point.
    while (got < buffer.size()) {
        const std::size_t n = body->read(buffer.data() + got, buffer.size() - got);
        ASSERT_NE(n, BodySource::kReadError);
        ASSERT_NE(n, 0u);
        got += n;
    }
    // The body was made while the file had 10000 bytes, so each row now contradicts the length
    // already written into the message or about to be.
    std::filesystem::resize_file(moving, GetParam().new_size);

    char rest[1024];
    std::size_t n;
    // Ends on an error or on the normal end; the assertion below tells the two apart, as a body
    // that did not notice the change would leave n at 0.
    while ((n = body->read(rest, sizeof rest)) != BodySource::kReadError && n != 0) {
    }
    ASSERT_EQ(n, BodySource::kReadError);
    ASSERT_TRUE(body->failure());
    EXPECT_EQ(body->failure()->status(), status::file_changed);
    EXPECT_EQ(body->failure()->detail(), moving);
    EXPECT_EQ(body->read(rest, sizeof rest), BodySource::kReadError) << "a failed body stays failed";

    // A body started over reads as far as the file allows, and fails again if it still differs.
    ASSERT_TRUE(body->rewind());
    // rewind() clears the stored failure but does not adopt the new file size, so the second pass
    // has to end in an error again.
    EXPECT_FALSE(body->failure());
    while ((n = body->read(rest, sizeof rest)) != BodySource::kReadError && n != 0) {
    }
    EXPECT_EQ(n, BodySource::kReadError);
}

INSTANTIATE_TEST_SUITE_P(Changes, DimeFileChange,
                         ::testing::Values(ChangeCase{"ShrinksBeforeItsTurn", 10, 9000},
                                           ChangeCase{"ShrinksWhileBeingRead", 500, 300},
                                           ChangeCase{"ShrinksToNothing", 500, 0},
                                           ChangeCase{"GrowsBeforeItsTurn", 10, 10001},
                                           ChangeCase{"GrowsWhileBeingRead", 500, 20000}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- The reader's refusals -----------------------------------------------------------------------

constexpr std::uint8_t MB = 0x04, ME = 0x02, CF = 0x01, V1 = 0x08;

// One record with the given byte 0, TNF, id, type and data; `data_length` overrides the
// length written in the header, `padded` leaves the padding out when false.
std::string record(std::uint8_t byte0, unsigned tnf, std::string_view id, std::string_view type,
                   std::string_view data, std::optional<std::uint32_t> data_length = {},
                   bool padded = true, std::string_view options = {}) {
    // Writes whatever it is told without checking, so that malformed records can be built: byte 0,
    // the type format in the upper half of byte 1, four lengths, then options, id, type and data.
    std::string r;
    r += static_cast<char>(byte0);
    r += static_cast<char>(tnf << 4);
    auto be = [&](std::uint64_t v, int bytes) {
        // Most significant byte first: 23 in four bytes becomes 00 00 00 17.
        for (int i = bytes - 1; i >= 0; --i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    be(options.size(), 2);
    be(id.size(), 2);
    be(type.size(), 2);
    // An override changes only the number in the header, not the data, as in the row that claims
    // 100 bytes but carries 8.
    be(data_length.value_or(static_cast<std::uint32_t>(data.size())), 4);
    const std::string_view fields[] = {options, id, type, data};
    for (std::size_t i = 0; i < 4; ++i) {
        r += fields[i];
        // Only the padding of the data (index 3) can be left out; the other fields are padded in
        // any case, so such a record differs from a good one just at its end.
        if (padded || i != 3) r.append((4 - fields[i].size() % 4) % 4, '\0');
    }
    return r;
}

// Has MB but not ME: a valid opening for a longer message, and on its own a message that lacks its
// end.
const std::string kEnvelope = record(V1 | MB, 2, "uuid:1", kDimeEnvelopeType, "<e/>");

struct BadCase {
    const char *name;
    std::string message;
    // Looked up as a substring, so the wording around it may change, but this part of the reader's
    // message may not.
    const char *detail;  // part of the failure's detail
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class DimeReaderRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(DimeReaderRefuses, WithInvalidServerResponseAndWhy) {
    // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
    // and the loop can only run over a list whose elements share one. All three entry points must
    // refuse each row in the same way.
    for (auto parse : {+[](std::string_view m) { parse_dime_records(m); },
                       +[](std::string_view m) { parse_dime(m); },
                       +[](std::string_view m) { dime_first_payload(m); }}) {
        // Caught by hand rather than with EXPECT_THROW because status and detail are examined too.
        // An exception of another type escapes and fails the test.
        try {
            parse(GetParam().message);
            ADD_FAILURE() << "accepted";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.status(), status::invalid_server_response);
            EXPECT_NE(failure.detail().find(GetParam().detail), std::string::npos) << failure.detail();
        }
    }
}

// A complete message in a single record, MB and ME both set. The rows append a record to it or cut
// it to 11 bytes, one short of a header.
const std::string kOneRecord = record(V1 | MB | ME, 2, "", kDimeEnvelopeType, "<e/>");

INSTANTIATE_TEST_SUITE_P(
    Malformed, DimeReaderRefuses,
    ::testing::Values(
        BadCase{"Empty", "", "no record"},
        BadCase{"VersionTwo", record(0x10 | MB | ME, 2, "", "t", "d"), "version 2"},
        BadCase{"VersionZero", record(MB | ME, 2, "", "t", "d"), "version 0"},
        BadCase{"FirstRecordWithoutMb", record(V1 | ME, 2, "", "t", "d"), "lacks MB"},
        BadCase{"MbOnALaterRecord", kEnvelope + record(V1 | MB | ME, 1, "", "a/b", "x"), "MB on a later"},
        BadCase{"LastRecordWithoutMe", kEnvelope + record(V1, 1, "", "a/b", "x"), "lacks ME"},
        BadCase{"OnlyRecordWithoutMe", kEnvelope, "lacks ME"},
        BadCase{"BytesAfterTheLastRecord", kOneRecord + record(V1 | ME, 1, "", "a/b", "x"), "follow"},
        BadCase{"HeaderCutShort", kOneRecord.substr(0, 11), "header runs past"},
        BadCase{"DataPastTheEnd", record(V1 | MB | ME, 1, "", "a/b", "12345678", 100), "data runs past"},
        BadCase{"LargestDataLengthOnASmallMessage", record(V1 | MB | ME, 1, "", "a/b", "", 0xFFFFFFFFu),
                "data runs past"},
        BadCase{"IdPastTheEnd", record(V1 | MB | ME, 2, "uuid:1", "t", "").substr(0, 14), "id runs past"},
        BadCase{"TypePastTheEnd", record(V1 | MB | ME, 1, "", "a/b", "").substr(0, 14), "type runs past"},
        BadCase{"MissingPaddingAfterData", record(V1 | MB | ME, 1, "", "a/b", "abc", {}, false), "padding"},
        BadCase{"ChunkContinuesWithATypeFormat",
                record(V1 | MB | CF, 1, "", "a/b", "ab") + record(V1 | ME, 1, "", "", "cd"), "continuing chunk"},
        BadCase{"ChunkContinuesWithAType",
                record(V1 | MB | CF, 1, "", "a/b", "ab") + record(V1 | ME, 0, "", "a/b", "cd"), "continuing chunk"},
        BadCase{"ChunkContinuesWithAnId",
                record(V1 | MB | CF, 1, "", "a/b", "ab") + record(V1 | ME, 0, "x", "", "cd"), "continuing chunk"},
        BadCase{"MessageEndsInsideAChunkChain", record(V1 | MB | ME | CF, 1, "", "a/b", "ab"), "inside a chunk"},
        BadCase{"MessageStopsAfterAMiddleChunk",
                record(V1 | MB | CF, 1, "", "a/b", "ab") + record(V1 | CF, 0, "", "", "cd"), "lacks ME"},
        BadCase{"UnchangedTypeFormatOutsideAChain", record(V1 | MB | ME, 0, "", "", "ab"), "unchanged"},
        BadCase{"UnknownTypeFormat", record(V1 | MB | ME, 5, "", "", "ab"), "unknown type format"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DimeReader, AcceptsOptionsAnyIdNoIdChunksAndTypeFormatNone) {
    // Six records that make three payloads: "<env" + "elope/>", then "abc" + an empty middle chunk
    // + "defg", then one of type format none without any data.
    const std::string message = record(V1 | MB | CF, 2, "", kDimeEnvelopeType, "<env", {}, true, "opt") +
                                record(V1, 0, "", "", "elope/>") +
                                record(V1 | CF, 1, "any id text", "a/b", "abc") +
                                record(V1 | CF, 0, "", "", "") +
                                record(V1, 0, "", "", "defg") +
                                record(V1 | ME, 4, "", "", "");
    const auto records = parse_dime_records(message);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].options, "opt");
    const auto payloads = parse_dime(message);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0].data, "<envelope/>");
    EXPECT_EQ(payloads[1].id, "any id text");
    EXPECT_EQ(payloads[1].type, "a/b");
    EXPECT_EQ(payloads[1].data, "abcdefg");
    EXPECT_EQ(payloads[2].tnf, Tnf::none);
    EXPECT_EQ(dime_first_payload(message), "<envelope/>");
}

// Every cut and every flipped bit of a good message either parses or fails cleanly; run
// under the sanitizers this also shows that nothing outside the message is read.
TEST(DimeReader, SurvivesEveryCutAndBitFlipOfAGoodMessage) {
    const std::string good = record(V1 | MB, 2, "uuid:1", kDimeEnvelopeType, "<e/>") +
                             record(V1 | CF, 1, "uuid:2", "image/jpeg", "abcde") +
                             record(V1 | ME, 0, "", "", "fg");
    // Makes sure the uncut message is accepted; otherwise the cuts below could throw for a reason
    // that has nothing to do with cutting.
    ASSERT_EQ(parse_dime(good).size(), 2u);
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        // Stored apart, so that a read past the cut would leave the allocation.
        const std::unique_ptr<char[]> copy(new char[cut + 1]);
        std::memcpy(copy.get(), good.data(), cut);
        // A shortened message can never pass: a cut between records loses the one with ME, and any
        // other cut leaves a header, field, data or padding incomplete.
        EXPECT_THROW(parse_dime(std::string_view(copy.get(), cut)), Failure) << "cut at " << cut;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = good;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            // No throw is demanded here: a flip inside the data, for example, still leaves a
            // well-formed message. Only the kind of failure is checked when there is one.
            try {
                parse_dime(flipped);
            } catch (const Failure &failure) {
                EXPECT_EQ(failure.status(), status::invalid_server_response);
            }
        }
    }
}

}  // namespace
}  // namespace korvane
