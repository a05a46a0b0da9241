// The four record layouts. Each table lists the children of one record element
// in the order they are written, with the source of each child's text.
#include "upload/upload.h"

namespace upload {
namespace {

constexpr Child column(std::u16string_view element, SHORT position) {
    return {.element = element, .source = Source::column, .column = position};
}
constexpr Child joined(std::u16string_view element, SHORT first, SHORT second) {
    return {.element = element, .source = Source::joined, .column = first, .column2 = second};
}
constexpr Child constant(std::u16string_view element, std::u16string_view text) {
    return {.element = element, .source = Source::constant, .constant = text};
}
constexpr Child merchant(std::u16string_view element) {
    return {.element = element, .source = Source::merchant};
}
constexpr Child company(std::u16string_view element) {
    return {.element = element, .source = Source::company};
}

// clang-format off
constexpr Child kCustomerChildren[] = {
    column(u"CUSTID", 0),
    column(u"NAME", 1),
    column(u"ADDRESS1", 2),
    joined(u"ADDRESS2", 3, 4),  // column 3, a blank, column 4
    column(u"PHONE", 6),        // column 5 is never read
    column(u"MOB", 7),
    constant(u"EMAIL", u"NA"),
    column(u"VAT", 8),
    constant(u"CST", u"NA"),
    column(u"CREDITLIMIT", 9),
    column(u"ROUTE", 11),       // column 10 is never read
    column(u"PRICELEVEL", 12),
    merchant(u"MERCH"),
    company(u"COMP"),
    constant(u"BAL", u"0"),
};

constexpr Child kStockChildren[] = {
    column(u"ICODE", 0),
    column(u"NAME", 1),
    column(u"MAKE", 2),
    column(u"DESC", 3),
    column(u"MRP", 4),
    column(u"PRICE", 5),
    column(u"TAX", 6),
    column(u"QTY", 7),
    merchant(u"MERCH"),
    company(u"COMP"),
};

constexpr Child kPriceChildren[] = {
    column(u"ITEM", 0),
    column(u"PRICELEVEL", 0),  // the same column as ITEM, read again
    column(u"PRICELEVELAMT", 1),
    column(u"PRICELEVELDSC", 2),
    merchant(u"MERCH"),
    company(u"COMP"),
};

constexpr Child kBillChildren[] = {
    column(u"CUSTID", 0),
    column(u"NAME", 0),  // the same column as CUSTID, read again
    column(u"BILLNO", 1),
    column(u"DATE", 2),
    column(u"AMT", 3),
    merchant(u"MERCH"),
    company(u"COMP"),
};
// clang-format on

// Every record closes with MERCH and COMP, after all the children taken from the
// row; the customer record alone has one more constant after them.
constexpr bool closes_with_trailer(std::span<const Child> children, std::size_t after) {
    const std::size_t n = children.size();
    if (n < 2 + after) return false;
    const Child& m = children[n - 2 - after];
    const Child& c = children[n - 1 - after];
    if (m.element != u"MERCH" || m.source != Source::merchant) return false;
    if (c.element != u"COMP" || c.source != Source::company) return false;
    for (std::size_t i = n - after; i < n; ++i)
        if (children[i].source != Source::constant) return false;
    return true;
}
static_assert(closes_with_trailer(kCustomerChildren, 1));
static_assert(closes_with_trailer(kStockChildren, 0));
static_assert(closes_with_trailer(kPriceChildren, 0));
static_assert(closes_with_trailer(kBillChildren, 0));

}  // namespace

constexpr Layout kCustomers{u"CUSTOMER", kCustomerChildren};
constexpr Layout kStock{u"STOCK", kStockChildren};
constexpr Layout kPrices{u"PRICE", kPriceChildren};
constexpr Layout kBills{u"BILLS", kBillChildren};

}  // namespace upload
