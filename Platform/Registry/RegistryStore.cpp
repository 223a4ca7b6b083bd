#include "RegistryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HiveFormat.h"
#include "Machine.h"

namespace Platform {
namespace Registry {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorCantRead = 1012;
constexpr uint32_t kErrorCantWrite = 1013;
constexpr uint32_t kErrorRegistryCorrupt = 1015;

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

uint32_t Crc32(const char* data, size_t n) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutName(std::string& out, const std::u16string& name) {
    PutU32(out, static_cast<uint32_t>(name.size()));
    for (char16_t c : name) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
}

void PutKey(std::string& out, const Key& key) {
    PutName(out, key.name);
    PutU64(out, key.lastWrite);
    PutU32(out, key.deniedAccess);
    PutU32(out, static_cast<uint32_t>(key.values.size()));
    for (const Value& v : key.values) {
        PutName(out, v.name);
        PutU32(out, v.type);
        PutU32(out, static_cast<uint32_t>(v.data.size()));
        out += v.data;
    }
    PutU32(out, static_cast<uint32_t>(key.subkeys.size()));
    for (const auto& sub : key.subkeys) PutKey(out, *sub);
}

// A bounds-checked reader over the body of a hive file.
class Reader {
public:
    Reader(const char* data, size_t size) : m_p(data), m_left(size) {}
    size_t Left() const { return m_left; }
    bool U32(uint32_t& v) {
        if (m_left < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(m_p[i])) << (8 * i);
        Skip(4);
        return true;
    }
    bool U64(uint64_t& v) {
        if (m_left < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(m_p[i])) << (8 * i);
        Skip(8);
        return true;
    }
    bool Name(std::u16string& name, uint32_t maxUnits) {
        uint32_t units;
        if (!U32(units) || units > maxUnits || m_left / 2 < units) return false;
        name.resize(units);
        for (uint32_t i = 0; i < units; ++i)
            name[i] = static_cast<char16_t>(static_cast<unsigned char>(m_p[2 * i]) |
                                            (static_cast<unsigned char>(m_p[2 * i + 1]) << 8));
        Skip(2 * static_cast<size_t>(units));
        return true;
    }
    bool Bytes(std::string& out, uint32_t n) {
        if (m_left < n) return false;
        out.assign(m_p, n);
        Skip(n);
        return true;
    }

private:
    void Skip(size_t n) {
        m_p += n;
        m_left -= n;
    }
    const char* m_p;
    size_t m_left;
};

bool ParseKey(Reader& in, Key& key, uint32_t depth, bool isRoot) {
    if (depth > HiveFormat::kMaxDepth) return false;
    if (!in.Name(key.name, HiveFormat::kMaxKeyNameUnits)) return false;
    if (isRoot != key.name.empty()) return false;
    uint32_t count;
    if (!in.U64(key.lastWrite) || !in.U32(key.deniedAccess) || !in.U32(count)) return false;
    // Every record takes at least its fixed part, so a count larger than
    // what is left is damage, not a reason to reserve memory.
    if (count > in.Left() / HiveFormat::kValueFixedSize) return false;
    key.values.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        Value& v = key.values[i];
        uint32_t size;
        if (!in.Name(v.name, HiveFormat::kMaxValueNameUnits) || !in.U32(v.type) || !in.U32(size) ||
            !in.Bytes(v.data, size))
            return false;
    }
    // Value names must be unique, or a value could not be reached.
    std::vector<const std::u16string*> names;
    names.reserve(count);
    for (const Value& v : key.values) names.push_back(&v.name);
    std::sort(names.begin(), names.end(),
              [](const std::u16string* a, const std::u16string* b) { return CompareNames(*a, *b) < 0; });
    for (size_t i = 1; i < names.size(); ++i)
        if (CompareNames(*names[i - 1], *names[i]) == 0) return false;
    if (!in.U32(count) || count > in.Left() / HiveFormat::kKeyFixedSize) return false;
    key.subkeys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto sub = std::make_unique<Key>();
        if (!ParseKey(in, *sub, depth + 1, false)) return false;
        // Subkeys must be unique and in order, or lookups would miss them.
        if (!key.subkeys.empty() && CompareNames(key.subkeys.back()->name, sub->name) >= 0) return false;
        key.subkeys.push_back(std::move(sub));
    }
    return true;
}

void SeedLocalMachine(Key& root) {
    uint64_t now = CurrentFileTime();
    root.AddSubkey(u"SOFTWARE", now);
    Key* system = root.AddSubkey(u"SYSTEM", now);
    Key* services = system->AddSubkey(u"CurrentControlSet", now)->AddSubkey(u"Services", now);
    Key* eventLog = services->AddSubkey(u"EventLog", now);
    eventLog->AddSubkey(u"Application", now);
    eventLog->AddSubkey(u"System", now);
}

const char* HiveFileName(Hive hive) {
    switch (hive) {
        case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT.hive";
        case Hive::CurrentUser: return "HKEY_CURRENT_USER.hive";
        case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE.hive";
        case Hive::Users: return "HKEY_USERS.hive";
        case Hive::CurrentConfig: return "HKEY_CURRENT_CONFIG.hive";
    }
    return "unknown.hive";
}

bool ReadWholeFile(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool PreadAll(int fd, char* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = EIO;  // the file is shorter than its fstat said
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool PwriteAll(int fd, const char* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

// Writes a file beside its place and renames it over; the directory is
// synced so that the rename itself survives a crash.
uint32_t ReplaceFile(const std::string& directory, const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ErrorFromErrno(errno, kErrorCantWrite);
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return ErrorFromErrno(saved, kErrorCantWrite);
    }
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ErrorFromErrno(errno, kErrorCantWrite);
    ok = fsync(dir) == 0;
    saved = errno;
    close(dir);
    return ok ? 0 : ErrorFromErrno(saved, kErrorCantWrite);
}

// The store's lock: a flock on Registry/registry.lock, exclusive for one
// writer at a time across every process and thread, shared for readers (each
// holder opens the file itself, so threads of one process exclude each other
// too).
class StoreLock {
public:
    StoreLock(const std::string& directory, int operation) {
        m_fd = open((directory + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = ErrorFromErrno(errno, kErrorCantWrite);
            return;
        }
        while (flock(m_fd, operation) != 0) {
            if (errno == EINTR) continue;
            m_error = ErrorFromErrno(errno, kErrorCantWrite);
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
    ~StoreLock() {
        if (m_fd >= 0) close(m_fd);  // closing the only descriptor releases the flock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    uint32_t Error() const { return m_error; }

private:
    int m_fd = -1;
    uint32_t m_error = 0;
};

void PutPath(std::string& out, const KeyPath& path) {
    PutU32(out, static_cast<uint32_t>(path.size()));
    for (const std::u16string& name : path) PutName(out, name);
}

bool ReadPath(Reader& in, KeyPath& path) {
    uint32_t count;
    if (!in.U32(count) || count > HiveFormat::kMaxDepth || count > in.Left() / 4) return false;
    path.resize(count);
    for (std::u16string& name : path)
        if (!in.Name(name, HiveFormat::kMaxKeyNameUnits) || name.empty()) return false;
    return true;
}

Key* FindKey(Key& root, const KeyPath& path, size_t count) {
    Key* key = &root;
    for (size_t i = 0; i < count && key; ++i) key = key->FindSubkey(path[i]);
    return key;
}

// Applies one change record to the hive. A record that is damaged or does not
// fit the hive as it is gives false; every field is read and every condition
// checked before the hive is touched, so that it then changes nothing.
bool ApplyChange(Reader& in, Key& root) {
    uint32_t code;
    KeyPath path;
    if (!in.U32(code) || !ReadPath(in, path)) return false;
    switch (code) {
        case HiveFormat::kCreateKey:
        case HiveFormat::kDeleteKey: {
            uint64_t time;
            if (path.empty() || !in.U64(time)) return false;
            Key* parent = FindKey(root, path, path.size() - 1);
            if (!parent) return false;
            Key* existing = parent->FindSubkey(path.back());
            if (code == HiveFormat::kCreateKey) {
                if (existing) return false;
                parent->AddSubkey(path.back(), time);
            } else {
                if (!existing || !existing->subkeys.empty()) return false;
                parent->RemoveSubkey(path.back());
                parent->lastWrite = time;
            }
            return true;
        }
        case HiveFormat::kSetValue: {
            std::u16string name;
            uint32_t type, size;
            std::string data;
            uint64_t time;
            if (!in.Name(name, HiveFormat::kMaxValueNameUnits) || !in.U32(type) || !in.U32(size) ||
                !in.Bytes(data, size) || !in.U64(time))
                return false;
            Key* key = FindKey(root, path, path.size());
            if (!key) return false;
            if (Value* value = key->FindValue(name)) {
                value->type = type;
                value->data = std::move(data);
            } else {
                key->values.push_back(Value{std::move(name), type, std::move(data)});
            }
            key->lastWrite = time;
            return true;
        }
        case HiveFormat::kDeleteValue: {
            std::u16string name;
            uint64_t time;
            if (!in.Name(name, HiveFormat::kMaxValueNameUnits) || !in.U64(time)) return false;
            Key* key = FindKey(root, path, path.size());
            if (!key || !key->RemoveValue(name)) return false;
            key->lastWrite = time;
            return true;
        }
        case HiveFormat::kSetDeniedAccess: {
            uint32_t denied;
            if (!in.U32(denied)) return false;
            Key* key = FindKey(root, path, path.size());
            if (!key) return false;
            key->deniedAccess = denied;
            return true;
        }
        default: return false;
    }
}

std::string JournalHeader(uint64_t generation) {
    std::string header(HiveFormat::kJournalMagic, sizeof HiveFormat::kJournalMagic);
    PutU64(header, generation);
    PutU32(header, Crc32(header.data(), header.size()));
    return header;
}

std::string JournalEntry(const std::string& payload) {
    std::string entry;
    PutU32(entry, static_cast<uint32_t>(payload.size()));
    PutU32(entry, Crc32(payload.data(), payload.size()));
    PutU32(entry, Crc32(entry.data(), entry.size()));
    entry += payload;
    return entry;
}

enum class Replay { Done, Damaged };

// Applies the whole entries of journal bytes that begin at an entry, and
// tells in `consumed` where the last of them ends; what follows it is an
// entry a writer did not finish.
Replay ReplayEntries(const char* data, size_t size, Key& root, size_t& consumed) {
    consumed = 0;
    while (size - consumed >= HiveFormat::kEntryHeaderSize) {
        const char* entry = data + consumed;
        Reader header(entry, HiveFormat::kEntryHeaderSize);
        uint32_t length, crc, headerCrc;
        header.U32(length);
        header.U32(crc);
        header.U32(headerCrc);
        if (Crc32(entry, HiveFormat::kEntryHeaderCrcOffset) != headerCrc) return Replay::Damaged;
        if (size - consumed - HiveFormat::kEntryHeaderSize < length) break;
        const char* payload = entry + HiveFormat::kEntryHeaderSize;
        if (Crc32(payload, length) != crc) return Replay::Damaged;
        Reader in(payload, length);
        uint32_t count;
        if (!in.U32(count) || count == 0) return Replay::Damaged;
        for (uint32_t i = 0; i < count; ++i)
            if (!ApplyChange(in, root)) return Replay::Damaged;
        if (in.Left() != 0) return Replay::Damaged;
        consumed += HiveFormat::kEntryHeaderSize + length;
    }
    return Replay::Done;
}

// Where a file stood when this process last looked: a file replaced by a
// rename is another inode; one written in place has another time.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static FileStamp Of(const struct stat& st) {
        FileStamp stamp;
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
        return stamp;
    }
    bool SameFile(const FileStamp& other) const {
        return exists == other.exists && device == other.device && inode == other.inode;
    }
    bool Unchanged(const FileStamp& other) const {
        return SameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Looks at a path; a missing file is a stamp that does not exist.
uint32_t StampOf(const std::string& path, FileStamp& stamp) {
    struct stat st;
    stamp = FileStamp();
    if (stat(path.c_str(), &st) == 0) {
        stamp = FileStamp::Of(st);
        return 0;
    }
    return errno == ENOENT ? 0 : ErrorFromErrno(errno, kErrorCantRead);
}

// A journal stops being compacted into its hive file before it is as large
// as the hive file, and before this.
constexpr uint64_t kJournalFloor = 1 << 20;

// A hive as this process last read it from its files, under the store's lock.
struct HiveState {
    bool loaded = false;  // root is the hive file and journal as the stamps say
    Key root;
    uint64_t generation = 0;  // of the hive file; 0 while there is none
    FileStamp hive;
    FileStamp journal;
    bool journalCurrent = false;  // the journal continues this hive file
    uint64_t journalEnd = 0;      // where its last whole entry ends
};

// Reads the journal's entries from journalEnd on (from its header when
// journalEnd is 0) onto the state's root.
uint32_t ReadJournal(HiveState& state, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno, kErrorCantRead);
    struct stat st;
    std::string bytes;
    bool ok = fstat(fd, &st) == 0;
    uint64_t from = state.journalEnd;
    uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    if (ok && size > from) {
        bytes.resize(size - from);
        ok = PreadAll(fd, bytes.data(), bytes.size(), from);
    }
    int saved = errno;
    close(fd);
    if (!ok) return ErrorFromErrno(saved, kErrorCantRead);
    state.journal = FileStamp::Of(st);
    if (size < from) return kErrorRegistryCorrupt;
    size_t at = 0;
    if (from == 0) {
        // The header is written whole and renamed into place, so a journal
        // shorter than it was cut short by something else.
        if (bytes.size() < HiveFormat::kJournalHeaderSize ||
            std::memcmp(bytes.data(), HiveFormat::kJournalMagic, sizeof HiveFormat::kJournalMagic) != 0)
            return kErrorRegistryCorrupt;
        Reader header(bytes.data() + HiveFormat::kJournalGenerationOffset,
                      HiveFormat::kJournalHeaderSize - HiveFormat::kJournalGenerationOffset);
        uint64_t generation;
        uint32_t crc;
        header.U64(generation);
        header.U32(crc);
        if (crc != Crc32(bytes.data(), HiveFormat::kJournalCrcOffset) || generation > state.generation)
            return kErrorRegistryCorrupt;
        // An older journal's changes are in the hive file already: a writer
        // compacted and died before it could replace the journal.
        state.journalCurrent = generation == state.generation;
        state.journalEnd = state.journalCurrent ? HiveFormat::kJournalHeaderSize : size;
        at = HiveFormat::kJournalHeaderSize;
    }
    if (!state.journalCurrent) return 0;
    size_t consumed = 0;
    if (ReplayEntries(bytes.data() + at, bytes.size() - at, state.root, consumed) != Replay::Done)
        return kErrorRegistryCorrupt;
    state.journalEnd += consumed;
    return 0;
}

// Reads the hive file and the journal again.
uint32_t LoadState(HiveState& state, const std::string& hivePath, const std::string& journalPath,
                   const FileStamp& journalNow) {
    int fd = open(hivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno, kErrorCantRead);
    struct stat st;
    std::string bytes;
    bool ok = fstat(fd, &st) == 0 && ReadWholeFile(fd, bytes);
    int saved = errno;
    close(fd);
    if (!ok) return ErrorFromErrno(saved, kErrorCantRead);
    uint32_t version = 0;
    if (!Parse(bytes, state.root, &state.generation, &version)) return kErrorRegistryCorrupt;
    state.hive = FileStamp::Of(st);
    state.journal = journalNow;
    state.journalCurrent = false;
    state.journalEnd = 0;
    if (version == HiveFormat::kVersionWithoutJournal) {
        // The hive file holds the whole hive. A journal beside it was left
        // for a hive file that the earlier writer has replaced since; the
        // next change compacts, which replaces it.
        state.journalEnd = static_cast<uint64_t>(journalNow.size);
        return 0;
    }
    return journalNow.exists ? ReadJournal(state, journalPath) : 0;
}

// Brings the state up to the files: nothing to do while they are as they
// were, the journal's new entries when only those were added, else the
// whole hive again.
uint32_t Refresh(HiveState& state, const std::string& hivePath, const std::string& journalPath, Hive hive) {
    FileStamp hiveNow, journalNow;
    uint32_t error = StampOf(hivePath, hiveNow);
    if (!error) error = StampOf(journalPath, journalNow);
    if (error) {
        state.loaded = false;
        return error;
    }
    if (!hiveNow.exists) {
        // A hive that has no file yet. A journal without it continues a hive
        // file that is gone.
        state = HiveState();
        if (journalNow.exists) return kErrorRegistryCorrupt;
        if (hive == Hive::LocalMachine) SeedLocalMachine(state.root);
        state.loaded = true;
        return 0;
    }
    if (state.loaded && state.hive.Unchanged(hiveNow) && state.journal.SameFile(journalNow)) {
        // Bytes after the last whole entry: an entry being written or one a
        // writer left unfinished, which the next writer replaces, perhaps
        // by one of the same length within the file time's granularity.
        const bool tail = static_cast<uint64_t>(state.journal.size) != state.journalEnd;
        if (state.journal.Unchanged(journalNow) && !tail) return 0;
        if (journalNow.size > state.journal.size ||
            (tail && static_cast<uint64_t>(journalNow.size) >= state.journalEnd)) {
            if (!state.journalCurrent) {
                state.journal = journalNow;
                return 0;
            }
            error = ReadJournal(state, journalPath);
            if (error) state.loaded = false;
            return error;
        }
    }
    state.loaded = false;
    state.root = Key();
    error = LoadState(state, hivePath, journalPath, journalNow);
    if (error) {
        state.root = Key();
        return error;
    }
    state.loaded = true;
    return 0;
}

// Writes the whole hive as the next generation's hive file, then that
// generation's empty journal. Until the journal is replaced, the old one is
// of an older generation and passed over, so a crash between the two
// renames loses nothing.
uint32_t Compact(HiveState& state, const std::string& directory, const std::string& hivePath,
                 const std::string& journalPath) {
    state.loaded = false;
    const uint64_t generation = state.generation + 1;
    uint32_t error = ReplaceFile(directory, hivePath, Serialize(state.root, generation));
    if (error) return error;
    // The change is kept from here on; a journal not replaced is rewritten
    // by the next writer's compaction.
    if (ReplaceFile(directory, journalPath, JournalHeader(generation)) != 0) return 0;
    if (StampOf(hivePath, state.hive) != 0 || StampOf(journalPath, state.journal) != 0) return 0;
    state.generation = generation;
    state.journalCurrent = true;
    state.journalEnd = HiveFormat::kJournalHeaderSize;
    state.loaded = state.hive.exists && state.journal.exists;
    return 0;
}

// Appends one entry at the end of the journal's whole entries and syncs it.
uint32_t Append(HiveState& state, const std::string& journalPath, const std::string& entry) {
    state.loaded = false;
    int fd = open(journalPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno, kErrorCantWrite);
    const off_t end = static_cast<off_t>(state.journalEnd);
    bool ok = true;
    // An entry that a writer did not finish goes before one follows it.
    if (state.journal.size != end) ok = ftruncate(fd, end) == 0 && fdatasync(fd) == 0;
    ok = ok && PwriteAll(fd, entry.data(), entry.size(), state.journalEnd) && fdatasync(fd) == 0;
    int saved = errno;
    struct stat st;
    if (ok && fstat(fd, &st) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // A failed entry is cut off again, so that no reader takes it for a
        // change. Should that fail too, what is left is an unfinished entry
        // or, written whole, a change that is there although it failed.
        while (ftruncate(fd, end) != 0 && errno == EINTR) {
        }
    }
    close(fd);
    if (!ok) return ErrorFromErrno(saved, kErrorCantWrite);
    state.journal = FileStamp::Of(st);
    state.journalEnd += entry.size();
    state.loaded = true;
    return 0;
}

std::mutex g_statesLock;
// Every hive this process has read, by the path of its hive file; guarded
// by g_statesLock, which is held across each read or change of a hive.
std::map<std::string, HiveState> g_states;

HiveState& StateOf(const std::string& hivePath) {
    // The hives of machines a process no longer uses would stay in memory.
    constexpr size_t kMaxStates = 32;
    if (g_states.size() >= kMaxStates && g_states.count(hivePath) == 0) g_states.clear();
    return g_states[hivePath];
}

}  // namespace

int CompareNames(const std::u16string& a, const std::u16string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool NamesEqual(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

Key* Key::FindSubkey(const std::u16string& wanted) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), wanted,
                               [](const std::unique_ptr<Key>& k, const std::u16string& n) {
                                   return CompareNames(k->name, n) < 0;
                               });
    return it != subkeys.end() && NamesEqual((*it)->name, wanted) ? it->get() : nullptr;
}

Key* Key::AddSubkey(const std::u16string& newName, uint64_t now) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), newName,
                               [](const std::unique_ptr<Key>& k, const std::u16string& n) {
                                   return CompareNames(k->name, n) < 0;
                               });
    auto sub = std::make_unique<Key>();
    sub->name = newName;
    sub->lastWrite = now;
    Key* added = sub.get();
    subkeys.insert(it, std::move(sub));
    lastWrite = now;
    return added;
}

bool Key::RemoveSubkey(const std::u16string& wanted) {
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
        if (NamesEqual((*it)->name, wanted)) {
            subkeys.erase(it);
            return true;
        }
    }
    return false;
}

Value* Key::FindValue(const std::u16string& wanted) {
    for (Value& v : values)
        if (NamesEqual(v.name, wanted)) return &v;
    return nullptr;
}

const Value* Key::FindValue(const std::u16string& wanted) const {
    for (const Value& v : values)
        if (NamesEqual(v.name, wanted)) return &v;
    return nullptr;
}

bool Key::RemoveValue(const std::u16string& wanted) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (NamesEqual(it->name, wanted)) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

uint64_t CurrentFileTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1601-01-01 to 1970-01-01 is 11,644,473,600 seconds.
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

std::string StoreDirectory(const std::string& machineRoot) { return machineRoot + "/Registry"; }

std::string HivePath(const std::string& machineRoot, Hive hive) {
    return StoreDirectory(machineRoot) + "/" + HiveFileName(hive);
}

std::string JournalPath(const std::string& machineRoot, Hive hive) { return HivePath(machineRoot, hive) + ".journal"; }

std::string Serialize(const Key& root, uint64_t generation) {
    std::string body;
    PutKey(body, root);
    PutU64(body, generation);
    std::string out(HiveFormat::kMagic, sizeof HiveFormat::kMagic);
    PutU32(out, HiveFormat::kVersion);
    PutU32(out, Crc32(body.data(), body.size()));
    PutU64(out, body.size());
    out += body;
    return out;
}

bool Parse(const std::string& bytes, Key& root, uint64_t* generation, uint32_t* version) {
    if (bytes.size() < HiveFormat::kHeaderSize ||
        std::memcmp(bytes.data() + HiveFormat::kMagicOffset, HiveFormat::kMagic, sizeof HiveFormat::kMagic) != 0)
        return false;
    Reader header(bytes.data() + HiveFormat::kVersionOffset, HiveFormat::kHeaderSize - HiveFormat::kVersionOffset);
    uint32_t fileVersion, crc;
    uint64_t length;
    if (!header.U32(fileVersion) || !header.U32(crc) || !header.U64(length)) return false;
    if ((fileVersion != HiveFormat::kVersion && fileVersion != HiveFormat::kVersionWithoutJournal) ||
        length != bytes.size() - HiveFormat::kHeaderSize)
        return false;
    const char* body = bytes.data() + HiveFormat::kHeaderSize;
    if (Crc32(body, length) != crc) return false;
    Reader in(body, length);
    Key parsed;
    uint64_t parsedGeneration = 0;
    if (!ParseKey(in, parsed, 0, true) ||
        (fileVersion == HiveFormat::kVersion && !in.U64(parsedGeneration)) || in.Left() != 0)
        return false;
    root = std::move(parsed);
    if (generation) *generation = parsedGeneration;
    if (version) *version = fileVersion;
    return true;
}

const Key* HiveEdit::Find(const KeyPath& path) const { return FindKey(m_root, path, path.size()); }

bool HiveEdit::Apply(const std::string& change) {
    Reader in(change.data(), change.size());
    if (!ApplyChange(in, m_root)) return false;
    m_changes += change;
    ++m_count;
    return true;
}

const Key* HiveEdit::CreateKey(const KeyPath& path, uint64_t now) {
    std::string change;
    PutU32(change, HiveFormat::kCreateKey);
    PutPath(change, path);
    PutU64(change, now);
    return Apply(change) ? Find(path) : nullptr;
}

bool HiveEdit::DeleteKey(const KeyPath& path, uint64_t now) {
    std::string change;
    PutU32(change, HiveFormat::kDeleteKey);
    PutPath(change, path);
    PutU64(change, now);
    return Apply(change);
}

bool HiveEdit::SetValue(const KeyPath& path, const std::u16string& name, uint32_t type, const std::string& data,
                        uint64_t now) {
    std::string change;
    PutU32(change, HiveFormat::kSetValue);
    PutPath(change, path);
    PutName(change, name);
    PutU32(change, type);
    PutU32(change, static_cast<uint32_t>(data.size()));
    change += data;
    PutU64(change, now);
    return Apply(change);
}

bool HiveEdit::DeleteValue(const KeyPath& path, const std::u16string& name, uint64_t now) {
    std::string change;
    PutU32(change, HiveFormat::kDeleteValue);
    PutPath(change, path);
    PutName(change, name);
    PutU64(change, now);
    return Apply(change);
}

bool HiveEdit::SetDeniedAccess(const KeyPath& path, uint32_t denied) {
    std::string change;
    PutU32(change, HiveFormat::kSetDeniedAccess);
    PutPath(change, path);
    PutU32(change, denied);
    return Apply(change);
}

std::string HiveEdit::Payload() const {
    std::string payload;
    PutU32(payload, m_count);
    return payload + m_changes;
}

uint32_t ReadHive(const std::string& machineRoot, Hive hive, const Reading& read) {
    std::string directory = StoreDirectory(machineRoot);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return ErrorFromErrno(errno, kErrorCantRead);
        Key root;  // a machine whose registry was never written
        if (hive == Hive::LocalMachine) SeedLocalMachine(root);
        return read(root);
    }
    std::lock_guard<std::mutex> hold(g_statesLock);
    StoreLock lock(directory, LOCK_SH);
    if (lock.Error()) return lock.Error();
    const std::string hivePath = HivePath(machineRoot, hive);
    HiveState& state = StateOf(hivePath);
    uint32_t error = Refresh(state, hivePath, JournalPath(machineRoot, hive), hive);
    return error ? error : read(state.root);
}

uint32_t ModifyHive(const std::string& machineRoot, Hive hive, const Change& change) {
    std::string directory = StoreDirectory(machineRoot);
    if (!Machine::MakeDirectories(directory, 0700)) return ErrorFromErrno(errno, kErrorCantWrite);
    std::lock_guard<std::mutex> hold(g_statesLock);
    StoreLock lock(directory, LOCK_EX);
    if (lock.Error()) return lock.Error();
    const std::string hivePath = HivePath(machineRoot, hive);
    const std::string journalPath = JournalPath(machineRoot, hive);
    HiveState& state = StateOf(hivePath);
    uint32_t error = Refresh(state, hivePath, journalPath, hive);
    if (error) return error;
    HiveEdit edit(state.root);
    error = change(edit);
    if (!edit.Changed()) return error;
    if (error) {
        state.loaded = false;  // the edits are in memory only: read the files again
        return error;
    }
    const std::string payload = edit.Payload();
    if (!state.hive.exists || !state.journalCurrent ||
        payload.size() > UINT32_MAX - HiveFormat::kEntryHeaderSize ||
        state.journalEnd + HiveFormat::kEntryHeaderSize + payload.size() >
            std::max<uint64_t>(kJournalFloor, static_cast<uint64_t>(state.hive.size)))
        return Compact(state, directory, hivePath, journalPath);
    return Append(state, journalPath, JournalEntry(payload));
}

uint32_t ErrorFromErrno(int err, uint32_t otherwise) {
    switch (err) {
        case ENOENT: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EROFS: return kErrorWriteProtect;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        default: return otherwise;
    }
}

}  // namespace Registry
}  // namespace Platform
