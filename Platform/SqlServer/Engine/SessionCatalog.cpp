// The ODBC catalogue functions (SQLTables, SQLColumns, SQLPrimaryKeys,
// SQLGetTypeInfo) answered from the databases' system tables, with the
// result columns ODBC defines for them.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "Session.h"
#include "EngineSql.h"
#include "SystemTables.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

// Strips trailing blanks only; leading ones stay. ListTables uses it because a type code can be
// stored padded to two characters, so "U " becomes "U" and can be compared with a one-letter code.
std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Describes one varchar column of a catalogue result. DescribeType fills the column first and the
// name and nullability are set after it, so the values passed here win over whatever it leaves.
// The default size of 128 suits identifier columns; callers pass another for remarks, defaults and
// table types.
Wire::Column TextColumn(const char* name, uint32_t size = 128, bool nullable = true) {
    Wire::Column c;
    DescribeType("varchar", size, 0, c);
    c.name = name;
    c.nullable = nullable;
    return c;
}

// The integer counterpart of TextColumn. small chooses smallint over int; size and scale are
// passed as 0 because neither type takes them.
Wire::Column IntColumn(const char* name, bool small, bool nullable = true) {
    Wire::Column c;
    DescribeType(small ? "smallint" : "int", 0, 0, c);
    c.name = name;
    c.nullable = nullable;
    return c;
}

using Wire::IntValue;
using Wire::NullValue;
using Wire::TextValue;

// An ODBC search pattern (% and _, \ escapes) as a LIKE pattern; a null
// or empty argument matches everything.
std::string Pattern(const Wire::CatalogRequest& r, size_t i) {
    // Three cases end as "%": the argument was not sent, it is flagged null, or it is empty.
    // argNull may be shorter than args, and an argument without a flag counts as not null.
    if (i >= r.args.size() || (i < r.argNull.size() && r.argNull[i]) || r.args[i].empty()) return "%";
    return r.args[i];
}

// True for an argument that was sent and is not null, even when it is an empty string. Pattern
// folds null and empty together, so callers that must tell them apart, such as the database
// listing in CatalogTables, ask here.
bool Given(const Wire::CatalogRequest& r, size_t i) {
    return i < r.args.size() && !(i < r.argNull.size() && r.argNull[i]);
}

// One object found by ListTables. type holds the trimmed code, and id is the sysobjects id, by
// which CatalogPrimaryKeys finds the object's indexes.
struct TableRow {
    std::string owner, name, type;
    int32_t id;
};

// The tables, system tables and views of `schema` whose owner matches
// `ownerPattern` and whose name matches `namePattern` (or equals it, when
// `exact`), in the order ODBC lists them.
bool ListTables(sqlite3* db, const std::string& schema, const std::string& ownerPattern,
                const std::string& namePattern, bool exact, std::vector<TableRow>& out) {
    // The schema name is an identifier and cannot be a bound parameter, so it is quoted into the
    // text, while both patterns are bound. Type codes are accepted with and without the padding
    // blank. Sorting by o.type puts S before U before V, which is also the alphabetical order of
    // the names shown to the caller: SYSTEM TABLE, TABLE, VIEW.
    StmtPtr s = PrepareRaw(db, "SELECT u.name, o.name, o.type, o.id FROM " + QuoteIdent(schema) +
                                   ".sysobjects o JOIN " + QuoteIdent(schema) +
                                   ".sysusers u ON u.uid = o.uid WHERE o.type IN ('U ','S ','V ','U','S','V') "
                                   "AND u.name LIKE ?1 ESCAPE '\\' AND " +
                                   (exact ? "o.name = ?2 COLLATE NOCASE" : "o.name LIKE ?2 ESCAPE '\\'") +
                                   " ORDER BY o.type, u.name, o.name");
    // Nothing has been added to out at this point. Rows are appended and out is never cleared, so
    // callers pass an empty vector.
    if (!s) return false;
    sqlite3_bind_text(s.get(), 1, ownerPattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 2, namePattern.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        TableRow t{ColumnText(s.get(), 0), ColumnText(s.get(), 1), Trim(ColumnText(s.get(), 2)),
                   sqlite3_column_int(s.get(), 3)};
        out.push_back(t);
    }
    return true;
}

// Needs the trimmed code: "S " with its blank would fall through to TABLE, as does every code
// other than S and V.
std::string TableTypeText(const std::string& t) {
    return t == "S" ? std::string("SYSTEM TABLE") : t == "V" ? std::string("VIEW") : std::string("TABLE");
}

}  // namespace

// Common entry for the catalogue functions. It finds the handler by name, settles which database
// and schema to read, lets the handler fill one result, and then sets the row count. Each failure
// returns early with a diagnostic and no result, so a handler runs only with an open connection
// and, if it reads a database, with target.schema filled in.
Wire::BatchReply Session::Catalog(const Wire::CatalogRequest& request) {
    using Answer = void (Session::*)(const Wire::CatalogRequest&, const CatalogTarget&, Wire::Result&);
    struct Function {
        const char* name;
        bool inDatabase;  // the catalog argument names the database to look in
        Answer answer;
    };
    // Names are matched exactly, including case. A new function needs a row here and a handler
    // with the Answer signature; inDatabase must be false if its first argument is not a database
    // name.
    static const Function kFunctions[] = {
        {"tables", true, &Session::CatalogTables},
        {"columns", true, &Session::CatalogColumns},
        {"primarykeys", true, &Session::CatalogPrimaryKeys},
        {"typeinfo", false, &Session::CatalogTypeInfo},
    };
    const Function* function = nullptr;
    for (const Function& f : kFunctions)
        if (request.function == f.name) function = &f;
    // An unknown function is treated as one that reads a database, so a bad database name is
    // reported before the unknown function is.
    bool inDatabase = !function || function->inDatabase;

    Wire::BatchReply reply;
    reply.database = m_currentDb;
    if (!m_db) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(4060, "42000", m_openError));
        return reply;
    }
    // The catalog argument names the database; empty means the current one.
    CatalogTarget target;
    target.database = m_currentDb;
    // typeinfo is kept out because its first argument is a type number. "%" also leaves the
    // current database in place, since it is a pattern and not a name; CatalogTables looks at the
    // raw argument again to recognise a request for the list of databases.
    if (inDatabase && Given(request, 0) && !request.args[0].empty() && request.args[0] != "%")
        target.database = request.args[0];
    Wire::Diag err;
    // Schema supplies the name under which the handlers address the database's tables, so this
    // must come before the dispatch. For typeinfo the test stops at inDatabase and target.schema
    // is not set.
    if (inDatabase && !Schema(target.database, target.schema, err)) {
        reply.failed = true;
        reply.diags.push_back(err);
        return reply;
    }
    Catalog::DatabaseEntry entry;
    // Takes over the name as the database entry has it, so TABLE_CAT shows that form and not the
    // caller's. If no entry is found, the requested name stays.
    if (Catalog::FindDatabase(m_dir, target.database, entry)) target.database = entry.name;
    if (!function) {
        reply.failed = true;
        reply.diags.push_back(MakeDiag(0, "HY000", "Unknown catalog function '" + request.function + "'."));
        return reply;
    }
    Wire::Result r;
    // Marks a result set even when the handler adds no rows, so the caller still gets the column
    // descriptions.
    r.hasRows = true;
    (this->*function->answer)(request, target, r);
    // Must follow the handler, which adds the rows, and precede the move, which empties r.
    r.rowCount = static_cast<int64_t>(r.rows.size());
    reply.results.push_back(std::move(r));
    return reply;
}

// Answers either with the list of databases or with the tables of one database. The columns are
// set before the choice, so both forms have the same shape, and the database list leaves all but
// TABLE_CAT null.
void Session::CatalogTables(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result) {
    result.columns = {TextColumn("TABLE_CAT"), TextColumn("TABLE_SCHEM"), TextColumn("TABLE_NAME"),
                      TextColumn("TABLE_TYPE", 32), TextColumn("REMARKS", 254)};
    // The table name must be present but empty, while the owner may be null, empty or "%", as
    // Pattern treats them alike. So ("%", "", "") lists the databases, but ("%", null, null) fails
    // the third test and lists the tables of the current database.
    if (Given(request, 0) && request.args[0] == "%" && Pattern(request, 1) == "%" && Given(request, 2) &&
        request.args[2].empty()) {
        // SQL_ALL_CATALOGS: the databases.
        std::vector<Catalog::DatabaseEntry> dbs;
        std::string e;
        Catalog::ListDatabases(m_dir, dbs, e);
        for (const auto& d : dbs)
            result.rows.push_back({TextValue(d.name), NullValue(), NullValue(), NullValue(), NullValue()});
    } else {
        std::vector<std::string> types;
        // With a null, empty or "%" type argument, types stays empty, which the filter below reads
        // as no restriction.
        if (Given(request, 3) && !request.args[3].empty() && request.args[3] != "%") {
            std::string list = request.args[3];
            size_t pos = 0;
            // Splits the list at commas and strips blanks and quotes around each item, so
            // "'TABLE', 'VIEW'" gives TABLE and VIEW. The bound includes list.size() because a
            // trailing comma puts pos there: for "TABLE," the second pass starts at 6, gets an
            // empty item and ends at the break.
            while (pos <= list.size()) {
                size_t comma = list.find(',', pos);
                std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\'')) item.erase(item.begin());
                while (!item.empty() && (item.back() == ' ' || item.back() == '\'')) item.pop_back();
                // Empty items are dropped, so a list of nothing but commas and blanks restricts
                // nothing.
                if (!item.empty()) types.push_back(item);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
        std::vector<TableRow> rows;
        ListTables(m_db, target.schema, Pattern(request, 1), Pattern(request, 2), false, rows);
        for (const TableRow& t : rows) {
            std::string type = TableTypeText(t.type);
            bool wanted = types.empty();
            // Compares the ODBC names and not the stored codes, ignoring case: "view" selects V
            // objects. A type that no object has, such as SYNONYM, just yields no rows.
            for (const std::string& w : types) wanted = wanted || strcasecmp(w.c_str(), type.c_str()) == 0;
            if (!wanted) continue;
            result.rows.push_back(
                {TextValue(target.database), TextValue(t.owner), TextValue(t.name), TextValue(type), NullValue()});
        }
    }
}

// For each matching table, reads the column list from SQLite and turns every column that matches
// the pattern into one ODBC row. Types come from the system table descriptions where there is one,
// otherwise from the declared type.
void Session::CatalogColumns(const Wire::CatalogRequest& request, const CatalogTarget& target, Wire::Result& result) {
    result.columns = {TextColumn("TABLE_CAT"),
                      TextColumn("TABLE_SCHEM"),
                      TextColumn("TABLE_NAME", 128, false),
                      TextColumn("COLUMN_NAME", 128, false),
                      IntColumn("DATA_TYPE", true, false),
                      TextColumn("TYPE_NAME", 128, false),
                      IntColumn("COLUMN_SIZE", false),
                      IntColumn("BUFFER_LENGTH", false),
                      IntColumn("DECIMAL_DIGITS", true),
                      IntColumn("NUM_PREC_RADIX", true),
                      IntColumn("NULLABLE", true, false),
                      TextColumn("REMARKS", 254),
                      TextColumn("COLUMN_DEF", 254),
                      IntColumn("SQL_DATA_TYPE", true, false),
                      IntColumn("SQL_DATETIME_SUB", true),
                      IntColumn("CHAR_OCTET_LENGTH", false),
                      IntColumn("ORDINAL_POSITION", false, false),
                      TextColumn("IS_NULLABLE", 254)};
    std::vector<TableRow> rows;
    ListTables(m_db, target.schema, Pattern(request, 1), Pattern(request, 2), false, rows);
    std::string columnPattern = Pattern(request, 3);
    for (const TableRow& t : rows) {
        // Null for an ordinary table. For a known system table, its description takes precedence
        // over what SQLite reports about type and nullability.
        const Catalog::SystemTable* sys = Catalog::FindSystemTable(t.name);
        std::string identity = IdentityColumn(target.schema, t.name);
        StmtPtr s = PrepareRaw(m_db,
                               "SELECT cid, name, type, \"notnull\", dflt_value, name LIKE ?1 ESCAPE '\\' FROM "
                               "pragma_table_info(?2, ?3) ORDER BY cid");
        // A table whose columns cannot be queried is passed over, and the remaining ones are still
        // listed.
        if (!s) continue;
        sqlite3_bind_text(s.get(), 1, columnPattern.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s.get(), 2, t.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s.get(), 3, target.schema.c_str(), -1, SQLITE_TRANSIENT);
        int ordinal = 0;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            std::string name = ColumnText(s.get(), 1);
            Wire::Column c;
            const Catalog::SystemColumn* col = sys ? Catalog::FindColumn(*sys, name) : nullptr;
            // Hidden columns are skipped before the count goes up, so they leave no gap in the
            // ordinals.
            if (col && col->hidden) continue;
            ++ordinal;
            // Comes after the count on purpose: in a table with id, name and price, the pattern
            // "price" returns one row with ordinal 3, not 1.
            if (!sqlite3_column_int(s.get(), 5)) continue;
            if (col) {
                c = Catalog::DescribeColumn(*sys, *col);
            } else if (!DescribeDeclaredType(ColumnText(s.get(), 2), c)) {
                // Fallback for a declared type that cannot be interpreted: the column is reported
                // as varchar(255) and not left out.
                DescribeType("varchar", 255, 0, c);
            }
            bool nullable = col ? col->nullable : !sqlite3_column_int(s.get(), 3);
            bool isIdentity = strcasecmp(identity.c_str(), name.c_str()) == 0;
            // Identity and timestamp columns are reported as not nullable whatever the declaration
            // says. This must follow the line that sets nullable from the declaration.
            if (isIdentity || c.typeName == "timestamp") nullable = false;
            bool numeric = c.sqlType == SqlType::Integer || c.sqlType == SqlType::Smallint ||
                           c.sqlType == SqlType::Tinyint || c.sqlType == SqlType::Bigint ||
                           c.sqlType == SqlType::Decimal || c.sqlType == SqlType::Numeric ||
                           c.sqlType == SqlType::Float || c.sqlType == SqlType::Real || c.sqlType == SqlType::Bit;
            bool wide =
                c.sqlType == SqlType::WChar || c.sqlType == SqlType::WVarchar || c.sqlType == SqlType::WLongVarchar;
            // Covers binary types as well as text, because this flag decides whether
            // CHAR_OCTET_LENGTH is filled, and that applies to both.
            bool character = wide || c.sqlType == SqlType::Char || c.sqlType == SqlType::Varchar ||
                             c.sqlType == SqlType::LongVarchar || c.sqlType == SqlType::Binary ||
                             c.sqlType == SqlType::Varbinary || c.sqlType == SqlType::LongVarbinary;
            // BUFFER_LENGTH is in bytes while c.size counts characters for wide types, so a
            // WVarchar of size 50 gives 100. Fixed-size types then get the width of their C form,
            // such as 4 for Integer and 16 for a timestamp structure. Types not named here, such
            // as Decimal, keep c.size.
            int64_t buffer = c.size;
            if (wide) buffer = static_cast<int64_t>(c.size) * 2;
            if (c.sqlType == SqlType::Integer) buffer = 4;
            else if (c.sqlType == SqlType::Smallint) buffer = 2;
            else if (c.sqlType == SqlType::Tinyint || c.sqlType == SqlType::Bit) buffer = 1;
            else if (c.sqlType == SqlType::Bigint || c.sqlType == SqlType::Float) buffer = 8;
            else if (c.sqlType == SqlType::Real) buffer = 4;
            else if (c.sqlType == SqlType::TypeTimestamp) buffer = 16;
            // Uses the same spelling as the type list in CatalogTypeInfo, where "int identity" is
            // a type name of its own.
            std::string typeName = c.typeName + (isIdentity ? " identity" : "");
            // ODBC splits date-time types in two: SQL_DATA_TYPE holds the general code 9 and
            // SQL_DATETIME_SUB the subcode 3, while DATA_TYPE keeps the specific code.
            int16_t sqlDataType = c.sqlType == SqlType::TypeTimestamp ? 9 : c.sqlType;
            // Tests for null first, so that a column without a default gives a null and not an
            // empty text.
            Wire::Value def =
                sqlite3_column_type(s.get(), 4) == SQLITE_NULL ? NullValue() : TextValue(ColumnText(s.get(), 4));
            // Values are matched to result.columns by position, so the two lists must change
            // together. DECIMAL_DIGITS is filled for numbers and timestamps, the radix for numbers
            // only: 2 for Float and Real, 10 for the rest.
            result.rows.push_back(
                {TextValue(target.database), TextValue(t.owner), TextValue(t.name), TextValue(name),
                 IntValue(c.sqlType), TextValue(typeName), IntValue(c.size), IntValue(buffer),
                 numeric || c.sqlType == SqlType::TypeTimestamp ? IntValue(c.digits) : NullValue(),
                 numeric ? IntValue(c.sqlType == SqlType::Float || c.sqlType == SqlType::Real ? 2 : 10) : NullValue(),
                 IntValue(nullable ? 1 : 0), NullValue(), def, IntValue(sqlDataType),
                 c.sqlType == SqlType::TypeTimestamp ? IntValue(3) : NullValue(),
                 character ? IntValue(buffer) : NullValue(), IntValue(ordinal), TextValue(nullable ? "YES" : "NO")});
        }
    }
}

// Finds the table by exact name, then reads the columns of its primary key index in key order. A
// table without such an index adds no rows.
void Session::CatalogPrimaryKeys(const Wire::CatalogRequest& request, const CatalogTarget& target,
                                 Wire::Result& result) {
    result.columns = {TextColumn("TABLE_CAT"),
                      TextColumn("TABLE_SCHEM"),
                      TextColumn("TABLE_NAME", 128, false),
                      TextColumn("COLUMN_NAME", 128, false),
                      IntColumn("KEY_SEQ", true, false),
                      TextColumn("PK_NAME")};
    std::vector<TableRow> rows;
    std::string table = Given(request, 2) ? request.args[2] : "";
    // The name is compared for equality, so the underscore in "order_items" is not a wildcard and
    // "orderXitems" is not found. A null or empty owner matches every owner.
    ListTables(m_db, target.schema, Given(request, 1) && !request.args[1].empty() ? request.args[1] : "%", table, true,
               rows);
    for (const TableRow& t : rows) {
        std::string q = QuoteIdent(target.schema) + ".";
        // Goes from the table's index to its key entries and from there to the column names; index
        // ids are unique only within a table, hence the join on both id and indid. Status bit 2048
        // marks the index that backs a primary key. keyno gives both the order and KEY_SEQ.
        StmtPtr s = PrepareRaw(m_db, "SELECT c.name, k.keyno, i.name FROM " + q + "sysindexes i JOIN " + q +
                                         "sysindexkeys k ON k.id = i.id AND k.indid = i.indid JOIN " + q +
                                         "syscolumns c ON c.id = i.id AND c.colid = k.colid WHERE i.id = ?1 AND "
                                         "(i.status & 2048) <> 0 ORDER BY k.keyno");
        if (!s) continue;
        sqlite3_bind_int(s.get(), 1, t.id);
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            result.rows.push_back({TextValue(target.database), TextValue(t.owner), TextValue(t.name),
                                   TextValue(ColumnText(s.get(), 0)), IntValue(sqlite3_column_int(s.get(), 1)),
                                   TextValue(ColumnText(s.get(), 2))});
    }
}

// Builds the type list from a fixed table and DescribeType, filtered by the requested type code.
// It reads no database, so the target is left unnamed.
void Session::CatalogTypeInfo(const Wire::CatalogRequest& request, const CatalogTarget&, Wire::Result& result) {
    result.columns = {TextColumn("TYPE_NAME", 128, false),
                      IntColumn("DATA_TYPE", true, false),
                      IntColumn("COLUMN_SIZE", false),
                      TextColumn("LITERAL_PREFIX"),
                      TextColumn("LITERAL_SUFFIX"),
                      TextColumn("CREATE_PARAMS"),
                      IntColumn("NULLABLE", true, false),
                      IntColumn("CASE_SENSITIVE", true, false),
                      IntColumn("SEARCHABLE", true, false),
                      IntColumn("UNSIGNED_ATTRIBUTE", true),
                      IntColumn("FIXED_PREC_SCALE", true, false),
                      IntColumn("AUTO_UNIQUE_VALUE", true),
                      TextColumn("LOCAL_TYPE_NAME"),
                      IntColumn("MINIMUM_SCALE", true),
                      IntColumn("MAXIMUM_SCALE", true),
                      IntColumn("SQL_DATA_TYPE", true, false),
                      IntColumn("SQL_DATETIME_SUB", true),
                      IntColumn("NUM_PREC_RADIX", false),
                      IntColumn("INTERVAL_PRECISION", true)};
    // One listed type. A null pointer, a negative scale or a radix of 0 stands for "does not
    // apply" and becomes a null in the result.
    struct TypeRow {
        const char* name;
        const char* prefix;
        const char* suffix;
        const char* params;
        // ODBC's search codes: 0 cannot be used in a WHERE clause, 1 only with LIKE, 2 with
        // everything except LIKE, 3 with any comparison.
        int searchable;
        bool caseSensitive, unsignedAttr, fixed, autoUnique;
        int minScale, maxScale, radix;
        uint32_t size;  // 0: the type's own
        // The name given to DescribeType, which supplies the type code and size. It differs from
        // name for identity rows: "int identity" is described as "int".
        const char* base;
    };
    // SQL Server 7.0/2000's types, as its driver lists them.
    static const TypeRow types[] = {
        {"bit", nullptr, nullptr, nullptr, 2, false, false, false, false, 0, 0, 10, 0, "bit"},
        {"tinyint", nullptr, nullptr, nullptr, 2, false, true, false, false, 0, 0, 10, 0, "tinyint"},
        {"tinyint identity", nullptr, nullptr, nullptr, 2, false, true, false, true, 0, 0, 10, 0, "tinyint"},
        {"bigint", nullptr, nullptr, nullptr, 2, false, false, false, false, 0, 0, 10, 0, "bigint"},
        {"image", "0x", nullptr, nullptr, 0, false, false, false, false, -1, -1, 0, 0, "image"},
        {"varbinary", "0x", nullptr, "max length", 2, false, false, false, false, -1, -1, 0, 8000, "varbinary"},
        {"binary", "0x", nullptr, "length", 2, false, false, false, false, -1, -1, 0, 8000, "binary"},
        {"timestamp", "0x", nullptr, nullptr, 2, false, false, false, false, -1, -1, 0, 0, "timestamp"},
        {"text", "'", "'", nullptr, 1, false, false, false, false, -1, -1, 0, 0, "text"},
        {"char", "'", "'", "length", 3, false, false, false, false, -1, -1, 0, 8000, "char"},
        {"numeric", nullptr, nullptr, "precision,scale", 2, false, false, false, false, 0, 38, 10, 38, "numeric"},
        {"decimal", nullptr, nullptr, "precision,scale", 2, false, false, false, false, 0, 38, 10, 38, "decimal"},
        {"money", "$", nullptr, nullptr, 2, false, false, true, false, 4, 4, 10, 0, "money"},
        {"smallmoney", "$", nullptr, nullptr, 2, false, false, true, false, 4, 4, 10, 0, "smallmoney"},
        {"int", nullptr, nullptr, nullptr, 2, false, false, false, false, 0, 0, 10, 0, "int"},
        {"int identity", nullptr, nullptr, nullptr, 2, false, false, false, true, 0, 0, 10, 0, "int"},
        {"smallint", nullptr, nullptr, nullptr, 2, false, false, false, false, 0, 0, 10, 0, "smallint"},
        {"smallint identity", nullptr, nullptr, nullptr, 2, false, false, false, true, 0, 0, 10, 0, "smallint"},
        {"float", nullptr, nullptr, nullptr, 2, false, false, false, false, -1, -1, 2, 0, "float"},
        {"real", nullptr, nullptr, nullptr, 2, false, false, false, false, -1, -1, 2, 0, "real"},
        {"varchar", "'", "'", "max length", 3, false, false, false, false, -1, -1, 0, 8000, "varchar"},
        {"datetime", "'", "'", nullptr, 3, false, false, false, false, 3, 3, 0, 0, "datetime"},
        {"smalldatetime", "'", "'", nullptr, 3, false, false, false, false, 0, 0, 0, 0, "smalldatetime"},
        {"ntext", "N'", "'", nullptr, 1, false, false, false, false, -1, -1, 0, 0, "ntext"},
        {"nvarchar", "N'", "'", "max length", 3, false, false, false, false, -1, -1, 0, 4000, "nvarchar"},
        {"sysname", "N'", "'", nullptr, 3, false, false, false, false, -1, -1, 0, 0, "sysname"},
        {"nchar", "N'", "'", "length", 3, false, false, false, false, -1, -1, 0, 4000, "nchar"},
        {"uniqueidentifier", "'", "'", nullptr, 2, false, false, false, false, -1, -1, 0, 0, "uniqueidentifier"},
    };
    // 0 asks for all types. atoi also returns 0 for text that is not a number, so such an argument
    // lists everything.
    int wanted = Given(request, 0) && !request.args[0].empty() ? std::atoi(request.args[0].c_str()) : 0;
    auto opt = [](const char* s) { return s ? TextValue(s) : NullValue(); };
    // Only negative values become null; 0 is a real scale, as for int.
    auto optInt = [](int v) { return v < 0 ? NullValue() : IntValue(v); };
    std::vector<std::vector<Wire::Value>> rows;
    for (const TypeRow& t : types) {
        Wire::Column c;
        // c.size becomes COLUMN_SIZE, so nvarchar reports its maximum of 4000 from the table,
        // while int, with 0, gets the size DescribeType gives it.
        DescribeType(t.base, t.size, 0, c);
        int16_t dataType = c.sqlType;
        // ODBC 2 applications ask for SQL_TIMESTAMP (11).
        bool match = wanted == 0 || wanted == dataType || (wanted == 11 && dataType == SqlType::TypeTimestamp);
        if (!match) continue;
        int16_t sqlDataType = dataType == SqlType::TypeTimestamp ? 9 : dataType;
        // Positions follow result.columns. Identity rows are recognised by their name and reported
        // as not nullable. The radix doubles as the mark of a numeric type: where it is 0, the
        // unsigned, auto-unique and radix values are null.
        rows.push_back(
            {TextValue(t.name), IntValue(dataType), IntValue(c.size), opt(t.prefix), opt(t.suffix), opt(t.params),
             IntValue(std::string(t.name).find("identity") != std::string::npos ? 0 : 1), IntValue(t.caseSensitive),
             IntValue(t.searchable), t.radix == 10 || t.radix == 2 ? IntValue(t.unsignedAttr) : NullValue(),
             IntValue(t.fixed), t.radix ? IntValue(t.autoUnique) : NullValue(), TextValue(t.name), optInt(t.minScale),
             optInt(t.maxScale), IntValue(sqlDataType), dataType == SqlType::TypeTimestamp ? IntValue(3) : NullValue(),
             t.radix ? IntValue(t.radix) : NullValue(), NullValue()});
    }
    // Orders by DATA_TYPE, which is at index 1 of each row, so that index must follow any change
    // to the columns. The sort has to be stable: "int" and "int identity" share a code, and the
    // plain type comes first only because it does so in the table.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[1].i < b[1].i; });
    result.rows = std::move(rows);
}

}  // namespace Engine
}  // namespace SqlStandin
