/*
 * Compares what the journal says it delivered with what the tables, files and folders hold now,
 * and renders the outcome as text or JSON. verify_outputs takes one output at a time: it gathers
 * the deliveries noted for that output, then passes them to the table check or the file check.
 * Both load the delivered records from the journal, count into one OutputCheck and report
 * differences through a callback that appends to the shared report. Outputs are only read. An
 * output that cannot be read ends the whole call with an exception, so there is no partial report.
 */
#include "report/verify.h"

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "data/file_output.h"
#include "data/table_changes.h"
#include "data/table_writer.h"
#include "journal/names.h"

namespace host {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A path as the file system resolves it, so that two spellings of one file compare equal.
fs::path resolved_path(const fs::path& p) {
    // Neither call throws on a file system error, since both take `ec`. weakly_canonical needs
    // only the leading part of a path to exist, so a file already taken away still resolves.
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
    // A trailing separator leaves the last part empty: "in/" is cut to "in", so a folder compares
    // equal with or without it.
    if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
    return out;
}

// Whether a place the journal noted a delivery written to ("table T of D", a file) is the
// output `o`, however its database or file was spelt then.
bool same_output(const std::string& noted, const Output& o) {
    if (noted == o.describe()) return true;
    // The note is cut after its head and the rest resolved as a path: "table T of ./shop.db"
    // leaves "./shop.db", which matches the full path of the same file. An ODBC database is not
    // resolved as a path, so only the exact text tested above counts for it.
    if (o.type == Output::Type::table) {
        const std::string head = "table " + o.table + " of ";
        if (!noted.starts_with(head) || is_odbc(o.access.name)) return false;
        return resolved_path(noted.substr(head.size())) == resolved_path(o.database);
    }
    if (o.type != Output::Type::file) return false;
    // A folder's note names the file inside it, so the parent directory is what must match.
    if (o.folder) return resolved_path(fs::path(noted).parent_path()) == resolved_path(o.file);
    return resolved_path(noted) == resolved_path(o.file);
}

// The deliveries the journal wrote to `o`, oldest first, and where each went
// (a folder's file; else the output itself).
using Written = std::vector<std::pair<std::int64_t, std::string>>;
Written written_to(const Journal& journal, const Output& o) {
    Written out;
    for (const Journal::Entry& e : journal.list()) {
        for (const std::string& w : e.delivery.written_to)
            if (same_output(w, o)) {
                // The place is kept as it was noted, because the folder check opens that very
                // file. The break lists a delivery once even when two of its notes match, or its
                // records would be counted twice.
                out.emplace_back(e.delivery.id, w);
                break;
            }
    }
    return out;
}

// Notes a difference: the delivery (0: none), the record's position (0: none), what differs.
using Problem = std::function<void(std::int64_t delivery, std::size_t position, std::string what)>;

// Null reads as the empty text here, as it does for the journal's key values below, so the two
// sides of a key comparison agree.
std::string cell_text(const Cell& c) { return cell_as_text(c).value_or(""); }

std::string key_text(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
    return out;
}

// Checks the table `o` against the deliveries the journal wrote to it, counting into `check`.
void verify_table(const Journal& journal, const Output& o, const Written& deliveries,
                  OutputCheck& check, const Problem& problem) {
    const std::unique_ptr<Database> db = open_database(o.access, Purpose::read);
    const TableSql sql(db->dialect(), db->quote(), o.table);
    std::string select =
        "SELECT " + sql.quoted(kDeliveryColumn) + ", " + sql.quoted(kPositionColumn);
    // The key columns follow the delivery and the position, so row[2] onwards holds the key values
    // in the order of o.key.
    for (const std::string& k : o.key) select += ", " + sql.quoted(k);
    Table rows;
    try {
        rows = db->query(select + " FROM " + sql.quoted(o.table));
    } catch (const Failure& f) {
        // A failed query is no error while nothing was delivered: the table may not have been made
        // yet. Once a delivery is noted, the same failure ends the check.
        if (deliveries.empty()) {
            check.note = "no delivery was written to it";
            return;
        }
        throw run_error("cannot read table " + o.table + " of " + db->name() + ": " + f.what());
    }
    // identity -> position -> how many rows; and the keys the table holds.
    std::map<std::string, std::map<long long, std::size_t>> seen;
    std::set<std::vector<std::string>> keys;
    for (const auto& row : rows.rows) {
        if (row[0].type == Cell::Type::null) {
            ++check.foreign;
            continue;
        }
        const std::string position = cell_text(row[1]);
        // A position that is null or not a number stays -1. That lies outside 1 to the record
        // count, so such a row of an expected delivery is reported below instead of being dropped.
        long long p = -1;
        try {
            p = std::stoll(position);
        } catch (const std::exception&) {
        }
        ++seen[cell_text(row[0])][p];
        std::vector<std::string> key;
        for (std::size_t i = 2; i < row.size(); ++i) key.push_back(cell_text(row[i]));
        if (!o.key.empty()) keys.insert(std::move(key));
    }
    const std::string prefix = identity_prefix(journal.account());
    std::set<std::string> expected;
    for (const auto& [id, where] : deliveries) {
        (void)where;
        const std::string identity = delivery_identity(journal.account(), id);
        // Remembered so that the last loop reports only the identities no noted delivery accounts
        // for.
        expected.insert(identity);
        const Delivery d = journal.load(id);
        ++check.deliveries;
        check.records += d.records.rows.size();
        // Where each key column sits in this delivery, whatever the case of its name. If one is
        // absent, the key built from these indexes is shorter than o.key and cannot excuse a
        // missing row.
        std::vector<std::size_t> key_at;
        for (const std::string& k : o.key)
            for (std::size_t c = 0; c < d.records.columns.size(); ++c)
                if (lower_ascii(d.records.columns[c]) == lower_ascii(k)) key_at.push_back(c);
        // Creates an empty entry when the table has no row of this delivery, so each of its
        // records then goes through the tests for a missing one.
        auto& at = seen[identity];
        for (std::size_t r = 0; r < d.records.rows.size(); ++r) {
            const long long p = static_cast<long long>(r) + 1;
            const std::size_t n = at.count(p) ? at[p] : 0;
            if (n == 1) {
                ++check.present;
                continue;
            }
            if (n > 1) {
                problem(id, r + 1, "is in the table " + std::to_string(n) + " times");
                continue;
            }
            // No row stands at this position. The record's key decides whether it was left out on
            // purpose or lost.
            std::vector<std::string> key;
            key.reserve(key_at.size());
            for (std::size_t c : key_at) key.push_back(d.records.rows[r][c].value_or(""));
            if (!key.empty() && key.size() == o.key.size() && keys.count(key)) {
                ++check.left_alone;  // a record of its key was there: left alone, as the key says
                continue;
            }
            problem(id, r + 1,
                    "is missing from the table" +
                        (key.empty() ? std::string() : " (key " + key_text(key) + ")"));
        }
        // The other direction: rows beyond the delivery's records. With 2 records, a row at
        // position 3 is reported, under position 0 because there is no such record to point to.
        for (const auto& [p, n] : at)
            if (p < 1 || p > static_cast<long long>(d.records.rows.size()))
                problem(id, 0,
                        std::to_string(n) + " rows at position " + std::to_string(p) +
                            ", which the delivery (" + std::to_string(d.records.rows.size()) +
                            " records) does not have");
    }
    // What remains are rows whose identity matched no delivery noted for this table. They are
    // reported as one difference for each identity, with the rows of all its positions added up.
    for (const auto& [identity, at] : seen) {
        if (expected.count(identity)) continue;
        std::size_t n = 0;
        for (const auto& [p, c] : at) n += c;
        if (!identity.starts_with(prefix)) {
            problem(0, 0,
                    std::to_string(n) + " rows of delivery " + identity +
                        ", of another account's journal");
            continue;
        }
        // Within this account the identity is the prefix followed by the delivery's number. Text
        // that is not a number leaves the id 0, while the message still shows it as found.
        const std::string number = identity.substr(prefix.size());
        std::int64_t id = 0;
        try {
            id = std::stoll(number);
        } catch (const std::exception&) {
        }
        // Tells two cases apart: a delivery the journal holds but did not note for this table, and
        // a number it does not hold at all.
        bool known = false;
        for (const Journal::Entry& e : journal.list()) known = known || e.delivery.id == id;
        problem(id, 0,
                std::to_string(n) + " rows of delivery " + number +
                    (known ? ", which the journal does not note as written to this table"
                           : ", which the journal does not know"));
    }
}

std::string read_whole(const fs::path& file) {
    // Binary mode hands the line ends to the parser as they stand in the file, on each platform.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw run_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Records parse_json_records(const std::string& text, const fs::path& file) {
    Records out;
    try {
        const Json all = Json::parse(text);
        if (!all.is_array()) throw run_error(file.string() + " holds no JSON array");
        for (const Json& record : all) {
            // Columns are gathered as names first appear. A record starts with one empty value for
            // each column known so far, so a name it lacks stays null.
            std::vector<std::optional<std::string>> row(out.columns.size());
            for (const auto& [name, value] : record.items()) {
                std::size_t at = 0;
                while (at < out.columns.size() && out.columns[at] != name) ++at;
                // A new name widens this row and the earlier ones, which keeps each row as long as
                // the column list. differs indexes rows by column and relies on that.
                if (at == out.columns.size()) {
                    out.columns.push_back(name);
                    row.resize(out.columns.size());
                    for (auto& earlier : out.rows) earlier.resize(out.columns.size());
                }
                // A JSON null stays null, apart from the empty text. Other values are taken as
                // their JSON text, so the number 7 compares equal to a delivered "7".
                if (!value.is_null())
                    row[at] = value.is_string() ? value.get<std::string>() : value.dump();
            }
            out.rows.push_back(std::move(row));
        }
    } catch (const Json::exception& e) {
        throw run_error("cannot read " + file.string() + ": " + e.what());
    }
    return out;
}

// Whether the file's record `row` holds the delivery's record: the same value for each of
// its names.
std::optional<std::string> differs(const Records& file, std::size_t row, const Records& d,
                                   std::size_t r) {
    // Goes by the delivery's columns and returns the name of the first that differs, or nothing
    // when all agree. Columns that only the file has are not compared.
    for (std::size_t c = 0; c < d.columns.size(); ++c) {
        std::size_t at = 0;
        while (at < file.columns.size() && file.columns[at] != d.columns[c]) ++at;
        // A column the file lacks reads as null, so it agrees with a delivered null but differs
        // from a delivered empty text.
        const std::optional<std::string> got =
            at < file.columns.size() ? file.rows[row][at] : std::nullopt;
        if (got != d.rows[r][c]) return d.columns[c];
    }
    return std::nullopt;
}

// Checks the file or folder `o` likewise.
void verify_file(const Journal& journal, const Output& o, const Written& deliveries,
                 OutputCheck& check, const Problem& problem) {
    // Filled in the order of `deliveries`, so index i means the same delivery in both.
    std::vector<Delivery> loaded;
    for (const auto& [id, where] : deliveries) {
        loaded.push_back(journal.load(id));
        ++check.deliveries;
        check.records += loaded.back().records.rows.size();
    }
    if (o.folder) {
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            std::error_code ec;
            if (fs::exists(deliveries[i].second, ec)) {
                const std::string text = read_whole(deliveries[i].second);
                const Records got = o.format == Format::csv
                                        ? parse_csv(text, deliveries[i].second)
                                        : parse_json_records(text, deliveries[i].second);
                const Records& want = loaded[i].records;
                // One difference for the whole delivery, and its records are then skipped: with
                // unequal counts the loop below could read past the file's rows.
                if (got.rows.size() != want.rows.size()) {
                    problem(deliveries[i].first, 0,
                            deliveries[i].second + " holds " + std::to_string(got.rows.size()) +
                                " records of " + std::to_string(want.rows.size()));
                    continue;
                }
                for (std::size_t r = 0; r < want.rows.size(); ++r)
                    if (const auto column = differs(got, r, want, r))
                        problem(deliveries[i].first, r + 1,
                                "differs in " + deliveries[i].second + " (" + *column + ")");
                    else
                        ++check.present;
            } else {
                // The records of a taken file count as present, so a folder whose files were
                // collected still adds up to its record total.
                ++check.taken;
                check.present += loaded[i].records.rows.size();
            }
        }
        if (check.taken)
            check.note = std::to_string(check.taken) + " of its files taken since (which is fine)";
        return;
    }
    std::error_code ec;
    // Either the path is something other than a regular file, or it is gone. Both leave a note and
    // no difference, and `present` stays 0 here, unlike for a folder.
    if (!fs::is_regular_file(o.file, ec)) {
        check.note = fs::exists(o.file, ec) ? "not a file: nothing to compare"
                                            : "the file was taken since (which is fine)";
        return;
    }
    const std::string text = read_whole(o.file);
    const Records got =
        o.format == Format::csv ? parse_csv(text, o.file) : parse_json_records(text, o.file);
    // The file holds the deliveries written since it was last made: the last ones whose
    // records add up to those it holds.
    std::size_t first = loaded.size(), total = 0;
    while (first > 0 && total < got.rows.size()) total += loaded[--first].records.rows.size();
    // The walk back must land exactly on the start of a delivery. With deliveries of 3, 2 and 2
    // records, a file of 2 takes the last one, and a file of 1 overshoots to 2 and is reported.
    // Records are then not compared, as it is unclear which delivery each belongs to.
    if (total != got.rows.size()) {
        problem(0, 0,
                "it holds " + std::to_string(got.rows.size()) +
                    " records, which no run of the last deliveries written to it adds up to" +
                    (loaded.empty()
                         ? std::string(" (the journal wrote none to it)")
                         : " (the last, delivery " + std::to_string(loaded.back().id) + ", holds " +
                               std::to_string(loaded.back().records.rows.size()) + ")"));
        return;
    }
    // `row` runs on through the file while `r` restarts with each delivery: after a delivery of 3
    // records, record 1 of the next is record 4 of the file.
    std::size_t row = 0;
    for (std::size_t i = first; i < loaded.size(); ++i)
        for (std::size_t r = 0; r < loaded[i].records.rows.size(); ++r, ++row)
            if (const auto column = differs(got, row, loaded[i].records, r))
                problem(loaded[i].id, r + 1,
                        "differs in record " + std::to_string(row + 1) + " of the file (" +
                            *column + ")");
            else
                ++check.present;
    if (first > 0)
        check.note = "the deliveries before " + std::to_string(loaded[first].id) +
                     " were in a file taken since";
}

}  // namespace

VerifyReport verify_outputs(const Journal& journal, const std::vector<Output>& outputs) {
    VerifyReport report;
    for (const Output& o : outputs) {
        // Other types of output are passed over and do not appear in the report.
        if (o.type != Output::Type::table && o.type != Output::Type::file) continue;
        OutputCheck check;
        check.output = o.describe();
        // Puts the output's name on each difference, so check.output has to be set before a check
        // runs.
        const auto problem = [&](std::int64_t d, std::size_t p, std::string what) {
            report.problems.push_back({check.output, d, p, std::move(what)});
        };
        const Written deliveries = written_to(journal, o);
        if (o.type == Output::Type::table)
            verify_table(journal, o, deliveries, check, problem);
        else
            verify_file(journal, o, deliveries, check, problem);
        report.outputs.push_back(check);
    }
    return report;
}

std::string verify_text(const VerifyReport& report) {
    std::ostringstream t;
    for (const OutputCheck& c : report.outputs) {
        t << c.output << ": " << c.deliveries << " deliveries, " << c.records << " records; "
          << c.present << " there once";
        if (c.left_alone) t << ", " << c.left_alone << " left alone (their key was there)";
        if (c.foreign) t << ", " << c.foreign << " rows of the shop's own";
        if (!c.note.empty()) t << "; " << c.note;
        t << '\n';
    }
    // A delivery and a position name one record, a delivery alone the whole of it, and neither
    // leaves just the output's name before the text.
    for (const VerifyProblem& p : report.problems) {
        t << "DIFFERENCE " << p.output << ": ";
        if (p.delivery && p.position)
            t << "delivery " << p.delivery << " record " << p.position << " ";
        else if (p.delivery)
            t << "delivery " << p.delivery << ": ";
        t << p.what << '\n';
    }
    // Only differences decide this line. Taken files, records left alone and the shop's own rows
    // do not turn it into a failure.
    t << (report.ok() ? "verified: every delivery is there once"
                      : std::to_string(report.problems.size()) + " differences");
    return t.str();
}

Json verify_json(const VerifyReport& report) {
    Json outputs = Json::array();
    for (const OutputCheck& c : report.outputs)
        outputs.push_back({{"output", c.output},
                           {"deliveries", c.deliveries},
                           {"records", c.records},
                           {"present", c.present},
                           {"left_alone", c.left_alone},
                           {"taken", c.taken},
                           {"foreign_rows", c.foreign},
                           {"note", c.note}});
    // The 0 that stands for "none" inside the program becomes null here, so a reader of the JSON
    // cannot take it for a real delivery or position.
    Json problems = Json::array();
    for (const VerifyProblem& p : report.problems)
        problems.push_back({{"output", p.output},
                            {"delivery", p.delivery ? Json(p.delivery) : Json(nullptr)},
                            {"position", p.position ? Json(p.position) : Json(nullptr)},
                            {"what", p.what}});
    return {{"ok", report.ok()}, {"outputs", outputs}, {"differences", problems}};
}

}  // namespace host
