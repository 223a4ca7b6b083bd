#include "LiveImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "Bytes.h"
#include "LogLayout.h"
#include "PageLayout.h"

namespace SqlStandin {
namespace Image {

namespace L = LogLayout;
namespace P = PageLayout;

namespace {

// The line that ends the image's own script in the kept script; the lines
// after it are the changes made since.
const char kLiveMarker[] = "#live";
// Comment lines of the kept script that only the live image reads.
const char kBackupNote[] = "#live-backup ";
// The builder's line that ends the log's active part before an LSN.
const char kTruncateLine[] = "truncate-log ";
// A statement that fills the log gets at most this many new VLFs.
constexpr int kMaxGrowth = 64;

std::string ErrnoText() { return std::strerror(errno); }

bool ReadWholeFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = Standin::ReadExactAt(fd, text.data(), text.size(), 0);
    }
    ::close(fd);
    return ok;
}

bool FileSize(int fd, uint64_t& size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// The folder of a path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// The folder the builder runs in: its files are made again from the kept
// script whenever the image is opened, so they live in memory where there
// is a memory file system, named after the image (a server started again
// finds the same folder), beside the image otherwise.
std::string PrivateFolder(const std::string& dir, const std::string& database) {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) {
        const std::string where = std::filesystem::weakly_canonical(dir, ec).string() + "/" + database;
        char name[64];
        std::snprintf(name, sizeof name, "/dev/shm/vantrel-live-%u-%016zx", static_cast<unsigned>(::getuid()),
                      std::hash<std::string>()(where));
        return name;
    }
    return (std::filesystem::path(dir) / (database + ".live")).string();
}

}  // namespace

std::string LiveScriptPath(const std::string& dir, const std::string& database) {
    return (std::filesystem::path(dir) / (database + ".script")).string();
}

bool BuildLiveImage(const std::string& script, const BuildOptions& options, ImageManifest& manifest,
                    std::string& err) {
    if (!BuildImage(script, options, manifest, err)) return false;
    std::string kept = script;
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    // The image as served: its tables on the pages and its last block cut,
    // as the build of the script alone left them, whatever lines follow.
    kept += "seed\nflush\n";
    kept += kLiveMarker;
    kept += '\n';
    return Standin::ReplaceFile(LiveScriptPath(DirectoryOf(manifest.dataPath), manifest.database), kept, 0644, err);
}

LiveImage::~LiveImage() {
    std::string ignored;
    if (m_manifestStale && !m_manifest.manifestPath.empty()) WriteManifest(ignored);
    if (m_dataFd >= 0) ::close(m_dataFd);
    if (m_logFd >= 0) ::close(m_logFd);
    std::error_code ec;
    if (!m_privateDir.empty()) std::filesystem::remove_all(m_privateDir, ec);
    if (m_build) std::filesystem::remove(KeptLogPath(), ec);
}

std::unique_ptr<LiveImage> LiveImage::Open(const std::string& dataPath, const std::string& database,
                                           std::string& err) {
    err.clear();
    const std::string dir = DirectoryOf(dataPath);
    const std::string scriptPath = LiveScriptPath(dir, database);
    std::string kept;
    if (!ReadWholeFile(scriptPath, kept)) return nullptr;
    std::unique_ptr<LiveImage> live(new LiveImage());
    live->m_dir = dir;
    live->m_scriptPath = scriptPath;
    live->m_privateDir = PrivateFolder(dir, database);
    live->m_database = database;
    // The image's own script, then the changes made since.
    std::istringstream in(kept);
    std::string line;
    bool after = false;
    while (std::getline(in, line)) {
        if (!after && line == kLiveMarker) {
            after = true;
            live->m_baseScript += line + "\n";
            continue;
        }
        if (!after) {
            live->m_baseScript += line + "\n";
            continue;
        }
        if (line.rfind(kTruncateLine, 0) == 0) {
            unsigned seq = 0, block = 0, slot = 0;
            if (std::sscanf(line.c_str() + std::strlen(kTruncateLine), "%x:%x:%x", &seq, &block, &slot) == 3)
                live->m_truncated = Lsn{seq, block, static_cast<uint16_t>(slot)};
        } else if (line.rfind(kBackupNote, 0) == 0) {
            const std::string rest = line.substr(std::strlen(kBackupNote));
            const size_t blank = rest.find(' ');
            if (blank != std::string::npos)
                live->m_backupPaths[(std::filesystem::path(live->m_privateDir) / rest.substr(0, blank)).string()] =
                    rest.substr(blank + 1);
        }
        live->NoteTransaction(line);
        live->m_lines.push_back(line);
    }
    if (!after) {
        err = scriptPath + " is not the script of a live image (its last part does not start with " + kLiveMarker + ")";
        return nullptr;
    }
    if (!live->Rebuild(err)) {
        err = "the live image of " + database + " does not build from " + scriptPath + ": " + err;
        return nullptr;
    }
    const ImageManifest& built = live->m_build->Manifest();
    live->m_dataPath = (std::filesystem::path(dir) / std::filesystem::path(built.dataPath).filename()).string();
    live->m_logPath = (std::filesystem::path(dir) / std::filesystem::path(built.logPath).filename()).string();
    live->m_dataFd = ::open(live->m_dataPath.c_str(), O_RDWR | O_CLOEXEC);
    live->m_logFd = ::open(live->m_logPath.c_str(), O_RDWR | O_CLOEXEC);
    if (live->m_dataFd < 0 || live->m_logFd < 0) {
        err = "cannot open the files of the live image " + database + " (" + live->m_dataPath + ", " +
              live->m_logPath + "): " + ErrnoText();
        return nullptr;
    }
    // What the served files hold is taken as published up to the kept
    // script; anything the log holds that the script's log does not (behind
    // its last block, or in a VLF the log had begun to reuse) is written
    // again as the script's log has it, and so are pages that differ.
    uint64_t dataSize = 0;
    if (!FileSize(live->m_dataFd, dataSize)) {
        err = "cannot read " + live->m_dataPath + ": " + ErrnoText();
        return nullptr;
    }
    live->m_data.assign(static_cast<size_t>(dataSize), 0);
    if (!Standin::ReadExactAt(live->m_dataFd, live->m_data.data(), live->m_data.size(), 0)) {
        err = "cannot read " + live->m_dataPath + ": " + ErrnoText();
        return nullptr;
    }
    live->m_manifest = live->Served(built);
    live->m_followedBuild = live->m_builds;
    live->m_followedRun = live->m_build->Finishes();
    uint64_t logSize = 0;
    if (!FileSize(live->m_logFd, logSize)) {
        err = "cannot read " + live->m_logPath + ": " + ErrnoText();
        return nullptr;
    }
    if (!live->m_manifest.vlfs.empty()) {
        std::vector<uint8_t> builtLog(static_cast<size_t>(built.logSize), 0), served(builtLog.size(), 0);
        const int builtFd = ::open(live->m_builtLogPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = builtFd >= 0 && Standin::ReadExactAt(builtFd, builtLog.data(), builtLog.size(), 0);
        if (builtFd >= 0) ::close(builtFd);
        if (!read || Standin::ReadAt(live->m_logFd, served.data(), served.size(), 0) < 0) {
            err = "cannot read the log of the live image " + database + ": " + ErrnoText();
            return nullptr;
        }
        for (uint64_t at = L::kFirstVlfOffset; at < builtLog.size(); at += L::kSectorSize) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(L::kSectorSize, builtLog.size() - at));
            if (std::memcmp(builtLog.data() + at, served.data() + at, n) == 0) continue;
            if (!Standin::WriteAllAt(live->m_logFd, builtLog.data() + at, n, at)) {
                err = "cannot write " + live->m_logPath + ": " + ErrnoText();
                return nullptr;
            }
        }
        if (logSize < built.logSize && ::ftruncate(live->m_logFd, static_cast<off_t>(built.logSize)) != 0) {
            err = "cannot size " + live->m_logPath + ": " + ErrnoText();
            return nullptr;
        }
    }
    if (!live->PublishVlfHeaders(built, true, err) || !live->PublishData(err) || !live->WriteManifest(err))
        return nullptr;
    // What opening wrote back is on disk before the image serves.
    if (::fdatasync(live->m_logFd) != 0 || ::fdatasync(live->m_dataFd) != 0) {
        err = "cannot sync the files of the live image " + database + ": " + ErrnoText();
        return nullptr;
    }
    return live;
}

bool LiveImage::Rebuild(std::string& err) {
    BuildOptions options;
    options.outputDir = m_privateDir;
    options.writeManifest = false;
    // The server keeps the user tables' rows; the description gives it the
    // system tables' after DDL.
    options.describeUserRows = false;
    // The bytes of written-over VLF uses that backups hold lie on disk
    // beside the image, not in the private folder's memory.
    options.keptLogPath = KeptLogPath();
    m_build = std::make_unique<ResumableBuild>(options);
    ++m_builds;
    m_unrun.clear();
    std::string script = m_baseScript;
    for (const std::string& l : m_lines) script += l + "\n";
    if (!m_build->Run(script, err)) return false;
    m_builtDataPath = m_build->Manifest().dataPath;
    m_builtLogPath = m_build->Manifest().logPath;
    return true;
}

bool LiveImage::Apply(const std::vector<std::string>& lines, const std::map<std::string, std::string>& backups,
                      std::string& err) {
    std::vector<std::string> added;
    for (int grown = 0;; ++grown) {
        std::string why;
        if ((!m_build || m_build->Spent()) && !Rebuild(why)) {
            err = why;
            return false;
        }
        std::string text;
        for (const std::string& l : m_unrun) text += l + "\n";
        for (const std::string& l : added) text += l + "\n";
        for (const std::string& l : lines) text += l + "\n";
        // The builder grows the full log itself where it can, as the lines
        // of a growth before the change's would (see GrowLogWhenFull), so
        // a change that fills the log runs once; where it cannot, the
        // change is run again behind those lines, from the kept script.
        const std::string growth = m_manifest.vlfs.empty() ? std::string()
                                                           : "vlf size=" + std::to_string(m_manifest.vlfs.back().size);
        if (grown == 0 && !growth.empty())
            m_build->GrowLogWhenFull(m_manifest.vlfs.back().size, kMaxGrowth, static_cast<int>(m_unrun.size()));
        const bool ran = m_build->Run(text, why);
        // A run that grew the log stands for the run behind as many lines.
        added.insert(added.end(), static_cast<size_t>(m_build->LogGrowth()), growth);
        grown += m_build->LogGrowth();
        if (ran) break;
        // A full log grows by one VLF of the size of the last one, as a
        // log file set to grow does.
        if (why.find("the log is full") == std::string::npos || grown == kMaxGrowth || m_manifest.vlfs.empty()) {
            err = why;
            // The builder and its files hold the failed run: they are made
            // again from the kept script, so the next change starts from
            // the published state.
            std::string ignored;
            Rebuild(ignored);
            return false;
        }
        added.push_back(growth);
    }
    m_unrun.clear();
    const ImageManifest& next = m_build->Manifest();
    std::vector<std::string> journal = added;
    journal.insert(journal.end(), lines.begin(), lines.end());
    // Lines the builder has not run but the kept script needs, so that it
    // builds the same files again: the cut of a block the lines left open,
    // which finishing the run made, and the notes.
    std::vector<std::string> unrun;
    if (m_build->EndedOpenBlock()) unrun.push_back("flush");
    for (const auto& [name, path] : backups) {
        unrun.push_back(kBackupNote + name + " " + path);
        m_backupPaths[(std::filesystem::path(m_privateDir) / name).string()] = path;
    }
    journal.insert(journal.end(), unrun.begin(), unrun.end());
    const std::set<std::string> wasOpen = m_openXacts;
    m_checkpointing = false;
    for (const std::string& l : lines) {
        NoteTransaction(l);
        m_checkpointing = m_checkpointing || l.rfind("checkpoint", 0) == 0 || l.rfind("backup ", 0) == 0 ||
                          l.rfind(kTruncateLine, 0) == 0;
    }
    // The kept script follows the files: appended once they hold the
    // change.
    if (!Publish(next, backups, err) || !AppendToScript(journal, err)) {
        m_openXacts = wasOpen;
        std::string ignored;
        Rebuild(ignored);
        return false;
    }
    m_unrun = std::move(unrun);
    return true;
}

void LiveImage::NoteTransaction(const std::string& line) {
    std::istringstream in(line);
    std::string verb, xact;
    in >> verb >> xact;
    if (verb == "begin") m_openXacts.insert(xact);
    else if (verb == "commit" || verb == "abort") m_openXacts.erase(xact);
}

// The lines are written, not synced: what a change wrote reaches the
// system's cache before the change is done, and a killed server loses none
// of it. A transaction's one sync is SQLite's commit, whose mark names it
// committed; the served log and pages are not synced either (the pages are
// before a new boot page, as a checkpoint writes them), and opening the
// image builds them again from the kept script.
bool LiveImage::AppendToScript(const std::vector<std::string>& lines, std::string& err) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const int fd = ::open(m_scriptPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool ok = fd >= 0 && Standin::WriteAll(fd, text.data(), text.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
        err = "cannot write " + m_scriptPath + ": " + ErrnoText();
        return false;
    }
    m_lines.insert(m_lines.end(), lines.begin(), lines.end());
    return true;
}

std::string LiveImage::KeptLogPath() const {
    return (std::filesystem::path(m_dir) / (m_database + ".keptlog")).string();
}

std::string LiveImage::BackupFileFor(const std::string& servedPath) const {
    std::error_code ec;
    const std::filesystem::path want = std::filesystem::weakly_canonical(servedPath, ec);
    std::string name;
    for (const ManifestBackup& b : m_manifest.backups) {
        if (std::filesystem::weakly_canonical(b.path, ec) != want) continue;
        for (const auto& [built, served] : m_backupPaths)
            if (served == b.path) name = std::filesystem::path(built).filename().string();
    }
    return name;
}

// The builder runs the truncation as a line of the script: it marks the
// VLFs unused and reuses them when the log reaches them again.
bool LiveImage::Truncate(const Lsn& lsn, std::string& err, bool withoutBackup) {
    // Every move of the point is a line, also one within a VLF: the
    // records it passes that no backup holds break the log chain.
    if (!withoutBackup && CompareLsn(lsn, m_truncated) <= 0) return true;
    const Lsn point = CompareLsn(lsn, m_truncated) > 0 ? lsn : m_truncated;
    if (!Apply({kTruncateLine + LsnText(point) + (withoutBackup ? " nobackup=1" : "")}, {}, err)) return false;
    m_truncated = point;
    return true;
}

bool LiveImage::Publish(const ImageManifest& next, const std::map<std::string, std::string>& backups,
                        std::string& err) {
    // Write-ahead: the log is whole and synced before any page it
    // describes; the boot page, which names the last checkpoint, goes last.
    if (!PublishLog(next, err) || !PublishVlfHeaders(next, false, err) || !PublishData(err)) return false;
    for (size_t i = m_manifest.backups.size(); i < next.backups.size(); ++i) {
        const std::string& built = next.backups[i].path;
        auto to = backups.find(std::filesystem::path(built).filename().string());
        if (to == backups.end()) continue;
        std::string bytes;
        if (!ReadWholeFile(built, bytes)) {
            err = "cannot read the backup " + built + ": " + ErrnoText();
            return false;
        }
        // A set added to a file goes behind the sets the file holds, which
        // stay as they were written; a new file is written whole.
        const auto& sets = next.backups[i].mtf.sets;
        const uint64_t keep = sets.size() > 1 ? sets.back().ssetPosition : 0;
        const int fd = keep ? ::open(to->second.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        uint64_t size = 0;
        if (fd >= 0 && FileSize(fd, size) && size >= keep && keep <= bytes.size()) {
            const bool ok = ::ftruncate(fd, static_cast<off_t>(keep)) == 0 &&
                            Standin::WriteAllAt(fd, bytes.data() + keep, bytes.size() - keep, keep) && ::fsync(fd) == 0;
            ::close(fd);
            if (!ok) {
                err = "cannot write the backup " + to->second + ": " + ErrnoText();
                return false;
            }
            continue;
        }
        if (fd >= 0) ::close(fd);
        std::string why;
        if (!Standin::ReplaceFile(to->second, bytes, 0644, why)) {
            err = "cannot write the backup " + to->second + ": " + why;
            return false;
        }
    }
    Follow(next);
    // The manifest beside the image describes it between transactions: a
    // change that leaves a transaction open is written with the change
    // that ends the last open one. Kept for checkpoints, it is written by
    // a change that checkpoints, takes a backup or truncates the log, and
    // when the image is closed.
    m_manifestStale = true;
    if (!m_openXacts.empty() || (!m_manifestEachTransaction && !m_checkpointing)) return true;
    if (!WriteManifest(err)) return false;
    m_manifestStale = false;
    return true;
}

// Each new block is written in three steps: its sectors after the first,
// then the first sector but for its first byte, then that byte. The first
// byte is the parity byte of sector 0 (the low byte of the block's version
// field): until it holds the VLF's parity the place reads as the end of the
// log, whatever the bytes behind it are, so a reader that finds the byte
// finds every byte of the block written before it. Blocks already
// published are never written again.
bool LiveImage::PublishLog(const ImageManifest& next, std::string& err) {
    const size_t published = m_manifest.blocks.size();
    if (next.blocks.size() < published ||
        (published && !(next.blocks[published - 1].lsn == m_manifest.blocks[published - 1].lsn &&
                        next.blocks[published - 1].fileOffset == m_manifest.blocks[published - 1].fileOffset))) {
        err = "the log of " + next.database + " built again differs from the log it serves";
        return false;
    }
    if (next.blocks.size() == published) return true;
    uint64_t size = 0;
    if (!FileSize(m_logFd, size)) {
        err = "cannot read " + m_logPath + ": " + ErrnoText();
        return false;
    }
    if (next.logSize > size && ::ftruncate(m_logFd, static_cast<off_t>(next.logSize)) != 0) {
        err = "cannot grow " + m_logPath + ": " + ErrnoText();
        return false;
    }
    const int builtFd = ::open(m_builtLogPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (builtFd < 0) {
        err = "cannot read " + m_builtLogPath + ": " + ErrnoText();
        return false;
    }
    std::vector<uint8_t> block;
    bool ok = true;
    for (size_t i = published; ok && i < next.blocks.size(); ++i) {
        const ManifestBlock& b = next.blocks[i];
        block.resize(b.size);
        const uint64_t at = b.fileOffset;
        ok = Standin::ReadExactAt(builtFd, block.data(), block.size(), at);
        if (!ok) {
            err = "cannot read " + m_builtLogPath + ": " + ErrnoText();
            break;
        }
        ok = (b.size <= L::kSectorSize ||
              Standin::WriteAllAt(m_logFd, block.data() + L::kSectorSize, b.size - L::kSectorSize, at + L::kSectorSize)) &&
             Standin::WriteAllAt(m_logFd, block.data() + 1, std::min<size_t>(b.size, L::kSectorSize) - 1, at + 1) &&
             Standin::WriteAllAt(m_logFd, block.data(), 1, at);
        if (!ok) err = "cannot write " + m_logPath + ": " + ErrnoText();
    }
    ::close(builtFd);
    return ok;
}

// A VLF's header is written after its blocks: a reader sees an unused VLF,
// or a used one with whole blocks; a reused VLF keeps its old header (its
// old sequence number and parity, which its new blocks do not have) until
// they are written. Only the headers whose VLF changed since the last publication are
// written, read from the builder's log; `fromFile` compares each with the
// served file instead (when the image is opened).
bool LiveImage::PublishVlfHeaders(const ImageManifest& next, bool fromFile, std::string& err) {
    int builtFd = -1;
    bool ok = true;
    for (size_t i = 0; ok && i < next.vlfs.size(); ++i) {
        const ManifestVlf& v = next.vlfs[i];
        if (!fromFile && i < m_manifest.vlfs.size()) {
            const ManifestVlf& had = m_manifest.vlfs[i];
            if (had.fileOffset == v.fileOffset && had.size == v.size && had.seq == v.seq && had.parity == v.parity &&
                had.status == v.status)
                continue;
        }
        if (builtFd < 0 && (builtFd = ::open(m_builtLogPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            err = "cannot read " + m_builtLogPath + ": " + ErrnoText();
            return false;
        }
        uint8_t want[L::kVlfHeaderBytes], have[L::kVlfHeaderBytes] = {};
        if (!Standin::ReadExactAt(builtFd, want, sizeof want, v.fileOffset)) {
            err = "cannot read " + m_builtLogPath + ": " + ErrnoText();
            ok = false;
            break;
        }
        if (fromFile && Standin::ReadAt(m_logFd, have, sizeof have, v.fileOffset) >= 0 &&
            std::memcmp(want, have, sizeof want) == 0)
            continue;
        if (!Standin::WriteAllAt(m_logFd, want, sizeof want, v.fileOffset)) {
            err = "cannot write " + m_logPath + ": " + ErrnoText();
            ok = false;
            break;
        }
    }
    if (builtFd >= 0) ::close(builtFd);
    return ok;
}

// The pages the builder's last run wrote are copied into the served file
// where they differ from it (when the image is opened that is every page),
// the boot page last.
bool LiveImage::PublishData(std::string& err) {
    const std::vector<uint32_t>& changed = m_build->ChangedPages();
    if (changed.empty()) return true;
    const int builtFd = ::open(m_builtDataPath.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (builtFd < 0 || !FileSize(builtFd, size)) {
        err = "cannot read " + m_builtDataPath + ": " + ErrnoText();
        if (builtFd >= 0) ::close(builtFd);
        return false;
    }
    if (m_data.size() < size) m_data.resize(static_cast<size_t>(size), 0);
    std::vector<uint8_t> page(P::kPageSize);
    bool wrote = false, bootWritten = false;
    auto write = [&](uint32_t number) {
        const size_t at = static_cast<size_t>(number) * P::kPageSize;
        if (at + P::kPageSize > size) return true;
        if (!Standin::ReadExactAt(builtFd, page.data(), page.size(), at)) {
            err = "cannot read " + m_builtDataPath + ": " + ErrnoText();
            return false;
        }
        if (std::memcmp(page.data(), m_data.data() + at, P::kPageSize) == 0) return true;
        if (!Standin::WriteAllAt(m_dataFd, page.data(), P::kPageSize, at)) {
            err = "cannot write " + m_dataPath + ": " + ErrnoText();
            return false;
        }
        std::memcpy(m_data.data() + at, page.data(), P::kPageSize);
        wrote = true;
        return true;
    };
    auto sync = [&] {
        if (!wrote || ::fdatasync(m_dataFd) == 0) return true;
        err = "cannot sync " + m_dataPath + ": " + ErrnoText();
        return false;
    };
    bool ok = true;
    for (size_t i = 0; ok && i < changed.size(); ++i)
        if (changed[i] == P::kBootPage) bootWritten = true;
        else ok = write(changed[i]);
    // The pages are written lazily, as a checkpoint writes them: synced
    // only before a new boot page (the checkpoint it names) goes behind them.
    if (ok && bootWritten) {
        ok = sync();
        wrote = false;
        ok = ok && write(P::kBootPage) && sync();
    }
    ::close(builtFd);
    return ok;
}

namespace {

// The parts of the manifest that only grow, each item final once
// published: the log's blocks and records, the row operations, the DDL.
bool GrowsFrom(const ImageManifest& had, const ImageManifest& next) {
    return had.blocks.size() <= next.blocks.size() && had.records.size() <= next.records.size() &&
           had.rowOps.size() <= next.rowOps.size() && had.ddl.size() <= next.ddl.size() &&
           (had.blocks.empty() || (had.blocks.back().lsn == next.blocks[had.blocks.size() - 1].lsn &&
                                   had.blocks.back().fileOffset == next.blocks[had.blocks.size() - 1].fileOffset)) &&
           (had.records.empty() || had.records.back().lsn == next.records[had.records.size() - 1].lsn);
}

template <typename T>
void Extend(std::vector<T>& had, const std::vector<T>& next) {
    had.insert(had.end(), next.begin() + static_cast<std::ptrdiff_t>(had.size()), next.end());
}

bool SameDataPage(const ManifestDataPage& a, const ManifestDataPage& b) {
    if (a.page != b.page || a.type != b.type || a.objectId != b.objectId || a.indexId != b.indexId ||
        a.level != b.level || a.prevPage != b.prevPage || a.nextPage != b.nextPage || !(a.lsn == b.lsn) ||
        a.freeCount != b.freeCount || a.freeData != b.freeData || a.ghosts != b.ghosts ||
        a.slots.size() != b.slots.size())
        return false;
    for (size_t i = 0; i < a.slots.size(); ++i)
        if (a.slots[i].slot != b.slots[i].slot || a.slots[i].offset != b.slots[i].offset ||
            a.slots[i].length != b.slots[i].length || a.slots[i].status != b.slots[i].status)
            return false;
    return true;
}

// The lines of a manifest's text whose kind (first word) is one of `kinds`.
std::string LinesOf(const ImageManifest& m, std::initializer_list<const char*> kinds) {
    std::ostringstream out;
    m.WriteText(out);
    const std::string text = out.str();
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const size_t blank = text.find(' ', at);
        const std::string kind = text.substr(at, (blank < end ? blank : end) - at);
        for (const char* k : kinds)
            if (kind == k) {
                kept.append(text, at, end - at);
                break;
            }
        at = end;
    }
    return kept;
}

}  // namespace

void LiveImage::ServePaths(ImageManifest& m) const {
    m.dataPath = m_dataPath.empty() ? (std::filesystem::path(m_dir) / std::filesystem::path(m.dataPath).filename()).string()
                                    : m_dataPath;
    m.logPath = m_logPath.empty() ? (std::filesystem::path(m_dir) / std::filesystem::path(m.logPath).filename()).string()
                                  : m_logPath;
    m.descriptionPath = (std::filesystem::path(m_dir) / (m.database + ".desc")).string();
    m.manifestPath = (std::filesystem::path(m_dir) / (m.database + ".manifest")).string();
    for (ManifestBackup& b : m.backups) {
        auto known = m_backupPaths.find(b.path);
        if (known != m_backupPaths.end()) {
            b.path = known->second;
        } else if (b.path.rfind(m_privateDir + "/", 0) == 0) {
            // A backup of the image's own script lies beside the image.
            b.path = m_dir + b.path.substr(m_privateDir.size());
        }
    }
}

ImageManifest LiveImage::Served(const ImageManifest& built) const {
    ImageManifest m = built;
    ServePaths(m);
    // The parts that only grow get room for as many items again, so that
    // the changes after it do not copy them whole on their first one.
    m.blocks.reserve(2 * m.blocks.size());
    m.records.reserve(2 * m.records.size());
    m.rowOps.reserve(2 * m.rowOps.size());
    m.ddl.reserve(2 * m.ddl.size());
    return m;
}

// The served manifest takes the builder's: the parts that only grow by
// their new items, the rest whole (they describe the files as they are).
void LiveImage::Follow(const ImageManifest& built) {
    ImageManifest& m = m_manifest;
    const bool sameBuild = m_followedBuild == m_builds;
    const uint64_t since = m_followedRun;
    m_followedBuild = m_builds;
    m_followedRun = m_build->Finishes();
    if (m.database.empty() || !GrowsFrom(m, built)) {
        m = Served(built);
        m_journalEnd = 0;
        return;
    }
    Extend(m.blocks, built.blocks);
    Extend(m.records, built.records);
    Extend(m.rowOps, built.rowOps);
    Extend(m.ddl, built.ddl);
    m.database = built.database;
    m.dbid = built.dbid;
    m.version = built.version;
    m.dataPath = built.dataPath;
    m.logPath = built.logPath;
    m.dataPages = built.dataPages;
    m.logSize = built.logSize;
    m.vlfs = built.vlfs;
    m.backups = built.backups;
    m.pages = built.pages;
    m.damages = built.damages;
    m.tables = built.tables;
    // The data pages' entries: those the builder made again since the
    // last time, or all of them.
    std::vector<size_t> changed;
    if (sameBuild && m.rowPages.size() == built.rowPages.size() && m_build->RowPagesChangedSince(since, changed)) {
        for (size_t i : changed) m.rowPages[i] = built.rowPages[i];
    } else {
        m.rowPages = built.rowPages;
    }
    m.blobs = built.blobs;
    m.iams = built.iams;
    m.indexPages = built.indexPages;
    m.pfs = built.pfs;
    m.lastBackupLsn = built.lastBackupLsn;
    m.lastDbBackupLsn = built.lastDbBackupLsn;
    m.lastCheckpointLsn = built.lastCheckpointLsn;
    m.logChainBroken = built.logChainBroken;
    m.descriptionWritten = built.descriptionWritten;
    ServePaths(m);
}

// The served manifest's text is laid out so that a change rewrites only
// its end: first the parts that only grow (blocks with their records, row
// operations with their values, DDL, each in the order written), appended
// to; then the data pages with their slots and the rest (database, files,
// boot, VLFs, backups, pages, tables, BLOBs, IAM, index pages, PFS,
// damages), written again behind them. A data page's lines are made again
// only when the page changed. The lines are those of ImageManifest's text,
// in another order. The file is not synced with the image: a server killed
// while it wrote leaves its end part-way, and opening the image writes it
// whole again.
bool LiveImage::WriteManifest(std::string& err) {
    ImageManifest& m = m_manifest;
    std::string chunk;
    if (m_journalEnd == 0 || m_journaledBlocks > m.blocks.size() || m_journaledRecords > m.records.size() ||
        m_journaledRowOps > m.rowOps.size() || m_journaledDdl > m.ddl.size()) {
        m_journalEnd = 0;
        m_journaledBlocks = m_journaledRecords = m_journaledRowOps = m_journaledDdl = 0;
    }
    if (m_journaledBlocks < m.blocks.size() || m_journaledRowOps < m.rowOps.size() || m_journaledDdl < m.ddl.size()) {
        ImageManifest part;
        part.blocks.assign(m.blocks.begin() + static_cast<std::ptrdiff_t>(m_journaledBlocks), m.blocks.end());
        part.records.assign(m.records.begin() + static_cast<std::ptrdiff_t>(m_journaledRecords), m.records.end());
        part.rowOps.assign(m.rowOps.begin() + static_cast<std::ptrdiff_t>(m_journaledRowOps), m.rowOps.end());
        part.ddl.assign(m.ddl.begin() + static_cast<std::ptrdiff_t>(m_journaledDdl), m.ddl.end());
        part.tables = m.tables;  // the names of the row operations' columns
        chunk = LinesOf(part, {"block", "record", "open", "rowop", "value", "ddl"});
    }
    std::string tail;
    std::map<uint32_t, std::pair<ManifestDataPage, std::string>> pages;
    for (const ManifestDataPage& p : m.rowPages) {
        auto had = m_pageTexts.find(p.page);
        if (had != m_pageTexts.end() && SameDataPage(had->second.first, p)) {
            tail += had->second.second;
            pages[p.page] = std::move(had->second);
            continue;
        }
        ImageManifest one;
        one.rowPages.push_back(p);
        std::string text = LinesOf(one, {"datapage", "slot"});
        tail += text;
        pages[p.page] = {p, std::move(text)};
    }
    m_pageTexts = std::move(pages);
    {
        // The rest: the manifest's text without the parts above.
        std::vector<ManifestBlock> blocks;
        std::vector<ManifestRecord> records;
        std::vector<ManifestRowOp> rowOps;
        std::vector<ManifestDdl> ddl;
        std::vector<ManifestDataPage> rowPages;
        std::swap(blocks, m.blocks);
        std::swap(records, m.records);
        std::swap(rowOps, m.rowOps);
        std::swap(ddl, m.ddl);
        std::swap(rowPages, m.rowPages);
        std::ostringstream out;
        m.WriteText(out);
        tail += out.str();
        std::swap(blocks, m.blocks);
        std::swap(records, m.records);
        std::swap(rowOps, m.rowOps);
        std::swap(ddl, m.ddl);
        std::swap(rowPages, m.rowPages);
    }
    const int fd = ::open(m.manifestPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && Standin::WriteAllAt(fd, chunk.data(), chunk.size(), m_journalEnd) &&
                    Standin::WriteAllAt(fd, tail.data(), tail.size(), m_journalEnd + chunk.size()) &&
                    ::ftruncate(fd, static_cast<off_t>(m_journalEnd + chunk.size() + tail.size())) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        err = "cannot write the manifest " + m.manifestPath + ": " + ErrnoText();
        m_journalEnd = 0;  // written whole next time
        return false;
    }
    m_journalEnd += chunk.size();
    m_journaledBlocks = m.blocks.size();
    m_journaledRecords = m.records.size();
    m_journaledRowOps = m.rowOps.size();
    m_journaledDdl = m.ddl.size();
    return true;
}

}  // namespace Image
}  // namespace SqlStandin
