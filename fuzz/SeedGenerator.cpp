// Writes the seed corpora of the fuzz targets: fuzz-seeds DIR writes
// DIR/<target>/<seed>. Each seed is a small file that the system's or the
// stand-in's own writers make, as the tests make theirs: push files through
// the push file library, tape-format backups through the stand-in's tape
// writer and image builder, log blocks cut from an image's log file, the
// image's database description, CvFTP sender streams laid out field by
// field, wire messages through the stand-in's encoder, and T-SQL batches of
// the kinds the engine's tests run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AuditPathTable.h"
#include "ByteIo.h"
#include "CvFTPProtocol.h"
#include "ICvPushFile.h"
#include "ImageBuilder.h"
#include "MtfWriter.h"
#include "Protocol.h"
#include "QuietLogger.h"

namespace fs = std::filesystem;

namespace {

fs::path g_out;
int g_failures = 0;

void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz-seeds: %s\n", what.c_str());
    ++g_failures;
}

void Seed(const char* target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_out / target);
    std::ofstream out(g_out / target / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) Fail("cannot write " + (g_out / target / name).string());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string U16(uint16_t v) {
    char b[2];
    ByteIo::PutU16(b, v);
    return std::string(b, 2);
}

std::string U32(uint32_t v) {
    char b[4];
    ByteIo::PutU32(b, v);
    return std::string(b, 4);
}

struct Releaser {
    void operator()(ICvPushFile* file) const {
        if (file) file->Release();
    }
};

struct PushSection {
    const char* tag;
    std::vector<std::string> rows;
};

void PushFileSeed(const fs::path& scratch, const std::string& name, const std::vector<PushSection>& sections) {
    ICvPushFile* raw = nullptr;
    _AllocationCvPFInterface(&raw);
    std::unique_ptr<ICvPushFile, Releaser> file(raw);
    const fs::path path = scratch / (name + ".cpf");
    bool ok = file && file->OpenFile(path.c_str(), 1) &&
              file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "AUDITED01", "Payroll", "REPO-EAST");
    SYSTEMTIME start{2003, 5, 4, 1, 10, 20, 30, 250}, end{2003, 5, 5, 2, 11, 21, 31, 999};
    ok = ok && file->SetAgentVersion(3, 1, 200, 4, 5) && file->SetTimeRange(start, end) &&
         file->SetUniqueIdRange("00000001-first", "000000ff-last");
    for (const PushSection& s : sections) {
        ok = ok && file->CreateSection(s.tag);
        for (size_t i = 0; ok && i < s.rows.size(); ++i)
            ok = file->WriteRowToSection(reinterpret_cast<const unsigned char*>(s.rows[i].data()),
                                         static_cast<DWORD>(i + 1), static_cast<DWORD>(s.rows[i].size()));
        ok = ok && file->CloseSection();
    }
    ok = ok && file->CloseFile();
    if (!ok) return Fail("push file " + name);
    Seed("PushFile", name, ReadFile(path));
}

std::string Pattern(size_t length, unsigned seed) {
    std::string row(length, '\0');
    for (size_t i = 0; i < length; ++i) row[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
    return row;
}

// One log block of the shape the tape-format tests give their VLFs.
std::vector<uint8_t> LogBlocks(uint32_t sequence, uint32_t count) {
    std::vector<uint8_t> blocks(512 * count);
    for (uint32_t b = 0; b < count; ++b) {
        uint8_t* p = &blocks[b * 512];
        std::memset(p, static_cast<int>(sequence + b), 512);
        p[0] = 0x40 | 0x18;
        ByteIo::PutU32(p + 12, sequence);
        ByteIo::PutU32(p + 16, 16 + b);
    }
    return blocks;
}

void MtfSeed(const fs::path& scratch, const std::string& name, const std::vector<char>& sets) {
    SqlServerImage::MtfWriter writer;
    const fs::path path = scratch / (name + ".bak");
    bool ok = writer.Create(path.string());
    uint32_t sequence = 100;
    for (char type : sets) {
        SqlServerImage::MtfSetInfo info;
        info.backupType = type;
        info.databaseName = u"Ledger";
        info.lsnB = {sequence + 2, 16, 1};
        ok = ok && writer.BeginSet(info);
        if (type == 'L') {
            for (int v = 0; ok && v < 2; ++v, ++sequence) {
                std::vector<uint8_t> blocks = LogBlocks(sequence, 1);
                ok = writer.AddLogVlf(8192 + v * 16384, blocks.data(), blocks.size());
            }
        } else {
            std::string data = Pattern(600, 3);
            ok = ok && writer.AddDataStream(data.data(), data.size());
        }
        ok = ok && writer.EndSet();
    }
    ok = ok && writer.Finish();
    if (!ok) return Fail("tape file " + name + ": " + writer.Error());
    Seed("VlogMtf", name, ReadFile(path));
}

// An imaged database: its log backups seed the virtual log (and the tape
// reader), blocks of its log file the block checks, its description the
// description parser.
void ImageSeeds(const fs::path& scratch, const std::string& name, const std::string& script) {
    SqlStandin::Image::BuildOptions options;
    options.outputDir = (scratch / name).string();
    SqlStandin::Image::ImageManifest manifest;
    std::string err;
    if (!SqlStandin::Image::BuildImage(script, options, manifest, err)) return Fail("image " + name + ": " + err);
    int n = 0;
    for (const auto& backup : manifest.backups) {
        const std::string bytes = ReadFile(backup.path);
        const std::string seed = name + "-" + std::to_string(++n) + ".trn";
        Seed("Vlog", seed, bytes);
        Seed("VlogMtf", seed, bytes);
    }
    const std::string log = ReadFile(manifest.logPath);
    for (size_t i = 0; i < manifest.blocks.size() && i < 3; ++i) {
        const auto& block = manifest.blocks[i];
        const auto& vlf = manifest.vlfs.at(block.vlfIndex - 1);
        if (block.fileOffset + block.size > log.size()) return Fail("block beyond the log file");
        Seed("LogBlock", name + "-block" + std::to_string(i + 1),
             U32(vlf.seq) + std::string(1, static_cast<char>(vlf.parity)) + log.substr(block.fileOffset, block.size));
    }
    if (manifest.descriptionWritten) Seed("DatabaseDescription", name + ".desc", ReadFile(manifest.descriptionPath));
}

// The audit path's logs: the tables of AuditPathTable.h and the script's
// changes of them, each log backup of the image a seed of the target's
// input (a flag byte, the backup's length, the backup, data pages), once
// without pages and once with the tables' data and index pages as the
// image holds them at its end.
void AuditPathSeeds(const fs::path& scratch, const std::string& name, const std::string& changes) {
    namespace Image = SqlStandin::Image;
    Image::BuildOptions options;
    options.outputDir = (scratch / name).string();
    Image::ImageManifest manifest;
    std::string err;
    const std::string script = std::string("database ") + Fuzz::AuditPath::kDatabase +
                               "\nvlf size=512KB\ntime 2026-12-15T09:00:00\n" + Fuzz::AuditPath::TableScript() + changes;
    if (!Image::BuildImage(script, options, manifest, err)) return Fail("image " + name + ": " + err);
    // The target's schema file describes the tables as the builder laid them out.
    for (const auto& t : Fuzz::AuditPath::Tables()) {
        const Image::ManifestTable* mt = nullptr;
        for (const auto& m : manifest.tables)
            if (m.objectId == t.objectId) mt = &m;
        if (mt == nullptr || mt->columns.size() != t.columns.size() || mt->clustered != t.clustered)
            return Fail("image " + name + ": the tables differ from AuditPathTable.h");
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const auto& a = t.columns[i];
            const auto& b = mt->columns[i];
            if (a.colid != b.colid || a.xtype != b.xtype || a.length != b.length || a.xoffset != b.xoffset)
                return Fail("image " + name + ": column " + b.name + " differs from AuditPathTable.h");
        }
    }
    const std::string data = ReadFile(manifest.dataPath);
    std::string pages;
    for (const auto& page : manifest.pages) {
        bool ours = false;
        for (const auto& t : Fuzz::AuditPath::Tables()) ours = ours || page.objectId == t.objectId;
        const size_t at = static_cast<size_t>(page.page) * 8192;
        if (!ours || at + 8192 > data.size() || pages.size() >= 8 * 8192) continue;
        pages += data.substr(at, 8192);
    }
    if (pages.empty()) return Fail("image " + name + ": no data page of the tables");
    // A backup made before the changes is the same in every image.
    static std::set<std::string> seeded;
    int n = 0;
    for (const auto& backup : manifest.backups) {
        if (backup.type != 'L') continue;
        const std::string bytes = ReadFile(backup.path);
        ++n;
        if (!seeded.insert(bytes).second) continue;
        const std::string seed = name + "-" + std::to_string(n);
        Seed("AuditPath", seed, std::string(1, '\0') + U32(static_cast<uint32_t>(bytes.size())) + bytes);
        Seed("AuditPath", seed + "-pages", std::string(1, '\1') + U32(static_cast<uint32_t>(bytes.size())) + bytes + pages);
    }
}

// What a sender sends for one file: the write request, the data blocks
// (numbered from 0, 8192 bytes each but the last), then its acknowledgement
// (0) of the receiver's verification, or another value that refuses it.
std::string CvFTPSend(const std::string& fileName, const std::string& data, uint16_t verifyAnswer = 0) {
    using namespace CvFTPProtocol;
    std::string s = U16(kOpWRQ) + fileName + '\0' + "octet" + '\0';
    uint32_t block = 0;
    size_t at = 0;
    do {
        const size_t length = std::min(kMaxBlockLength, data.size() - at);
        const bool last = at + length == data.size();
        s += U16(kOpDATA) + U32(block++) + U16(last ? 1 : 0) + U16(static_cast<uint16_t>(length)) +
             data.substr(at, length);
        at += length;
    } while (at < data.size());
    return s + U16(kOpACK) + U16(verifyAnswer);
}

// A sender's own verification request: the name, its block count and a
// checksum.
std::string CvFTPVerify(const std::string& fileName, uint16_t blocks) {
    return U16(CvFTPProtocol::kOpVERIFY) + fileName + '\0' + U16(blocks) + U16(0);
}

template <typename M> std::string Encoded(const M& message) {
    SqlStandin::Wire::Encoder e;
    SqlStandin::Wire::Encode(e, message);
    return e.Data();
}

void WireSeeds() {
    using namespace SqlStandin::Wire;
    LoginRequest login;
    login.attributes = {{"SERVER", "HOSTA"}, {"UID", "sa"}, {"PWD", "secret"}, {"DATABASE", "pubs"}};
    login.osUser = "auditor";
    ExecRequest exec;
    exec.sql = "select au_id, au_lname from authors where state = ?";
    exec.params.push_back(Param{TextValue("CA"), 12, false});
    exec.params.push_back(Param{IntValue(7), 4, true});
    BatchReply batch;
    Result rows;
    rows.hasRows = true;
    Column id;
    id.name = "au_id";
    id.sqlType = 12;
    id.size = 11;
    id.typeName = "varchar";
    id.table = "authors";
    rows.columns = {id};
    rows.rows = {{TextValue("172-32-1176")}, {NullValue()}};
    Result count;
    count.rowCount = 3;
    count.diags.push_back(Diag{"01000", 5701, 10, 1, 1, "Changed database context to 'pubs'."});
    batch.results = {rows, count};
    batch.hasReturnValue = true;
    batch.returnValue = IntValue(0);
    batch.outputs[2] = RealValue(1.5);
    batch.database = "pubs";
    DescribeReply describe;
    describe.ok = true;
    describe.columns = {id};
    describe.paramCount = 1;
    CatalogRequest catalog;
    catalog.function = "columns";
    catalog.args = {"pubs", "dbo", "authors", ""};
    catalog.argNull = {false, false, false, true};
    StatusReply status;
    status.ok = false;
    status.diags.push_back(Diag{"25000", 3902, 16, 1, 1, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."});
    LoginReply reply;
    reply.ok = true;
    reply.spid = 51;
    reply.serverName = "HOSTA";
    reply.dbmsName = "Microsoft SQL Server";
    reply.dbmsVersion = "08.00.0194";
    reply.database = "master";
    reply.user = "dbo";

    const struct {
        const char* name;
        MessageType type;
        std::string payload;
    } messages[] = {
        {"login", MessageType::Login, Encoded(login)},
        {"login-reply", MessageType::LoginReply, Encoded(reply)},
        {"exec", MessageType::ExecDirect, Encoded(exec)},
        {"batch-reply", MessageType::BatchReply, Encoded(batch)},
        {"describe-reply", MessageType::DescribeReply, Encoded(describe)},
        {"catalog", MessageType::Catalog, Encoded(catalog)},
        {"status-reply", MessageType::StatusReply, Encoded(status)},
    };
    std::string frames;
    for (const auto& m : messages) {
        Seed("Wire", std::string("payload-") + m.name, std::string(1, '\0') + m.payload);
        frames += U32(static_cast<uint32_t>(m.payload.size() + 1)) + std::string(1, static_cast<char>(m.type)) + m.payload;
    }
    Seed("Wire", "frames", std::string(1, '\1') + frames);
}

void TsqlSeeds() {
    const struct {
        const char* name;
        const char* sql;
    } batches[] = {
        {"select", "SELECT au_id, au_lname + ', ' + au_fname AS name FROM pubs..authors a\n"
                   "WHERE a.state IN ('CA', N'UT') AND contract = 1 ORDER BY 2 DESC"},
        {"join", "select top 5 t.title, s.qty * 2 from titles t inner join sales s on s.title_id = t.title_id "
                 "where s.ord_date >= '1994-01-01' and t.price between 10 and 20.5 group by t.title having count(*) > 1"},
        {"insert", "insert into [Order Details] (OrderID, ProductID, Qty) values (?, ?, 0x0A1B)\n"
                   "insert t select * from #work where flags & 4 <> 0 and (a ^ b) | ~c > 1"},
        {"update-delete", "update t set v = v + 1, name = isnull(@name, 'x') where id = @@IDENTITY\n"
                          "delete from t where not exists (select 1 from u where u.id = t.id) -- trailing\n"},
        {"ddl", "create table dbo.audit (id int identity(1, 2) not null primary key, name varchar(30) null "
                "default 'none', stamp timestamp, amount decimal(10, 2))\n"
                "create unique clustered index ix on audit (name desc) with ignore_dup_key\ndrop table audit, ##g"},
        {"procedures", "exec sp_helpdb 'pubs'\nEXEC ('select 1 /* nested /* comment */ */')\n"
                       "{? = call sp_addlogin (?, ?, @defdb = 'pubs')}\nuse pubs; dbcc loginfo (pubs) with tableresults, no_infomsgs"},
        {"transactions", "set nocount on\nset identity_insert t on\nbegin tran payrun\nsave tran s1\n"
                         "commit tran payrun\nrollback\ncheckpoint\nselect @@VERSION, @@SPID, db_name()"},
        // Each operator of a chain once copied its left operand's text again.
        {"operator-chain", "select 1^2^3^4^5^6^7^8^9^1^2^3^4^5^6^7^8^9^1^2^3^4^5^6^7^8^9^1^2^3^4^5^6^7^8^9^1^2 "
                           "from t where a|b&c^d^e^f^g^h^i^j^k^l^m^n^o^p^q^r^s^t^u^v^w^x^y^z = 0"},
        {"literals", "select 'it''s', N'\xc3\xa9t\xc3\xa9', \"quoted id\", [bracket]]id], 1e3, .5, -2, $3.20"},
    };
    for (const auto& b : batches) Seed("Tsql", b.name, b.sql);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds DIR\n");
        return 2;
    }
    Fuzz::SilenceLogger();
    g_out = argv[1];
    // A fixed place, since the description names the image's files.
    const fs::path scratch = fs::temp_directory_path() / "vantrel-fuzz-seeds";
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);

    PushFileSeed(scratch, "two-sections", {{"CSLD", {Pattern(1, 1), Pattern(40, 2), Pattern(300, 3)}},
                                           {"EVTS", {Pattern(8, 4), Pattern(520, 5)}}});
    PushFileSeed(scratch, "one-row", {{"CSLD", {Pattern(12, 6)}}});
    PushFileSeed(scratch, "empty-section", {{"SCHM", {}}});

    MtfSeed(scratch, "log-set", {'L'});
    MtfSeed(scratch, "full-then-log", {'D', 'L'});
    MtfSeed(scratch, "log-then-full", {'L', 'D'});
    MtfSeed(scratch, "two-log-sets", {'L', 'L'});

    ImageSeeds(scratch, "bulk",
               "database Ledger firstseq=7\nvlf size=16KB count=2\ntime 2026-03-01T10:00:00\n"
               "bulk transactions=3 rows=2 bodysize=40\nbackup log a.trn\n");
    // A row record's body: the row locator (page 7, file 1, slot 0, object
    // 0x4E000002, index 0) and a few bytes of row.
    const std::string body = "07000000010000000200004e00000000000000000000000000112233445566778899";
    ImageSeeds(scratch, "checkpoint-abort",
               "database Ledger\nvlf size=16KB count=2 parity=0x80\ntime 2026-03-01T10:00:00\n"
               "begin a name=long uid=3 spid=60\ninsert a body=" + body +
                   "\ncheckpoint\nabort a\nbegin b name=other uid=4 spid=61\ninsert b body=" + body +
                   "\ncommit b\nbackup log a.trn\n");

    const std::string setup =
        "begin T0 name=Setup uid=1 spid=51\n"
        "row insert T0 people as=ann id=1 name=Ann city=Oslo age=30\n"
        "row insert T0 people as=bob id=2 name=Bob city=Rome age=40\n"
        "row insert T0 other as=o1 id=1 note=first\n"
        "commit T0\n";
    AuditPathSeeds(scratch, "insert", setup + "backup log a.trn\n");
    // The second backup holds the changes of rows inserted before it: their
    // bases are reconstructed, from the pages or from the log.
    AuditPathSeeds(scratch, "update", setup + "backup log a.trn\n"
                   "begin T1 name=Rename uid=1 spid=52\nrow update T1 people ann name=Annabel age=31\ncommit T1\n"
                   "begin T2 name=Move uid=1 spid=52\nrow update T2 people ann city=Paris shape=modify-columns\n"
                   "commit T2\n"
                   "begin T3 name=Swap uid=1 spid=53\nrow update T3 people bob name=Robert shape=delete-insert\n"
                   "commit T3\n"
                   "begin T4 name=Note uid=1 spid=54\nrow update T4 other o1 note=second\ncommit T4\n"
                   "backup log b.trn\n");
    AuditPathSeeds(scratch, "delete", setup +
                   "begin T1 name=Drop uid=1 spid=53\nrow delete T1 people ann\nrow delete T1 other o1\n"
                   "commit T1\nbackup log a.trn\n");
    AuditPathSeeds(scratch, "rollback", setup +
                   "begin T1 name=Oops uid=1 spid=54\nrow update T1 people bob city=Nowhere age=99\n"
                   "row delete T1 people ann\nabort T1\n"
                   "begin T2 name=After uid=1 spid=55\nrow update T2 people bob age=41\ncommit T2\n"
                   "backup log a.trn\n");

    Seed("CvFTP", "one-block", CvFTPSend("seed.cpf", Pattern(100, 7)));
    Seed("CvFTP", "two-blocks", CvFTPSend("seed.cpf", Pattern(8192 + 30, 8)));
    Seed("CvFTP", "two-files-and-verify",
         CvFTPSend("first.cpf", Pattern(10, 9)) + CvFTPSend("second.cpf", Pattern(0, 1)) + CvFTPVerify("second.cpf", 1));
    Seed("CvFTP", "verification-refused", CvFTPSend("seed.cpf", Pattern(20, 2), 183));
    Seed("CvFTP", "read-request", U16(CvFTPProtocol::kOpRRQ) + "seed.cpf" + '\0' + "octet" + '\0');
    Seed("CvFTP", "error-then-ack", U16(CvFTPProtocol::kOpERROR) + U16(183) + U16(CvFTPProtocol::kOpACK) + U16(1));

    // Escapes, NULL, binary and dates, in the forms the description's tests use.
    Seed("DatabaseDescription", "escapes-null-binary",
         "database\tpubs\t5\t8\n\ntable\tsysindexes\tid,indid,first,name\nrow\t3\t1\t0x100000000100\ta\\tb\n"
         "row\t3\t2\t\\N\t\\N\ntable\tsysobjects\tname,id,crdate\nrow\tline\\nbreak\\\\slash\\rcr\t5\t"
         "2001-01-01 10:00:00.5\n");
    WireSeeds();
    TsqlSeeds();

    fs::remove_all(scratch, ec);
    return g_failures ? 1 : 0;
}
