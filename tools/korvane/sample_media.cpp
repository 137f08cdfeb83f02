// sample_media.cpp - a JPEG writer that needs only the DC coefficient of each block (every
// block is one flat grey), and the RIFF layout of an AVI around such frames.
#include "sample_media.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace korvane::tool {
namespace {

// Builds both media files in memory as byte strings, appending fields in file order. JPEG fields
// are big-endian and AVI fields little-endian, so the put helpers are not interchangeable.
// make_sample_jpeg writes its headers through segment, then codes the blocks through a BitWriter
// with the codes from dc_codes, which derive from the same count table the file carries.
// make_sample_avi encodes its frames first, with the frame number as the variant, because its
// headers need the size of the largest one.
void put16(std::string &out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put32le(std::string &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put16le(std::string &out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Entropy-coded bits, with a zero byte stuffed after every 0xFF.
class BitWriter {
public:
    // Sends the low count bits of bits, highest first, and ignores anything above them, so a code
    // keeps its leading zeros.
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) flush_byte();
        }
    }
    // Completes the last partial byte; on a byte boundary nothing is added. The buffer is moved
    // out, so the writer is spent afterwards.
    std::string finish() {
        while (filled_ != 0) put(1, 1);  // pad with one bits
        return std::move(out_);
    }

private:
    void flush_byte() {
        out_ += static_cast<char>(byte_);
        // In scan data a bare 0xFF would read as the start of a marker. Padding goes through here
        // too, so a final 0xFF is also stuffed.
        if (byte_ == 0xFF) out_ += '\0';
        byte_ = 0;
        filled_ = 0;
    }
    std::string out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// The usual luminance DC table: code lengths per category 0..11.
constexpr std::uint8_t kDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};

struct Code {
    std::uint32_t bits;
    int length;
};

// Canonical Huffman codes of the DC table, by category.
std::vector<Code> dc_codes() {
    // Codes of one length count upwards, and a zero bit is appended on moving to the next length.
    // With these counts category 0 gets 00, categories 1 to 5 get 010 to 110, category 6 gets
    // 1110, and category 11 ends at 111111110. The position in the vector is the category, which
    // holds because the file lists its symbols as 0 to 11 in order.
    std::vector<Code> codes;
    std::uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int k = 0; k < kDcCounts[length - 1]; ++k) codes.push_back({code++, length});
        code <<= 1;
    }
    return codes;
}

// The length field counts its own two bytes but not the marker: a 14-byte payload is written as
// 16. It has 16 bits, so a payload can be at most 65533 bytes.
void segment(std::string &out, std::uint8_t marker, const std::string &payload) {
    out += '\xFF';
    out += static_cast<char>(marker);
    put16(out, static_cast<unsigned>(payload.size() + 2));
    out += payload;
}

}  // namespace

std::string make_sample_jpeg(int width, int height, int variant) {
    std::string out("\xFF\xD8", 2);
    // The explicit length matters here, since the text has zero bytes that would otherwise end it
    // early.
    segment(out, 0xE0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
    segment(out, 0xFE, "korvane demo picture " + std::to_string(variant));
    // With all divisors at one, the DC values below are stored unscaled.
    segment(out, 0xDB, std::string(1, '\0') + std::string(64, '\x01'));  // table 0: all ones

    std::string frame(1, '\x08');  // 8-bit samples
    put16(frame, static_cast<unsigned>(height));
    put16(frame, static_cast<unsigned>(width));
    frame += std::string("\x01\x01\x11\x00", 4);  // one component: id 1, 1x1, table 0
    segment(out, 0xC0, frame);

    std::string tables(1, '\x00');  // DC table 0
    tables.append(reinterpret_cast<const char *>(kDcCounts), 16);
    for (int category = 0; category <= 11; ++category) tables += static_cast<char>(category);
    tables += '\x10';  // AC table 0: one code of length 1, end of block
    tables += '\x01';
    tables.append(15, '\0');
    tables += '\0';
    segment(out, 0xC4, tables);
    segment(out, 0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));

    const std::vector<Code> codes = dc_codes();
    BitWriter bits;
    int previous = 0;
    // The frame header carries the full size while these divisions round down, so the size must be
    // a multiple of 8 for the coded blocks to match it.
    const int columns = width / 8;
    const int rows = height / 8;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // A grey level per block: diagonal bands, shifted by the variant.
            const int grey = 40 + ((r * 7 + c * 5 + variant * 23) % 24) * 8;
            // Samples are centred on 128, and the DC term of a flat 8x8 block is 8 times its
            // level. For a variant of zero or more, grey runs from 40 to 224 and dc from -704 to
            // 768, so a difference is at most 1472 and fits category 11, the last in the table.
            const int dc = (grey - 128) * 8;
            const int diff = dc - previous;
            previous = dc;
            const int magnitude = std::abs(diff);
            int category = 0;
            while ((magnitude >> category) != 0) ++category;
            bits.put(codes[static_cast<std::size_t>(category)].bits, codes[static_cast<std::size_t>(category)].length);
            if (category > 0) {
                // A negative difference is sent as the low bits of itself minus one. The first
                // block of variant 0 has dc -704: category 10, value -705, and the ten bits hold
                // 319. A positive one such as 320 goes out as it is, in 9 bits.
                const int value = diff > 0 ? diff : diff - 1;
                bits.put(static_cast<std::uint32_t>(value) & ((1u << category) - 1), category);
            }
            bits.put(0, 1);  // end of block
        }
    }
    out += bits.finish();
    out += "\xFF\xD9";
    return out;
}

std::string make_sample_avi(int width, int height, int frames, int fps) {
    std::vector<std::string> images;
    std::uint32_t largest = 0;
    for (int i = 0; i < frames; ++i) {
        images.push_back(make_sample_jpeg(width, height, i));
        largest = std::max<std::uint32_t>(largest, static_cast<std::uint32_t>(images.back().size()));
    }
    // The size field leaves out the pad byte that keeps the next chunk on an even offset.
    auto chunk = [](std::string_view id, const std::string &data) {
        std::string c(id);
        put32le(c, static_cast<std::uint32_t>(data.size()));
        c += data;
        if (data.size() % 2) c += '\0';
        return c;
    };
    auto list = [](std::string_view type, const std::string &data) {
        std::string c("LIST");
        // A list's size includes its four-character type. No padding is needed, as the chunks
        // inside are already even.
        put32le(c, static_cast<std::uint32_t>(data.size() + 4));
        c += type;
        c += data;
        return c;
    };

    std::string avih;
    // fps must not be zero. The division truncates, so 30 gives 33333; the exact rate is the rate
    // over scale pair in the stream header.
    put32le(avih, static_cast<std::uint32_t>(1000000 / fps));  // microseconds per frame
    put32le(avih, largest * static_cast<std::uint32_t>(fps));  // max bytes per second
    put32le(avih, 0);                                          // padding granularity
    put32le(avih, 0x10);                                       // has an index
    put32le(avih, static_cast<std::uint32_t>(frames));
    put32le(avih, 0);                                          // initial frames
    put32le(avih, 1);                                          // streams
    put32le(avih, largest);                                    // suggested buffer size
    put32le(avih, static_cast<std::uint32_t>(width));
    put32le(avih, static_cast<std::uint32_t>(height));
    for (int i = 0; i < 4; ++i) put32le(avih, 0);

    std::string strh("vidsMJPG");
    put32le(strh, 0);  // flags
    put16le(strh, 0);  // priority
    put16le(strh, 0);  // language
    put32le(strh, 0);  // initial frames
    put32le(strh, 1);  // scale
    put32le(strh, static_cast<std::uint32_t>(fps));  // rate
    put32le(strh, 0);  // start
    put32le(strh, static_cast<std::uint32_t>(frames));
    put32le(strh, largest);
    put32le(strh, 0xFFFFFFFFu);  // quality: default
    put32le(strh, 0);            // sample size
    put16le(strh, 0);
    put16le(strh, 0);
    put16le(strh, static_cast<unsigned>(width));
    put16le(strh, static_cast<unsigned>(height));

    std::string strf;  // BITMAPINFOHEADER
    put32le(strf, 40);
    put32le(strf, static_cast<std::uint32_t>(width));
    put32le(strf, static_cast<std::uint32_t>(height));
    put16le(strf, 1);
    put16le(strf, 24);
    strf += "MJPG";
    put32le(strf, static_cast<std::uint32_t>(width * height * 3));
    for (int i = 0; i < 4; ++i) put32le(strf, 0);

    const std::string header =
        list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
    std::string movi;
    std::string index;
    for (const std::string &image : images) {
        index += "00dc";
        put32le(index, 0x10);  // key frame
        // Taken before the frame is appended, so it is where this chunk starts. The 4 accounts for
        // the list type itself: the first frame is at offset 4.
        put32le(index, static_cast<std::uint32_t>(4 + movi.size()));  // offset from "movi"
        put32le(index, static_cast<std::uint32_t>(image.size()));
        movi += chunk("00dc", image);
    }
    const std::string body = header + list("movi", movi) + chunk("idx1", index);
    std::string avi("RIFF");
    put32le(avi, static_cast<std::uint32_t>(body.size() + 4));
    avi += "AVI ";
    avi += body;
    return avi;
}

}  // namespace korvane::tool
