// The settings of a run, resolved from the flags and the profile: each flag
// given wins over the profile's setting. Resolving also sets what the library
// reads from this process's environment (network settings, a private
// certificate authority) before it is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "data/source.h"
#include "journal/journal.h"
#include "session/network.h"
#include "session/password.h"
#include "session/profile.h"
#include "session/retry.h"
#include "session/session.h"

namespace host {

// Connection settings from flags; each one given here wins over the profile's.
struct ConnectionFlags {
    std::optional<std::filesystem::path> profile;
    std::optional<std::string> url, merchant, company, user;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::filesystem::path> cacert;
    NetworkSettings network;
    std::optional<std::filesystem::path> metrics_file;  // written after the run
};

struct DryRun {
    bool enabled = false;
    std::optional<std::filesystem::path> folder;  // default: a new folder under $TMPDIR
};

struct Settings {
    Connection connection;
    PasswordSource password;
    RetryPolicy retry;
    std::filesystem::path journal_folder;
    NetworkSettings network;
};

// The profile's [journal] folder, else the default one.
std::filesystem::path journal_folder_of(const Profile* profile);

// Throws usage_error naming the setting that neither a flag nor the profile gives.
Settings resolve(const ConnectionFlags& flags, const Profile* profile);

// The profile --profile names, read and checked; nullopt without --profile.
std::optional<Profile> profile_of(const ConnectionFlags& flags);

Account account_of(const Connection& c);

// How to reach the push's or the pull's database: a name from a flag is checked
// here (a connection string with a password is refused), one from the profile
// when it was read.
DatabaseAccess access_of(const std::filesystem::path& database, bool from_flag,
                         const std::optional<std::filesystem::path>& password_file,
                         const Profile* profile, bool pull);

}  // namespace host
