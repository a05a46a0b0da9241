/*
 * Carries out a sync as a list of steps, each keeping its own outcome. The pushes are loaded and
 * checked first, then the login is made, then the loaded pushes are sent and the pulls fetched.
 * run_step turns exceptions into step states, and the later phases read those states to decide
 * what to skip. The list has a fixed layout that the code indexes by: the login at 0, push i at 1
 * + i, the pulls after them.
 */
#include "session/sync.h"

#include "common/failure.h"
#include "session/delivery.h"
#include "session/kinds.h"
#include "session/login.h"
#include "session/pull_run.h"
#include "session/push_run.h"

namespace host {

namespace {

Step named(std::string name) {
    Step s;
    s.name = std::move(name);
    return s;
}

// Runs one step: what it throws marks it failed, and the run goes on; an
// interruption ends the run.
template <class Body>
void run_step(Console& c, Step& step, Body&& body) {
    try {
        body();
    } catch (const Failure& f) {
        // This leaves sync_steps too, so after an interruption the caller gets no list of steps.
        if (f.code() == ExitCode::interrupted || f.code() == ExitCode::terminated) throw;
        step.status = f.code() == ExitCode::waiting ? Step::Status::waiting : Step::Status::failed;
        step.note = f.what();
        step.hr = f.hr();
        c.error(step.name + ": " + f.what(), f.hr());
    } catch (const std::exception& e) {
        step.status = Step::Status::failed;
        step.note = e.what();
        c.error(step.name + ": " + e.what());
    }
}

}  // namespace

std::string status_text(Step::Status s) {
    switch (s) {
        case Step::Status::ok:
            return "ok";
        case Step::Status::none:
            return "none";
        case Step::Status::failed:
            return "failed";
        case Step::Status::skipped:
            return "skipped";
        case Step::Status::waiting:
            return "waiting";
    }
    return "";
}

std::vector<Step> sync_steps(Console& c, Run& run, const Profile& profile,
                             const std::optional<DatabaseAccess>& access, int part_size, bool full,
                             bool skip_bad_rows,
                             std::map<std::string, std::vector<Output>>& outputs) {
    std::vector<Step> steps;
    // Room for the full count, for example 1 + 2 + 3 = 6 with two pushes and three pulls, so that
    // no later emplace_back moves steps that references still point to.
    steps.reserve(1 + profile.push.size() + profile.pull_order.size());
    steps.emplace_back(named("login"));

    // Read and checked before the login, so that a query that cannot be sent stops before
    // anything reaches the server.
    std::vector<std::optional<PreparedPush>> prepared(profile.push.size());
    // run.journal is dereferenced only outside a dry run; load gets nullopt otherwise.
    const std::optional<std::filesystem::path> journal =
        run.dry() ? std::nullopt : std::optional<std::filesystem::path>(run.journal->file());
    for (std::size_t i = 0; i < profile.push.size(); ++i) {
        Step& step = steps.emplace_back(named(profile.push[i]));
        step.run.push = true;
        run_step(c, step, [&] {
            // Dereferenced unchecked, as is access below: each name in profile.push must be a
            // known kind, and access must be set when there is a push.
            const PushKind& kind = *find_push_kind(profile.push[i]);
            prepared[i] =
                load(c, kind, *access, query_for(kind, std::nullopt, &profile),
                     choices_for(kind, &profile, skip_bad_rows), journal, run.dry(), step.details);
            // Set before the row check, so that a push refused for its row count still shows how
            // many rows were read.
            step.table = prepared[i]->rows.size();
            check_min_rows(kind, prepared[i]->rows.size(), &profile);
        });
    }

    Step& first = steps.front();
    run_step(c, first, [&] { login(c, run); });
    const bool logged_in = first.status == Step::Status::ok;

    for (std::size_t i = 0; i < profile.push.size(); ++i) {
        Step& step = steps[1 + i];
        // Settled while loading, so nothing is sent. This test comes before the one for the login,
        // so that the step keeps its own error instead of "not logged in".
        if (step.status == Step::Status::failed || step.status == Step::Status::waiting) {
            if (!step.run.read) step.run.read = step.table;
            continue;
        }
        if (!logged_in) {
            step.status = Step::Status::skipped;
            step.note = "not logged in";
            prepared[i].reset();
            continue;
        }
        // Lives outside the body so that whatever push_kind filled in before it threw is still
        // recorded below.
        Pushed done;
        run_step(c, step, [&] {
            const PushKind& kind = *find_push_kind(profile.push[i]);
            push_kind(c, run, kind, *access, query_for(kind, std::nullopt, &profile), *prepared[i],
                      !full, part_size, done, step.details);
        });
        prepared[i].reset();  // its rows are sent: give their memory back before the next kind
        note_push(step.run, done);
        if (!step.run.read) step.run.read = step.table;
        // Without a plan the step keeps the table count from loading, and the other counts stay
        // unset.
        if (done.planned) {
            step.table = done.table;
            step.sent = done.sent;
            step.counted = done.counted;
            step.unchanged = done.unchanged;
        }
        step.left_out = done.left_out;
        std::vector<std::string> notes;
        // The notes are for a push that went well: 3 parts and 2 rows left out read "3 parts, 2
        // bad rows left out". After a failure the note already holds the error.
        if (done.parts > 1 && step.status == Step::Status::ok)
            notes.push_back(std::to_string(done.parts) + " parts");
        if (done.left_out && step.status == Step::Status::ok)
            notes.push_back(std::to_string(done.left_out) + " bad rows left out");
        if (done.gone && step.status == Step::Status::ok)
            notes.push_back(std::to_string(done.gone) + " keys gone from the query");
        for (const std::string& n : notes) step.note += (step.note.empty() ? "" : ", ") + n;
    }
    for (const std::string& name : profile.pull_order) {
        Step& step = steps.emplace_back(named(name));
        if (!logged_in) {
            step.status = Step::Status::skipped;
            step.note = "not logged in";
            continue;
        }
        run_step(c, step, [&] {
            // Indexing creates the entry, so a kind whose pull fails still has one in outputs.
            const Pulled got = pull_kind(c, run, *find_pull_kind(name), outputs[name], &step.run);
            step.received = got.records;
            step.warnings = got.warnings;
            if (got.none) {
                step.status = Step::Status::none;
            } else {
                step.note = "written to " + joined(got.written);
            }
        });
    }
    return steps;
}

bool any_waiting(const std::vector<Step>& steps) {
    for (const Step& s : steps)
        if (s.status == Step::Status::waiting) return true;
    return false;
}

// A skipped step counts as failed, a waiting one does not; that takes any_waiting.
bool any_failed(const std::vector<Step>& steps) {
    bool failed = false;
    for (const Step& s : steps)
        failed = failed || s.status == Step::Status::failed || s.status == Step::Status::skipped;
    return failed;
}

}  // namespace host
