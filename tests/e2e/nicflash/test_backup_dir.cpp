// nicflash --backup and --restore trust a backup directory and its files only as the lock directory is
// trusted: the directory owned by root or this program's user, writable by neither group nor others, and
// no link in place of it or of its files; every backup file this program's user's own. Another user's
// directory or file is refused with the reason, --force or not, and the card keeps what it holds.
#include "test_nicflash_util.h"

#include <filesystem>
#include <functional>

#include "kiv_lock.h"

namespace {

using namespace nftest;

const std::string kSmall = "eeprom_size = 0x40000\n"; // keeps whole-EEPROM reads short
constexpr uid_t kNobody = 65534;
const std::string kCard = "0000:02:00.0";
const std::string kNoBackup = "no backup of " + kCard + " (SN=K102000 MAC=00:0d:4f:02:00:10) in ";

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    for (auto &e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// A card programmed with v5 and backed up into good (mode 0755), then programmed with v6: a restore that
// writes the backup gives back saved; the card holds v6 otherwise.
struct Fixture {
    Machine m{tq1(kSmall)};
    TempDir t;
    std::string v5 = t.file("v5.bin"), v6 = t.file("v6.bin"), good = m.file("good");
    Bytes saved, v6_card;
    Fixture() {
        Bundle a, b;
        a.fwl[0] = firmware(0, "5.0.2", 0x3000, 1);
        b.fwl[0] = firmware(0, "6.6.6", 0x3400, 3);
        spill(v5, a.file());
        spill(v6, b.file());
        EXPECT_EQ(nicflash(m, {v5}).status, 0);
        saved = m.eeprom();
        EXPECT_EQ(nicflash(m, {"--backup", good}).status, 0);
        EXPECT_EQ(nicflash(m, {v6}).status, 0);
        v6_card = m.eeprom();
        EXPECT_FALSE(saved == v6_card);
    }
    // A copy of the good directory at path, mode 0755, its files this user's.
    void copy_good(const std::string &path) const {
        std::filesystem::copy(good, path, std::filesystem::copy_options::recursive);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
};

// A directory that breaks a rule refuses every use of it before any card is read or written, with its
// reason; --force and --dry-run change nothing. A backup file named on its own is refused for its
// directory alike.
TEST(NicflashBackupDir, DirectoryRulesRefuseEveryUse) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        std::function<std::string(const std::string &)> why;
    } cases[] = {
        {"another user's directory",
         [](const std::string &d) { ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0); },
         [](const std::string &d) {
             return "the backup directory " + d + " is owned by uid 65534, not by root: refused";
         }},
        {"group-writable", [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0775), 0); },
         [](const std::string &d) {
             return "the backup directory " + d + " is writable by group or others (mode 0775): refused";
         }},
        {"writable by others, sticky", [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 01777), 0); },
         [](const std::string &d) {
             return "the backup directory " + d + " is writable by group or others (mode 1777): refused";
         }},
        {"symbolic link to a good directory",
         [](const std::string &d) {
             std::filesystem::rename(d, d + ".real");
             std::filesystem::create_directory_symlink(d + ".real", d);
         },
         [](const std::string &d) { return "the backup directory " + d + " is a symbolic link: refused"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string dir = f.m.file("bk"), file = dir + "/" + kCard + ".eeprom";
        f.copy_good(dir);
        c.spoil(dir);
        std::vector<std::string> names = names_in(dir);
        std::string before = contents_digest(f.m);
        std::string why = c.why(dir);
        struct Use {
            std::vector<std::string> args;
            std::string line;
        } uses[] = {
            {{"--backup", dir}, why},
            {{"--restore", dir}, why},
            {{"--restore", dir, "--force"}, why},
            {{"--restore", dir, "--dry-run"}, why},
            {{"--restore", file}, file + ": " + why},
            {{"--restore", file, "--force"}, file + ": " + why},
            {{"--backup", dir + "/"}, c.why(dir + "/")},
            {{"--restore", dir + "/"}, c.why(dir + "/")},
        };
        for (const Use &u : uses) {
            SCOPED_TRACE(u.args[0] + " " + u.args[1] + (u.args.size() > 2 ? " " + u.args[2] : ""));
            RunResult r = nicflash(f.m, u.args);
            EXPECT_EQ(normalized(r.err), "ERROR:nicflash_backup.cpp:N:" + u.line + "\n\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
        }
        // An upgrade with --backup into it programs no card.
        RunResult r = nicflash(f.m, {"--backup", dir, f.v5});
        EXPECT_NE(normalized(r.err).find("ERROR:nicflash_backup.cpp:N:" + why + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(contents_digest(f.m), before);
        EXPECT_TRUE(f.m.eeprom() == f.v6_card);
        EXPECT_EQ(names_in(dir), names);
    }
}

// Directories that keep the rules: this user's (root's) with mode 0755 or 0700, and the one nicflash
// makes itself, which no umask makes writable by others. Backups go in and come back out.
TEST(NicflashBackupDir, GoodDirectoriesAreUsed) {
    struct Case {
        const char *name;
        mode_t mode;   // of a directory made by the test; 0: made by nicflash
        mode_t umask_; // the runs' umask
        mode_t want;   // the directory's mode afterwards
    } cases[] = {
        {"own directory 0755", 0755, 022, 0755},       {"own directory 0700", 0700, 022, 0700},
        {"made by nicflash, umask 0", 0, 0, 0755},     {"made by nicflash, umask 022", 0, 022, 0755},
        {"made by nicflash, umask 077", 0, 077, 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string dir = f.m.file("bk");
        if (c.mode) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        }
        mode_t old = umask(c.umask_);
        RunResult b = nicflash(f.m, {"--backup", dir});
        umask(old);
        EXPECT_EQ(b.status, 0) << b.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        std::string file = dir + "/" + kCard + ".eeprom";
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        // The backup holds v6; the good directory's v5 goes back on, and then this one's v6.
        RunResult r = nicflash(f.m, {"--restore", f.good});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(f.m.eeprom() == f.saved);
        r = nicflash(f.m, {"--restore", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(f.m.eeprom() == f.v6_card);
    }
}

// Files in a good directory: another user's backup, or a link in place of one, is never read, whoever's
// card it names, and never replaced by a new backup. Among several backups, another user's one that
// carries the card's identity is left out of the choice.
TEST(NicflashBackupDir, FileRulesRefuseAnotherUsersFileAndLinks) {
    struct Case {
        const char *name;
        std::function<void(const Fixture &, const std::string &file)> spoil;
        std::string why;         // why the file is not read
        std::string earlier_why; // why a new backup does not replace it
    } cases[] = {
        {"another user's file",
         [](const Fixture &, const std::string &file) {
             ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
         },
         "owned by uid 65534, not by this program's user (uid 0)",
         "owned by uid 65534, not by this program's user (uid 0)"},
        {"link to a good backup elsewhere",
         [](const Fixture &f, const std::string &file) {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(f.good + "/" + kCard + ".eeprom", file);
         },
         "a symbolic link: not read", "a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string dir = f.m.file("bk"), file = dir + "/" + kCard + ".eeprom";
        f.copy_good(dir);
        c.spoil(f, file);
        std::vector<std::string> names = names_in(dir);
        std::string target = read_file(f.good + "/" + kCard + ".eeprom");
        std::string before = contents_digest(f.m);
        for (auto extra : {std::vector<std::string>{}, {"--force"}, {"--dry-run"}}) {
            std::vector<std::string> args = {"--restore", dir};
            args.insert(args.end(), extra.begin(), extra.end());
            RunResult r = nicflash(f.m, args);
            EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                      "nicflash: skipping " + file + ": " + c.why + "\n");
            EXPECT_NE(r.err.find(kNoBackup + dir), std::string::npos) << r.err;
            EXPECT_EQ(r.status, 1);
            args = {"--restore", file};
            args.insert(args.end(), extra.begin(), extra.end());
            r = nicflash(f.m, args);
            EXPECT_EQ(normalized(r.err), "ERROR:nicflash_backup.cpp:N:" + file + ": " + c.why + "\n\n");
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_EQ(contents_digest(f.m), before);
        // A backup into the directory leaves the file as it is and takes none.
        const std::string refused =
            "the earlier backup " + file + " is " + c.earlier_why + ": refused, no backup taken";
        RunResult r = nicflash(f.m, {"--backup", dir});
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
        r = nicflash(f.m, {"--backup", dir, f.v5});
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Backup failed: no card was programmed\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(f.m.eeprom() == f.v6_card);
        EXPECT_EQ(names_in(dir), names);
        EXPECT_EQ(read_file(f.good + "/" + kCard + ".eeprom"), target);
    }
}

// Another user's backup of this very card (taken while it held 6.6.6), planted beside the card's own
// backup: it is skipped, so the card's own backup is the only candidate and goes back on.
TEST(NicflashBackupDir, PlantedBackupAmongSeveralIsLeftOutOfTheChoice) {
    Fixture f;
    std::string dir = f.m.file("bk"), other = f.m.file("other");
    f.copy_good(dir);
    ASSERT_EQ(nicflash(f.m, {"--backup", other}).status, 0); // the card holds 6.6.6 now
    std::string planted = dir + "/spare.eeprom";
    std::filesystem::copy_file(other + "/" + kCard + ".eeprom", planted);
    ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);
    RunResult r = nicflash(f.m, {"--restore", dir});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "nicflash: skipping " + planted + ": owned by uid 65534, not by this program's user (uid 0)\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(f.m.eeprom() == f.saved);
    // Owned by this user, the same file makes the choice ambiguous: the card is refused.
    ASSERT_EQ(chown(planted.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(nicflash(f.m, {f.v6}).status, 0);
    r = nicflash(f.m, {"--restore", dir});
    EXPECT_NE(r.err.find("could each be the one of " + kCard), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(f.m.eeprom() == f.v6_card);
}

// The check itself, for a user other than root: the directory may be root's or the user's, never a third
// user's, never writable by group or others, never a link; the reason names the rule.
TEST(BackupDirCheck, OwnerModeAndLinks) {
    TempDir t;
    struct Case {
        const char *name;
        uid_t uid;
        mode_t mode;
        bool link;
        unsigned owner;  // the program's user
        std::string why; // empty: opened
        const char *slashes = "";
    } cases[] = {
        {"root's, for root", 0, 0755, false, 0, ""},
        {"root's, for another user", 0, 0755, false, kNobody, ""},
        {"the user's own", kNobody, 0700, false, kNobody, ""},
        {"a third user's", 1234, 0755, false, kNobody,
         "is owned by uid 1234, not by root or this program's user (uid 65534): refused"},
        {"the user's, for root", kNobody, 0755, false, 0, "is owned by uid 65534, not by root: refused"},
        {"group-writable", 0, 0770, false, 0, "is writable by group or others (mode 0770): refused"},
        {"writable by others", kNobody, 0703, false, kNobody,
         "is writable by group or others (mode 0703): refused"},
        {"a link to a good one", 0, 0755, true, 0, "is a symbolic link: refused"},
        // A name that ends in a slash resolves a link in its last component: still refused.
        {"a link to a good one, named with a slash", 0, 0755, true, 0, "is a symbolic link: refused", "/"},
        {"a link to a good one, named with slashes", 0, 0755, true, 0, "is a symbolic link: refused", "//"},
        {"root's, named with a slash", 0, 0755, false, 0, "", "/"},
        {"group-writable, named with a slash", 0, 0770, false, 0,
         "is writable by group or others (mode 0770): refused", "/"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string real = t.file("d" + std::to_string(i)), dir = real;
        i++;
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(chown(real.c_str(), c.uid, c.uid), 0);
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        if (c.link) {
            dir = real + ".link";
            ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
        }
        dir += c.slashes;
        std::string why;
        int fd = kiv_owned_dir_open(dir.c_str(), "backup directory", c.owner, &why);
        if (fd >= 0) close(fd);
        if (c.why.empty()) {
            EXPECT_GE(fd, 0) << why;
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(why, "the backup directory " + dir + " " + c.why);
        }
    }
    std::string why;
    EXPECT_LT(kiv_owned_dir_open(t.file("missing").c_str(), "backup directory", 0, &why), 0);
    EXPECT_EQ(why, "cannot open the backup directory " + t.file("missing") + ": No such file or directory");
}

} // namespace
