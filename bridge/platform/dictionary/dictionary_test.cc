/*
 * Pins down how the dictionary treats keys: near matches count as absent, a duplicate throws
 * without effect, and empty or non-ASCII keys are ordinary. Each test builds its own dictionary,
 * so they share no state.
 */
#include "dictionary/dictionary.h"

#include <gtest/gtest.h>

#include "automation/error.h"

namespace {

TEST(Dictionary, KeysCompareExactly) {
    dictionary::Dictionary d;
    d.add(u"Name", u"Name");
    EXPECT_TRUE(d.exists(u"Name"));
    struct Case {
        const char* label;
        std::u16string_view key;
    };
    // Near misses of the stored key: a lookup that folded case, trimmed blanks or matched prefixes
    // would find at least one of them.
    const Case absent[] = {
        {"lower case", u"name"}, {"upper case", u"NAME"}, {"trailing blank", u"Name "},
        {"prefix", u"Nam"},      {"empty", u""},          {"non-ASCII case", u"NAMÉ"},
    };
    for (const Case& c : absent) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(d.exists(c.key));
    }
    // Keys that differ only in case are separate keys.
    d.add(u"name", u"name");
    d.add(u"NAME", u"NAME");
    EXPECT_EQ(d.count(), 3u);
}

TEST(Dictionary, AddingAnExistingKeyRaises457AndChangesNothing) {
    dictionary::Dictionary d;
    d.add(u"#text", u"#text");
    try {
        d.add(u"#text", u"other");
        FAIL() << "no error for a duplicate key";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), automation::hresult_from_error_number(457));
        EXPECT_NE(e.description().find(u"#text"), std::u16string::npos);
    }
    EXPECT_EQ(d.count(), 1u);
    EXPECT_TRUE(d.exists(u"#text"));
}

TEST(Dictionary, EmptyAndNonAsciiKeys) {
    dictionary::Dictionary d;
    EXPECT_FALSE(d.exists(u""));
    d.add(u"", u"");
    EXPECT_TRUE(d.exists(u""));
    d.add(u"Straße", u"x");
    EXPECT_TRUE(d.exists(u"Straße"));
    // Full case folding would turn ß into SS and find this key; exact comparison does not.
    EXPECT_FALSE(d.exists(u"STRASSE"));
    EXPECT_EQ(d.count(), 2u);
}

}  // namespace
