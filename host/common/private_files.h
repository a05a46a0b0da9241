// The tool's own state holds the shop's orders and payments: its folders are
// for their user only (0700) and its files too (0600), whatever the umask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace host {

// Creates `folder` and each missing folder above it, every one it creates
// 0700. Throws run_error naming the folder when one cannot be created.
void make_private_folder(const std::filesystem::path& folder);

// Creates `file` 0600 when it is missing, and takes group and others' rights
// from it (and from the `-wal` and `-shm` files SQLite keeps beside it) when
// it exists. Throws run_error when the file cannot be created.
void make_private_file(const std::filesystem::path& file);

// The folder's mode as "0755" when others than its owner may read or enter
// it; nullopt when it is private or cannot be read.
std::optional<std::string> exposed_folder(const std::filesystem::path& folder);

}  // namespace host
