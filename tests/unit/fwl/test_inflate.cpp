// Raw DEFLATE decoding: hand-made streams for the block kinds and faults, zlib's own output for dynamic
// blocks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "kiv_fwl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a DEFLATE bit stream: fields least significant bit first, Huffman codes most significant first.
struct BitWriter {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    void bits(uint32_t v, int count) {
        for (int i = 0; i < count; i++) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) flush();
        }
    }
    void code(uint32_t c, int len) {
        for (int i = len - 1; i >= 0; i--) bits((c >> i) & 1, 1);
    }
    void flush() {
        out.push_back((uint8_t)acc);
        acc = 0;
        n = 0;
    }
    void align() {
        if (n) flush();
    }
    // Fixed-code literal/length symbol.
    void fixed_sym(unsigned s) {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    void header(bool final, unsigned type) {
        bits(final, 1);
        bits(type, 2);
    }
    void stored(bool final, const std::string &data) {
        header(final, 0);
        align();
        bits((uint32_t)data.size(), 16);
        bits(~(uint32_t)data.size() & 0xFFFF, 16);
        for (char c : data) bits((uint8_t)c, 8);
    }
    Bytes done() {
        align();
        return out;
    }
};

std::string as_text(const Bytes &b, uint32_t n) {
    return std::string(b.begin(), b.begin() + n);
}

struct Result {
    int rc;
    std::string out;
};

Result run(const Bytes &src, uint32_t room = 4096, uint32_t src_len = UINT32_MAX) {
    Bytes dest(room + 1, 0xEE);
    uint32_t n = room;
    tinf_init();
    int rc =
        tinf_uncompress(dest.data(), &n, src.data(), src_len == UINT32_MAX ? (uint32_t)src.size() : src_len);
    EXPECT_LE(n, room);
    EXPECT_EQ(dest[room], 0xEE) << "wrote past the destination";
    return {rc, as_text(dest, n)};
}

Bytes deflate_raw(const Bytes &in, int level = 9, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 9, strategy), Z_OK);
    Bytes out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef *>(in.data());
    s.avail_in = (uInt)in.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(Inflate, HandMadeStreams) {
    struct Case {
        const char *name;
        Bytes stream;
        int rc;
        std::string out;
    };
    std::vector<Case> cases;

    cases.push_back({"final empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, TINF_OK, ""});
    {
        BitWriter w; // stored block first: its data starts at the byte after its header bits
        w.stored(false, "abc");
        w.header(true, 1);
        for (char c : std::string("de")) w.fixed_sym((uint8_t)c);
        w.fixed_sym(256);
        cases.push_back({"stored then fixed", w.done(), TINF_OK, "abcde"});
    }
    {
        BitWriter w; // fixed block first: the stored header then sits in the middle of a byte
        w.header(false, 1);
        w.fixed_sym('x');
        w.fixed_sym(256);
        w.stored(true, "yz");
        cases.push_back({"fixed then stored, unaligned header", w.done(), TINF_OK, "xyz"});
    }
    {
        BitWriter w; // 'q', then length 10 (code 264) at distance 1 (code 0)
        w.header(true, 1);
        w.fixed_sym('q');
        w.fixed_sym(264);
        w.code(0, 5);
        w.fixed_sym(256);
        cases.push_back({"overlapping match", w.done(), TINF_OK, std::string(11, 'q')});
    }
    cases.push_back({"block type 3", {0x07, 0x00, 0x00, 0xFF, 0xFF, 0x61}, TINF_DATA_ERROR, ""});
    cases.push_back({"block type 3 not final", {0x06, 0x01, 0x00, 0x00}, TINF_DATA_ERROR, ""});
    cases.push_back({"NLEN not the complement of LEN",
                     {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'},
                     TINF_DATA_ERROR,
                     ""});
    {
        BitWriter w; // a match before any output
        w.header(true, 1);
        w.fixed_sym(264);
        w.code(0, 5);
        w.fixed_sym(256);
        cases.push_back({"distance before the start", w.done(), TINF_DATA_ERROR, ""});
    }
    {
        BitWriter w; // literal/length symbol 286 does not exist
        w.header(true, 1);
        w.fixed_sym('a');
        w.fixed_sym(286);
        w.fixed_sym(256);
        cases.push_back({"invalid fixed code", w.done(), TINF_DATA_ERROR, "a"});
    }
    {
        BitWriter w; // data after the final block, as a zlib Adler-32 would be
        w.stored(true, "end");
        Bytes s = w.done();
        s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        cases.push_back({"trailing bytes ignored", s, TINF_OK, "end"});
    }

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.stream);
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == TINF_OK) {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

TEST(Inflate, CountIsBytesWritten) {
    // The caller sets the count to the room; it comes back as the output length, 0 for an empty stream.
    Bytes dest(0x80000);
    uint32_t n = 0x80000;
    const uint8_t empty[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(tinf_uncompress(dest.data(), &n, empty, sizeof empty), TINF_OK);
    EXPECT_EQ(n, 0u);
}

Bytes sample_text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const char *words[] = {"firmware ", "card ", "EEPROM ", "bundle ", "vorn ", "K1 ", "K2 ", "\n"};
    Bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 8];
        b.insert(b.end(), w, w + strlen(w));
        if (rng() % 5 == 0) b.push_back((uint8_t)rng());
    }
    b.resize(n);
    return b;
}

TEST(Inflate, ZlibStreams) {
    struct Case {
        const char *name;
        Bytes in;
        int level, strategy;
    };
    const Case cases[] = {
        {"dynamic blocks, text", sample_text(300000, 1), 9, Z_DEFAULT_STRATEGY},
        {"fixed blocks", sample_text(5000, 2), 9, Z_FIXED},
        {"stored blocks", sample_text(100000, 3), 0, Z_DEFAULT_STRATEGY},
        {"huffman only", sample_text(70000, 4), 6, Z_HUFFMAN_ONLY},
        {"long runs", Bytes(200000, 'z'), 9, Z_RLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes z = deflate_raw(c.in, c.level, c.strategy);
        Bytes out(c.in.size());
        uint32_t n = (uint32_t)out.size();
        EXPECT_EQ(tinf_uncompress(out.data(), &n, z.data(), (uint32_t)z.size()), TINF_OK);
        EXPECT_EQ(n, c.in.size());
        EXPECT_TRUE(out == c.in);
    }
}

TEST(Inflate, ZlibFramedAsTheUpgradeProgramPassesIt) {
    // compress2 output: 2-byte header, raw data, Adler-32. The data starts 2 bytes in and is length - 6
    // long; passing the Adler-32 too (even a wrong one) changes nothing.
    Bytes in = sample_text(50000, 5);
    uLongf zl = compressBound((uLong)in.size());
    Bytes z(zl);
    ASSERT_EQ(compress2(z.data(), &zl, in.data(), (uLong)in.size(), 9), Z_OK);
    z.resize(zl);
    for (uint32_t extra : {0u, 4u}) {
        if (extra) z[z.size() - 1] ^= 0xFF;
        Bytes out(0x80000);
        uint32_t n = (uint32_t)out.size();
        EXPECT_EQ(tinf_uncompress(out.data(), &n, z.data() + 2, (uint32_t)z.size() - 6 + extra), TINF_OK);
        ASSERT_EQ(n, in.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    }
}

TEST(Inflate, OverflowAndTruncation) {
    Bytes in = sample_text(20000, 6);
    Bytes z = deflate_raw(in);

    // Exactly enough room succeeds; one byte less stops without writing past the room.
    EXPECT_EQ(run(z, (uint32_t)in.size()).rc, TINF_OK);
    Result r = run(z, (uint32_t)in.size() - 1);
    EXPECT_EQ(r.rc, TINF_DEST_OVERFLOW);
    EXPECT_EQ(r.out.size(), in.size() - 1);
    EXPECT_EQ(run(z, 0).rc, TINF_DEST_OVERFLOW);
    uint32_t n = 0;
    EXPECT_EQ(tinf_uncompress(nullptr, &n, z.data(), (uint32_t)z.size()), TINF_DEST_OVERFLOW);

    // Every proper prefix of the stream needs more input than it is given.
    for (uint32_t len = 0; len < z.size(); len += (len < 64 ? 1 : 97)) {
        SCOPED_TRACE(len);
        EXPECT_EQ(run(z, (uint32_t)in.size(), len).rc, TINF_SRC_TRUNCATED);
    }
    EXPECT_EQ(run(z, (uint32_t)in.size(), (uint32_t)z.size() - 1).rc, TINF_SRC_TRUNCATED);

    // An empty stored block that is not final, and nothing after it.
    EXPECT_EQ(run({0x00, 0x00, 0x00, 0xFF, 0xFF}).rc, TINF_SRC_TRUNCATED);
}

// A stream whose data fills the room exactly is whole, also when its final block comes after the data
// (a flush before the end leaves an empty final block for the decoder to read once the room is full);
// one byte less room is an overflow.
TEST(Inflate, DataThatFillsTheRoomExactly) {
    for (size_t size : {1u, 1000u, 65536u}) {
        for (bool flushed : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (flushed ? " flushed" : ""));
            Bytes in = sample_text(size, 7);
            z_stream s{};
            ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
            Bytes z(deflateBound(&s, (uLong)size) + 64);
            s.next_in = in.data();
            s.avail_in = (uInt)in.size();
            s.next_out = z.data();
            s.avail_out = (uInt)z.size();
            if (flushed) {
                ASSERT_EQ(deflate(&s, Z_SYNC_FLUSH), Z_OK);
            }
            ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
            z.resize(s.total_out);
            deflateEnd(&s);
            Bytes out(size);
            uint32_t n = (uint32_t)size;
            EXPECT_EQ(tinf_uncompress(out.data(), &n, z.data(), (uint32_t)z.size()), TINF_OK);
            EXPECT_EQ(n, size);
            EXPECT_TRUE(out == in);
            n = (uint32_t)size - 1;
            EXPECT_EQ(tinf_uncompress(out.data(), &n, z.data(), (uint32_t)z.size()), TINF_DEST_OVERFLOW);
        }
    }
}

} // namespace
