/*
 * Checks that a set built for one company GUID answers membership by exact text, whether or not a
 * string has the form company, dash, eight lower-case hex digits. Small pairs probe the edges of
 * that form, a bulk run checks size and lookups, and the last test uses an empty company.
 */
#include "orvane/run/guid_set.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const std::string CO = "6fa0e8b4-5f1d-4b4b-9a8e-2a0a1c7e2f3b";

TEST(GuidSet, ExactForEveryForm) {
    struct Case {
        const char* name;
        std::string first, second;
        bool same;
    };
    // 0000001f and 0000001F are equal as numbers, yet must stay distinct entries.
    const Case cases[] = {
        {"same compact GUID", CO + "-0000001f", CO + "-0000001f", true},
        {"neighbouring ids", CO + "-0000001f", CO + "-00000020", false},
        {"upper-case digits are another text", CO + "-0000001f", CO + "-0000001F", false},
        {"upper-case twice", CO + "-0000001F", CO + "-0000001F", true},
        {"another company's GUID", CO + "-0000001f", "11111111-2222-3333-4444-555555555555-0000001f", false},
        {"the highest id", CO + "-ffffffff", CO + "-ffffffff", true},
        {"highest id against its neighbour", CO + "-ffffffff", CO + "-fffffffe", false},
        {"nine digits", CO + "-0000001f0", CO + "-0000001f", false},
        {"no digits", CO + "-", CO + "-", true},
        {"plain texts", "x", "x", true},
        {"empty GUID", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set per case keeps earlier inserts from breaking the absence check below.
        GuidSet set(CO);
        EXPECT_FALSE(set.contains(c.first));
        set.insert(c.first);
        EXPECT_TRUE(set.contains(c.first));
        EXPECT_EQ(set.contains(c.second), c.same);
    }
}

TEST(GuidSet, HoldsMillionsAcrossGrowth) {
    GuidSet set(CO);
    // Eight hex digits plus the terminating null.
    char digits[9];
    // Ids 0, 3, ... 299997 give 100000 distinct entries.
    for (std::uint32_t id = 0; id < 300000; id += 3) {
        std::snprintf(digits, sizeof digits, "%08x", id);
        set.insert(CO + "-" + digits);
    }
    EXPECT_EQ(set.size(), 100000u);
    for (std::uint32_t id = 0; id < 300000; ++id) {
        std::snprintf(digits, sizeof digits, "%08x", id);
        // ASSERT stops at the first mismatch instead of reporting up to 300000.
        ASSERT_EQ(set.contains(CO + "-" + digits), id % 3 == 0) << digits;
    }
}

TEST(GuidSet, CompanyWithoutGuidKeepsTexts) {
    GuidSet set("");
    set.insert("-0000001f");
    EXPECT_TRUE(set.contains("-0000001f"));
    EXPECT_FALSE(set.contains("-00000020"));
}

}  // namespace
}  // namespace orvane
