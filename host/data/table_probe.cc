#include "data/table_probe.h"

#include "common/failure.h"
#include "data/table_writer.h"

namespace host {

void prove_table_writable(Database& db, const std::string& table) {
    const TableSql sql(db.dialect(), db.quote(), table);
    const std::string where = "cannot write into table " + table + " of " + db.name() + ": ";
    const bool ddl_taken_back = db.dialect() == Dialect::sqlite ||
                                db.dialect() == Dialect::postgresql ||
                                db.dialect() == Dialect::sqlserver;
    std::vector<std::string> columns;
    bool exists = true;
    try {
        columns = db.query(sql.probe()).columns;
    } catch (const Failure&) {
        exists = false;  // missing, or not readable: creating it tells which
    }
    bool has_tool_columns = !exists;
    if (exists) {
        bool delivery = false, position = false;
        for (const std::string& c : columns) {
            delivery = delivery || lower_ascii(c) == kDeliveryColumn;
            position = position || lower_ascii(c) == kPositionColumn;
        }
        has_tool_columns = delivery && position;
    }
    try {
        if (!exists && !ddl_taken_back) db.execute(sql.create_table({}, {}));
        db.begin();
        try {
            if (!exists && ddl_taken_back) db.execute(sql.create_table({}, {}));
            // A table made before the tool's columns gets them with its first delivery:
            // until then its insert is shown by the database's own check only.
            if (has_tool_columns)
                db.execute("INSERT INTO " + sql.quoted(table) + " (" + sql.quoted(kDeliveryColumn) +
                           ", " + sql.quoted(kPositionColumn) + ") VALUES ('bridge-probe', 0)");
        } catch (...) {
            db.rollback();
            throw;
        }
        db.rollback();
    } catch (const Failure& f) {
        throw run_error(where + f.what() + "; nothing was fetched");
    }
}

}  // namespace host
