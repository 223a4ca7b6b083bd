// The system tables' rows: the system tables seeded, their rows inserted,
// found, updated and deleted as DDL writes them, and CREATE TABLE.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace {

// The precision syscolumns gives a type.
uint8_t TypePrecision(const ColumnType& t) {
    switch (t.xtype) {
        case R::kXTinyInt: return 3;
        case R::kXSmallInt: return 5;
        case R::kXInt: return 10;
        case R::kXBigInt: case R::kXMoney: return 19;
        case R::kXSmallMoney: return 10;
        case R::kXDateTime: return 23;
        case R::kXSmallDateTime: return 16;
        case R::kXBit: return 1;
        default: return t.precision;
    }
}

}  // namespace

TableState* Builder::SystemTable(const std::string& name) {
    auto it = m_tables.find(name);
    if (it != m_tables.end()) return it->second.system ? &it->second : (Fail("table " + name + " is not a system table"), nullptr);
    TableState t;
    std::string err;
    if (!SystemTableDefinition(name, t.table, err)) {
        Fail(err);
        return nullptr;
    }
    t.system = true;
    t.created = true;
    t.line = m_line ? m_line->number : 0;
    ManifestIndexDef clustered;
    clustered.indexId = 1;
    clustered.unique = true;
    for (size_t k : t.table.key) clustered.columns.push_back(t.table.columns[k].name);
    if (t.table.clustered) t.indexes.push_back(clustered);
    TableState& added = m_tables.emplace(name, std::move(t)).first->second;
    if (name == "sysindexes" && !SeedSystemIndexes(added)) return nullptr;
    if (name == "sysindexkeys" && !SeedSystemIndexKeys(added)) return nullptr;
    return &added;
}

// sysindexes starts with the rows of the system tables a reader finds the
// catalogue by (sysobjects, sysindexes, syscolumns), there since the
// database was made and so in no log record of the image.
bool Builder::SeedSystemIndexes(TableState& t) {
    std::vector<std::pair<std::string, RowValues>> rows;
    for (const char* name : kCatalogueSystemTables) {
        RowValues v;
        std::string err;
        std::map<std::string, std::string> texts;
        std::vector<std::map<std::string, std::string>> keys;
        if (!SystemIndexRowTexts(name, texts, keys, err)) return Fail(err);
        texts.insert({{"first", PageIdHex(0)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)}});
        if (!SystemRowValues(t.table, texts, v, err)) return Fail(err);
        rows.emplace_back(std::string("#") + name, std::move(v));
    }
    return SeedFirstPage(t, rows);
}

// A system table's first page with rows the database holds since it was
// made (label and values), in the order given, in no log record.
bool Builder::SeedFirstPage(TableState& t, std::vector<std::pair<std::string, RowValues>>& rows) {
    DataPage& pg = NewPage(t);
    t.pages.push_back(pg.number);
    for (auto& [label, values] : rows) {
        LiveRow& row = t.rows.emplace_back();
        row.label = label;
        row.values = std::move(values);
        const size_t slot = pg.offsets.size();
        if (!PlaceBytes(pg, slot, true, RowBytes(t, row, R::kTypePrimary)))
            return Fail("no room for the " + t.table.name + " rows");
        pg.owners[slot] = &row;
    }
    Reslot(pg);
    return true;
}

// sysindexkeys starts with the key columns of those system tables'
// clustered indexes, in key order on its first page, there since the
// database was made and so in no log record of the image. The page is the
// one the table takes when it is first written; a database whose script
// never writes it has it among the pages it was made with (SeedTables).
bool Builder::SeedSystemIndexKeys(TableState& t) {
    std::vector<RowValues> keys;
    for (const char* name : kCatalogueSystemTables) {
        std::map<std::string, std::string> index;
        std::vector<std::map<std::string, std::string>> texts;
        std::string err;
        if (!SystemIndexRowTexts(name, index, texts, err)) return Fail(err);
        for (const auto& k : texts) {
            if (!SystemRowValues(t.table, k, keys.emplace_back(), err)) return Fail(err);
        }
    }
    std::sort(keys.begin(), keys.end(),
              [&](const RowValues& a, const RowValues& b) { return CompareKey(t.table, a, b) < 0; });
    std::vector<std::pair<std::string, RowValues>> rows;
    for (RowValues& v : keys) rows.emplace_back("#base-" + std::to_string(rows.size() + 1), std::move(v));
    return SeedFirstPage(t, rows);
}

bool Builder::SysInsert(Xact& x, const std::string& table, const std::map<std::string, std::string>& texts) {
    TableState* t = SystemTable(table);
    if (!t) return false;
    RowValues v;
    std::string err;
    if (!SystemRowValues(t->table, texts, v, err)) return Fail(err);
    return LoggedInsert(x, *t, std::move(v), "#" + std::to_string(t->inserts + 1), nullptr);
}

// The live rows of a system table whose columns have the given texts.
std::vector<LiveRow*> Builder::SysRows(const std::string& table, const std::map<std::string, std::string>& match) {
    std::vector<LiveRow*> out;
    auto it = m_tables.find(table);
    if (it == m_tables.end()) return out;
    TableState& t = it->second;
    for (LiveRow& r : t.rows) {
        if (!r.live) continue;
        bool ok = true;
        for (const auto& [name, text] : match) {
            const int c = t.table.FindColumn(name);
            ok = ok && c >= 0 &&
                 ValueText(t.table.columns[static_cast<size_t>(c)].type, r.values.values[static_cast<size_t>(c)]) == text;
        }
        if (ok) out.push_back(&r);
    }
    return out;
}

bool Builder::SysDelete(Xact& x, const std::string& table, const std::map<std::string, std::string>& match) {
    for (LiveRow* r : SysRows(table, match))
        if (!LoggedDelete(x, m_tables.at(table), *r)) return false;
    return true;
}

bool Builder::SysUpdate(Xact& x, const std::string& table, LiveRow& row, const std::map<std::string, std::string>& texts) {
    TableState& t = m_tables.at(table);
    RowValues after = row.values;
    std::string err;
    for (const auto& [name, text] : texts) {
        const int c = t.table.FindColumn(name);
        if (c < 0 || !ParseValue(t.table.columns[static_cast<size_t>(c)].type, text, after.values[static_cast<size_t>(c)], err))
            return Fail(err.empty() ? "system table " + table + " has no column " + name : err);
    }
    return LoggedUpdate(x, t, row, after, "modify-row");
}

// A column's value text in a row of a system table.
// The uid of a user or role of the database (dbo and public always are),
// or -1.
int Builder::UserUid(const std::string& name) {
    if (Standin::Lower(name) == "dbo") return 1;
    if (Standin::Lower(name) == "public") return 0;
    auto rows = SysRows("sysusers", {{"name", name}});
    if (rows.empty()) return -1;
    return std::stoi(SysText("sysusers", *rows[0], "uid"));
}

std::string Builder::SysText(const std::string& table, const LiveRow& row, const char* column) const {
    const TableState& t = m_tables.at(table);
    const int c = t.table.FindColumn(column);
    return c < 0 ? std::string() : ValueText(t.table.columns[static_cast<size_t>(c)].type, row.values.values[static_cast<size_t>(c)]);
}

std::string Builder::OwnerName(const TableState& t) const { return "[" + t.table.owner + "].[" + t.table.name + "]"; }

// Starts a DDL entry; the system-table records written from here on are
// its records.
void Builder::BeginDdl(const char* kind, const std::string& object, uint32_t id, const Xact& x) {
    ManifestDdl d;
    d.line = m_line->number;
    d.kind = kind;
    d.object = object;
    d.objectId = id;
    d.xact = x.id;
    m_ddlFirstOp = m_manifest.rowOps.size();
    m_manifest.ddl.push_back(d);
}

void Builder::EndDdl(const std::string& summary, const std::string& text) {
    ManifestDdl& d = m_manifest.ddl.back();
    d.summary = summary;
    d.text = text;
    for (size_t i = m_ddlFirstOp; i < m_manifest.rowOps.size(); ++i)
        d.lsns.insert(d.lsns.end(), m_manifest.rowOps[i].lsns.begin(), m_manifest.rowOps[i].lsns.end());
}

std::map<std::string, std::string> Builder::ColumnRow(const TableState& t, const Column& c) const {
    std::map<std::string, std::string> r = {
        {"name", c.name}, {"id", std::to_string(t.table.objectId)}, {"xtype", std::to_string(c.type.xtype)},
        {"typestat", c.nullable ? "0" : "1"}, {"xusertype", std::to_string(c.type.xtype)},
        {"length", std::to_string(c.type.length)}, {"xprec", std::to_string(TypePrecision(c.type))},
        {"xscale", std::to_string(c.type.scale)}, {"colid", std::to_string(c.colid)},
        {"xoffset", std::to_string(c.xoffset)}, {"bitpos", std::to_string(c.bitpos)},
        {"colstat", c.identity ? "1" : "0"}, {"colorder", std::to_string(c.colid)},
        {"offset", std::to_string(c.xoffset)}, {"status", std::to_string((c.nullable ? 0x08 : 0) | (c.identity ? 0x80 : 0))},
        {"type", std::to_string(c.type.xtype)}, {"usertype", std::to_string(c.type.xtype)},
        {"prec", std::to_string(TypePrecision(c.type))}, {"scale", std::to_string(c.type.scale)},
        {"isnullable", c.nullable ? "1" : "0"}};
    // A DEFAULT declared with the table names its object in cdefault.
    if (auto declared = m_declaredChecks.find(t.table.objectId); declared != m_declaredChecks.end())
        for (const DeclaredConstraint& d : declared->second)
            if (d.kind == "D" && Standin::Lower(d.column) == Standin::Lower(c.name)) r["cdefault"] = std::to_string(d.id);
    if (!c.collation.empty()) {
        r["collation"] = c.collation;
        r["collationid"] = "872468488";
    }
    if (c.identity && c.type.xtype != R::kXDecimal && c.type.xtype != R::kXNumeric) {
        // autoval: the last value, the seed and the increment in the
        // column's width, then one byte.
        std::vector<uint8_t> a;
        for (int64_t v : {c.seed, c.seed, c.increment})
            for (size_t i = 0; i < c.type.length; ++i) a.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
        a.push_back(0);
        r["autoval"] = HexOf(a);
    }
    return r;
}

bool Builder::IndexRowTexts(TableState& t, const ManifestIndexDef& def, SysRowList& out) {
    const bool clustered = def.indexId == 1;
    std::vector<uint16_t> colids;
    for (const std::string& n : def.columns) {
        const int c = t.table.FindColumn(n);
        if (c < 0) return Fail("table " + t.table.name + " has no column " + n);
        colids.push_back(t.table.columns[static_cast<size_t>(c)].colid);
    }
    // A non-unique clustered key carries the uniqueifier as its last key.
    std::vector<uint16_t> keys = colids;
    if (clustered && !def.unique) keys.push_back(0);
    const uint32_t first = t.pages.empty() ? 0 : t.pages.front();
    int status = clustered ? 0x10 : 0;
    if (def.unique) status |= 0x2;
    if (clustered && def.unique && def.name.rfind("PK_", 0) == 0) status |= 0x800;
    // A key constraint's index: its sysobjects row (xtype PK or UQ, the
    // table in parent_obj) goes before it, and its status says which key.
    auto constraint = m_constraints.find({Standin::Lower(t.table.name), Standin::Lower(def.name)});
    if (constraint != m_constraints.end()) {
        const std::string& kind = constraint->second.first;
        status |= kind == "PK" ? 0x800 : 0x1000;
        const std::string now = DateTimeText(TakeClock());
        out.push_back({"sysobjects",
                       {{"name", def.name}, {"id", std::to_string(constraint->second.second)}, {"xtype", kind},
                        {"uid", std::to_string(std::max(UserUid(t.table.owner), 0))},
                        {"parent_obj", std::to_string(t.table.objectId)}, {"crdate", now}, {"refdate", now},
                        {"type", "K"}, {"userstat", "0"}, {"sysstat", "9"}}});
    }
    out.push_back({"sysindexes",
                   {{"id", std::to_string(t.table.objectId)}, {"status", std::to_string(status)},
                    {"first", PageIdHex(clustered ? first : 0)}, {"indid", std::to_string(def.indexId)},
                    {"root", PageIdHex(clustered ? (t.root && !PageOf(t.root).released ? t.root : first) : 0)}, {"minlen", std::to_string(R::kFixedStart + t.table.fixedLength)},
                    {"keycnt", std::to_string(keys.size())}, {"groupid", "1"}, {"FirstIAM", PageIdHex(0)},
                    {"keys", IndexKeysText(keys)}, {"name", def.name}}});
    for (size_t i = 0; i < colids.size(); ++i)
        out.push_back({"sysindexkeys",
                       {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(def.indexId)},
                        {"colid", std::to_string(colids[i])}, {"keyno", std::to_string(i + 1)}}});
    return true;
}

bool Builder::InsertSysRows(Xact& x, const SysRowList& rows) {
    for (const auto& [table, texts] : rows)
        if (!SysInsert(x, table, texts)) return false;
    return true;
}

// create T TABLE: the CREATE TABLE of a table defined by table and column
// lines, as its sysobjects, syscolumns, sysindexes and sysindexkeys inserts.
bool Builder::DoCreate() {
    if (!Words(3, "create T TABLE")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !PrepareTable(*t)) return false;
    if (t->system || t->created) return Fail("table " + t->table.name + " is created already");
    if (t->seeded) return Fail("table " + t->table.name + " exists before the log: its system rows are on the pages");
    BeginDdl("create-table", t->table.name, t->table.objectId, *x);
    SysRowList rows;
    if (!TableRowTexts(*t, rows) || !InsertSysRows(*x, rows)) return false;
    t->created = true;
    // A rollback leaves no table: its name is free again, as after a DROP
    // TABLE.
    UndoStep undo;
    undo.table = t;
    undo.op = "model";
    undo.restore = [t](Xact&) {
        t->created = false;
        t->dropped = true;
        return true;
    };
    x->undo.push_back(std::move(undo));
    std::string defs;
    for (const Column& c : t->table.columns)
        if (!c.dropped) defs += (defs.empty() ? "" : ", ") + ColumnDefinitionText(c);
    EndDdl("CREATE TABLE " + OwnerName(*t), "CREATE TABLE " + OwnerName(*t) + " (" + defs + ")");
    return true;
}

// The system-table rows of a table, in the order CREATE TABLE logs them:
// sysobjects, syscolumns, sysindexes (the heap's, each index's with its
// sysindexkeys, the text index's).
bool Builder::TableRowTexts(TableState& t, SysRowList& out) {
    // The owner is a user or role of the database when the rows are written.
    const int owner = UserUid(t.table.owner);
    if (owner < 0) return Fail("table " + t.table.name + " has no owner " + t.table.owner + " in the database");
    const std::string now = DateTimeText(TakeClock());
    size_t live = 0;
    for (const Column& c : t.table.columns) live += !c.dropped;
    out.push_back({"sysobjects",
                   {{"name", t.table.name}, {"id", std::to_string(t.table.objectId)}, {"xtype", "U"},
                    {"uid", std::to_string(owner)},
                    {"info", std::to_string(live)}, {"crdate", now}, {"refdate", now}, {"type", "U"},
                    {"userstat", "1"}, {"sysstat", "3"}}});
    for (const Column& c : t.table.columns)
        if (!c.dropped) out.push_back({"syscolumns", ColumnRow(t, c)});
    if (!t.table.clustered) out.push_back({"sysindexes", HeapIndexRow(t)});
    for (const ManifestIndexDef& i : t.indexes)
        if (!IndexRowTexts(t, i, out)) return false;
    bool blobs = false;
    for (const Column& c : t.table.columns) blobs = blobs || (IsBlobType(c.type.xtype) && !c.dropped);
    if (blobs)
        out.push_back({"sysindexes",
                       {{"id", std::to_string(t.table.objectId)}, {"indid", "255"}, {"name", "t" + t.table.name},
                        {"first", PageIdHex(0)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)}, {"groupid", "1"}}});
    if (auto declared = m_declaredChecks.find(t.table.objectId); declared != m_declaredChecks.end())
        for (const DeclaredConstraint& c : declared->second)
            if (!CheckDefaultRows(t, c, out)) return false;
    return true;
}

// A heap's sysindexes row (indid 0).
std::map<std::string, std::string> Builder::HeapIndexRow(const TableState& t) const {
    const uint32_t first = t.pages.empty() ? 0 : t.pages.front();
    return {{"id", std::to_string(t.table.objectId)}, {"indid", "0"}, {"name", t.table.name},
            {"first", PageIdHex(first)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)},
            {"groupid", "1"}, {"minlen", std::to_string(R::kFixedStart + t.table.fixedLength)}};
}

// A table the script declares without creating it in the log existed
// before the log began: its system rows are put on the system tables'
// pages without log records, as the database held them when the log
// starts. Done when a backup of the data or the end of the script needs
// them, or a logged change of the table does.
bool Builder::SeedTable(TableState& t) {
    if (t.system || t.created || t.seeded || t.dropped || t.table.columns.empty()) return true;
    if (!PrepareTable(t)) return false;
    SysRowList rows;
    if (!TableRowTexts(t, rows)) return false;
    t.seeded = true;
    for (const auto& [table, texts] : rows) {
        TableState* s = SystemTable(table);
        if (!s) return false;
        RowValues v;
        std::string err;
        if (!SystemRowValues(s->table, texts, v, err)) return Fail(err);
        LiveRow& row = s->rows.emplace_back();
        row.label = "#" + std::to_string(s->inserts + 1);
        row.values = std::move(v);
        Xact unlogged;
        ManifestRowOp ignored;
        m_unlogged = true;
        const bool placed = InsertRow(unlogged, *s, row, false, ignored);
        m_unlogged = false;
        if (!placed || !SeedIntoBackups(*s, row)) return false;
        ++s->inserts;
        s->Name(row);
    }
    return true;
}

// The table existed before the log, so also at every database backup
// taken before the script described it: its system row goes into those
// backups' pages of the system table as well, in key order on the page
// that held its key then (the page it lies on now where the system table
// had none). The table had no rows then, so its sysindexes rows name no
// pages there.
bool Builder::SeedIntoBackups(const TableState& s, LiveRow& row) {
    const DataPage& now = PageOf(row.rid.page);
    std::vector<uint8_t> bytes(now.Row(row.rid.slot), now.Row(row.rid.slot) + now.lengths[row.rid.slot]);
    if (s.table.name == "sysindexes")
        for (const char* name : {"first", "root", "FirstIAM"}) {
            const int c = s.table.FindColumn(name);
            if (c >= 0) std::memset(&bytes[static_cast<size_t>(s.table.columns[static_cast<size_t>(c)].xoffset)], 0, 6);
        }
    ++m_backupInputs;
    for (Cut& cut : m_cuts) {
        if (cut.type == 'L') continue;
        auto lowOf = [](const DataPage& pg) -> const RowValues* {
            if (pg.hasLow) return &pg.low;
            for (const LiveRow* o : pg.owners)
                if (o) return &o->values;
            return nullptr;
        };
        // The chain from its head: the last page whose low key is not
        // above the row's, else the head.
        DataPage* target = nullptr;
        for (auto& [number, pg] : cut.rowPages)
            if (pg.objectId == s.table.objectId && pg.type == P::kTypeData && pg.prev == 0) target = &pg;
        for (DataPage* pg = target; pg && pg->next;) {
            auto next = cut.rowPages.find(pg->next);
            if (next == cut.rowPages.end()) break;
            pg = &next->second;
            const RowValues* low = lowOf(*pg);
            if (low && CompareKey(s.table, *low, row.values) <= 0) target = pg;
        }
        if (!target) {
            if (cut.rowPages.count(now.number))
                return Fail("the backup at line " + std::to_string(cut.line) + " has page " + std::to_string(now.number) +
                            " of another object");
            DataPage& fresh = cut.rowPages[now.number];
            fresh.number = now.number;
            fresh.type = now.type;
            fresh.objectId = now.objectId;
            fresh.indexId = now.indexId;
            fresh.bytes.assign(P::kPageSize, 0);
            target = &fresh;
        }
        size_t slot = 0;
        while (slot < target->owners.size() &&
               (!target->owners[slot] || CompareKey(s.table, target->owners[slot]->values, row.values) <= 0))
            ++slot;
        if (!PlaceBytes(*target, slot, true, bytes))
            return Fail("table " + s.table.name + " has no room on page " + std::to_string(target->number) +
                        " of the backup at line " + std::to_string(cut.line) + " for a row of a table that existed before the log");
        target->owners[slot] = &row;
    }
    return true;
}

bool Builder::SeedTables() {
    for (auto& [name, t] : m_tables)
        if (!SeedTable(t)) return false;
    // Where sysindexes holds the system tables' rows, sysindexkeys holds
    // their keys: a table not written yet is put on the pages a database is
    // made with, so no page the script takes later moves.
    if (!m_tables.count("sysindexes") || m_tables.count("sysindexkeys")) return true;
    m_systemPages = true;
    const bool made = SystemTable("sysindexkeys") != nullptr;
    m_systemPages = false;
    return made;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
