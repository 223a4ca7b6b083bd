#include "log/SorbexPools.h"

// Element sizes. The record pools of the row decoding (columns, column
// descriptors, data rows, modified rows) and the index key and value buffers
// take the sizes of the records they hold; these are their sizes until those
// records are built.
namespace {
constexpr int kTmpBufSize = 8192;
constexpr int kSqlBufSize = 65536;
constexpr int kCopyBufSize = 16384;
constexpr int kIndexValueBufSize = 8192;
constexpr int kIndexKeyBufSize = 8192;
constexpr int kNamesSize = 260;
constexpr int kColumnSize = 256;
constexpr int kColDescSize = 256;
constexpr int kDataParserSize = 512;
constexpr int kDatarowSize = 256;
constexpr int kModrowSize = 512;
constexpr int kLoginSize = 1328;
constexpr int kRowRevSize = 2132;
// A table's and a transaction's statistics of the load analysis, with
// their 8-byte pointers (events/logevent.h checks them).
constexpr int kTblStatsSize = 40;
constexpr int kTimeStatsSize = 224;
constexpr int kTdescSize = 176;
constexpr int kValueTextSize = 32768;
}  // namespace

// Built right after the process logger, before other static objects, so
// that those may take buffers while they are built and destroyed.
BufPool TheTmpBufPool __attribute__((init_priority(102)))(kTmpBufSize, 0);
BufPool TheSqlBufPool __attribute__((init_priority(102)))(kSqlBufSize, 0);
BufPool TheIndexValueBufPool __attribute__((init_priority(102)))(kIndexValueBufSize, 0);
BufPool TheIndexKeyBufPool __attribute__((init_priority(102)))(kIndexKeyBufSize, 0);
BufPool TheNamesPool __attribute__((init_priority(102)))(kNamesSize, 0);
BufPool TheColumnPool __attribute__((init_priority(102)))(kColumnSize, 0);
BufPool TheColDescPool __attribute__((init_priority(102)))(kColDescSize, 0);
BufPool TheDataParserPool __attribute__((init_priority(102)))(kDataParserSize, 0);
BufPool TheDatarowPool __attribute__((init_priority(102)))(kDatarowSize, 0);
BufPool TheModrowPool __attribute__((init_priority(102)))(kModrowSize, 0);
BufPool TheCopyBufPool __attribute__((init_priority(102)))(kCopyBufSize, 0);
BufPool TheLoginPool __attribute__((init_priority(102)))(kLoginSize, 0);
BufPool TheRowRevPool __attribute__((init_priority(102)))(kRowRevSize, 0);
BufPool TheTblStatsPool __attribute__((init_priority(102)))(kTblStatsSize, 0);
BufPool TheTimeStatsPool __attribute__((init_priority(102)))(kTimeStatsSize, 0);
BufPool TheTdescPool __attribute__((init_priority(102)))(kTdescSize, 0);
BufPool TheBufPool __attribute__((init_priority(102)))(kValueTextSize, 0);
BufPool TheBlobBufPool __attribute__((init_priority(102)))(kValueTextSize, 0);

uint64_t PoolBytes(BufPool& pool) {
    return static_cast<uint64_t>(pool.GetBufSiz()) * static_cast<uint64_t>(pool.GetAllocatedCount());
}
