/*
 * Lists the names of the ODBC drivers registered with the driver manager, through an environment
 * handle that lives only for the call.
 */
#include "data/odbc_drivers.h"

#include <sql.h>
#include <sqlext.h>

namespace host {

std::vector<std::string> installed_odbc_drivers() {
    std::vector<std::string> out;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
    // The driver manager wants the ODBC version set before the environment is used for anything
    // else, SQLDrivers included.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLCHAR name[512], attributes[2048];
    SQLSMALLINT name_length = 0, attributes_length = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
        const SQLRETURN rc = SQLDrivers(env, direction, name, sizeof name, &name_length, attributes,
                                        sizeof attributes, &attributes_length);
        // The end of the list and an error both stop here, and names already gathered are kept.
        if (!SQL_SUCCEEDED(rc)) break;
        out.emplace_back(reinterpret_cast<const char*>(name));
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return out;
}

}  // namespace host
