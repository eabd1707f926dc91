#pragma once
// The typed values of stored records as SQL reads them: the view
// field_values(rid, coll, field, pos, text, num), one row per value (each
// element of a list) with the number it stands for, made from the records
// themselves (the table-valued function stored_values(data)) rather than
// kept in a table beside them.
//
// Thread rule: per connection, like the connection.

#include "server/store/sqlite.h"
#include "util/result.h"

namespace ostcli::server::store {

// Registers stored_values and creates the view on db (a temporary view:
// read-only connections get it too).
Status AddStoredValues(Db& db);

}  // namespace ostcli::server::store
