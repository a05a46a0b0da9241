// A sync profile: an INI-like file that names the server, the account, the
// database and what to push and pull. Lines are `key = value`, under a
// section; `#` or `;` at the start of a line makes a comment, and so does `;`
// after a blank within a value (the rest of the line is dropped). Paths are
// taken relative to the profile's folder. A password is never kept here: name
// a password file or an environment variable.
//
//     [server]
//     url = https://shop.example/
//     merchant = M100
//     company = ACME
//     user = clerk
//     password-file = shop.password        ; or: password-env = SHOP_PASSWORD
//     cacert = private-ca.pem              ; optional
//     tries = 3                            ; optional: tries of a step that cannot connect
//     retry-wait = 2                       ; optional: seconds before the second try, doubled after
//     connect-timeout = 20                 ; optional: network settings, see session/network.h
//     low-speed-limit = 1024               ;   (low-speed-time, proxy, no-proxy, allow-http)
//     metrics-file = /var/lib/node_exporter/textfile/bridge.prom  ; optional, after every run
//
//     [push]
//     database = shop.db                   ; or odbc:DSN=shop, odbc:Driver={...};Server=...
//     database-password-file = db.password ; optional, for ODBC: or database-password-env = VAR
//     time-zone = UTC                      ; optional: the ODBC session's (default UTC)
//     kinds = customers, stock, prices, bills
//     stock.query = SELECT ... FROM stock  ; optional, per kind: columns matched by name
//     stock.columns = by-position          ; optional: read them by position instead
//     stock.skip-bad-rows = yes            ; optional: send the good rows, list the bad
//     part-size = 32767                    ; optional: at most this many rows per upload call
//     stock.min-rows = 100                 ; optional: fewer rows read send nothing (exit 3)
//
//     [pull]
//     orders = out/orders.csv              ; or a folder: out/ (one file per delivery)
//     orders.format = csv                  ; optional: for a folder (default csv)
//     payments = out/payments.json
//     orders.into = web_orders             ; optional: also insert into this table
//     database = shop.db                   ; optional: for .into (default: [push] database)
//     orders.key = ORDERNO                 ; optional: an order whose key is there is left alone
//     orders.on-change = keep              ; optional, with a key: keep | update a row handed out
//     again (database-password-file, database-password-env, time-zone as in [push], which they
//     default to)
//
//     [journal]
//     folder = /var/lib/shop/journal       ; optional (default
//     ${XDG_STATE_HOME:-~/.local/state}/orlivex)
//     history-days = 400                   ; optional: how long the runs are kept
//     stale-after = 30m                    ; optional: status warns without a success for so long
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/network.h"

namespace host {

// How to reach an ODBC database: its password's source and the session's time zone.
struct DatabaseKeys {
    std::optional<std::filesystem::path> password_file;
    std::optional<std::string> password_env, time_zone;
};

struct Profile {
    std::optional<std::string> url, merchant, company, user, password_env;
    std::optional<std::filesystem::path> password_file, cacert, database;
    std::vector<std::string> push;               // kinds, in the order given
    std::map<std::string, std::string> queries;  // kind -> query
    std::set<std::string> by_position;           // kinds whose columns are read by position
    std::set<std::string> skip_bad_rows;  // kinds that send their good rows, leaving the bad out
    std::map<std::string, std::filesystem::path> pull;   // kind -> output file
    std::map<std::string, std::string> pull_into;        // kind -> table
    std::map<std::string, std::string> pull_format;      // kind -> "csv" | "json"
    std::optional<std::filesystem::path> pull_database;  // for pull_into
    std::vector<std::string> pull_order;                 // kinds, in the order first given
    std::optional<int> tries, part_size;
    std::optional<double> retry_wait;  // seconds
    std::optional<std::filesystem::path> journal_folder;
    NetworkSettings network;
    DatabaseKeys push_database_keys, pull_database_keys;       // pull's unset ones: push's
    std::map<std::string, std::vector<std::string>> pull_key;  // kind -> key columns
    std::map<std::string, std::string> pull_on_change;         // kind -> "keep" | "update"
    std::map<std::string, int> min_rows;                       // push kind -> fewest rows
    std::optional<std::filesystem::path> metrics_file;
    std::optional<int> history_days;
    std::optional<long long> stale_after;  // seconds

    // The keys of the push's or the pull's database.
    DatabaseKeys database_keys(bool pull) const;
};

inline constexpr int kMaxTries = 10;
inline constexpr double kMaxRetryWait = 300;  // seconds
inline constexpr int kMaxPartSize = 32767;    // the server's count is a 16-bit integer

// Seconds from "90", "90s", "30m", "2h", "1d"; nullopt for anything else or 0.
std::optional<long long> duration_seconds(const std::string& text);

// A list as profiles and flags give one: items parted by commas and blanks
// ("customers, stock bills"), empty ones dropped.
std::vector<std::string> split_list(const std::string& value);

// Reads and checks the profile. Throws usage_error naming the file and line
// for a line that is not understood, an unknown section, key or kind, a key
// given twice, or a password.
Profile read_profile(const std::filesystem::path& file);

}  // namespace host
