// mmiorate: the block copies of both tables, and the program end to end, misaligned accesses included.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "../tools/mmiorate/mmiorate_copy.h"
#include "card.h"
#include "testutil.h"

#include <cstdlib>
#include <cstdio>

namespace {

// Which bytes a copy touches: the first 'touched' bytes are copied, nothing after them is.
TEST(MmioCopy, MovesOfEveryCase) {
    struct Case {
        bool write;
        int n, stbar;
        bool use_asm;
        int touched;
    } cases[] = {
        // writes
        {true, 4096, 32, true, 4096}, // 64-byte vector steps, fence every 32 bytes
        {true, 1000, 64, true, 1024}, // rounded up to whole 64-byte steps
        {true, 32, 64, true, 32},     // two vector moves
        {true, 48, 64, true, 16},     // one vector move only
        {true, 16, 32, true, 16},     // one vector move
        {true, 4096, 0, true, 4096},  // -m without -s: 4-byte moves
        {true, 1000, 16, true, 1000}, // stbar below 32: 8-byte steps
        {true, 1001, 8, false, 1008}, // 8-byte steps, rounded up
        {true, 1001, 0, false, 1004}, // 4-byte steps, rounded up
        {true, 6, 4, false, 8},       // 4-byte steps
        {true, 3, 0, false, 3},       // single bytes
        {true, 8, 8, false, 8},       // one 8-byte step
        // reads
        {false, 4096, 0, true, 4096},  // 64-byte vector steps
        {false, 100, 0, true, 128},    // rounded up to whole 64-byte steps
        {false, 48, 0, true, 32},      // two vector moves
        {false, 20, 0, true, 16},      // one vector move
        {false, 8, 0, true, 0},        // below 16 bytes: nothing is moved
        {false, 1001, 0, false, 1008}, // 8-byte steps
        {false, 5, 0, false, 8},       // 4-byte steps
        {false, 2, 0, false, 2},       // single bytes
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.n << " stbar " << c.stbar
                                        << (c.use_asm ? " -m" : ""));
        for (int misalign : {0, 4}) {
            alignas(16) static uint8_t from[4096 + 256], to[4096 + 256];
            for (size_t i = 0; i < sizeof from; i++) from[i] = (uint8_t)(i * 7 + 1);
            memset(to, 0, sizeof to);
            // src is the walking host buffer, the target is fixed; data goes from 'from' to 'to'.
            if (c.write && misalign == 0) mmio::write_block<true>(to, from, c.n, c.stbar, c.use_asm);
            if (c.write && misalign) mmio::write_block<false>(to + misalign, from, c.n, c.stbar, c.use_asm);
            if (!c.write && misalign == 0) mmio::read_block<true>(from, to, c.n, c.use_asm);
            if (!c.write && misalign) mmio::read_block<false>(from, to + misalign, c.n, c.use_asm);
            EXPECT_EQ(memcmp(to + misalign, from, c.touched), 0) << misalign;
            int untouched = 0;
            for (int i = c.touched; i < c.touched + 128; i++) untouched += to[misalign + i] == 0;
            EXPECT_EQ(untouched, 128) << misalign;
        }
        EXPECT_EQ(mmio::span(c.n, c.write, c.stbar, c.use_asm), c.touched);
    }
}

// The walking position never runs past the end of the buffer: the buffer ends where an inaccessible page
// begins, so a move beyond it faults, and reads into it change nothing beyond it. It also reaches the
// buffer's last whole block before it wraps.
TEST(MmioCopy, WalkingPositionStaysInTheBuffer) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    for (int ram : {5000, 8192}) {
        size_t pages = ((size_t)ram + page - 1) / page;
        void *map =
            mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint8_t *guard = (uint8_t *)map + pages * page;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
        uint8_t *src = guard - ram;
        for (int bytes : {96, 100, 4096}) {
            for (bool use_asm : {true, false}) {
                SCOPED_TRACE("buffer " + std::to_string(ram) + ", blocks of " + std::to_string(bytes) +
                             (use_asm ? ", vector moves" : ", plain moves"));
                alignas(64) static uint8_t target[4096 + 64];
                mmio::copy_usecs(target, src, ram, bytes, 200, true, use_asm ? 64 : 0, use_asm);
                // Reads land in the buffer: the last byte written lies in its last block and a half.
                memset(target, 0xA5, sizeof target);
                memset(src, 0, (size_t)ram);
                mmio::copy_usecs(target, src, ram, bytes, 200, false, 0, use_asm);
                int last = ram - 1;
                while (last >= 0 && src[last] == 0) last--;
                EXPECT_GT(last, ram - 1 - bytes * 3 / 2 - 64)
                    << "the walk never reached the end of the buffer";
                EXPECT_EQ(src[0], 0xA5) << "the walk never started at the buffer";
            }
        }
        munmap(map, (pages + 1) * page);
    }
}

// Result lines "<size>:\t<dir> RAM: <rate> MB/sec\t<dir> PIO: <rate> MB/sec": the sizes in order, or {-1}
// when a line has another form. Rates print as "%7.2f".
std::vector<int> sizes(const std::string &out, const std::string &dir) {
    std::vector<int> v;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) return {-1};
        std::string line = out.substr(at, nl - at);
        at = nl + 1;
        int size, n = 0;
        double ram, pio;
        char d1[8], d2[8];
        if (sscanf(line.c_str(), "%d:\t%7s RAM: %lf MB/sec\t%7s PIO: %lf MB/sec%n", &size, d1, &ram, d2, &pio,
                   &n) != 5 ||
            (size_t)n != line.size() || dir != d1 || dir != d2)
            return {-1};
        char rate[32];
        snprintf(rate, sizeof rate, ": %7.2f MB/sec", ram);
        if (line.find(rate) == std::string::npos) return {-1};
        v.push_back(size);
    }
    return v;
}

TEST(MmioCopy, FillIsTheRuntimesRandomBytes) {
    for (unsigned seed : {0u, 1u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu, (unsigned)time(nullptr)}) {
        for (size_t n : {0, 1, 7, 8, 9, 16, 63, 1000}) {
            unsigned mine = seed, theirs = seed;
            std::vector<uint8_t> got(n), want(n);
            mmio::fill_random(got.data(), n, mine);
            for (auto &b : want) b = (uint8_t)rand_r(&theirs);
            EXPECT_EQ(got, want) << "seed " << seed << ", " << n << " bytes";
            EXPECT_EQ(mine, theirs) << "seed " << seed << ", " << n << " bytes";
        }
    }
}

TEST(Mmiorate, Runs) {
    Machine m(preset_toml("tq"));
    struct Case {
        std::vector<std::string> args;
        const char *dir;
        std::vector<int> sizes;
    } cases[] = {
        {{"-a", "-N", "64"}, "Write", {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}},
        {{"-l", "4096", "-N", "8"}, "Write", {4096}},
        {{"-l", "1000", "-N", "8", "-m", "-s", "64"}, "Write", {1000}},
        {{"-a", "-l", "100", "-N", "8", "-r", "-m"}, "Read", {1, 2, 4, 8, 16, 32, 64}},
        {{"-a", "-l", "0", "-N", "8"}, "Write", {1}},
        {{"-s", "0", "-N", "8"}, "Write", {4096}},
        {{"-s", "8", "-N", "8"}, "Write", {4096}},
        {{"-s", "64", "-N", "8", "-m"}, "Write", {4096}},
        {{"-o", "0xfff000", "-N", "8"}, "Write", {4096}},
        {{"-o", "012", "-l", "16", "-N", "8", "-m", "-s", "32"}, "Write", {16}},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"mmiorate"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = m.run(argv);
        EXPECT_EQ(sizes(r.out, c.dir), c.sizes) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Mmiorate, WritesLandInTheCardWindow) {
    Machine m(preset_toml("tq"));
    ASSERT_EQ(m.run({"mmiorate", "-l", "64", "-N", "4", "-o", "0x2000"}).status, 0);
    std::string err;
    auto mc = kivsim::Machine::load(m.dir, &err);
    const uint8_t *w = mc->cards()[0]->bar0;
    int nonzero = 0, beyond = 0;
    for (int i = 0; i < 64; i++) nonzero += w[0x2000 + i] != 0;
    for (int i = 64; i < 128; i++) beyond += w[0x2000 + i] != 0;
    EXPECT_GT(nonzero, 32); // random bytes
    EXPECT_EQ(beyond, 0);
}

TEST(Mmiorate, Refusals) {
    const std::string kTry = "Try 'mmiorate --help' for more information.\n";
    Machine tq(preset_toml("tq"));
    Machine nobar(
        "[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = \"00:00.0\"\ndevice = 0x3590\n"
        "class = 0x060000\nconfig = [ { at = 0xCE, u16 = 0xE000 } ]\n"
        "[[function]]\naddress = \"03:00.0\"\nvendor = 0x1e5a\ndevice = 0x0008\nclass = 0x028000\n");
    struct Case {
        Machine *m;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {&tq, {"-l", "4097"}, "bytes must be less than 4096\n", ""},
        {&tq, {"-s", "24"}, "", "invalid stbar value 24\n" + kTry},
        {&tq, {"-s", "-8"}, "", "invalid stbar value -8\n" + kTry},
        {&tq, {"-z"}, "", bin_path("mmiorate") + ": invalid option -- 'z'\nbad args ?\n" + kTry},
        {&tq,
         {"-b", "1"},
         "",
         "ERROR:mmiorate.cpp:104:board_id < num_devs\nmmiorate: -b 1 asks for function 1 of the card maker's "
         "vendor ID (1e5a), counting from 0, but 1 is present\n"},
        {&nobar, {}, "", "ERROR:mmiorate.cpp:105:devs[board_id]->base_addr[0] & ~0x1fULL\n"},
        {&tq, {"-N", "0"}, "", "iterations must be at least 1\n"},
        {&tq, {"-l", "0"}, "", "bytes must be at least 1\n"},
        {&tq, {"-o", "0xfff001"}, "", "offset 0xfff001 leaves the 16 MiB window for blocks of 4096 bytes\n"},
        {&tq,
         {"-o", "0xfffc18", "-l", "1000", "-m", "-s", "64"},
         "",
         "offset 0xfffc18 leaves the 16 MiB window for blocks of 1000 bytes\n"},
        {&tq, {"-b", "-1"}, "", "invalid number for -b: -1\n" + kTry},
        {&tq, {"-N", "lots"}, "", "invalid number for -N: lots\n" + kTry},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"mmiorate"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = c.m->run(argv);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1);
    }
}

// Misaligned 32-bit moves are measured as asked, and each is a defined access (the sanitizer build
// aborted on these before).
TEST(Mmiorate, MisalignedAccessesAreMeasured) {
    Machine m(preset_toml("tq"));
    for (std::vector<std::string> args : {std::vector<std::string>{"-o", "5", "-N", "1"},
                                          {"-l", "5", "-N", "4"},
                                          {"-m", "-o", "3", "-l", "17", "-N", "1"},
                                          {"-r", "-o", "7", "-l", "12", "-N", "2"}}) {
        args.insert(args.begin(), "mmiorate");
        RunResult r = m.run(args);
        EXPECT_EQ(r.status, 0) << args[1] << r.err;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
