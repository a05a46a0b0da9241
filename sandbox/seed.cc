/*
 * Queues outgoing records for a merchant, either generated or read from an XML document. Both ways
 * end in one add_outgoing call, which is given a count and a callback that supplies the records.
 * Generated records are built inside that callback from the id it receives, drawing on a pool
 * loaded beforehand. XML records are all checked and collected first, so a bad document throws
 * before the store is touched.
 */
#include "seed.h"

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "service.h"
#include "xml.h"

namespace sandbox {

namespace {

std::string numbered(std::string_view prefix, std::int64_t n, int width) {
    char digits[32];
    // The width is a minimum: with prefix "SO" and width 6, 42 gives SO000042 and 1234567 gives
    // SO1234567, uncut.
    std::snprintf(digits, sizeof digits, "%0*lld", width, static_cast<long long>(n));
    return std::string(prefix) + digits;
}

std::string money(std::int64_t cents) {
    char buf[48];
    // 1205 cents gives 12.05. Cents must not be negative, because the remainder would carry a sign
    // of its own.
    std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return buf;
}

// What the generator draws from: uploaded data where there is some, else made-up codes.
struct Pool {
    std::vector<std::string> customers;
    std::vector<std::string> items;
    std::vector<std::vector<std::string>> bills;  // custid, billno, amt
};

Pool load_pool(Store& store, std::string_view merchant) {
    using namespace std::string_view_literals;
    static constexpr std::array kCust{"custid"sv};
    static constexpr std::array kItem{"icode"sv};
    // make_payment reads these columns by position as b[0], b[1] and b[2], so the order here and
    // there must change together.
    static constexpr std::array kBill{"custid"sv, "billno"sv, "amt"sv};
    Pool pool;
    for (auto& row : store.uploaded_rows("customers", kCust, merchant))
        pool.customers.push_back(row[0]);
    for (auto& row : store.uploaded_rows("stock", kItem, merchant)) pool.items.push_back(row[0]);
    pool.bills = store.uploaded_rows("bills", kBill, merchant);
    return pool;
}

template <class T>
const T& pick(const std::vector<T>& from, std::mt19937& rng) {
    // The list must not be empty: size() - 1 would wrap round to a huge bound. Callers test for
    // that first or pass a fixed list.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

OutRecord make_order(std::int64_t id, const Pool& pool, const std::string& date) {
    // Seeding from the id alone makes a record repeatable, whatever was generated before it. The
    // cast keeps the low 32 bits: id 1 seeds 2654435778, id 2 seeds 1013904243.
    std::mt19937 rng(static_cast<std::uint32_t>(id * 2654435761u + 17));
    std::uniform_int_distribution<int> cust(1, 20), item(1, 50), qty(1, 12);
    std::uniform_int_distribution<std::int64_t> rate(500, 50000);
    // Quantity and rate are drawn once because AMT must agree with both: 3 at 1250 cents gives
    // RATE 12.50 and AMT 37.50. The braced list below is evaluated left to right, so reordering
    // these draws or those fields changes the generated data.
    const int q = qty(rng);
    const std::int64_t r = rate(rng);
    return {
        {"ORDERNO", numbered("SO", id, 6)},
        {"DATE", date},
        {"CUSTID",
         pool.customers.empty() ? numbered("C", cust(rng), 3) : pick(pool.customers, rng)},
        {"ITEM", pool.items.empty() ? numbered("ITEM", item(rng), 3) : pick(pool.items, rng)},
        {"QTY", std::to_string(q)},
        {"RATE", money(r)},
        {"AMT", money(r * q)},
    };
}

OutRecord make_payment(std::int64_t id, const Pool& pool, const std::string& date) {
    static const std::vector<std::string> kModes{"CASH", "CHEQUE", "CARD", "BANK"};
    std::mt19937 rng(static_cast<std::uint32_t>(id * 2246822519u + 29));
    std::uniform_int_distribution<int> cust(1, 20), bill(1, 500);
    std::uniform_int_distribution<std::int64_t> amount(1000, 500000);
    std::string custid, billno, amt;
    if (!pool.bills.empty()) {
        // One uploaded bill supplies all three values, so the customer, number and amount belong
        // together; the amount stays the uploaded text.
        const std::vector<std::string>& b = pick(pool.bills, rng);
        custid = b[0];
        billno = b[1];
        amt = b[2];
    } else {
        // Without bills, the customer may still be an uploaded one, while the number runs from
        // B00001 to B00500 and the amount from 10.00 to 5000.00.
        custid = pool.customers.empty() ? numbered("C", cust(rng), 3) : pick(pool.customers, rng);
        billno = numbered("B", bill(rng), 5);
        amt = money(amount(rng));
    }
    return {
        {"PAYNO", numbered("PY", id, 6)},
        {"DATE", date},
        {"CUSTID", custid},
        {"BILLNO", billno},
        {"AMT", amt},
        {"MODE", pick(kModes, rng)},
    };
}

}  // namespace

std::size_t seed_generated(Store& store, const DownloadKind& kind, std::string_view merchant,
                           std::string_view company, std::size_t count) {
    const Pool pool = load_pool(store, merchant);
    const std::string now = utc_text(system_now());
    // Cut from the same clock reading that the store receives, so the two cannot disagree around
    // midnight.
    const std::string date = now.substr(0, 10);
    // Any kind other than ORDER gets payments.
    const bool orders = kind.record_element == "ORDER";
    // The callback holds pool, date and orders by reference, so it may run only during this call.
    store.add_outgoing(
        kind, merchant, company, count,
        [&](std::int64_t id) {
            return orders ? make_order(id, pool, date) : make_payment(id, pool, date);
        },
        now);
    return count;
}

std::size_t seed_from_xml(Store& store, const DownloadKind& kind, std::string_view merchant,
                          std::string_view company, std::string_view xml) {
    const XmlParse doc = parse_xml(xml);
    if (!doc.ok) throw SeedError(doc.error);
    std::vector<OutRecord> records;
    for (std::size_t i = 0; i < doc.root.children.size(); ++i) {
        const XmlElement& e = doc.root.children[i];
        // Counts from 1, so the first child is reported as record 1.
        const std::string where = "record " + std::to_string(i + 1) + ": ";
        if (e.name != kind.record_element) {
            throw SeedError(where + "element " + e.name + ", expected " +
                            std::string(kind.record_element));
        }
        OutRecord& r = records.emplace_back();
        for (const XmlElement& v : e.children) {
            // Values are one level deep; only v.text is kept below, so nested elements would
            // otherwise be lost silently.
            if (!v.children.empty()) {
                throw SeedError(where + v.name + " holds elements; a value holds text only");
            }
            // Values keep document order, and a repeated name is kept as a second entry.
            r.push_back({v.name, v.text});
        }
    }
    // A document element without children is no error; it adds nothing.
    if (records.empty()) return 0;
    // The callback ignores the id and hands out records in document order through its own counter.
    // It relies on being called no more than records.size() times, since a further call would read
    // past the end.
    store.add_outgoing(
        kind, merchant, company, records.size(),
        [&, next = std::size_t{0}](std::int64_t) mutable { return records[next++]; },
        utc_text(system_now()));
    return records.size();
}

}  // namespace sandbox
