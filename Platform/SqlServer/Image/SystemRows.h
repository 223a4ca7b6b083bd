// The system tables whose rows the image builder writes for DDL and
// security changes: their columns and object ids (the stand-in catalogue's
// definitions, so the pages and the catalogue agree), clustered keys, and
// rows built from column texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TableModel.h"

namespace SqlStandin {
namespace Image {

// The table of that name (lower case), laid out as the catalogue's
// syscolumns describes it, with its clustered key; false with err for a
// table the builder does not write.
bool SystemTableDefinition(const std::string& name, Table& out, std::string& err);

// A row of the table from texts by column name (ParseValue's forms);
// the other columns hold NULL when they allow it, else their type's zero.
bool SystemRowValues(const Table& table, const std::map<std::string, std::string>& texts, RowValues& out,
                     std::string& err);

// The system tables a reader finds the catalogue by, whose sysindexes rows
// a database holds since it was made.
inline constexpr const char* kCatalogueSystemTables[] = {"sysobjects", "sysindexes", "syscolumns"};

// sysindexes.keys of an index on the columns of these colids: 24 bytes a
// key column, its colid at byte 8.
std::string IndexKeysText(const std::vector<uint16_t>& colids);

// What a database holds since it was made for a system table's clustered
// index (sysobjects, sysindexes and syscolumns are the ones a reader finds
// the catalogue by): the texts of its sysindexes row (indid 1, named as
// the table, unique and clustered, its key's count and colids) without the
// page columns, and its sysindexkeys rows, one a key column in key order.
bool SystemIndexRowTexts(const std::string& name, std::map<std::string, std::string>& index,
                         std::vector<std::map<std::string, std::string>>& keys, std::string& err);

}  // namespace Image
}  // namespace SqlStandin

namespace SqlStandin {
namespace Image {

// One grantee's permissions on an object (or its statement permissions)
// as syspermissions keeps them: a bit of actadd alone is a grant, of
// actmod alone a deny, of both a grant WITH GRANT OPTION.
struct PermissionBits {
    uint16_t actadd = 0, actmod = 0;
};
// How GRANT, DENY or REVOKE changes the permission bits `bits` of a
// grantee: GRANT ... WITH GRANT OPTION (grantOption on a grant) sets both
// bits, GRANT sets actadd and clears a deny (a grantable permission stays
// grantable), DENY leaves actmod alone, REVOKE takes both, REVOKE GRANT
// OPTION FOR (grantOption on a revoke) leaves a grantable permission
// granted. A grantable permission is denied or revoked only with CASCADE:
// false (SQL Server's error 4611) without it.
bool ChangePermissions(const std::string& verb, uint16_t bits, bool grantOption, bool cascade, PermissionBits& p);
// sysprotects.protecttype of a permission bit: 204 (GRANT_W_GRANT), 205
// (GRANT), 206 (DENY), or 0 when the grantee has no row for it.
int ProtectType(const PermissionBits& p, uint16_t bit);

}  // namespace Image
}  // namespace SqlStandin
