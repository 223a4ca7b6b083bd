#include "Credentials.h"

#include <cstring>

#include "CvException.h"
#include "Des.h"

int32_t ProcessCredential(CredentialKey key, const uint8_t* source, int32_t length, uint8_t* destination,
                          uint32_t destinationSize, int32_t direction) {
    if (!source || !destination || length < 1 || length > kMaxCredentialBytes) return 0;
    uint32_t processed = (static_cast<uint32_t>(length) + 7) & ~7u;
    if (destinationSize < processed) return 0;
    DesKeys keys;
    try {
        keys = LoadInstallationDesKeys();
    } catch (const CvException&) {
        // The reason, naming the key file, is in the log already.
        return 0;
    }
    alignas(8) unsigned char buffer[kMaxCredentialBytes] = {0};
    std::memcpy(buffer, source, static_cast<size_t>(length));
    CDes cipher;
    cipher.DESkey(reinterpret_cast<const DWORD*>(key == CredentialKey::Login ? &keys.login : &keys.password),
                  direction ? 1 : 0);
    cipher.DES(reinterpret_cast<DWORD*>(buffer), static_cast<int>(processed / 8));
    std::memcpy(destination, buffer, processed);
    if (destinationSize > processed) destination[processed] = 0;
    explicit_bzero(buffer, sizeof buffer);
    return static_cast<int32_t>(processed);
}
