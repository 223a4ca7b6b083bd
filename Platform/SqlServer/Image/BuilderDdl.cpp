// DDL lines of a script besides CREATE TABLE: DROP, TRUNCATE, procedures,
// views, triggers, dependencies, constraints and DROP INDEX, and the
// rollback of a TRUNCATE.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

// drop T NAME: a table's or an object's system rows are deleted.
bool Builder::DoDrop() {
    if (!Words(3, "drop T TABLE|OBJECT")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    auto declared = m_tables.find(Standin::Lower(name));
    if (declared != m_tables.end() && !SeedTable(declared->second)) return false;
    auto obj = SysRows("sysobjects", {{"name", name}});
    if (obj.empty()) return Fail("no object " + name + " was created in the log");
    const std::string id = SysText("sysobjects", *obj[0], "id");
    const std::string xtype = SysText("sysobjects", *obj[0], "xtype");
    TableState* t = nullptr;
    auto it = m_tables.find(Standin::Lower(name));
    if (it != m_tables.end() && !it->second.system) t = &it->second;
    const bool table = xtype == "U ";
    const uint32_t parentId = xtype == "TR" ? static_cast<uint32_t>(std::stoul("0" + SysText("sysobjects", *obj[0], "parent_obj"))) : 0;
    BeginDdl(table ? "drop-table" : "drop-object", name, static_cast<uint32_t>(std::stoul(id)), *x);
    // A rollback gives the table back as it was, pages and model.
    if (t) {
        KeptModel kept = KeepModel(*t);
        std::vector<std::pair<uint32_t, uint8_t>> released;
        if (!ReleasePages(*x, *t, id, &released)) return false;
        UndoModelLater(*x, *t, std::move(kept), std::move(released));
        ForgetConstraints(Standin::Lower(t->table.name));
    }
    if (!SysDelete(*x, "sysobjects", {{"id", id}}) || !SysDelete(*x, "syscolumns", {{"id", id}}) ||
        !SysDelete(*x, "sysindexes", {{"id", id}}) || !SysDelete(*x, "sysindexkeys", {{"id", id}}) ||
        !SysDelete(*x, "syscomments", {{"id", id}}) || !SysDelete(*x, "syspermissions", {{"id", id}}) ||
        !SysDelete(*x, "sysprotects", {{"id", id}}) || !SysDelete(*x, "sysdepends", {{"id", id}}) ||
        !SysDelete(*x, "sysdepends", {{"depid", id}}))
        return false;
    // A table's triggers and constraints go with it, and a FOREIGN KEY's
    // sysreferences row; a view's INSTEAD OF triggers go with the view.
    if (table && m_tables.count("sysreferences") && !SysDelete(*x, "sysreferences", {{"fkeyid", id}})) return false;
    if (table || xtype == "V ")
        for (LiveRow* child : SysRows("sysobjects", {{"parent_obj", id}})) {
            const std::string childId = SysText("sysobjects", *child, "id");
            m_triggerActions.erase(static_cast<uint32_t>(std::stoul(childId)));
            if (!SysDelete(*x, "sysobjects", {{"id", childId}}) || !SysDelete(*x, "syscomments", {{"id", childId}}) ||
                !SysDelete(*x, "sysdepends", {{"id", childId}}))
                return false;
        }
    // A dropped trigger's table no longer names it.
    if (parentId && !SysRows("sysobjects", {{"id", std::to_string(parentId)}}).empty() &&
        !TriggerColumns(*x, parentId, static_cast<uint32_t>(std::stoul(id)), 0, true))
        return false;
    const std::string owner = "[dbo].[" + name + "]";
    if (table) {
        if (t) t->dropped = true;
        EndDdl("DROP TABLE " + (t ? OwnerName(*t) : owner), "DROP TABLE " + (t ? OwnerName(*t) : owner));
    } else {
        static const std::map<std::string, std::string> kWords = {
            {"P ", "PROCEDURE"}, {"V ", "VIEW"}, {"FN", "FUNCTION"}, {"IF", "FUNCTION"}, {"TF", "FUNCTION"}, {"TR", "TRIGGER"}};
        auto w = kWords.find(xtype);
        const std::string word = w == kWords.end() ? std::string("OBJECT") : w->second;
        // A reader's short text names a function's kind.
        const std::string named = xtype == "FN"   ? "/* scalar */ FUNCTION"
                                  : xtype == "IF" ? "/* inline */ FUNCTION"
                                  : xtype == "TF" ? "/* multi-statement */ FUNCTION"
                                                  : word;
        EndDdl("DROP " + named + " " + owner + " ...", "DROP " + word + " " + owner);
    }
    return true;
}

// DROP TABLE gives the table's pages back (LoggedDdl.h). Its sysindexes
// rows first get the row count SQL Server keeps in them without logging
// it, so the deletes of those rows carry it.
bool Builder::ReleasePages(Xact& x, TableState& t, const std::string& id,
                           std::vector<std::pair<uint32_t, uint8_t>>* released) {
    uint64_t rows = 0;
    for (const LiveRow& r : t.rows) rows += r.live;
    TableState& sys = m_tables.at("sysindexes");
    for (LiveRow* r : SysRows("sysindexes", {{"id", id}})) {
        const std::string indid = SysText("sysindexes", *r, "indid");
        if (indid != "0" && indid != "1") continue;
        RowValues after = r->values;
        std::string err;
        bool changed = false;
        for (const char* column : {"rowcnt", "rows"}) {
            const int c = sys.table.FindColumn(column);
            if (c < 0) continue;
            const Column& col = sys.table.columns[static_cast<size_t>(c)];
            Value& v = after.values[static_cast<size_t>(c)];
            if (ValueText(col.type, v) == std::to_string(rows)) continue;
            if (!ParseValue(col.type, std::to_string(rows), v, err)) return Fail(err);
            changed = true;
        }
        // A row that already holds the count (an empty table's 0) is left
        // as it is.
        if (!changed) continue;
        ManifestRowOp unlogged;
        m_unlogged = true;
        const bool ok = UpdateRow(x, sys, *r, after, "modify-row", false, unlogged);
        m_unlogged = false;
        if (!ok) return false;
    }
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
        }
    if (released) *released = pages;
    for (const ReleasedRun& run : ReleasedRuns(std::move(pages))) {
        ManifestRecord rec;
        rec.rowId = {run.pfsPage, 1, 0};
        Lsn lsn;
        if (!AddRecord(L::kOpModifyRow, L::kContextPfs, x.id, x.last, 0, ReleaseRecordBody(run, Lsn()), rec, lsn))
            return false;
        x.last = lsn;
    }
    return true;
}

// truncate T TABLE: TRUNCATE TABLE (LoggedDdl.h). No row is deleted in
// the log: the table's pages are given back as DROP TABLE gives them,
// their rows left on them, and its sysindexes rows are updated, the heap's
// or clustered index's first: its row count to 0 (the count kept unlogged
// before, so the record's before value is the rows the table held) with
// FirstIAM, then first and root. The next row takes a new first page.
bool Builder::DoTruncate() {
    if (!Words(3, "truncate T TABLE")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !PrepareTable(*t) || !SeedTable(*t))
        return false;
    if (t->system || t->dropped || (!t->created && !t->seeded))
        return Fail("table " + t->table.name + " is not in the database");
    const std::string id = std::to_string(t->table.objectId);
    BeginDdl("truncate-table", t->table.name, t->table.objectId, *x);
    // The table as it is, for a rollback: the page releases and sysindexes
    // updates below are the transaction's, and its abort gives the pages
    // and rows back.
    auto kept = std::make_shared<TruncatedTable>();
    for (LiveRow& row : t->rows)
        if (row.live) kept->rows.push_back(&row);
    kept->labels = t->labels;
    kept->numbered = t->numbered;
    kept->pages = t->pages;
    kept->levels = t->levels;
    kept->parentOf = t->parentOf;
    kept->root = t->root;
    kept->textPage = t->textPage;
    kept->nextIdentity = t->nextIdentity;
    kept->identityUsed = t->identityUsed;
    kept->emptied = t->emptied;
    kept->nc = t->nc;
    if (!ReleasePages(*x, *t, id, &kept->released)) return false;
    UndoStep step;
    step.table = t;
    step.op = "truncate";
    step.truncated = std::move(kept);
    x->undo.push_back(std::move(step));
    const std::string none = PageIdHex(0);
    for (LiveRow* r : SysRows("sysindexes", {{"id", id}})) {
        const std::string indid = SysText("sysindexes", *r, "indid");
        std::vector<std::map<std::string, std::string>> steps;
        if (indid == "0" || indid == "1") steps.push_back({{"rowcnt", "0"}, {"rows", "0"}, {"FirstIAM", none}});
        else steps.push_back({{"FirstIAM", none}});
        steps.push_back({{"first", none}, {"root", none}});
        for (const auto& texts : steps) {
            // A value that is there already is no change; a row with none
            // is not written.
            const Table& sys = m_tables.at("sysindexes").table;
            bool changes = false;
            for (const auto& [column, text] : texts) {
                const int c = sys.FindColumn(column);
                if (c < 0) return Fail("system table sysindexes has no column " + column);
                Value v;
                std::string err;
                if (!ParseValue(sys.columns[static_cast<size_t>(c)].type, text, v, err)) return Fail(err);
                const Value& now = r->values.values[static_cast<size_t>(c)];
                changes = changes || now.null || now.bytes != v.bytes;
            }
            if (changes && !SysUpdate(*x, "sysindexes", *r, texts)) return false;
        }
    }
    for (LiveRow& row : t->rows) {
        if (!row.live) continue;
        row.live = false;
        t->Unname(row);
    }
    t->pages.clear();
    t->textPage = 0;
    t->identityUsed = false;
    t->emptied = {static_cast<uint16_t>(t->table.clustered ? 1 : 0), R::kTextIndexId};
    for (const auto& [indexId, ix] : t->nc) t->emptied.insert(indexId);
    t->nc.clear();
    EndDdl("TRUNCATE TABLE " + t->table.name, "TRUNCATE TABLE " + t->table.name);
    return true;
}

// procedure T NAME [kind=P|V|FN|TR] text=TEXT|texthex=0xUTF8 [encrypted=0|1]
// [unicode=0|1] [replace=0|1]: a procedure, view, function or trigger as
// its sysobjects row and syscomments rows; texthex gives a text with line
// breaks as the hex of its UTF-8 bytes. The text is kept as SQL Server 7.0
// and 2000 keep it: UTF-16 in rows of up to 4,000 characters
// (syscomments.text is nvarchar(4000) over ctext); unicode=0 keeps it
// compressed instead, a byte to a character in rows of up to 4,000 bytes,
// with the compressed bit 0x2 in status. An encrypted text is kept
// scrambled, with the bit 0x1 in status. replace=1 is the ALTER
// of an object of that kind: its syscomments rows are deleted and written
// again, and its sysobjects row's schema_ver and base_schema_ver go up by
// 16. A trigger's row holds kTriggerInsteadOf in status for insteadof=1;
// its ALTER sets or clears it and keeps kTriggerDisabled.
bool Builder::DoProcedure() {
    if (!Words(3, "procedure T NAME [kind=P|V|FN|IF|TF|TR] [parent=TABLE actions=insert,update,delete [insteadof=0|1]] "
                  "text=TEXT|texthex=0xUTF8 [encrypted=0|1] [unicode=0|1] [replace=0|1]"))
        return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    std::string kind = "P";
    if (const std::string* k = Opt("kind")) kind = *k;
    static const std::map<std::string, std::string> kWords = {
        {"P", "PROCEDURE"},          {"V", "VIEW"},
        {"FN", "/* scalar */ FUNCTION"}, {"IF", "/* inline */ FUNCTION"},
        {"TF", "/* multi-statement */ FUNCTION"}, {"TR", "TRIGGER"}};
    if (!kWords.count(kind)) return Fail("kind must be P, V, FN, IF, TF or TR");
    // A trigger's table and the actions it fires for.
    uint32_t parentId = 0;
    uint8_t actions = 0;
    const std::string* parent = Opt("parent");
    const std::string* actionList = Opt("actions");
    if ((parent || actionList) && kind != "TR") return Fail("parent= and actions= belong to a trigger");
    if (parent) {
        auto declared = m_tables.find(Standin::Lower(*parent));
        if (declared != m_tables.end() && !SeedTable(declared->second)) return false;
        // (An INSTEAD OF trigger may be on a view.)
        auto table = SysRows("sysobjects", {{"name", *parent}, {"xtype", "U "}});
        if (table.empty()) table = SysRows("sysobjects", {{"name", *parent}, {"xtype", "V "}});
        if (table.empty()) return Fail("no table or view " + *parent + " for trigger " + name);
        parentId = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *table[0], "id")));
        if (!actionList) return Fail("a trigger on a table needs actions=insert,update,delete");
        for (size_t at = 0; at <= actionList->size();) {
            const size_t comma = std::min(actionList->find(',', at), actionList->size());
            const std::string a = actionList->substr(at, comma - at);
            at = comma + 1;
            const std::string w = Standin::Lower(a);
            const uint8_t bit = w == "insert" ? kTriggerInsert : w == "update" ? kTriggerUpdate : w == "delete" ? kTriggerDelete : 0;
            if (!bit) return Fail("bad trigger action " + a);
            actions = static_cast<uint8_t>(actions | bit);
        }
    } else if (actionList) {
        return Fail("actions= needs parent=TABLE");
    }
    const std::string* given = Opt("text");
    const std::string* hex = Opt("texthex");
    if (given && hex) return Fail("procedure takes text= or texthex=, not both");
    std::string text = given ? *given : std::string();
    if (hex) {
        std::vector<uint8_t> bytes;
        if (!ParseHexBytes(*hex, bytes)) return Fail("bad value for texthex: " + *hex);
        text.assign(bytes.begin(), bytes.end());
    }
    if (text.empty()) return Fail("procedure needs text=TEXT or texthex=0xUTF8");
    uint64_t encrypted = 0, unicode = 1, replace = 0, insteadOf = 0;
    if (!OptNumber("encrypted", 1, encrypted) || !OptNumber("unicode", 1, unicode) || !OptNumber("replace", 1, replace) ||
        !OptNumber("insteadof", 1, insteadOf))
        return false;
    if (insteadOf && !parent) return Fail("insteadof= belongs to a trigger");
    std::vector<std::vector<uint8_t>> chunks;
    if (!CommentChunks(text, unicode != 0, encrypted != 0, chunks)) return Fail("the text is not UTF-8");
    const auto existing = SysRows("sysobjects", {{"name", name}});
    uint32_t id = 0;
    if (replace) {
        if (existing.empty()) return Fail("no object " + name + " to alter");
        std::string xtype = SysText("sysobjects", *existing[0], "xtype");
        while (!xtype.empty() && xtype.back() == ' ') xtype.pop_back();
        if (xtype != kind) return Fail("object " + name + " is not of kind " + kind);
        const std::string idText = SysText("sysobjects", *existing[0], "id");
        id = static_cast<uint32_t>(std::stoul(idText));
        BeginDdl("alter-object", name, id, *x);
        const long long version = std::stoll("0" + SysText("sysobjects", *existing[0], "schema_ver"));
        const long long base = std::stoll("0" + SysText("sysobjects", *existing[0], "base_schema_ver"));
        std::map<std::string, std::string> changed = {{"schema_ver", std::to_string(version + 16)},
                                                      {"base_schema_ver", std::to_string(base + 16)}};
        if (kind == "TR") {
            const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *existing[0], "status")));
            changed["status"] = std::to_string(static_cast<int32_t>((status & ~kTriggerInsteadOf) |
                                                                    (insteadOf ? kTriggerInsteadOf : 0)));
        }
        if (!SysDelete(*x, "syscomments", {{"id", idText}}) || !SysDelete(*x, "sysdepends", {{"id", idText}}) ||
            !SysUpdate(*x, "sysobjects", *existing[0], changed))
            return false;
    } else {
        if (!existing.empty()) return Fail("object " + name + " exists");
        id = m_nextObjectId;
        m_nextObjectId += 16;
        BeginDdl("create-object", name, id, *x);
        const std::string now = DateTimeText(TakeClock());
        // sysstat's low bits name the kind (procedure 4, view 2, trigger
        // 8); a trigger's row names its table in parent_obj and deltrig.
        const char* sysstat = kind == "P" ? "4" : kind == "V" ? "2" : kind == "TR" ? "8" : "0";
        if (!SysInsert(*x, "sysobjects",
                       {{"name", name}, {"id", std::to_string(id)}, {"xtype", kind}, {"uid", "1"}, {"crdate", now},
                        {"refdate", now}, {"type", kind}, {"userstat", "0"}, {"sysstat", sysstat},
                        {"status", std::to_string(insteadOf ? kTriggerInsteadOf : 0)},
                        {"parent_obj", std::to_string(parentId)}, {"deltrig", std::to_string(parentId)}}))
            return false;
    }
    for (size_t i = 0; i < chunks.size(); ++i)
        if (!SysInsert(*x, "syscomments",
                       {{"id", std::to_string(id)}, {"number", "1"}, {"colid", std::to_string(i + 1)},
                        {"status", std::to_string((encrypted ? 1 : 0) | (unicode ? 0 : 2))},
                        {"ctext", HexOf(chunks[i])}}))
            return false;
    if (parentId) {
        UndoTriggerActionsLater(*x, id);
        m_triggerActions[id] = actions;
        if (!TriggerColumns(*x, parentId, id, actions, false)) return false;
    }
    // An encrypted text gives a reader no statement to repeat.
    EndDdl(std::string(replace ? "ALTER " : "CREATE ") + kWords.at(kind) + " [dbo].[" + name + "] " +
               (encrypted ? "... [ENCRYPTED] ..." : "..."),
           encrypted ? std::string() : text);
    return true;
}

// triggerstatus T NAME disabled=0|1: ALTER TABLE ... DISABLE or ENABLE
// TRIGGER of one trigger, kTriggerDisabled set or cleared in its sysobjects
// row's status (one MODIFY_ROW in transaction T); the table's row stays as
// it was.
bool Builder::DoTriggerStatus() {
    if (!Words(3, "triggerstatus T NAME disabled=0|1")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    uint64_t disabled = 0;
    if (!Opt("disabled")) return Fail("triggerstatus needs disabled=0|1");
    if (!OptNumber("disabled", 1, disabled)) return false;
    const auto trigger = SysRows("sysobjects", {{"name", name}, {"xtype", "TR"}});
    if (trigger.empty()) return Fail("no trigger " + name);
    const uint32_t id = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *trigger[0], "id")));
    const auto table = SysRows("sysobjects", {{"id", SysText("sysobjects", *trigger[0], "parent_obj")}});
    const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *trigger[0], "status")));
    BeginDdl("trigger-status", name, id, *x);
    if (!SysUpdate(*x, "sysobjects", *trigger[0],
                   {{"status", std::to_string(static_cast<int32_t>(disabled ? status | kTriggerDisabled
                                                                            : status & ~kTriggerDisabled))}}))
        return false;
    EndDdl("ALTER TABLE [dbo].[" + (table.empty() ? std::string() : SysText("sysobjects", *table[0], "name")) + "] " +
               (disabled ? "DISABLE" : "ENABLE") + " TRIGGER [" + name + "]",
           std::string());
    return true;
}

// A table's schema changes: its sysobjects row gets the next schema
// version (SQL Server counts it in steps of 16, in schema_ver and
// base_schema_ver) with the other values given, in one MODIFY_ROW.
bool Builder::ChangeSchema(Xact& x, uint32_t id, std::map<std::string, std::string> texts) {
    auto obj = SysRows("sysobjects", {{"id", std::to_string(id)}});
    if (obj.empty()) return Fail("object " + std::to_string(id) + " has no sysobjects row");
    for (const char* column : {"schema_ver", "base_schema_ver"})
        texts[column] = std::to_string(std::stoll("0" + SysText("sysobjects", *obj[0], column)) + 16);
    return SysUpdate(x, "sysobjects", *obj[0], texts);
}

// dropindex T TABLE NAME: DROP INDEX of a nonclustered index, or ALTER
// TABLE ... DROP CONSTRAINT of the key constraint it enforces: the
// constraint's sysobjects row, the index's sysindexes and sysindexkeys rows
// are deleted and its pages given back (MODIFY_ROW of the PFS bytes, as
// DROP TABLE gives pages back); later changes of the table leave it out.
bool Builder::DoDropIndex() {
    if (!Words(4, "dropindex T TABLE NAME")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    if (!t->created && !t->seeded) return Fail("table " + t->table.name + " is not created in the log");
    auto def = std::find_if(t->indexes.begin(), t->indexes.end(), [&](const ManifestIndexDef& d) {
        return Standin::Lower(d.name) == Standin::Lower(m_line->words[3]);
    });
    if (def == t->indexes.end()) return Fail("table " + t->table.name + " has no index " + m_line->words[3]);
    if (def->indexId < 2) return DropClusteredKey(*x, *t, def);
    const std::string id = std::to_string(t->table.objectId), indid = std::to_string(def->indexId);
    const std::string name = def->name;
    if (!NcSetUp(*t)) return false;
    KeptModel kept = KeepModel(*t);
    BeginDdl("drop-index", name, t->table.objectId, *x);
    auto constraint = m_constraints.find({Standin::Lower(t->table.name), Standin::Lower(name)});
    if ((constraint != m_constraints.end() &&
         !SysDelete(*x, "sysobjects", {{"id", std::to_string(constraint->second.second)}})) ||
        !SysDelete(*x, "sysindexes", {{"id", id}, {"indid", indid}}) ||
        !SysDelete(*x, "sysindexkeys", {{"id", id}, {"indid", indid}}))
        return false;
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t->table.objectId && pg.indexId == def->indexId && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
        }
    if (!PfsRecords(*x, pages, false, false)) return false;
    UndoModelLater(*x, *t, std::move(kept), std::move(pages));
    t->nc.erase(def->indexId);
    t->indexes.erase(def);
    if (constraint != m_constraints.end()) m_constraints.erase(constraint);
    EndDdl("DROP INDEX " + t->table.name + ".[" + name + "]", "DROP INDEX " + t->table.name + ".[" + name + "]");
    return true;
}

// foreignkey T TABLE NAME references=TABLE columns=COL,.. refcolumns=COL,..
// [delete=cascade] [update=cascade]:
// ALTER TABLE ... ADD CONSTRAINT NAME FOREIGN KEY (or CREATE TABLE's): the
// constraint's sysobjects row (xtype F, the table in parent_obj; info the
// column's colid for a key of one column; status 0x1000 for ON DELETE
// CASCADE, 0x2000 for ON UPDATE CASCADE) and its sysreferences row: the
// referencing and referenced colids (fkey1.., rkey1.., and as 2-byte lists
// in forkeys and refkeys), the referenced table's unique index that holds
// the referenced columns (rkeyindid).
bool Builder::DoForeignKey() {
    if (!Words(4, "foreignkey T TABLE NAME references=TABLE columns=COL,.. refcolumns=COL,..")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    TableState* r = nullptr;
    const std::string* refName = Opt("references");
    const std::string* cols = Opt("columns");
    const std::string* refCols = Opt("refcolumns");
    if (!refName || !cols || !refCols) return Fail("foreignkey needs references=, columns= and refcolumns=");
    uint32_t status = 0;
    for (const auto& [option, bit] : {std::pair{"delete", kDeleteCascade}, {"update", kUpdateCascade}})
        if (const std::string* action = Opt(option)) {
            if (*action != "cascade" && *action != "noaction") return Fail(std::string(option) + "= is cascade or noaction");
            if (*action == "cascade") status |= bit;
        }
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t) || !FindTable(*refName, r) ||
        !SeedTable(*r))
        return false;
    if (!t->created && !t->seeded) return Fail("table " + t->table.name + " is not created in the log");
    const std::vector<std::string> fk = SplitList(*cols), rk = SplitList(*refCols);
    if (fk.size() != rk.size() || fk.size() > 16) return Fail("a foreign key has as many columns as it references, 16 at most");
    std::vector<uint16_t> fkeys, rkeys;
    for (const std::string& n : fk) {
        const int c = t->table.FindColumn(n);
        if (c < 0) return Fail("table " + t->table.name + " has no column " + n);
        fkeys.push_back(t->table.columns[static_cast<size_t>(c)].colid);
    }
    for (const std::string& n : rk) {
        const int c = r->table.FindColumn(n);
        if (c < 0) return Fail("table " + r->table.name + " has no column " + n);
        rkeys.push_back(r->table.columns[static_cast<size_t>(c)].colid);
    }
    // The referenced columns are a unique index's key, in any order.
    int indid = -1;
    for (const ManifestIndexDef& d : r->indexes) {
        if (!d.unique || d.columns.size() != rk.size()) continue;
        bool all = true;
        for (const std::string& n : rk)
            all = all && std::any_of(d.columns.begin(), d.columns.end(),
                                     [&](const std::string& k) { return Standin::Lower(k) == Standin::Lower(n); });
        if (all && (indid < 0 || d.indexId < indid)) indid = d.indexId;
    }
    if (indid < 0) return Fail("table " + r->table.name + " has no unique index on " + *refCols);
    const std::string& name = m_line->words[3];
    const uint32_t id = m_nextObjectId;
    m_nextObjectId += 16;
    BeginDdl("create-constraint", name, t->table.objectId, *x);
    const std::string now = DateTimeText(TakeClock());
    std::map<std::string, std::string> refs = {
        {"constid", std::to_string(id)}, {"fkeyid", std::to_string(t->table.objectId)},
        {"rkeyid", std::to_string(r->table.objectId)}, {"rkeyindid", std::to_string(indid)},
        {"keycnt", std::to_string(fk.size())}, {"fkeydbid", "0"}, {"rkeydbid", "0"}};
    std::vector<uint8_t> forkeys, refkeys;
    for (size_t i = 0; i < 16; ++i) {
        refs["fkey" + std::to_string(i + 1)] = std::to_string(i < fkeys.size() ? fkeys[i] : 0);
        refs["rkey" + std::to_string(i + 1)] = std::to_string(i < rkeys.size() ? rkeys[i] : 0);
        for (const auto& [list, keys] : {std::make_pair(&forkeys, &fkeys), std::make_pair(&refkeys, &rkeys)})
            if (i < keys->size()) {
                list->push_back(static_cast<uint8_t>((*keys)[i]));
                list->push_back(static_cast<uint8_t>((*keys)[i] >> 8));
            }
    }
    refs["forkeys"] = HexOf(forkeys);
    refs["refkeys"] = HexOf(refkeys);
    if (!SysInsert(*x, "sysobjects",
                   {{"name", name}, {"id", std::to_string(id)}, {"xtype", "F"},
                    {"uid", std::to_string(std::max(UserUid(t->table.owner), 0))},
                    {"info", std::to_string(fkeys.size() == 1 ? fkeys[0] : 0)}, {"status", std::to_string(status)},
                    {"parent_obj", std::to_string(t->table.objectId)}, {"crdate", now}, {"refdate", now},
                    {"type", "F"}, {"userstat", "0"}, {"sysstat", "11"}}) ||
        !SysInsert(*x, "sysreferences", refs))
        return false;
    EndDdl("ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + name + "] FOREIGN KEY",
           "ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + name + "] FOREIGN KEY (" + JoinList(fk) + ") REFERENCES " +
               r->table.name + " (" + JoinList(rk) + ")" + ((status & kDeleteCascade) ? " ON DELETE CASCADE" : "") +
               ((status & kUpdateCascade) ? " ON UPDATE CASCADE" : ""));
    return true;
}

// dropconstraint T TABLE NAME: ALTER TABLE ... DROP CONSTRAINT of a
// FOREIGN KEY, CHECK or DEFAULT constraint: its sysobjects row, its text's
// syscomments rows and a FOREIGN KEY's sysreferences row are deleted.
bool Builder::DoDropConstraint() {
    if (!Words(4, "dropconstraint T TABLE NAME")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    const std::string table = std::to_string(t->table.objectId);
    auto obj = SysRows("sysobjects", {{"name", m_line->words[3]}, {"parent_obj", table}});
    if (obj.empty()) return Fail("table " + t->table.name + " has no constraint " + m_line->words[3]);
    const std::string id = SysText("sysobjects", *obj[0], "id"), xtype = SysText("sysobjects", *obj[0], "xtype");
    if (xtype != "F " && xtype != "C " && xtype != "D ")
        return Fail("constraint " + m_line->words[3] + " is a key: drop its index with dropindex");
    const std::string name = SysText("sysobjects", *obj[0], "name");
    BeginDdl("drop-constraint", name, t->table.objectId, *x);
    if (!SysDelete(*x, "sysobjects", {{"id", id}}) || !SysDelete(*x, "syscomments", {{"id", id}}) ||
        (xtype == "F " && !SysDelete(*x, "sysreferences", {{"constid", id}})))
        return false;
    // A DEFAULT's column names no default any more.
    if (xtype == "D ")
        for (LiveRow* c : SysRows("syscolumns", {{"id", table}, {"cdefault", id}}))
            if (!SysUpdate(*x, "syscolumns", *c, {{"cdefault", "0"}})) return false;
    EndDdl("ALTER TABLE " + t->table.name + " DROP CONSTRAINT [" + name + "]",
           "ALTER TABLE " + t->table.name + " DROP CONSTRAINT [" + name + "]");
    return true;
}

// constraint TABLE kind=C|D texthex=0xUTF8 [name=NAME] [column=COL] [in=T]:
// a CHECK (C) or DEFAULT (D) constraint of the table, of one column or (a
// CHECK without column=) of the whole table, its expression as syscomments
// keeps it in the hex of its UTF-8 bytes; without name= it takes the name
// SQL Server makes up (ConstraintName). Without in= it is declared with
// the table and written with its CREATE TABLE (a DEFAULT's column names it
// in cdefault); in= a transaction it is ALTER TABLE ADD CONSTRAINT's: its
// sysobjects row (info the column's colid, 0 for a table's CHECK), its
// syscomments row, and a DEFAULT's column's cdefault.
bool Builder::DoCheckDefault() {
    if (!Words(2, "constraint TABLE kind=C|D texthex=0xUTF8 [name=NAME] [column=COL] [in=T]")) return false;
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string* kind = Opt("kind");
    const std::string* hex = Opt("texthex");
    const std::string* name = Opt("name");
    const std::string* column = Opt("column");
    if (!kind || (*kind != "C" && *kind != "D")) return Fail("constraint needs kind=C or kind=D");
    std::vector<uint8_t> bytes;
    if (!hex || !ParseHexBytes(*hex, bytes) || bytes.empty()) return Fail("constraint needs texthex=0xUTF8");
    if (*kind == "D" && !column) return Fail("a DEFAULT constraint is a column's: it needs column=COL");
    DeclaredConstraint c;
    c.kind = *kind;
    c.text.assign(bytes.begin(), bytes.end());
    int colid = 0;
    if (column) {
        const int i = t->table.FindColumn(*column);
        if (i < 0) return Fail("table " + t->table.name + " has no column " + *column);
        c.column = t->table.columns[static_cast<size_t>(i)].name;
        colid = t->table.columns[static_cast<size_t>(i)].colid;
    }
    Xact* x = nullptr;
    const std::string* in = Opt("in");
    if (!LoggedDdlOn(*t, in, x)) return false;
    if (!x && t->created) return Fail("a constraint added to a created table needs in=");
    std::vector<DeclaredConstraint>& declared = m_declaredChecks[t->table.objectId];
    const std::string tableId = std::to_string(t->table.objectId);
    if (c.kind == "D") {
        bool taken = std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) {
            return d.kind == "D" && Standin::Lower(d.column) == Standin::Lower(c.column);
        });
        if (x)
            for (LiveRow* r : SysRows("syscolumns", {{"id", tableId}, {"colid", std::to_string(colid)}}))
                taken = taken || std::stoll("0" + SysText("syscolumns", *r, "cdefault")) != 0;
        if (taken) return Fail("column " + c.column + " has a default");
    }
    c.id = m_nextObjectId;
    m_nextObjectId += 16;
    c.name = name ? *name : ConstraintName(c.kind == "C" ? "CK" : "DF", t->table.name, c.column, c.id);
    if (!SysRows("sysobjects", {{"name", c.name}}).empty() ||
        std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) { return d.name == c.name; }))
        return Fail("object " + c.name + " exists");
    if (!x) {
        declared.push_back(c);
        return true;
    }
    BeginDdl("create-constraint", c.name, t->table.objectId, *x);
    SysRowList rows;
    if (!CheckDefaultRows(*t, c, rows) || !InsertSysRows(*x, rows)) return false;
    if (c.kind == "D")
        for (LiveRow* r : SysRows("syscolumns", {{"id", tableId}, {"colid", std::to_string(colid)}}))
            if (!SysUpdate(*x, "syscolumns", *r, {{"cdefault", std::to_string(c.id)}})) return false;
    const std::string head = "ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + c.name + "] ";
    EndDdl(head + (c.kind == "C" ? "CHECK" : "DEFAULT"),
           head + (c.kind == "C" ? "CHECK " + c.text : "DEFAULT " + c.text + " FOR [" + c.column + "]"));
    return true;
}

// A CHECK or DEFAULT constraint's system rows: its sysobjects row (the
// table in parent_obj, the column's colid in info) and its text's
// syscomments rows (UTF-16, number 0: no procedure's).
bool Builder::CheckDefaultRows(const TableState& t, const DeclaredConstraint& c, SysRowList& out) {
    int colid = 0;
    if (!c.column.empty()) {
        const int i = t.table.FindColumn(c.column);
        if (i < 0) return Fail("table " + t.table.name + " has no column " + c.column);
        colid = t.table.columns[static_cast<size_t>(i)].colid;
    }
    std::vector<std::vector<uint8_t>> chunks;
    if (!CommentChunks(c.text, true, false, chunks)) return Fail("the text of constraint " + c.name + " is not UTF-8");
    const std::string now = DateTimeText(TakeClock());
    out.push_back({"sysobjects",
                   {{"name", c.name}, {"id", std::to_string(c.id)}, {"xtype", c.kind},
                    {"uid", std::to_string(std::max(UserUid(t.table.owner), 0))}, {"info", std::to_string(colid)},
                    {"parent_obj", std::to_string(t.table.objectId)}, {"crdate", now}, {"refdate", now},
                    {"type", c.kind}, {"userstat", "0"}, {"sysstat", c.kind == "C" ? "7" : "6"}}});
    for (size_t i = 0; i < chunks.size(); ++i)
        out.push_back({"syscomments",
                       {{"id", std::to_string(c.id)}, {"number", "0"}, {"colid", std::to_string(i + 1)},
                        {"status", "0"}, {"ctext", HexOf(chunks[i])}}});
    return true;
}

// constraintstatus T TABLE NAME disabled=0|1: ALTER TABLE ... NOCHECK or
// CHECK CONSTRAINT of a FOREIGN KEY or CHECK constraint of the table: its
// sysobjects row's status takes kConstraintDisabled and
// kConstraintNotTrusted, or loses kConstraintDisabled, in one MODIFY_ROW in
// transaction T.
bool Builder::DoConstraintStatus() {
    if (!Words(4, "constraintstatus T TABLE NAME disabled=0|1")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    uint64_t disabled = 0;
    if (!Opt("disabled")) return Fail("constraintstatus needs disabled=0|1");
    if (!OptNumber("disabled", 1, disabled)) return false;
    auto obj = SysRows("sysobjects", {{"name", m_line->words[3]}, {"parent_obj", std::to_string(t->table.objectId)}});
    const std::string xtype = obj.empty() ? std::string() : SysText("sysobjects", *obj[0], "xtype");
    if (xtype != "F " && xtype != "C ")
        return Fail("table " + t->table.name + " has no FOREIGN KEY or CHECK constraint " + m_line->words[3]);
    const std::string name = SysText("sysobjects", *obj[0], "name");
    const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *obj[0], "status")));
    BeginDdl("constraint-status", name, t->table.objectId, *x);
    if (!SysUpdate(*x, "sysobjects", *obj[0],
                   {{"status", std::to_string(static_cast<int32_t>(
                                   disabled ? status | kConstraintDisabled | kConstraintNotTrusted
                                            : status & ~kConstraintDisabled))}}))
        return false;
    EndDdl("ALTER TABLE [" + t->table.owner + "].[" + t->table.name + "] " + (disabled ? "NOCHECK" : "CHECK") +
               " CONSTRAINT [" + name + "]",
           std::string());
    return true;
}

// A trigger made, altered or dropped changes its table's sysobjects row:
// instrig, updtrig and deltrig name the table's first trigger of each
// action. A new or altered trigger takes the columns of its actions that
// name none; a dropped one, and an altered one of the actions it no longer
// has, gives its columns to the table's next trigger of that action
// (lowest id), or 0.
bool Builder::TriggerColumns(Xact& x, uint32_t table, uint32_t trigger, uint8_t actions, bool dropped) {
    auto obj = SysRows("sysobjects", {{"id", std::to_string(table)}});
    if (obj.empty()) return Fail("table " + std::to_string(table) + " has no sysobjects row");
    std::map<std::string, std::string> texts;
    const std::pair<const char*, uint8_t> kColumns[] = {
        {"deltrig", kTriggerDelete}, {"instrig", kTriggerInsert}, {"updtrig", kTriggerUpdate}};
    for (const auto& [column, bit] : kColumns) {
        const std::string now = SysText("sysobjects", *obj[0], column);
        if (!dropped && (actions & bit)) {
            if (now == "0") texts[column] = std::to_string(trigger);
            continue;
        }
        if (now != std::to_string(trigger)) continue;
        uint32_t next = 0;
        for (LiveRow* r : SysRows("sysobjects", {{"parent_obj", std::to_string(table)}, {"xtype", "TR"}})) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *r, "id")));
            auto a = m_triggerActions.find(id);
            if (id != trigger && a != m_triggerActions.end() && (a->second & bit) && (!next || id < next)) next = id;
        }
        texts[column] = std::to_string(next);
    }
    return ChangeSchema(x, table, texts);
}

// depend T NAME depid=N [number=N] [depnumber=N] [selall=0|1]
// [resultobj=0|1] [readobj=0|1]: a sysdepends row of object NAME (what a
// view or procedure references: the object depid, its column depnumber).
// The row's record belongs to the DDL statement of NAME in transaction T
// when that is the last one.
bool Builder::DoDepend() {
    if (!Words(3, "depend T NAME depid=N [number=N] [depnumber=N] [selall=0|1] [resultobj=0|1] [readobj=0|1]"))
        return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    auto obj = SysRows("sysobjects", {{"name", name}});
    if (obj.empty()) return Fail("no object " + name);
    const std::string id = SysText("sysobjects", *obj[0], "id");
    uint64_t depid = 0, number = 0, depnumber = 0, selall = 0, resultobj = 0, readobj = 0;
    if (!Opt("depid")) return Fail("depend needs depid=N");
    if (!OptNumber("depid", 0x7FFFFFFF, depid) || !OptNumber("number", 32767, number) ||
        !OptNumber("depnumber", 32767, depnumber) || !OptNumber("selall", 1, selall) ||
        !OptNumber("resultobj", 1, resultobj) || !OptNumber("readobj", 1, readobj))
        return false;
    const size_t firstOp = m_manifest.rowOps.size();
    // status holds the three flags too: 2 SELECT *, 4 changed, 8 read.
    if (!SysInsert(*x, "sysdepends",
                   {{"id", id}, {"depid", std::to_string(depid)}, {"number", std::to_string(number)},
                    {"status", std::to_string(selall * 2 + resultobj * 4 + readobj * 8)},
                    {"depnumber", std::to_string(depnumber)}, {"selall", std::to_string(selall)},
                    {"resultobj", std::to_string(resultobj)}, {"readobj", std::to_string(readobj)}}))
        return false;
    if (!m_manifest.ddl.empty() && m_manifest.ddl.back().xact == x->id &&
        std::to_string(m_manifest.ddl.back().objectId) == id) {
        ManifestDdl& d = m_manifest.ddl.back();
        for (size_t i = firstOp; i < m_manifest.rowOps.size(); ++i)
            d.lsns.insert(d.lsns.end(), m_manifest.rowOps[i].lsns.begin(), m_manifest.rowOps[i].lsns.end());
    }
    return true;
}

// The rollback of TRUNCATE TABLE, after the compensations of its
// sysindexes updates: the pages it gave back are allocated again (PFS
// compensation records), with the rows they still hold, and the table
// gets its pages, indexes, rows and their names back.
bool Builder::UndoTruncate(Xact& x, TableState& t, const TruncatedTable& kept) {
    if (!kept.released.empty() && !PfsRecords(x, kept.released, true)) return false;
    for (const auto& [number, pfs] : kept.released) PageOf(number).released = false;
    for (LiveRow* row : kept.rows) row->live = true;
    for (size_t i = 0; i < kept.numbered.size() && i < t.numbered.size(); ++i) t.numbered[i] = kept.numbered[i];
    for (const auto& [label, row] : kept.labels) t.labels[label] = row;
    t.pages = kept.pages;
    t.levels = kept.levels;
    t.parentOf = kept.parentOf;
    t.root = kept.root;
    t.textPage = kept.textPage;
    t.nextIdentity = kept.nextIdentity;
    t.identityUsed = kept.identityUsed;
    t.emptied = kept.emptied;
    t.nc = kept.nc;
    return true;
}

// The rollback of the sysindexes update that named an index's first page,
// as SQL Server 2000 undoes the allocation of a table's first, root and
// FirstIAM pages in the transaction that made it: the index's pages,
// empty now that the transaction's rows are undone, are given back (PFS
// compensation records), and its next page is a first page again. An
// index with a page that still holds a row (a data row, a forwarding stub,
// a text fragment or a nonclustered index row another transaction wrote)
// keeps its pages; a clustered index's upper pages go with its data pages.
bool Builder::GiveBackFirstPages(Xact& x, uint32_t objectId, uint16_t indexId) {
    TableState* t = nullptr;
    for (auto& [name, state] : m_tables)
        if (!state.system && !state.dropped && state.table.objectId == objectId) t = &state;
    if (!t) return true;
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages) {
        if (pg.objectId != objectId || pg.indexId != indexId || pg.released) continue;
        const bool upper = indexId == 1 && pg.type == P::kTypeIndex;
        if (!upper && std::any_of(pg.offsets.begin(), pg.offsets.end(), [](uint16_t o) { return o != 0; }))
            return true;
        pages.emplace_back(number, PfsByte(pg));
    }
    if (pages.empty()) return true;
    for (const auto& [number, pfs] : pages) PageOf(number).released = true;
    if (indexId == R::kTextIndexId) {
        t->textPage = 0;
    } else if (indexId > 1) {
        t->nc.erase(indexId);
    } else {
        t->pages.clear();
        t->levels.clear();
        t->parentOf.clear();
        t->root = 0;
    }
    t->emptied.insert(indexId);
    return PfsRecords(x, std::move(pages), false, true);
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
