#include "Des.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CodePage.h"
#include "CrString.h"
#include "CvException.h"
#include "FileDescriptor.h"
#include "Logger.h"
#include "Machine.h"
#include "StringUtil.h"
#include "TextCut.h"
#include "Win32Error.h"

namespace {

// ------------------------------------------------------------ the standard's
// tables, with bit positions numbered from 1 at the most significant bit.

constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t kPermutationP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// Row (outer bits of the 6-bit input) by column (inner four bits).
constexpr uint8_t kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Permuted choice 1: the 56 key bits that form C (first 28) and D.
constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

// Permuted choice 2: the 48 subkey bits taken from C and D.
constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left rotation of C and D before each round, counted from the start.
constexpr uint8_t kCumulativeShifts[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Output bit j (from 1) is input bit table[j - 1]; both are numbered from the
// most significant end of their widths.
constexpr uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    for (int j = 0; j < outBits; ++j) out = (out << 1) | ((in >> (inBits - table[j])) & 1);
    return out;
}

// A 64-bit permutation as eight byte-indexed tables: the permutation of a
// block is the OR of the entries for its eight bytes.
using ByteTables = std::array<std::array<uint64_t, 256>, 8>;

constexpr ByteTables MakeByteTables(const uint8_t* table) {
    ByteTables tables{};
    for (int position = 0; position < 8; ++position) {
        for (int value = 0; value < 256; ++value) {
            uint64_t in = static_cast<uint64_t>(value) << (56 - 8 * position);
            tables[position][value] = Permute(in, 64, table, 64);
        }
    }
    return tables;
}

constexpr std::array<uint8_t, 64> InverseOf(const uint8_t* table) {
    std::array<uint8_t, 64> inverse{};
    for (int j = 0; j < 64; ++j) inverse[table[j] - 1] = static_cast<uint8_t>(j + 1);
    return inverse;
}

constexpr std::array<uint8_t, 64> kFinalPermutation = InverseOf(kInitialPermutation);

// S-box i followed by P, for every 6-bit input: the round function is the OR
// of the eight entries picked by the groups of the expanded, keyed half.
using SpTables = std::array<std::array<DWORD, 64>, 8>;

constexpr SpTables MakeSpTables() {
    SpTables tables{};
    for (int box = 0; box < 8; ++box) {
        for (int in = 0; in < 64; ++in) {
            int row = ((in >> 4) & 2) | (in & 1);
            int column = (in >> 1) & 0xF;
            uint64_t placed = static_cast<uint64_t>(kSBoxes[box][row][column]) << (28 - 4 * box);
            tables[box][in] = static_cast<DWORD>(Permute(placed, 32, kPermutationP, 32));
        }
    }
    return tables;
}

constexpr ByteTables kInitialTables = MakeByteTables(kInitialPermutation);
constexpr ByteTables kFinalTables = MakeByteTables(kFinalPermutation.data());
constexpr SpTables kSpTables = MakeSpTables();

uint64_t ApplyByteTables(const ByteTables& tables, const unsigned char* bytes) {
    uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out |= tables[i][bytes[i]];
    return out;
}

DWORD RotateLeft(DWORD value, unsigned count) {
    count &= 31;
    return count ? (value << count) | (value >> (32 - count)) : value;
}

uint64_t RoundUpToBlocks(uint64_t length) { return (length + 7) / 8 * 8; }

// Zero-filled scratch space for plain text, wiped when it goes.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size) : m_data(std::make_unique<unsigned char[]>(size ? size : 1)), m_size(size) {}
    ~SecretBuffer() { explicit_bzero(m_data.get(), m_size); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    unsigned char* get() { return m_data.get(); }

private:
    std::unique_ptr<unsigned char[]> m_data;
    size_t m_size;
};

// ---------------------------------------------------------------- key file

constexpr const char* kKeyFileSetting = "VANTREL_KEY_FILE";
constexpr off_t kKeyFileMaxSize = 4096;

[[noreturn]] void RefuseKeyFile(DWORD code, const std::string& text) {
    CvError("%s", text.c_str());
    throw Win32::Exception(code, Win32::Exception::RawMessage{}, text.c_str());
}

[[noreturn]] void RefuseKeyFileSystemError(const std::string& path, const char* action, DWORD code) {
    std::string text;
    StrFormat(text, "The following error occurred while attempting to %s the DES key file '%s': %s (error #%lu)",
              action, path.c_str(), GetErrorString(code).c_str(), code);
    RefuseKeyFile(code, text);
}

[[noreturn]] void RefuseDamagedKeyFile(const std::string& path, const char* reason) {
    std::string text;
    StrFormat(text, "The DES key file '%s' is damaged: %s.", path.c_str(), reason);
    RefuseKeyFile(ERROR_INVALID_DATA, text);
}

// Reads the 16 hexadecimal digits of one key into the key's memory order.
bool ParseKey(const std::string& digits, ULONGLONG* key) {
    if (digits.size() != 16) return false;
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        int high = HexDigitValue(digits[2 * i]);
        int low = HexDigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>((high << 4) | low);
    }
    std::memcpy(key, bytes, 8);
    explicit_bzero(bytes, sizeof bytes);
    return true;
}


}  // namespace

// ------------------------------------------------------------------- CDes

CDes::CDes() { std::memset(m_schedule, 0, sizeof m_schedule); }

CDes::~CDes() { explicit_bzero(m_schedule, sizeof m_schedule); }

void CDes::DESkey(const DWORD* key, int encrypt) {
    CV_ASSERT(key != nullptr);
    deskey(reinterpret_cast<const unsigned char*>(key), encrypt ? 0 : 1);
}

void CDes::DES(DWORD* data, int blocks) {
    if (blocks <= 0) return;
    CV_ASSERT(data != nullptr);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
    for (int i = 0; i < blocks; ++i) des(bytes + 8 * static_cast<size_t>(i));
}

void CDes::deskey(const unsigned char* key, int decrypt) {
    uint64_t keyBits = 0;
    for (int i = 0; i < 8; ++i) keyBits = (keyBits << 8) | key[i];
    uint64_t cd = Permute(keyBits, 64, kPermutedChoice1, 56);
    DWORD c = static_cast<DWORD>(cd >> 28) & 0x0FFFFFFF;
    DWORD d = static_cast<DWORD>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        unsigned shift = kCumulativeShifts[round];
        DWORD cr = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFF;
        DWORD dr = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFF;
        uint64_t subkey = Permute((static_cast<uint64_t>(cr) << 28) | dr, 56, kPermutedChoice2, 48);
        DWORD words[2] = {0, 0};
        for (int group = 0; group < 8; ++group) {
            DWORD bits = static_cast<DWORD>(subkey >> (42 - 6 * group)) & 0x3F;
            words[group / 4] |= bits << (24 - 8 * (group % 4));
        }
        // Deciphering runs the same subkeys in reverse round order.
        int slot = decrypt ? 15 - round : round;
        m_schedule[2 * slot] = words[0];
        m_schedule[2 * slot + 1] = words[1];
    }
    explicit_bzero(&keyBits, sizeof keyBits);
    explicit_bzero(&cd, sizeof cd);
}

void CDes::des(unsigned char* block) {
    uint64_t permuted = ApplyByteTables(kInitialTables, block);
    DWORD left = static_cast<DWORD>(permuted >> 32);
    DWORD right = static_cast<DWORD>(permuted);
    for (int round = 0; round < 16; ++round) {
        const DWORD* subkey = m_schedule + 2 * round;
        DWORD f = 0;
        for (int group = 0; group < 8; ++group) {
            // Expansion: group g is bits 4g to 4g+5 of the half (bit 0 is
            // bit 32), brought to the top by a rotation.
            DWORD expanded = (RotateLeft(right, 4 * group + 31) >> 26) & 0x3F;
            DWORD key = (subkey[group / 4] >> (24 - 8 * (group % 4))) & 0x3F;
            f |= kSpTables[group][expanded ^ key];
        }
        DWORD next = left ^ f;
        left = right;
        right = next;
    }
    // The halves are not exchanged after the last round.
    uint64_t preoutput = (static_cast<uint64_t>(right) << 32) | left;
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(preoutput >> (56 - 8 * i));
    uint64_t out = ApplyByteTables(kFinalTables, bytes);
    for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(out >> (56 - 8 * i));
    explicit_bzero(bytes, sizeof bytes);
}

// ------------------------------------------------------------ free functions

unsigned int DesEncrypt(unsigned char* out, unsigned int outSize, const unsigned char* in, unsigned int inLength,
                        const DWORD* key) {
    uint64_t cb = RoundUpToBlocks(inLength);
    if (outSize < cb) CvAssertFailed("cbBuffer >= cb", __FILE__, __LINE__);
    if (cb == 0) return 0;
    CV_ASSERT(out != nullptr && in != nullptr);
    std::memmove(out, in, inLength);
    std::memset(out + inLength, 0, cb - inLength);
    CDes cipher;
    cipher.DESkey(key, 1);
    cipher.DES(reinterpret_cast<DWORD*>(out), static_cast<int>(cb / 8));
    return static_cast<unsigned int>(cb);
}

unsigned int DesDecrypt(unsigned char* out, unsigned int outSize, const unsigned char* in, unsigned int inLength,
                        const DWORD* key) {
    if (inLength % 8 != 0) CvAssertFailed("cbEncData % 8 == 0", __FILE__, __LINE__);
    if (outSize < inLength) CvAssertFailed("cbBuffer >= cqwEncData * 8", __FILE__, __LINE__);
    if (inLength == 0) return 0;
    CV_ASSERT(out != nullptr && in != nullptr);
    std::memmove(out, in, inLength);
    CDes cipher;
    cipher.DESkey(key, 0);
    cipher.DES(reinterpret_cast<DWORD*>(out), static_cast<int>(inLength / 8));
    return inLength;
}

std::string DesEncrypt(const std::string& plain, const ULONGLONG* key) {
    CV_ASSERT(plain.size() <= static_cast<size_t>(INT_MAX) - 7);
    int cb = static_cast<int>(RoundUpToBlocks(plain.size()));
    if (cb == 0) return std::string();
    CrBuffer buffer(cb);
    unsigned char* p = buffer.Ptr();
    DesEncrypt(p, static_cast<unsigned>(cb), reinterpret_cast<const unsigned char*>(plain.data()),
               static_cast<unsigned>(plain.size()), reinterpret_cast<const DWORD*>(key));
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(cb));
}

std::string DesDecrypt(const std::string& cipher, const ULONGLONG* key) {
    CV_ASSERT(cipher.size() <= static_cast<size_t>(INT_MAX));
    unsigned cb = static_cast<unsigned>(cipher.size());
    if (cb % 8 != 0) CvAssertFailed("cbEncData % 8 == 0", __FILE__, __LINE__);
    if (cb == 0) return std::string();
    CrBuffer buffer(static_cast<int>(cb));
    unsigned char* p = buffer.Ptr();
    DesDecrypt(p, cb, reinterpret_cast<const unsigned char*>(cipher.data()), cb, reinterpret_cast<const DWORD*>(key));
    std::string plain(reinterpret_cast<const char*>(p), cb);
    explicit_bzero(p, cb);
    StrTrimEnd(plain, '\0');
    return plain;
}

unsigned int OraEncrypt(char* buffer, unsigned int bufferSize) {
    CV_ASSERT(buffer != nullptr);
    unsigned length = StrLength(buffer, bufferSize);
    uint64_t cb = RoundUpToBlocks(length);
    if (bufferSize < cb) CvAssertFailed("cbBuffer >= cb", __FILE__, __LINE__);
    if (cb == 0) return 0;
    DesKeys keys = LoadInstallationDesKeys();
    // The padding is enciphered in a buffer of our own, so nothing past the
    // text is read, and what follows its NUL in the caller's buffer does not
    // reach the cipher.
    SecretBuffer work(cb);
    std::memcpy(work.get(), buffer, length);
    unsigned enciphered = DesEncrypt(work.get(), static_cast<unsigned>(cb), work.get(), length,
                                     reinterpret_cast<const DWORD*>(&keys.login));
    std::memcpy(buffer, work.get(), enciphered);
    return enciphered;
}

unsigned int OraDecrypt(const char* data, unsigned int length, char* first, char* rest, unsigned int restSize) {
    CV_ASSERT(first != nullptr);
    CV_ASSERT(length <= UINT_MAX - 7);
    uint64_t cb = RoundUpToBlocks(length);
    if (cb == 0) {
        std::memset(first, 0, kOraFirstSize);
        if (rest && restSize) std::memset(rest, 0, restSize);
        return 0;
    }
    CV_ASSERT(data != nullptr);
    DesKeys keys = LoadInstallationDesKeys();
    SecretBuffer work(cb);
    std::memcpy(work.get(), data, length);
    CDes cipher;
    cipher.DESkey(reinterpret_cast<const DWORD*>(&keys.login), 0);
    cipher.DES(reinterpret_cast<DWORD*>(work.get()), static_cast<int>(cb / 8));

    const unsigned char* text = work.get();
    unsigned textLength = StrLength(reinterpret_cast<const char*>(text), static_cast<unsigned>(cb));
    unsigned restLength = textLength > kOraFirstSize ? textLength - kOraFirstSize : 0;
    if (restLength > restSize) CvAssertFailed("cbRest >= cchRest", __FILE__, __LINE__);
    CV_ASSERT(restSize == 0 || rest != nullptr);

    unsigned firstLength = AnsiCharacterPrefix(text, textLength, kOraFirstSize);
    std::memcpy(first, text, firstLength);
    std::memset(first + firstLength, 0, kOraFirstSize - firstLength);
    if (restSize) {
        std::memcpy(rest, text + kOraFirstSize, restLength);
        std::memset(rest + restLength, 0, restSize - restLength);
    }
    return static_cast<unsigned int>(cb);
}

// --------------------------------------------------------------- key file

DesKeys::~DesKeys() {
    explicit_bzero(&login, sizeof login);
    explicit_bzero(&password, sizeof password);
}

std::string DesKeyFilePath() {
    const char* setting = std::getenv(kKeyFileSetting);
    if (setting && *setting) return setting;
    return Platform::Machine::LocalRoot() + "/Vantrel/keys";
}

DesKeys ReadDesKeyFile(const std::string& path) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) RefuseKeyFileSystemError(path, "open", Win32ErrorFromErrno(errno));
    struct stat st;
    if (fstat(file.get(), &st) != 0) RefuseKeyFileSystemError(path, "read", Win32ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode)) {
        std::string text;
        StrFormat(text, "The DES key file '%s' is not a regular file.", path.c_str());
        RefuseKeyFile(ERROR_INVALID_DATA, text);
    }
    // Checked on the open file, so the mode seen is the mode of the file read.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        std::string text;
        StrFormat(text,
                  "The DES key file '%s' is open to other users (mode %04o); it is used only when its owner alone "
                  "can read and write it (chmod 600).",
                  path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        RefuseKeyFile(ERROR_ACCESS_DENIED, text);
    }
    if (st.st_size > kKeyFileMaxSize) RefuseDamagedKeyFile(path, "it is larger than 4096 bytes");

    char raw[kKeyFileMaxSize + 1];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(file.get(), raw + used, sizeof raw - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            RefuseKeyFileSystemError(path, "read", Win32ErrorFromErrno(errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > static_cast<size_t>(kKeyFileMaxSize)) {
            explicit_bzero(raw, sizeof raw);
            RefuseDamagedKeyFile(path, "it is larger than 4096 bytes");
        }
    }
    std::string content(raw, used);
    explicit_bzero(raw, sizeof raw);

    DesKeys keys;
    bool haveLogin = false, havePassword = false;
    const char* failure = nullptr;
    unsigned failedLine = 0;
    size_t start = 0;
    for (unsigned lineNumber = 1; start < content.size() && !failure; ++lineNumber) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        size_t last = line.find_last_not_of(" \t\r");
        line.erase(last == std::string::npos ? 0 : last + 1);
        if (line.empty() || line[0] == '#') continue;
        bool isLogin = line.compare(0, 6, "login=") == 0;
        bool isPassword = line.compare(0, 9, "password=") == 0;
        if (!isLogin && !isPassword) {
            failure = "a line is not \"login=\" or \"password=\" followed by 16 hexadecimal digits";
        } else if (isLogin ? haveLogin : havePassword) {
            failure = isLogin ? "it holds the login key twice" : "it holds the password key twice";
        } else {
            std::string digits = line.substr(isLogin ? 6 : 9);
            if (!ParseKey(digits, isLogin ? &keys.login : &keys.password))
                failure = "a line is not \"login=\" or \"password=\" followed by 16 hexadecimal digits";
            explicit_bzero(digits.data(), digits.size());
            (isLogin ? haveLogin : havePassword) = true;
        }
        if (failure) failedLine = lineNumber;
        explicit_bzero(line.data(), line.size());
    }
    explicit_bzero(content.data(), content.size());
    if (failure) {
        std::string reason;
        StrFormat(reason, "%s (line %u)", failure, failedLine);
        RefuseDamagedKeyFile(path, reason.c_str());
    }
    if (!haveLogin) RefuseDamagedKeyFile(path, "it holds no login key");
    if (!havePassword) RefuseDamagedKeyFile(path, "it holds no password key");
    return keys;
}

DesKeys LoadInstallationDesKeys() { return ReadDesKeyFile(DesKeyFilePath()); }

void CreateDesKeyFile(const std::string& path) {
    auto fail = [&path](int err) {
        std::string what = "create the DES key file '" + path + "'";
        Win32::HandleError("CreateDesKeyFile", Win32ErrorFromErrno(err), what.c_str());
    };
    size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!Platform::Machine::MakeDirectories(directory, 0700)) fail(errno);

    unsigned char bytes[16];
    for (size_t got = 0; got < sizeof bytes;) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        got += static_cast<size_t>(n);
    }
    std::string hex = ConvertBytesToHex(bytes, sizeof bytes);
    explicit_bzero(bytes, sizeof bytes);
    std::string content = "# DES keys of this installation: login key, then password key.\nlogin=" +
                          hex.substr(0, 16) + "\npassword=" + hex.substr(16, 16) + "\n";
    explicit_bzero(hex.data(), hex.size());

    // Written under a temporary name (mkstemp makes it 0600) and linked to
    // its name only when complete; link() never replaces an existing file.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        int err = errno;
        explicit_bzero(content.data(), content.size());
        fail(err);
    }
    int err = 0;
    if (fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) err = errno;
    for (size_t written = 0; !err && written < content.size();) {
        ssize_t n = write(file.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) written += static_cast<size_t>(n);
    }
    explicit_bzero(content.data(), content.size());
    if (!err && fsync(file.get()) != 0) err = errno;
    if (close(file.release()) != 0 && !err) err = errno;
    if (!err && link(temporary.c_str(), path.c_str()) != 0) err = errno;
    unlink(temporary.c_str());
    if (err) fail(err);
    FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
}
