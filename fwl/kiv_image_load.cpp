// Loading the upgrade's input file: a bundle or a legacy image file, told apart by the trailer at its end.
// Only the trailer and the bytes it announces are read, each read after a check that the file holds them,
// and the file must not change while it is read (a file that did would be burned half old, half new).
#include "kiv_fwl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Where the bytes come from: an open file (read where they are needed), or the whole file already in
// memory (which cannot change).
struct Src {
    int fd = -1;
    bool in_memory = false;
    const uint8_t *mem = nullptr; // with in_memory: the size bytes of the file (null when it is empty)
    uint64_t size = 0;
};

int check_unchanged(const Src &src, const struct stat &st0, const char *filename, kiv_err_t *err) {
    if (src.in_memory) return 0;
    int fd = src.fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != st0.st_size || st.st_mtim.tv_sec != st0.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != st0.st_mtim.tv_nsec)
        return kiv_err(err, "%s: file changed while reading\n", kiv_escaped(filename).c_str());
    return 0;
}

// A length from the trailer that the file cannot hold is refused before any read.
int check_length(uint64_t len, uint64_t need, uint64_t file_size, const char *filename, kiv_err_t *err) {
    if (need > file_size)
        return kiv_err(err, "%s: trailer length %llu is larger than the file (%llu bytes)\n",
                       kiv_escaped(filename).c_str(), (unsigned long long)len, (unsigned long long)file_size);
    return 0;
}

int read_at(const Src &src, void *buf, size_t n, uint64_t at, kiv_err_t *err) {
    if (src.in_memory) {
        if (at > src.size || n > src.size - at) return kiv_err(err, "read past the end of the file\n");
        if (n) memcpy(buf, src.mem + at, n);
        return 0;
    }
    int fd = src.fd;
    return kiv_fullpread(__FILE__, __LINE__, fd, buf, n, (long)at, err) < 0 ? -1 : 0;
}

int load_legacy(const Src &src, const struct stat &st, const char *filename, kiv_image *img, kiv_err_t *err) {
    uint64_t file_size = (uint64_t)st.st_size;
    uint32_t len = img->burn.len;
    memset(&img->burn, 0, sizeof img->burn);
    // The len bytes that end 8 bytes before the end of the file: blen, the firmware, its CRC.
    if (check_length(len, (uint64_t)len + KIV_LEGACY_TRAILER_SIZE, file_size, filename, err) != 0) return -1;
    std::vector<uint8_t> payload(len);
    if (check_unchanged(src, st, filename, err) != 0 ||
        read_at(src, payload.data(), len, file_size - len - KIV_LEGACY_TRAILER_SIZE, err) != 0 ||
        check_unchanged(src, st, filename, err) != 0)
        return -1;
    int type = fwl_hdr_find_buf(payload.data() + 4, len - 4, &img->legacy_hdr, nullptr, err);
    if (type < 0) return -1;
    if (!kiv_legacy_ok(payload.data(), len, type))
        return kiv_err(err, "Invalid legacy fwl2 image in %s\n", kiv_escaped(filename).c_str());
    img->body.assign(payload.begin() + 4, payload.end() - 4);
    img->burn.h6_len[type] = (uint32_t)img->body.size();
    img->legacy = 1;
    img->legacy_type = type;
    return 0;
}

// What to do with a file that has no trailer but holds a firmware image (what kivbundle sample and the
// build tools make before framing): a line of advice, or nothing.
std::string bare_image_hint(const Src &src, uint64_t file_size, const char *filename) {
    const uint64_t most = 64u << 20; // larger than any EEPROM
    if (file_size > most) return "";
    std::vector<uint8_t> all(file_size);
    kiv_err_t ignored;
    if (read_at(src, all.data(), all.size(), 0, &ignored) != 0 ||
        fwl_hdr_find_buf(all.data(), (uint32_t)all.size(), nullptr, nullptr, nullptr) < 0)
        return "";
    return std::string(filename) +
           " is a firmware image, not a bundle: build a bundle with kivbundle build, or flash the image with "
           "-M -M -M -r\n";
}

} // namespace

namespace {

int load(const Src &src, const char *filename, int rom_slot_wanted, kiv_image *img, kiv_err_t *err) {
    *img = kiv_image();
    struct stat st {};
    if (src.in_memory)
        st.st_size = (off_t)src.size;
    else if (fstat(src.fd, &st) != 0)
        return kiv_err(err, "fstat(%s):%s", kiv_escaped(filename).c_str(), strerror(errno));
    uint64_t file_size = (uint64_t)st.st_size;
    if (file_size <= KIV_FWL2_TRAILER_SIZE)
        return kiv_err(err, "%s is not a valid image (too small)\n", kiv_escaped(filename).c_str());
    uint8_t trailer[KIV_FWL2_TRAILER_SIZE];
    if (read_at(src, trailer, sizeof trailer, file_size - sizeof trailer, err) != 0 ||
        check_unchanged(src, st, filename, err) != 0)
        return -1;
    kiv_burn_info2_ntoh(trailer, &img->burn);
    int kind = kiv_burn_info_kind(&img->burn);
    if (kind == KIV_IMG_NONE) {
        // A trailer with a bundle's or a legacy file's magic and a wrong length is a damaged file, not an
        // image given in the wrong place.
        bool framed = img->burn.magic == KIV_FWL2_MAGIC_BUNDLE || img->burn.magic == KIV_FWL2_MAGIC_LEGACY;
        kiv_err(err, "%s (len=%d)does not contain a proper fwl2 bundle img\n%s",
                kiv_escaped(filename).c_str(), (int)img->burn.len,
                framed ? "" : bare_image_hint(src, file_size, filename).c_str());
        if (err) err->code = KIV_IMAGE_NO_TRAILER;
        return -1;
    }
    if (kind == KIV_IMG_LEGACY) {
        if (rom_slot_wanted) return kiv_err(err, "option -p not allowed with legacy images\n");
        return load_legacy(src, st, filename, img, err);
    }
    uint64_t need = (uint64_t)img->burn.len + KIV_FWL2_TRAILER_SIZE;
    if (check_length(img->burn.len, need, file_size, filename, err) != 0 ||
        check_unchanged(src, st, filename, err) != 0)
        return -1;
    std::vector<uint8_t> all(need);
    if (read_at(src, all.data(), need, file_size - need, err) != 0 ||
        check_unchanged(src, st, filename, err) != 0)
        return -1;
    if (!kiv_bundle_crc_ok(all.data(), &img->burn))
        return kiv_err(err, "img in %s has crc error\n", kiv_escaped(filename).c_str());
    all.resize(img->burn.len);
    img->body = std::move(all);
    return 0;
}

} // namespace

int kiv_image_load_fd(int fd, const char *filename, int rom_slot_wanted, kiv_image *img, kiv_err_t *err) {
    Src src;
    src.fd = fd;
    return load(src, filename, rom_slot_wanted, img, err);
}

int kiv_image_load_mem(const uint8_t *file, size_t size, const char *filename, int rom_slot_wanted,
                       kiv_image *img, kiv_err_t *err) {
    Src src;
    src.in_memory = true;
    src.mem = file;
    src.size = size;
    return load(src, filename, rom_slot_wanted, img, err);
}

int kiv_image_load(const char *path, const char *filename, int rom_slot_wanted, kiv_image *img,
                   kiv_err_t *err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return kiv_err_set(err, nullptr, 0, "open(%s,0x%x):%s", kiv_escaped(path).c_str(),
                           (unsigned)O_RDONLY | KIV_O_BINARY, strerror(e));
    }
    int rc = kiv_image_load_fd(fd, filename, rom_slot_wanted, img, err);
    close(fd);
    return rc;
}

int kiv_image_check_compressed(const kiv_image *img, const char *filename, kiv_err_t *err) {
    for (int type = 0; type < 2; type++) {
        uint64_t at = type == 0 ? 0 : img->burn.h6_len[0], len = img->burn.h6_len[type];
        if (len == 0 || at + len > img->body.size()) continue;
        char why[256];
        if (kiv_netd_check(img->body.data() + at, (uint32_t)len, why, sizeof why))
            return kiv_err(err, "%s: firmware for %s: %s\n", kiv_escaped(filename).c_str(),
                           kiv_fwl_model_name(type), why);
    }
    return 0;
}
