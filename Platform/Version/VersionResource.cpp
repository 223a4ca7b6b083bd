/*
 * Reads the version record out of an ELF64 file without loading it. ReadFileVersion joins three
 * steps: LocateRecord searches the section table and yields offset, size and byte order,
 * ReadRecord copies the bytes, and DecodeRecord checks them and fills a FileVersion. The steps
 * share no open file; only the RecordLocation passes between them, and each of the first two opens
 * the path anew. Ranges taken from the file are compared with its size before they are read, so a
 * damaged file ends in a status. The error argument is set only along with SystemError.
 * ModuleFileName finds the path of a loaded module.
 */
#include "VersionResource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VersionRecord.h"

namespace Platform {
namespace Version {

namespace {

// Owns one descriptor and closes it on every way out of a function. A negative value is allowed
// and ignored, so the result of a failed open can be wrapped too. Copying is off, since two owners
// would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A record section larger than this is not one that the build wrote; its
// readers need not allocate for it.
constexpr uint64_t kMaxRecordSection = 1u << 16;

// Short is kept apart from Error because a file that ends early leaves no errno to report.
enum class ReadResult { Ok, Short, Error };

// Reads exactly n bytes at offset. Short when the file ends first (it
// changed under us, since every range is checked against its size).
ReadResult ReadAt(int fd, uint64_t offset, void* buffer, size_t n, int& error) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
        // A read may return less than asked: after 100 of 4096 bytes, the next one asks for 3996
        // at offset + 100. pread takes its own offset, so calls do not depend on a file position.
        ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            // A signal arrived before any byte was read; nothing is lost and the same read is
            // tried again.
            if (errno == EINTR) continue;
            error = errno;
            return ReadResult::Error;
        }
        // Zero means end of file. Without this return the loop would never end.
        if (got == 0) return ReadResult::Short;
        done += static_cast<size_t>(got);
    }
    return ReadResult::Ok;
}

// Turns the outcome of a read into a status for the caller: a file that is too short counts as
// damaged, and only a failed system call as SystemError.
Status FromRead(ReadResult result) {
    switch (result) {
        case ReadResult::Ok: return Status::Ok;
        case ReadResult::Short: return Status::Damaged;
        case ReadResult::Error: break;
    }
    return Status::SystemError;
}

// Fields of the file's byte order.
class Decoder {
public:
    // Keeps the pointer and no length, so the data must outlive the decoder and the caller must
    // know that each field lies inside it.
    Decoder(const uint8_t* data, bool bigEndian) : m_data(data), m_big(bigEndian) {}
    // Takes the most significant byte first in both orders. The bytes 34 12 of a little-endian
    // file are read as 12, then 34, and give 0x1234. Working by single bytes, it depends neither
    // on the machine's own order nor on alignment.
    uint64_t Unsigned(size_t offset, size_t width) const {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            uint8_t byte = m_big ? m_data[offset + i] : m_data[offset + width - 1 - i];
            value = (value << 8) | byte;
        }
        return value;
    }
    uint16_t U16(size_t offset) const { return static_cast<uint16_t>(Unsigned(offset, 2)); }
    uint32_t U32(size_t offset) const { return static_cast<uint32_t>(Unsigned(offset, 4)); }
    uint64_t U64(size_t offset) const { return Unsigned(offset, 8); }

private:
    const uint8_t* m_data;
    bool m_big;
};

// The part of an Elf64_Shdr that the search uses, already in the machine's byte order.
struct SectionHeader {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
};

// The raw bytes must hold a whole Elf64_Shdr; the widths read here are those of its fields.
SectionHeader DecodeSection(const uint8_t* raw, bool bigEndian) {
    Decoder d(raw, bigEndian);
    SectionHeader s;
    s.name = d.U32(offsetof(Elf64_Shdr, sh_name));
    s.type = d.U32(offsetof(Elf64_Shdr, sh_type));
    s.flags = d.U64(offsetof(Elf64_Shdr, sh_flags));
    s.offset = d.U64(offsetof(Elf64_Shdr, sh_offset));
    s.size = d.U64(offsetof(Elf64_Shdr, sh_size));
    s.link = d.U32(offsetof(Elf64_Shdr, sh_link));
    return s;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes,
// without overflow.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize) {
    // Subtracting keeps the sum from wrapping. With a file of 100 bytes, offset 10 and size 2^64 -
    // 5, the sum would wrap to 5 and seem to fit; here the size is compared with 90 and refused.
    return offset <= fileSize && size <= fileSize - offset;
}

// May fail after the open has succeeded and then leaves fd open, so the caller has to take
// ownership of fd before it looks at the status. fileSize is set only on Ok.
Status OpenRegular(const std::string& path, int& fd, uint64_t& fileSize, int& error) {
    // Non-blocking, so that a FIFO given by mistake cannot hang the caller.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return Status::SystemError;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errno;
        return Status::SystemError;
    }
    // Opening a directory for reading succeeds, so it is caught here. No call has failed at this
    // point, hence the error number set by hand.
    if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
        return Status::SystemError;
    }
    // For devices and pipes st_size says nothing about the data, and the range checks rest on it.
    if (!S_ISREG(st.st_mode)) return Status::NotElf;
    fileSize = static_cast<uint64_t>(st.st_size);
    return Status::Ok;
}

// The section table, read a block of entries at a time.
class SectionTable {
public:
    // The caller chooses a count whose entries all lie in the file, and an entry size of at least
    // one Elf64_Shdr.
    SectionTable(int fd, uint64_t offset, uint64_t entrySize, uint64_t count, bool bigEndian)
        : m_fd(fd), m_offset(offset), m_entrySize(entrySize), m_count(count), m_big(bigEndian) {}

    // Serves an entry from the loaded block, or loads the block that starts at index. With 100
    // entries, Get(0) loads 0 to 63 and Get(64) loads the remaining 36, so a walk in order needs
    // two reads.
    Status Get(uint64_t index, SectionHeader& header, int& error) {
        if (index >= m_count) return Status::Damaged;
        if (index < m_first || index >= m_first + m_loaded) {
            uint64_t n = std::min<uint64_t>(kBlockEntries, m_count - index);
            // The entry size comes from a 16-bit field, so a block stays below 64 * 65536 bytes,
            // or 4 MB.
            m_block.resize(static_cast<size_t>(n * m_entrySize));
            Status status =
                FromRead(ReadAt(m_fd, m_offset + index * m_entrySize, m_block.data(), m_block.size(), error));
            if (status != Status::Ok) {
                // The buffer may be partly overwritten by now. Forgetting the block stops a later
                // call from taking those bytes for the old entries.
                m_loaded = 0;
                return status;
            }
            m_first = index;
            m_loaded = n;
        }
        // The step is the entry size given by the file, which may be larger than the structure
        // decoded from it.
        header = DecodeSection(m_block.data() + (index - m_first) * m_entrySize, m_big);
        return Status::Ok;
    }

private:
    static constexpr uint64_t kBlockEntries = 64;
    int m_fd;
    uint64_t m_offset;
    uint64_t m_entrySize;
    uint64_t m_count;
    bool m_big;
    std::vector<uint8_t> m_block;
    uint64_t m_first = 0;
    uint64_t m_loaded = 0;
};

}  // namespace

// The texts are string literals, so the caller does not free them. The last return covers a value
// outside the enumeration.
const char* StatusText(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::SystemError: return "system error";
        case Status::NotElf: return "not an ELF64 file";
        case Status::Damaged: return "damaged ELF64 file";
        case Status::NoRecord: return "no version record";
        case Status::BadRecord: return "damaged version record";
        case Status::ShortRecord: return "version record without version";
        case Status::NoModule: return "no module at the address";
    }
    return "unknown";
}

// Finds the first section with the record's name. The output is filled only on Ok. NotElf is
// returned until the file has shown itself to be ELF64; after that, contradictions in it count as
// Damaged, and a sound file without the section as NoRecord.
Status LocateRecord(const std::string& path, RecordLocation& where, int& error) {
    int rawFd = -1;
    uint64_t fileSize = 0;
    Status status = OpenRegular(path, rawFd, fileSize, error);
    // Wrapped before the status is tested, because OpenRegular can fail with the file open.
    FileDescriptor fd(rawFd);
    if (status != Status::Ok) return status;

    uint8_t ehdr[sizeof(Elf64_Ehdr)];
    if (fileSize < SELFMAG) return Status::NotElf;
    // A file may be shorter than the header, and then the rest of ehdr stays unset. The tests on
    // headBytes below keep those bytes from being used.
    size_t headBytes = static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof ehdr));
    status = FromRead(ReadAt(fd.get(), 0, ehdr, headBytes, error));
    if (status != Status::Ok) return status;
    if (memcmp(ehdr, ELFMAG, SELFMAG) != 0) return Status::NotElf;
    // The first test covers a file of just four bytes, which has the magic but no class byte.
    // 32-bit files end here as well.
    if (headBytes <= EI_CLASS || ehdr[EI_CLASS] != ELFCLASS64) return Status::NotElf;
    if (headBytes < sizeof ehdr) return Status::Damaged;
    if (ehdr[EI_DATA] != ELFDATA2LSB && ehdr[EI_DATA] != ELFDATA2MSB) return Status::Damaged;
    if (ehdr[EI_VERSION] != EV_CURRENT) return Status::Damaged;
    const bool big = ehdr[EI_DATA] == ELFDATA2MSB;
    Decoder header(ehdr, big);
    const uint64_t tableOffset = header.U64(offsetof(Elf64_Ehdr, e_shoff));
    const uint64_t entrySize = header.U16(offsetof(Elf64_Ehdr, e_shentsize));
    uint64_t count = header.U16(offsetof(Elf64_Ehdr, e_shnum));
    uint64_t namesIndex = header.U16(offsetof(Elf64_Ehdr, e_shstrndx));

    if (tableOffset == 0) return Status::NoRecord;  // no section table at all
    // A smaller entry would make DecodeSection read beyond it; a larger one is accepted.
    if (entrySize < sizeof(Elf64_Shdr)) return Status::Damaged;
    // One entry must fit, so that the division below gives at least 1 and entry 0 can be read.
    if (!InFile(tableOffset, entrySize, fileSize)) return Status::Damaged;

    // Section 0 holds the real count and names index when they do not fit
    // the file header's 16-bit fields.
    SectionHeader first;
    // The true count may be known only after entry 0 has been read, so the table is first bounded
    // by the number of entries that fit in the file.
    SectionTable table(fd.get(), tableOffset, entrySize, (fileSize - tableOffset) / entrySize, big);
    status = table.Get(0, first, error);
    if (status != Status::Ok) return status;
    if (count == 0) count = first.size;
    if (namesIndex == SHN_XINDEX) namesIndex = first.link;
    if (count == 0 || namesIndex == SHN_UNDEF) return Status::NoRecord;
    // A count from section 0 has 64 bits, and multiplying it by the entry size could overflow, so
    // the division is used instead.
    if (count > (fileSize - tableOffset) / entrySize) return Status::Damaged;
    if (namesIndex >= count) return Status::Damaged;

    SectionHeader names;
    status = table.Get(namesIndex, names, error);
    if (status != Status::Ok) return status;
    // The test for size 0 has to come before the read of the last byte, where size - 1 would wrap.
    if (names.type != SHT_STRTAB || names.size == 0 || !InFile(names.offset, names.size, fileSize))
        return Status::Damaged;
    // A string table ends with a NUL, so every name in it is terminated.
    uint8_t last = 0;
    status = FromRead(ReadAt(fd.get(), names.offset + names.size - 1, &last, 1, error));
    if (status != Status::Ok) return status;
    if (last != 0) return Status::Damaged;

    static const char kName[] = VANTREL_VERSION_SECTION;
    char name[sizeof kName];
    // Entry 0 is reserved in every ELF section table and names no section.
    for (uint64_t i = 1; i < count; ++i) {
        SectionHeader section;
        status = table.Get(i, section, error);
        if (status != Status::Ok) return status;
        if (section.name >= names.size) return Status::Damaged;
        // The size of kName includes its NUL, 17 bytes in all. Comparing the NUL too makes the
        // match exact: a name that only begins like ours differs in the last byte.
        if (names.size - section.name < sizeof kName) continue;  // too short to be ours
        status = FromRead(ReadAt(fd.get(), names.offset + section.name, name, sizeof name, error));
        if (status != Status::Ok) return status;
        if (memcmp(name, kName, sizeof kName) != 0) continue;
        // A NOBITS section has no bytes in the file, and a compressed one does not hold the record
        // in plain form.
        if (section.type == SHT_NOBITS || (section.flags & SHF_COMPRESSED) != 0) return Status::Damaged;
        if (!InFile(section.offset, section.size, fileSize)) return Status::Damaged;
        // The size goes on to ReadFileVersion, which allocates that much. 65536 bytes are still
        // accepted.
        if (section.size > kMaxRecordSection) return Status::BadRecord;
        where.offset = section.offset;
        where.size = section.size;
        where.bigEndian = big;
        return Status::Ok;
    }
    return Status::NoRecord;
}

// Copies the smaller of size and where.size and does not report how much that was; the caller has
// to work it out from the two. The file may have changed since it was searched, so the range is
// checked again against its present size.
Status ReadRecord(const std::string& path, const RecordLocation& where, void* buffer, size_t size, int& error) {
    int rawFd = -1;
    uint64_t fileSize = 0;
    Status status = OpenRegular(path, rawFd, fileSize, error);
    FileDescriptor fd(rawFd);
    if (status != Status::Ok) return status;
    uint64_t n = std::min<uint64_t>(size, where.size);
    if (!InFile(where.offset, n, fileSize)) return Status::Damaged;
    return FromRead(ReadAt(fd.get(), where.offset, buffer, static_cast<size_t>(n), error));
}

// Makes all its checks before the first assignment to version, so a failure leaves the caller's
// object as it was.
Status DecodeRecord(const void* data, size_t size, bool bigEndian, FileVersion& version) {
    using Record = VantrelVersionRecord;
    const auto* bytes = static_cast<const uint8_t*>(data);
    constexpr size_t kHeadSize = offsetof(Record, recordSize) + sizeof(uint32_t);
    // The magic and the record size take 8 + 4 = 12 bytes; nothing is read from shorter data.
    if (!bytes || size < kHeadSize) return Status::BadRecord;
    if (memcmp(bytes + offsetof(Record, magic), VANTREL_VERSION_MAGIC, VANTREL_VERSION_MAGIC_SIZE) != 0)
        return Status::BadRecord;
    Decoder d(bytes, bigEndian);
    const uint32_t recordSize = d.U32(offsetof(Record, recordSize));
    // The record may be shorter than the data around it, but not longer, since the checks below
    // trust recordSize as the limit for reading.
    if (recordSize > size) return Status::BadRecord;
    if (recordSize < VANTREL_VERSION_MIN_RECORD_SIZE) return Status::ShortRecord;

    // Texts: present only in a record long enough to hold them, and then
    // terminated inside their field.
    std::string texts[2];
    const size_t textOffsets[2] = {offsetof(Record, productName), offsetof(Record, fileDescription)};
    for (int i = 0; i < 2; ++i) {
        // A shorter record simply leaves the text empty. One of 88 bytes holds the product name,
        // 24 + 64 = 88, but not the description, which needs 88 + 64 = 152.
        if (recordSize < textOffsets[i] + VANTREL_VERSION_TEXT_SIZE) break;
        const char* field = reinterpret_cast<const char*>(bytes + textOffsets[i]);
        // The search stays inside the field, so a text without a NUL is refused instead of running
        // on into the bytes that follow.
        const void* end = memchr(field, 0, VANTREL_VERSION_TEXT_SIZE);
        if (!end) return Status::BadRecord;
        texts[i].assign(field, static_cast<const char*>(end));
    }

    version.major = bytes[offsetof(Record, major)];
    version.minor = bytes[offsetof(Record, minor)];
    version.build1 = d.U16(offsetof(Record, build1));
    version.build2 = d.U16(offsetof(Record, build2));
    version.build3 = d.U16(offsetof(Record, build3));
    version.productName = std::move(texts[0]);
    version.fileDescription = std::move(texts[1]);
    return Status::Ok;
}

// The byte order found in the first step is handed to the last, because the bytes of the record do
// not state it themselves.
Status ReadFileVersion(const std::string& path, FileVersion& version, int& error) {
    RecordLocation where;
    Status status = LocateRecord(path, where, error);
    if (status != Status::Ok) return status;
    // LocateRecord has limited the size to 64 KB. An empty section gives an empty buffer, which
    // DecodeRecord refuses as BadRecord.
    std::vector<uint8_t> bytes(static_cast<size_t>(where.size));
    status = ReadRecord(path, where, bytes.data(), bytes.size(), error);
    if (status != Status::Ok) return status;
    return DecodeRecord(bytes.data(), bytes.size(), where.bigEndian, version);
}

// Any address inside a loaded module will do, such as that of one of its functions. A null pointer
// asks for the running program.
Status ModuleFileName(const void* module, std::string& path, int& error) {
    if (module) {
        Dl_info info;
        struct link_map* map = nullptr;
        if (dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return Status::NoModule;
        // The program itself has an empty name in the link map.
        if (map && map->l_name && map->l_name[0]) {
            path = map->l_name;
            return Status::Ok;
        }
    }
    // Reached for a null pointer and for an address in the program itself, whose path comes from
    // the kernel's link.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            error = errno;
            return Status::SystemError;
        }
        // readlink adds no NUL and cuts a long path without an error, so a full buffer may hold
        // only part of it. A path of 256 bytes is therefore read again with 512.
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            return Status::Ok;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace Version
}  // namespace Platform
