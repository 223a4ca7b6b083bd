// Table lines of a script: tables, columns and indexes declared, ALTER
// TABLE, and a row's values from a line's options.
#include "Builder.h"
#include "CodePages.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace {

const char* const kReservedRowOptions[] = {"as", "shape", "count"};

}  // namespace

bool Builder::FindTable(const std::string& name, TableState*& table) {
    auto it = m_tables.find(Standin::Lower(name));
    if (it == m_tables.end()) return Fail("no table " + name);
    table = &it->second;
    return true;
}

// column TABLE NAME TYPE [null|notnull] [identity=SEED,INC] [collation=NAME],
// or the same words from `alter TABLE add`.
bool Builder::ParseColumnSpec(size_t firstWord, Column& column) {
    const auto& w = m_line->words;
    if (w.size() < firstWord + 2 || w.size() > firstWord + 3)
        return Fail("a column needs NAME TYPE [null|notnull]");
    column.name = w[firstWord];
    if (column.name.empty() || column.name.size() > 128) return Fail("bad column name " + column.name);
    for (const char* r : kReservedRowOptions)
        if (Standin::Lower(column.name) == r) return Fail("the column name " + column.name + " is kept for row options");
    std::string err;
    if (!ParseColumnType(w[firstWord + 1], column.type, err)) return Fail(err);
    column.nullable = false;
    if (w.size() == firstWord + 3) {
        const std::string n = Standin::Lower(w[firstWord + 2]);
        if (n != "null" && n != "notnull") return Fail("null or notnull, not " + w[firstWord + 2]);
        column.nullable = n == "null";
    }
    if (const std::string* id = Opt("identity")) {
        const size_t comma = id->find(',');
        const uint8_t x = column.type.xtype;
        if (x != R::kXTinyInt && x != R::kXSmallInt && x != R::kXInt && x != R::kXBigInt && x != R::kXDecimal &&
            x != R::kXNumeric)
            return Fail("an identity column must be of an integer or decimal type");
        try {
            column.seed = std::stoll(id->substr(0, comma));
            column.increment = comma == std::string::npos ? 1 : std::stoll(id->substr(comma + 1));
        } catch (const std::exception&) {
            return Fail("identity must be SEED[,INCREMENT]");
        }
        if (column.increment == 0) return Fail("the identity increment must not be 0");
        column.identity = true;
        column.nullable = false;
    }
    if (const std::string* c = Opt("collation")) {
        if (!IsFixedType(column.type.xtype) && column.type.xtype != R::kXText && column.type.xtype != R::kXNText &&
            column.type.xtype != R::kXVarChar && column.type.xtype != R::kXNVarChar)
            return Fail("only character columns take a collation");
        column.collation = *c;
    } else if (column.type.xtype == R::kXChar || column.type.xtype == R::kXVarChar || column.type.xtype == R::kXNChar ||
               column.type.xtype == R::kXNVarChar || column.type.xtype == R::kXText ||
               column.type.xtype == R::kXNText) {
        column.collation = "SQL_Latin1_General_CP1_CI_AS";
    }
    if (!column.collation.empty()) column.type.codePage = static_cast<uint16_t>(Standin::CollationCodePage(column.collation));
    return true;
}

bool Builder::DoTable() {
    if (!Words(2, "table NAME [id=N] [owner=NAME] [clustered=COL,..] [unique=0|1] [key=PK|UQ] [keyname=NAME]"))
        return false;
    const std::string key = Standin::Lower(m_line->words[1]);
    // A dropped table leaves its name free; it stays under its id.
    if (auto old = m_tables.find(key); old != m_tables.end() && old->second.dropped) {
        auto node = m_tables.extract(old);
        node.key() = key + "#" + std::to_string(node.mapped().table.objectId);
        m_tables.insert(std::move(node));
    }
    if (m_tables.count(key)) return Fail("table " + m_line->words[1] + " is defined twice");
    // A dropped table's constraints are not the new table's.
    ForgetConstraints(key);
    TableState t;
    t.line = m_line->number;
    t.table.name = m_line->words[1];
    uint64_t id = m_nextObjectId, unique = 1;
    if (!OptNumber("id", 0x7FFFFFFF, id) || !OptNumber("unique", 1, unique)) return false;
    if (id < 100) return Fail("user tables have object ids from 100");
    for (const auto& [n, other] : m_tables)
        if (other.table.objectId == id) return Fail("object id " + std::to_string(id) + " is taken by " + n);
    t.table.objectId = static_cast<uint32_t>(id);
    if (id == m_nextObjectId) m_nextObjectId += 16;
    if (const std::string* o = Opt("owner")) t.table.owner = *o;
    uint64_t inRow = 0, fragment = R::kMaxFragmentData;
    if (!OptNumber("textinrow", 7000, inRow) || !OptNumber("textfragment", R::kMaxFragmentData, fragment)) return false;
    if (inRow && inRow < 24) return Fail("textinrow takes 24 to 7000 bytes");
    if (fragment < 1) return Fail("textfragment must not be 0");
    t.table.textInRow = static_cast<uint16_t>(inRow);
    t.table.textFragment = static_cast<uint16_t>(fragment);
    if (const std::string* c = Opt("clustered")) {
        t.table.clustered = true;
        t.table.unique = unique != 0;
        // The key may name columns still to come: its columns are looked up
        // at the table's first row.
        ManifestIndexDef clustered;
        clustered.indexId = 1;
        clustered.unique = t.table.unique;
        clustered.name = "PK_" + t.table.name;
        // key=: the clustered index is a PRIMARY KEY or UNIQUE constraint
        // of the table (keyname= its name), with its own object id.
        if (const std::string* k = Opt("key")) {
            if (*k != "PK" && *k != "UQ") return Fail("key must be PK or UQ");
            t.table.unique = clustered.unique = true;
            if (const std::string* n = Opt("keyname")) clustered.name = *n;
            m_constraints[{key, Standin::Lower(clustered.name)}] = {*k, m_nextObjectId};
            m_nextObjectId += 16;
        } else if (Opt("keyname")) {
            return Fail("keyname= is for a key=");
        }
        clustered.columns = SplitList(*c);
        t.indexes.push_back(clustered);
    } else if (Opt("unique")) {
        return Fail("unique= is for a clustered table");
    }
    m_tables.emplace(key, std::move(t));
    return true;
}

bool Builder::DoColumn() {
    TableState* t = nullptr;
    if (m_line->words.size() < 2) return Fail("usage: column TABLE NAME TYPE [null|notnull]");
    if (!FindTable(m_line->words[1], t)) return false;
    if (!t->rows.empty() || t->seeded) return Fail("table " + t->table.name + " has rows: use alter to add a column");
    Column c;
    if (!ParseColumnSpec(2, c)) return false;
    if (t->table.FindColumn(c.name) >= 0) return Fail("column " + c.name + " is defined twice");
    t->table.AddColumn(c);
    return true;
}

bool Builder::DoIndex() {
    if (!Words(3, "index TABLE NAME columns=COL,.. [unique=0|1] [id=N] [constraint=PK|UQ] [clustered=1]")) return false;
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string* cols = Opt("columns");
    if (!cols) return Fail("index needs columns=COL,..");
    const std::string* constraint = Opt("constraint");
    if (constraint && *constraint != "PK" && *constraint != "UQ") return Fail("constraint must be PK or UQ");
    uint64_t unique = 0, id = 2, clustered = 0;
    for (const ManifestIndexDef& i : t->indexes) id = std::max<uint64_t>(id, i.indexId + 1u);
    if (!OptNumber("unique", 1, unique) || !OptNumber("id", 254, id) || !OptNumber("clustered", 1, clustered)) return false;
    // clustered=1: a clustered index added to a heap in= a transaction
    // (ALTER TABLE ADD CONSTRAINT ... CLUSTERED, or CREATE [UNIQUE]
    // CLUSTERED INDEX without constraint=), index id 1.
    if (clustered) {
        if (!Opt("in")) return Fail("clustered=1 is a clustered index added in= a transaction");
        if (t->table.clustered) return Fail("table " + t->table.name + " has a clustered index");
        id = 1;
    } else if (id < 2) {
        return Fail("nonclustered indexes have ids from 2 to 254");
    }
    ManifestIndexDef def;
    def.name = m_line->words[2];
    def.indexId = static_cast<uint16_t>(id);
    def.unique = unique != 0;
    def.columns = SplitList(*cols);
    for (const std::string& name : def.columns)
        if (t->table.FindColumn(name) < 0) return Fail("table " + t->table.name + " has no column " + name);
    for (const ManifestIndexDef& i : t->indexes)
        if (i.indexId == def.indexId || Standin::Lower(i.name) == Standin::Lower(def.name))
            return Fail("index " + def.name + " or its id is taken");
    Xact* x = nullptr;
    const std::string* in = Opt("in");
    // A key constraint's index comes with its table, or in= a transaction
    // that adds it to the table (ALTER TABLE ADD CONSTRAINT).
    if (constraint && !in && (t->created || t->seeded)) return Fail("a key constraint added to a table needs in=");
    if (!LoggedDdlOn(*t, in, x)) return false;
    if (clustered) return AddClusteredKey(*x, *t, def, constraint ? *constraint : std::string());
    if (x) UndoModelLater(*x, *t, KeepModel(*t), {});
    t->indexes.push_back(def);
    if (constraint) {
        if (!def.unique) return Fail("a key constraint's index is unique");
        m_constraints[{Standin::Lower(t->table.name), Standin::Lower(def.name)}] = {*constraint, m_nextObjectId};
        m_nextObjectId += 16;
    }
    if (!x) return true;
    BeginDdl("create-index", def.name, t->table.objectId, *x);
    SysRowList rows;
    if (!IndexRowTexts(*t, def, rows) || !InsertSysRows(*x, rows)) return false;
    EndDdl("CREATE INDEX [" + def.name + "] on " + t->table.name,
           "CREATE INDEX [" + def.name + "] ON " + t->table.name + " (" + JoinList(def.columns) + ")");
    return true;
}

// The transaction of a DDL line's in= (none without it): the table's
// system rows must be there, in the log or from before it; without in=
// the change reaches no system row, so the table must have none yet.
bool Builder::LoggedDdlOn(TableState& t, const std::string* in, Xact*& x) {
    x = nullptr;
    if (!in) {
        if (t.seeded) return Fail("table " + t.table.name + " has system rows before the log: change it in= a transaction");
        return true;
    }
    if (!LogLabel(*in, x) || !SeedTable(t)) return false;
    if (!t.created && !t.seeded) return Fail("table " + t.table.name + " is not created in the log");
    return true;
}

bool Builder::DoAlter() {
    if (m_line->words.size() < 4) return Fail("usage: alter TABLE add NAME TYPE [null] | alter TABLE drop NAME");
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string what = Standin::Lower(m_line->words[2]);
    if (what == "add") {
        Column c;
        if (!ParseColumnSpec(3, c)) return false;
        if (t->table.FindColumn(c.name) >= 0) return Fail("column " + c.name + " exists");
        for (const Column& o : t->table.columns)
            if (!o.dropped && ((o.identity && c.identity) || (o.type.xtype == R::kXTimestamp && c.type.xtype == R::kXTimestamp)))
                return Fail("table " + t->table.name + " has an " + (c.identity ? "identity" : "timestamp") + " column");
        // default=VALUE: what the rows already there get (a NOT NULL column's
        // DEFAULT, or a nullable one's WITH VALUES); an identity column gives
        // them its values, a timestamp column the database's next ones.
        Value fill;
        const std::string* def = Opt("default");
        if (def) {
            std::string err;
            if (c.identity || c.type.xtype == R::kXTimestamp) return Fail("default= goes with no identity or timestamp column");
            if (!ParseValue(c.type, *def, fill, err)) return Fail(err);
            if (fill.null && !c.nullable) return Fail("column " + c.name + " does not allow NULL");
        }
        // defaulthex=0xUTF8 [defaultname=NAME]: the column's DEFAULT as
        // syscomments keeps it. ALTER TABLE ADD makes its D object (without
        // defaultname= under the name SQL Server makes up) as CREATE TABLE
        // makes a declared one: the column's syscolumns row names it in
        // cdefault, its sysobjects and syscomments rows follow.
        DeclaredConstraint dflt;
        const std::string* dfltHex = Opt("defaulthex");
        const std::string* dfltName = Opt("defaultname");
        if (dfltName && !dfltHex) return Fail("defaultname= goes with defaulthex=");
        if (dfltHex) {
            std::vector<uint8_t> bytes;
            if (!ParseHexBytes(*dfltHex, bytes) || bytes.empty()) return Fail("defaulthex= needs 0xUTF8");
            if (c.identity || c.type.xtype == R::kXTimestamp)
                return Fail("defaulthex= goes with no identity or timestamp column");
            dflt.kind = "D";
            dflt.column = c.name;
            dflt.text.assign(bytes.begin(), bytes.end());
        }
        std::vector<LiveRow*> rows;
        std::set<const LiveRow*> seen;
        for (const LiveRow* r : PageOrderRows(*t))
            if (seen.insert(r).second) rows.push_back(const_cast<LiveRow*>(r));
        const bool rewrite = !rows.empty() && (def || c.identity || c.type.xtype == R::kXTimestamp);
        if (!rows.empty() && !c.nullable && !rewrite) return Fail("a NOT NULL column added to rows needs default=");
        Xact* x = nullptr;
        const std::string* in = Opt("in");
        if (!LoggedDdlOn(*t, in, x)) return false;
        if (rewrite && !x) return Fail("a column that fills the rows there is added in= a transaction");
        if (rewrite && !PrepareTable(*t)) return false;
        if (dfltHex) {
            std::vector<DeclaredConstraint>& declared = m_declaredChecks[t->table.objectId];
            const uint32_t id = m_nextObjectId;
            dflt.name = dfltName ? *dfltName : ConstraintName("DF", t->table.name, dflt.column, id);
            if (!SysRows("sysobjects", {{"name", dflt.name}}).empty() ||
                std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) { return d.name == dflt.name; }))
                return Fail("object " + dflt.name + " exists");
            dflt.id = id;
            m_nextObjectId += 16;
            // A column added before the table is created is declared with it.
            if (!x) declared.push_back(dflt);
        }
        if (x) UndoColumnsLater(*x, *t);
        const Table earlier = t->table;
        t->table.AddColumn(c);
        if (!x) return true;
        // ALTER TABLE ADD: sysobjects.info counts the column and the
        // table's schema version moves on (SQL Server's sysobjects has it
        // move at every change of a table's schema), then its syscolumns row.
        auto obj = SysRows("sysobjects", {{"id", std::to_string(t->table.objectId)}});
        if (obj.empty()) return Fail("table " + t->table.name + " has no sysobjects row");
        const int count = std::stoi(SysText("sysobjects", *obj[0], "info"));
        BeginDdl("add-column", t->table.name, t->table.objectId, *x);
        std::map<std::string, std::string> column = ColumnRow(*t, t->table.columns.back());
        SysRowList dfltRows;
        if (dfltHex) {
            column["cdefault"] = std::to_string(dflt.id);
            if (!CheckDefaultRows(*t, dflt, dfltRows)) return false;
        }
        if (!ChangeSchema(*x, t->table.objectId, {{"info", std::to_string(count + 1)}}) ||
            !SysInsert(*x, "syscolumns", column) || !InsertSysRows(*x, dfltRows))
            return false;
        EndDdl("ALTER TABLE " + t->table.name + " ADD",
               "ALTER TABLE " + t->table.name + " ADD " + ColumnDefinitionText(t->table.columns.back()));
        return !rewrite || FillAddedColumn(*x, *t, rows, fill, earlier);
    }
    if (what == "drop") {
        if (!Words(4, "alter TABLE drop NAME")) return false;
        const int i = t->table.FindColumn(m_line->words[3]);
        if (i < 0) return Fail("table " + t->table.name + " has no column " + m_line->words[3]);
        for (const ManifestIndexDef& d : t->indexes)
            for (const std::string& n : d.columns)
                if (Standin::Lower(n) == Standin::Lower(m_line->words[3]))
                    return Fail("column " + m_line->words[3] + " is in index " + d.name);
        Xact* x = nullptr;
        const std::string* in = Opt("in");
        if (!LoggedDdlOn(*t, in, x)) return false;
        if (x) UndoColumnsLater(*x, *t);
        Column& c = t->table.columns[static_cast<size_t>(i)];
        c.dropped = true;
        if (!x) return true;
        BeginDdl("drop-column", t->table.name, t->table.objectId, *x);
        // The syscolumns row goes, then the table's schema version moves on
        // (its info, the column count kept from ADD, stays).
        if (!SysDelete(*x, "syscolumns", {{"id", std::to_string(t->table.objectId)}, {"colid", std::to_string(c.colid)}}) ||
            !ChangeSchema(*x, t->table.objectId, {}))
            return false;
        EndDdl("ALTER TABLE " + t->table.name + " DROP COLUMN", "ALTER TABLE " + t->table.name + " DROP COLUMN " + c.name);
        return true;
    }
    return Fail("alter TABLE add ... or alter TABLE drop NAME");
}

// The rollback of an ALTER TABLE ADD or DROP COLUMN, after the undo of the
// rows it filled and of its system rows: the table's columns are as they
// were, so is its identity counter, and every row's values have the
// table's column count again. A filled row's undo has already given it its
// earlier values and bytes (FillAddedColumn); its pages stay as they are.
void Builder::UndoColumnsLater(Xact& x, TableState& t) {
    UndoStep step;
    step.table = &t;
    step.op = "model";
    TableState* table = &t;
    step.restore = [table, kept = t.table, nextIdentity = t.nextIdentity, identityUsed = t.identityUsed](Xact&) {
        table->table = kept;
        table->nextIdentity = nextIdentity;
        table->identityUsed = identityUsed;
        for (LiveRow& r : table->rows)
            if (r.values.values.size() > kept.columns.size()) r.values.values.resize(kept.columns.size());
        return true;
    };
    x.undo.push_back(std::move(step));
}

// The rollback of a CREATE or ALTER TRIGGER, after the undo of its table's
// instrig, updtrig and deltrig: the trigger fires for the actions it had
// before (none for a trigger the statement made), so a later trigger change
// of the table hands those columns on as the catalogue has them.
void Builder::UndoTriggerActionsLater(Xact& x, uint32_t trigger) {
    UndoStep step;
    step.table = SystemTable("sysobjects");
    if (!step.table) return;  // (the trigger's rows are there: it is never missing)
    step.op = "model";
    std::optional<uint8_t> had;
    if (auto a = m_triggerActions.find(trigger); a != m_triggerActions.end()) had = a->second;
    step.restore = [this, trigger, had](Xact&) {
        if (had)
            m_triggerActions[trigger] = *had;
        else
            m_triggerActions.erase(trigger);
        return true;
    };
    x.undo.push_back(std::move(step));
}

// The rows there get a column just added that is not NULL in them: the
// fill value, the identity column's seed, seed + increment, ... or the
// database's next timestamps, in the order the rows lie in the table. SQL
// Server rewrites each row in the ALTER TABLE's transaction; each is
// logged as an update of that row in place (a row that no longer fits its
// page moves or splits it as any update's does), after the column's system
// rows. The row's other values, its timestamp among them, stay.
bool Builder::FillAddedColumn(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, const Value& fill,
                              const Table& earlier) {
    const size_t at = t.table.columns.size() - 1;
    const Column& col = t.table.columns[at];
    if (col.identity) {
        t.nextIdentity = col.seed;
        t.identityUsed = true;
    }
    for (LiveRow* row : rows) {
        row->values.values.resize(t.table.columns.size());
        RowValues after = row->values;
        Value& v = after.values[at];
        if (col.type.xtype == R::kXTimestamp) {
            // The table's one timestamp column: the next timestamp.
            if (!GeneratedValues(t, false, std::vector<bool>(after.values.size(), true), after)) return false;
        } else if (col.identity) {
            std::string err;
            if (!ParseValue(col.type, std::to_string(t.nextIdentity), v, err)) return Fail("identity values are used up");
            t.nextIdentity += col.increment;
        } else {
            v = fill;
        }
        if (v.null) continue;
        if (!LoggedUpdate(x, t, *row, after, "modify-row")) return false;
        // Its undo gives the row its bytes before the column: its values
        // then, written with the table's columns then.
        x.undo.back().before.values.resize(earlier.columns.size());
        m_manifest.rowOps.back().row = row->label;
    }
    // A rollback undoes the rewrites (newest first, so after this step)
    // with the table as it was before the column.
    UndoStep step;
    step.table = &t;
    step.op = "model";
    step.restore = [table = &t, earlier](Xact&) {
        table->table = earlier;
        return true;
    };
    x.undo.push_back(std::move(step));
    return true;
}

// The row's values: the base's (or NULL, identity and timestamp values for
// a new row), with the values the line's options give.
bool Builder::RowValuesFromOptions(TableState& t, const RowValues* base, RowValues& out) {
    Table& tb = t.table;
    out = base ? *base : RowValues();
    out.values.resize(tb.columns.size());
    std::vector<bool> given(tb.columns.size(), false);
    for (size_t i = 0; i < m_line->options.size(); ++i) {
        const auto& [key, text] = m_line->options[i];
        bool reserved = false;
        for (const char* r : kReservedRowOptions) reserved = reserved || key == r;
        if (reserved) continue;
        const int c = tb.FindColumn(key);
        if (c < 0) return Fail("table " + tb.name + " has no column " + key);
        const Column& col = tb.columns[static_cast<size_t>(c)];
        std::string err;
        if (!ParseValue(col.type, text, out.values[static_cast<size_t>(c)], err, m_line->literal[i])) return Fail(err);
        if (out.values[static_cast<size_t>(c)].null && !col.nullable) return Fail("column " + col.name + " does not allow NULL");
        if (col.identity && base) return Fail("the identity column " + col.name + " cannot be updated");
        if (col.type.xtype == R::kXTimestamp) return Fail("the timestamp column " + col.name + " is set by the server");
        m_line->used[i] = true;
        given[static_cast<size_t>(c)] = true;
    }
    for (size_t c = 0; c < tb.columns.size(); ++c) {
        const Column& col = tb.columns[c];
        if (base || given[c] || col.dropped || col.type.xtype == R::kXTimestamp || col.identity) continue;
        if (!col.nullable) return Fail("column " + col.name + " needs a value");
    }
    return GeneratedValues(t, base == nullptr, given, out);
}

// The values the server gives: every insert and update takes the
// database's next timestamp, an insert without one the next identity value.
bool Builder::GeneratedValues(TableState& t, bool insert, const std::vector<bool>& given, RowValues& out) {
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        Value& v = out.values[c];
        if (col.dropped) continue;
        if (col.type.xtype == R::kXTimestamp) {
            v.null = false;
            v.bytes.assign(8, 0);
            const uint64_t ts = ++m_timestamp;
            for (int k = 0; k < 8; ++k) v.bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(ts >> (8 * (7 - k)));
        } else if (col.identity && insert && !given[c]) {
            if (!t.identityUsed) t.nextIdentity = col.seed;
            std::string err;
            if (!ParseValue(col.type, std::to_string(t.nextIdentity), v, err)) return Fail("identity values are used up");
            t.identityUsed = true;
            t.nextIdentity += col.increment;
        }
    }
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
