#include "SystemRows.h"

#include <algorithm>
#include <set>

#include "Bytes.h"
#include "RowLayout.h"
#include "Text.h"

#ifdef VANTREL_IMAGE_HAVE_CATALOG
#include "SystemTableSchema.h"
#endif

namespace SqlStandin {
namespace Image {

namespace R = RowLayout;

namespace {

// The clustered keys of the catalogue's tables, as SQL Server keys them.
const std::map<std::string, std::vector<const char*>>& CatalogKeys() {
    static const std::map<std::string, std::vector<const char*>> keys = {
        {"sysobjects", {"id"}},
        {"syscolumns", {"id", "number", "colid"}},
        {"sysindexes", {"id", "indid"}},
        {"sysusers", {"uid"}},
        {"sysindexkeys", {"id", "indid", "colid", "keyno"}},
        {"syscomments", {"id", "number", "colid"}},
        {"syspermissions", {"id", "grantee", "grantor"}},
        {"sysmembers", {"memberuid", "groupuid"}},
        {"sysprotects", {"id", "uid", "action", "protecttype", "grantor"}},
        {"sysdepends", {"id", "number", "depid", "depnumber"}},
        {"sysreferences", {"constid"}},
        {"sysxlogins", {}},
    };
    return keys;
}

bool AddColumns(Table& t, const std::vector<std::pair<Column, std::string>>& columns, std::string& err) {
    for (const auto& [c, type] : columns) {
        Column col = c;
        if (!ParseColumnType(type, col.type, err)) return false;
        t.AddColumn(col);
    }
    return true;
}

bool SetKey(Table& t, const std::vector<const char*>& key, std::string& err) {
    t.clustered = !key.empty();
    t.unique = true;
    for (const char* k : key) {
        const int c = t.FindColumn(k);
        if (c < 0) {
            err = "system table " + t.name + " has no key column " + k;
            return false;
        }
        t.key.push_back(static_cast<size_t>(c));
    }
    return true;
}

}  // namespace

bool SystemTableDefinition(const std::string& name, Table& out, std::string& err) {
    out = Table();
    out.name = Standin::Lower(name);
    out.owner = "dbo";
    std::vector<std::pair<Column, std::string>> columns;
#ifdef VANTREL_IMAGE_HAVE_CATALOG
    const Catalog::SystemTable* s = Catalog::FindSystemTable(out.name);
    auto key = CatalogKeys().find(out.name);
    if (s && key != CatalogKeys().end()) {
        out.objectId = static_cast<uint32_t>(s->objectId);
        for (const Catalog::SystemColumn& c : s->columns) {
            Column col;
            col.name = c.name;
            col.nullable = c.nullable;
            std::string type = c.typeName;
            if (type == "sysname") type = "nvarchar(128)";
            else if (c.type == Catalog::ValueType::Decimal) type += "(" + std::to_string(c.size) + ",0)";
            else if (c.size && type != "image" && type != "text" && type != "ntext") type += "(" + std::to_string(c.size) + ")";
            columns.emplace_back(col, type);
        }
        return AddColumns(out, columns, err) && SetKey(out, key->second, err);
    }
#endif
    err = "the builder writes no rows of the system table " + name;
    return false;
}

bool SystemRowValues(const Table& table, const std::map<std::string, std::string>& texts, RowValues& out,
                     std::string& err) {
    out = RowValues();
    out.values.resize(table.columns.size());
    for (const auto& [name, text] : texts) {
        const int c = table.FindColumn(name);
        if (c < 0) {
            err = "system table " + table.name + " has no column " + name;
            return false;
        }
        if (!ParseValue(table.columns[static_cast<size_t>(c)].type, text, out.values[static_cast<size_t>(c)], err))
            return false;
    }
    for (size_t c = 0; c < table.columns.size(); ++c) {
        const Column& col = table.columns[c];
        if (texts.count(col.name) || col.nullable) continue;
        const uint8_t x = col.type.xtype;
        const char* zero = "0";
        if (x == R::kXDateTime || x == R::kXSmallDateTime) zero = "1900-01-01";
        else if (x == R::kXChar || x == R::kXVarChar || x == R::kXNChar || x == R::kXNVarChar || x == R::kXText ||
                 x == R::kXNText)
            zero = "";
        else if (x == R::kXBinary || x == R::kXVarBinary || x == R::kXImage) zero = "0x";
        else if (x == R::kXUniqueIdentifier) zero = "00000000-0000-0000-0000-000000000000";
        else if (x == R::kXTimestamp) zero = "0x0000000000000000";
        if (!ParseValue(col.type, zero, out.values[c], err)) return false;
    }
    return true;
}

std::string IndexKeysText(const std::vector<uint16_t>& colids) {
    std::vector<uint8_t> entries(24 * colids.size(), 0);
    for (size_t i = 0; i < colids.size(); ++i) Standin::PutU16(&entries[24 * i + 8], colids[i]);
    return HexText(entries.data(), entries.size());
}

bool SystemIndexRowTexts(const std::string& name, std::map<std::string, std::string>& index,
                         std::vector<std::map<std::string, std::string>>& keys, std::string& err) {
    index.clear();
    keys.clear();
    Table t;
    if (!SystemTableDefinition(name, t, err)) return false;
    if (!t.clustered) {
        err = "system table " + t.name + " has no clustered index";
        return false;
    }
    std::vector<uint16_t> colids;
    for (size_t k : t.key) colids.push_back(t.columns[k].colid);
    const std::string id = std::to_string(t.objectId);
    // Status 0x10 clustered, 0x2 unique.
    index = {{"id", id},
             {"indid", "1"},
             {"name", t.name},
             {"status", std::to_string(0x10 | 0x2)},
             {"keycnt", std::to_string(colids.size())},
             {"keys", IndexKeysText(colids)},
             {"minlen", std::to_string(R::kFixedStart + t.fixedLength)},
             {"groupid", "1"}};
    for (size_t i = 0; i < colids.size(); ++i)
        keys.push_back({{"id", id}, {"indid", "1"}, {"colid", std::to_string(colids[i])}, {"keyno", std::to_string(i + 1)}});
    return true;
}

}  // namespace Image
}  // namespace SqlStandin

namespace SqlStandin {
namespace Image {

bool ChangePermissions(const std::string& verb, uint16_t bits, bool grantOption, bool cascade, PermissionBits& p) {
    const uint16_t grantable = static_cast<uint16_t>(p.actadd & p.actmod & bits);
    if (verb != "grant" && grantable && !cascade) return false;
    uint16_t add = p.actadd, mod = p.actmod;
    if (verb == "grant") {
        add = static_cast<uint16_t>(add | bits);
        mod = grantOption ? static_cast<uint16_t>(mod | bits) : static_cast<uint16_t>(mod & ~(bits & ~grantable));
    } else if (verb == "deny") {
        add = static_cast<uint16_t>(add & ~bits);
        mod = static_cast<uint16_t>(mod | bits);
    } else if (grantOption) {
        // The grant option of a grantable permission goes; any other
        // permission of the list is revoked as usual.
        add = static_cast<uint16_t>((add & ~bits) | grantable);
        mod = static_cast<uint16_t>(mod & ~bits);
    } else {
        add = static_cast<uint16_t>(add & ~bits);
        mod = static_cast<uint16_t>(mod & ~bits);
    }
    p.actadd = add;
    p.actmod = mod;
    return true;
}

int ProtectType(const PermissionBits& p, uint16_t bit) {
    const bool add = (p.actadd & bit) != 0, mod = (p.actmod & bit) != 0;
    return add && mod ? 204 : add ? 205 : mod ? 206 : 0;
}

}  // namespace Image
}  // namespace SqlStandin

namespace SqlStandin {
namespace Image {

namespace {

int ColumnIndex(uint16_t bit) {
    for (int i = 0; i < 3; ++i)
        if (kColumnPermissionBits[i] == bit) return i;
    return -1;
}

bool BitAt(const std::vector<uint8_t>& map, unsigned n) { return n / 8 < map.size() && ((map[n / 8] >> (n % 8)) & 1); }

void SetBit(std::vector<uint8_t>& map, unsigned n) {
    if (map.size() <= n / 8) map.resize(n / 8 + 1, 0);
    map[n / 8] = static_cast<uint8_t>(map[n / 8] | (1u << (n % 8)));
}

// The colids a permission's bitmaps name (their bits after bit 0).
std::vector<uint16_t> NamedColumns(const PermissionRow& row, int i) {
    std::vector<uint16_t> out;
    const size_t bytes = std::max(row.add[i].size(), row.mod[i].size());
    for (unsigned n = 1; n < 8 * bytes; ++n)
        if (BitAt(row.add[i], n) || BitAt(row.mod[i], n)) out.push_back(static_cast<uint16_t>(n));
    return out;
}

void SetWhole(PermissionBits& whole, uint16_t bit, const PermissionBits& state) {
    whole.actadd = static_cast<uint16_t>((whole.actadd & ~bit) | (state.actadd & bit));
    whole.actmod = static_cast<uint16_t>((whole.actmod & ~bit) | (state.actmod & bit));
}

// Whether the row holds any of the permissions WITH GRANT OPTION, on the
// whole or on a column.
bool Grantable(const PermissionRow& row, uint16_t bits) {
    for (unsigned n = 0; n < 16; ++n) {
        const uint16_t bit = static_cast<uint16_t>(1u << n);
        if (!(bits & bit)) continue;
        const PermissionBits w = ColumnState(row, bit, 0);
        if (w.actadd & w.actmod & bit) return true;
        const int i = ColumnIndex(bit);
        if (i < 0) continue;
        for (uint16_t c : NamedColumns(row, i)) {
            const PermissionBits s = ColumnState(row, bit, c);
            if (s.actadd & s.actmod & bit) return true;
        }
    }
    return false;
}

}  // namespace

bool PermissionRow::Empty() const {
    if (whole.actadd || whole.actmod) return false;
    for (int i = 0; i < 3; ++i)
        if (!add[i].empty() || !mod[i].empty()) return false;
    return true;
}

bool PermissionRow::operator==(const PermissionRow& o) const {
    if (whole.actadd != o.whole.actadd || whole.actmod != o.whole.actmod) return false;
    for (int i = 0; i < 3; ++i)
        if (add[i] != o.add[i] || mod[i] != o.mod[i]) return false;
    return true;
}

PermissionBits ColumnState(const PermissionRow& row, uint16_t bit, uint16_t colid) {
    PermissionBits s{static_cast<uint16_t>(row.whole.actadd & bit), static_cast<uint16_t>(row.whole.actmod & bit)};
    const int i = ColumnIndex(bit);
    if (i < 0 || colid == 0 || (row.add[i].empty() && row.mod[i].empty())) return s;
    if (BitAt(row.add[i], colid)) s.actadd = static_cast<uint16_t>(s.actadd ^ bit);
    if (BitAt(row.mod[i], colid)) s.actmod = static_cast<uint16_t>(s.actmod ^ bit);
    return s;
}

bool ChangePermissionRow(const std::string& verb, uint16_t bits, const std::vector<uint16_t>& colids, bool grantOption,
                         bool cascade, PermissionRow& row) {
    PermissionRow out = row;
    for (unsigned n = 0; n < 16; ++n) {
        const uint16_t bit = static_cast<uint16_t>(1u << n);
        if (!(bits & bit)) continue;
        const int i = ColumnIndex(bit);
        PermissionBits whole = ColumnState(out, bit, 0);
        if (i < 0 || (colids.empty() && out.add[i].empty() && out.mod[i].empty())) {
            if (!ChangePermissions(verb, bit, grantOption, cascade, whole)) return false;
            SetWhole(out.whole, bit, whole);
            continue;
        }
        // Column by column: the columns the bitmaps name, and those of the
        // statement, which have the whole's state until it changes them.
        std::map<uint16_t, PermissionBits> states;
        for (uint16_t c : NamedColumns(out, i)) states[c] = ColumnState(out, bit, c);
        if (colids.empty()) {
            if (!ChangePermissions(verb, bit, grantOption, cascade, whole)) return false;
            for (auto& [c, s] : states)
                if (!ChangePermissions(verb, bit, grantOption, cascade, s)) return false;
        } else {
            for (uint16_t c : colids) {
                auto it = states.emplace(c, whole).first;
                if (!ChangePermissions(verb, bit, grantOption, cascade, it->second)) return false;
            }
        }
        SetWhole(out.whole, bit, whole);
        std::vector<uint8_t> add, mod;
        for (const auto& [c, s] : states) {
            if ((s.actadd ^ whole.actadd) & bit) SetBit(add, c);
            if ((s.actmod ^ whole.actmod) & bit) SetBit(mod, c);
        }
        if (add.empty() && mod.empty()) {
            out.add[i].clear();
            out.mod[i].clear();
            continue;
        }
        add.resize(std::max<size_t>(add.size(), 1), 0);
        mod.resize(std::max<size_t>(mod.size(), 1), 0);
        if (whole.actadd & bit) add[0] = static_cast<uint8_t>(add[0] | 1);
        if (whole.actmod & bit) mod[0] = static_cast<uint8_t>(mod[0] | 1);
        out.add[i] = std::move(add);
        out.mod[i] = std::move(mod);
    }
    row = std::move(out);
    return true;
}

uint16_t ChangedPermissionBits(const PermissionRow& a, const PermissionRow& b) {
    uint16_t changed = static_cast<uint16_t>((a.whole.actadd ^ b.whole.actadd) | (a.whole.actmod ^ b.whole.actmod));
    for (int i = 0; i < 3; ++i)
        if (a.add[i] != b.add[i] || a.mod[i] != b.mod[i]) changed = static_cast<uint16_t>(changed | kColumnPermissionBits[i]);
    return changed;
}

std::vector<ProtectRow> ProtectRows(const PermissionRow& row, bool object) {
    std::vector<ProtectRow> out;
    for (unsigned n = 0; n < 16; ++n) {
        const uint16_t bit = static_cast<uint16_t>(1u << n);
        const int i = object ? ColumnIndex(bit) : -1;
        const PermissionBits whole = ColumnState(row, bit, 0);
        if (i < 0 || (row.add[i].empty() && row.mod[i].empty())) {
            ProtectRow p;
            p.bit = bit;
            p.protecttype = ProtectType(whole, bit);
            if (!p.protecttype) continue;
            p.hasColumns = object && (bit == 0x1 || bit == 0x2);
            if (p.hasColumns) p.columns = {0x01};
            out.push_back(std::move(p));
            continue;
        }
        const std::vector<uint16_t> named = NamedColumns(row, i);
        for (int type : {204, 205, 206}) {
            ProtectRow p;
            p.bit = bit;
            p.protecttype = type;
            p.hasColumns = true;
            const bool all = ProtectType(whole, bit) == type;
            // Every column but those of another type, or the columns of this one.
            if (all) p.columns = {0x01};
            for (uint16_t c : named)
                if ((ProtectType(ColumnState(row, bit, c), bit) == type) != all) SetBit(p.columns, c);
            if (!p.columns.empty()) out.push_back(std::move(p));
        }
    }
    return out;
}

bool PlanPermissionChange(const std::string& verb, uint16_t bits, const std::vector<uint16_t>& colids, bool grantOption,
                          bool cascade, int grantee, int grantor, PermissionRows& rows,
                          std::vector<PermissionChange>& changes) {
    auto change = [&](std::pair<int, int> key, bool cascaded, const std::string& how, bool option) {
        auto it = rows.find(key);
        PermissionChange c;
        c.grantee = key.first;
        c.grantor = key.second;
        c.cascaded = cascaded;
        if (it != rows.end()) c.before = it->second;
        c.after = c.before;
        c.grantable = Grantable(c.before, bits);
        if (!ChangePermissionRow(how, bits, colids, option, cascade || cascaded, c.after)) return -1;
        if (c.after == c.before) return 0;
        if (c.after.Empty()) rows.erase(key);
        else rows[key] = c.after;
        changes.push_back(std::move(c));
        return 1;
    };
    if (change({grantee, grantor}, false, verb, grantOption) < 0) return false;
    if (!cascade || verb == "grant") return true;
    // Whom the grantee passed the permissions on to, and whom they did in
    // turn: each one's row from the one before loses them.
    std::vector<int> from = {grantee};
    std::set<int> seen = {grantee};
    for (size_t at = 0; at < from.size(); ++at) {
        std::vector<std::pair<int, int>> keys;
        for (const auto& [key, row] : rows)
            if (key.second == from[at] && key.first != from[at]) keys.push_back(key);
        for (const auto& key : keys)
            if (change(key, true, "revoke", false) > 0 && seen.insert(key.first).second) from.push_back(key.first);
    }
    return true;
}

}  // namespace Image
}  // namespace SqlStandin
