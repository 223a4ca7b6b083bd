// A live image: a database image that the stand-in's server keeps writing
// while it serves it, as SQL Server writes its files.
//
// The image's script is kept beside its files ("<database>.script"), and
// every change the server makes is more lines of the same script (row
// operations, transactions, checkpoints, backups). The builder keeps its
// state in memory and runs each new line once, into a private folder
// beside the image ("<database>.live/"); a line that fails leaves the
// state part-way through it, so the builder is then made again from the
// kept script. A log that fills is not such a failure where the builder
// can grow it itself, by the VLFs that the lines the kept script puts
// before the change add (see ResumableBuild::GrowLogWhenFull). What the
// new lines added is then copied into
// the served files in an order a concurrent reader can live with: the new
// log blocks (each block's visible first byte last), the VLF headers that
// changed, the data pages that changed and the boot page last (the pages
// synced before a new boot page); no other step syncs (a killed server
// leaves what it wrote in the system's cache; SQLite's commit is the one
// sync of a transaction). Blocks and pages already published are never
// written again, so a reader that found a block whole keeps finding it.
// The script lines are appended to the kept script only after the files
// hold them, so a killed server leaves files and script that agree up to
// its last completed change. Each step writes only what the change touched:
// the new blocks, the headers of the VLFs that changed, the pages the
// builder's run wrote, the new part of the manifest beside the image (see
// WriteManifest; written once no transaction of the script is open, so it
// describes the image between transactions). The kept script built again whole gives the same
// files: the tables the image's own script declares without creating them
// in the log are put on the pages where that script ends ("seed").
//
// Truncation is a line of the script ("truncate-log LSN"): the builder
// marks the VLFs wholly before the truncation point unused (their sequence
// number and parity stay, as DBCC LOGINFO shows them) and, when the log
// reaches them again, writes over them with the next sequence number and
// the other parity, so the log file stops growing. Only a log whose oldest
// VLF is still active gets a new VLF at the end of the file. Each log
// backup's file is written when it is taken and stays as it is; the bytes
// of a VLF use written over that a log backup holds are kept on disk in
// "<database>.keptlog" beside the image (each build of the kept script
// writes it anew), so the builder's memory does not grow with them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ImageBuilder.h"

namespace SqlStandin {
namespace Image {

// "<dir>/<database>.script": the script a live image is kept in.
std::string LiveScriptPath(const std::string& dir, const std::string& database);

// BuildImage, then the script kept beside the files, so the server can make
// the image live.
bool BuildLiveImage(const std::string& script, const BuildOptions& options, ImageManifest& manifest,
                    std::string& err);

class LiveImage {
public:
    ~LiveImage();
    LiveImage(const LiveImage&) = delete;
    LiveImage& operator=(const LiveImage&) = delete;

    // The live image of `database` whose data file is `dataPath`: null
    // with err empty when no script is kept beside it (the database is not
    // live), null with err set when its script does not build or its files
    // cannot be opened. Served files that hold more than the kept script
    // (a server killed while it published) are brought back to it.
    static std::unique_ptr<LiveImage> Open(const std::string& dataPath, const std::string& database,
                                           std::string& err);

    // Runs `lines` after the script and publishes what they wrote. A line
    // that fails leaves the image as it was (false, err "line N: ...").
    // A log that fills gets a new VLF of the size of the last one.
    // `backups` maps the file names of the lines' backup commands (as the
    // builder writes them into the private folder) to the paths the backups
    // are copied to, once, when the lines write them.
    bool Apply(const std::vector<std::string>& lines, const std::map<std::string, std::string>& backups,
               std::string& err);

    // Marks unused the VLFs whose every block lies before `lsn`; the VLF
    // holding `lsn` and those after it stay. Takes effect in the files at
    // once; the log reuses them when it reaches them. `withoutBackup`
    // (BACKUP LOG WITH TRUNCATE_ONLY) breaks the log chain also when no
    // record is given up.
    bool Truncate(const Lsn& lsn, std::string& err, bool withoutBackup = false);

    // The served manifest is written after each transaction unless this is
    // called: then at the changes that checkpoint, take a backup or
    // truncate the log, and when the image is closed (a server that keeps
    // many rows spends most of a statement on it otherwise). A killed
    // server leaves it as it last wrote it; opening the image writes it.
    void WriteManifestAtCheckpoints() { m_manifestEachTransaction = false; }

    const ImageManifest& Manifest() const { return m_manifest; }
    const std::string& Database() const { return m_manifest.database; }
    // The lines run so far after the image's own script.
    const std::vector<std::string>& Lines() const { return m_lines; }
    // The folder the backup files of Apply are written into first.
    const std::string& PrivateDir() const { return m_privateDir; }
    // The name in PrivateDir() of the backup file Apply copied to
    // `servedPath` last, so a backup line can add a set to it; empty when
    // none was.
    std::string BackupFileFor(const std::string& servedPath) const;
    // The database description the last run of the script wrote: the
    // system tables' rows as the image's pages hold them.
    std::string BuiltDescriptionPath() const { return m_privateDir + "/" + m_manifest.database + ".desc"; }
    // "<dir>/<database>.keptlog": the bytes of written-over VLF uses that
    // log backups hold, written anew each time the builder is made.
    std::string KeptLogPath() const;
    // Bytes in it, as the builder wrote them.
    uint64_t KeptLogBytes() const { return m_build ? m_build->KeptLogBytes() : 0; }
    // The times the builder was made from the kept script: when the image
    // was opened, and after a change that failed in it.
    uint64_t Builds() const { return m_builds; }
    // The database's last timestamp, as the builder handed them out.
    uint64_t Timestamp() const { return m_build ? m_build->Timestamp() : 0; }

private:
    LiveImage() = default;
    // Makes the builder again from the kept script.
    bool Rebuild(std::string& err);
    bool Publish(const ImageManifest& next, const std::map<std::string, std::string>& backups, std::string& err);
    bool PublishLog(const ImageManifest& next, std::string& err);
    bool PublishVlfHeaders(const ImageManifest& next, bool fromFile, std::string& err);
    bool PublishData(std::string& err);
    // Writes the served manifest, m_manifest, beside the image.
    bool WriteManifest(std::string& err);
    // Follows the transactions a line of the script begins and ends.
    void NoteTransaction(const std::string& line);
    // Appends lines to the kept script (not synced: see the .cpp).
    bool AppendToScript(const std::vector<std::string>& lines, std::string& err);
    // The served manifest: the private build's, naming the served files.
    ImageManifest Served(const ImageManifest& built) const;
    void ServePaths(ImageManifest& m) const;
    // m_manifest made the served form of `built`.
    void Follow(const ImageManifest& built);

    std::string m_dir;          // the image's folder
    std::string m_database;
    std::string m_scriptPath;   // the kept script
    std::string m_privateDir;   // where the builder runs
    std::string m_baseScript;   // the script the image was built from, up to its marker line
    std::vector<std::string> m_lines;  // lines run since
    std::unique_ptr<ResumableBuild> m_build;  // the builder, as far as the kept script
    std::vector<std::string> m_unrun;  // lines of the kept script m_build has not run (no-ops to it)
    std::string m_dataPath, m_logPath, m_builtDataPath, m_builtLogPath;
    int m_dataFd = -1, m_logFd = -1, m_builtLogFd = -1;
    ImageManifest m_manifest;   // as published
    // The builder (counted by Rebuild) and its run whose data pages
    // m_manifest's entries are, so that Follow copies only the entries
    // made again since.
    uint64_t m_builds = 0, m_followedBuild = 0, m_followedRun = 0;
    std::vector<uint8_t> m_data;  // the data file as published
    // The served manifest's text: the bytes of its first part and the items
    // they hold (blocks, records, row operations, DDL), and each data
    // page's lines as last written.
    uint64_t m_journalEnd = 0;
    size_t m_journaledBlocks = 0, m_journaledRecords = 0, m_journaledRowOps = 0, m_journaledDdl = 0;
    std::map<uint32_t, std::pair<ManifestDataPage, std::string>> m_pageTexts;
    std::set<std::string> m_openXacts;  // transactions the script has begun and not ended
    bool m_manifestEachTransaction = true;
    bool m_checkpointing = false;   // the lines being applied checkpoint, back up or truncate
    bool m_manifestStale = false;   // changes published since the manifest was written
    Lsn m_truncated;  // the truncation point, as the last truncate-log line set it
    std::map<std::string, std::string> m_backupPaths;  // built backup path -> served path
};

}  // namespace Image
}  // namespace SqlStandin
