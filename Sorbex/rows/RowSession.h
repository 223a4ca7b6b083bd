// CRowSession: the row part of a session handle, over its browsing part:
// the dictionary, the server's databases, the column descriptors of the
// attached database and the row decoding, with the filters that name
// their tables through the dictionary.
#pragma once

#include <cstdint>
#include <memory>

#include "records/BrowseSession.h"
#include "rows/decoder.h"

class CColDescHash;
class CDBList;

class CRowSession : public CBrowseSession {
public:
    CRowSession();
    ~CRowSession();

    void SetNoReconstructBlobs(int32_t flag) { m_noReconstructBlobs = flag; }
    int32_t GetNoReconstructBlobs() const { return m_noReconstructBlobs; }
    // Row decoding: a decoder per table, the current one, the column list.
    CHandleDecoding& GetDecoding() { return m_decoding; }
    // The column cache, for the salvage and the extracts.
    CColDescHash* GetColumnCache() { return m_pColDescHash.get(); }
    // The server's databases, as the connect listed them.
    CDBList* GetDatabaseList() { return m_pDbList.get(); }

    int FilterTableName(const char16_t* name);
    int FilterDroppedTable(const char16_t* name, int32_t objectId, int32_t droppedId);

protected:
    // A table name through the dictionary; 0 with its failure text.
    int ResolveTableName(const char16_t* name, uint32_t* objectId);

    std::unique_ptr<CDBObject> m_pOwnedDictionary;  // m_pDictionary
    std::unique_ptr<CColDescHash> m_pColDescHash;
    std::unique_ptr<CDBList> m_pDbList;
    int32_t m_noReconstructBlobs = 0;
    CHandleDecoding m_decoding;  // its decoders read through the connection, proxy and clones above
};
