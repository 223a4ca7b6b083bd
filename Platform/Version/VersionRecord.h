/* The version record that the build places in every deliverable: one fixed
 * record in an ELF section of its own, written by the generated source of
 * vantrel_embed_version (cmake/VantrelVersion.cmake) and read back by
 * VersionResource.cpp. Integers are in the byte order of the ELF file
 * (the target's). Texts are UTF-8, NUL-terminated and zero-filled.
 *
 * This header is C as well as C++: the generated source is C. */
#ifndef VANTREL_PLATFORM_VERSION_RECORD_H
#define VANTREL_PLATFORM_VERSION_RECORD_H

#include <stddef.h>
#include <stdint.h>

#define VANTREL_VERSION_SECTION ".vantrel_version"
/* Eight bytes, no terminator stored. */
#define VANTREL_VERSION_MAGIC "VNTRLVER"
#define VANTREL_VERSION_MAGIC_SIZE 8
#define VANTREL_VERSION_TEXT_SIZE 64

/* The magic fills its field without a terminator. */
#if defined(__has_attribute)
#if __has_attribute(nonstring)
#define VANTREL_VERSION_NONSTRING __attribute__((nonstring))
#endif
#endif
#ifndef VANTREL_VERSION_NONSTRING
#define VANTREL_VERSION_NONSTRING
#endif

struct VantrelVersionRecord {
    char magic[VANTREL_VERSION_MAGIC_SIZE] VANTREL_VERSION_NONSTRING;
    uint32_t recordSize; /* bytes of the record as written, for later growth */
    uint8_t major;
    uint8_t minor;
    uint16_t build1;
    uint16_t build2;
    uint16_t build3;
    uint8_t reserved[4]; /* zero */
    char productName[VANTREL_VERSION_TEXT_SIZE];
    char fileDescription[VANTREL_VERSION_TEXT_SIZE];
};

/* A record shorter than this does not hold the five parts. */
#define VANTREL_VERSION_MIN_RECORD_SIZE (offsetof(struct VantrelVersionRecord, reserved))

#ifdef __cplusplus
#define VANTREL_VERSION_STATIC_ASSERT static_assert
#else
#define VANTREL_VERSION_STATIC_ASSERT _Static_assert
#endif

VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, magic) == 0, "magic at 0");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, recordSize) == 8, "recordSize at 8");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, major) == 12, "major at 12");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, minor) == 13, "minor at 13");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, build1) == 14, "build1 at 14");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, build2) == 16, "build2 at 16");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, build3) == 18, "build3 at 18");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, reserved) == 20, "reserved at 20");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, productName) == 24, "productName at 24");
VANTREL_VERSION_STATIC_ASSERT(offsetof(struct VantrelVersionRecord, fileDescription) == 88, "fileDescription at 88");
VANTREL_VERSION_STATIC_ASSERT(sizeof(struct VantrelVersionRecord) == 152, "record is 152 bytes");

#endif
