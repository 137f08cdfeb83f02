// dime.cpp - the DIME composer and reader. The composer lays a request out as a list of
// segments (header bytes held here, or a region of an open file) and copies them into
// libcurl's buffer as it asks, so no attached file is ever held whole in memory.
#include "soap/dime.hpp"

#include "soap/attachment_file.hpp"

#include <korvane/status.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace korvane {
namespace {

// Reads and writes DIME messages, the record format that carries a SOAP envelope together with its
// attachments. On the way in, DimeStreamReader takes bytes in pieces of any size, walks each
// record field by field and reports to an Events object; the parse functions run it over a
// complete message and join chunks back into payloads. On the way out, DimeBody fixes the layout
// and total size in its constructor, then either copies it out through read() or exposes it as
// pieces(). Both directions share the header layout, the flag bits and the four-byte padding rule.
constexpr std::uint8_t kVersion = 0x08;  // VERSION 1 in the five high bits of byte 0
constexpr std::uint8_t kFlagMb = 0x04;
constexpr std::uint8_t kFlagMe = 0x02;
constexpr std::uint8_t kFlagCf = 0x01;
constexpr std::uint64_t kMaxData = 0xFFFFFFFFu;  // DATA_LENGTH is 32 bits

// Number of zero bytes that bring a field to a multiple of four: length 5 gives 3, length 8 gives
// 0. The outer modulo turns the 4 of an aligned length into 0.
constexpr std::uint64_t padding(std::uint64_t length) { return (4 - length % 4) % 4; }

// Each format error in the reader ends here, so a caller sees one status code for a bad reply and
// finds the cause in the text.
[[noreturn]] void malformed(std::string detail) {
    throw Failure(status::invalid_server_response, "DIME: " + std::move(detail));
}

// ---------------------------------------------------------------------------------------
// Reading

std::uint32_t big_endian(const unsigned char *p, int bytes) {
    // The first byte is the most significant: 01 02 gives 0x0102, or 258. At most four bytes fit
    // the result.
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

// Resets only what belongs to one record. count_, offset_, in_chain_ and ended_ carry over,
// because the checks on the next header depend on them.
void DimeStreamReader::start_record() {
    record_ = Record{};
    record_.index = count_;
    part_ = Part::header;
    header_have_ = 0;
}

// Moves past a finished field (and its padding) to the next one, announcing the record once
// its type is read and closing it after its data.
void DimeStreamReader::next_part() {
    // Sets up the counters that feed() runs down. Data and padding are counted apart so that
    // padding never reaches the record's strings or events_.data().
    auto open_field = [this](Part part, std::uint64_t length) {
        part_ = part;
        field_left_ = length;
        pad_left_ = padding(length);
    };
    switch (part_) {
        case Part::header: {
            const unsigned char *h = header_;
            const std::string where = "record " + std::to_string(count_ + 1);
            // Byte 0 holds the version in its high five bits and MB, ME and CF in the low three.
            // For example 0x0C is version 1 with MB set, the first of several records.
            if ((h[0] >> 3) != 1) malformed(where + ": version " + std::to_string(h[0] >> 3) + ", not 1");
            record_.message_begin = (h[0] & kFlagMb) != 0;
            record_.message_end = (h[0] & kFlagMe) != 0;
            record_.chunked = (h[0] & kFlagCf) != 0;
            const unsigned tnf = h[1] >> 4;
            if (tnf > 4) malformed(where + ": unknown type format " + std::to_string(tnf));
            record_.tnf = static_cast<Tnf>(tnf);
            // MB must be on the first record and on no other; count_ still holds the number of
            // records completed before this one.
            if (count_ == 0 && !record_.message_begin) malformed(where + ": the first record lacks MB");
            if (count_ != 0 && record_.message_begin) malformed(where + ": MB on a later record");
            const std::uint64_t id_length = big_endian(h + 4, 2);
            const std::uint64_t type_length = big_endian(h + 6, 2);
            // in_chain_ was left by the previous record's CF flag. Inside a chain the type and id
            // were given by the first chunk, so later chunks must leave them out; outside a chain
            // there is nothing for 'unchanged' to refer to.
            if (in_chain_) {
                if (record_.tnf != Tnf::unchanged || type_length != 0 || id_length != 0)
                    malformed(where + ": a continuing chunk carries a type format, type or id");
            } else if (record_.tnf == Tnf::unchanged) {
                malformed(where + ": type format 'unchanged' outside a chunk chain");
            }
            // CF promises another chunk while ME says nothing follows, so the two cannot stand
            // together.
            if (record_.message_end && record_.chunked)
                malformed(where + ": the message ends inside a chunk chain");
            record_.data_length = big_endian(h + 8, 4);
            // offset_ counts all bytes consumed since the start of the message, so the *_at values
            // are positions in the whole message and not in the current feed() buffer.
            record_.options_at = offset_;
            open_field(Part::options, big_endian(h + 2, 2));
            return;
        }
        case Part::options:
            record_.id_at = offset_;
            // The id and type lengths are read again from header_, which therefore has to stay
            // untouched until the type field is opened.
            open_field(Part::id, big_endian(header_ + 4, 2));
            return;
        case Part::id:
            record_.type_at = offset_;
            open_field(Part::type, big_endian(header_ + 6, 2));
            return;
        case Part::type:
            record_.data_at = offset_;
            open_field(Part::data, record_.data_length);
            // Announced before any data arrives, when options, id and type are complete, so a
            // receiver can decide where the data goes.
            events_.begin(record_);
            return;
        case Part::data:
            // Runs after the data's padding is consumed too. The chain and end flags are saved and
            // end() is called before start_record(), which wipes record_.
            in_chain_ = record_.chunked;
            ended_ = record_.message_end;
            ++count_;
            events_.end(record_);
            start_record();
            return;
    }
}

void DimeStreamReader::feed(std::string_view bytes) {
    // Each turn consumes bytes of one header, field or padding run, or consumes nothing and only
    // steps past an empty field through the check at the bottom. State lives in members, so a cut
    // may fall anywhere, even inside a header.
    while (!bytes.empty()) {
        if (part_ == Part::header) {
            // Checked at the first byte of a would-be record, so an ended message accepts an empty
            // feed() but nothing more.
            if (header_have_ == 0 && ended_) malformed("bytes follow the record that ends the message");
            const std::size_t take = std::min(bytes.size(), kDimeHeaderSize - header_have_);
            std::memcpy(header_ + header_have_, bytes.data(), take);
            header_have_ += take;
            offset_ += take;
            bytes.remove_prefix(take);
            // A partial header waits in header_ for the next call; next_part() must not see it
            // before all its bytes are there.
            if (header_have_ < kDimeHeaderSize) return;
            next_part();
        } else if (field_left_ > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), field_left_));
            const std::string_view piece = bytes.substr(0, take);
            // Options, id and type are gathered whole, each at most 65535 bytes by its 16-bit
            // length. Data may be up to 4 GiB, so it is passed on piece by piece and not kept.
            switch (part_) {
                case Part::options: record_.options.append(piece); break;
                case Part::id: record_.id.append(piece); break;
                case Part::type: record_.type.append(piece); break;
                default: events_.data(piece); break;
            }
            field_left_ -= take;
            offset_ += take;
            bytes.remove_prefix(take);
        } else if (pad_left_ > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), pad_left_));
            pad_left_ -= take;
            offset_ += take;
            bytes.remove_prefix(take);
        }
        if (part_ != Part::header && field_left_ == 0 && pad_left_ == 0) next_part();
    }
    // A field of length zero that ends exactly here is passed at once, so that `end` of a
    // record whose data is empty comes with the bytes that complete it.
    while (part_ != Part::header && field_left_ == 0 && pad_left_ == 0) next_part();
}

void DimeStreamReader::finish() {
    // Indexed by the value of part_, so the order here must match the enumerators of Part.
    static constexpr const char *kField[] = {"header", "options", "id", "type", "data"};
    // Only a record boundary is a valid place to stop. feed() has already stepped past finished
    // fields, so any other part still lacks field bytes or padding, and the message says which.
    if (part_ != Part::header || header_have_ != 0) {
        const std::string where = "record " + std::to_string(count_ + 1) + ": ";
        if (part_ == Part::header) malformed(where + "header runs past the end");
        const std::string field = kField[static_cast<int>(part_)];
        if (field_left_ > 0) malformed(where + field + " runs past the end");
        malformed(where + "padding of " + field + " runs past the end");
    }
    if (count_ == 0) malformed("the message holds no record");
    if (!ended_) malformed("the last record lacks ME");
}

namespace {

// The records of a whole message, as views into it.
class RecordCollector final : public DimeStreamReader::Events {
public:
    explicit RecordCollector(std::string_view message) : message_(message) {}
    void begin(const DimeStreamReader::Record &) override {}
    void data(std::string_view) override {}
    // Works in end() because by then the data has been consumed, so every range lies inside
    // message_. The offsets fit only if the reader was fed this same message from its first byte.
    void end(const DimeStreamReader::Record &r) override {
        DimeRecord record;
        record.message_begin = r.message_begin;
        record.message_end = r.message_end;
        record.chunked = r.chunked;
        record.tnf = r.tnf;
        record.options = message_.substr(r.options_at, r.options.size());
        record.id = message_.substr(r.id_at, r.id.size());
        record.type = message_.substr(r.type_at, r.type.size());
        record.data = message_.substr(r.data_at, r.data_length);
        records.push_back(record);
    }
    std::vector<DimeRecord> records;

private:
    std::string_view message_;
};

}  // namespace

std::vector<DimeRecord> parse_dime_records(std::string_view message) {
    RecordCollector collector(message);
    DimeStreamReader reader(collector);
    reader.feed(message);
    reader.finish();
    // The records refer into the message and own no bytes, so the caller must keep the message
    // alive while using them.
    return std::move(collector.records);
}

std::vector<DimePayload> parse_dime(std::string_view message) {
    std::vector<DimePayload> payloads;
    bool continuing = false;
    for (const DimeRecord &record : parse_dime_records(message)) {
        // Only the first chunk carries type and id, so a new payload is opened there and later
        // chunks just add data. Chunks of 10, 10 and 5 bytes become one payload of 25; the padding
        // between them is left out.
        if (!continuing) {
            DimePayload payload;
            payload.tnf = record.tnf;
            payload.id = record.id;
            payload.type = record.type;
            payloads.push_back(std::move(payload));
        }
        payloads.back().data.append(record.data);
        // The reader refuses a message that ends inside a chain, so the last payload is complete
        // when the loop ends.
        continuing = record.chunked;
    }
    return payloads;
}

namespace {

// The first payload of a message, as the records go by: a view of its one record, or its
// chunks joined. Every record is still read and checked; none is kept.
class FirstPayload final : public DimeStreamReader::Events {
public:
    FirstPayload(std::string_view message, std::string &joined) : message_(message), joined_(joined) {}
    void begin(const DimeStreamReader::Record &) override {}
    void data(std::string_view) override {}
    void end(const DimeStreamReader::Record &r) override {
        if (done_) return;
        const std::string_view data = message_.substr(r.data_at, r.data_length);
        if (r.index == 0 && !r.chunked) {
            payload = data;
        } else {
            joined_.append(data);
            payload = joined_;
        }
        done_ = !r.chunked;
    }
    std::string_view payload;

private:
    std::string_view message_;
    std::string &joined_;
    bool done_ = false;
};

}  // namespace

std::string_view dime_first_payload(std::string_view message, std::string &joined) {
    joined.clear();
    FirstPayload first(message, joined);
    DimeStreamReader reader(first);
    reader.feed(message);
    reader.finish();
    return first.payload;
}

std::string dime_first_payload(std::string_view message) {
    std::string joined;
    const std::string_view payload = dime_first_payload(message, joined);
    return joined.empty() ? std::string(payload) : std::move(joined);
}

// ---------------------------------------------------------------------------------------
// Composing

std::string_view dime_media_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"jpe", "image/jpeg"},
        {"png", "image/png"},        {"bmp", "image/bmp"},       {"gif", "image/gif"},
        {"tif", "image/tiff"},       {"tiff", "image/tiff"},     {"webp", "image/webp"},
        {"mp4", "video/mp4"},        {"avi", "video/x-msvideo"}, {"h264", "video/h264"},
        {"264", "video/h264"},       {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},
        {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},     {"ts", "video/mp2t"},
        {"flv", "video/x-flv"},      {"wmv", "video/x-ms-wmv"},  {"asf", "video/x-ms-asf"},
        {"3gp", "video/3gpp"},       {"xml", "text/xml"},        {"txt", "text/plain"},
    };
    // The directory part is cut off first, so a dot in a folder name is not taken for an
    // extension: "/a.b/clip" has none.
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // No dot, a trailing dot ("clip.") and a leading dot (".png") all count as having no
    // extension.
    if (dot == std::string_view::npos || dot + 1 == name.size() || dot == 0)
        return "application/octet-stream";
    const std::string_view extension = name.substr(dot + 1);
    for (const auto &[known, type] : kTypes) {
        if (known.size() == extension.size() &&
            std::equal(known.begin(), known.end(), extension.begin(), [](char a, char b) {
                // Only the path's side is folded to lower case, so entries in kTypes must be
                // written in lower case to match.
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            return type;
    }
    return "application/octet-stream";
}

namespace {

// "uuid:" and a random version 4 UUID.
class IdMaker {
public:
    std::string next() {
        std::array<unsigned char, 16> bytes{};
        random_bytes(bytes);
        // Puts 4 in the high nibble of byte 6 and binary 10 in the top bits of byte 8: 0xF7
        // becomes 0x47, 0xFF becomes 0xBF. The other 122 bits stay random.
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id = "uuid:";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Gives the usual 8-4-4-4-12 grouping. With the prefix an id is 41 characters, so it
            // takes 3 bytes of padding in a record.
            if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
            id += kHex[bytes[i] >> 4];
            id += kHex[bytes[i] & 0x0F];
        }
        return id;
    }
};

// One stretch of the message: bytes of `text_` or a region of one file.
struct Segment {
    std::uint64_t length;
    // An offset and not a pointer, because text_ may move in memory while the constructor is still
    // appending to it.
    std::uint64_t text_offset;  // where the bytes start in text_ (no file)
    int file;                   // index in files_, or -1
    std::uint64_t file_offset;
    bool ends_file;             // the file's last region: check that it has not grown
};

class DimeBody final : public BodySource {
public:
    DimeBody(std::string envelope, std::span<const AttachedFile> paths, std::uint64_t chunk_size) {
        if (envelope.size() > kMaxData)
            throw Failure(status::invalid_argument, "the envelope is too large for one DIME record");
        // A request for 0 becomes 1; a zero chunk would leave the loop below without progress.
        chunk_size = std::clamp<std::uint64_t>(chunk_size, 1, kDimeMaxChunk);
        // A payload up to this size goes as one record: everything DATA_LENGTH can say, unless
        // a smaller chunk size was asked for.
        const std::uint64_t record_limit = chunk_size == kDimeMaxChunk ? kMaxData : chunk_size;
        files_.reserve(paths.size());
        // All files are opened before any layout is made, since their sizes decide the record
        // lengths and the total that size() reports.
        for (const AttachedFile &file : paths) files_.push_back(AttachmentFile::open(file.path, file.name));

        IdMaker ids;
        // The envelope: never chunked, so that every peer can read what follows it.
        envelope_id_ = ids.next();
        // The envelope opens the message with MB, and also carries ME when there are no
        // attachments.
        put_header(true, files_.empty(), false, Tnf::absolute_uri, envelope_id_, kDimeEnvelopeType,
                   envelope.size());
        records_.push_back({Tnf::absolute_uri, std::string(kDimeEnvelopeType), envelope_id_, envelope.size(), false, {}});
        put_text(envelope);
        put_text(std::string(padding(envelope.size()), '\0'));

        for (std::size_t i = 0; i < files_.size(); ++i) {
            const AttachmentFile &file = files_[i];
            const std::string id = ids.next();
            const std::string_view type = dime_media_type(file.path());
            const bool last_file = i + 1 == files_.size();
            std::uint64_t offset = 0;
            // The body runs at least once, so an empty file still gets its own record with data
            // length 0.
            do {
                const std::uint64_t rest = file.size() - offset;
                // With a chunk size of 10, a file of 25 bytes gives records of 10, 10 and 5 bytes
                // with 2, 2 and 3 bytes of padding. The first names the media type and id, the
                // next two are 'unchanged', and the first two carry CF.
                const std::uint64_t length = rest <= record_limit ? rest : chunk_size;
                const bool first = offset == 0;
                const bool last = offset + length == file.size();
                // ME goes on the last chunk of the last file only; the CF flag is set on every
                // chunk but a file's last, so the two never meet.
                put_header(false, last_file && last, !last, first ? Tnf::media_type : Tnf::unchanged,
                           first ? std::string_view(id) : std::string_view(),
                           first ? type : std::string_view(), length);
                records_.push_back({first ? Tnf::media_type : Tnf::unchanged, first ? std::string(type) : std::string(),
                                    first ? id : std::string(), length, !last, file.name()});
                segments_.push_back(Segment{length, 0, static_cast<int>(i), offset, last});
                size_ += length;
                put_text(std::string(padding(length), '\0'));
                offset += length;
            } while (offset < file.size());
        }
        // The same layout for a transport that sends files itself (text_ is complete now).
        pieces_.reserve(segments_.size());
        // Pieces match segments one to one by index, which file_piece_sent() relies on. Views are
        // taken from text_ here, so text_ must not change after this loop; an empty file gives a
        // piece of length 0.
        for (const Segment &segment : segments_) {
            BodyPiece piece;
            piece.length = segment.length;
            if (segment.file < 0) {
                piece.bytes = std::string_view(text_).substr(segment.text_offset, segment.length);
            } else {
                piece.file = files_[segment.file].descriptor();
                piece.offset = segment.file_offset;
            }
            pieces_.push_back(piece);
        }
    }

    std::uint64_t size() const noexcept override { return size_; }

    std::size_t read(char *buffer, std::size_t capacity) noexcept override {
        // A failure is sticky: every later call fails too until rewind() clears it.
        if (failure_) return kReadError;
        std::size_t written = 0;
        // Finished segments are passed (and their files checked) even when the buffer is full,
        // so the check of the last file happens in the call that hands out its last byte.
        while (current_ < segments_.size()) {
            const Segment &segment = segments_[current_];
            // Comes before the test for a full buffer on purpose. An empty file also lands here at
            // once, so its size is checked although it has no bytes to send.
            if (position_ == segment.length) {
                if (segment.file >= 0 && segment.ends_file && !unchanged_at_end(files_[segment.file]))
                    return kReadError;
                ++current_;
                position_ = 0;
                continue;
            }
            if (written == capacity) break;
            // Copies no more than the room left or the rest of this segment. One call may
            // therefore fill its buffer from several segments.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(capacity - written, segment.length - position_));
            if (segment.file < 0) {
                std::memcpy(buffer + written, text_.data() + segment.text_offset + position_, want);
                written += want;
                position_ += want;
                continue;
            }
            const AttachmentFile &file = files_[segment.file];
            // May return fewer bytes than wanted; the loop then comes back for the rest at the
            // advanced position. Reads go by explicit offset, so no file position has to be kept.
            const std::int64_t n = file.read_at(segment.file_offset + position_, buffer + written, want);
            if (n < 0) {
                fail(status::read_fault, file.name());
                return kReadError;
            }
            if (n == 0) {  // the file ends before the size it had when the call began
                fail(status::file_changed, file.name());
                return kReadError;
            }
            written += static_cast<std::size_t>(n);
            position_ += static_cast<std::uint64_t>(n);
        }
        return written;
    }

    std::span<const BodyPiece> pieces() const noexcept override { return pieces_; }
    const std::vector<DimeRecordInfo> &records() const noexcept { return records_; }

    bool file_piece_sent(std::size_t index, std::uint64_t sent) noexcept override {
        const Segment &segment = segments_[index];
        // The index must name a file piece, since text segments have file -1.
        const AttachmentFile &file = files_[segment.file];
        if (segment.length > 0 && sent != segment.length - 1) {  // the file ended early
            fail(status::file_changed, file.name());
            return false;
        }
        // A region that is not the file's last is naturally followed by more of the file, so the
        // growth check waits for the final one.
        return !segment.ends_file || unchanged_at_end(file);
    }

    bool rewind() noexcept override {
        // Going back to the first segment is enough to send the body again, because the layout
        // stays as built and files are read by offset.
        current_ = 0;
        position_ = 0;
        failure_.reset();
        return true;
    }

private:
    void put_text(std::string_view bytes) {
        if (bytes.empty()) return;
        // Neighbouring text is merged, so the padding after a file and the next header form one
        // segment. This holds because the last text segment always ends where text_ ends.
        if (!segments_.empty() && segments_.back().file < 0) {
            segments_.back().length += bytes.size();
        } else {
            segments_.push_back(Segment{bytes.size(), text_.size(), -1, 0, false});
        }
        text_.append(bytes);
        size_ += bytes.size();
    }

    void put_header(bool begin, bool end, bool chunk, Tnf tnf, std::string_view id,
                    std::string_view type, std::uint64_t data_length) {
        std::string header(kDimeHeaderSize, '\0');
        // Flags join the version in byte 0: a lone envelope gets 0x08 | 0x04 | 0x02 = 0x0E.
        header[0] = static_cast<char>(kVersion | (begin ? kFlagMb : 0) | (end ? kFlagMe : 0) |
                                      (chunk ? kFlagCf : 0));
        header[1] = static_cast<char>(static_cast<unsigned>(tnf) << 4);
        auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
            // Writes the lowest byte last, the reverse of big_endian(): 258 in four bytes is 00 00
            // 01 02. Bits beyond the field are dropped, so values must fit it.
            for (int i = bytes - 1; i >= 0; --i, value >>= 8) header[at + i] = static_cast<char>(value & 0xFF);
        };
        put(2, 0, 2);  // no options
        put(4, id.size(), 2);
        put(6, type.size(), 2);
        put(8, data_length, 4);
        // The lengths written above leave out the padding, which the reader works out for itself.
        // Id comes before type, the order in which next_part() expects them.
        header.append(id).append(padding(id.size()), '\0');
        header.append(type).append(padding(type.size()), '\0');
        put_text(header);
    }

    // True when nothing follows the file's recorded end; else records file_changed.
    bool unchanged_at_end(const AttachmentFile &file) noexcept {
        char extra;
        // Tries one byte just past the recorded size: for a file of 100 bytes, offset 100. End of
        // file means unchanged, a byte means it grew, a negative result is a read error.
        const std::int64_t n = file.read_at(file.size(), &extra, 1);
        if (n == 0) return true;
        fail(n > 0 ? status::file_changed : status::read_fault, file.name());
        return false;
    }

    void fail(std::uint32_t code, const std::string &path) noexcept {
        // Building the failure with the name may run out of memory, and nothing may escape a
        // noexcept method, so the second attempt keeps the code alone.
        try {
            failure_.emplace(code, path);
        } catch (...) {
            failure_.emplace(code);
        }
    }

    std::vector<AttachmentFile> files_;
    std::string text_;
    std::vector<Segment> segments_;
    std::vector<BodyPiece> pieces_;
    std::vector<DimeRecordInfo> records_;
    std::string envelope_id_;
    std::uint64_t size_ = 0;
    std::size_t current_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace

std::vector<DimeRecordInfo> dime_records_of(const BodySource &body) {
    // A body of another kind gives an empty list and not an error.
    const auto *dime = dynamic_cast<const DimeBody *>(&body);
    return dime ? dime->records() : std::vector<DimeRecordInfo>();
}

std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const std::string> paths,
                                           std::uint64_t chunk_size) {
    std::vector<AttachedFile> files;
    try {
        // A plain path serves as both the file to open and the name shown in records and failures.
        for (const std::string &path : paths) files.push_back(AttachedFile{path, path});
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
    return make_dime_body(std::move(envelope), files, chunk_size);
}

std::unique_ptr<BodySource> make_dime_body(std::string envelope, std::span<const AttachedFile> paths,
                                           std::uint64_t chunk_size) {
    try {
        return std::make_unique<DimeBody>(std::move(envelope), paths, chunk_size);
    } catch (const std::bad_alloc &) {
        // Has to stand before the std::exception handler, its base class, or running out of memory
        // would be reported as a read fault.
        throw Failure(status::out_of_memory);
    } catch (const std::exception &error) {  // anything else the standard library reports
        throw Failure(status::read_fault, error.what());
    }
}

}  // namespace korvane
