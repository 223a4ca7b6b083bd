// The enciphered form of the credentials that the agents keep in their
// registry settings (Data2 the login, Data1 the password): the plain bytes
// padded with zero bytes to a multiple of 8 and enciphered with DES in ECB
// mode under one of the installation's two keys (Des.h), the same keys and
// code with which the agents decipher them.
#pragma once

#include <cstdint>

enum class CredentialKey { Login, Password };

// Plain texts of 1 to 256 bytes.
constexpr int32_t kMaxCredentialBytes = 256;

// Enciphers (direction nonzero) or deciphers (direction 0) `length` bytes
// of `source` into `destination`, a buffer of destinationSize bytes, and
// returns the processed length (length raised to a multiple of 8). The
// processed bytes are followed by a NUL when the buffer has room for it.
// Returns 0 and writes nothing for a missing source or destination, a
// length outside 1 to 256, a buffer smaller than the processed length, or
// key settings that cannot be read.
int32_t ProcessCredential(CredentialKey key, const uint8_t* source, int32_t length, uint8_t* destination,
                          uint32_t destinationSize, int32_t direction);
