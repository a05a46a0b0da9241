// A sync profile: an INI-like file that names the server, the account, the
// database and what to push and pull. Lines are `key = value`, under a
// section; `#` or `;` at the start of a line makes a comment. Paths are taken
// relative to the profile's folder. A password is never kept here: name a
// password file or an environment variable.
//
//     [server]
//     url = https://shop.example/
//     merchant = M100
//     company = ACME
//     user = clerk
//     password-file = shop.password        ; or: password-env = SHOP_PASSWORD
//     cacert = private-ca.pem              ; optional
//
//     [push]
//     database = shop.db
//     kinds = customers, stock, prices, bills
//     stock.query = SELECT ... FROM stock  ; optional, per kind
//
//     [pull]
//     orders = out/orders.csv
//     payments = out/payments.json
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Profile {
    std::optional<std::string> url, merchant, company, user, password_env;
    std::optional<std::filesystem::path> password_file, cacert, database;
    std::vector<std::string> push;                      // kinds, in the order given
    std::map<std::string, std::string> queries;         // kind -> query
    std::map<std::string, std::filesystem::path> pull;  // kind -> output file
    std::vector<std::string> pull_order;                // kinds, in the order given
};

// Reads and checks the profile. Throws usage_error naming the file and line
// for a line that is not understood, an unknown section, key or kind, a key
// given twice, or a password.
Profile read_profile(const std::filesystem::path& file);

}  // namespace host
