// The Data Encryption Standard (FIPS PUB 46) in electronic-codebook mode,
// and the enciphered form in which the system stores logins and passwords.
//
// Keys are 8 bytes in memory order: byte 0 holds key bits 1 to 8 with bit 1
// in its most significant position; the last bit of every byte (parity) is
// ignored. Blocks are 8 bytes in the same order: bytes 0 to 3 are the left
// half with byte 0 most significant. Every block is enciphered on its own,
// with no chaining and no initialisation vector.
//
// Stored credential: the bytes of the narrow text followed by zero bytes up
// to a multiple of 8, enciphered block by block; nothing else (no header, no
// hexadecimal). Deciphered, the text runs up to its first zero byte.
//
// Wrong sizes are programming errors: they fail through CvAssertFailed
// (CvAssertException) before anything is written.
#pragma once

#include <string>

#include "CvTypes.h"

class CDes {
public:
    CDes();
    ~CDes();  // wipes the key schedule
    CDes(const CDes&) = delete;
    CDes& operator=(const CDes&) = delete;

    // Builds the key schedule from the 8 key bytes at `key`: for enciphering
    // when encrypt is nonzero, for deciphering when it is 0.
    void DESkey(const DWORD* key, int encrypt);
    // Enciphers or deciphers, by the loaded schedule, `blocks` consecutive
    // 8-byte blocks in place; nothing when blocks <= 0.
    void DES(DWORD* data, int blocks);

private:
    void deskey(const unsigned char* key, int decrypt);
    void des(unsigned char* block);

    // Round n uses words 2n and 2n+1: the eight 6-bit groups of its 48-bit
    // subkey, one to a byte, group 0 in the high byte of word 2n.
    DWORD m_schedule[32];
};
static_assert(sizeof(CDes) == 128, "sixteen pairs of 32-bit subkey words");

// Copies inLength bytes of `in` to `out` (they may overlap), fills zero
// bytes up to the next multiple of 8 and enciphers that many bytes. Returns
// the enciphered length; outSize must be at least that.
unsigned int DesEncrypt(unsigned char* out, unsigned int outSize, const unsigned char* in, unsigned int inLength,
                        const DWORD* key);
// Copies inLength bytes (a multiple of 8) of `in` to `out` (they may overlap)
// and deciphers them in place; the padding zeros stay. Returns inLength.
unsigned int DesDecrypt(unsigned char* out, unsigned int outSize, const unsigned char* in, unsigned int inLength,
                        const DWORD* key);
// The text padded with NULs to a multiple of 8 and enciphered: 8 bytes for a
// text of 1 to 8 bytes, 16 for 9 to 16, nothing for an empty text. The
// result may hold NULs.
std::string DesEncrypt(const std::string& plain, const ULONGLONG* key);
// Deciphers the whole value (a multiple of 8 bytes) and removes every
// trailing NUL.
std::string DesDecrypt(const std::string& cipher, const ULONGLONG* key);

// Enciphers the text in `buffer` in place under the installation's login
// key. The text runs to its first NUL or to the end of the buffer; it is
// padded with zero bytes to a multiple of 8, and bufferSize must hold that
// padded length. Returns the enciphered length (0 for an empty text).
// Throws Win32::Exception when the key file cannot be used; the buffer is
// then unchanged.
unsigned int OraEncrypt(char* buffer, unsigned int bufferSize);

// Size of the `first` area of OraDecrypt.
constexpr unsigned int kOraFirstSize = 26;

// Deciphers `length` bytes of `data` (zero-padded to a multiple of 8 in a
// buffer of its own; `data` itself is not changed) under the login key.
// The first kOraFirstSize bytes of the deciphered text go to `first`, cut on
// a character boundary of the ANSI code page and padded with NULs (not
// terminated when the text fills it); the bytes of the text from position
// kOraFirstSize to its first NUL go to `rest`, whose remaining bytes up to
// restSize are set to NUL. A text shorter than kOraFirstSize leaves `rest`
// all NULs. Returns length rounded up to a multiple of 8. Throws
// Win32::Exception when the key file cannot be used.
unsigned int OraDecrypt(const char* data, unsigned int length, char* first, char* rest, unsigned int restSize);

// The installation's two DES keys, shared by every program of an
// installation. Each key's 8 bytes lie in memory order in its 64-bit word,
// so &keys.login is the key argument of the functions above.
struct DesKeys {
    DesKeys() = default;
    DesKeys(const DesKeys&) = default;
    DesKeys& operator=(const DesKeys&) = default;
    ~DesKeys();  // wipes the keys

    ULONGLONG login = 0;     // enciphers logins (registry value Data2)
    ULONGLONG password = 0;  // enciphers passwords (registry value Data1)
};

// The key file: readable and writable by its owner only (no group or other
// permission bits), at most 4096 bytes, text lines
//
//     # comment
//     login=0123456789ABCDEF
//     password=FEDCBA9876543210
//
// each key as exactly 16 hexadecimal digits (either case), its bytes in
// memory order. Both keys appear once; empty lines and lines that begin with
// '#' are ignored, and so are spaces, tabs and a CR at the end of a line.
//
// Its path is the setting VANTREL_KEY_FILE, else
// <machine root>/Vantrel/keys.
std::string DesKeyFilePath();

// Reads a key file. A file that is missing or unreadable, not a regular
// file, open to other users, too large or damaged is refused: the reason,
// naming the file, is logged as an error and thrown as Win32::Exception
// (ERROR_ACCESS_DENIED for the permissions, ERROR_INVALID_DATA for the
// content, the system's code otherwise). Keys never appear in a message.
DesKeys ReadDesKeyFile(const std::string& path);
// ReadDesKeyFile(DesKeyFilePath()).
DesKeys LoadInstallationDesKeys();

// Writes a key file with two fresh random keys, mode 0600, creating missing
// parent directories with mode 0700. The file appears whole or not at all,
// and an existing file is never replaced (the keys it holds may encipher
// stored credentials): that, like every other failure, throws
// Win32::Exception.
void CreateDesKeyFile(const std::string& path);
