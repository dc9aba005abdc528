// Reads the 8-bit RGB or RGBA PNG files rsvg-convert writes, so that a test can look at a rendered
// picture: its size and its pixels.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pngmini {

// Holds a decoded picture as four bytes a pixel, whichever of the two colour formats the file
// used. decode() fills it by joining the compressed chunks, inflating them and undoing the row
// filters; at() and count_near() then read it.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba; // width * height * 4
    // The caller keeps x below width and y below height. In a picture 10 wide, (3, 2) is pixel 23
    // and starts at byte 92.
    const uint8_t *at(unsigned x, unsigned y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

inline uint32_t be32(const std::string &s, size_t i) {
    // Going through uint8_t first stops a byte such as 0xFF from being sign-extended over the
    // others.
    return (uint32_t)(uint8_t)s[i] << 24 | (uint32_t)(uint8_t)s[i + 1] << 16 |
           (uint32_t)(uint8_t)s[i + 2] << 8 | (uint8_t)s[i + 3];
}

// False when the file is not an 8-bit RGB(A) PNG without interlace.
inline bool decode(const std::string &file, Image &img, std::string &why) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return why = "not a PNG", false;
    std::string idat;
    unsigned depth = 0, type = 0, interlace = 0;
    // A chunk is a 4-byte length, a 4-byte kind, the data and a 4-byte checksum, hence 12 + len.
    // The checksum is stepped over, not compared.
    for (size_t i = 8; i + 12 <= file.size();) {
        uint32_t len = be32(file, i);
        std::string kind = file.substr(i + 4, 4);
        if (i + 12 + len > file.size()) return why = "truncated chunk", false;
        if (kind == "IHDR") {
            img.width = be32(file, i + 8);
            img.height = be32(file, i + 12);
            depth = (uint8_t)file[i + 16];
            type = (uint8_t)file[i + 17];
            interlace = (uint8_t)file[i + 20];
        } else if (kind == "IDAT") {
            // The chunks are pieces of one zlib stream and can be inflated only once joined.
            idat += file.substr(i + 8, len);
        }
        i += 12 + len;
    }
    if (depth != 8 || (type != 6 && type != 2) || interlace) return why = "unexpected PNG format", false;
    unsigned bpp = type == 6 ? 4 : 3;
    size_t stride = (size_t)img.width * bpp;
    // Each row is preceded by one filter byte: a row of 2 RGB pixels takes 7 bytes.
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf n = raw.size();
    if (uncompress(raw.data(), &n, (const Bytef *)idat.data(), idat.size()) != Z_OK || n != raw.size())
        return why = "bad image data", false;
    // The row above the first one counts as zeros.
    std::vector<uint8_t> prev(stride), cur(stride);
    img.rgba.assign((size_t)img.width * img.height * 4, 0);
    for (unsigned y = 0; y < img.height; y++) {
        const uint8_t *line = &raw[y * (stride + 1)];
        uint8_t filter = line[0];
        for (size_t x = 0; x < stride; x++) {
            // The same channel of the pixel to the left, above, and above left. Left of the first
            // pixel counts as 0.
            int a = x >= bpp ? cur[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
            // The Paeth predictor picks the neighbour nearest to a + b - c, with ties going to a,
            // then b. For a = 10, b = 20, c = 15, p is 15 and c is chosen.
            int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            int pred = filter == 0   ? 0
                       : filter == 1 ? a
                       : filter == 2 ? b
                       : filter == 3 ? (a + b) / 2
                                     : (pa <= pb && pa <= pc ? a
                                        : pb <= pc           ? b
                                                             : c);
            // The sum wraps modulo 256: 200 + 100 gives 44.
            cur[x] = (uint8_t)(line[1 + x] + pred);
        }
        for (unsigned x = 0; x < img.width; x++) {
            uint8_t *o = &img.rgba[((size_t)y * img.width + x) * 4];
            for (unsigned k = 0; k < 3; k++) o[k] = cur[x * bpp + k];
            o[3] = bpp == 4 ? cur[x * bpp + 3] : 255;
        }
        prev.swap(cur);
    }
    return true;
}

// Pixels close to the colour (r, g, b) with some opacity.
inline size_t count_near(const Image &img, int r, int g, int b, int tolerance = 40) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
        const uint8_t *p = &img.rgba[i];
        // The limits are inclusive for each channel: r = 200 with tolerance 40 accepts 160 to 240.
        if (p[3] > 128 && abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance &&
            abs(p[2] - b) <= tolerance)
            n++;
    }
    return n;
}

} // namespace pngmini
