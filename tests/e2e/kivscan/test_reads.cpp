// kivscan's reads of configuration space through the kernel's files, seen in its system calls.
#include <gtest/gtest.h>

#include "testutil.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

void put_config(const TempDir &root, const char *name, std::vector<uint8_t> bytes, size_t len) {
    std::string dir = root.file(name);
    mkdir(dir.c_str(), 0755);
    bytes.resize(len, 0);
    write_file(dir + "/config", std::string(bytes.begin(), bytes.end()));
}

// A kernel-file tree: a host bridge (256 bytes), a card with extended space (4096) and a conventional one.
struct SysfsTree {
    TempDir root;
    SysfsTree() {
        put_config(root, "0000:00:00.0", {0x86, 0x80, 0x57, 0x0d, 0, 0, 0, 0, 1, 0, 0, 6}, 256);
        put_config(root, "0000:00:02.0", {0x5a, 0x1e, 0x08, 0x00, 0, 0, 0, 0, 2, 0, 0, 2}, 4096);
        put_config(root, "0000:00:03.0", {0x34, 0x12, 0x01, 0x00, 0, 0, 0, 0, 3, 0, 0, 2}, 256);
    }
};

} // namespace

// kivscan reads each configuration byte once, as lspci does: the header with the scan, then each dump on
// from byte 64 (seen in the system calls, where strace can be run).
TEST(KivscanReads, EachConfigurationByteOnce) {
    if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    SysfsTree t;
    std::string trace = t.root.file("trace");
    std::string strace = run_program({"/bin/sh", "-c", "command -v strace"}).out;
    strace.erase(strace.find_last_not_of('\n') + 1);
    for (const char *x : {"-x", "-xxx", "-xxxx"}) {
        SCOPED_TRACE(x);
        auto r = run_program(
            {strace, "-f", "-y", "-e", "trace=pread64", "-o", trace, bin_path("kivscan"), "-m", "sysfs", x},
            // LeakSanitizer cannot run under ptrace; the sanitizers' other checks still do.
            {{"KIV_SYSFS_ROOT", t.root.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
        if (r.status != 0 && r.out.empty()) GTEST_SKIP() << "strace cannot run here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        // pread64(3</.../0000:00:02.0/config>, "..."..., 4032, 64) = 4032
        std::map<std::string, std::vector<int>> seen; // per file: how often each byte was read
        std::map<std::string, unsigned> reads;
        std::istringstream in(read_file(trace));
        for (std::string line; std::getline(in, line);) {
            size_t c = line.find("/config>");
            if (c == std::string::npos) continue;
            std::string file = line.substr(line.rfind('/', c - 1) + 1, c - line.rfind('/', c - 1) - 1);
            unsigned len, pos;
            int got;
            size_t tail = line.rfind(", ", line.rfind(", ") - 1);
            ASSERT_EQ(sscanf(line.c_str() + tail, ", %u, %u) = %d", &len, &pos, &got), 3) << line;
            auto &v = seen[file];
            v.resize(4096);
            for (int i = 0; i < got; i++) v[pos + (unsigned)i]++;
            reads[file]++;
        }
        unsigned want = std::string(x) == "-x" ? 64 : std::string(x) == "-xxx" ? 256 : 4096;
        for (auto [file, size] :
             {std::pair{"0000:00:00.0", 256u}, {"0000:00:02.0", 4096u}, {"0000:00:03.0", 256u}}) {
            SCOPED_TRACE(file);
            unsigned dumped = want < size ? want : size;
            auto &v = seen[file];
            ASSERT_EQ(v.size(), 4096u);
            for (unsigned i = 0; i < 4096; i++) ASSERT_EQ(v[i], i < dumped ? 1 : 0) << "byte " << i;
            EXPECT_EQ(reads[file], dumped > 64 ? 2u : 1u);
        }
    }
}
