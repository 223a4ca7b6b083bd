// The log reader's named pools of fixed-size buffers and records.
#pragma once

#include "BufPool.h"

extern BufPool TheTmpBufPool;
extern BufPool TheSqlBufPool;
extern BufPool TheIndexValueBufPool;
extern BufPool TheIndexKeyBufPool;
extern BufPool TheNamesPool;
extern BufPool TheColumnPool;
extern BufPool TheColDescPool;
extern BufPool TheDataParserPool;
extern BufPool TheDatarowPool;
extern BufPool TheModrowPool;
extern BufPool TheCopyBufPool;
extern BufPool TheLoginPool;
extern BufPool TheRowRevPool;
extern BufPool TheTblStatsPool;
extern BufPool TheTimeStatsPool;
extern BufPool TheTdescPool;
// 32768-byte value texts of the row decoders and values of the BLOB readers.
extern BufPool TheBufPool;
extern BufPool TheBlobBufPool;

// Bytes a pool has taken from the system: element size times elements.
uint64_t PoolBytes(BufPool& pool);
