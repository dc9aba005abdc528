// Identification of firmware images: the header pointer and header rules, what is read, the fatal reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "fwl_test_util.h"
#include "kiv_fwl.h"

namespace {

using fwltest::Bytes;
using fwltest::exact_re;
using ::testing::ExitedWithCode;

// An image of size bytes with the header pointer hdr_off and, when the header fits, a header of
// header_length bytes whose bytes 164..165 hold type_word.
Bytes image(uint32_t size, uint32_t hdr_off, uint32_t header_length = 192, uint16_t type_word = 0) {
    Bytes b(size, 0x5A);
    kiv_put_be32(&b[FWL_HDR_PTR_OFF], hdr_off);
    if (hdr_off > 64 && hdr_off < size) {
        uint8_t h[192];
        memset(h, 0x5A, sizeof h);
        kiv_put_be32(h, header_length);
        memcpy(h + 4, "TEST", 4);
        memcpy(h + 8, "v1.2.3", 7);
        kiv_put_be16(h + 164, type_word);
        memcpy(&b[hdr_off], h, std::min<size_t>(sizeof h, size - hdr_off));
    }
    return b;
}

// Records every read so the test can see what was touched.
struct Recorder {
    const Bytes *img;
    uint32_t lowest = UINT32_MAX, highest_end = 0;
    int reads = 0;
    static void read(void *ctx, uint32_t off, void *dst, uint32_t len) {
        auto *r = static_cast<Recorder *>(ctx);
        r->reads++;
        r->lowest = std::min(r->lowest, off);
        r->highest_end = std::max(r->highest_end, off + len);
        ASSERT_LE((uint64_t)off + len, r->img->size()) << "read outside the image";
        memcpy(dst, r->img->data() + off, len);
    }
    bool touched(uint32_t byte) const { return reads && byte >= lowest && byte < highest_end; }
};

TEST(FwlHdr, Boundaries) {
    struct Case {
        const char *name;
        uint32_t size, hdr_off, header_length;
        uint16_t type_word;
        int result; // the type, or -1
        int kind;   // on -1
    };
    const Case cases[] = {
        {"1023 bytes", 1023, 0x100, 192, 0, -1, FWL_HDR_ESIZE},
        {"1024 bytes", 1024, 0x100, 192, 0, 0, 0},
        {"pointer 0", 1024, 0, 192, 0, -1, FWL_HDR_ENOHDR},
        {"pointer 0x40", 1024, 0x40, 192, 0, -1, FWL_HDR_EOFF},
        {"pointer 0x42", 1024, 0x42, 192, 0, -1, FWL_HDR_ENOHDR},
        {"pointer 0x44", 1024, 0x44, 192, 0, 0, 0},
        {"pointer 0xFFFFC", 0xFFFFC + 192, 0xFFFFC, 192, 1, 1, 0},
        {"pointer 0xFFFFC, beyond size - 152", 0x100000, 0xFFFFC, 192, 0, -1, FWL_HDR_EOFF},
        {"pointer 0x100000", 0x100100, 0x100000, 192, 0, -1, FWL_HDR_ENOHDR},
        {"pointer 0x1FFFFC (masked bits)", 0x200100, 0x1FFFFC, 192, 0, -1, FWL_HDR_ENOHDR},
        {"header at size - 152", 4096, 4096 - 152, 192, 0, 0, 0},
        {"header at size - 148", 4096, 4096 - 148, 192, 0, -1, FWL_HDR_EOFF},
        {"header_length 1216", 4096, 0x100, 1216, 1, 1, 0},
        {"header_length 1217", 4096, 0x100, 1217, 1, -1, FWL_HDR_ELEN},
        {"header_length 164, type bytes ignored", 4096, 0x100, 164, 0x0005, 0, 0},
        {"header_length 165 reads the type", 4096, 0x100, 165, 0x0200, -1, FWL_HDR_ETYPE},
        {"header_length 166, type 1", 4096, 0x100, 166, 1, 1, 0},
        {"type 0", 4096, 0x100, 192, 0, 0, 0},
        {"type 1", 4096, 0x100, 192, 1, 1, 0},
        {"type 2", 4096, 0x100, 192, 2, -1, FWL_HDR_ETYPE},
        {"type 0xFFFF", 4096, 0x100, 192, 0xFFFF, -1, FWL_HDR_ETYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = image(c.size, c.hdr_off, c.header_length, c.type_word);
        Recorder rec{&img};
        fwl_gen_header_t hdr;
        uint32_t off = 0;
        kiv_err_t err;
        err.code = -7;
        EXPECT_EQ(fwl_hdr_find(Recorder::read, &rec, c.size, &hdr, &off, &err), c.result);
        if (c.result < 0) {
            EXPECT_EQ(err.code, c.kind);
        }
        if (c.kind == FWL_HDR_ESIZE) {
            EXPECT_EQ(rec.reads, 0);
        }
        if (c.result >= 0) {
            EXPECT_EQ(off, c.hdr_off);
            EXPECT_EQ(ntohl(hdr.header_length), c.header_length);
            EXPECT_EQ(memcmp(&hdr.fwl_type, "TEST", 4), 0);
        }
    }
}

TEST(FwlHdr, SmallestImageWithPointer68) {
    Bytes img(1024, 0);
    kiv_put_be32(&img[FWL_HDR_PTR_OFF], 68);
    kiv_put_be32(&img[68], 192);
    EXPECT_EQ(fwl_hdr_find_buf(img.data(), 1024, nullptr, nullptr, nullptr), 0);
    // 68 is at most size - 152 exactly when size >= 220; images are at least 1024, so only the pointer
    // rule decides.
    kiv_put_be32(&img[FWL_HDR_PTR_OFF], 64);
    kiv_err_t err;
    EXPECT_EQ(fwl_hdr_find_buf(img.data(), 1024, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err.code, FWL_HDR_EOFF);
}

TEST(FwlHdr, CopyStopsAtHeaderLengthAndImageEnd) {
    struct Case {
        const char *name;
        uint32_t size, hdr_off, header_length;
        uint32_t copied;   // bytes of the copy taken from the image
        uint32_t read_end; // no read reaches beyond this image offset
    };
    const Case cases[] = {
        {"header at size - 152", 4096, 4096 - 152, 192, 152, 4096},
        {"header at size - 160", 4096, 4096 - 160, 192, 160, 4096},
        {"header_length 1216", 4096, 0x100, 1216, 192, 0x100 + 192},
        {"header_length 164", 4096, 0x100, 164, 164, 0x100 + 164},
        {"header_length 100", 4096, 0x100, 100, 100, 0x100 + 152},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = image(c.size, c.hdr_off, c.header_length, 0);
        Recorder rec{&img};
        fwl_gen_header_t hdr;
        memset(&hdr, 0xCC, sizeof hdr);
        ASSERT_EQ(fwl_hdr_find(Recorder::read, &rec, c.size, &hdr, nullptr, nullptr), 0);
        EXPECT_LE(rec.highest_end, c.read_end);
        const uint8_t *h = reinterpret_cast<const uint8_t *>(&hdr);
        EXPECT_EQ(memcmp(h, &img[c.hdr_off], c.copied), 0);
        EXPECT_TRUE(std::all_of(h + c.copied, h + sizeof hdr, [](uint8_t b) { return b == 0; }));
    }
    // With header_length 164 the type bytes are never read.
    Bytes img = image(4096, 0x100, 164, 0x0005);
    Recorder rec{&img};
    ASSERT_EQ(fwl_hdr_find(Recorder::read, &rec, 4096, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(rec.touched(0x100 + 164));
    EXPECT_FALSE(rec.touched(0x100 + 165));
}

TEST(FwlHdrDeathTest, FatalReports) {
    struct Case {
        Bytes img;
        uint32_t size;
        const char *stderr_text;
    };
    const Case cases[] = {
        {image(1023, 0x100), 1023, "ERROR:kiv_fwl_hdr.cpp:9:fwl_size >= 1024\n"},
        {image(1024, 0), 1024, "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x0\n\n"},
        {image(1024, 0x42), 1024, "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x42\n\n"},
        {image(0x100100, 0x100000), 0x100100,
         "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x100000\n\n"},
        {image(1024, 0x40), 1024,
         "ERROR:kiv_fwl_hdr.cpp:17:hdr_off > 64 && hdr_off <= fwl_size - min_size\n"},
        {image(4096, 0x100, 1217), 4096,
         "ERROR:kiv_fwl_hdr.cpp:20:hdr_len <= sizeof(fwl_gen_header_t) + 1024\n"},
        {image(4096, 0x100, 192, 2), 4096, "ERROR:kiv_fwl_hdr.cpp:44:img_type < 2\n"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(fwl_id(c.img.data(), c.size, nullptr), ExitedWithCode(1), exact_re(c.stderr_text))
            << c.stderr_text;
}

TEST(FwlHdr, FwlIdReturnsTypeAndHeader) {
    Bytes img = image(2048, 0x200, 192, 1);
    fwl_gen_header_t hdr;
    EXPECT_EQ(fwl_id(img.data(), 2048, &hdr), 1);
    EXPECT_EQ(memcmp(&hdr, &img[0x200], sizeof hdr), 0);
    EXPECT_EQ(fwl_id(img.data(), 2048, nullptr), 1);
}

} // namespace
