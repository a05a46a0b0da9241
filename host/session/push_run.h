// The push of one kind: its rows read and checked, the rows to send picked,
// and sent in parts, each part's count checked and its keys confirmed in the
// journal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/console.h"
#include "data/database.h"
#include "data/source.h"
#include "journal/runs.h"
#include "session/kinds.h"
#include "session/profile.h"
#include "session/push_input.h"
#include "session/push_plan.h"
#include "session/run.h"

namespace host {

// The query of a kind: the flag's, else the profile's <kind>.query, else the default.
std::string query_for(const PushKind& kind, const std::optional<std::string>& flag,
                      const Profile* profile);

// How a kind's rows are read: the profile's `KIND.columns = by-position` and
// `KIND.skip-bad-rows = yes`, or the flag --skip-bad-rows.
struct PushChoices {
    bool by_position = false;
    bool skip_bad_rows = false;
};
PushChoices choices_for(const PushKind& kind, const Profile* profile, bool skip_bad_rows);

// Reads the rows of one kind, matches the query's columns to the kind's and
// checks every row; nothing is sent yet. Says what it did: a push by position
// warns; the columns not sent go to -v, and the mapping with the first rows
// as sent to the dry run (`dry`); both and every bad row into `report`. Bad
// rows are also written to a file beside `journal` (when given; a list no
// longer bad is removed), and refused with run_error unless skipped.
PreparedPush load(Console& c, const PushKind& kind, const DatabaseAccess& database,
                  const std::string& query, const PushChoices& choices,
                  const std::optional<std::filesystem::path>& journal, bool dry,
                  nlohmann::ordered_json& report);

struct Pushed {
    bool planned = false;  // the table was read and checked, and the rows to send picked
    std::size_t table = 0, sent = 0, counted = 0, unchanged = 0, parts = 0;
    std::size_t left_out = 0;  // bad rows not sent (--skip-bad-rows)
    std::size_t gone = 0;      // keys confirmed before that the query no longer gives
};

// One kind, from the rows read before the login to the last part
// (`incremental`: only what changed since the server confirmed it; bad rows
// are left out when they were skipped). The rows are read again, and sent in
// parts of at most `part_size` rows, one call each, each part's count checked
// and its keys' hashes kept once confirmed: one part is held at a time. An
// incremental push with nothing to send makes no call; a whole push of an
// empty table sends one empty upload, as the library does. The keys the
// server confirmed before that the query no longer gives are counted in a
// warning, and listed with -v and in `report`. Throws run_error naming the
// part and its rows; `done` holds what was sent until then.
void push_kind(Console& c, Run& run, const PushKind& kind, const DatabaseAccess& database,
               const std::string& query, const PreparedPush& push, bool incremental, int part_size,
               Pushed& done, nlohmann::ordered_json& report);

// "stock: sent 3 rows; the server counted 3 ..." and what a push left out.
std::string push_summary(const PushKind& kind, const Pushed& done, bool incremental);

// Throws Failure(waiting) when the profile's `<kind>.min-rows` asks for more
// rows than the query read (an emptied table, a wrong schema): nothing is sent.
void check_min_rows(const PushKind& kind, std::size_t rows, const Profile* profile);

// The kind's part of a run from what its push did.
void note_push(KindRun& note, const Pushed& done);

}  // namespace host
