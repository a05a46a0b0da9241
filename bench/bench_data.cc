#include "bench_data.h"

#include <cstdio>
#include <string_view>

namespace bench {

namespace {

// 64-bit linear congruential generator; each value is its top 31 bits.
class Lcg {
  public:
    // The product wraps modulo 2^64, as unsigned arithmetic does. The low bits of such a generator
    // have short periods, so the shift drops them before callers take small remainders.
    unsigned next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state_ >> 33);
    }

  private:
    unsigned long long state_ = 12345;
};

// Appends `text` with &, < and > escaped, each run of plain characters in one append.
void append_escaped(std::string& out, std::string_view text) {
    // `text` must not point into `out`: an append may move that buffer while it is being read.
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p < end; ++p) {
        std::string_view escape;
        switch (*p) {
            case '&':
                escape = "&amp;";
                break;
            case '<':
                escape = "&lt;";
                break;
            case '>':
                escape = "&gt;";
                break;
            default:
                // Continues the for loop, so a plain character only lengthens the pending run.
                continue;
        }
        // For "a & b" this appends "a ", then the escape; the tail " b" follows after the loop.
        // Adjacent special characters give an empty run here.
        out.append(run, static_cast<std::size_t>(p - run));
        out += escape;
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

// Only `text` is escaped; `name` goes in as it is and must already be a valid element name.
void append_element(std::string& out, std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    append_escaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

std::string distinct_names_reply(int orders) {
    std::string out = "<ORDERS>\n";
    out.reserve(static_cast<std::size_t>(orders) * 32 + 32);
    char name[32];
    for (int i = 0; i < orders; ++i) {
        std::snprintf(name, sizeof name, "V%04d", i);
        out += "<ORDER>";
        append_element(out, name, std::string(1, static_cast<char>('a' + i % 26)));
        out += "</ORDER>\n";
    }
    out += "</ORDERS>\n";
    return out;
}

std::string orders_reply(int orders) {
    std::string out;
    out.reserve(static_cast<std::size_t>(orders) * 320 + 64);
    out += "<ORDERS>\n";
    Lcg rng;
    // Runs on across records. With ten fields a record, the multiples of 8 fall on columns 0 and
    // 8, then 6, 4 and 2, and repeat after four records.
    long field = 0;
    char value[64];
    for (int i = 0; i < orders; ++i) {
        out += "<ORDER>";
        for (int j = 0; j < kOrderFields; ++j, ++field) {
            // Drawn for every field, even column 0, which ignores it; skipping a draw would shift
            // all later values.
            const unsigned r = rng.next();
            switch (j) {
                case 0:
                    std::snprintf(value, sizeof value, "SO-%07d", i);
                    break;
                case 1:
                    // The day stops at 28, so it exists in every month: r = 100 gives 2024-05-17.
                    std::snprintf(value, sizeof value, "2024-%02u-%02u", 1 + r % 12, 1 + r % 28);
                    break;
                case 2:
                    std::snprintf(value, sizeof value, "Customer %05u", r % 100000);
                    break;
                case 3:
                    std::snprintf(value, sizeof value, "ITM%06u", r % 1000000);
                    break;
                case 4:
                    std::snprintf(value, sizeof value, "Widget %04u", r % 10000);
                    break;
                case 5:
                    std::snprintf(value, sizeof value, "%u", 1 + r % 500);
                    break;
                case 6:
                    // Both parts come from one draw: r = 1234567 gives 4567.67.
                    std::snprintf(value, sizeof value, "%u.%02u", r % 10000, r % 100);
                    break;
                case 7:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 1000000, r % 97);
                    break;
                case 8:
                    std::snprintf(value, sizeof value, "%u Station Road %u", r % 999, r % 50);
                    break;
                default:
                    std::snprintf(value, sizeof value, "Before %u:00", r % 24);
                    break;
            }
            out += '<';
            out += kOrderFieldNames[j];
            out += '>';
            // Already escaped, because the values here bypass append_escaped; the generated ones
            // hold no markup characters.
            if (field % 8 == 0) out += "Smith &amp; Sons ";
            out += value;
            out += "</";
            out += kOrderFieldNames[j];
            out += '>';
        }
        out += "</ORDER>\n";
    }
    out += "</ORDERS>\n";
    return out;
}

std::vector<StockRow> stock_rows(int rows) {
    // `rows` must not be negative: the cast would make it a huge size and the constructor would
    // throw.
    std::vector<StockRow> out(static_cast<std::size_t>(rows));
    Lcg rng;
    char value[64];
    long n = 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < kStockColumns; ++j, ++n) {
            const unsigned r = rng.next();
            switch (j) {
                case 0:
                    std::snprintf(value, sizeof value, "ITM%06d", i);
                    break;
                case 1:
                    std::snprintf(value, sizeof value, "Widget model %04u", r % 10000);
                    break;
                case 2:
                    std::snprintf(value, sizeof value, "Maker %03u", r % 1000);
                    break;
                case 3:
                    std::snprintf(value, sizeof value, "Blue, size %u, box of %u", r % 50, r % 12);
                    break;
                case 4:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 10000, r % 100);
                    break;
                case 5:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 9000, r % 97);
                    break;
                case 6:
                    std::snprintf(value, sizeof value, "%u", r % 28);
                    break;
                default:
                    std::snprintf(value, sizeof value, "%u", r % 5000);
                    break;
            }
            // The ampersand stays plain, since escaping it here too would escape it twice in the
            // document. With eight columns, n % 8 == 0 is column 0 of each row.
            out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
                (n % 8 == 0) ? std::string("Smith & Sons ") + value : std::string(value);
        }
    }
    return out;
}

void append_stock_document(std::string& out, const std::vector<StockRow>& rows) {
    // The tags are made once: the writer of the floor appends finished pieces only.
    std::string open[kStockColumns + 2], close[kStockColumns + 2];
    const char* names[kStockColumns + 2];
    for (int j = 0; j < kStockColumns; ++j) names[j] = kStockColumnNames[j];
    names[kStockColumns] = "MERCH";
    names[kStockColumns + 1] = "COMP";
    for (int j = 0; j < kStockColumns + 2; ++j) {
        open[j] = std::string("<") + names[j] + ">";
        close[j] = std::string("</") + names[j] + ">";
    }
    const std::string_view trailer[2] = {kMerchant, kCompany};
    out += "<REQUEST>";
    for (const StockRow& row : rows) {
        out += "<STOCK>";
        for (int j = 0; j < kStockColumns + 2; ++j) {
            out += open[j];
            append_escaped(out, j < kStockColumns
                                    ? std::string_view(row[static_cast<std::size_t>(j)])
                                    : trailer[j - kStockColumns]);
            out += close[j];
        }
        out += "</STOCK>";
    }
    out += "</REQUEST>\r\n";  // the serialisation ends the document element with CR LF
}

std::string orders_request() {
    // The leading std::string makes each + a concatenation; the identifiers go in unescaped.
    return std::string("<REQUEST><GETORDERS><MERCH>") + kMerchant + "</MERCH><COMPANY>" + kCompany +
           "</COMPANY></GETORDERS></REQUEST>\r\n";
}

}  // namespace bench
