// The memory handles' operations table: a row per type, and a handle of a type without copies (the
// management box, which this build has not) aborts when a copy is asked of it, as an unopened one does.
#include <gtest/gtest.h>

#include "kiv.h"

#include <cstring>

namespace {

TEST(LramOps, EveryTypeHasItsRow) {
    for (lram_type t :
         {LRAM_EEPROM, LRAM_PIO, LRAM_RABBIT, LRAM_CFG_PIO, LRAM_FILE, LRAM_IOPORT, LRAM_PCICONF, LRAM_Q9}) {
        SCOPED_TRACE((int)t);
        const lram_ops *ops = lram_ops_of(t);
        ASSERT_NE(ops, nullptr);
        EXPECT_EQ(ops->type, t);
        // Only the management box has no copies.
        EXPECT_EQ(ops->write == nullptr, t == LRAM_RABBIT);
        EXPECT_EQ(ops->read == nullptr, t == LRAM_RABBIT);
    }
    EXPECT_EQ(lram_ops_of((lram_type)0), nullptr);
    EXPECT_EQ(lram_ops_of((lram_type)9), nullptr);
}

TEST(LramOps, ACopyWithoutAPathAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int type : {(int)LRAM_RABBIT, 0}) {
        SCOPED_TRACE(type);
        lram_t h;
        memset(&h, 0, sizeof h);
        h.type = (lram_type)type;
        u8 buf[4] = {};
        kiv_err_t err;
        EXPECT_DEATH(lram_memcpy_write(&h, 0, buf, 4, &err), "");
        EXPECT_DEATH(lram_memcpy_read(&h, buf, 0, 4, &err), "");
        EXPECT_DEATH(lram_memset(&h, 0, 0xFF, 4, &err), "");
        lram_close(&h); // nothing to close
    }
}

} // namespace
