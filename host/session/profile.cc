#include "session/profile.h"

#include <fstream>
#include <functional>
#include <set>

#include "common/failure.h"
#include "data/source.h"
#include "session/kinds.h"

namespace host {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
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

// The value without a trailing `; comment` (a ';' after a blank starts one).
std::string without_comment(const std::string& value) {
    for (std::size_t i = 1; i < value.size(); ++i)
        if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return trim(value.substr(0, i));
    return value;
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

// The database keys both [push] and [pull] take; false for another key.
bool database_key(DatabaseKeys& keys, const std::string& key, const std::string& value,
                  const std::function<fs::path(const std::string&)>& path_of) {
    if (key == "database-password-file")
        keys.password_file = path_of(value);
    else if (key == "database-password-env")
        keys.password_env = value;
    else if (key == "time-zone")
        keys.time_zone = value;
    else
        return false;
    return true;
}

}  // namespace

std::optional<long long> duration_seconds(const std::string& text) {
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
    if (!scale || n <= 0 || n > 366LL * 86400 / scale || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    return n * scale;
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
    std::ifstream in(file);
    if (!in) throw usage_error("cannot read the profile " + file.string());
    const fs::path base = file.has_parent_path() ? file.parent_path() : fs::path(".");
    auto path_of = [&](const std::string& v) {
        return fs::path(v).is_absolute() ? fs::path(v) : (base / v).lexically_normal();
    };
    // A database: a SQLite file, or an ODBC connection string as it stands.
    auto database_of = [&](const std::string& where, const std::string& v) {
        check_database_name(v, where + "`database`");
        return is_odbc(v) ? fs::path(v) : path_of(v);
    };

    Profile p;
    std::string section, line;
    std::set<std::string> seen;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = file.string() + ":" + std::to_string(number) + ": ";
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text.front() == '[') {
            if (text.back() != ']') throw usage_error(where + "a section line must end with ']'");
            section = trim(text.substr(1, text.size() - 2));
            if (section != "server" && section != "push" && section != "pull" &&
                section != "journal")
                throw usage_error(where + "unknown section [" + section +
                                  "] (use [server], [push], [pull], [journal])");
            continue;
        }
        const auto eq = text.find('=');
        if (eq == std::string::npos) throw usage_error(where + "expected `key = value`");
        const std::string key = trim(text.substr(0, eq));
        const std::string value = without_comment(trim(text.substr(eq + 1)));
        if (section.empty()) throw usage_error(where + "`" + key + "` stands before any section");
        if (!seen.insert(section + "." + key).second)
            throw usage_error(where + "`" + key + "` is given twice");
        if (value.empty()) throw usage_error(where + "`" + key + "` has no value");

        if (section == "server") {
            if (key == "url")
                p.url = value;
            else if (key == "merchant")
                p.merchant = value;
            else if (key == "company")
                p.company = value;
            else if (key == "user")
                p.user = value;
            else if (key == "password-file")
                p.password_file = path_of(value);
            else if (key == "password-env")
                p.password_env = value;
            else if (key == "cacert")
                p.cacert = path_of(value);
            else if (key == "tries")
                p.tries = whole_number(where, key, value, 1, kMaxTries);
            else if (key == "retry-wait")
                p.retry_wait = seconds(where, key, value);
            else if (key == "connect-timeout" || key == "low-speed-time") {
                const auto n = seconds_of(value);
                if (!n)
                    throw usage_error(where + "`" + key +
                                      "` must be a number of seconds above 0, at most 86400");
                (key == "connect-timeout" ? p.network.connect_timeout : p.network.low_speed_time) =
                    *n;
            } else if (key == "low-speed-limit")
                p.network.low_speed_limit = whole_number(where, key, value, 1, 1 << 30);
            else if (key == "proxy")
                p.network.proxy = value;
            else if (key == "no-proxy")
                p.network.no_proxy = value;
            else if (key == "allow-http") {
                if (value != "yes" && value != "no")
                    throw usage_error(where + "`allow-http` must be yes or no");
                p.network.allow_http = value == "yes";
            } else if (key == "metrics-file")
                p.metrics_file = path_of(value);
            else if (key == "password")
                throw usage_error(
                    where +
                    "a password is not kept in a profile; use password-file or password-env");
            else
                throw usage_error(where + "unknown key `" + key + "` in [server]");
        } else if (section == "push") {
            if (key == "database") {
                p.database = database_of(where, value);
            } else if (database_key(p.push_database_keys, key, value, path_of)) {
            } else if (key == "kinds") {
                for (const std::string& kind : split_list(value)) {
                    if (!find_push_kind(kind))
                        throw usage_error(where + "unknown kind `" + kind +
                                          "` (customers, stock, prices, bills)");
                    for (const std::string& k : p.push)
                        if (k == kind) throw usage_error(where + "`" + kind + "` is named twice");
                    p.push.push_back(kind);
                }
            } else if (key == "part-size") {
                p.part_size = whole_number(where, key, value, 1, kMaxPartSize);
            } else if (key.size() > 9 && key.ends_with(".min-rows") &&
                       find_push_kind(key.substr(0, key.size() - 9))) {
                p.min_rows[key.substr(0, key.size() - 9)] =
                    whole_number(where, key, value, 0, 1 << 30);
            } else if (key.size() > 6 && key.ends_with(".query") &&
                       find_push_kind(key.substr(0, key.size() - 6))) {
                p.queries[key.substr(0, key.size() - 6)] = value;
            } else {
                throw usage_error(where + "unknown key `" + key + "` in [push]");
            }
        } else if (section == "journal") {
            if (key == "folder") {
                p.journal_folder = path_of(value);
            } else if (key == "history-days") {
                p.history_days = whole_number(where, key, value, 1, 100000);
            } else if (key == "stale-after") {
                p.stale_after = duration_seconds(value);
                if (!p.stale_after)
                    throw usage_error(where + "`stale-after` must be a time such as 30m, 2h or 1d");
            } else {
                throw usage_error(where + "unknown key `" + key +
                                  "` in [journal] (folder, history-days, stale-after)");
            }
        } else {
            const bool into = key.ends_with(".into");
            const std::string kind = into ? key.substr(0, key.size() - 5) : key;
            if (key == "database") {
                p.pull_database = database_of(where, value);
                continue;
            }
            if (database_key(p.pull_database_keys, key, value, path_of)) continue;
            if (key.ends_with(".key") && find_pull_kind(key.substr(0, key.size() - 4))) {
                p.pull_key[key.substr(0, key.size() - 4)] = split_list(value);
                continue;
            }
            if (key.ends_with(".on-change") && find_pull_kind(key.substr(0, key.size() - 10))) {
                if (value != "keep" && value != "update")
                    throw usage_error(where + "`" + key + "` must be keep or update");
                p.pull_on_change[key.substr(0, key.size() - 10)] = value;
                continue;
            }
            if (key.ends_with(".format") && find_pull_kind(key.substr(0, key.size() - 7))) {
                if (value != "csv" && value != "json")
                    throw usage_error(where + "`" + key + "` must be csv or json");
                p.pull_format[key.substr(0, key.size() - 7)] = value;
                continue;
            }
            if (!find_pull_kind(kind))
                throw usage_error(where + "unknown key `" + key +
                                  "` in [pull] (orders, payments, orders.into, payments.into, "
                                  "orders.format, payments.format, orders.key, payments.key, orders.on-change, "
                                  "payments.on-change, database, database-password-file, database-password-env, time-zone)");
            if (into)
                p.pull_into[kind] = value;
            else
                p.pull[kind] = path_of(value);
            bool listed = false;
            for (const std::string& k : p.pull_order) listed = listed || k == kind;
            if (!listed) p.pull_order.push_back(kind);
        }
    }
    if (!p.push.empty() && !p.database)
        throw usage_error(file.string() + ": [push] names kinds but no database");
    if (!p.pull_into.empty() && !p.pull_database && !p.database)
        throw usage_error(file.string() + ": [pull] names a table (.into) but no database");
    for (const auto& [kind, n] : p.min_rows) {
        bool named = false;
        for (const std::string& k : p.push) named = named || k == kind;
        if (!named)
            throw usage_error(file.string() + ": `" + kind + ".min-rows` is given for `" + kind +
                              "`, which kinds does not name");
    }
    for (const auto& [kind, query] : p.queries) {
        bool named = false;
        for (const std::string& k : p.push) named = named || k == kind;
        if (!named)
            throw usage_error(file.string() + ": a query is given for `" + kind +
                              "`, which kinds does not name");
    }
    return p;
}

}  // namespace host
