// The bytes of each reply as they came: a download's, for the message of one
// that failed or did not parse; an upload's, for the reason the server gave.
// The library writes them, as they come, into one unnamed scratch file of the
// run in the journal's folder (its ORLIVEX_HTTP_REPLY_FD, emptied as each send
// begins); keep() copies the last
// reply's bytes into a private file of their own beside the journal. The
// library's diagnostic copy is no source for this: a transfer that failed
// leaves the previous reply in it, and a reply that did not parse empties it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "journal/reply_file.h"

namespace host {

class RawReplies {
  public:
    // Best effort: without a scratch file, nothing is kept and the messages say so.
    explicit RawReplies(const std::filesystem::path& journal);
    RawReplies(const RawReplies&) = delete;
    RawReplies& operator=(const RawReplies&) = delete;

    // How many bytes of the last reply arrived.
    std::size_t size() const;
    // Empties the file, so that a call that fails before it sends anything
    // leaves no earlier reply to be read as its own.
    void clear();
    ReplyOutline outline() const;
    // The value names a record element of the last reply holds more than once.
    RepeatedNames repeated_names(std::string_view record) const;
    // The last reply's bytes in a new private file beside the journal
    // ("<journal>.<kind>-reply-<UTC time>.xml"); nullopt when none arrived or
    // they cannot be written.
    std::optional<std::filesystem::path> keep(std::string_view kind) const;
    // For a message: where the bytes of the last reply are kept, or that none arrived.
    std::string kept_note(std::string_view kind) const;

  private:
    std::filesystem::path journal_;
    int fd_ = -1;
};

// The run's one scratch file (a library descriptor is taken by the file it
// names at its first use, so the number stays that of one file for the run).
RawReplies& raw_replies(const std::filesystem::path& journal);

}  // namespace host
