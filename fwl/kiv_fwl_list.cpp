// Listing the files that the upgrade program reads (bundle files, legacy image files, firmware images and
// option ROMs): what each holds, and whether it is valid.
#include "kiv_fwl_build.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pci_rom/pci_rom.h"
#include "pci_rom/pci_rom_internal.h"
#include "xcalls.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The firmware's type and version, as nicflash --query shows them ("VXFW 5.0.2"), escaped.
std::string identity(const fwl_gen_header_t &hdr) {
    const char *type = reinterpret_cast<const char *>(&hdr.fwl_type);
    std::string text(type, strnlen(type, sizeof hdr.fwl_type));
    if (!text.empty()) text += ' ';
    return kiv_escaped(text + std::string(hdr.version, strnlen(hdr.version, sizeof hdr.version)));
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

struct Lister {
    std::string &out;
    std::string first; // the first reason the file is not valid
    bool ok = true;

    [[gnu::format(printf, 2, 3)]] void put(const char *fmt, ...) {
        va_list ap, aq;
        va_start(ap, fmt);
        va_copy(aq, ap);
        int n = vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        size_t at = out.size();
        out.resize(at + (size_t)n + 1);
        vsnprintf(&out[at], (size_t)n + 1, fmt, aq);
        va_end(aq);
        out.resize(at + (size_t)n);
    }
    void bad(const std::string &what) {
        put("  INVALID: %s\n", what.c_str());
        if (ok) first = what;
        ok = false;
    }

    // One firmware image: identity, type, header, features; a NETD image also shows what it unpacks to.
    void firmware(const char *indent, const uint8_t *fw, uint32_t size, int expect_type) {
        fwl_gen_header_t hdr;
        uint32_t off = 0;
        kiv_err_t why;
        int type = fwl_hdr_find_buf(fw, size, &hdr, &off, &why);
        if (type < 0) return bad("firmware: " + kiv_fwl_hdr_describe(why.code, off));
        uint32_t hlen = ntohl(hdr.header_length);
        put("%s%s (%s), %u bytes, header at %s length %u", indent, identity(hdr).c_str(),
            kiv_fwl_model_pattern(type), size, hex(off).c_str(), hlen);
        if (hlen >= offsetof(fwl_gen_header_t, features) + 4)
            put(", features %s", hex(ntohl(hdr.features)).c_str());
        put(", crc32 0x%08x\n", kiv_crc32(fw, size, 0));
        if (expect_type >= 0 && type != expect_type)
            bad("image of type " + std::to_string(type) + " in the place of type " +
                std::to_string(expect_type));
        if (kiv_fwl_is_netd(&hdr)) {
            Bytes unpacked(FWL_NETD_MAX_UNPACKED);
            uint32_t n = (uint32_t)unpacked.size();
            zfwl_info d;
            int irc = 0;
            kiv_err_t why;
            if (kiv_zfwl_unpack(fw, size, ntohl(hdr.fwl_private), unpacked.data(), &n, &d, &irc, &why) != 0) {
                if (why.code == KIV_ZFWL_EINFLATE)
                    return bad("NETD stream does not unpack: " + std::to_string(irc));
                return bad(std::string("NETD payload: ") + kiv_zfwl_strerror(why.code));
            }
            put("%s  NETD payload %s at %s, %u bytes, unpacks to %u bytes%s:\n", indent,
                d.info_len < ZFWL_INFO_MAX_LEN ? "with descriptor" : "without descriptor",
                hex(d.zfwl_addr).c_str(), d.zfwl_len, n, d.fwl_edata ? " (as recorded)" : "");
            std::string inner = std::string(indent) + "    ";
            firmware(inner.c_str(), unpacked.data(), n, type);
        }
    }

    void rom(const char *indent, const uint8_t *p, uint32_t len) {
        int rc = pci_rom_validate(p, len, 1);
        put("%s%s, crc32=0x%08x\n", indent, rc ? "not a valid option ROM" : "valid option ROM",
            kiv_crc32(p, len, 1));
        if (rc) {
            if (ok) first = "not a valid option ROM";
            ok = false;
            return;
        }
        for (size_t off = 0; off < len;) {
            const uint8_t *img = p + off;
            const uint8_t *d = img + pci_rom_pcids_off(img);
            size_t l = pci_rom_image_len(d);
            unsigned code = d[offsetof(pci, Code_Type)];
            put("%s  image at %s: %s, %zu bytes%s\n", indent, hex((uint32_t)off).c_str(),
                code == 0   ? "x86"
                : code == 3 ? "EFI"
                            : ("code type " + std::to_string(code)).c_str(),
                l, d[offsetof(pci, Indicator)] & 0x80 ? ", last" : "");
            off += l;
        }
    }

    // A file without a trailer: a bare firmware image or an option ROM.
    void unframed(const uint8_t *f, size_t size, int rc) {
        if (size >= 2 && f[0] == 0x55 && f[1] == 0xAA) {
            put("option ROM, %zu bytes\n", size);
            return rom("  ", f, (uint32_t)size);
        }
        if (size <= UINT32_MAX && fwl_hdr_find_buf(f, (uint32_t)size, nullptr, nullptr, nullptr) >= 0) {
            put("firmware image\n");
            return firmware("  ", f, (uint32_t)size, -1);
        }
        put("unrecognised\n");
        return bad(std::string("not an image file: ") + kiv_img_strerror(rc));
    }

    void legacy(const kiv_img_file &img, int rc) {
        put("legacy image file, len=%u, payload at file offset %llu\n", img.len,
            (unsigned long long)img.start);
        if (rc == KIV_IMG_EFWL) return bad("legacy firmware header is invalid");
        if (rc != 0) return bad(kiv_img_strerror(rc));
        int type = img.burn.h6_len[0] ? 0 : 1;
        put("  firmware crc32=0x%08x (%s order) ok\n", kiv_get_be32(img.body + img.body_len),
            type == 0 ? "most significant bit first" : "least significant bit first");
        return firmware("  ", img.body, img.body_len, type);
    }

    // A bundle's firmware for each card type, then its option-ROM slots, each after the one before in the
    // body (at: where the next begins).
    void bundle(const kiv_img_file &img, int rc) {
        put("bundle file, len=%u, body at file offset %llu\n", img.len, (unsigned long long)img.start);
        if (rc != 0) return bad(kiv_img_strerror(rc));
        put("  crc32=0x%08x ok\n", img.burn.crc32);
        uint64_t at = 0;
        for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
            uint32_t n = img.burn.h6_len[t];
            put("  type %d (%s): ", t, kiv_fwl_model_name(t));
            if (!n) {
                put("none\n");
                continue;
            }
            put("%u bytes at body offset %llu\n", n, (unsigned long long)at);
            if (at + n > img.body_len) return bad("firmware runs past the body");
            if (n < FWL_MIN_SIZE) bad("firmware shorter than 1024 bytes");
            firmware("    ", img.body + at, n, t);
            at += n;
        }
        if (!img.burn.h6_len[0] && !img.burn.h6_len[1]) bad("no firmware for either card type");
        for (int i = 0; i < KIV_FWL2_NUM_ROMS; i++) {
            const char *name = img.burn.rom_name[i];
            size_t nl = strnlen(name, KIV_FWL2_ROM_NAME_LEN);
            uint32_t n = img.burn.rom_len[i];
            if (!n && !nl) continue;
            put("  rom slot %d \"%s\": %u bytes at body offset %llu\n", i, kiv_escaped(name, nl).c_str(), n,
                (unsigned long long)at);
            if (nl == KIV_FWL2_ROM_NAME_LEN) bad("slot name not NUL-terminated");
            if (at + n > img.body_len) return bad("slot runs past the body");
            if (n) rom("    ", img.body + at, n);
            at += n;
        }
        if (at < img.body_len) put("  %llu bytes of padding\n", (unsigned long long)(img.body_len - at));
    }
};

} // namespace

int kiv_file_list(const uint8_t *data, size_t size, std::string *text, kiv_err_t *err) {
    Lister l{*text, "", true};
    kiv_img_file img;
    kiv_err_t why;
    int rc = kiv_img_parse(data, size, &img, &why) == 0 ? 0 : why.code;
    if (rc == KIV_IMG_ETOOSMALL || rc == KIV_IMG_ETRAILER)
        l.unframed(data, size, rc);
    else if (img.kind == KIV_IMG_LEGACY)
        l.legacy(img, rc);
    else
        l.bundle(img, rc);
    if (l.ok) return 0;
    return kiv_err_plain(err, "%s", l.first.c_str());
}

int kiv_sample_rom(unsigned x86_units, unsigned efi_units, std::vector<uint8_t> *out, kiv_err_t *err) {
    Bytes &rom = *out;
    rom.clear();
    auto image = [&](unsigned code, unsigned units, bool last) {
        Bytes b(units * 512, 0);
        for (size_t i = 0x40; i < b.size(); i++) b[i] = (uint8_t)(i * 13 + code);
        b[0] = 0x55;
        b[1] = 0xAA;
        if (code == PCI_ROM_CODE_X86) {
            b[2] = (uint8_t)units; // initialization size
            b[3] = 0xCB;           // entry: far return
        } else {
            b[2] = (uint8_t)units, b[3] = (uint8_t)(units >> 8);
            b[4] = 0xF1, b[5] = 0x0E;       // EFI signature 0x0EF1
            b[8] = 0x0B;                    // boot service driver
            b[0x0A] = 0x64, b[0x0B] = 0x86; // x64
            b[0x16] = 0x40;                 // EFI image at 0x40
        }
        const unsigned ptr = 0x1C;
        b[0x18] = ptr;
        uint8_t *d = &b[ptr];
        memcpy(d, "PCIR", 4);
        d[4] = PCI_ROM_VENDOR & 0xFF, d[5] = PCI_ROM_VENDOR >> 8;
        d[6] = PCI_ROM_DEVICE & 0xFF, d[7] = PCI_ROM_DEVICE >> 8;
        d[0x0A] = sizeof(pci);
        d[0x0D] = 0x02;
        d[0x10] = (uint8_t)units, d[0x11] = (uint8_t)(units >> 8);
        d[0x14] = (uint8_t)code;
        d[0x15] = last ? 0x80 : 0;
        if (code == PCI_ROM_CODE_X86) b.back() = (uint8_t)(0x100 - pci_rom_sum8(b.data(), b.size() - 1));
        rom.insert(rom.end(), b.begin(), b.end());
    };
    if (x86_units) image(PCI_ROM_CODE_X86, x86_units, efi_units == 0);
    if (efi_units) image(PCI_ROM_CODE_EFI, efi_units, true);
    if (rom.size() > PCI_ROM_MAX_LEN) return kiv_err_plain(err, "option ROM larger than 16 MiB");
    if (pci_rom_validate(rom.data(), rom.size(), 1) != 0)
        return kiv_err_plain(err, "could not make a valid option ROM");
    return 0;
}
