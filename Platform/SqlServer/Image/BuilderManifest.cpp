// The image's description for the stand-in's catalogue (its system tables
// and rows) and the manifest file.
#include "Builder.h"

#ifdef VANTREL_IMAGE_HAVE_CATALOG
#include "DatabaseDescription.h"
#include "SystemTableSchema.h"
#endif

namespace SqlStandin {
namespace Image {
namespace Build {

#ifdef VANTREL_IMAGE_HAVE_CATALOG
namespace {

// A stored value as the stand-in's catalogue holds it, into `x` (whose
// buffer is used again): integers as numbers, binary types as their bytes,
// the others as the text a SELECT gives (datetime "YYYY-MM-DD hh:mm:ss.fff").
void DescriptionValue(const ColumnType& type, const Value& v, Wire::ValueKind kind, Wire::Value& x) {
    x.kind = v.null ? Wire::ValueKind::Null : kind;
    if (v.null) return;
    const uint8_t* p = v.bytes.data();
    if (kind == Wire::ValueKind::Blob) {
        x.bytes.assign(reinterpret_cast<const char*>(p), v.bytes.size());
    } else if (kind == Wire::ValueKind::Int) {
        switch (type.xtype) {
            case R::kXTinyInt: x.i = p[0]; break;
            case R::kXBit: x.i = p[0] ? 1 : 0; break;
            case R::kXSmallInt: x.i = static_cast<int16_t>(Standin::GetU16(p)); break;
            case R::kXInt: x.i = static_cast<int32_t>(Standin::GetU32(p)); break;
            default: x.i = static_cast<int64_t>(Standin::GetU64(p)); break;
        }
    } else {
        x.bytes = ValueText(type, v);
        if (type.xtype == R::kXSmallDateTime) x.bytes += ":00.000";
    }
}

void PutNumber(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, text.size());
    out += text;
}

void PutLsn(std::string& out, const Lsn& lsn) {
    PutNumber(out, (static_cast<uint64_t>(lsn.seq) << 32) | lsn.block);
    PutNumber(out, lsn.slot);
}

}  // namespace

std::string Builder::DescriptionInputs(const std::string& dataFile, const std::string& logFile,
                                       int64_t logPages) const {
    std::string in;
    PutText(in, m_dbName);
    PutNumber(in, static_cast<uint64_t>(m_dbid));
    PutNumber(in, static_cast<uint64_t>(m_version));
    PutText(in, dataFile);
    PutText(in, logFile);
    PutNumber(in, m_dataPages);
    PutNumber(in, static_cast<uint64_t>(logPages));
    const size_t backups = std::min(m_cuts.size(), m_manifest.backups.size());
    PutNumber(in, backups);
    for (size_t i = 0; i < backups; ++i) {
        const ManifestBackup& b = m_manifest.backups[i];
        PutNumber(in, static_cast<uint8_t>(b.type));
        PutLsn(in, b.first);
        PutLsn(in, b.last);
        PutLsn(in, b.checkpoint);
        PutNumber(in, (static_cast<uint64_t>(m_cuts[i].time.ticks) << 32) | static_cast<uint32_t>(m_cuts[i].time.days));
    }
    for (const auto& [name, t] : m_tables) {
        if (t.system) {
            if (!Catalog::FindSystemTable(name)) continue;
            in += 'S';
            PutText(in, name);
            PutNumber(in, t.table.columns.size());
            for (const LiveRow* row : PageOrderRows(t)) {
                in += 'r';
                PutNumber(in, row->values.values.size());
                for (const Value& v : row->values.values) {
                    if (v.null) {
                        in += 'n';
                        continue;
                    }
                    in += 'v';
                    PutNumber(in, v.bytes.size());
                    in.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
                }
            }
            in += 'e';
        } else if (!t.dropped && !t.table.columns.empty()) {
            in += 'U';
            PutText(in, t.table.name);
            for (const Column& col : t.table.columns) {
                if (col.dropped) continue;
                in += 'c';
                PutText(in, col.name);
                PutText(in, ColumnTypeText(col.type));
                PutNumber(in, col.nullable ? 1 : 0);
            }
            in += 'e';
        }
    }
    return in;
}
#endif

bool Builder::WriteDescription() {
#ifdef VANTREL_IMAGE_HAVE_CATALOG
    using Catalog::DatabaseDescription;
    using Catalog::TableRows;
    auto integer = [](int64_t v) {
        Wire::Value x;
        x.kind = Wire::ValueKind::Int;
        x.i = v;
        return x;
    };
    auto text = [](const std::string& s) {
        Wire::Value x;
        x.kind = Wire::ValueKind::Text;
        x.bytes = s;
        return x;
    };
    const std::string dataFile = std::filesystem::absolute(m_dataPath).lexically_normal().string();
    const std::string logFile = std::filesystem::absolute(m_logPath).lexically_normal().string();
    const int64_t logPages = static_cast<int64_t>(m_manifest.logSize / P::kPageSize);
    m_manifest.descriptionPath = (std::filesystem::path(m_options.outputDir) / (m_dbName + ".desc")).string();
    // Without the user tables' rows, a run that changed nothing the
    // description is made of leaves it as the last run wrote it; making it
    // again to find that out was most of a logged statement's finish.
    std::string inputs;
    if (!m_options.describeUserRows) inputs = DescriptionInputs(dataFile, logFile, logPages);
    const bool unchanged = !m_options.describeUserRows && !m_writtenDescription.empty() && inputs == m_describedInputs;
#ifdef NDEBUG
    if (unchanged) {
        m_manifest.descriptionWritten = true;
        return true;
    }
#endif
    DatabaseDescription d;
    d.name = m_dbName;
    d.dbid = m_dbid;
    d.version = m_version;
    // sysfiles.status: 0x2 a disk file, 0x40 a log file.
    TableRows files;
    files.table = "sysfiles";
    files.columns = {"fileid", "groupid", "size", "maxsize", "growth", "status", "perf", "name", "filename"};
    files.rows.push_back({integer(1), integer(1), integer(m_dataPages), integer(-1), integer(10), integer(0x2),
                          integer(0), text(m_dbName + "_Data"), text(dataFile)});
    files.rows.push_back({integer(2), integer(0), integer(logPages), integer(-1), integer(10), integer(0x42),
                          integer(0), text(m_dbName + "_Log"), text(logFile)});
    TableRows groups;
    groups.table = "sysfilegroups";
    groups.columns = {"groupid", "allocpolicy", "status", "groupname"};
    groups.rows.push_back({integer(1), integer(0), integer(0x10), text("PRIMARY")});
    TableRows dbs;
    dbs.table = "sysdatabases";
    dbs.columns = {"name", "dbid", "filename", "cmptlevel"};
    dbs.rows.push_back({text(m_dbName), integer(m_dbid), text(dataFile), integer(m_version == 7 ? 70 : 80)});
    d.tables = {files, groups, dbs};
    // The backups the script took, as SQL Server records each one in
    // msdb..backupset; LSNs in its numeric form (the sequence number, the
    // block in 10 digits, the slot in 5).
    auto numericLsn = [&](const Lsn& lsn) {
        char t[48];
        std::snprintf(t, sizeof t, "%u%010u%05u", lsn.seq, lsn.block, static_cast<unsigned>(lsn.slot));
        return text(lsn.seq ? t : "0");
    };
    TableRows backupset;
    backupset.table = "backupset";
    backupset.columns = {"backup_set_uuid", "media_set_id", "position", "type", "backup_start_date",
                         "backup_finish_date", "first_lsn", "last_lsn", "checkpoint_lsn", "database_backup_lsn"};
    Lsn lastFull;
    for (size_t i = 0; i < m_cuts.size() && i < m_manifest.backups.size(); ++i) {
        const ManifestBackup& b = m_manifest.backups[i];
        std::string when = DateTimeText(m_cuts[i].time);
        std::replace(when.begin(), when.end(), 'T', ' ');
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08X-0000-0000-0000-%012X", m_dbid, static_cast<unsigned>(i + 1));
        if (b.type == 'D') lastFull = b.first;
        backupset.rows.push_back({text(uuid), integer(static_cast<int64_t>(i + 1)), integer(1),
                                  text(std::string(1, b.type)), text(when), text(when), numericLsn(b.first),
                                  numericLsn(b.last), numericLsn(b.checkpoint), numericLsn(lastFull)});
    }
    if (!backupset.rows.empty()) d.tables.push_back(std::move(backupset));
    // The system tables' rows as their pages hold them; the rows every
    // database has (the system tables' own, the fixed users) stay the
    // catalogue's.
    d.keepBaseRows = true;
    for (const auto& [name, t] : m_tables) {
        const Catalog::SystemTable* s = t.system ? Catalog::FindSystemTable(name) : nullptr;
        if (!s) continue;
        TableRows rows;
        rows.table = s->name;
        std::vector<std::pair<int, const Catalog::SystemColumn*>> cols;
        for (const Catalog::SystemColumn& c : s->columns) {
            const int at = t.table.FindColumn(c.name);
            if (c.hidden || at < 0) continue;
            cols.emplace_back(at, &c);
            rows.columns.push_back(c.name);
        }
        for (const LiveRow* row : PageOrderRows(t)) {
            std::vector<Wire::Value> values(cols.size());
            for (size_t i = 0; i < cols.size(); ++i) {
                const auto& [at, c] = cols[i];
                const Wire::ValueKind kind = c->type == Catalog::ValueType::Int      ? Wire::ValueKind::Int
                                             : c->type == Catalog::ValueType::Binary ? Wire::ValueKind::Blob
                                                                                     : Wire::ValueKind::Text;
                DescriptionValue(t.table.columns[static_cast<size_t>(at)].type,
                                 row->values.values[static_cast<size_t>(at)], kind, values[i]);
            }
            rows.rows.push_back(std::move(values));
        }
        d.tables.push_back(std::move(rows));
    }
    // Each user table with the rows its pages hold at the end, made one at
    // a time as the description is written.
    std::vector<std::vector<const LiveRow*>> tableRows;
    tableRows.reserve(m_tables.size());
    for (const auto& [name, t] : m_tables) {
        if (t.system || t.dropped || t.table.columns.empty()) continue;
        Catalog::UserTable u;
        u.name = t.table.name;
        std::vector<size_t> cols;
        std::vector<Wire::ValueKind> kinds;
        for (size_t c = 0; c < t.table.columns.size(); ++c) {
            const Column& col = t.table.columns[c];
            if (col.dropped) continue;
            cols.push_back(c);
            u.columns.push_back({col.name, ColumnTypeText(col.type), col.nullable});
            kinds.push_back(Wire::ValueKind::Text);
            Catalog::UserValueKind(u.columns.back().type, kinds.back());
        }
        tableRows.push_back(m_options.describeUserRows ? PageOrderRows(t) : std::vector<const LiveRow*>());
        const std::vector<const LiveRow*>& live = tableRows.back();
        // The table by pointer: clang before 16 cannot capture a structured
        // binding (the fuzz build's clang 14 among them).
        u.moreRows = [table = &t, &live, cols, kinds, next = size_t{0}](std::vector<Wire::Value>& out) mutable {
            if (next >= live.size()) return false;
            const RowValues& v = live[next++]->values;
            out.resize(cols.size());
            for (size_t i = 0; i < cols.size(); ++i) {
                const size_t c = cols[i];
                // A row written before a column was added holds no value for it.
                if (c >= v.values.size()) out[i].kind = Wire::ValueKind::Null;
                else DescriptionValue(table->table.columns[c].type, v.values[c], kinds[i], out[i]);
            }
            return true;
        };
        d.userTables.push_back(std::move(u));
    }
    std::string err, formatted;
    if (!Catalog::FormatDescription(d, formatted, err) ||
        (!(!m_options.describeUserRows && !m_writtenDescription.empty() && formatted == m_writtenDescription) &&
         !Standin::ReplaceFile(m_manifest.descriptionPath, formatted, 0644, err))) {
        m_err = "cannot write the database description " + m_manifest.descriptionPath + ": " + err;
        return false;
    }
#ifndef NDEBUG
    // A debug build makes the description every time and checks that one
    // left as it was is what it would have been made.
    if (unchanged && formatted != m_writtenDescription) {
        m_err = "the database description changed with nothing it is made of: " + m_manifest.descriptionPath;
        return false;
    }
#endif
    if (!m_options.describeUserRows) {
        m_writtenDescription = std::move(formatted);
        m_describedInputs = std::move(inputs);
    }
    m_manifest.descriptionWritten = true;
#endif
    return true;
}

bool Builder::WriteManifest() {
    if (!m_options.writeManifest) return true;
    m_manifest.manifestPath = (std::filesystem::path(m_options.outputDir) / (m_dbName + ".manifest")).string();
    std::ofstream out(m_manifest.manifestPath, std::ios::trunc);
    m_manifest.WriteText(out);
    out.close();
    if (!out) {
        m_err = "cannot write " + m_manifest.manifestPath;
        return false;
    }
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
