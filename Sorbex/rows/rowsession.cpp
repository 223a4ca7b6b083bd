// The row part of a session handle: what it owns of the dictionary, the
// column descriptors and the row decoding, and the table filters that
// resolve a table's name through the dictionary.
#include "rows/RowSession.h"

#include "log/SorbexFrame.h"
#include "rows/column.h"
#include "rows/dbobject.h"

CRowSession::CRowSession() = default;
CRowSession::~CRowSession() = default;

int CRowSession::ResolveTableName(const char16_t* name, uint32_t* objectId) {
    *objectId = 0;
    if (m_pDictionary == nullptr) {
        SbxSetLastErrorMsg("Table name not found");
        return 0;
    }
    char type = 0;
    return m_pDictionary->GetObjectIdByName(m_databaseName.c_str(), name, objectId, &type);
}

int CRowSession::FilterTableName(const char16_t* name) {
    if (!RequireFilter()) return 0;
    uint32_t objectId = 0;
    if (!ResolveTableName(name, &objectId)) return 0;
    m_pFilter->AddTableId(static_cast<int32_t>(objectId));
    return 1;
}

int CRowSession::FilterDroppedTable(const char16_t* name, int32_t objectId, int32_t droppedId) {
    if (!RequireFilter()) return 0;
    uint32_t id = static_cast<uint32_t>(objectId);
    if (objectId == 0 && name != nullptr && !ResolveTableName(name, &id)) return 0;
    if (m_pDictionary == nullptr) {
        SbxSetLastErrorMsg("Table name not found");
        return 0;
    }
    // Records of the dropped table carry its old id: the dictionary maps it
    // to the table's, and the filter keeps it.
    m_pDictionary->SetObjectAlias(static_cast<uint32_t>(droppedId), id);
    m_pFilter->AddTableId(droppedId);
    return 1;
}
