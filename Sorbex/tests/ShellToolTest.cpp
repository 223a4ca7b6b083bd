// The shell tool sorbex-shell run as a program on the image builder's
// files: value texts of stored bytes, a page's slots as the manifest lists
// them, a row's columns as the manifest gives their values (described on the
// command line and by a schema file), damaged rows refused cleanly, and the
// decoded records of a log backup.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "SchemaFileWriter.h"
#include "rows/column.h"

namespace fs = std::filesystem;

namespace {

using SqlStandin::Image::ImageManifest;

struct ToolRun {
    int status = -1;
    std::string output;  // standard output, then standard error
};

// Runs the tool with its arguments, each quoted for the shell.
ToolRun Shell(const std::vector<std::string>& args) {
    std::string command = std::string("'") + VANTREL_BIN_DIR + "/sorbex-shell'";
    for (const std::string& a : args) {
        command += " '";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>&1";
    ToolRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A schema file with the columns of the table; its path.
std::string WriteSchema(const SqlStandin::Image::ManifestTable& table, const fs::path& path) {
    SorbexTesting::SchemaFileWriter w;
    for (const auto& c : table.columns) {
        CColumn column;
        column.colid = c.colid;
        column.xtype = c.xtype;
        column.length = c.length;
        column.xoffset = c.xoffset;
        column.xprec = c.precision;
        column.xscale = c.scale;
        column.bitpos = c.bitpos;
        for (size_t k = 0; k < table.key.size(); ++k)
            if (table.key[k] == c.name) column.keyno = static_cast<uint16_t>(k + 1);
        w.Column(column, table.objectId, table.unique ? 1 : 0, std::u16string(c.name.begin(), c.name.end()));
    }
    w.Write(path);
    return path.string();
}

TEST(ShellToolTest, ValueTexts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"value", "money", "78ecffffffffffff"}, 0, "-0.5000\n"},
        {{"value", "money", "0x0000000000000000"}, 0, "0.0000\n"},
        {{"value", "decimal(5,2)", "0132000000"}, 0, "0.5\n"},
        {{"value", "datetime", "2b01000000000000"}, 0, "1900-01-01 00:00:00.997\n"},
        {{"value", "int", "01000000", "--raw"}, 0, "(0x01000000) 1\n"},
        {{"value", "uniqueidentifier", "00112233445566778899aabbccddeeff"}, 0,
         "33221100-5544-7766-8899-aabbccddeeff\n"},
        {{"value", "nvarchar(4)", "6100e900", "--wide"}, 0, "a\\u00e9\n"},
        {{"value", "56", "feffffff"}, 0, "-2\n"},
        {{"value", "200", "ab"}, 1, "sorbex-shell: no value text: Unknown xtype 200, tab name value\n"},
        {{"value", "200", "ab", "--raw"}, 0, "(0xab) \n"},
        {{"value", "decimal(40,0)", "01"}, 2, "usage: sorbex-shell value TYPE HEX [--raw] [--wide] [--collation=NAME]\n"},
        {{"value", "int", "0x123"}, 2, "usage: sorbex-shell value TYPE HEX [--raw] [--wide] [--collation=NAME]\n"},
        // Character values in the code page of the collation given; a
        // sql_variant's in that of the collation it carries.
        {{"value", "varchar(10)", "436166e9", "--collation=Latin1_General_CI_AS"}, 0, "Caf\xc3\xa9\n"},
        {{"value", "varchar(10)", "cff0e8", "--collation=Cyrillic_General_CI_AS"}, 0, "\xd0\x9f\xd1\x80\xd0\xb8\n"},
        {{"value", "char(4)", "93fa967b", "--collation=Japanese_CI_AS"}, 0, "\xe6\x97\xa5\xe6\x9c\xac\n"},
        {{"value", "varchar(10)", "b3f3", "--collation=Polish_CS_AS"}, 0, "\xc5\x82\xc3\xb3\n"},
        {{"value", "varchar(10)", "cff0e8", "--collation=SQL_Latin1_General_CP1251_CI_AS"}, 0,
         "\xd0\x9f\xd1\x80\xd0\xb8\n"},
        {{"value", "varchar(10)", "e1e2", "--collation=SQL_Latin1_General_CP1253_CS_AS"}, 0, "\xce\xb1\xce\xb2\n"},
        {{"value", "char(2)", "8081", "--collation=SQL_Latin1_General_CP437_BIN"}, 0, "\xc3\x87\xc3\xbc\n"},
        {{"value", "sql_variant", "a7010a001904d000cff0e8"}, 0, "\xd0\x9f\xd1\x80\xd0\xb8\n"},
        {{"value", "varchar(10)", "41", "--collation=Klingon_CI_AS"}, 2,
         "usage: sorbex-shell value TYPE HEX [--raw] [--wide] [--collation=NAME]\n"},
        {{"nothing"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ToolRun r = Shell(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        if (!c.output.empty()) {
            EXPECT_EQ(r.output, c.output);
        }
    }
}

class ShellImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("sbx-shell-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.string();
        std::string err;
        ASSERT_TRUE(SqlStandin::Image::BuildImage(
            "database Shell\n"
            "vlf size=256KB\n"
            "table people\n"
            "column people id int\n"
            "column people born datetime null\n"
            "column people pay money null\n"
            "column people name varchar(20) null\n"
            "column people active bit\n"
            "column people note nvarchar(10) null\n"
            "begin T\n"
            "row insert T people as=a id=1 born=\"1970-05-04 10:11:12.345\" pay=-12.5 name=Ada active=1 note=wide\n"
            "row insert T people as=b id=2 name=Bo active=0\n"
            "row insert T people as=c id=3 name=Cy active=1\n"
            "row insert T people as=d id=4 name=Di active=1\n"
            "row delete T people b\n"
            "commit T\n"
            "damage row people c kind=offset-past-page\n"
            "damage row people d kind=column-count\n",
            options, m_manifest, err))
            << err;
        ASSERT_EQ(m_manifest.tables.size(), 1u);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    const SqlStandin::Image::ManifestDataPage& DataPage() const {
        for (const auto& p : m_manifest.rowPages)
            if (p.objectId == m_manifest.tables[0].objectId && p.type == 1) return p;
        ADD_FAILURE() << "no data page";
        return m_manifest.rowPages.front();
    }
    // The tool's lines for a row: "name TYPE value", NULL for a null.
    std::string ManifestRow(size_t op) const {
        std::string text = "row primary length ";
        const auto& o = m_manifest.rowOps[op];
        for (const auto& s : DataPage().slots)
            if (s.slot == o.after.slot) text += std::to_string(s.length);
        text += " object " + std::to_string(m_manifest.tables[0].objectId) + "\n";
        for (size_t i = 0; i < o.values.size(); ++i) {
            const auto& c = m_manifest.tables[0].columns[i];
            std::string type = c.type;
            for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (c.xtype == XType::kNVarChar) type = "NVARCHAR(" + std::to_string(c.length / 2) + ")";
            text += c.name + " " + type + " " + o.values[i].after + "\n";
        }
        return text;
    }

    fs::path m_dir;
    ImageManifest m_manifest;
};

TEST_F(ShellImageTest, PageRowsAndDamage) {
    const auto& page = DataPage();
    const std::string data = m_manifest.dataPath;
    const std::string number = std::to_string(page.page);
    const ToolRun listing = Shell({"page", data, number});
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::string expected = "page " + number + " type 1 object " + std::to_string(page.objectId) + " slots " +
                           std::to_string(page.slots.size()) + " freedata " + std::to_string(page.freeData);
    EXPECT_EQ(listing.output.rfind(expected, 0), 0u) << listing.output;
    EXPECT_NE(listing.output.find("\ntorn no\n"), std::string::npos) << "the tool reads the restored page";
    for (const auto& s : page.slots) {
        SCOPED_TRACE(s.slot);
        const std::string head = "slot " + std::to_string(s.slot) + " ";
        const size_t at = listing.output.find("\n" + head);
        ASSERT_NE(at, std::string::npos) << listing.output;
        const std::string line = listing.output.substr(at + 1, listing.output.find('\n', at + 1) - at - 1);
        if (s.offset == 0) {
            EXPECT_EQ(line, head + "offset 0 no row");
        } else if (s.slot == m_manifest.rowOps[2].after.slot) {
            EXPECT_EQ(line, head + "offset 9000 no row") << "the damaged offset";
        } else {
            // The row whose column count was damaged has a null bitmap
            // longer than its page: no length.
            const bool wide = s.slot == m_manifest.rowOps[3].after.slot;
            char status[8];
            std::snprintf(status, sizeof status, "0x%02x", s.status);
            EXPECT_EQ(line, head + "offset " + std::to_string(s.offset) + " status " + status + " primary length " +
                                (wide ? "0" : std::to_string(s.length)));
        }
    }

    // The first row as the manifest gives its values, from a column list
    // and from a schema file of the table.
    const auto& table = m_manifest.tables[0];
    std::string spec;
    for (const auto& c : table.columns) spec += (spec.empty() ? "" : ",") + c.name + " " + c.type;
    const std::string slot = std::to_string(m_manifest.rowOps[0].after.slot);
    const ToolRun row = Shell({"row", data, number, slot, "--columns", spec});
    EXPECT_EQ(row.status, 0) << row.output;
    EXPECT_EQ(row.output, ManifestRow(0));

    const std::string schema = WriteSchema(table, m_dir / "shell.schema");
    const ToolRun fromFile = Shell({"row", data, number, slot, "--schema", schema});
    EXPECT_EQ(fromFile.status, 0) << fromFile.output;
    EXPECT_EQ(fromFile.output, ManifestRow(0));

    // A deleted row's empty slot, a slot offset past the page and a row whose
    // column count runs past the page: refused, nothing read outside.
    const ToolRun deleted = Shell({"row", data, number, std::to_string(m_manifest.rowOps[1].after.slot), "--columns", spec});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_NE(deleted.output.find("holds no row"), std::string::npos) << deleted.output;
    const ToolRun past = Shell({"row", data, number, std::to_string(m_manifest.rowOps[2].after.slot), "--columns", spec});
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.output.find("holds no row"), std::string::npos) << past.output;
    const ToolRun wide = Shell({"row", data, number, std::to_string(m_manifest.rowOps[3].after.slot), "--columns", spec});
    EXPECT_EQ(wide.status, 1) << wide.output;
    EXPECT_NE(wide.output.find("id INT (not in the row)"), std::string::npos) << wide.output;

    EXPECT_EQ(Shell({"page", data, "100000"}).status, 1);
    EXPECT_EQ(Shell({"row", data, number, slot, "--schema", (m_dir / "none").string()}).status, 1);
    EXPECT_EQ(Shell({"row", data, number, slot, "--columns", "id"}).status, 2);
}

// The records of a log backup: an insert and a delete print their row, an
// update its change on the decoder's template row, each with the key the
// schema file's clustered key gives; the texts are the manifest's. An LSN the backup does not hold and a backup
// that is not there are refused; a malformed LSN is a usage error.
TEST(ShellRecordTest, RecordsOfALogBackupAsTheManifestSays) {
    const fs::path dir = fs::temp_directory_path() / ("sbx-shell-record-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    SqlStandin::Image::BuildOptions options;
    options.outputDir = dir.string();
    ImageManifest manifest;
    std::string err;
    ASSERT_TRUE(SqlStandin::Image::BuildImage("database Records\n"
                                              "vlf size=256KB\n"
                                              "table people clustered=id\n"
                                              "column people id int\n"
                                              "column people age int null\n"
                                              "column people name varchar(20) null\n"
                                              "begin T\n"
                                              "row insert T people as=a id=1 age=30 name=Ada\n"
                                              "row insert T people as=b id=2 age=40 name=Bo\n"
                                              "row update T people a age=31\n"
                                              "row delete T people b\n"
                                              "commit T\n"
                                              "backup log log.trn\n",
                                              options, manifest, err))
        << err;
    ASSERT_EQ(manifest.tables.size(), 1u);
    std::string backup;
    for (const auto& b : manifest.backups)
        if (b.type == 'L') backup = b.path;
    ASSERT_FALSE(backup.empty());
    const auto& table = manifest.tables[0];
    std::string spec;
    for (const auto& c : table.columns) spec += (spec.empty() ? "" : ",") + c.name + " " + c.type;
    auto columnName = [&](uint16_t colid) {
        for (const auto& c : table.columns)
            if (c.colid == colid) return c.name;
        ADD_FAILURE() << "no column " << colid;
        return std::string();
    };
    const auto lsnText = SqlStandin::Image::LsnText;

    const std::string schema = WriteSchema(table, dir / "records.schema");
    struct Case {
        size_t op;
        const char* opcode;
        bool after;  // the row's values after the operation (insert) or before it
    };
    const Case cases[] = {{0, "INSERT_ROWS", true}, {2, "MODIFY_ROW", true}, {3, "DELETE_ROWS", false}};
    for (const Case& c : cases) {
        const auto& op = manifest.rowOps.at(c.op);
        SCOPED_TRACE(op.op);
        const std::string lsn = lsnText(op.lsns.back());
        const ToolRun r = Shell({"record", backup, manifest.database, lsn, "--schema", schema});
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string head = "record " + lsn + " " + c.opcode + " ";
        ASSERT_NE(r.output.find(head), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" object " + std::to_string(table.objectId) + "\n"), std::string::npos) << r.output;
        std::string key;
        for (const auto& v : op.values) {
            const std::string name = columnName(v.colid);
            if (name == table.key.at(0)) key = "\nkey " + name + " = " + (c.after ? v.after : v.before) + "\n";
            if (op.op != "update") {
                const std::string line = "column " + name + " = " + (c.after ? v.after : v.before) + "\n";
                EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
            } else if (v.before != v.after) {
                // A fixed column's change on the template row: its bytes,
                // then its text.
                const size_t at = r.output.find("change " + name + " = (0x");
                ASSERT_NE(at, std::string::npos) << r.output;
                const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
                EXPECT_NE(line.find(") " + v.before + " -> (0x"), std::string::npos) << line;
                EXPECT_EQ(line.substr(line.size() - v.after.size() - 2), ") " + v.after) << line;
            }
        }
        // The schema file gives the clustered key; the key text ends the output.
        ASSERT_FALSE(key.empty());
        ASSERT_GE(r.output.size(), key.size());
        EXPECT_EQ(r.output.substr(r.output.size() - key.size()), key) << r.output;
    }

    const std::string insertLsn = lsnText(manifest.rowOps[0].lsns.back());
    // The insert described on the command line: the same row, no key.
    const ToolRun fromColumns = Shell({"record", backup, manifest.database, insertLsn, "--columns", spec});
    const ToolRun fromFile = Shell({"record", backup, manifest.database, insertLsn, "--schema", schema});
    EXPECT_EQ(fromColumns.status, 0) << fromColumns.output;
    EXPECT_EQ(fromColumns.output + "key id = 1\n", fromFile.output);

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Refusal refusals[] = {
        {"an LSN the backup does not hold", {"record", backup, manifest.database, "0000ffff:00000001:0001", "--columns", spec},
         1, "sorbex-shell: no record at 0000ffff:00000001:0001 in " + backup + "\n"},
        {"no backup file", {"record", (dir / "none.trn").string(), manifest.database, insertLsn, "--columns", spec}, 1,
         "sorbex-shell: cannot attach the log backup " + (dir / "none.trn").string()},
        {"a malformed LSN", {"record", backup, manifest.database, "12:34", "--columns", spec}, 2,
         "usage: sorbex-shell record BACKUPFILE DATABASE LSN (--columns SPEC | --schema FILE)\n"},
        {"a bad column list", {"record", backup, manifest.database, insertLsn, "--columns", "id"}, 2,
         "usage: sorbex-shell record"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        const ToolRun r = Shell(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    fs::remove_all(dir);
}

}  // namespace
