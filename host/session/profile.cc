#include "session/profile.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "automation/ascii.h"
#include "automation/ini.h"
#include "common/failure.h"
#include "data/source.h"
#include "session/kinds.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The value without a trailing `; comment` (a ';' after a blank starts one).
std::string without_comment(std::string_view value) {
    for (std::size_t i = 1; i < value.size(); ++i)
        if (value[i] == ';' && automation::is_blank(value[i - 1]))
            return std::string(automation::trim_blanks(value.substr(0, i)));
    return std::string(value);
}

int whole_number(const std::string& where, const std::string& key, const std::string& value,
                 int low, int high) {
    std::size_t used = 0;
    long n = 0;
    try {
        n = std::stol(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != value.size() || n < low || n > high)
        throw usage_error(where + "`" + key + "` must be a whole number from " +
                          std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(n);
}

double seconds(const std::string& where, const std::string& key, const std::string& value) {
    std::size_t used = 0;
    double n = -1;
    try {
        n = std::stod(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != value.size() || !(n >= 0 && n <= kMaxRetryWait))
        throw usage_error(where + "`" + key + "` must be a number of seconds from 0 to " +
                          std::to_string(static_cast<int>(kMaxRetryWait)));
    return n;
}

// What is known while a key is read: the profile it fills, where it stands,
// and the kind a pattern's "*" matched.
struct Reading {
    Profile& p;
    fs::path base;      // the profile's folder
    std::string where;  // "FILE:LINE: "
    std::string key;    // as written
    std::string kind;   // "stock" for "stock.query"

    // A path as given, relative to the profile's folder.
    fs::path path(const std::string& v) const {
        return fs::path(v).is_absolute() ? fs::path(v) : (base / v).lexically_normal();
    }
    // A database: a SQLite file, or an ODBC connection string as it stands.
    fs::path database(const std::string& v) const {
        check_database_name(v, where + "`database`");
        return is_odbc(v) ? fs::path(v) : path(v);
    }
    int whole(const std::string& v, int low, int high) const {
        return whole_number(where, key, v, low, high);
    }
    // A network time: above 0, at most a day.
    double network_seconds(const std::string& v) const {
        const auto n = seconds_of(v);
        if (!n)
            throw usage_error(where + "`" + key +
                              "` must be a number of seconds above 0, at most 86400");
        return *n;
    }
    void pulled(const std::string& kind_name) const {
        for (const std::string& k : p.pull_order)
            if (k == kind_name) return;
        p.pull_order.push_back(kind_name);
    }
};

using Set = void (*)(Reading& r, const std::string& value);

// A key of a section and the setting it fills. A "*" in the key stands for
// the name of a kind: a push kind in [push], a pull kind in [pull].
struct Setting {
    std::string_view section, key;
    Set set;
};

const Setting kSettings[] = {
    {"server", "url", [](Reading& r, const std::string& v) { r.p.url = v; }},
    {"server", "merchant", [](Reading& r, const std::string& v) { r.p.merchant = v; }},
    {"server", "company", [](Reading& r, const std::string& v) { r.p.company = v; }},
    {"server", "user", [](Reading& r, const std::string& v) { r.p.user = v; }},
    {"server", "password-file",
     [](Reading& r, const std::string& v) { r.p.password_file = r.path(v); }},
    {"server", "password-env", [](Reading& r, const std::string& v) { r.p.password_env = v; }},
    {"server", "cacert", [](Reading& r, const std::string& v) { r.p.cacert = r.path(v); }},
    {"server", "tries",
     [](Reading& r, const std::string& v) { r.p.tries = r.whole(v, 1, kMaxTries); }},
    {"server", "retry-wait",
     [](Reading& r, const std::string& v) { r.p.retry_wait = seconds(r.where, r.key, v); }},
    {"server", "connect-timeout",
     [](Reading& r, const std::string& v) { r.p.network.connect_timeout = r.network_seconds(v); }},
    {"server", "low-speed-time",
     [](Reading& r, const std::string& v) { r.p.network.low_speed_time = r.network_seconds(v); }},
    {"server", "low-speed-limit",
     [](Reading& r, const std::string& v) {
         r.p.network.low_speed_limit = r.whole(v, 1, 1 << 30);
     }},
    {"server", "proxy", [](Reading& r, const std::string& v) { r.p.network.proxy = v; }},
    {"server", "no-proxy", [](Reading& r, const std::string& v) { r.p.network.no_proxy = v; }},
    {"server", "allow-http",
     [](Reading& r, const std::string& v) {
         if (v != "yes" && v != "no") throw usage_error(r.where + "`allow-http` must be yes or no");
         r.p.network.allow_http = v == "yes";
     }},
    {"server", "metrics-file",
     [](Reading& r, const std::string& v) { r.p.metrics_file = r.path(v); }},
    {"server", "password",
     [](Reading& r, const std::string&) {
         throw usage_error(
             r.where + "a password is not kept in a profile; use password-file or password-env");
     }},

    {"push", "database", [](Reading& r, const std::string& v) { r.p.database = r.database(v); }},
    {"push", "database-password-file",
     [](Reading& r, const std::string& v) { r.p.push_database_keys.password_file = r.path(v); }},
    {"push", "database-password-env",
     [](Reading& r, const std::string& v) { r.p.push_database_keys.password_env = v; }},
    {"push", "time-zone",
     [](Reading& r, const std::string& v) { r.p.push_database_keys.time_zone = v; }},
    {"push", "kinds",
     [](Reading& r, const std::string& v) {
         for (const std::string& kind : split_list(v)) {
             if (!find_push_kind(kind))
                 throw usage_error(r.where + "unknown kind `" + kind + "` (" +
                                   listed(push_kinds()) + ")");
             for (const std::string& k : r.p.push)
                 if (k == kind) throw usage_error(r.where + "`" + kind + "` is named twice");
             r.p.push.push_back(kind);
         }
     }},
    {"push", "part-size",
     [](Reading& r, const std::string& v) { r.p.part_size = r.whole(v, 1, kMaxPartSize); }},
    {"push", "*.query", [](Reading& r, const std::string& v) { r.p.queries[r.kind] = v; }},
    {"push", "*.columns",
     [](Reading& r, const std::string& v) {
         if (v != "by-name" && v != "by-position")
             throw usage_error(r.where + "`" + r.key + "` must be by-name or by-position");
         if (v == "by-position") r.p.by_position.insert(r.kind);
     }},
    {"push", "*.skip-bad-rows",
     [](Reading& r, const std::string& v) {
         if (v != "yes" && v != "no")
             throw usage_error(r.where + "`" + r.key + "` must be yes or no");
         if (v == "yes") r.p.skip_bad_rows.insert(r.kind);
     }},
    {"push", "*.min-rows",
     [](Reading& r, const std::string& v) { r.p.min_rows[r.kind] = r.whole(v, 0, 1 << 30); }},

    {"pull", "*",
     [](Reading& r, const std::string& v) {
         r.p.pull[r.kind] = r.path(v);
         r.pulled(r.kind);
     }},
    {"pull", "*.into",
     [](Reading& r, const std::string& v) {
         r.p.pull_into[r.kind] = v;
         r.pulled(r.kind);
     }},
    {"pull", "*.format",
     [](Reading& r, const std::string& v) {
         if (v != "csv" && v != "json")
             throw usage_error(r.where + "`" + r.key + "` must be csv or json");
         r.p.pull_format[r.kind] = v;
     }},
    {"pull", "*.key",
     [](Reading& r, const std::string& v) { r.p.pull_key[r.kind] = split_list(v); }},
    {"pull", "*.on-change",
     [](Reading& r, const std::string& v) {
         if (v != "keep" && v != "update")
             throw usage_error(r.where + "`" + r.key + "` must be keep or update");
         r.p.pull_on_change[r.kind] = v;
     }},
    {"pull", "database",
     [](Reading& r, const std::string& v) { r.p.pull_database = r.database(v); }},
    {"pull", "database-password-file",
     [](Reading& r, const std::string& v) { r.p.pull_database_keys.password_file = r.path(v); }},
    {"pull", "database-password-env",
     [](Reading& r, const std::string& v) { r.p.pull_database_keys.password_env = v; }},
    {"pull", "time-zone",
     [](Reading& r, const std::string& v) { r.p.pull_database_keys.time_zone = v; }},

    {"journal", "folder", [](Reading& r, const std::string& v) { r.p.journal_folder = r.path(v); }},
    {"journal", "history-days",
     [](Reading& r, const std::string& v) { r.p.history_days = r.whole(v, 1, 100000); }},
    {"journal", "stale-after",
     [](Reading& r, const std::string& v) {
         r.p.stale_after = duration_seconds(v);
         if (!r.p.stale_after)
             throw usage_error(r.where + "`stale-after` must be a time such as 30m, 2h or 1d");
     }},
};

// The sections, in the order messages name them; `lists_keys`: the message
// for an unknown key names the keys the section takes.
struct Section {
    std::string_view name;
    bool lists_keys;
};
constexpr Section kSections[] = {
    {"server", false}, {"push", false}, {"pull", true}, {"journal", false}};

std::vector<std::string> kind_names(std::string_view section) {
    return section == "push" ? names_of(push_kinds()) : names_of(pull_kinds());
}

// The setting `key` of `section` fills; nullptr for none. `kind` gets the
// kind a "*" matched.
const Setting* setting_of(std::string_view section, const std::string& key, std::string& kind) {
    for (const Setting& s : kSettings) {
        if (s.section != section) continue;
        const auto star = s.key.find('*');
        if (star == std::string_view::npos) {
            if (s.key == key) return &s;
            continue;
        }
        const std::string_view suffix = s.key.substr(star + 1);
        if (key.size() <= suffix.size() || !key.ends_with(suffix)) continue;
        const std::string name = key.substr(0, key.size() - suffix.size());
        for (const std::string& k : kind_names(section))
            if (k == name) {
                kind = name;
                return &s;
            }
    }
    return nullptr;
}

// "orders, payments, orders.into, ...": every key the section takes.
std::string keys_of(std::string_view section) {
    std::string out;
    for (const Setting& s : kSettings) {
        if (s.section != section) continue;
        const auto star = s.key.find('*');
        std::vector<std::string> keys{std::string(s.key)};
        if (star != std::string_view::npos) {
            keys.clear();
            for (const std::string& k : kind_names(section))
                keys.push_back(k + std::string(s.key.substr(star + 1)));
        }
        for (const std::string& k : keys) out += (out.empty() ? "" : ", ") + k;
    }
    return out;
}

const Section* section_named(const std::string& name) {
    for (const Section& s : kSections)
        if (s.name == name) return &s;
    return nullptr;
}

std::string section_list() {
    std::string out;
    for (const Section& s : kSections)
        out += (out.empty() ? "[" : ", [") + std::string(s.name) + "]";
    return out;
}

// What the keys cannot check one by one: what the sections need of each other.
void check_whole(const fs::path& file, const Profile& p) {
    if (!p.push.empty() && !p.database)
        throw usage_error(file.string() + ": [push] names kinds but no database");
    if (!p.pull_into.empty() && !p.pull_database && !p.database)
        throw usage_error(file.string() + ": [pull] names a table (.into) but no database");
    for (const auto& [kind, n] : p.min_rows) {
        bool named = false;
        for (const std::string& k : p.push) named = named || k == kind;
        // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
        if (!named)
            throw usage_error(file.string() + ": `" + kind + ".min-rows` is given for `" + kind +
                              "`, which kinds does not name");
        // NOLINTEND(performance-inefficient-string-concatenation)
    }
    for (const auto& [kind, query] : p.queries) {
        bool named = false;
        for (const std::string& k : p.push) named = named || k == kind;
        if (!named)
            throw usage_error(file.string() + ": a query is given for `" + kind +
                              "`, which kinds does not name");
    }
}

}  // namespace

std::optional<long long> duration_seconds(const std::string& text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    const long long scale = unit.empty() || unit == "s" ? 1
                            : unit == "m"               ? 60
                            : unit == "h"               ? 3600
                            : unit == "d"               ? 86400
                                                        : 0;
    if (!scale || n <= 0 || n > 366LL * 86400 / scale) return std::nullopt;
    return n * scale;
}

std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> out;
    std::string item;
    for (char c : value + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

DatabaseKeys Profile::database_keys(bool pull) const {
    if (!pull) return push_database_keys;
    DatabaseKeys k = pull_database_keys;
    if (!k.password_file && !k.password_env) {
        k.password_file = push_database_keys.password_file;
        k.password_env = push_database_keys.password_env;
    }
    if (!k.time_zone) k.time_zone = push_database_keys.time_zone;
    return k;
}

Profile read_profile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw usage_error("cannot read the profile " + file.string());
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw usage_error("cannot read the profile " + file.string());
    Profile p;
    Reading r{p, file.has_parent_path() ? file.parent_path() : fs::path("."), {}, {}, {}};
    const Section* section = nullptr;
    std::set<std::string> seen;
    automation::ini::Lines lines(content);
    for (automation::ini::Line line; lines.next(line);) {
        r.where = file.string() + ":" + std::to_string(line.number) + ": ";
        if (line.kind == automation::ini::Line::blank) continue;
        if (line.kind == automation::ini::Line::unclosed)
            throw usage_error(r.where + "a section line must end with ']'");
        if (line.kind == automation::ini::Line::section) {
            const std::string name(line.name);
            section = section_named(name);
            if (!section)
                throw usage_error(r.where + "unknown section [" + name + "] (use " +
                                  section_list() + ")");
            continue;
        }
        if (line.kind == automation::ini::Line::no_equals)
            throw usage_error(r.where + "expected `key = value`");
        r.key = std::string(line.name);
        const std::string value = without_comment(line.value);
        if (!section) throw usage_error(r.where + "`" + r.key + "` stands before any section");
        if (!seen.insert(std::string(section->name) + "." + r.key).second)
            throw usage_error(r.where + "`" + r.key + "` is given twice");
        if (value.empty()) throw usage_error(r.where + "`" + r.key + "` has no value");
        const Setting* setting = setting_of(section->name, r.key, r.kind);
        if (!setting)
            throw usage_error(r.where + "unknown key `" + r.key + "` in [" +
                              std::string(section->name) + "]" +
                              (section->lists_keys ? " (" + keys_of(section->name) + ")" : ""));
        setting->set(r, value);
    }
    check_whole(file, p);
    return p;
}

}  // namespace host
