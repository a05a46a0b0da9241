/*
 * Turns an account into a journal file name and finds the journal it already has. The URL is
 * brought to one spelling and hashed with merchant and company into the name; journal_file tries
 * that name, then the one made from the raw URL, then reads the account kept inside similarly
 * named files. The delivery identities at the end hash the URL as given, so a different spelling
 * yields a different identity.
 */
#include "journal/names.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "automation/ascii.h"
#include "journal/digest.h"

namespace host {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// %xx of an unreserved character decoded, any other with upper-case digits.
std::string normal_percent(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present: a trailing "%4" or a "%zz" is copied as it is.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            // "%7e" gives 7 * 16 + 14 = 126, '~', and is decoded; "%2f" is '/', not unreserved, so
            // it stays escaped as "%2F" and never turns into a path separator.
            const auto c =
                static_cast<unsigned char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            if (unreserved(c)) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 15];
            }
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// RFC 3986 5.2.4: "." and ".." segments removed.
std::string without_dot_segments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            // Drops the last segment already moved to out. For "/a/b/../c", out goes from "/a/b"
            // to "/a" while in becomes "/c", giving "/a/c". An empty out stays empty, so surplus
            // ".." cannot climb above the root.
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Moves one segment with its leading slash; searching from 1 skips that slash, so
            // every pass consumes something.
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// A file-name piece: letters, digits, '-', '_' and '.' kept, anything else '_'.
std::string file_safe(const std::string& s) {
    std::string out;
    // Cut to 40 bytes, so different names can yield the same piece; the hash in the file name
    // tells them apart.
    for (char c : s.substr(0, 40)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += keep ? c : '_';
    }
    return out;
}

fs::path named(const fs::path& folder, const Account& a, const std::string& url) {
    // The newlines keep the fields apart: "ab" with "c" and "a" with "bc" hash differently.
    const std::string id = sha256_hex(url + '\n' + a.merchant + '\n' + a.company).substr(0, 12);
    return folder / (file_safe(a.merchant) + "-" + file_safe(a.company) + "-" + id + ".journal");
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The journals in `folder` whose names start as those of the merchant and company.
std::vector<fs::path> named_for(const fs::path& folder, const Account& a) {
    // A prefix match is only a hint: merchant "a" with company "b" also matches files of company
    // "b-c". Callers therefore compare the account stored in each file.
    const std::string prefix = file_safe(a.merchant) + "-" + file_safe(a.company) + "-";
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && e.path().extension() == ".journal") out.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the choice of the first match repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string normalized_url(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return url;
    const std::string scheme = automation::lower_ascii(std::string_view(url).substr(0, colon));
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return url;
    const std::size_t start = colon + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    std::string rest = url.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority, port;
    const auto close = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" has a port, "[::1]" has none.
    if (port_colon != std::string::npos && (close == std::string::npos || port_colon > close)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    host = automation::lower_ascii(std::string_view(normal_percent(host)));
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    // The path, then the query and fragment as they are (their percent-encoding made uniform).
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    // Percent-decoding comes first so that "%2e%2e" is also treated as "..".
    std::string path = without_dot_segments(normal_percent(rest.substr(0, path_end)));
    if (path.empty()) path = "/";
    return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path +
           normal_percent(rest.substr(path_end));
}

bool same_url(const std::string& a, const std::string& b) {
    return normalized_url(a) == normalized_url(b);
}

fs::path journal_file(const fs::path& folder, const Account& a) {
    fs::path now = named(folder, a, normalized_url(a.url));
    if (is_file(now)) return now;
    // Named before URLs were normalised: by the URL as it was spelt.
    if (fs::path older = named(folder, a, a.url); older != now && is_file(older)) return older;
    // Last resort, for a journal named from yet another spelling of the URL; the stored account
    // decides.
    for (const fs::path& p : named_for(folder, a))
        if (const auto kept = journal_account(p); kept && kept->merchant == a.merchant &&
                                                  kept->company == a.company &&
                                                  same_url(kept->url, a.url))
            return p;
    // Nothing found: this is the path a new journal gets.
    return now;
}

std::optional<Account> journal_account(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> close(db, sqlite3_close);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT url, merchant, company FROM account", -1, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    // Declared after the connection's owner and so destroyed before it; sqlite3_close refuses
    // while a statement is still open.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    auto text = [&](int i) {
        // SQLite returns a null pointer for a NULL column, which a std::string cannot be built
        // from.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        return std::string(p ? p : "");
    };
    return Account{text(0), text(1), text(2)};
}

// Finds the other journals of the same merchant and company, whatever their URL. A file whose
// account cannot be read is left out.
std::vector<fs::path> sibling_journals(const fs::path& folder, const Account& account,
                                       const fs::path& journal) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const fs::path& p : named_for(folder, account)) {
        // Compares the files themselves rather than path text, so another route to the same
        // journal is also skipped.
        if (fs::equivalent(p, journal, ec)) continue;
        const auto kept = journal_account(p);
        if (kept && kept->merchant == account.merchant && kept->company == account.company)
            out.push_back(p);
    }
    return out;
}

}  // namespace host

namespace host {

std::string identity_prefix(const Account& a) {
    return sha256_hex(a.url + "\n" + a.merchant + "\n" + a.company).substr(0, 16) + ":";
}

std::string export_command(const fs::path& journal, std::int64_t delivery,
                           const std::string& output_arguments) {
    std::error_code ec;
    // Made absolute so the printed command works from another directory; if that fails, the path
    // is used as given.
    const fs::path absolute = fs::absolute(journal, ec);
    std::string quoted = "'";
    // A single quote closes the quoted string, adds an escaped quote and reopens it, so "it's"
    // becomes 'it'\''s'. The output arguments are appended as passed, without quoting.
    for (char c : (ec ? journal : absolute).lexically_normal().string())
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "bridge journal export " + std::to_string(delivery) + " --journal " + quoted + "' " +
           output_arguments;
}

std::string delivery_identity(const Account& a, std::int64_t delivery) {
    return identity_prefix(a) + std::to_string(delivery);
}

}  // namespace host
