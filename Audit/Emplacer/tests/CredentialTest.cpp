#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Credentials.h"
#include "Des.h"
#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

struct CredentialFixture : ::testing::Test {
    Machines machines;
    void SetUp() override { machines.WriteKeys("133457799BBCDFF1", "0E329232EA6D0D73"); }
};

// The published DES example (key 133457799BBCDFF1, plain 0123456789ABCDEF)
// through the login key, and its way back.
TEST_F(CredentialFixture, PublishedVector) {
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint8_t out[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, plain, 8, out, sizeof out, 1), 8);
    EXPECT_EQ(Hex(out, 8), "85e813540f0ab405");
    EXPECT_EQ(out[8], 0);
    uint8_t back[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, out, 8, back, sizeof back, 0), 8);
    EXPECT_EQ(std::memcmp(back, plain, 8), 0);
}

TEST_F(CredentialFixture, LengthsAreRaisedToBlocksAndBadLengthsRefused) {
    struct Case {
        int32_t length;
        int32_t result;
    } cases[] = {{5, 8}, {8, 8}, {9, 16}, {256, 256}, {1, 8}, {0, 0}, {257, 0}, {-1, 0}};
    std::vector<uint8_t> source(300, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> out(300, 0xEE);
        EXPECT_EQ(ProcessCredential(CredentialKey::Login, source.data(), c.length, out.data(), 300, 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, std::vector<uint8_t>(300, 0xEE));
        } else {
            EXPECT_EQ(out[c.result], 0) << "a NUL after the bytes";
            EXPECT_EQ(out[c.result + 1], 0xEE) << "nothing past the NUL";
        }
    }
    uint8_t out[16];
    EXPECT_EQ(ProcessCredential(CredentialKey::Login, nullptr, 5, out, sizeof out, 1), 0);
    EXPECT_EQ(ProcessCredential(CredentialKey::Login, source.data(), 5, nullptr, 16, 1), 0);
}

// The destination's size bounds what is written: too small is refused, as
// large as the result takes no NUL.
TEST_F(CredentialFixture, DestinationSizeIsHonoured) {
    const uint8_t name[5] = {'a', 'd', 'm', 'i', 'n'};
    std::vector<uint8_t> out(12, 0xEE);
    EXPECT_EQ(ProcessCredential(CredentialKey::Login, name, 5, out.data(), 7, 1), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
    EXPECT_EQ(ProcessCredential(CredentialKey::Login, name, 5, out.data(), 8, 1), 8);
    EXPECT_EQ(out[8], 0xEE);
}

// What the console stores is what the agents decipher (DesDecrypt under
// the same key of the installation's key file), and deciphering gives the
// name followed by its zero bytes and a NUL.
TEST_F(CredentialFixture, RoundTripWithWhatTheAgentsDecipher) {
    const uint8_t name[5] = {'a', 'd', 'm', 'i', 'n'};
    uint8_t cipher[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, name, 5, cipher, sizeof cipher, 1), 8);
    DesKeys keys = LoadInstallationDesKeys();
    EXPECT_EQ(DesDecrypt(std::string(reinterpret_cast<char*>(cipher), 8), &keys.login), "admin");
    EXPECT_EQ(DesEncrypt("admin", &keys.login), std::string(reinterpret_cast<char*>(cipher), 8));
    uint8_t plain[10];
    std::memset(plain, 0xEE, sizeof plain);
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, cipher, 8, plain, sizeof plain, 0), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 9), std::string("admin\0\0\0\0", 9));
    EXPECT_EQ(plain[9], 0xEE);

    uint8_t pwd[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Password, name, 5, pwd, sizeof pwd, 1), 8);
    EXPECT_EQ(DesDecrypt(std::string(reinterpret_cast<char*>(pwd), 8), &keys.password), "admin");
}

TEST_F(CredentialFixture, TheTwoKeysGiveDifferentBytes) {
    const uint8_t name[5] = {'a', 'd', 'm', 'i', 'n'};
    uint8_t user[9], pwd[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, name, 5, user, sizeof user, 1), 8);
    ASSERT_EQ(ProcessCredential(CredentialKey::Password, name, 5, pwd, sizeof pwd, 1), 8);
    EXPECT_NE(Hex(user, 8), Hex(pwd, 8));
}

// The keys are the installation's settings: no key file, no enciphering;
// another key file, other bytes.
TEST_F(CredentialFixture, KeysComeFromTheKeySetting) {
    const uint8_t name[5] = {'a', 'd', 'm', 'i', 'n'};
    uint8_t first[9], second[9];
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, name, 5, first, sizeof first, 1), 8);
    machines.WriteKeys("0123456789ABCDEF", "0E329232EA6D0D73");
    ASSERT_EQ(ProcessCredential(CredentialKey::Login, name, 5, second, sizeof second, 1), 8);
    EXPECT_NE(Hex(first, 8), Hex(second, 8));
    std::remove(machines.KeyFile().c_str());
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_EQ(ProcessCredential(CredentialKey::Login, name, 5, out.data(), 16, 1), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
}

}  // namespace
