/*
 * Writes the records of one stored delivery to its outputs and keeps the journal in step with what
 * was written. write_delivery() handles the outputs one after another: it writes, reports to the
 * caller's lists, then marks the output in the journal. Failures are collected as text and thrown
 * together at the end, so one failing output does not keep the next from being tried. The small
 * functions around it build the messages and the output states.
 */
#include "session/delivery.h"

#include <iostream>

#include "common/failure.h"
#include "data/file_output.h"
#include "data/table_writer.h"
#include "journal/names.h"

namespace host {

std::string export_command(const Journal& journal, std::int64_t id, const std::string& output) {
    return export_command(journal.file(), id, output);
}

std::string kept_in(const Journal& journal, std::int64_t id, std::size_t records,
                    const std::string& kind) {
    return "the " + std::to_string(records) + " " + kind +
           " received are kept in the journal (delivery " + std::to_string(id) + " of " +
           journal.file().string() + ")";
}

void write_delivery(Journal& journal, const Delivery& d, const std::vector<Output>& outputs,
                    std::vector<std::string>& written, bool by_export, KindRun* note) {
    const std::int64_t id = d.id;
    const DeliveryLabel label{d.kind, d.id, d.received_at};
    std::string failures;
    for (const Output& o : outputs) {
        // Taken once per turn, which is enough: an output adds at most one failure, since a failed
        // write skips the journal step.
        const std::string sep = failures.empty() ? "" : "; ";
        std::string counts;
        try {
            if (o.type == Output::Type::table) {
                const TableWrite w =
                    write_table(o, d.records, delivery_identity(journal.account(), id));
                // Builds, for example, " (3 inserted, 2 already there, 1 of them with other
                // values, updated: K7)".
                counts = " (" + std::to_string(w.inserted) + " inserted, " +
                         std::to_string(w.already_there) + " already there";
                if (w.other_values) {
                    std::string keys;
                    for (const std::string& k : w.other_value_keys)
                        keys += (keys.empty() ? "" : ", ") + k;
                    counts += ", " + std::to_string(w.other_values) + " of them with other values" +
                              (w.updated ? ", updated" : "") + ": " + keys;
                }
                counts += ")";
                if (note) {
                    // Added, not assigned: several table outputs may report into the same note.
                    note->inserted += w.inserted;
                    note->already_there += w.already_there;
                    note->other_values += w.other_values;
                    note->other_value_keys.insert(note->other_value_keys.end(),
                                                  w.other_value_keys.begin(),
                                                  w.other_value_keys.end());
                }
            } else {
                write_output(o, d.records, std::cout, label);
            }
        } catch (const Failure& f) {
            failures += sep + f.what() + ". Write them out again with: " +
                        export_command(journal, id, o.arguments());
            // The output is neither added to written nor marked in the journal, so it still counts
            // as not written there.
            if (note) note->outputs.push_back({o.describe(), false, id});
            continue;
        }
        // Noted as written before the journal is told, because the records are out even if
        // mark_written() fails.
        if (note) note->outputs.push_back({o.describe(), true, id});
        const std::string where = o.type == Output::Type::file && o.folder
                                      ? delivery_file(o, label).string()
                                      : o.describe();
        written.push_back(where + counts);
        // Written: telling to write them again would put rows into a table twice.
        try {
            // The output is named by describe(), the same text planned() stores as its target;
            // where may differ from it, naming the actual file in a folder.
            journal.mark_written(id, o.describe(), where, by_export);
        } catch (const Failure& f) {
            // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
            failures += sep + "they were written to " + where + ", but " + f.what() +
                        " (the journal does not note it; they need not be written again)";
            // NOLINTEND(performance-inefficient-string-concatenation)
        }
    }
    // Reached as well when every output was written but the journal could not note one. By now
    // written and note are filled, so the caller can still report what succeeded.
    if (!failures.empty())
        throw run_error(kept_in(journal, id, d.records.rows.size(), d.kind) + ", but " + failures);
}

std::vector<OutputState> planned(const std::vector<Output>& outputs) {
    std::vector<OutputState> out;
    for (const Output& o : outputs) {
        OutputState state;
        state.target = o.describe();
        state.arguments = o.arguments();
        out.push_back(std::move(state));
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace host
