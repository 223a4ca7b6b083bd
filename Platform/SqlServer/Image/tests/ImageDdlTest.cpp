// DDL and security changes: the system-table rows in the log and on the
// system tables' pages, read with a layout the test derives itself from
// the stand-in catalogue's column lists (fixed columns from offset 4 in
// column order, bit columns sharing a byte, variable columns -1, -2, ...),
// and the statement texts the manifest gives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"
#include "SystemTableSchema.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

struct SysColumn {
    std::string name;
    ColumnDesc desc;
};

// Bytes of a fixed-length column of a catalogue type; 0 for a variable one.
uint16_t FixedBytes(const std::string& type, uint32_t size) {
    static const std::map<std::string, uint16_t> kWidths = {
        {"int", 4}, {"smallint", 2}, {"tinyint", 1}, {"bigint", 8}, {"datetime", 8}, {"bit", 1},
        {"uniqueidentifier", 16}};
    if (kWidths.count(type)) return kWidths.at(type);
    if (type == "char" || type == "binary") return static_cast<uint16_t>(size);
    if (type == "nchar") return static_cast<uint16_t>(2 * size);
    if (type == "numeric") return size <= 9 ? 5 : size <= 19 ? 9 : size <= 28 ? 13 : 17;
    return 0;
}

uint8_t XType(const std::string& type) {
    static const std::map<std::string, uint8_t> kCodes = {
        {"int", 56}, {"smallint", 52}, {"tinyint", 48}, {"bigint", 127}, {"datetime", 61}, {"bit", 104},
        {"char", 175}, {"nchar", 239}, {"binary", 173}, {"varbinary", 165}, {"varchar", 167}, {"nvarchar", 231},
        {"sysname", 231}, {"image", 34}, {"numeric", 108}, {"uniqueidentifier", 36}};
    return kCodes.count(type) ? kCodes.at(type) : 0;
}

std::map<std::string, SysColumn> Layout(const std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>>& cols) {
    std::map<std::string, SysColumn> out;
    int offset = 4, variable = 0, bitByte = -1, bits = 8;
    size_t ordinal = 0;
    for (const auto& [name, type] : cols) {
        SysColumn c;
        c.name = name;
        c.desc.xtype = XType(type.first);
        c.desc.ordinal = ordinal++;
        const uint16_t fixed = FixedBytes(type.first, type.second);
        c.desc.length = fixed;
        if (type.first == "bit") {
            if (bits == 8) {
                bitByte = offset++;
                bits = 0;
            }
            c.desc.xoffset = static_cast<int16_t>(bitByte);
            c.desc.bitpos = static_cast<uint8_t>(bits++);
        } else if (fixed) {
            c.desc.xoffset = static_cast<int16_t>(offset);
            offset += fixed;
        } else {
            c.desc.xoffset = static_cast<int16_t>(-(++variable));
        }
        out[name] = c;
    }
    return out;
}

std::map<std::string, SysColumn> CatalogLayout(const char* table) {
    const auto* t = SqlStandin::Catalog::FindSystemTable(table);
    std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> cols;
    for (const auto& c : t->columns) cols.push_back({c.name, {c.typeName, c.size}});
    return Layout(cols);
}

// A column's value text in a system-table row.
std::string SysValueText(const std::vector<uint8_t>& row, const SysColumn& c) {
    return ColumnText(row.data(), ViewRow(row.data(), row.size()), c.desc);
}

// The walked record at an LSN, or null.
const WalkedRecord* RecordAt(const LogWalk& log, const Lsn& lsn) {
    for (const WalkedRecord& r : log.records)
        if (r.lsn == lsn) return &r;
    return nullptr;
}

class SqlServerImageBuilderDdlTest : public ImageFixture {};

TEST_F(SqlServerImageBuilderDdlTest, DdlAndSecurityWriteSystemRows) {
    const std::string text = "create procedure getorders as select * from orders";
    const std::string script =
        "database T\nvlf size=1MB\n"
        "table orders clustered=id\ncolumn orders id int identity=1,1\ncolumn orders item varchar(30) null\n"
        "column orders price money null\n"
        "begin D\ncreate D orders\ncommit D\n"
        "begin U\naddlogin U bob sid=0x0102030405\nadduser U bob\n"
        "grant U select,insert object=orders user=bob\ndeny U delete object=orders user=bob\ncommit U\n"
        "begin A\nalter orders add note nvarchar(20) null in=A\n"
        "procedure A getorders text=\"" + text + "\"\nprocedure A secret text=\"select 1\" encrypted=1\n"
        "procedure A narrow text=\"select 3\" unicode=0\ncommit A\n"
        "table gone\ncolumn gone a int\nbegin R\ncreate R gone\nabort R\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    const LogWalk log = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(log.error, "");
    auto record = [&](const Lsn& lsn) { return RecordAt(log, lsn); };
    auto row = [&](const WalkedRecord& r) {
        const uint16_t n = Le16(r.bytes.data() + 52);
        EXPECT_EQ(n, 1);
        return std::vector<uint8_t>(r.bytes.begin() + 56, r.bytes.begin() + 56 + Le16(r.bytes.data() + 54));
    };
    auto text_of = [](const std::vector<uint8_t>& bytes, const SysColumn& c) {
        EXPECT_EQ(ViewRow(bytes.data(), bytes.size()).error, "");
        return SysValueText(bytes, c);
    };
    const auto objects = CatalogLayout("sysobjects");
    const auto columns = CatalogLayout("syscolumns");
    const auto indexes = CatalogLayout("sysindexes");
    const auto users = CatalogLayout("sysusers");
    const auto permissions = Layout({{"id", {"int", 0}}, {"grantee", {"smallint", 0}}, {"grantor", {"smallint", 0}},
                                     {"actadd", {"smallint", 0}}, {"actmod", {"smallint", 0}}});
    const auto comments = Layout({{"id", {"int", 0}}, {"number", {"smallint", 0}}, {"colid", {"smallint", 0}},
                                  {"status", {"smallint", 0}}, {"ctext", {"varbinary", 8000}}});
    ASSERT_EQ(m.tables.size(), 2u);
    const ManifestTable& orders = m.tables[1].name == "orders" ? m.tables[1] : m.tables[0];
    std::map<std::string, const ManifestDdl*> ddl;
    for (const ManifestDdl& d : m.ddl) ddl[d.kind + ":" + d.object] = &d;

    // CREATE TABLE: the sysobjects row, one syscolumns row per column with
    // its layout, the clustered index's sysindexes row.
    const ManifestDdl* create = ddl["create-table:orders"];
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->text, "CREATE TABLE [dbo].[orders] ([id] INT IDENTITY(1,1) NOT NULL, [item] VARCHAR(30), [price] MONEY)");
    EXPECT_EQ(create->summary, "CREATE TABLE [dbo].[orders]");
    size_t columnRows = 0, indexRows = 0, objectRows = 0;
    for (const Lsn& lsn : create->lsns) {
        const WalkedRecord* r = record(lsn);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->bytes[14], 2);
        EXPECT_EQ(r->bytes[15], 2) << "system tables are clustered";
        const std::vector<uint8_t> bytes = row(*r);
        switch (Le32(r->bytes.data() + 32)) {
            case 1:
                ++objectRows;
                EXPECT_EQ(text_of(bytes, objects.at("name")), "orders");
                EXPECT_EQ(text_of(bytes, objects.at("xtype")), "U ");
                EXPECT_EQ(text_of(bytes, objects.at("id")), std::to_string(orders.objectId));
                EXPECT_EQ(text_of(bytes, objects.at("info")), "3");
                break;
            case 3: {
                const ManifestColumn& c = orders.columns[columnRows++];
                EXPECT_EQ(text_of(bytes, columns.at("name")), c.name);
                EXPECT_EQ(text_of(bytes, columns.at("colid")), std::to_string(c.colid));
                EXPECT_EQ(text_of(bytes, columns.at("xoffset")), std::to_string(c.xoffset));
                EXPECT_EQ(text_of(bytes, columns.at("length")), std::to_string(c.length));
                EXPECT_EQ(text_of(bytes, columns.at("xtype")), std::to_string(c.xtype));
                EXPECT_EQ(text_of(bytes, columns.at("typestat")), c.nullable ? "0" : "1");
                EXPECT_EQ(text_of(bytes, columns.at("colstat")), c.identity ? "1" : "0");
                if (c.identity) {
                    EXPECT_EQ(text_of(bytes, columns.at("autoval")), "0x01000000010000000100000000");
                }
                break;
            }
            case 2: {
                ++indexRows;
                EXPECT_EQ(text_of(bytes, indexes.at("indid")), "1");
                EXPECT_EQ(text_of(bytes, indexes.at("keycnt")), "1");
                EXPECT_EQ(std::stoi(text_of(bytes, indexes.at("status"))) & 0x12, 0x12);
                const std::string keys = text_of(bytes, indexes.at("keys"));
                ASSERT_EQ(keys.size(), 2u + 48u);
                EXPECT_EQ(keys.substr(2 + 16, 4), "0100") << "the key's column id at offset 8";
                break;
            }
            default: break;
        }
    }
    EXPECT_EQ(objectRows, 1u);
    EXPECT_EQ(columnRows, 3u);
    EXPECT_EQ(indexRows, 1u);

    // sp_adduser: a sysusers row with the login's SID.
    const ManifestDdl* user = ddl["add-user:bob"];
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->text, "SP_GRANTDBACCESS 'bob', 'bob'");
    ASSERT_EQ(user->lsns.size(), 1u);
    const std::vector<uint8_t> u = row(*record(user->lsns[0]));
    EXPECT_EQ(Le32(record(user->lsns[0])->bytes.data() + 32), 10u);
    EXPECT_EQ(text_of(u, users.at("name")), "bob");
    EXPECT_EQ(text_of(u, users.at("status")), "2");
    EXPECT_EQ(text_of(u, users.at("sid")), "0x0102030405");

    // GRANT inserts the syspermissions row; DENY modifies it.
    const ManifestDdl* grant = ddl["grant:orders"];
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->text, "GRANT SELECT, INSERT ON orders TO [bob]");
    const WalkedRecord* g = record(grant->lsns[0]);
    EXPECT_EQ(Le32(g->bytes.data() + 32), 9u);
    const std::vector<uint8_t> granted = row(*g);
    EXPECT_EQ(text_of(granted, permissions.at("actadd")), "9");
    EXPECT_EQ(text_of(granted, permissions.at("actmod")), "0");
    const ManifestDdl* deny = ddl["deny:orders"];
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->text, "DENY DELETE ON orders TO [bob]");
    const WalkedRecord* d = record(deny->lsns[0]);
    ASSERT_EQ(d->bytes[14], 4) << "MODIFY_ROW of the existing row";
    const size_t at = Le16(d->bytes.data() + 48);
    EXPECT_EQ(at, static_cast<size_t>(permissions.at("actmod").desc.xoffset));
    EXPECT_EQ(Le16(d->bytes.data() + 52), 3u) << "before, after and the clustered key";

    // ALTER TABLE ADD: sysobjects' info changes first, then the column's row.
    const ManifestDdl* add = ddl["add-column:orders"];
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text, "ALTER TABLE orders ADD [note] NVARCHAR(20)");
    ASSERT_EQ(add->lsns.size(), 2u);
    const WalkedRecord* info = record(add->lsns[0]);
    EXPECT_EQ(info->bytes[14], 4);
    EXPECT_EQ(Le32(info->bytes.data() + 32), 1u);
    EXPECT_EQ(Le16(info->bytes.data() + 48), objects.at("info").desc.xoffset);
    EXPECT_EQ(Le32(record(add->lsns[1])->bytes.data() + 32), 3u);

    // Procedures: syscomments text, scrambled when encrypted.
    const ManifestDdl* proc = ddl["create-object:getorders"];
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->text, text);
    EXPECT_EQ(proc->summary, "CREATE PROCEDURE [dbo].[getorders] ...");
    const std::vector<uint8_t> c = row(*record(proc->lsns[1]));
    const RowView cv = ViewRow(c.data(), c.size());
    bool out = false;
    // As SQL Server 2000 keeps it: UTF-16, and no compressed bit.
    std::vector<uint8_t> wide;
    for (char ch : text) wide.insert(wide.end(), {static_cast<uint8_t>(ch), 0});
    EXPECT_EQ(VarColumn(c.data(), cv, 1, out), wide);
    EXPECT_EQ(text_of(c, comments.at("status")), "0");
    // unicode=0: a byte to a character, with the compressed bit.
    const ManifestDdl* narrow = ddl["create-object:narrow"];
    ASSERT_NE(narrow, nullptr);
    const std::vector<uint8_t> n = row(*record(narrow->lsns[1]));
    EXPECT_EQ(text_of(n, comments.at("status")), "2");
    EXPECT_EQ(text_of(n, comments.at("ctext")), "0x73656c6563742033");
    const ManifestDdl* secret = ddl["create-object:secret"];
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->text, "");
    EXPECT_EQ(secret->summary, "CREATE PROCEDURE [dbo].[secret] ... [ENCRYPTED] ...");
    const std::vector<uint8_t> e = row(*record(secret->lsns[1]));
    EXPECT_EQ(text_of(e, comments.at("status")), "1");
    EXPECT_NE(text_of(e, comments.at("ctext")), "0x73656c6563742031");

    // The aborted CREATE TABLE is undone by compensation records, and the
    // sysobjects pages end with the rows of orders, getorders, secret and
    // narrow only.
    const ManifestDdl* gone = ddl["create-table:gone"];
    ASSERT_NE(gone, nullptr);
    std::vector<std::string> names;
    for (const ManifestDataPage& p : m.rowPages) {
        if (p.objectId != 1) continue;
        std::vector<uint8_t> page(data.begin() + static_cast<ptrdiff_t>(p.page) * 8192,
                                  data.begin() + static_cast<ptrdiff_t>(p.page + 1) * 8192);
        RestoreTornBits(page.data());
        const PageView pv = ViewPage(page.data());
        for (uint16_t off : pv.slots) {
            if (!off) continue;
            const RowView rv = ViewRow(page.data() + off, 8192 - off);
            if (rv.type == 0) names.push_back(ColumnText(page.data() + off, rv, objects.at("name").desc));
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"orders", "getorders", "secret", "narrow"}));
    size_t compensations = 0;
    for (const ManifestRowOp& op : m.rowOps) compensations += op.compensation && op.table == "sysobjects";
    EXPECT_EQ(compensations, 1u);
}

// The first page of a table the log created: in the transaction that
// takes it, a MODIFY_ROW of the table's sysindexes row sets first, root
// and FirstIAM before the INSERT_ROWS of the row that needed the page.
TEST_F(SqlServerImageBuilderDdlTest, FirstPageLogsTheSysindexesUpdate) {
    const std::string script =
        "database F\nvlf size=1MB\n"
        "table h\ncolumn h id int\ncolumn h pad char(3000)\n"
        "table c clustered=id\ncolumn c id int\n"
        "begin D\ncreate D h\ncreate D c\ncommit D\n"
        "begin T\nrow insert T h count=5 id=1 pad=x\nrow insert T c id=7\ncommit T\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const LogWalk log = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(log.error, "");
    const auto indexes = CatalogLayout("sysindexes");
    auto row = [](const WalkedRecord& r) {
        return std::vector<uint8_t>(r.bytes.begin() + 56, r.bytes.begin() + 56 + Le16(r.bytes.data() + 54));
    };
    for (const char* name : {"h", "c"}) {
        SCOPED_TRACE(name);
        const ManifestTable* t = nullptr;
        for (const ManifestTable& x : m.tables)
            if (x.name == name) t = &x;
        ASSERT_NE(t, nullptr);
        const ManifestIndexPages* pages = nullptr;
        for (const ManifestIndexPages& x : m.indexPages)
            if (x.objectId == t->objectId && x.indexId == (t->clustered ? 1 : 0)) pages = &x;
        ASSERT_NE(pages, nullptr);
        // The walk finds the update of the table's sysindexes row, then the
        // table's first row.
        const WalkedRecord* update = nullptr;
        const WalkedRecord* insert = nullptr;
        std::vector<uint8_t> sysRow;  // the table's sysindexes row as CREATE TABLE inserted it
        const size_t idAt = static_cast<size_t>(indexes.at("id").desc.xoffset);
        for (const WalkedRecord& r : log.records) {
            const uint8_t op = r.bytes[14];
            if (op == 2 && Le32(r.bytes.data() + 32) == t->objectId) {
                insert = &r;
                break;
            }
            if (op == 2 && Le32(r.bytes.data() + 32) == 2 && Le32(r.bytes.data() + 56 + idAt) == t->objectId)
                sysRow = row(r);
            if (op == 4 && Le32(r.bytes.data() + 32) == 2) update = &r;
        }
        ASSERT_FALSE(sysRow.empty());
        ASSERT_NE(insert, nullptr);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(update->bytes.begin() + 16, update->bytes.begin() + 22),
                  std::vector<uint8_t>(insert->bytes.begin() + 16, insert->bytes.begin() + 22))
            << "one transaction";
        const uint8_t* b = update->bytes.data();
        ASSERT_EQ(Le16(b + 52), 3u) << "before, after and the clustered key";
        const size_t at = Le16(b + 48);
        size_t element = (54 + 2 * 3 + 3) / 4 * 4;
        element = (element + Le16(b + 54) + 3) / 4 * 4;  // behind the before image: the after image
        const size_t afterLength = Le16(b + 56);
        auto pointer = [&](const char* column) -> std::pair<uint32_t, uint16_t> {
            const uint8_t* p = sysRow.data() + indexes.at(column).desc.xoffset;
            return {Le32(p), Le16(p + 4)};
        };
        EXPECT_EQ(pointer("first").first, 0u) << "CREATE TABLE inserts the row without pages";
        EXPECT_EQ(pointer("FirstIAM").first, 0u);
        // The after image replaces the row's bytes from `at` on.
        ASSERT_LE(at + afterLength, sysRow.size());
        std::copy(b + element, b + element + afterLength, sysRow.begin() + static_cast<ptrdiff_t>(at));
        const auto first = pointer("first"), root = pointer("root"), iam = pointer("FirstIAM");
        EXPECT_EQ(first.first, pages->first);
        EXPECT_EQ(first.second, 1u);
        EXPECT_EQ(root.first, pages->first) << "the first page is also the root and the last page then";
        EXPECT_EQ(iam.first, pages->firstIam);
        EXPECT_EQ(iam.second, 1u);
        // The manifest names the update among the transaction's row operations.
        bool named = false;
        for (const ManifestRowOp& op : m.rowOps)
            named = named || (op.table == "sysindexes" && op.op == "update" && !op.lsns.empty() && op.lsns[0] == update->lsn);
        EXPECT_TRUE(named);
    }
    // The heap grew past its first page: its root at the end is its last page.
    const ManifestTable& h = m.tables[0].name == "h" ? m.tables[0] : m.tables[1];
    for (const ManifestIndexPages& x : m.indexPages)
        if (x.objectId == h.objectId) {
            EXPECT_NE(x.root, x.first);
        }
}

// The rows of one object on a run of pages (a data file or a backup's
// data stream), read by each page's header.
std::vector<std::vector<uint8_t>> ObjectRows(const uint8_t* pages, size_t bytes, uint32_t objectId) {
    std::vector<std::vector<uint8_t>> rows;
    for (size_t at = 0; at + 8192 <= bytes; at += 8192) {
        std::vector<uint8_t> page(pages + at, pages + at + 8192);
        if (page[1] != 1 || Le32(&page[24]) != objectId) continue;
        RestoreTornBits(page.data());
        const PageView pv = ViewPage(page.data());
        for (uint16_t off : pv.slots) {
            if (!off) continue;
            const RowView rv = ViewRow(page.data() + off, 8192 - off);
            if (rv.error.empty() && rv.type == 0)
                rows.emplace_back(page.begin() + off, page.begin() + off + static_cast<ptrdiff_t>(rv.length));
        }
    }
    return rows;
}

// Tables the script declares without creating them in the log existed
// before it: their sysobjects, syscolumns, sysindexes and sysindexkeys rows
// are on the system tables' pages (and in a database backup taken before
// the end) with no log record, and a later logged ALTER changes them.
TEST_F(SqlServerImageBuilderDdlTest, TablesBeforeTheLogHaveSystemRowsOnThePages) {
    const std::string script =
        "database P\nvlf size=1MB\n"
        "table old clustered=id\ncolumn old id int\ncolumn old name varchar(20) null\nindex old byname columns=name\n"
        "table heap\ncolumn heap a int\ncolumn heap b text null\n"
        "begin T\nrow insert T old id=1 name=x\nrow insert T heap a=1 b=hello\ncommit T\n"
        "backup database full.bak\n"
        "begin A\nalter heap add c int null in=A\ncommit A\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    const auto objects = CatalogLayout("sysobjects");
    const auto columns = CatalogLayout("syscolumns");
    const auto indexes = CatalogLayout("sysindexes");
    const auto& text_of = SysValueText;
    std::map<std::string, const ManifestTable*> tables;
    for (const ManifestTable& t : m.tables) tables[t.name] = &t;
    ASSERT_EQ(tables.size(), 2u);

    // Only the ALTER is in the log.
    ASSERT_EQ(m.ddl.size(), 1u);
    EXPECT_EQ(m.ddl[0].kind, "add-column");
    size_t systemOps = 0;
    for (const ManifestRowOp& op : m.rowOps) systemOps += op.table == "sysobjects" || op.table == "syscolumns";
    EXPECT_EQ(systemOps, 2u) << "sysobjects.info and the new column's row";

    // Which columns a table's syscolumns rows name, from a run of pages.
    auto columnNames = [&](const uint8_t* pages, size_t bytes, const ManifestTable& t) {
        std::vector<std::string> names;
        for (const auto& row : ObjectRows(pages, bytes, 3))
            if (text_of(row, columns.at("id")) == std::to_string(t.objectId)) {
                names.push_back(text_of(row, columns.at("name")));
                const ManifestColumn& c = t.columns.at(std::stoul(text_of(row, columns.at("colid"))) - 1);
                EXPECT_EQ(c.name, names.back());
                EXPECT_EQ(text_of(row, columns.at("xoffset")), std::to_string(c.xoffset)) << c.name;
                EXPECT_EQ(text_of(row, columns.at("xtype")), std::to_string(c.xtype)) << c.name;
            }
        return names;
    };
    std::vector<std::string> names;
    for (const auto& row : ObjectRows(data.data(), data.size(), 1)) names.push_back(text_of(row, objects.at("name")));
    EXPECT_EQ(names, (std::vector<std::string>{"old", "heap"}));
    EXPECT_EQ(columnNames(data.data(), data.size(), *tables["old"]), (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(columnNames(data.data(), data.size(), *tables["heap"]), (std::vector<std::string>{"a", "b", "c"}));
    // sysindexes: the clustered index and byname, the heap and its text;
    // the first page of each data index is the one the manifest names.
    std::map<std::string, std::string> indexRows;
    for (const auto& row : ObjectRows(data.data(), data.size(), 2)) {
        const std::string id = text_of(row, indexes.at("id")), indid = text_of(row, indexes.at("indid"));
        indexRows[id + ":" + indid] = text_of(row, indexes.at("first"));
    }
    for (const char* key : {"old:1", "old:2", "heap:0", "heap:255"}) {
        const std::string name = std::string(key).substr(0, std::string(key).find(':'));
        EXPECT_TRUE(indexRows.count(std::to_string(tables[name]->objectId) + std::string(key).substr(name.size())))
            << key;
    }
    for (const ManifestIndexPages& x : m.indexPages)
        if (x.objectId == tables["heap"]->objectId && x.indexId == 0) {
            const std::string first = indexRows[std::to_string(x.objectId) + ":0"];
            ASSERT_EQ(first.size(), 14u);
            EXPECT_EQ(std::stoul(first.substr(2, 2), nullptr, 16) | std::stoul(first.substr(4, 2), nullptr, 16) << 8, x.first);
        }

    // The database backup holds the rows as they were: heap without c.
    ASSERT_EQ(m.backups.size(), 1u);
    ASSERT_EQ(m.backups[0].mtf.sets.size(), 1u);
    ASSERT_EQ(m.backups[0].mtf.sets[0].data.size(), 1u);
    const auto& stream = m.backups[0].mtf.sets[0].data[0];
    const std::vector<uint8_t> backup = ReadAll(m.backups[0].path);
    ASSERT_LE(stream.payloadPosition + stream.payloadLength, backup.size());
    const uint8_t* pages = backup.data() + stream.payloadPosition;
    EXPECT_EQ(columnNames(pages, stream.payloadLength, *tables["heap"]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(columnNames(pages, stream.payloadLength, *tables["old"]), (std::vector<std::string>{"id", "name"}));

    // A table with system rows before the log is not created again, nor
    // changed without a transaction.
    ImageManifest bad;
    EXPECT_FALSE(Build(script + "begin C\ncreate C old\n", bad, "again"));
    EXPECT_NE(m_err.find("exists before the log"), std::string::npos) << m_err;
    EXPECT_FALSE(Build(script + "alter heap add d int null\n", bad, "unlogged"));
    EXPECT_NE(m_err.find("change it in= a transaction"), std::string::npos) << m_err;
}

// A table that existed before the log existed at every database backup,
// also one taken before the script describes it: the backup's system
// pages hold its sysobjects, syscolumns and sysindexes rows, its sysindexes
// rows naming no page (it had no rows yet), beside the rows of that time; a
// table created in the log after the backup is not there.
TEST_F(SqlServerImageBuilderDdlTest, TablesBeforeTheLogAreInBackupsTakenBeforeTheirDescription) {
    const std::string script =
        "database P\nvlf size=1MB\n"
        "table early\ncolumn early a int\n"
        "begin T\nrow insert T early a=1\ncommit T\n"
        "backup database full.bak\n"
        "table late clustered=id\ncolumn late id int\ncolumn late name varchar(20) null\nindex late byname columns=name\n"
        "table made\ncolumn made x int\n"
        "begin C\ncreate C made\ncommit C\n"
        "begin U\nrow insert U late id=5 name=y\nrow insert U early a=2\ncommit U\n"
        "backup diff diff.bak\n"
        "table last\ncolumn last q int\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const auto objects = CatalogLayout("sysobjects");
    const auto columns = CatalogLayout("syscolumns");
    const auto indexes = CatalogLayout("sysindexes");
    const auto& text_of = SysValueText;
    std::map<std::string, const ManifestTable*> tables;
    std::map<uint32_t, std::string> names;
    for (const ManifestTable& t : m.tables) {
        tables[t.name] = &t;
        names[t.objectId] = t.name;
    }
    ASSERT_EQ(tables.size(), 4u);
    // A page number of a sysindexes page column (binary(6), as 0x..).
    auto pageOf = [](const std::string& hex) {
        EXPECT_EQ(hex.size(), 14u) << hex;
        uint32_t page = 0;
        for (int i = 3; i >= 0 && hex.size() == 14; --i)
            page = page << 8 | static_cast<uint32_t>(std::stoul(hex.substr(2 + 2 * static_cast<size_t>(i), 2), nullptr, 16));
        return page;
    };
    auto firstPage = [&](const ManifestTable& t, uint16_t indexId) {
        for (const ManifestIndexPages& x : m.indexPages)
            if (x.objectId == t.objectId && x.indexId == indexId) return x.first;
        return 0u;
    };
    ASSERT_NE(firstPage(*tables["early"], 0), 0u);
    ASSERT_NE(firstPage(*tables["late"], 1), 0u);

    // What a run of pages holds of the user tables: the objects in key
    // order, each table's columns, and the first page of each index.
    struct Held {
        std::vector<std::string> objects;
        std::map<std::string, std::vector<std::string>> columns;
        std::map<std::string, uint32_t> first;  // "table:indid"
    };
    auto held = [&](const uint8_t* pages, size_t bytes) {
        Held h;
        for (const auto& row : ObjectRows(pages, bytes, 1)) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(text_of(row, objects.at("id"))));
            if (names.count(id)) {
                EXPECT_EQ(text_of(row, objects.at("name")), names[id]);
                h.objects.push_back(names[id]);
            }
        }
        for (const auto& row : ObjectRows(pages, bytes, 3)) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(text_of(row, columns.at("id"))));
            if (!names.count(id)) continue;
            const ManifestColumn& c = tables[names[id]]->columns.at(std::stoul(text_of(row, columns.at("colid"))) - 1);
            EXPECT_EQ(text_of(row, columns.at("name")), c.name);
            EXPECT_EQ(text_of(row, columns.at("xoffset")), std::to_string(c.xoffset)) << c.name;
            h.columns[names[id]].push_back(c.name);
        }
        for (const auto& row : ObjectRows(pages, bytes, 2)) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(text_of(row, indexes.at("id"))));
            if (names.count(id))
                h.first[names[id] + ":" + text_of(row, indexes.at("indid"))] = pageOf(text_of(row, indexes.at("first")));
        }
        return h;
    };
    auto stream = [&](size_t k) {
        const auto& d = m.backups.at(k).mtf.sets.at(0).data.at(0);
        std::vector<uint8_t> file = ReadAll(m.backups[k].path);
        EXPECT_LE(d.payloadPosition + d.payloadLength, file.size());
        return std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(d.payloadPosition),
                                    file.begin() + static_cast<ptrdiff_t>(d.payloadPosition + d.payloadLength));
    };
    ASSERT_EQ(m.backups.size(), 2u);
    const std::vector<uint8_t> full = stream(0), diff = stream(1), data = ReadAll(m.dataPath);
    const Held inFull = held(full.data(), full.size());
    const Held inDiff = held(diff.data(), diff.size());
    const Held inData = held(data.data(), data.size());

    using Names = std::vector<std::string>;
    EXPECT_EQ(inFull.objects, (Names{"early", "late", "last"})) << "made is created after the full backup";
    EXPECT_EQ(inDiff.objects, (Names{"early", "late", "made", "last"}));
    EXPECT_EQ(inData.objects, (Names{"early", "late", "made", "last"}));
    for (const Held* h : {&inFull, &inDiff, &inData}) {
        EXPECT_EQ(h->columns.at("late"), (Names{"id", "name"}));
        EXPECT_EQ(h->columns.at("last"), (Names{"q"}));
    }
    EXPECT_FALSE(inFull.columns.count("made"));
    // The full backup: early's page, none for the tables without rows.
    const std::map<std::string, uint32_t> fullFirst = {
        {"early:0", firstPage(*tables["early"], 0)}, {"late:1", 0}, {"late:2", 0}, {"last:0", 0}};
    EXPECT_EQ(inFull.first, fullFirst);
    // The differential and the data file: late's first page too.
    std::map<std::string, uint32_t> laterFirst = fullFirst;
    laterFirst["late:1"] = firstPage(*tables["late"], 1);
    laterFirst["late:2"] = firstPage(*tables["late"], 2);
    laterFirst["made:0"] = 0;
    EXPECT_EQ(inDiff.first, laterFirst);
    EXPECT_EQ(inData.first, laterFirst);
}

// A table's owner is a user of the database: its sysobjects row carries
// the owner's uid in the log and on the pages, for a table created in the
// log and for one that existed before it; an owner the database lacks is
// refused.
TEST_F(SqlServerImageBuilderDdlTest, TableOwnerIsTheUidOfItsUser) {
    const std::string script =
        "database W\nvlf size=1MB\n"
        "table early\ncolumn early a int\n"
        "begin U\naddlogin U mary\nadduser U mary uid=7\ncommit U\n"
        "table sales owner=mary\ncolumn sales id int\n"
        "begin C\ncreate C sales\ncommit C\n"
        "table later owner=mary\ncolumn later b int\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const auto objects = CatalogLayout("sysobjects");
    const auto& text_of = SysValueText;
    const ManifestDdl* create = nullptr;
    for (const ManifestDdl& d : m.ddl)
        if (d.kind == "create-table") create = &d;
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->summary, "CREATE TABLE [mary].[sales]");

    // The logged insert of the sysobjects row.
    const LogWalk log = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(log.error, "");
    size_t logged = 0;
    for (const Lsn& lsn : create->lsns)
        for (const WalkedRecord& r : log.records)
            if (r.lsn == lsn && Le32(r.bytes.data() + 32) == 1) {
                ++logged;
                const std::vector<uint8_t> row(r.bytes.begin() + 56, r.bytes.begin() + 56 + Le16(r.bytes.data() + 54));
                EXPECT_EQ(text_of(row, objects.at("name")), "sales");
                EXPECT_EQ(text_of(row, objects.at("uid")), "7");
            }
    EXPECT_EQ(logged, 1u);

    // The rows on the pages: early (dbo) and later (mary) existed before the log.
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    std::map<std::string, std::string> uids;
    for (const auto& row : ObjectRows(data.data(), data.size(), 1))
        uids[text_of(row, objects.at("name"))] = text_of(row, objects.at("uid"));
    EXPECT_EQ(uids, (std::map<std::string, std::string>{{"early", "1"}, {"later", "7"}, {"sales", "7"}}));

    ImageManifest bad;
    EXPECT_FALSE(Build("database W\nvlf size=1MB\ntable t owner=ghost\ncolumn t a int\nbegin C\ncreate C t\n", bad,
                       "created"));
    EXPECT_NE(m_err.find("table t has no owner ghost in the database"), std::string::npos) << m_err;
    EXPECT_FALSE(Build("database W\nvlf size=1MB\ntable t owner=ghost\ncolumn t a int\n", bad, "seeded"));
    EXPECT_NE(m_err.find("table t has no owner ghost in the database"), std::string::npos) << m_err;
}

}  // namespace

// Two ALTER TABLE ADDs in one transaction each log their sysobjects update
// (info counting the columns on) and their syscolumns row; the drop of a
// table that never had a row logs the deletes of its system rows and
// releases no page.
TEST_F(SqlServerImageBuilderDdlTest, TwoAddsInOneTransactionAndTheDropOfAnEmptyTable) {
    const std::string script =
        "database W\nvlf size=1MB\n"
        "table w clustered=k\ncolumn w k int\n"
        "table e\ncolumn e a int\ncolumn e b varchar(4) null\n"
        "begin C\ncreate C w\ncreate C e\nrow insert C w k=1\ncommit C\n"
        "begin A\nalter w add p int null in=A\nalter w add q varchar(8) null in=A\ncommit A\n"
        "begin X\ndrop X e\ncommit X\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const LogWalk log = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(log.error, "");
    auto record = [&](const Lsn& lsn) { return RecordAt(log, lsn); };
    // The element i of a row record: lengths from 54, data from the next
    // multiple of 4, each element aligned to 4.
    auto element = [](const WalkedRecord& r, size_t i) {
        const size_t n = Le16(r.bytes.data() + 52);
        size_t at = (54 + 2 * n + 3) / 4 * 4;
        for (size_t k = 0; k < i; ++k) at = (at + Le16(r.bytes.data() + 54 + 2 * k) + 3) / 4 * 4;
        return std::vector<uint8_t>(r.bytes.begin() + static_cast<ptrdiff_t>(at),
                                    r.bytes.begin() + static_cast<ptrdiff_t>(at + Le16(r.bytes.data() + 54 + 2 * i)));
    };
    const auto objects = CatalogLayout("sysobjects");
    const auto columns = CatalogLayout("syscolumns");
    std::vector<const ManifestDdl*> adds;
    const ManifestDdl* drop = nullptr;
    for (const ManifestDdl& d : m.ddl) {
        if (d.kind == "add-column" && d.object == "w") adds.push_back(&d);
        if (d.kind == "drop-table" && d.object == "e") drop = &d;
    }
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]->xact, adds[1]->xact);
    EXPECT_EQ(adds[0]->text, "ALTER TABLE w ADD [p] INT");
    EXPECT_EQ(adds[1]->text, "ALTER TABLE w ADD [q] VARCHAR(8)");
    const std::pair<const char*, const char*> added[] = {{"p", "2"}, {"q", "3"}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(added[i].first);
        ASSERT_EQ(adds[i]->lsns.size(), 2u);
        const WalkedRecord* info = record(adds[i]->lsns[0]);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bytes[14], 4) << "MODIFY_ROW";
        EXPECT_EQ(Le32(info->bytes.data() + 32), 1u);
        EXPECT_EQ(Le16(info->bytes.data() + 48), objects.at("info").desc.xoffset);
        const std::vector<uint8_t> before = element(*info, 0), after = element(*info, 1);
        // The low byte of info changes, and the schema versions move a
        // step (16) on: the record runs from info to schema_ver's low byte.
        const size_t base = static_cast<size_t>(objects.at("base_schema_ver").desc.xoffset - objects.at("info").desc.xoffset);
        const size_t schema = static_cast<size_t>(objects.at("schema_ver").desc.xoffset - objects.at("info").desc.xoffset);
        ASSERT_EQ(before.size(), schema + 1);
        ASSERT_EQ(after.size(), schema + 1);
        EXPECT_EQ(before[0], 1 + i) << "the columns before this ADD";
        EXPECT_EQ(after[0], 2 + i);
        EXPECT_EQ(after[base], before[base] + 16);
        EXPECT_EQ(after[schema], before[schema] + 16);
        for (size_t k = 1; k < schema; ++k) {
            if (k != base) {
                EXPECT_EQ(after[k], before[k]) << "byte " << k;
            }
        }
        const WalkedRecord* col = record(adds[i]->lsns[1]);
        ASSERT_NE(col, nullptr);
        EXPECT_EQ(col->bytes[14], 2) << "INSERT_ROWS";
        EXPECT_EQ(Le32(col->bytes.data() + 32), 3u);
        const std::vector<uint8_t> row = element(*col, 0);
        const RowView rv = ViewRow(row.data(), row.size());
        ASSERT_EQ(rv.error, "");
        EXPECT_EQ(ColumnText(row.data(), rv, columns.at("name").desc), added[i].first);
        EXPECT_EQ(ColumnText(row.data(), rv, columns.at("colid").desc), added[i].second);
    }

    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->text, "DROP TABLE [dbo].[e]");
    std::map<uint32_t, size_t> deleted;  // system object id -> rows deleted
    for (const Lsn& lsn : drop->lsns) {
        const WalkedRecord* r = record(lsn);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->bytes[14], 3) << "DELETE_ROWS";
        ++deleted[Le32(r->bytes.data() + 32)];
    }
    EXPECT_EQ(deleted, (std::map<uint32_t, size_t>{{1, 1}, {2, 1}, {3, 2}})) << "sysobjects, sysindexes, two syscolumns";
    for (const ManifestRecord& r : m.records)
        if (r.xact == drop->xact) {
            EXPECT_NE(r.context, 11) << "no page of e to release";
        }
}

// A rolled-back ALTER TRIGGER leaves the trigger its earlier actions: when
// the table's first insert trigger is dropped later, instrig goes to the
// next trigger that still fires on insert, as the catalogue has it.
TEST_F(SqlServerImageBuilderDdlTest, ARolledBackAlterTriggerKeepsItsActions) {
    const std::vector<std::string> lines = {
        "database W", "vlf size=1MB", "table t", "column t k int", "begin C", "create C t", "commit C",
        "begin P", "procedure P tr1 kind=TR parent=t actions=insert text=\"create trigger tr1 on t for insert as select 1\"",
        "commit P",
        "begin Q", "procedure Q tr2 kind=TR parent=t actions=insert text=\"create trigger tr2 on t for insert as select 2\"",
        "commit Q",
        "begin A",
        "procedure A tr2 kind=TR parent=t actions=update replace=1 text=\"alter trigger tr2 on t for update as select 3\"",
        "abort A",
        "begin D", "drop D tr1", "commit D"};
    std::string script;
    for (const std::string& l : lines) script += l + "\n";
    const int dropLine = 18;
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    uint32_t table = 0, second = 0;
    for (const ManifestTable& mt : m.tables)
        if (mt.name == "t") table = mt.objectId;
    for (const ManifestDdl& d : m.ddl)
        if (d.kind == "create-object" && d.object == "tr2") second = d.objectId;
    ASSERT_NE(table, 0u);
    ASSERT_NE(second, 0u);
    const auto* sysobjects = SqlStandin::Catalog::FindSystemTable("sysobjects");
    ASSERT_NE(sysobjects, nullptr);
    int instrig = 0, updtrig = 0, id = 0;
    for (size_t i = 0; i < sysobjects->columns.size(); ++i) {
        const std::string& name = sysobjects->columns[i].name;
        const int colid = static_cast<int>(i) + 1;
        if (name == "instrig") instrig = colid;
        if (name == "updtrig") updtrig = colid;
        if (name == "id") id = colid;
    }
    // The drop's update of the table's sysobjects row.
    std::map<int, const ManifestValue*> row;
    for (const ManifestRowOp& op : m.rowOps) {
        if (op.line != dropLine || op.table != "sysobjects" || op.op != "update") continue;
        std::map<int, const ManifestValue*> values;
        for (const ManifestValue& v : op.values) values[v.colid] = &v;
        if (values.count(id) && values[id]->after == std::to_string(table)) row = values;
    }
    ASSERT_TRUE(row.count(instrig) && row.count(updtrig)) << "the drop updates the table's row";
    EXPECT_EQ(row[instrig]->after, std::to_string(second)) << "tr2 still fires on insert";
    EXPECT_EQ(row[updtrig]->after, "0");
}

// An ALTER TABLE ADD or DROP COLUMN whose transaction is rolled back leaves
// the table with the columns it had: the rows inserted and updated after it
// hold the table's two columns, in the log and in the manifest, with the
// values they had, and the column's name can be added again.
TEST_F(SqlServerImageBuilderDdlTest, ARolledBackAddOrDropLeavesTheTableItsColumns) {
    struct Case {
        const char* name;
        const char* alter;
    };
    const Case cases[] = {
        {"add nullable", "alter t add p int null in=A"},
        {"add not null with a default on rows", "alter t add p int default=7 in=A"},
        {"drop column", "alter t drop b in=A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = {
            "database W", "vlf size=1MB", "table t clustered=k", "column t k int", "column t b varchar(8) null",
            "begin C", "create C t", "row insert C t as=r1 k=1 b=one", "row insert C t as=r2 k=2 b=two", "commit C",
            "begin A", c.alter, "abort A",
            "begin B", "row insert B t as=r3 k=3 b=three", "row update B t r1 b=uno", "commit B",
            "begin D", "alter t add p int null in=D", "commit D"};
        std::string script;
        for (const std::string& l : lines) script += l + "\n";
        const int insertLine = 15, updateLine = 16;
        ImageManifest m;
        ASSERT_TRUE(Build(script, m)) << m_err;
        const LogWalk log = WalkLogFile(ReadAll(m.logPath));
        ASSERT_EQ(log.error, "");
        uint32_t objectId = 0;
        for (const ManifestTable& mt : m.tables)
            if (mt.name == "t") objectId = mt.objectId;
        ASSERT_NE(objectId, 0u);
        const ManifestRowOp* insert = nullptr;
        const ManifestRowOp* update = nullptr;
        size_t compensations = 0;
        for (const ManifestRowOp& op : m.rowOps) {
            if (op.table != "t") continue;
            compensations += op.compensation;
            if (op.line == insertLine) insert = &op;
            if (op.line == updateLine) update = &op;
        }
        EXPECT_EQ(compensations, std::string(c.alter).find("default=") != std::string::npos ? 2u : 0u)
            << "the filled rows are put back";
        ASSERT_NE(insert, nullptr);
        ASSERT_NE(update, nullptr);
        ASSERT_EQ(insert->values.size(), 2u);
        ASSERT_EQ(update->values.size(), 2u);
        EXPECT_EQ(insert->values[0].colid, 1);
        EXPECT_EQ(insert->values[1].colid, 2);
        EXPECT_EQ(insert->values[0].after, "3");
        EXPECT_EQ(insert->values[1].after, "three");
        EXPECT_EQ(update->values[1].colid, 2);
        EXPECT_EQ(update->values[0].before, "1");
        EXPECT_EQ(update->values[1].before, "one");
        EXPECT_EQ(update->values[1].after, "uno");
        // The inserted row as its INSERT_ROWS record holds it: two columns.
        const WalkedRecord* row = nullptr;
        for (const Lsn& lsn : insert->lsns) {
            const WalkedRecord* r = RecordAt(log, lsn);
            ASSERT_NE(r, nullptr);
            if (!row && r->bytes[14] == 2 && Le32(r->bytes.data() + 32) == objectId) row = r;
        }
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(Le16(row->bytes.data() + 52), 1);
        const RowView rv = ViewRow(row->bytes.data() + 56, Le16(row->bytes.data() + 54));
        ASSERT_EQ(rv.error, "");
        EXPECT_EQ(rv.columns, 2);
        // The later ADD gives the column the colid after the table's two.
        const ManifestDdl* later = nullptr;
        for (const ManifestDdl& d : m.ddl)
            if (d.kind == "add-column" && d.object == "t" && d.text == "ALTER TABLE t ADD [p] INT") later = &d;
        ASSERT_NE(later, nullptr);
        ASSERT_EQ(later->lsns.size(), 2u);
        const WalkedRecord* col = RecordAt(log, later->lsns[1]);
        ASSERT_NE(col, nullptr);
        const std::vector<uint8_t> colRow(col->bytes.begin() + 56, col->bytes.begin() + 56 + Le16(col->bytes.data() + 54));
        const RowView cv = ViewRow(colRow.data(), colRow.size());
        ASSERT_EQ(cv.error, "");
        const auto columns = CatalogLayout("syscolumns");
        EXPECT_EQ(ColumnText(colRow.data(), cv, columns.at("colid").desc), "3");
    }
}
