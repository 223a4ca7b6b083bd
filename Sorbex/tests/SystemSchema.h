// A schema file whose column stream describes the system tables the backup
// data set reads (sysobjects, sysindexes, syscolumns) as the SQL Server
// stand-in's catalogue lays them out, so a column cache serves them without
// a server. For the data-set tests and the salvage benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SchemaFileWriter.h"
#include "SystemRows.h"
#include "rows/column.h"

namespace SorbexTesting {

// false with err when the stand-in has no definition of a table.
inline bool WriteSystemTablesSchema(const std::filesystem::path& path, std::string& err) {
    SchemaFileWriter w;
    w.Database(u"T");
    w.User(1, u"dbo");
    const std::vector<std::pair<std::string, uint32_t>> tables = {{"sysobjects", 1}, {"sysindexes", 2}, {"syscolumns", 3}};
    std::vector<SqlStandin::Image::Table> definitions;
    for (const auto& [name, id] : tables) {
        SqlStandin::Image::Table t;
        if (!SqlStandin::Image::SystemTableDefinition(name, t, err)) return false;
        definitions.push_back(t);
        w.Object(id, 'S', u"dbo." + std::u16string(name.begin(), name.end()));
    }
    for (const auto& [name, id] : tables) w.Index(id, 1, std::u16string(name.begin(), name.end()));
    for (size_t i = 0; i < tables.size(); ++i) {
        for (const auto& c : definitions[i].columns) {
            CColumn col;
            col.colid = c.colid;
            col.xtype = c.type.xtype;
            col.length = c.type.length;
            col.xoffset = c.xoffset;
            col.xprec = c.type.precision;
            col.xscale = c.type.scale;
            col.bitpos = c.bitpos;
            w.Column(col, tables[i].second, 0, std::u16string(c.name.begin(), c.name.end()));
        }
    }
    w.Write(path);
    return true;
}

}  // namespace SorbexTesting
