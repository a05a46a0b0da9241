#include "session/outputs.h"

#include "common/failure.h"
#include "session/settings.h"

namespace host {

namespace fs = std::filesystem;

std::vector<Output> outputs_of(const OutputOptions& o, const Profile* profile,
                               const std::string& kind) {
    std::vector<Output> out;
    if (o.out) out.push_back(Output::to_file(*o.out, o.format));
    auto key_of = [&](const std::string& k) {
        std::vector<std::string> key;
        if (o.key) {
            key = split_list(*o.key);
            if (key.empty()) throw usage_error("--key names no column");
        } else if (profile) {
            if (auto it = profile->pull_key.find(k); it != profile->pull_key.end())
                key = it->second;
        }
        return key;
    };
    // orders.on-change = update: a row the key finds with other values takes the record's.
    auto updating = [&](Output out) {
        if (profile)
            if (auto it = profile->pull_on_change.find(kind);
                it != profile->pull_on_change.end() && it->second == "update")
                out.update_changed = !out.key.empty();
        return out;
    };
    if (o.into) {
        std::optional<fs::path> db = o.database;
        if (!db && profile)
            db = profile->pull_database ? profile->pull_database : profile->database;
        if (!db) throw usage_error("--into needs the database: give --database FILE");
        out.push_back(updating(Output::to_table(
            *o.into,
            access_of(*db, o.database.has_value(), o.database_password_file, profile, true),
            key_of(kind))));
    } else if (o.key) {
        throw usage_error("--key is for a table: give --into TABLE");
    }
    if (out.empty() && profile) {
        if (auto it = profile->pull.find(kind); it != profile->pull.end()) {
            std::optional<Format> format;
            if (auto f = profile->pull_format.find(kind); f != profile->pull_format.end())
                format = f->second == "json" ? Format::json : Format::csv;
            out.push_back(Output::to_file(it->second, format));
        }
        if (auto it = profile->pull_into.find(kind); it != profile->pull_into.end()) {
            const auto db = profile->pull_database ? profile->pull_database : profile->database;
            out.push_back(updating(Output::to_table(
                it->second, access_of(*db, false, o.database_password_file, profile, true),
                key_of(kind))));
        }
    }
    return out;
}

}  // namespace host
