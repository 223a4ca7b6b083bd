/*
 * Tests DES from single blocks up to the key file and the two-part text form of OraEncrypt and
 * OraDecrypt. Small helpers convert between 64-bit numbers and bytes, most significant first, so
 * the constants read like published test values whatever the byte order of the machine. The layers
 * build on each other: known answers and the openssl program check the block cipher, the block
 * cipher gives the expected output of the string form, and the string form that of OraEncrypt. The
 * later fixtures make a temporary directory, and the cipher one also writes a key file there and
 * points the environment at it, because the Ora functions find their key that way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <vector>

#include "CodePage.h"
#include "CvException.h"
#include "Des.h"
#include "Logger.h"
#include "StringUtil.h"
#include "TestSupport.h"
#include "Win32Error.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that openssl runs
// with the environment of the test.
extern char** environ;

namespace {

using Block = std::array<unsigned char, 8>;

// Byte 0 receives the top eight bits: 0x0123456789ABCDEF gives 01 23 and so on up to EF. Shifting
// the value, instead of copying its memory, makes this the same on every machine.
Block BlockOf(uint64_t value) {
    Block b;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    return b;
}

// The inverse of BlockOf. It reads exactly eight bytes, one at a time, so the pointer needs no
// alignment.
uint64_t ValueOf(const unsigned char* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

// A key held as the installation keys are: its bytes in memory order.
ULONGLONG KeyWord(uint64_t bigEndianValue) {
    // The number in the word may differ from the argument: on a little-endian machine
    // 0x0123456789ABCDEF gives a word of value 0xEFCDAB8967452301. What counts is that its bytes
    // in memory run from 01 to EF.
    Block b = BlockOf(bigEndianValue);
    ULONGLONG key;
    std::memcpy(&key, b.data(), 8);
    return key;
}

// Enciphers or deciphers one block given as a number. The direction is fixed when the key is set,
// by the flag to DESkey, and DES itself is called the same way for both, so the key must be set
// first.
uint64_t Encipher(uint64_t key, uint64_t plain, int encrypt = 1) {
    Block k = BlockOf(key);
    Block data = BlockOf(plain);
    DWORD words[2];
    // The cipher works in place on pairs of DWORDs. Copying the bytes in and out keeps their order
    // and gives the cipher an aligned area.
    std::memcpy(words, data.data(), 8);
    CDes des;
    des.DESkey(reinterpret_cast<const DWORD*>(k.data()), encrypt);
    des.DES(words, 1);
    std::memcpy(data.data(), words, 8);
    return ValueOf(data.data());
}

uint64_t Decipher(uint64_t key, uint64_t cipher) { return Encipher(key, cipher, 0); }

// Comparing blocks in this form makes a failure show the bytes in order instead of a decimal
// number.
std::string Hex(uint64_t v) {
    Block b = BlockOf(v);
    return ConvertBytesToHex(b.data(), 8);
}

// One key with a plaintext and its ciphertext, each written as a number with the first byte on
// top. The test uses every entry in both directions.
struct KnownAnswer {
    const char* name;
    uint64_t key;
    uint64_t plain;
    uint64_t cipher;
};

// Variable plaintext: key 0101010101010101, plaintext with one bit set, from
// the most significant bit down.
constexpr uint64_t kVariablePlaintext[64] = {
    0x95F8A5E5DD31D900, 0xDD7F121CA5015619, 0x2E8653104F3834EA, 0x4BD388FF6CD81D4F, 0x20B9E767B2FB1456,
    0x55579380D77138EF, 0x6CC5DEFAAF04512F, 0x0D9F279BA5D87260, 0xD9031B0271BD5A0A, 0x424250B37C3DD951,
    0xB8061B7ECD9A21E5, 0xF15D0F286B65BD28, 0xADD0CC8D6E5DEBA1, 0xE6D5F82752AD63D1, 0xECBFE3BD3F591A5E,
    0xF356834379D165CD, 0x2B9F982F20037FA9, 0x889DE068A16F0BE6, 0xE19E275D846A1298, 0x329A8ED523D71AEC,
    0xE7FCE22557D23C97, 0x12A9F5817FF2D65D, 0xA484C3AD38DC9C19, 0xFBE00A8A1EF8AD72, 0x750D079407521363,
    0x64FEED9C724C2FAF, 0xF02B263B328E2B60, 0x9D64555A9A10B852, 0xD106FF0BED5255D7, 0xE1652C6B138C64A5,
    0xE428581186EC8F46, 0xAEB5F5EDE22D1A36, 0xE943D7568AEC0C5C, 0xDF98C8276F54B04B, 0xB160E4680F6C696F,
    0xFA0752B07D9C4AB8, 0xCA3A2B036DBC8502, 0x5E0905517BB59BCF, 0x814EEB3B91D90726, 0x4D49DB1532919C9F,
    0x25EB5FC3F8CF0621, 0xAB6A20C0620D1C6F, 0x79E90DBC98F92CCA, 0x866ECEDD8072BB0E, 0x8B54536F2F3E64A8,
    0xEA51D3975595B86B, 0xCAFFC6AC4542DE31, 0x8DD45A2DDF90796C, 0x1029D55E880EC2D0, 0x5D86CB23639DBEA9,
    0x1D1CA853AE7C0C5F, 0xCE332329248F3228, 0x8405D1ABE24FB942, 0xE643D78090CA4207, 0x48221B9937748A23,
    0xDD7C0BBD61FAFD54, 0x2FBC291A570DB5C4, 0xE07C30D7E4E26E12, 0x0953E2258E8E90A1, 0x5B711BC4CEEBF2EE,
    0xCC083F1E6D9E85F6, 0xD2FD8867D50D2DFE, 0x06E7EA22CE92708F, 0x166B40B44ABA4BD6,
};

// Variable key: plaintext 0, key bytes 01 but for one non-parity bit set,
// from the most significant bit of byte 0 down to bit 2 of byte 7.
constexpr uint64_t kVariableKey[56] = {
    0x95A8D72813DAA94D, 0x0EEC1487DD8C26D5, 0x7AD16FFB79C45926, 0xD3746294CA6A6CF3, 0x809F5F873C1FD761,
    0xC02FAFFEC989D1FC, 0x4615AA1D33E72F10, 0x2055123350C00858, 0xDF3B99D6577397C8, 0x31FE17369B5288C9,
    0xDFDD3CC64DAE1642, 0x178C83CE2B399D94, 0x50F636324A9B7F80, 0xA8468EE3BC18F06D, 0xA2DC9E92FD3CDE92,
    0xCAC09F797D031287, 0x90BA680B22AEB525, 0xCE7A24F350E280B6, 0x882BFF0AA01A0B87, 0x25610288924511C2,
    0xC71516C29C75D170, 0x5199C29A52C9F059, 0xC22F0A294A71F29F, 0xEE371483714C02EA, 0xA81FBD448F9E522F,
    0x4F644C92E192DFED, 0x1AFA9A66A6DF92AE, 0xB3C1CC715CB879D8, 0x19D032E64AB0BD8B, 0x3CFAA7A7DC8720DC,
    0xB7265F7F447AC6F3, 0x9DB73B3C0D163F54, 0x8181B65BABF4A975, 0x93C9B64042EAA240, 0x5570530829705592,
    0x8638809E878787A0, 0x41B9A79AF79AC208, 0x7A9BE42F2009A892, 0x29038D56BA6D2745, 0x5495C6ABF1E5DF51,
    0xAE13DBD561488933, 0x024D1FFA8904E389, 0xD1399712F99BF02E, 0x14C1D7C1CFFEC79E, 0x1DE5279DAE3BED6F,
    0xE941A33F85501303, 0xDA99DBBC9A03F379, 0xB7FC92F91D8E92E9, 0xAE8E5CAA3CA04E85, 0x9CC62DF43B6EED74,
    0xD863DBB5C59A91A0, 0xA1AB2190545B91D7, 0x0875041E64C570F7, 0x5A594528BEBEF1CC, 0xFCDB3291DE21F0C0,
    0x869EFD7F9F265A09,
};

std::vector<KnownAnswer> KnownAnswers() {
    std::vector<KnownAnswer> cases = {
        {"classic 'Now is t'", 0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
        {"zero key and block", 0x0000000000000000, 0x0000000000000000, 0x8CA64DE9C1B123A7},
        {"all ones", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x7359B2163E4EDC58},
        {"key 3000..", 0x3000000000000000, 0x1000000000000001, 0x958E6E627A05557B},
        {"key 0123.. block 1111..", 0x0123456789ABCDEF, 0x1111111111111111, 0x17668DFC7292532D},
        {"key 1111.. block 0123..", 0x1111111111111111, 0x0123456789ABCDEF, 0x8A5AE1F81AB8F2DD},
        {"permutation", 0x1046913489980131, 0x0000000000000000, 0x88D55E54F54C97B4},
        {"substitution 1", 0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
        {"substitution 2", 0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
    };
    // Bit 0 is the top bit, so the plaintexts run from 8000000000000000 down to 1, in the order of
    // the table.
    for (int bit = 0; bit < 64; ++bit)
        cases.push_back({"variable plaintext", 0x0101010101010101, uint64_t{1} << (63 - bit), kVariablePlaintext[bit]});
    for (int i = 0; i < 56; ++i) {
        // A key byte has seven bits that count, and the lowest is parity, so 56 cases cover the
        // eight bytes. For i = 8 this gives byte 1 and bit 1, which is 0x40, and the key
        // 0140010101010101.
        int byte = i / 7, bit = i % 7;
        // Clears the whole byte first. Setting the bit on top of the 01 already there would leave
        // the parity bit on as well.
        uint64_t key = 0x0101010101010101 & ~(uint64_t{0xFF} << (56 - 8 * byte));
        key |= uint64_t{0x80u >> bit} << (56 - 8 * byte);
        cases.push_back({"variable key", key, 0, kVariableKey[i]});
    }
    return cases;
}

}  // namespace

TEST(DesTest, PublishedKnownAnswers) {
    for (const KnownAnswer& c : KnownAnswers()) {
        // All the variable cases of a kind share one name, so key and block are needed to tell
        // which of them failed.
        SCOPED_TRACE(std::string(c.name) + " key " + Hex(c.key) + " block " + Hex(c.plain));
        EXPECT_EQ(Hex(Encipher(c.key, c.plain)), Hex(c.cipher));
        EXPECT_EQ(Hex(Decipher(c.key, c.cipher)), Hex(c.plain));
    }
}

TEST(DesTest, ParityBitsAreIgnored) {
    // A fixed seed gives the same keys in every run, so a failure can be repeated.
    std::mt19937_64 random(46);
    for (int i = 0; i < 64; ++i) {
        uint64_t key = random(), block = random();
        // The mask leaves just the lowest bit of each byte, so the two keys can differ in parity
        // bits alone.
        uint64_t parityFlipped = key ^ (random() & 0x0101010101010101);
        EXPECT_EQ(Encipher(key, block), Encipher(parityFlipped, block)) << Hex(key);
    }
}

TEST(DesTest, BlocksAreEncipheredOnTheirOwn) {
    const uint64_t key = 0x133457799BBCDFF1;
    // Blocks 0, 2 and 3 are equal and block 1 is not, so a dependence on the position or on the
    // block before would show.
    const uint64_t plain[4] = {0x0123456789ABCDEF, 0x1122334455667788, 0x0123456789ABCDEF, 0x0123456789ABCDEF};
    unsigned char data[32];
    for (int i = 0; i < 4; ++i) std::memcpy(data + 8 * i, BlockOf(plain[i]).data(), 8);
    DWORD words[8];
    std::memcpy(words, data, sizeof data);
    Block k = BlockOf(key);
    CDes des;
    des.DESkey(reinterpret_cast<const DWORD*>(k.data()), 1);
    // The second argument counts blocks of two DWORDs, not bytes or words.
    des.DES(words, 4);
    std::memcpy(data, words, sizeof data);
    // Enciphering four blocks in one call must give the same as four calls with a fresh cipher
    // object.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Hex(ValueOf(data + 8 * i)), Hex(Encipher(key, plain[i]))) << i;
    // Equal plain blocks give equal cipher blocks wherever they stand.
    EXPECT_EQ(ValueOf(data), ValueOf(data + 16));
    EXPECT_EQ(ValueOf(data), ValueOf(data + 24));

    // No blocks, or a negative count, leaves the data as it is.
    for (int blocks : {0, -1}) {
        DWORD before[2] = {0x11111111, 0x22222222};
        DWORD after[2] = {before[0], before[1]};
        // The object still has its key from above, so the data stays as it is because of the count
        // alone.
        des.DES(after, blocks);
        EXPECT_EQ(std::memcmp(before, after, sizeof before), 0) << blocks;
    }
}

// OpenSSL's DES-ECB (legacy provider) as an independent reference. Each
// process takes one key and several blocks; a batch of processes runs at
// once. The keys on the command lines are random test keys, no secrets.
TEST(DesTest, AgreesWithOpenSslOnRandomKeysAndBlocks) {
    constexpr int kKeys = 256;
    constexpr int kBlocksPerKey = 16;
    // hardware_concurrency may return 0 when the number is unknown, and the maximum still allows
    // two processes then.
    const int kParallel = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::random_device seedSource;
    // A new seed in each run covers other keys over time. The trace prints it, so that a failing
    // run can be repeated by putting the value here.
    const unsigned seed = seedSource();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);

    std::vector<uint64_t> keys(kKeys);
    std::vector<std::vector<uint64_t>> blocks(kKeys, std::vector<uint64_t>(kBlocksPerKey));
    for (int k = 0; k < kKeys; ++k) {
        keys[k] = random();
        std::string bytes;
        // Taken by reference: the loop both stores the blocks for the later comparison and
        // collects their bytes for the input file.
        for (uint64_t& b : blocks[k]) {
            b = random();
            Block block = BlockOf(b);
            bytes.append(reinterpret_cast<const char*>(block.data()), 8);
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any process reads the file.
        std::ofstream(dir / ("in" + std::to_string(k)), std::ios::binary) << bytes;
    }

    // A new process starts as soon as one ends, up to kParallel at a time.
    int next = 0, running = 0;
    // Each turn either starts a process or waits for one to end. The second condition keeps the
    // loop going after the last start until every process has been collected.
    while (next < kKeys || running > 0) {
        if (next < kKeys && running < kParallel) {
            std::string keyHex = Hex(keys[next]);
            std::string in = dir / ("in" + std::to_string(next));
            std::string out = dir / ("out" + std::to_string(next));
            // Without -nopad openssl would add a padding block, and the output would no longer be
            // as long as the input. DES is in the legacy provider, and once a provider is named
            // the default one is not loaded by itself, so both are listed.
            std::vector<std::string> args = {"openssl", "enc",     "-des-ecb", "-provider", "legacy",
                                             "-provider", "default", "-nopad",   "-K",        keyHex,
                                             "-in",      in,        "-out",     out};
            // The pointers lead into the strings of args, which must therefore stay unchanged
            // until the process has been started. The null pointer marks the end of the list.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid;
            int rc = posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ);
            // posix_spawnp returns the error number instead of setting errno, hence strerror(rc)
            // below. A missing program skips the test only at the first start, while nothing is
            // running yet. Later the same error is a failure.
            if (rc == ENOENT && next == 0) GTEST_SKIP() << "no openssl program to compare with";
            ASSERT_EQ(rc, 0) << std::strerror(rc);
            ++next;
            ++running;
            continue;
        }
        int status = 0;
        // Waits for whichever child ends first, since the order does not matter here. It would
        // also collect a child started elsewhere in this process, so the test must not run beside
        // others that start processes.
        ASSERT_GT(waitpid(-1, &status, 0), 0) << std::strerror(errno);
        --running;
        // The exit status has a meaning only if the process ended normally, so that is checked
        // first.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed, status " << status;
    }

    int mismatches = 0;
    for (int k = 0; k < kKeys; ++k) {
        std::string expected = ReadWholeFile(dir / ("out" + std::to_string(k)));
        // Sixteen blocks make 128 bytes. A shorter file has to stop the test here, because the
        // loop below reads them all.
        ASSERT_EQ(expected.size(), size_t{8} * kBlocksPerKey) << "key " << Hex(keys[k]);
        for (int b = 0; b < kBlocksPerKey; ++b) {
            uint64_t reference = ValueOf(reinterpret_cast<const unsigned char*>(expected.data()) + 8 * b);
            uint64_t ours = Encipher(keys[k], blocks[k][b]);
            // Deciphers the block made by openssl, not our own, so that two mistakes which cancel
            // each other are still found.
            if (ours != reference || Decipher(keys[k], reference) != blocks[k][b]) {
                // Prints the first five differences in full and only counts the others, so that a
                // broken cipher does not flood the log with up to 4096 messages.
                if (++mismatches <= 5)
                    ADD_FAILURE() << "key " << Hex(keys[k]) << " block " << Hex(blocks[k][b]) << ": ours "
                                  << Hex(ours) << ", OpenSSL " << Hex(reference);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(DesTest, StringFormsPadToWholeBlocks) {
    const ULONGLONG key = KeyWord(0x0123456789ABCDEF);
    // The cipher length is the text length rounded up to a multiple of 8: one byte gives 8 and
    // nine give 16. A text that already fills its block, like "password", gets no extra one, and
    // an empty text gives an empty cipher.
    struct Case {
        std::string text;
        size_t cipherLength;
    } cases[] = {
        {"", 0},
        {"a", 8},
        {"password", 8},
        {"password1", 16},
        {std::string("ab\0cd", 5), 8},  // a NUL inside the text is enciphered like any byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes");
        std::string cipher = DesEncrypt(c.text, &key);
        // Must hold before the padding is worked out, as the loop below reads both strings block
        // by block.
        ASSERT_EQ(cipher.size(), c.cipherLength);
        // The stored form is the zero-padded text through the block cipher.
        std::string padded = c.text + std::string(c.cipherLength - c.text.size(), '\0');
        for (size_t i = 0; i < cipher.size(); i += 8) {
            uint64_t expected = Encipher(0x0123456789ABCDEF, ValueOf(reinterpret_cast<const unsigned char*>(padded.data() + i)));
            EXPECT_EQ(ValueOf(reinterpret_cast<const unsigned char*>(cipher.data() + i)), expected) << i;
        }
        // The cipher does not record the length of the text, so deciphering drops the zeros at the
        // end. That gives back these texts because none of them ends in a NUL.
        EXPECT_EQ(DesDecrypt(cipher, &key), c.text);
    }
}

TEST(DesTest, StringDecryptRemovesTrailingNulsOnly) {
    const ULONGLONG key = KeyWord(0x0E329232EA6D0D73);
    // Thirteen bytes with NULs at positions 3 and 11, then three more NULs. The 16 bytes are
    // exactly two blocks, so the zeros at the end belong to the input and are not padding.
    std::string plain = std::string("abc\0defghij\0m", 13) + std::string(3, '\0');
    ASSERT_EQ(plain.size(), 16u);
    unsigned char cipher[16];
    ASSERT_EQ(DesEncrypt(cipher, sizeof cipher, reinterpret_cast<const unsigned char*>(plain.data()), 16,
                         reinterpret_cast<const DWORD*>(&key)),
              16u);
    // Of the 16 bytes the last three are dropped, while the two NULs further in survive. The
    // text's own zeros at the end are lost, because they look the same as padding.
    std::string back = DesDecrypt(std::string(reinterpret_cast<const char*>(cipher), 16), &key);
    EXPECT_EQ(back.size(), 13u);
    EXPECT_EQ(back, plain.substr(0, 13));
}

TEST(DesTest, BufferFormsCheckSizesAndAllowOverlap) {
    const ULONGLONG key = KeyWord(0x8001010101010101);
    // The buffer functions take the key as a pointer to two DWORDs, while the string functions
    // take the whole word.
    const DWORD* k = reinterpret_cast<const DWORD*>(&key);
    unsigned char in[16] = "ninebytes";
    unsigned char out[16];
    // Fills the output with a marker, so that a write before the size check is noticed.
    std::memset(out, 0xAA, sizeof out);

    // Nine bytes are padded to 16 and so do not fit into 8. Data to decipher must come in whole
    // blocks, which 12 bytes are not. In the last case the length is valid but the area is too
    // small.
    struct Case {
        const char* name;
        bool encrypt;
        unsigned outSize;
        unsigned inLength;
        const char* assertion;
    } failures[] = {
        {"9 bytes into an 8-byte area", true, 8, 9, "Assertion failed: cbBuffer >= cb"},
        {"12 bytes to decipher", false, 16, 12, "Assertion failed: cbEncData % 8 == 0"},
        {"16 bytes into an 8-byte area", false, 8, 16, "Assertion failed: cbBuffer >= cqwEncData * 8"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        // The logger is shared by the whole process, so a message left by the previous case could
        // otherwise pass for this one.
        logger.SetLastErrorMsg("");
        try {
            if (c.encrypt) DesEncrypt(out, c.outSize, in, c.inLength, k);
            else DesDecrypt(out, c.outSize, in, c.inLength, k);
            ADD_FAILURE() << "no assertion";
        } catch (const CvAssertException&) {
            // rfind with position 0 can match at the start only, so this checks how the message
            // begins and leaves the rest of it open.
            EXPECT_EQ(logger.GetLastErrorMsg().rfind(c.assertion, 0), 0u) << logger.GetLastErrorMsg();
        }
        for (unsigned char byte : out) ASSERT_EQ(byte, 0xAA) << "written despite the assertion";
    }
    EXPECT_THROW(DesDecrypt(std::string(12, 'x'), &key), CvAssertException);

    // In place: the buffer holds the text and receives the cipher and back.
    unsigned char buffer[16] = "ninebytes";
    // The return value is the padded length, 16, and not the nine bytes passed in. The buffer
    // therefore needs room for it even in place.
    EXPECT_EQ(DesEncrypt(buffer, sizeof buffer, buffer, 9, k), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), DesEncrypt(std::string("ninebytes"), &key));
    EXPECT_EQ(DesDecrypt(buffer, sizeof buffer, buffer, 16, k), 16u);
    // Unlike the string form, the buffer form keeps the padding: nine letters and seven zeros.
    EXPECT_EQ(std::memcmp(buffer, "ninebytes\0\0\0\0\0\0\0", 16), 0);

    // Overlapping areas, the output a few bytes ahead of the input.
    unsigned char area[24] = {};
    std::memcpy(area, "ninebytes", 9);
    // The area has 24 bytes, which leaves 21 from position 3 on. The first output block covers
    // bytes 3 to 10 and so byte 8, the ninth letter, which the second block still needs. Reading
    // the input block by block while writing would give a wrong result.
    EXPECT_EQ(DesEncrypt(area + 3, 21, area, 9, k), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area + 3), 16), DesEncrypt(std::string("ninebytes"), &key));
}

// ------------------------------------------------------------- key files

namespace {

class DesKeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // Removes what an earlier test left in the shared logger.
        logger.SetLastErrorMsg("");
    }

    // The stream is closed before chmod, and chmod sets the exact mode whatever the umask is.
    // Writing the same name again works because every mode used here leaves the owner the right to
    // write.
    std::string Write(const std::string& name, const std::string& content, mode_t mode) {
        std::string path = dir / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        chmod(path.c_str(), mode);
        return path;
    }

    // Reads the file expecting a refusal with the given code; the logged
    // error and the exception's text name the file and hold no key digits.
    void ExpectRefused(const std::string& path, DWORD code, const std::string& phrase) {
        logger.SetLastErrorMsg("");
        try {
            // Reading must throw Win32::Exception. An exception of another type is not caught here
            // and fails the test by itself.
            ReadDesKeyFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const Win32::Exception& e) {
            std::string message = e.GetMessage();
            EXPECT_EQ(e.GetCode(), code) << message;
            EXPECT_NE(message.find("'" + path + "'"), std::string::npos) << message;
            EXPECT_NE(message.find(phrase), std::string::npos) << message;
            // Looks for the full sixteen digits of each key, so a message may give a line number
            // or a name but must not repeat a key.
            EXPECT_EQ(message.find(kLoginHex), std::string::npos) << message;
            EXPECT_EQ(message.find(kPasswordHex), std::string::npos) << message;
            EXPECT_NE(logger.GetLastErrorMsg().find(message), std::string::npos) << logger.GetLastErrorMsg();
        }
    }

    // The two keys differ, so that mixing up the names when reading would show.
    static constexpr const char* kLoginHex = "0123456789ABCDEF";
    static constexpr const char* kPasswordHex = "FEDCBA9876543210";
    TempDir dir;
};

}  // namespace

TEST_F(DesKeyFileTest, ReadsBothKeysInMemoryOrder) {
    // The file has a comment, an empty line, the keys in reverse order, lowercase digits, and
    // spaces and a carriage return at a line's end. All of this must be accepted.
    std::string path = Write("keys",
                             "# installation keys\n\npassword=fedcba9876543210  \r\nlogin=" + std::string(kLoginHex) +
                                 "\n",
                             0600);
    DesKeys keys = ReadDesKeyFile(path);
    EXPECT_EQ(keys.login, KeyWord(0x0123456789ABCDEF));
    EXPECT_EQ(keys.password, KeyWord(0xFEDCBA9876543210));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&keys.login);
    // The first two digits of the file are the first byte in memory. Storing the digits as a plain
    // number would put EF there on a little-endian machine.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[7], 0xEF);
    // The owner's execute bit alone does not open the file to anyone.
    chmod(path.c_str(), 0700);
    EXPECT_EQ(ReadDesKeyFile(path).login, keys.login);
}

TEST_F(DesKeyFileTest, RefusesFilesOpenToOthers) {
    const std::string content = "login=" + std::string(kLoginHex) + "\npassword=" + kPasswordHex + "\n";
    // The first six modes add one single right to 0600: read, write or execute, for the group or
    // for others. The last two are common combinations.
    for (mode_t mode : {0640, 0604, 0620, 0602, 0610, 0601, 0644, 0666}) {
        // Shown in decimal when a check fails: 0640 appears as 416.
        SCOPED_TRACE(mode);
        std::string path = Write("keys", content, mode);
        ExpectRefused(path, ERROR_ACCESS_DENIED, "open to other users");
    }
}

TEST_F(DesKeyFileTest, RefusesMissingAndDamagedFiles) {
    ExpectRefused(dir / "absent", ERROR_FILE_NOT_FOUND, "open the DES key file");
    // The directory exists and belongs to the user, so it must be refused for its kind and not as
    // a missing file.
    ExpectRefused(dir.path(), ERROR_INVALID_DATA, "not a regular file");

    const std::string login = "login=" + std::string(kLoginHex) + "\n";
    const std::string password = "password=" + std::string(kPasswordHex) + "\n";
    // Each row breaks one thing, and the phrase gives the line at fault, counted from 1. A
    // repeated name is refused even when its value is the same. In the last row the long line
    // would be an ordinary comment, so the size alone is the reason for the refusal.
    struct Case {
        const char* name;
        std::string content;
        const char* phrase;
    } cases[] = {
        {"empty", "", "no login key"},
        {"no password", login, "no password key"},
        {"no login", password, "no login key"},
        {"short key", "login=0123456789ABCDE\n" + password, "(line 1)"},
        {"long key", login + "password=" + kPasswordHex + "0\n", "(line 2)"},
        {"non-hex digit", login + "password=FEDCBA987654321G\n", "16 hexadecimal digits (line 2)"},
        {"unknown name", login + password + "salt=0011223344556677\n", "(line 3)"},
        {"space before the key", "login= " + std::string(kLoginHex) + "\n" + password, "(line 1)"},
        {"login twice", login + password + login, "login key twice (line 3)"},
        {"password twice", password + login + password, "password key twice (line 3)"},
        {"cut short", login + "password=FEDC", "(line 2)"},
        {"binary", std::string("\x01\xFF\0garbage", 10), "(line 1)"},
        {"too large", login + password + std::string(4096, '#'), "larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode 0600 gets the file past the check of its rights, so the refusal has to come from
        // the content.
        std::string path = Write("keys", c.content, 0600);
        ExpectRefused(path, ERROR_INVALID_DATA, c.phrase);
    }
}

TEST_F(DesKeyFileTest, PathComesFromTheSettingOrTheMachineRoot) {
    {
        // The inner block ends this setting before the next check. While it is set, the path is
        // used as given, and the file need not exist.
        ScopedEnv file("VANTREL_KEY_FILE", dir / "elsewhere/k");
        EXPECT_EQ(DesKeyFilePath(), dir / "elsewhere/k");
    }
    // An empty value counts as no setting, so the path is made from the machine root instead.
    ScopedEnv noFile("VANTREL_KEY_FILE", "");
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir / "machine");
    EXPECT_EQ(DesKeyFilePath(), dir / "machine/Vantrel/keys");
}

TEST_F(DesKeyFileTest, CreatedFilesAreOwnerOnlyFreshAndNeverReplaced) {
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir / "machine");
    ScopedEnv noFile("VANTREL_KEY_FILE", "");
    std::string path = DesKeyFilePath();
    // Neither the machine directory nor the one below it exists yet, so creating the file has to
    // make both.
    CreateDesKeyFile(path);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the special bits, so a set-user-ID or sticky bit
    // would also be noticed.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((dir / "machine/Vantrel").c_str(), &st), 0);
    // The directory must be closed to others too, with the execute bit that the owner needs to
    // enter it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Loads through the environment settings instead of a given path, which shows that both ways
    // lead to the same file.
    DesKeys first = LoadInstallationDesKeys();
    EXPECT_NE(first.login, first.password);

    // A second file holds other keys.
    std::string other = dir / "other/keys";
    CreateDesKeyFile(other);
    DesKeys second = ReadDesKeyFile(other);
    // Equal keys in two files would mean that they are fixed or made from something that repeats.
    EXPECT_NE(first.login, second.login);
    EXPECT_NE(first.password, second.password);

    // An existing file keeps its keys, and no temporary file is left.
    std::string before = ReadWholeFile(path);
    try {
        CreateDesKeyFile(path);
        ADD_FAILURE() << "an existing key file was replaced";
    } catch (const Win32::Exception& e) {
        // The code tells an existing file apart from other failures to create one.
        EXPECT_EQ(e.GetCode(), ERROR_ALREADY_EXISTS) << e.GetMessage();
        EXPECT_NE(std::string(e.GetMessage()).find(path), std::string::npos) << e.GetMessage();
    }
    EXPECT_EQ(ReadWholeFile(path), before);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "machine/Vantrel")) {
        (void)entry;
        ++entries;
    }
    // The one entry is the key file, so neither the first creation nor the refused second one left
    // anything beside it.
    EXPECT_EQ(entries, 1u);
}

// ------------------------------------------------- OraEncrypt, OraDecrypt

namespace {

// Builds on the key file fixture for its directory and helpers, and gives every test a new key
// file that the Ora functions will find.
class OraCipherTest : public DesKeyFileTest {
protected:
    void SetUp() override {
        // The base part comes first, because it checks the directory that the next lines use.
        DesKeyFileTest::SetUp();
        // Held by pointer so that the setting can be made here, once the directory is known. As a
        // member of the derived class it is destroyed before the directory in the base.
        keyFile = std::make_unique<ScopedEnv>("VANTREL_KEY_FILE", dir / "keys");
        CreateDesKeyFile(dir / "keys");
        keys = ReadDesKeyFile(dir / "keys");
    }
    // One test changes the code page, so UTF-8 is set again after each.
    void TearDown() override { SetAnsiCodePage(CP_UTF8); }

    std::unique_ptr<ScopedEnv> keyFile;
    // The same keys that the functions under test load, used to work out the expected cipher
    // texts.
    DesKeys keys;
};

}  // namespace

TEST_F(OraCipherTest, RoundTripsUnderTheLoginKey) {
    // The lengths lie on both sides of the two limits that matter: the block of 8 bytes and the
    // first area of 26.
    for (size_t length : {1, 7, 8, 9, 25, 26, 27, 33, 40, 64}) {
        SCOPED_TRACE("text of " + std::to_string(length) + " bytes");
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        // Rounds up to whole blocks: 9 becomes 16, and 8 stays 8.
        size_t padded = (length + 7) / 8 * 8;

        // Guard bytes after the padded length must stay as they are; the
        // bytes after the NUL are not enciphered as they stand.
        std::vector<char> buffer(padded + 8, '\x5A');
        // Copies the NUL only if there is room before the guard bytes. A text of 9 bytes is
        // followed by its NUL and six marker bytes, while one of 8 bytes has no terminator at all.
        std::memcpy(buffer.data(), text.c_str(), length + (length < padded ? 1 : 0));
        ASSERT_EQ(OraEncrypt(buffer.data(), static_cast<unsigned>(padded)), padded);
        // DesEncrypt pads with zeros, so the two can agree only if the marker bytes after the NUL
        // were treated as zeros.
        EXPECT_EQ(std::string(buffer.data(), padded), DesEncrypt(text, &keys.login));
        for (size_t i = padded; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x5A') << i;

        // Exactly the cipher bytes, so a read past them shows under ASan.
        std::unique_ptr<char[]> data(new char[padded]);
        std::memcpy(data.get(), buffer.data(), padded);
        char first[kOraFirstSize];
        // The longest text leaves 64 - 26 = 38 bytes for this area, so 48 always suffice and some
        // are left over to be cleared.
        std::vector<char> rest(48, '\x77');
        ASSERT_EQ(OraDecrypt(data.get(), static_cast<unsigned>(padded), first, rest.data(),
                             static_cast<unsigned>(rest.size())),
                  padded);
        EXPECT_EQ(std::memcmp(data.get(), buffer.data(), padded), 0) << "the caller's data changed";
        size_t firstLength = std::min<size_t>(length, kOraFirstSize);
        EXPECT_EQ(std::string(first, firstLength), text.substr(0, firstLength));
        // A short text must leave no old bytes in the first area, and the loop further down checks
        // the same for the rest.
        for (size_t i = firstLength; i < kOraFirstSize; ++i) EXPECT_EQ(first[i], '\0') << i;
        std::string restText = length > kOraFirstSize ? text.substr(kOraFirstSize) : std::string();
        EXPECT_EQ(std::string(rest.data(), restText.size()), restText);
        for (size_t i = restText.size(); i < rest.size(); ++i) ASSERT_EQ(rest[i], '\0') << i;
    }
}

TEST_F(OraCipherTest, EncryptChecksTheBufferAndKeepsItOnFailure) {
    // An empty text is no bytes at all.
    char empty[8] = {};
    // The size is 8 but the text is empty, so nothing is enciphered and no block of padding is
    // made.
    EXPECT_EQ(OraEncrypt(empty, sizeof empty), 0u);
    EXPECT_EQ(empty[0], '\0');

    // Nine bytes of text need 16 bytes of room.
    char tight[12] = "ninebytes";
    // The buffer holds the text but not its padded form, which would need 16 bytes. The check
    // comes before any change, so the text survives.
    EXPECT_THROW(OraEncrypt(tight, sizeof tight), CvAssertException);
    EXPECT_STREQ(tight, "ninebytes");

    // A text that fills its buffer without a NUL stops at the buffer's end.
    char full[8] = {'e', 'i', 'g', 'h', 't', 'c', 'h', 'r'};
    EXPECT_EQ(OraEncrypt(full, sizeof full), 8u);
    EXPECT_EQ(std::string(full, 8), DesEncrypt(std::string("eightchr"), &keys.login));

    // Without a usable key file the text stays as it was.
    chmod((dir / "keys").c_str(), 0644);
    char text[16] = "secret";
    // The call before this one succeeded with the same file, so the failure shows that the key is
    // read again on each call and not kept.
    EXPECT_THROW(OraEncrypt(text, sizeof text), Win32::Exception);
    EXPECT_STREQ(text, "secret");
    // The log has to name the file, so that an operator can find out which one to correct.
    EXPECT_NE(logger.GetLastErrorMsg().find(dir / "keys"), std::string::npos);
}

TEST_F(OraCipherTest, DecryptBoundsShortTextsAndPartialBlocks) {
    std::string cipher = DesEncrypt(std::string("short"), &keys.login);
    ASSERT_EQ(cipher.size(), 8u);

    // A length that is not a multiple of 8 reads no byte past it; the
    // missing bytes of the last block are taken as zeros.
    std::unique_ptr<char[]> partial(new char[5]);
    std::memcpy(partial.get(), cipher.data(), 5);
    char first[kOraFirstSize];
    char rest[4];
    // Five bytes count as one block, hence 8. The text is not compared, because a block with
    // missing bytes does not decipher to the original.
    EXPECT_EQ(OraDecrypt(partial.get(), 5, first, rest, sizeof rest), 8u);

    // A text shorter than 26 bytes: the first area padded, nothing in rest.
    std::memset(rest, 'x', sizeof rest);
    EXPECT_EQ(OraDecrypt(cipher.data(), 8, first, rest, sizeof rest), 8u);
    EXPECT_EQ(std::string(first, kOraFirstSize), std::string("short") + std::string(kOraFirstSize - 5, '\0'));
    EXPECT_EQ(std::string(rest, sizeof rest), std::string(sizeof rest, '\0'));
    // A null rest area of size 0 is accepted when the text ends within the first area.
    EXPECT_EQ(OraDecrypt(cipher.data(), 8, first, nullptr, 0), 8u);

    // Nothing to decipher.
    std::memset(first, 'x', sizeof first);
    // With length 0 the data pointer may be null. The first area is still cleared, so the caller
    // never reads old content from it.
    EXPECT_EQ(OraDecrypt(nullptr, 0, first, nullptr, 0), 0u);
    EXPECT_EQ(std::string(first, kOraFirstSize), std::string(kOraFirstSize, '\0'));

    // A rest area too small for the text fails before anything is written.
    std::string longCipher = DesEncrypt(std::string(26, 'a') + "0123456789", &keys.login);
    std::memset(first, 'x', sizeof first);
    // The text of 36 bytes has ten beyond the first area, and rest has room for four.
    EXPECT_THROW(OraDecrypt(longCipher.data(), static_cast<unsigned>(longCipher.size()), first, rest, sizeof rest),
                 CvAssertException);
    EXPECT_EQ(std::string(first, kOraFirstSize), std::string(kOraFirstSize, 'x'));
}

// The code page decides whether the character at the cut is complete, and the first area ends
// before one that is not. With 25 letters and C3 A9 the cut at 26 falls between the two bytes, so
// UTF-8 keeps 25 bytes and a zero. In code page 1252 the same C3 is a whole character and all 26
// bytes stay.
TEST_F(OraCipherTest, FirstAreaIsCutOnACharacterBoundary) {
    struct Case {
        const char* name;
        unsigned codePage;
        std::string text;
        size_t firstLength;
    } cases[] = {
        // U+00E9 as C3 A9 at bytes 25 and 26: the first area stops before it.
        {"UTF-8 two-byte character across the cut", CP_UTF8, std::string(25, 'a') + "\xC3\xA9" + "bc", 25},
        {"UTF-8 three-byte character across the cut", CP_UTF8, std::string(24, 'a') + "\xE2\x82\xAC" + "z", 24},
        {"UTF-8 character ending at the cut", CP_UTF8, std::string(24, 'a') + "\xC3\xA9" + "bc", 26},
        {"single-byte code page", 1252, std::string(25, 'a') + "\xC3\xA9" + "bc", 26},
        {"Shift-JIS lead byte at the cut", 932, std::string(25, 'a') + "\x82\xA0" + "b", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before OraDecrypt runs. DesEncrypt gets plain bytes, and its result does
        // not take part in the cut.
        SetAnsiCodePage(c.codePage);
        std::string cipher = DesEncrypt(c.text, &keys.login);
        char first[kOraFirstSize];
        char rest[16];
        OraDecrypt(cipher.data(), static_cast<unsigned>(cipher.size()), first, rest, sizeof rest);
        EXPECT_EQ(std::string(first, c.firstLength), c.text.substr(0, c.firstLength));
        // What was cut off is replaced by zeros, so the area ends cleanly after the last whole
        // character.
        for (size_t i = c.firstLength; i < kOraFirstSize; ++i) EXPECT_EQ(first[i], '\0') << i;
        // The rest always starts at byte 26 of the text.
        EXPECT_EQ(std::string(rest, c.text.size() - kOraFirstSize), c.text.substr(kOraFirstSize));
    }
}
