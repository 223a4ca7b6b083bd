// The tables of the audit path's fuzz target, shared by the target (which
// writes their schema file) and the seed generator (which builds the
// target's logs over them): a clustered table and a heap, as the image
// builder's script declares them, and their columns as syscolumns gives
// them, for the schema file's column stream. Plain data: the seed generator
// checks the builder's manifest against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace Fuzz::AuditPath {

constexpr const char* kDatabase = "Audited";
constexpr uint32_t kPeopleId = 581577110;  // clustered on id
constexpr uint32_t kOtherId = 613577224;   // a heap

// The image builder's lines declaring the tables.
inline const char* TableScript() {
    return "table people id=581577110 clustered=id\n"
           "column people id int\n"
           "column people name varchar(30) null\n"
           "column people city varchar(20) null\n"
           "column people age int null\n"
           "table other id=613577224\n"
           "column other id int\n"
           "column other note varchar(20) null\n";
}

struct TableColumn {
    const char16_t* name;
    uint16_t colid;
    uint8_t xtype;
    uint16_t length;
    int16_t xoffset;  // the fixed part's offset, or minus the variable column's number
};

struct Table {
    uint32_t objectId;
    const char16_t* name;
    bool clustered;  // on its first column, unique
    std::vector<TableColumn> columns;
};

constexpr uint8_t kInt = 56, kVarchar = 167;

inline const std::vector<Table>& Tables() {
    static const std::vector<Table> tables = {
        {kPeopleId, u"people", true,
         {{u"id", 1, kInt, 4, 4}, {u"name", 2, kVarchar, 30, -1}, {u"city", 3, kVarchar, 20, -2},
          {u"age", 4, kInt, 4, 8}}},
        {kOtherId, u"other", false, {{u"id", 1, kInt, 4, 4}, {u"note", 2, kVarchar, 20, -1}}},
    };
    return tables;
}

}  // namespace Fuzz::AuditPath
