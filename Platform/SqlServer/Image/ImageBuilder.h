// The SQL Server stand-in's database image builder: from a script of
// physical operations it writes a SQL Server 7.0/2000 primary data file, a
// log file, log and database backups in tape format, the database
// description for the stand-in's system tables and a manifest of every
// VLF, block and record written, so tests compare what a reader finds with
// what was written.
//
// Script: one operation a line; '#' starts a comment; words are separated
// by blanks; options are key=value, a value may be quoted ("a b", with \",
// \\ and \n for a line break). Numbers are decimal or 0x hex; sizes take
// KB, MB or GB (1024); LSNs are SEQ:BLOCK:SLOT in hex as the log prints
// them; times are YYYY-MM-DDThh:mm:ss[.fff]. Commands:
//
//   database NAME [dbid=N] [version=7|8] [torn=on|off] [data=FILE] [log=FILE]
//            [firstseq=N] [firstxact=N]          first line; files default to
//                                                NAME.mdf and NAME_log.ldf
//   datafile pages=N                             size of the data file (default 16)
//   page N [object=ID] [type=data|index|N] [torn=1|2|off] [fill=HEX]
//                                                a page of the data file; fill
//                                                lies behind the page header
//   vlf size=SIZE [count=N] [parity=0x40|0x80]   appends VLFs to the log file
//   time TIME                                    sets the clock: a timed record
//                                                without time= takes the clock,
//                                                which then moves on 10 ms
//   begin T [name=TEXT] [uid=N] [spid=N] [time=TIME] [word=N] [xword=N]
//           [xact=HIGH:LOW]                      BEGIN_XACT of transaction label T
//   insert|delete|modify|modify-columns|delete-split T [context=NAME|N]
//           [flags=N] [rowid=PAGE:FILE:SLOT] [object=N] [index=N] [body=HEX]
//                                                a row operation; body is the
//                                                record from offset 24
//   record T|- op=NAME|N [same options]          any other record
//   commit T [time=TIME]  /  abort T [time=TIME] COMMIT_XACT / ABORT_XACT
//   checkpoint [time=TIME]                       BEGIN_CKPT, XACT_CKPT with the
//                                                open transactions, END_CKPT,
//                                                in one block
//   flush                                        ends the current log block
//   backup log FILE [time=TIME]                  log backup of the log since the
//                                                previous one; cuts the log there
//   backup database FILE [time=TIME]             full backup of the data file,
//                                                the tables' pages as they are
//                                                at this line
//   backup diff FILE [time=TIME]                 differential backup: the file
//                                                header and boot pages and the
//                                                pages changed since the last
//                                                database backup
//   truncate-log LSN [nobackup=1]                the VLFs wholly before the one of
//                                                LSN are inactive (status unused),
//                                                as BACKUP LOG or a checkpoint under
//                                                trunc. log on chkpt. leaves them; past
//                                                what the backups hold it breaks the
//                                                chain: the next log backup starts
//                                                at LSN's block; nobackup=1 (BACKUP
//                                                LOG WITH TRUNCATE_ONLY) breaks it
//                                                always
//   boot [lastbackup=LSN] [lastdbbackup=LSN] [lastckpt=LSN]
//                                                overrides the boot page LSNs
//   bulk [transactions=N] [until=SIZE] [rows=N] [bodysize=N] [object=N]
//                                                N transactions (or until the
//                                                log holds SIZE bytes of blocks)
//                                                of `rows` inserts each
//   damage block N kind=K [sector=first|middle|last|I] [value=N] [at=N]
//          [hex=HEX] [in=both|log|backup]        damages block N (manifest
//                                                ordinal) after writing; K is
//                                                parity, version0, count,
//                                                next-offset, wrong-vlf,
//                                                slot-outside, slot-array-outside,
//                                                record-past-block, status, bytes;
//                                                value replaces the field's
//                                                damaged value, at names the
//                                                record (slot-outside,
//                                                record-past-block; default the
//                                                last) or the block offset of
//                                                hex (bytes, placed as restored)
//   damage vlf N kind=parity|magic|status|size [value=N]
//   damage page N kind=torn
//   damage iam TABLE [index=N] kind=cycle        the last IAM page of the table's
//                                                data (index 0 or 1, or N) names
//                                                the first as its next page
//
// Tables and typed rows:
//
// A table's first eight pages of each index (data, text) come from mixed
// extents, the later ones from extents of its own; an IAM chain per index
// records them, page 1 (and every 8088th page) holds their PFS bytes, and
// the data file's sysindexes rows carry each index's first, root and
// FirstIAM page, the clustered sysindexes starting on page 24.
//
//   table NAME [id=N] [owner=NAME] [clustered=COL,..] [unique=0|1]
//                                                a heap, or a clustered table
//                                                (unique by default; a
//                                                non-unique key gives rows
//                                                uniqueifiers)
//   column TABLE NAME TYPE [null|notnull] [identity=SEED[,INC]] [collation=NAME]
//                                                TYPE: bigint int smallint
//                                                tinyint bit decimal(P,S)
//                                                numeric(P,S) money smallmoney
//                                                real float[(N)] datetime
//                                                smalldatetime char(N)
//                                                varchar(N) nchar(N) nvarchar(N)
//                                                binary(N) varbinary(N)
//                                                uniqueidentifier timestamp text
//                                                ntext image sql_variant
//   index TABLE NAME columns=COL,.. [unique=0|1] [id=N]
//                                                a nonclustered index
//   alter TABLE add NAME TYPE [null] ...         rows written before lack it;
//                                                defaulthex=0xUTF8 [defaultname=N]
//                                                makes its DEFAULT's D object
//   alter TABLE drop NAME                        leaves syscolumns; its place in
//                                                the row stays, later rows hold NULL
//   row insert T TABLE [as=ROW] [COL=VALUE ..]   INSERT_ROWS; rows without as=
//                                                are #1, #2, .. in insert order
//   row update T TABLE ROW [shape=S] [COL=VALUE ..]
//                                                S: modify-row (default),
//                                                modify-columns, delete-insert,
//                                                forward; a heap row that no
//                                                longer fits its page is
//                                                forwarded
//   row delete T TABLE ROW                       DELETE_ROWS; a clustered row
//                                                stays as a ghost record
//   row writetext T TABLE ROW COLUMN value=V    WRITETEXT: the value's fragments
//                                                rewritten in place, the row and
//                                                its text pointer kept
//   row updatetext T TABLE ROW COLUMN value=V [at=N] [delete=N]
//                                                UPDATETEXT: N units (bytes of an
//                                                image, characters of text and
//                                                ntext) from at= (default the
//                                                end) deleted (default to the
//                                                end) and V put there, in place
//   row names TABLE PREFIX [count=N]             also names the live rows
//                                                PREFIX1, PREFIX2, .. in page
//                                                order (the description's);
//                                                count= must be their number.
//                                                A table not created in the
//                                                log gets its system rows here
//
//   damage row TABLE ROW kind=K [value=N] [column=NAME]
//                                                a row as the image ends; K is
//                                                offset-past-page, column-count
//                                                (65,535 in the short row),
//                                                stub-self, lsn-cycle (its page's
//                                                last record names itself as the
//                                                previous page LSN), blob-cycle
//                                                (the column's root links to itself)
//
// DDL and security, written as the system-table rows SQL Server logs
// (sysobjects, syscolumns, sysindexes, sysindexkeys, syscomments, sysusers,
// sysmembers, syspermissions, sysprotects, sysxlogins) and kept on the
// system tables' pages:
//
// A table never created in the log existed before it: its system rows are
// put on the system tables' pages without log records (before a database
// backup, at a seed line, or at the end); it then takes no create, and
// changes to its definition need in=. A table's first data page is logged
// as the update of its sysindexes row (first, root, FirstIAM). The
// description gives the system tables' final rows beside the rows every
// database has, and each user table with the rows its pages hold at the
// end.
//
//   create T TABLE                               CREATE TABLE of a defined table
//   seed                                         puts the system rows of the tables
//                                                declared so far that the log does
//                                                not create on the pages now: they
//                                                existed before the lines after it
//   drop T NAME                                  DROP of a table or object created
//   alter ... in=T, index ... in=T               ALTER TABLE ADD/DROP COLUMN and
//                                                CREATE INDEX in transaction T
//   procedure T NAME text=TEXT [kind=P|V|FN|TR] [encrypted=0|1]
//   [parent=TABLE actions=insert,.. [insteadof=1]]   a trigger of TABLE
//   triggerstatus T NAME disabled=0|1            DISABLE or ENABLE TRIGGER
//   depend T NAME depid=N [number=N] [depnumber=N] [selall=0|1] [resultobj=0|1] [readobj=0|1]
//                                                a sysdepends row of NAME; drop
//                                                and replace=1 delete them
//   addlogin T NAME [sid=0x..]   adduser T NAME [login=L] [sid=0x..] [uid=N]
//   addrole T NAME [owner=U] [approle=1]     addmember T ROLE MEMBER
//   dropuser T NAME              droprole T NAME
//   grant|deny|revoke T PERMS [object=NAME] user=NAME [columns=C,..]
//         [grant-option=1] [cascade=1] [grantor=NAME]
//                                                PERMS: select,insert,update,
//                                                delete,references,execute or all;
//                                                without object= statement
//                                                permissions (create-table, ...);
//                                                columns= of select, update and
//                                                references; cascade=1 of a revoke
//                                                or deny also revokes what the
//                                                grantee granted on, in turn
//
// Values: NULL (any case) is the null value, and "\TNULL" the text NULL (a
// quoted value that begins with \T is the text after it as written);
// numbers and money in decimal;
// datetime as YYYY-MM-DD[ hh:mm:ss[.fff]]; binary types as 0x hex;
// character types as UTF-8; sql_variant as TYPE:VALUE. Identity and
// timestamp columns take their values from the table and the database.
// An insert into a full clustered page splits it (INSERT_ROWS of the moved
// rows on the new page, then DELETE_SPLIT on the old one); abort undoes the
// transaction's row operations newest first with compensation records.
//
// The log is cut into blocks at commit, abort, checkpoint, backup, flush
// and when a block would pass 61440 bytes or its VLF's end; a VLF that
// cannot take the next block is closed with an empty block up to its end.
// The log then goes on in the first VLF never used, else in the oldest VLF
// once it is inactive: it gets the next sequence number and the other
// parity, and its new blocks are written over the old ones (a log backup's
// bytes stay as they were when it was taken); else the log is full.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "MtfWriter.h"

namespace SqlStandin {
namespace Image {

struct Lsn {
    uint32_t seq = 0;
    uint32_t block = 0;
    uint16_t slot = 0;
    bool IsNull() const { return seq == 0 && block == 0 && slot == 0; }
    friend bool operator==(const Lsn&, const Lsn&) = default;
};
int CompareLsn(const Lsn& a, const Lsn& b);
// "%08x:%08x:%04x", as the log reader prints LSNs.
std::string LsnText(const Lsn& lsn);

struct XactId {
    uint32_t low = 0;
    uint16_t high = 0;
    bool IsNull() const { return low == 0 && high == 0; }
    friend bool operator==(const XactId&, const XactId&) = default;
};
// "%04x:%08x": high part, then low part.
std::string XactIdText(const XactId& id);

// A SQL Server datetime as stored.
struct SqlDateTime {
    uint32_t ticks = 0;  // 1/300 s since midnight
    int32_t days = 0;    // since 1900-01-01
    friend bool operator==(const SqlDateTime&, const SqlDateTime&) = default;
};
// Parses YYYY-MM-DD[T ]hh:mm:ss[.fff]; false when malformed.
bool ParseDateTime(const std::string& text, SqlDateTime& out);
// "YYYY-MM-DDThh:mm:ss.fff", converted the way the log reader converts
// (milliseconds from ticks / 300 + 0.0005 s).
std::string DateTimeText(const SqlDateTime& t);

// The name of an operation code or context, as the log reader names them
// ("INSERT_ROWS", "HEAP"), or "" when it has none.
std::string OperationName(uint8_t op);
std::string ContextName(uint8_t context);

struct OpenTransaction {
    XactId xact;
    Lsn first, last;
};

struct ManifestVlf {
    uint32_t index = 0;        // from 1, in file order
    uint64_t fileOffset = 0;
    uint32_t size = 0;
    uint32_t seq = 0;          // 0 for an unused VLF
    uint8_t parity = 0;        // 0 for an unused VLF
    uint16_t status = 0;
    uint32_t blocks = 0;       // blocks written, the closing empty block included
    uint32_t usedEnd = 0;      // VLF offset behind the last block written
    Lsn createLsn;             // the log's last record when a vlf line grew the log; null for the file's own
};

struct ManifestBlock {
    uint32_t ordinal = 0;      // from 1, in log order
    Lsn lsn;                   // (seq, block number, first slot)
    uint32_t vlfIndex = 0;
    uint64_t fileOffset = 0;
    uint16_t size = 0;         // offsetToNext
    uint16_t records = 0;
    uint16_t slotArray = 0;    // offsetToSlotArray
    uint16_t prev = 0;         // offsetToPrev
    uint16_t sectors = 0;
};

struct RowId {
    uint32_t page = 0;
    uint16_t file = 0;
    uint16_t slot = 0;
    friend bool operator==(const RowId&, const RowId&) = default;
};
// "PAGE:FILE:SLOT" in decimal.
std::string RowIdText(const RowId& id);

struct ManifestRecord {
    Lsn lsn;
    Lsn prev;
    uint8_t op = 0;
    uint8_t context = 0;
    XactId xact;
    uint16_t flags = 0;
    uint16_t length = 0;       // the record's length field (padded to 4)
    uint16_t bodyLength = 0;   // bytes of the body as given, before the padding
    uint32_t block = 0;        // block ordinal
    uint64_t fileOffset = 0;   // of the record in the log file
    int line = 0;              // script line
    // Timed records (BEGIN_XACT, COMMIT_XACT, ABORT_XACT, BEGIN_CKPT, END_CKPT).
    bool timed = false;
    SqlDateTime time;
    // BEGIN_XACT.
    uint16_t uid = 0, beginWord = 0, beginXactWord = 0;
    uint32_t spid = 0;
    std::string name;          // UTF-8; written as UTF-16
    // COMMIT_XACT and ABORT_XACT: the begin record's LSN.
    Lsn beginLsn;
    // XACT_CKPT.
    std::vector<OpenTransaction> open;
    // Row operations written from table rows: the row id and the page's
    // LSN before the change (the previous-page-LSN chain).
    bool typedRow = false;
    RowId rowId;
    Lsn prevPageLsn;
};

struct ManifestBackupVlf {
    uint32_t seq = 0;
    uint64_t logStart = 0, logEnd = 0;  // bytes of the log file stored
    Lsn firstLsn;                        // of the first block stored
};

struct ManifestBackup {
    std::string path;
    char type = 'L';
    int line = 0;
    Lsn first, last, checkpoint;   // the set's LSN A, LSN B, LSN C
    std::vector<ManifestBackupVlf> vlfs;
    SqlServerImage::MtfManifest mtf;
};

struct ManifestPage {
    uint32_t page = 0;
    uint8_t type = 0;
    uint32_t objectId = 0;
    uint8_t tornPattern = 0;   // 0: no torn bits
};

struct ManifestColumn {
    std::string name;
    uint16_t colid = 0;
    uint8_t xtype = 0;
    uint16_t length = 0;
    int16_t xoffset = 0;
    uint8_t precision = 0, scale = 0, bitpos = 0;
    bool nullable = false, identity = false, dropped = false;
    std::string type;          // as CREATE TABLE names it
    std::string collation;
};

struct ManifestTable {
    std::string name, owner;
    uint32_t objectId = 0;
    bool clustered = false, unique = false;
    std::vector<std::string> key;   // clustered key columns in key order
    std::vector<ManifestColumn> columns;
    uint16_t fixedLength = 0;       // bytes of the fixed part of the row
    int line = 0;
    bool dropped = false;           // by a drop line; its name may be a later table's
};

// One column of a row operation: its value text before and after, as the
// log reader formats it ("NULL" for a null value); a side the operation
// does not have (before an insert, after a delete) is empty with has* 0.
struct ManifestValue {
    uint16_t colid = 0;            // the column's colid in its table's manifest
    bool hasBefore = false, hasAfter = false;
    std::string before, after;
};

struct ManifestRowOp {
    int line = 0;
    std::string table;
    uint32_t objectId = 0;
    // insert, update or delete; the shape: insert, delete, ghost (a
    // clustered delete that leaves a ghost record), modify-row,
    // modify-columns, delete-insert, forward (a heap row moved behind a
    // forwarding stub).
    std::string op, shape;
    XactId xact;
    bool compensation = false;     // written while its transaction rolled back
    std::vector<Lsn> lsns;         // the log records written, in order
    RowId before, after;           // where the row was and is (zero when none)
    std::string key;               // the key text (key values, then the uniqueifier)
    std::vector<ManifestValue> values;
    // The row's label where the server, not a row line, changed it (the
    // rows an ALTER TABLE ADD fills); not in the manifest's text.
    std::string row;
};

struct ManifestFragment {
    RowId rid;
    uint8_t kind = 0;              // 0 small root, 2 large root, 3 data
    uint16_t length = 0;           // bytes of the fragment row
    uint32_t dataBytes = 0;        // bytes of the value it holds
};

// A text, ntext or image value kept out of the row: as a text pointer to a
// root fragment, or as an in-row root whose links lead to data fragments.
struct ManifestBlob {
    int line = 0;
    std::string table, column, row;
    std::string form;              // pointer or inrow-root
    uint64_t stamp = 0;            // 0 for an in-row root's fragments
    RowId root;                    // the root fragment; zero for an in-row root
    uint32_t bytes = 0;
    std::vector<ManifestFragment> fragments;  // root first, then the data in value order
    std::vector<Lsn> lsns;         // the fragments' INSERT_ROWS
    // The fragments' DELETE_ROWS when the row's delete took them off their
    // text pages, in that order; gone while the delete stands (a rollback
    // of the delete puts them back).
    std::vector<Lsn> deletes;
    bool gone = false;
    // The text-context records of the WRITETEXT and UPDATETEXT lines that
    // changed the value in place (fragments rewritten, put in or taken off
    // their pages, the root's links), in log order; their rollback's too.
    std::vector<Lsn> rewrites;
};

// A DDL or security change: the system-table rows it wrote and the
// statement a reader should rebuild from them.
struct ManifestDdl {
    int line = 0;
    // create-table, drop-table, add-column, drop-column, create-index,
    // create-object, drop-object, grant, deny, revoke, add-user,
    // drop-user, add-role, drop-role, add-approle, drop-approle, add-member,
    // add-login, trigger-status.
    std::string kind;
    std::string object;
    uint32_t objectId = 0;
    XactId xact;
    std::string summary;           // the event's short text
    std::string text;              // the statement that repeats the change; empty when there is none
    std::vector<Lsn> lsns;         // the system-table row records, in log order
};

struct ManifestSlot {
    uint16_t slot = 0;
    uint16_t offset = 0;           // 0: an empty slot
    uint16_t length = 0;
    uint8_t status = 0;            // status byte A
};

struct ManifestDataPage {
    uint32_t page = 0;
    uint8_t type = 0;              // 1 data, 2 index, 3 text
    uint32_t objectId = 0;
    uint16_t indexId = 0;
    uint8_t level = 0;             // an index page's level, 0 just above the data pages
    uint32_t prevPage = 0, nextPage = 0;
    Lsn lsn;
    uint16_t freeCount = 0, freeData = 0, ghosts = 0;
    std::vector<ManifestSlot> slots;
};

// One IAM page of an index's chain: the interval it covers, the
// mixed-extent pages in its header and the first page of each extent in
// its bitmap.
struct ManifestIam {
    uint32_t page = 0;
    uint32_t objectId = 0;
    uint16_t indexId = 0;
    uint32_t prevPage = 0, nextPage = 0;
    uint32_t intervalStart = 0;
    std::vector<uint32_t> singlePages;
    std::vector<uint32_t> extents;
};

// What the data file's sysindexes row of an index holds.
struct ManifestIndexPages {
    uint32_t objectId = 0;
    uint16_t indexId = 0;
    uint32_t first = 0, root = 0, firstIam = 0;
};

struct ManifestPfs {
    uint32_t page = 0;     // the page described
    uint8_t value = 0;
};

struct ManifestDamage {
    int line = 0;
    std::string target;        // "block", "vlf", "page"
    uint32_t ordinal = 0;
    std::string kind;
    std::string where;         // "both", "log", "backup"
    uint64_t fileOffset = 0;   // of the first byte changed
};

struct ImageManifest {
    std::string database;
    int32_t dbid = 0;
    int version = 8;
    std::string dataPath, logPath, descriptionPath, manifestPath;
    uint32_t dataPages = 0;
    uint64_t logSize = 0;
    std::vector<ManifestVlf> vlfs;
    std::vector<ManifestBlock> blocks;
    std::vector<ManifestRecord> records;
    std::vector<ManifestBackup> backups;
    std::vector<ManifestPage> pages;
    std::vector<ManifestDamage> damages;
    std::vector<ManifestTable> tables;
    std::vector<ManifestRowOp> rowOps;
    std::vector<ManifestDataPage> rowPages;
    std::vector<ManifestBlob> blobs;
    std::vector<ManifestDdl> ddl;
    std::vector<ManifestIam> iams;
    std::vector<ManifestIndexPages> indexPages;
    std::vector<ManifestPfs> pfs;
    Lsn lastBackupLsn, lastDbBackupLsn, lastCheckpointLsn;
    // The log was truncated past what the backups held (a checkpoint under
    // trunc. log on chkpt.) since the last database backup: that backup is
    // no longer current, and the next log backup starts at the truncation.
    bool logChainBroken = false;
    bool descriptionWritten = false;

    // One line per item: database, files, boot, vlf, then block lines each
    // followed by its record lines in log order, backup and backup-vlf
    // lines, pages and damages, tables with their columns, row operations
    // with their values, data pages with their slots, then IAM
    // pages, index pages and PFS bytes. Fields are key=value; texts are escaped
    // (\s for a blank, \\, \xNN for other bytes outside printable ASCII).
    void WriteText(std::ostream& out) const;
};

struct BuildOptions {
    std::string outputDir;
    bool writeManifest = true;   // OUT/<database>.manifest
    // false: the description leaves out the user tables' rows (a live
    // image's server keeps them itself) and a run writes it only when its
    // text changed.
    bool describeUserRows = true;
    // The file the bytes of written-over VLF uses are kept in while a log
    // backup holds part of them (written anew by each build); empty: a
    // nameless file in outputDir.
    std::string keptLogPath;
};

// Parses and runs the script, writing the files into options.outputDir.
// false with err "line N: ..." (or a file error) when the script or a
// write fails; what was written so far stays on disk.
bool BuildImage(const std::string& script, const BuildOptions& options, ImageManifest& manifest,
                std::string& err);

// A build that goes on: the builder's state stays in memory between runs,
// so a script that only grows (a live image's) runs each of its lines once.
// Each run ends as BuildImage ends a script, writing the files and the
// manifest of every line run so far into options.outputDir; they are what
// BuildImage writes for the same lines as one script, as long as each run
// ends with its log block cut (see EndedOpenBlock) and with no table
// declared that the log has not created: the end of a run puts such
// tables on the pages, as the end of a script (or a seed line) does.
class ResumableBuild {
public:
    explicit ResumableBuild(const BuildOptions& options);
    ~ResumableBuild();
    ResumableBuild(const ResumableBuild&) = delete;
    ResumableBuild& operator=(const ResumableBuild&) = delete;

    // Runs `lines`, more of the script, numbered on from the lines run
    // before (comments and blank lines count), then writes the files.
    // false with err "line N: ..." (or a file error) when a line or a write
    // fails: the state then holds part of the failed lines and the build is
    // spent; only a new build of the script can go on.
    bool Run(const std::string& lines, std::string& err);
    // The next run's log, when it fills, grows as a log file set to grow
    // does: by VLFs of `size` bytes, at most `most`, as lines "vlf
    // size=SIZE" put before its lines after the first `skip` would grow
    // it; its lines from there on are numbered as they are behind those
    // lines. The VLFs are the same only while the run takes no VLF those
    // lines would have changed: once it reuses a VLF, or adds VLFs, backs
    // up or truncates the log, its log fills as it would without them.
    void GrowLogWhenFull(uint32_t size, int most, int skip);
    // The VLFs the last run grew the log by: the lines that add them stand
    // before its lines, after the first `skip`, in the script that builds
    // the same files.
    int LogGrowth() const;
    bool Spent() const;
    // The lines of the last run left a log block open and finishing cut
    // it: a script that goes on from here builds the same log only with a
    // flush line here.
    bool EndedOpenBlock() const;
    // As the last run left it.
    const ImageManifest& Manifest() const;
    // The pages of the data file the last run wrote: every page on the
    // first run, after it only those whose bytes changed.
    const std::vector<uint32_t>& ChangedPages() const;
    // The runs finished so far. Manifest().rowPages holds an entry of each
    // data page; RowPagesChangedSince gives the indexes of the entries the
    // runs after run `since` (Finishes() as it was then) made again, or
    // false when they laid the list out anew (take it whole).
    uint64_t Finishes() const;
    bool RowPagesChangedSince(uint64_t since, std::vector<size_t>& changed) const;
    // Bytes of written-over VLF uses kept, all of them in the file of
    // keptLogPath: the builder holds only where each use's bytes lie.
    uint64_t KeptLogBytes() const;
    // The database's last timestamp (@@DBTS): the last one a row or a
    // text page took, or where the database's timestamps start.
    uint64_t Timestamp() const;
    // The backup files the last run wrote: those of its new backups, and
    // a database backup's file again only when a page line or a table the
    // script describes later changed its pages since the run before (it
    // holds the data file's size and boot page as they were at its cut).
    const std::vector<std::string>& WrittenBackupFiles() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Image
}  // namespace SqlStandin
