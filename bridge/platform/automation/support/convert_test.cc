// column_text, join_text and text_to_i2: the values and the runtime errors the
// logic sees. The user's decimal separator is read here on its own (with
// newlocale, as the runtime does) so that the tables hold on any machine.
#include "automation/convert.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "automation/text.h"

namespace {

using automation::Variant;

// Reads the separator without touching the process's global locale. It falls back to a point when
// the locale can't be created or reports an empty separator, so the expected texts can always be
// built.
std::u16string environment_separator() {
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc) return u".";
    // The string from nl_langinfo_l belongs to the locale object, so it is converted into a string
    // of its own before freelocale.
    std::u16string sep = automation::from_utf8(nl_langinfo_l(RADIXCHAR, loc));
    freelocale(loc);
    return sep.empty() ? u"." : sep;
}

// `s` with each "." replaced by the user's decimal separator.
std::u16string localised(std::u16string_view s) {
    // Read once, on the first call; a change of the environment after that doesn't alter the
    // expected texts.
    static const std::u16string sep = environment_separator();
    std::u16string out;
    for (char16_t c : s) {
        // Every point is taken for a decimal point, so pass only texts whose points are all
        // decimal ones. With a comma as separator, "5 0.5" becomes "5 0,5".
        if (c == u'.')
            out += sep;
        else
            out.push_back(c);
    }
    return out;
}

// Keeps the low 16 bits, where the runtime error number sits: 0x800A000D gives 13.
int error_number(const automation::Error& e) { return static_cast<int>(e.hr() & 0xFFFF); }

// The text, or the number of the runtime error it raised.
using Outcome = std::variant<std::u16string, int>;

// Puts the kind of outcome into the string, so a text "13" and an error 13 never compare equal,
// and a failed comparison prints both in readable form.
std::string show(const Outcome& o) {
    if (auto* t = std::get_if<std::u16string>(&o))
        return "text \"" + automation::to_utf8(*t) + "\"";
    return "error " + std::to_string(std::get<int>(o));
}

// Runs the call and folds its return value or its automation::Error into one comparable value.
// Other exceptions, std::bad_alloc among them, are not caught here and reach the test framework.
template <class F>
Outcome outcome(F f) {
    try {
        return Outcome(f());
    } catch (const automation::Error& e) {
        // The number returned below drops the upper half of the HRESULT, so that half is checked
        // here. A mismatch marks the test as failed but still returns an outcome, and the
        // remaining rows run.
        EXPECT_EQ(e.hr() & 0xFFFF0000, static_cast<HRESULT>(0x800A0000))
            << "not a runtime error number";
        return Outcome(error_number(e));
    }
}

// The variant only points at `p`; it neither copies nor frees the target. The storage must outlive
// each use of the variant.
Variant by_reference(VARTYPE vt, void* p) {
    Variant v;
    v.get().vt = VT_BYREF | vt;
    v.get().byref = p;
    return v;
}

Variant single(float f) {
    Variant v;
    v.get().vt = VT_R4;
    v.get().fltVal = f;
    return v;
}

// Covers column_text in three groups: values with a text, by-reference variants read through to
// their target, and values that raise an error instead.
TEST(ColumnText, ValuesAndErrors) {
    Variant null_value = Variant::null();
    Variant inner_text = Variant::from(u"inner");
    // The by-reference row only points at this string, so the test owns it and frees it after the
    // loop.
    BSTR owned = SysAllocString(u"referenced");
    Variant error = Variant::omitted();
    Variant decimal;
    // A decimal is its integer divided by ten to the scale: 12500 with scale 3 is 12.500, and the
    // expected text drops the trailing zeros.
    decimal.get().decVal.scale = 3;
    decimal.get().decVal.Lo64 = 12500;
    // DECIMAL overlays the whole VARIANT and its reserved first word shares storage with vt, so
    // the tag is written after the value.
    decimal.get().vt = VT_DECIMAL;
    // Currency counts ten-thousandths, so 125000 is 12.5. Dates count days from 30 December 1899:
    // 45296 is 5 January 2024, and the fraction 54245/86400 is 15:04:05. The single 1234566.5 is
    // cut to seven digits with the tie going up, unlike the half-to-even rounding of text_to_i2.
    struct {
        const char* name;
        Variant value;
        Outcome want;
    } cases[] = {
        {"text unchanged", Variant::from(u"  Mixed Text \t"), u"  Mixed Text \t"},
        {"empty text", Variant::from(u""), u""},
        {"integer", Variant::from_i4(12345), u"12345"},
        {"negative integer", Variant::from_i2(-7), u"-7"},
        {"zero", Variant::from_i8(0), u"0"},
        {"fraction", Variant::from_r8(2.5), localised(u"2.5")},
        {"whole double", Variant::from_r8(1500.0), u"1500"},
        {"currency", Variant::from_cy(125000), localised(u"12.5")},
        {"currency whole", Variant::from_cy(30000), u"3"},
        {"decimal", std::move(decimal), localised(u"12.5")},
        {"true", Variant::from_bool(true), u"True"},
        {"false", Variant::from_bool(false), u"False"},
        {"date and time", Variant::from_date(45296.0 + (15 * 3600 + 4 * 60 + 5) / 86400.0),
         u"1/5/2024 3:04:05 PM"},
        {"date", Variant::from_date(45296.0), u"1/5/2024"},
        // Uploaded as the platform writes them.
        {"small double plain", Variant::from_r8(0.000056789), localised(u"0.000056789")},
        {"tiny double", Variant::from_r8(5.6789e-12), localised(u"5.6789E-12")},
        {"double of 16 digits", Variant::from_r8(1e15), u"1E+15"},
        {"single at a tie", single(1234566.5f), u"1234567"},
        {"date of the year 100", Variant::from_date(-657434.0), u"1/1/100"},
        {"empty", Variant(), u""},
        {"by reference", by_reference(VT_BSTR, &owned), u"referenced"},
        {"by reference to a variant", by_reference(VT_VARIANT, &inner_text.get()), u"inner"},
        {"Null", Variant::null(), automation::errors::kInvalidUseOfNull},
        {"Null by reference", by_reference(VT_VARIANT, &null_value.get()),
         automation::errors::kInvalidUseOfNull},
        {"error value", std::move(error), automation::errors::kTypeMismatch},
        {"object without value", Variant::from_dispatch(nullptr),
         automation::errors::kTypeMismatch},
        {"date out of range", Variant::from_date(1e9), automation::errors::kOverflow},
        {"NaN", Variant::from_r8(std::numeric_limits<double>::quiet_NaN()),
         automation::errors::kOverflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(outcome([&] { return automation::column_text(c.value.get()); })),
                  show(c.want));
    }
    SysFreeString(owned);
}

// Null on either side adds nothing, but the middle text is kept even so: two Nulls joined with a
// blank give one blank. A non-Null value without a text still raises its error.
TEST(JoinText, NullCountsAsEmpty) {
    const Variant street = Variant::from(u"12 Main St");
    const Variant town = Variant::from(u"Springfield");
    const Variant null = Variant::null();
    Variant error;
    error.get().vt = VT_ERROR;
    // The operands are references. The temporaries in the "numbers" row live as long as the array,
    // because brace initialisation of an aggregate extends them.
    struct {
        const char* name;
        const Variant& left;
        const Variant& right;
        Outcome want;
    } cases[] = {
        {"both", street, town, u"12 Main St Springfield"},
        {"left Null", null, town, u" Springfield"},
        {"right Null", street, null, u"12 Main St "},
        {"both Null", null, null, u" "},
        {"numbers", Variant::from_i4(5), Variant::from_r8(0.5), localised(u"5 0.5")},
        {"a value without text", street, error, automation::errors::kTypeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            show(outcome([&] { return automation::join_text(c.left.get(), u" ", c.right.get()); })),
            show(c.want));
    }
}

TEST(TextToI2, ReplyCounts) {
    // NOLINTNEXTLINE(bugprone-string-constructor): ten million on purpose
    const std::u16string ten_million_digits(10'000'000, u'9');
    struct {
        const char* name;
        std::u16string text;
        // Both alternatives are int, so only the index tells a value from an error; rows must be
        // built with in_place_index and read by index.
        std::variant<int, int> want;  // index 0: the value, index 1: the error number
    } cases[] = {
        {"count", u"42", std::variant<int, int>(std::in_place_index<0>, 42)},
        {"blanks", u"  7\t", std::variant<int, int>(std::in_place_index<0>, 7)},
        {"negative", u"-5", std::variant<int, int>(std::in_place_index<0>, -5)},
        {"half down to even", localised(u"2.5"), std::variant<int, int>(std::in_place_index<0>, 2)},
        {"half up to even", localised(u"3.5"), std::variant<int, int>(std::in_place_index<0>, 4)},
        {"negative half", localised(u"-2.5"), std::variant<int, int>(std::in_place_index<0>, -2)},
        {"max", u"32767", std::variant<int, int>(std::in_place_index<0>, 32767)},
        {"min", u"-32768", std::variant<int, int>(std::in_place_index<0>, -32768)},
        {"min minus a half", localised(u"-32768.5"),
         std::variant<int, int>(std::in_place_index<0>, -32768)},
        {"hex", u"&HFFFF", std::variant<int, int>(std::in_place_index<0>, -1)},
        {"exponent", u"1E4", std::variant<int, int>(std::in_place_index<0>, 10000)},
        {"max+1", u"32768", std::variant<int, int>(std::in_place_index<1>, 6)},
        {"min-1", u"-32769", std::variant<int, int>(std::in_place_index<1>, 6)},
        {"max plus a half", localised(u"32767.5"),
         std::variant<int, int>(std::in_place_index<1>, 6)},
        {"exponent beyond", u"1E5", std::variant<int, int>(std::in_place_index<1>, 6)},
        {"ten million digits", ten_million_digits,
         std::variant<int, int>(std::in_place_index<1>, 6)},
        {"empty", u"", std::variant<int, int>(std::in_place_index<1>, 13)},
        {"blank", u"   ", std::variant<int, int>(std::in_place_index<1>, 13)},
        {"word", u"OK", std::variant<int, int>(std::in_place_index<1>, 13)},
        {"number and word", u"3 rows", std::variant<int, int>(std::in_place_index<1>, 13)},
        // As the platform reads a count: grouped thousands, signs, currency, no-break spaces.
        {"grouped thousands", u"1,000", std::variant<int, int>(std::in_place_index<0>, 1000)},
        {"grouped beyond", u"32,768", std::variant<int, int>(std::in_place_index<1>, 6)},
        {"trailing minus", u"5-", std::variant<int, int>(std::in_place_index<0>, -5)},
        {"parentheses", u"(12)", std::variant<int, int>(std::in_place_index<0>, -12)},
        {"currency", u"$ 11", std::variant<int, int>(std::in_place_index<0>, 11)},
        {"no-break spaces", u"\u00A07\u00A0", std::variant<int, int>(std::in_place_index<0>, 7)},
        {"two numbers", u"1 000", std::variant<int, int>(std::in_place_index<1>, 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const SHORT v = automation::text_to_i2(c.text);
            // Must stop here on a mismatch, since std::get<0> below would throw for a row that
            // wants an error. The message reads index 1 only when the assertion has failed.
            ASSERT_EQ(c.want.index(), 0u)
                << "gave " << v << ", wanted error " << std::get<1>(c.want);
            EXPECT_EQ(v, std::get<0>(c.want));
        } catch (const automation::Error& e) {
            ASSERT_EQ(c.want.index(), 1u) << "raised " << error_number(e);
            // Compares the whole HRESULT, so the right number under a wrong upper half fails too.
            EXPECT_EQ(e.hr(), automation::hresult_from_error_number(std::get<1>(c.want)));
        }
    }
}

// The first installed locale whose decimal separator is a comma, or null.
const char* comma_locale() {
    // Installed names differ between systems, hence several spellings. A name that newlocale
    // refuses is skipped, and one that loads counts only if its separator really is a comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de_DE"}) {
        locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
        if (!loc) continue;
        const bool comma = std::string(nl_langinfo_l(RADIXCHAR, loc)) == ",";
        freelocale(loc);
        if (comma) return name;
    }
    return nullptr;
}

// Runs in a fresh process (the runtime reads the separator once per process),
// reports each mismatch on stderr and exits with their count.
[[noreturn]] void check_comma_locale(const char* name) {
    // LC_ALL overrides LC_NUMERIC and LANG. It has to be set before the first conversion in this
    // process, as the separator is not read again.
    setenv("LC_ALL", name, 1);
    int failures = 0;
    // Records a failure and goes on, so one run reports every mismatch.
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    // True only if the conversion throws exactly this runtime error; a conversion that succeeds
    // counts as false.
    auto raises = [](std::u16string_view text, int number) {
        try {
            automation::text_to_i2(text);
            return false;
        } catch (const automation::Error& e) {
            return e.hr() == automation::hresult_from_error_number(number);
        }
    };
    expect(automation::column_text(Variant::from_r8(2.5).get()) == u"2,5",
           "R8 text uses the comma");
    expect(automation::column_text(Variant::from_cy(125000).get()) == u"12,5",
           "CY text uses the comma");
    expect(automation::column_text(Variant::from_r8(1.5e20).get()) == u"1,5E+20",
           "exponent form uses it");
    expect(automation::column_text(Variant::from_date(45296.5).get()) == u"1/5/2024 12:00:00 PM",
           "dates keep their form");
    expect(automation::text_to_i2(u" 2,5 ") == 2, "comma fraction, half to even");
    expect(automation::text_to_i2(u"3,5") == 4, "comma fraction, half up");
    // With a decimal comma the point is a group separator and is dropped without a check of the
    // group's length, so "2.5" reads as 25.
    expect(automation::text_to_i2(u"2.5") == 25, "a point groups thousands here");
    // Once the decimal comma has been seen, a point is no longer accepted as grouping.
    expect(raises(u"2,5.0", automation::errors::kTypeMismatch), "a point is no decimal separator");
    // 32767,5 rounds to the even 32768, one above the largest SHORT.
    expect(raises(u"32767,5", automation::errors::kOverflow), "overflow after rounding");
    Variant text;
    // Asks for a fixed locale instead of the user's, which must keep the point even though LC_ALL
    // names a comma locale.
    VariantChangeTypeEx(text.put(), &Variant::from_r8(2.5).get(), LOCALE_EN_US, 0, VT_BSTR);
    expect(automation::bstr_view(text.get().bstrVal) == u"2.5", "0x409 keeps the point");
    // _exit runs no exit handlers and flushes no streams, so this is done by hand. The status is
    // the failure count, at most ten here, which fits an exit status.
    std::fflush(stderr);
    _exit(failures);
}

TEST(ColumnText, FollowsTheUserDecimalSeparator) {
    const char* name = comma_locale();
    if (!name) GTEST_SKIP() << "no locale with a decimal comma is installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes, so the child reads afresh
    // The child passes only with exit status 0, that is with no mismatch counted. comma_locale
    // does no conversion, so nothing has read the separator before the child sets LC_ALL.
    EXPECT_EXIT(check_comma_locale(name), testing::ExitedWithCode(0), "");
}

}  // namespace
