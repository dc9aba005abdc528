// The machine description's errors name the file and the line.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

TEST(MachineDescription, ErrorsNameTheFileAndLine) {
    struct Case {
        const char *toml;
        const char *message; // after "<dir>/machine.toml:"
    } cases[] = {
        {"[[function]]\naddress = \"00:00.0\"\nvendor = 0x18086\n",
         "3: vendor: 98438 is out of range (0 to 65535)"},
        {"[[function]]\naddress = \"0:0:0\"\n", "2: address: expected \"[dddd:]bb:dd.f\""},
        {"[[function]]\naddress = \"00:00.0\"\n[[function]]\naddress = \"00:00.0\"\n",
         "4: address: 00:00.0 is described twice"},
        {"[[function]]\naddress = \"00:01.0\"\nheader_type = 1\n",
         "1: function 00:01.0: a bridge needs \"secondary_bus\""},
        {"[[function]]\naddress = \"00:00.0\"\ncolour = 3\n", "3: function: unknown key \"colour\""},
        {"[chipset]\nmmconfig_base = 0xE0001000\n",
         "1: chipset: the configuration window must be aligned to 1 MiB and cover at least one bus"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0xFFE, u32 = 1 } ]\n",
         "3: config: register runs past 0xFFF"},
        {"[[memory]]\nbase = 0x1000\nsize = 100\n", "1: memory: base and size must be multiples of 4096"},
        {"[[function]\n", "1: "}, // a TOML syntax error
        // A table header whose name begins with no key (the TOML parser assumes one), outside any value.
        {"[[function]]\naddress = \"00:00.0\"\n[, 1]\n", "3: a table header must begin with a key"},
        {"# [,\n[[function]]\naddress = \"00:00.0\" # [,\n[[ =x]]\n",
         "4: a table header must begin with a key"},
        {"[[function]]\naddress = \"00:00.0\"\n[\nvendor = 1\n", "3: a table header must begin with a key"},
        {"[[function]]\naddress = \"00:00.0\"\n[[ \r\tfunction]]\n",
         "3: a table header must begin with a key"},
        // A '}' where an array is open, where the parser expects a value (it assumes one there).
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0x40, u8 = 1 }, } ]\n",
         "3: '}' where an array is open"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0x40, u8 = 1 },\n# }\n}]\n",
         "5: '}' where an array is open"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [\n[, 1]]\n",
         "4: Error while parsing array: expected value or closing ']', saw comma"}, // inside a value: the
                                                                                    // parser's
        // Outside comment lines (the TOML parser's whitespace test is undefined on some of them), even where
        // a quote before it looks like a string's start to anything but the parser.
        {"  # caf\xc3\xa9\n[[function]]\naddress = \"00:00.0\"\nvendor = \xd0\x87\n",
         "4: a character outside ASCII outside a comment line"},
        {"[[function]]\naddress = \"00:00.0\" # \xc3\xbc\n",
         "2: a character outside ASCII outside a comment line"},
        {"[[function]]\ncapability = [ { at = 0x50, body = [5555\"0\\Uu\xd0\x9f"
         "0] } ]\n",
         "2: a character outside ASCII outside a comment line"},
        // Ranges of physical address space that overlap, and memory beyond the limits.
        {"[[card]]\naddress = \"02:00.0\"\ntype = \"cuv\"\nbar0 = 0xd0000000\n"
         "[[memory]]\nbase = 0xd0800000\n",
         "5: memory [0xd0800000, 0xd0801000) overlaps the BAR0 window of card 02:00.0 [0xd0000000, "
         "0xd1000000)"},
        {"[[memory]]\nbase = 0x10000\nsize = 0x2000\n[[memory]]\nbase = 0x11000\n",
         "4: memory [0x11000, 0x12000) overlaps memory [0x10000, 0x12000)"},
        {"[chipset]\nmmconfig_base = 0xE0000000\n[[memory]]\nbase = 0xEFFFF000\n",
         "3: memory [0xeffff000, 0xf0000000) overlaps the configuration window [0xe0000000, 0xf0000000)"},
        {"[[memory]]\nsize = 0x10001000\n", "2: size: "},
        {"[[memory]]\nbase = 0\nsize = 0x10000000\n[[memory]]\nbase = 0x10000000\nsize = 0x10000000\n"
         "[[memory]]\nbase = 0x20000000\nsize = 0x10000000\n[[memory]]\nbase = 0x30000000\nsize = "
         "0x10000000\n"
         "[[memory]]\nbase = 0x40000000\n",
         "13: memory: all memories together exceed 1024 MiB"},
    };
    for (auto &c : cases) {
        TempDir d;
        write_file(d.file("machine.toml"), c.toml);
        std::string err;
        EXPECT_EQ(kivsim::Machine::load(d.path(), &err), nullptr);
        EXPECT_EQ(err.rfind(d.file("machine.toml:") + c.message, 0), 0u) << err;
    }
}

} // namespace
