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
                             std::map<std::string, std::vector<Output>>& outputs) {
    std::vector<Step> steps;
    steps.reserve(1 + profile.push.size() + profile.pull_order.size());
    Step& first = steps.emplace_back(named("login"));
    run_step(c, first, [&] { login(c, run); });
    const bool logged_in = first.status == Step::Status::ok;

    for (const std::string& name : profile.push) {
        Step& step = steps.emplace_back(named(name));
        step.run.push = true;
        if (!logged_in) {
            step.status = Step::Status::skipped;
            step.note = "not logged in";
            continue;
        }
        Pushed done;
        run_step(c, step, [&] {
            const PushKind& kind = *find_push_kind(name);
            const Table table = load(c, kind, *access, query_for(kind, std::nullopt, &profile));
            step.table = table.rows.size();
            check_min_rows(kind, table, &profile);
            push_kind(c, run, kind, table, !full, part_size, done);
        });
        note_push(step.run, done);
        if (!step.run.read) step.run.read = step.table;
        if (done.planned) {
            step.table = done.table;
            step.sent = done.sent;
            step.counted = done.counted;
            step.unchanged = done.unchanged;
        }
        if (done.parts > 1 && step.status == Step::Status::ok)
            step.note = std::to_string(done.parts) + " parts";
    }
    for (const std::string& name : profile.pull_order) {
        Step& step = steps.emplace_back(named(name));
        if (!logged_in) {
            step.status = Step::Status::skipped;
            step.note = "not logged in";
            continue;
        }
        run_step(c, step, [&] {
            const Pulled got = pull_kind(c, run, *find_pull_kind(name), outputs[name], &step.run);
            step.received = got.records;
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

bool any_failed(const std::vector<Step>& steps) {
    bool failed = false;
    for (const Step& s : steps)
        failed = failed || s.status == Step::Status::failed || s.status == Step::Status::skipped;
    return failed;
}

}  // namespace host
