// Which journal file belongs to an account. The URL is compared as RFC 3986
// normalises it (scheme and host in lower case, the default port dropped, an
// empty path as "/", percent-encoding made uniform, "." and ".." segments
// resolved, a user and password dropped), so that one account has one journal
// however its URL is spelt; a journal named under an older spelling is still
// found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace host {

// The URL as RFC 3986 normalises it; a text that is no URL comes back as it is.
std::string normalized_url(const std::string& url);
// Whether two URLs name the same resource once normalised.
bool same_url(const std::string& a, const std::string& b);

// The account of a journal file, read without writing anything; nullopt when
// it is no journal.
std::optional<Account> journal_account(const std::filesystem::path& file);

// The other journals in `folder` of the same merchant and company (another URL,
// an http that became https), other than `journal`.
std::vector<std::filesystem::path> sibling_journals(const std::filesystem::path& folder,
                                                    const Account& account,
                                                    const std::filesystem::path& journal);

}  // namespace host

namespace host {

// What the rows of a delivery carry in a table ("<hash of the account>:<number>"):
// the same for every writing of it, and told apart from another account's.
std::string delivery_identity(const Account& account, std::int64_t delivery);
// The command that writes a delivery out again; the journal named absolute
// and quoted for the shell, so that it can be pasted from any folder.
std::string export_command(const std::filesystem::path& journal, std::int64_t delivery,
                           const std::string& output_arguments);
// The first part of every identity of the account, with its ':'.
std::string identity_prefix(const Account& account);

}  // namespace host
