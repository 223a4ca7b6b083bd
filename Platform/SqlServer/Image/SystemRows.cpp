#include "SystemRows.h"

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
        {"sysprotects", {"id", "uid", "action"}},
        {"sysdepends", {"id", "number", "depid", "depnumber"}},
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
