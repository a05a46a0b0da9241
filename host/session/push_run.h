// The push of one kind: its rows read and checked, the rows to send picked,
// and sent in parts, each part's count checked and its keys confirmed in the
// journal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/console.h"
#include "data/database.h"
#include "data/source.h"
#include "journal/runs.h"
#include "session/kinds.h"
#include "session/profile.h"
#include "session/push_plan.h"
#include "session/run.h"

namespace host {

// The query of a kind: the flag's, else the profile's <kind>.query, else the default.
std::string query_for(const PushKind& kind, const std::optional<std::string>& flag,
                      const Profile* profile);

// Reads and checks the rows of one kind; nothing is sent yet.
Table load(Console& c, const PushKind& kind, const DatabaseAccess& database,
           const std::string& query);

struct Pushed {
    bool planned = false;  // the table was read and checked, and the rows to send picked
    std::size_t table = 0, sent = 0, counted = 0, unchanged = 0, parts = 0;
};

// Sends the rows of the plan in parts of at most `part_size` rows, one call
// each, checking each part's count; a confirmed part's hashes are kept. An
// incremental push with nothing to send makes no call; a whole push of an
// empty table sends one empty upload, as the library does. Throws run_error
// naming the part and its rows; `done` holds what was sent until then.
void push_rows(Console& c, Run& run, const PushKind& kind, const Table& table, const PushPlan& plan,
               bool incremental, int part_size, Pushed& done);

// One kind, from the plan to the last part (`incremental`: only what changed
// since the server confirmed it).
void push_kind(Console& c, Run& run, const PushKind& kind, const Table& table, bool incremental,
               int part_size, Pushed& done);

// Throws Failure(waiting) when the profile's `<kind>.min-rows` asks for more
// rows than the query read (an emptied table, a wrong schema): nothing is sent.
void check_min_rows(const PushKind& kind, const Table& table, const Profile* profile);

// The kind's part of a run from what its push did.
void note_push(KindRun& note, const Pushed& done);

}  // namespace host
