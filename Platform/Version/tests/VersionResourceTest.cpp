/*
 * Checks the version reader against small ELF64 images assembled in memory and against real
 * programs. MakeRecord lays out a record, BuildElf wraps it in a four-section file, a test may
 * then damage the bytes, and WriteFile stores them in a TempDir for LocateRecord or
 * ReadFileVersion to read back. ElfImage keeps the offset of each part it must alter later, so a
 * damage changes one field and leaves the rest sound. The last tests use this test program, the
 * versioninfo tool run through a shell, and a loaded shared library instead of built images.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "VersionRecord.h"
#include "VersionResource.h"

using namespace Platform::Version;

namespace {

const std::string kVersionInfo = std::string(VANTREL_BIN_DIR) + "/versioninfo";

// Owns one fresh directory for the length of a test and removes it with its contents at the end of
// the scope, also when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable, terminated
        // buffer, and the pattern holds the real path afterwards. On failure m_path stays empty
        // and the destructor removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-version-XXXXXX").string();
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing out of a
        // destructor.
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // An empty name gives the directory itself with a trailing slash, which one test uses as a
    // path that opens but is no file.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Tests write one path again and again with images of different lengths; trunc keeps the tail
    // of a longer earlier image from surviving behind a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the low width bytes of value in the chosen byte order, whatever the host's order is. Byte
// i counts from the least significant: 900 is 0x0384, so width 2 gives 84 03 little-endian and 03
// 84 big-endian. The range must already exist, since at() throws beyond the end; width is at most
// 8, the size of value.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width, bool big) {
    for (size_t i = 0; i < width; ++i) {
        size_t at = big ? offset + width - 1 - i : offset + i;
        bytes.at(at) = static_cast<uint8_t>(value >> (8 * i));
    }
}

struct RecordFields {
    uint8_t major, minor;
    uint16_t build1, build2, build3;
    std::string product, description;
};

// Builds the record at the offsets of the real struct, so a change of its layout carries over to
// the tests. The buffer starts as zeros, which terminates both texts as long as each is shorter
// than its field; the copies do not check that. Only the numbers wider than a byte depend on the
// byte order.
std::vector<uint8_t> MakeRecord(const RecordFields& f, bool big) {
    using R = VantrelVersionRecord;
    std::vector<uint8_t> r(sizeof(R), 0);
    memcpy(r.data() + offsetof(R, magic), VANTREL_VERSION_MAGIC, VANTREL_VERSION_MAGIC_SIZE);
    Put(r, offsetof(R, recordSize), sizeof(R), 4, big);
    r[offsetof(R, major)] = f.major;
    r[offsetof(R, minor)] = f.minor;
    Put(r, offsetof(R, build1), f.build1, 2, big);
    Put(r, offsetof(R, build2), f.build2, 2, big);
    Put(r, offsetof(R, build3), f.build3, 2, big);
    memcpy(r.data() + offsetof(R, productName), f.product.data(), f.product.size());
    memcpy(r.data() + offsetof(R, fileDescription), f.description.data(), f.description.size());
    return r;
}

// A small ELF64 file: header, the sections' contents, the section names,
// then the section table (null section, .text, the record, .shstrtab).
struct ElfImage {
    std::vector<uint8_t> bytes;
    // Byte order used by the three setters; it has to be set before the first of them is called.
    bool big = false;
    size_t tableOffset = 0;
    size_t recordOffset = 0;
    size_t namesOffset = 0;
    size_t namesSize = 0;
    static constexpr unsigned kRecordIndex = 2;
    static constexpr unsigned kNamesIndex = 3;
    static constexpr unsigned kCount = 4;

    // The ELF header lies at offset 0, so a field's offset in Elf64_Ehdr is also its offset in the
    // file.
    void SetHeader(size_t field, uint64_t value, size_t width) { Put(bytes, field, value, width, big); }
    void SetSection(unsigned index, size_t field, uint64_t value, size_t width) {
        // Valid only once tableOffset is set and the table has been appended. Section 2, for
        // example, starts 2 * 64 = 128 bytes into the table.
        Put(bytes, tableOffset + index * sizeof(Elf64_Shdr) + field, value, width, big);
    }
    void SetRecord(size_t field, uint64_t value, size_t width) { Put(bytes, recordOffset + field, value, width, big); }
};

const RecordFields kFields = {7, 8, 900, 1000, 65535, "Vantrel", "Collection agent"};

// Appends the parts in file order and notes each offset as it goes. The default record is
// little-endian whatever big says, so a big-endian image needs a big-endian record passed along
// with it.
ElfImage BuildElf(bool big = false, const std::vector<uint8_t>& record = MakeRecord(kFields, false)) {
    ElfImage image;
    image.big = big;
    std::vector<uint8_t>& b = image.bytes;
    b.assign(sizeof(Elf64_Ehdr), 0);
    memcpy(b.data(), ELFMAG, SELFMAG);
    b[EI_CLASS] = ELFCLASS64;
    b[EI_DATA] = big ? ELFDATA2MSB : ELFDATA2LSB;
    b[EI_VERSION] = EV_CURRENT;
    image.SetHeader(offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2);
    image.SetHeader(offsetof(Elf64_Ehdr, e_machine), EM_X86_64, 2);
    image.SetHeader(offsetof(Elf64_Ehdr, e_version), EV_CURRENT, 4);
    image.SetHeader(offsetof(Elf64_Ehdr, e_ehsize), sizeof(Elf64_Ehdr), 2);

    const size_t textOffset = b.size();
    const std::vector<uint8_t> text = {0xc3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    b.insert(b.end(), text.begin(), text.end());
    image.recordOffset = b.size();
    b.insert(b.end(), record.begin(), record.end());
    // The lengths are given because the literals hold zero bytes, at which a plain conversion
    // would stop. The first 7 bytes are a zero, ".text" and its terminator, so .text is named at
    // offset 1 and the record section at offset 7.
    const std::string names = std::string("\0.text\0", 7) + VANTREL_VERSION_SECTION + std::string("\0.shstrtab\0", 11);
    image.namesOffset = b.size();
    image.namesSize = names.size();
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 8) b.push_back(0);
    // The padding above brings the table to a multiple of 8, the alignment of its 8-byte fields.
    // The table is the last part of the file, which the truncation test relies on.
    image.tableOffset = b.size();
    b.resize(b.size() + ElfImage::kCount * sizeof(Elf64_Shdr), 0);

    // These fields wait until now because the table's place is known only after everything before
    // it has been appended.
    image.SetHeader(offsetof(Elf64_Ehdr, e_shoff), image.tableOffset, 8);
    image.SetHeader(offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Shdr), 2);
    image.SetHeader(offsetof(Elf64_Ehdr, e_shnum), ElfImage::kCount, 2);
    image.SetHeader(offsetof(Elf64_Ehdr, e_shstrndx), ElfImage::kNamesIndex, 2);

    struct Row {
        unsigned index;
        uint32_t name, type;
        uint64_t flags, offset, size;
    };
    const Row rows[] = {
        {1, 1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, textOffset, text.size()},
        {ElfImage::kRecordIndex, 7, SHT_PROGBITS, SHF_ALLOC, image.recordOffset, record.size()},
        {ElfImage::kNamesIndex, static_cast<uint32_t>(7 + strlen(VANTREL_VERSION_SECTION) + 1), SHT_STRTAB, 0,
         image.namesOffset, names.size()},
    };
    // Section 0 gets no row and stays all zeros, as ELF requires of the null section; some damage
    // cases later put extended counts into it.
    for (const Row& row : rows) {
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_name), row.name, 4);
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_type), row.type, 4);
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_flags), row.flags, 8);
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_offset), row.offset, 8);
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_size), row.size, 8);
        image.SetSection(row.index, offsetof(Elf64_Shdr, sh_addralign), 1, 8);
    }
    return image;
}

// to_string takes the one-byte parts as int, so a major of 7 becomes the digit 7 and not a control
// character.
std::string VersionText(const FileVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build1) + "." +
           std::to_string(v.build2) + "." + std::to_string(v.build3);
}

// Runs the command through the shell and returns its standard output; standard error is not
// captured. The pipe is read to its end before pclose, which waits for the command. exitCode is -1
// if the pipe could not be opened or the command did not exit normally, for example when a signal
// ended it.
std::string RunCommand(const std::string& command, int& exitCode) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        exitCode = -1;
        return output;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

}  // namespace

TEST(VersionResourceTest, ReadsRecordInEitherByteOrder) {
    TempDir dir;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // Header, section table and record share one byte order here. The value 65535 fills build3
        // completely, and 900 and 1000 would read differently with their bytes swapped.
        ElfImage image = BuildElf(big, MakeRecord(kFields, big));
        WriteFile(dir / "image", image.bytes);

        RecordLocation where;
        int error = 0;
        ASSERT_EQ(LocateRecord(dir / "image", where, error), Status::Ok);
        EXPECT_EQ(where.offset, image.recordOffset);
        EXPECT_EQ(where.size, sizeof(VantrelVersionRecord));
        EXPECT_EQ(where.bigEndian, big);

        FileVersion v;
        ASSERT_EQ(ReadFileVersion(dir / "image", v, error), Status::Ok);
        EXPECT_EQ(VersionText(v), "7.8.900.1000.65535");
        EXPECT_EQ(v.productName, "Vantrel");
        EXPECT_EQ(v.fileDescription, "Collection agent");
    }
}

// Each case damages the sound image in one way.
TEST(VersionResourceTest, DamagedFilesAreStatusesNotFaults) {
    using R = VantrelVersionRecord;
    const unsigned rec = ElfImage::kRecordIndex;
    const unsigned names = ElfImage::kNamesIndex;
    // A std::function lets each row hold its own lambda, whether or not it captures a section
    // index.
    struct Case {
        const char* name;
        std::function<void(ElfImage&)> damage;
        Status expected;
    };
    // Where a cut falls decides the status: four bytes show no class yet and give NotElf, while 40
    // bytes show an ELF64 class but not the whole 64-byte header and give Damaged. The values near
    // 2^64 aim at sums that overflow: a table offset of 2^64 - 9 plus 256 bytes of table wraps to
    // 247, which would seem to lie inside the file.
    const Case cases[] = {
        {"sound image", [](ElfImage&) {}, Status::Ok},
        {"empty file", [](ElfImage& i) { i.bytes.clear(); }, Status::NotElf},
        {"three bytes", [](ElfImage& i) { i.bytes.resize(3); }, Status::NotElf},
        {"magic only", [](ElfImage& i) { i.bytes.resize(SELFMAG); }, Status::NotElf},
        {"header cut at 40 bytes", [](ElfImage& i) { i.bytes.resize(40); }, Status::Damaged},
        {"not ELF", [](ElfImage& i) { i.bytes[1] = 'X'; }, Status::NotElf},
        {"32-bit class", [](ElfImage& i) { i.bytes[EI_CLASS] = ELFCLASS32; }, Status::NotElf},
        {"unknown byte order", [](ElfImage& i) { i.bytes[EI_DATA] = 7; }, Status::Damaged},
        {"unknown ELF version", [](ElfImage& i) { i.bytes[EI_VERSION] = 9; }, Status::Damaged},
        {"no section table", [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shoff), 0, 8); }, Status::NoRecord},
        {"no section names", [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shstrndx), SHN_UNDEF, 2); },
         Status::NoRecord},
        {"section table beyond the end",
         [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shoff), i.bytes.size() + 64, 8); }, Status::Damaged},
        {"section table offset near 2^64",
         [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shoff), ~uint64_t(0) - 8, 8); }, Status::Damaged},
        {"section table cut short", [](ElfImage& i) { i.bytes.resize(i.bytes.size() - 10); }, Status::Damaged},
        {"section entry size too small", [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shentsize), 40, 2); },
         Status::Damaged},
        {"more sections than the file holds",
         [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shnum), 0xfff0, 2); }, Status::Damaged},
        {"names index out of range", [](ElfImage& i) { i.SetHeader(offsetof(Elf64_Ehdr, e_shstrndx), 9, 2); },
         Status::Damaged},
        {"names section is not a string table",
         [=](ElfImage& i) { i.SetSection(names, offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS, 4); }, Status::Damaged},
        {"names beyond the end",
         [=](ElfImage& i) { i.SetSection(names, offsetof(Elf64_Shdr, sh_offset), i.bytes.size() - 2, 8); },
         Status::Damaged},
        {"names size wraps around",
         [=](ElfImage& i) { i.SetSection(names, offsetof(Elf64_Shdr, sh_size), ~uint64_t(0) - 4, 8); },
         Status::Damaged},
        {"names not terminated", [](ElfImage& i) { i.bytes[i.namesOffset + i.namesSize - 1] = 'x'; },
         Status::Damaged},
        {"section name beyond the names",
         [=](ElfImage& i) { i.SetSection(1, offsetof(Elf64_Shdr, sh_name), 5000, 4); }, Status::Damaged},
        {"record section renamed",
         [](ElfImage& i) { i.bytes[i.namesOffset + 7 + 3] = 'X'; }, Status::NoRecord},
        {"record section without file bytes",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4); }, Status::Damaged},
        {"record section compressed",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_flags), SHF_ALLOC | SHF_COMPRESSED, 8); },
         Status::Damaged},
        {"record section beyond the end",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_offset), i.bytes.size() - 100, 8); },
         Status::Damaged},
        {"record section size wraps around",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_size), ~uint64_t(0), 8); }, Status::Damaged},
        {"record section empty", [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_size), 0, 8); },
         Status::BadRecord},
        {"record section shorter than the record head",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_size), 11, 8); }, Status::BadRecord},
        {"record section cut inside the record",
         [=](ElfImage& i) { i.SetSection(rec, offsetof(Elf64_Shdr, sh_size), 100, 8); }, Status::BadRecord},
        {"record magic wrong", [](ElfImage& i) { i.bytes[i.recordOffset + 7] = 'X'; }, Status::BadRecord},
        {"record size beyond its section",
         [](ElfImage& i) { i.SetRecord(offsetof(R, recordSize), sizeof(R) + 1, 4); }, Status::BadRecord},
        {"record too short for the five parts",
         [](ElfImage& i) { i.SetRecord(offsetof(R, recordSize), VANTREL_VERSION_MIN_RECORD_SIZE - 1, 4); },
         Status::ShortRecord},
        {"product name not terminated",
         [](ElfImage& i) { memset(&i.bytes[i.recordOffset + offsetof(R, productName)], 'p', 64); }, Status::BadRecord},
        {"description not terminated",
         [](ElfImage& i) { memset(&i.bytes[i.recordOffset + offsetof(R, fileDescription)], 'd', 64); },
         Status::BadRecord},
        {"record section larger than any record",
         [=](ElfImage& i) {
             // The file grows first, because the new section offset is counted back from the new
             // end. The 70000 zero bytes then lie wholly inside the file, so the section itself
             // fits and only its content can be refused.
             i.bytes.resize(i.bytes.size() + 70000, 0);
             i.SetSection(rec, offsetof(Elf64_Shdr, sh_size), 70000, 8);
             i.SetSection(rec, offsetof(Elf64_Shdr, sh_offset), i.bytes.size() - 70000, 8);
         },
         Status::BadRecord},
        // Sound forms that a reader of only the 16-bit header fields would miss.
        {"section count in section 0",
         [](ElfImage& i) {
             // ELF keeps a section count too large for e_shnum in sh_size of section 0 and marks
             // this with e_shnum 0. The form is sound for a count of 4 as well.
             i.SetHeader(offsetof(Elf64_Ehdr, e_shnum), 0, 2);
             i.SetSection(0, offsetof(Elf64_Shdr, sh_size), ElfImage::kCount, 8);
         },
         Status::Ok},
        {"names index in section 0",
         [=](ElfImage& i) {
             // SHN_XINDEX in e_shstrndx sends the reader to sh_link of section 0 for the real
             // index, here 3.
             i.SetHeader(offsetof(Elf64_Ehdr, e_shstrndx), SHN_XINDEX, 2);
             i.SetSection(0, offsetof(Elf64_Shdr, sh_link), names, 4);
         },
         Status::Ok},
        {"huge section count in section 0",
         [](ElfImage& i) {
             // The count is 2^63 - 1. Multiplied by 64 bytes per entry it wraps to 2^64 - 64, and
             // adding the table offset wraps again to a place inside the file, so a bounds check
             // on wrapped arithmetic would pass.
             i.SetHeader(offsetof(Elf64_Ehdr, e_shnum), 0, 2);
             i.SetSection(0, offsetof(Elf64_Shdr, sh_size), ~uint64_t(0) / 2, 8);
         },
         Status::Damaged},
        {"shorter record without texts",
         [](ElfImage& i) { i.SetRecord(offsetof(R, recordSize), offsetof(R, productName), 4); }, Status::Ok},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a newly built image, so damages never add up.
        ElfImage image = BuildElf();
        c.damage(image);
        WriteFile(dir / "image", image.bytes);
        FileVersion v;
        int error = 0;
        EXPECT_EQ(ReadFileVersion(dir / "image", v, error), c.expected);
        if (c.expected == Status::Ok) {
            EXPECT_EQ(VersionText(v), "7.8.900.1000.65535");
        }
    }
}

TEST(VersionResourceTest, EveryTruncationAndByteFlipIsHandled) {
    TempDir dir;
    const ElfImage sound = BuildElf();
    // Each length from 0 to one byte short of the whole is tried. Since the section table ends the
    // file, even the longest cut loses part of its last entry, so none may read as Ok.
    for (size_t length = 0; length < sound.bytes.size(); ++length) {
        std::vector<uint8_t> cut(sound.bytes.begin(), sound.bytes.begin() + static_cast<long>(length));
        WriteFile(dir / "cut", cut);
        FileVersion v;
        int error = 0;
        EXPECT_NE(ReadFileVersion(dir / "cut", v, error), Status::Ok) << "length " << length;
    }
    // A flip outside the record section that still reads must give the
    // record unchanged: the reader found the same bytes.
    const size_t recordEnd = sound.recordOffset + sizeof(VantrelVersionRecord);
    for (size_t at = 0; at < sound.bytes.size(); ++at) {
        // The masks flip the lowest bit, the highest bit and all bits of the byte.
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
            std::vector<uint8_t> flipped = sound.bytes;
            flipped[at] ^= mask;
            WriteFile(dir / "flip", flipped);
            FileVersion v;
            int error = 0;
            Status status = ReadFileVersion(dir / "flip", v, error);
            // A flip inside the record can give another sound record, such as major 7 turning into
            // 6, so there the call only has to return. Other statuses are accepted for a flip
            // anywhere.
            if (status == Status::Ok && (at < sound.recordOffset || at >= recordEnd)) {
                EXPECT_EQ(VersionText(v), "7.8.900.1000.65535") << "byte " << at << " mask " << int(mask);
                EXPECT_EQ(v.fileDescription, "Collection agent") << "byte " << at << " mask " << int(mask);
            }
        }
    }
}

TEST(VersionResourceTest, FilesThatAreNotProgramsAreStatuses) {
    TempDir dir;
    WriteFile(dir / "text", {'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        std::string path;
        Status expected;
        int error;
    };
    // A directory and a missing file are failures of the system with an errno value. /dev/null
    // opens without error but is not a regular file, so it counts as NotElf.
    const Case cases[] = {
        {dir / "missing", Status::SystemError, ENOENT},
        {dir / "missing-dir/file", Status::SystemError, ENOENT},
        {dir / "", Status::SystemError, EISDIR},
        {dir / "text", Status::NotElf, 0},
        {"/dev/null", Status::NotElf, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileVersion v;
        int error = 0;
        EXPECT_EQ(ReadFileVersion(c.path, v, error), c.expected);
        // The errno value has a meaning only with SystemError, so it is not compared for the other
        // statuses.
        if (c.expected == Status::SystemError) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(VersionResourceTest, BuiltProgramsCarryTheirRecord) {
    FileVersion self;
    int error = 0;
    // The link leads to the running binary, so the test reads the record that the build put into
    // itself.
    ASSERT_EQ(ReadFileVersion("/proc/self/exe", self, error), Status::Ok);
    EXPECT_EQ(VersionText(self), TEST_PROGRAM_VERSION);
    EXPECT_EQ(self.productName, TEST_PRODUCT_NAME);
    EXPECT_EQ(self.fileDescription, TEST_PROGRAM_DESCRIPTION);

    // The tool carries the project's version, which it also knows from its
    // build; it reads this test program as this test does.
    int exitCode = 0;
    // With --embedded the tool prints a constant compiled into it and reads no file. Comparing
    // that with the record read from its binary shows that both came from the same version; the
    // added newline matches the tool's output.
    std::string embedded = RunCommand(kVersionInfo + " --embedded", exitCode);
    ASSERT_EQ(exitCode, 0);
    FileVersion tool;
    ASSERT_EQ(ReadFileVersion(kVersionInfo, tool, error), Status::Ok);
    EXPECT_EQ(VersionText(tool) + "\n", embedded);
    EXPECT_EQ(tool.fileDescription, "versioninfo");
    EXPECT_EQ(tool.productName, TEST_PRODUCT_NAME);

    // The link is resolved here because /proc/self/exe, opened by the tool, would name the tool
    // and not this test.
    std::string selfPath = std::filesystem::read_symlink("/proc/self/exe").string();
    // The single quotes keep the shell from splitting a path that contains spaces.
    std::string line = RunCommand(kVersionInfo + " '" + selfPath + "'", exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(line, selfPath + "\t" TEST_PROGRAM_VERSION "\t" TEST_PRODUCT_NAME "\t" TEST_PROGRAM_DESCRIPTION "\n");
}

TEST(VersionResourceTest, ModuleFileNames) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string path;
    int error = 0;
    ASSERT_EQ(ModuleFileName(nullptr, path, error), Status::Ok);
    EXPECT_EQ(path, self);

    // Clearing the path keeps the result of the previous call from satisfying the next check.
    path.clear();
    // A function of this program stands for an address inside a module that is not its base.
    ASSERT_EQ(ModuleFileName(reinterpret_cast<const void*>(&VersionText), path, error), Status::Ok);
    EXPECT_EQ(path, self);

    // A shared library is named by its own file, which carries no record.
    path.clear();
    ASSERT_EQ(ModuleFileName(reinterpret_cast<const void*>(&strlen), path, error), Status::Ok);
    EXPECT_NE(path, self);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    FileVersion v;
    EXPECT_EQ(ReadFileVersion(path, v, error), Status::NoRecord);

    // The stack belongs to no loaded module, so a valid address there still finds none.
    int onStack = 0;
    EXPECT_EQ(ModuleFileName(&onStack, path, error), Status::NoModule);
}
