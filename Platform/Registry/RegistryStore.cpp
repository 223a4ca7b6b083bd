#include "RegistryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

uint32_t LoadFromFile(const std::string& path, Hive hive, Key& root) {
    root = Key();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            if (hive == Hive::LocalMachine) SeedLocalMachine(root);
            return 0;
        }
        return ErrorFromErrno(errno, kErrorCantRead);
    }
    std::string bytes;
    bool ok = ReadWholeFile(fd, bytes);
    int saved = errno;
    close(fd);
    if (!ok) return ErrorFromErrno(saved, kErrorCantRead);
    if (!Parse(bytes, root)) {
        root = Key();
        return kErrorRegistryCorrupt;
    }
    return 0;
}

// Writes the hive beside its file and renames it over; the directory is
// synced so that the rename itself survives a crash.
uint32_t WriteHiveFile(const std::string& directory, const std::string& path, const Key& root) {
    std::string bytes = Serialize(root);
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

// The store's lock: an exclusive flock on Registry/registry.lock, held by
// one writer at a time across every process and thread (each holder opens
// the file itself, so threads of one process exclude each other too).
class StoreLock {
public:
    explicit StoreLock(const std::string& directory) {
        m_fd = open((directory + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = ErrorFromErrno(errno, kErrorCantWrite);
            return;
        }
        while (flock(m_fd, LOCK_EX) != 0) {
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

std::string Serialize(const Key& root) {
    std::string body;
    PutKey(body, root);
    std::string out(HiveFormat::kMagic, sizeof HiveFormat::kMagic);
    PutU32(out, HiveFormat::kVersion);
    PutU32(out, Crc32(body.data(), body.size()));
    PutU64(out, body.size());
    out += body;
    return out;
}

bool Parse(const std::string& bytes, Key& root) {
    if (bytes.size() < HiveFormat::kHeaderSize ||
        std::memcmp(bytes.data() + HiveFormat::kMagicOffset, HiveFormat::kMagic, sizeof HiveFormat::kMagic) != 0)
        return false;
    Reader header(bytes.data() + HiveFormat::kVersionOffset, HiveFormat::kHeaderSize - HiveFormat::kVersionOffset);
    uint32_t version, crc;
    uint64_t length;
    if (!header.U32(version) || !header.U32(crc) || !header.U64(length)) return false;
    if (version != HiveFormat::kVersion || length != bytes.size() - HiveFormat::kHeaderSize) return false;
    const char* body = bytes.data() + HiveFormat::kHeaderSize;
    if (Crc32(body, length) != crc) return false;
    Reader in(body, length);
    Key parsed;
    if (!ParseKey(in, parsed, 0, true) || in.Left() != 0) return false;
    root = std::move(parsed);
    return true;
}

uint32_t LoadHive(const std::string& machineRoot, Hive hive, Key& root) {
    return LoadFromFile(HivePath(machineRoot, hive), hive, root);
}

uint32_t ModifyHive(const std::string& machineRoot, Hive hive, const Change& change) {
    std::string directory = StoreDirectory(machineRoot);
    if (!Machine::MakeDirectories(directory, 0700)) return ErrorFromErrno(errno, kErrorCantWrite);
    StoreLock lock(directory);
    if (lock.Error()) return lock.Error();
    std::string path = HivePath(machineRoot, hive);
    Key root;
    uint32_t error = LoadFromFile(path, hive, root);
    if (error) return error;
    bool changed = false;
    error = change(root, changed);
    if (error || !changed) return error;
    return WriteHiveFile(directory, path, root);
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
