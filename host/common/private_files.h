// The tool's own state holds the shop's orders and payments: its folders are
// for their user only (0700) and its files too (0600), whatever the umask.
// Another user's folder or file is never used: whoever owns it could read and
// change the state, or plant a link that makes the tool write elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace host {

// Creates `folder` and each missing folder above it, every one it creates
// 0700. Throws run_error naming the folder when one cannot be created, and
// when `folder` belongs to another user (naming that user).
void make_private_folder(const std::filesystem::path& folder);

// Creates `file` 0600 when it is missing, and takes group and others' rights
// from it (and from the `-wal` and `-shm` files SQLite keeps beside it) when
// it exists. None of them is followed through a link. Throws run_error when
// the file cannot be created, or when one of them is a link, no regular file,
// or another user's.
void make_private_file(const std::filesystem::path& file);

// Opens `file` for reading and writing without following a link (creating it
// 0600 when missing), makes it private and returns the descriptor. Throws
// run_error, naming `what` ("the lock file"), when it cannot be opened, or is
// a link, no regular file, or another user's.
int open_private_file(const std::filesystem::path& file, const std::string& what);

// The folder's mode as "0755" when others than its owner may read or enter
// it; nullopt when it is private or cannot be read.
std::optional<std::string> exposed_folder(const std::filesystem::path& folder);

// Takes group and others' rights from the user's own `folder`; returns its
// mode before ("0755") when it had any, nullopt when it was private already.
std::optional<std::string> make_folder_private(const std::filesystem::path& folder);

// "user shop (uid 1001)", or "uid 1001" for a uid with no name.
std::string user_named(unsigned uid);

}  // namespace host
