/*
 * Turns the command line flags and an optional profile into the values a run works with: the
 * connection, where the password comes from, the retry policy, the journal folder and the network
 * settings. A null profile is allowed throughout and leaves only flags and defaults. resolve also
 * changes the process itself, through apply_network_settings and setenv, so it belongs before the
 * first HTTP request.
 */
#include "session/settings.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>

#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;

fs::path journal_folder_of(const Profile* profile) {
    return profile && profile->journal_folder ? *profile->journal_folder : default_journal_folder();
}

Settings resolve(const ConnectionFlags& flags, const Profile* profile) {
    Settings s;
    // Only presence is tested, so a flag given as an empty string still wins over the profile.
    // from_profile is null when there is no profile at all, hence its two tests.
    auto pick = [&](const std::optional<std::string>& flag,
                    const std::optional<std::string>* from_profile, const char* name) {
        if (flag) return *flag;
        if (from_profile && *from_profile) return **from_profile;
        throw usage_error(std::string("no ") + name + ": give --" + name +
                          (flags.profile ? " or set it in the profile" : " or --profile FILE"));
    };
    s.connection.url = pick(flags.url, profile ? &profile->url : nullptr, "url");
    s.connection.merchant =
        pick(flags.merchant, profile ? &profile->merchant : nullptr, "merchant");
    s.connection.company = pick(flags.company, profile ? &profile->company : nullptr, "company");
    s.connection.user = pick(flags.user, profile ? &profile->user : nullptr, "user");
    s.password.file = flags.password_file ? flags.password_file
                      : profile           ? profile->password_file
                                          : std::nullopt;
    // --password-file shuts out the profile's variable as well as its file; without the flag, a
    // profile that sets both passes both on.
    if (!flags.password_file && profile && profile->password_env)
        s.password.env = *profile->password_env;
    if (profile && profile->tries) s.retry.tries = *profile->tries;
    // Seconds, possibly fractional, become whole milliseconds: 0.25 gives 250, and 0.0004 rounds
    // to 0.
    if (profile && profile->retry_wait)
        s.retry.wait = std::chrono::milliseconds(std::llround(*profile->retry_wait * 1000.0));
    s.journal_folder = journal_folder_of(profile);
    s.network = (profile ? profile->network : NetworkSettings{}).overridden_by(flags.network);
    apply_network_settings(s.network);

    // A private certificate authority for the HTTP service, before its first request.
    // Certificate checks stay on: this only names the authorities to trust.
    const std::optional<fs::path> cacert = flags.cacert ? flags.cacert
                                           : profile    ? profile->cacert
                                                        : std::nullopt;
    if (cacert) {
        std::error_code ec;
        // With the error_code overload a path that cannot be examined counts as no regular file
        // and ends in the same usage error, not in a filesystem exception.
        if (!fs::is_regular_file(*cacert, ec))
            throw usage_error("no such certificate file: " + cacert->string());
        // Absolute, so that a later change of working directory does not alter what it names; the
        // 1 replaces a value already set.
        setenv("SSL_CERT_FILE", fs::absolute(*cacert).c_str(), 1);
    }
    return s;
}

std::optional<Profile> profile_of(const ConnectionFlags& flags) {
    if (!flags.profile) return std::nullopt;
    return read_profile(*flags.profile);
}

Account account_of(const Connection& c) { return Account{c.url, c.merchant, c.company}; }

DatabaseAccess access_of(const fs::path& database, bool from_flag,
                         const std::optional<fs::path>& password_file, const Profile* profile,
                         bool pull) {
    DatabaseAccess a;
    a.name = database.string();
    if (from_flag) check_database_name(a.name, "--database");
    const DatabaseKeys keys = profile ? profile->database_keys(pull) : DatabaseKeys{};
    a.password_file = password_file ? password_file : keys.password_file;
    if (!password_file) a.password_env = keys.password_env;
    if (keys.time_zone) a.time_zone = *keys.time_zone;
    return a;
}

}  // namespace host
