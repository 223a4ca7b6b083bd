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
