// The steps of a sync: the login, then each push and each pull the profile
// names, in its order. A step that fails is noted and the run goes on; without
// a login the others are skipped; an interruption ends the run.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "automation/com.h"
#include "common/console.h"
#include "data/output.h"
#include "data/source.h"
#include "journal/runs.h"
#include "session/profile.h"
#include "session/run.h"

namespace host {

struct Step {
    std::string name;
    enum class Status { ok, none, failed, skipped, waiting } status = Status::ok;
    std::optional<std::size_t> table, sent, counted, unchanged, received;
    std::string note;  // the file written, the error
    std::optional<HRESULT> hr;
    std::size_t left_out = 0;  // a push's bad rows, not sent (--skip-bad-rows)
    nlohmann::ordered_json details = nlohmann::ordered_json::object();  // a push's columns, ...
    std::vector<std::string> warnings;  // a pull's, said on the console too
    KindRun run;                        // the kind's part of the run's record (not for the login)
};

std::string status_text(Step::Status s);

// Runs every step; `outputs` holds the outputs of each pulled kind. Every
// push kind is read and checked before the login: one refused is a failed
// step, and nothing of it is sent.
std::vector<Step> sync_steps(Console& c, Run& run, const Profile& profile,
                             const std::optional<DatabaseAccess>& access, int part_size, bool full,
                             bool skip_bad_rows,
                             std::map<std::string, std::vector<Output>>& outputs);

// A step failed or was skipped.
bool any_failed(const std::vector<Step>& steps);
// A step stopped for something that waits (too few rows read).
bool any_waiting(const std::vector<Step>& steps);

}  // namespace host
