// The system tables whose rows the image builder writes for DDL and
// security changes: their columns and object ids (the stand-in catalogue's
// definitions, so the pages and the catalogue agree), clustered keys, and
// rows built from column texts.
#pragma once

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

}  // namespace Image
}  // namespace SqlStandin
