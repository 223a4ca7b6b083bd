// One table of a page store without a server: the system tables' pages
// found from sysindexes page 24 of file 1 through their IAM chains, then
// the table's row in sysobjects, its IAM chain in sysindexes and its
// columns in syscolumns. Three query objects match the system-table rows.
// Everything here fails by throwing CvAppException.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "scripts/dataset.h"
#include "rows/datarow.h"

class CColDescHash;
class CColumnDesc;

// A query over the rows of a system table: a decoder over the table's
// descriptor and a result array that grows with its matches up to the
// query's capacity.
class CCorvQuery {
public:
    CCorvQuery(const CCorvQuery&) = delete;
    CCorvQuery& operator=(const CCorvQuery&) = delete;
    virtual ~CCorvQuery();
    // The result count to 0; later matches overwrite the entries from the first.
    virtual void Clear() { m_count = 0; }
    virtual void Query(const BYTE* row, uint32_t available, int* match) = 0;
    virtual uint32_t GetCount() const { return m_count; }

protected:
    explicit CCorvQuery(const CColumnDesc* desc);
    // Sets the row into the decoder; throws the query's DecodeData text.
    void SetRow(const BYTE* row, uint32_t available, const char* failure);
    // The raw value of a column; throws the query's texts when it cannot
    // be read or is missing.
    const uint8_t* Raw(const char16_t* column, uint32_t* length, const char* cannotRead, const char* missing);
    // Room for one more entry of entrySize bytes, or the text thrown.
    BYTE* NextEntry(uint32_t entrySize, uint32_t capacity, const char* tooLarge);

    CDataRow m_row;
    std::vector<BYTE> m_store;
    BYTE* m_results = nullptr;  // m_store's bytes
    uint32_t m_count = 0;
};

class CCorvQuerySysIndexesForIAM : public CCorvQuery {
public:
    struct Result {
        uint32_t page;
        uint16_t file;
    };
    static constexpr uint32_t kCapacity = 1365;
    static constexpr uint32_t kEntrySize = 6;  // page number u32, file id u16, packed
    CCorvQuerySysIndexesForIAM(const CColumnDesc* desc, uint32_t objectId, uint16_t indexId);
    void SetParameters(uint32_t objectId, uint16_t indexId) {
        m_objectId = objectId;
        m_indexId = indexId;
    }
    void Query(const BYTE* row, uint32_t available, int* match) override;
    Result GetResult(uint32_t i) const;

private:
    uint32_t m_objectId;
    uint16_t m_indexId;
};

class CCorvQuerySysObjectsForId : public CCorvQuery {
public:
    struct Result {
        int32_t id;
        int16_t uid;
        char xtype;
    };
    static constexpr uint32_t kCapacity = 1024;
    CCorvQuerySysObjectsForId(const CColumnDesc* desc, const char* tableName);
    void Query(const BYTE* row, uint32_t available, int* match) override;
    Result GetResult(uint32_t i) const;

private:
    std::string m_name;  // at most 256 bytes
};

class CCorvQuerySysColumnsForId : public CCorvQuery {
public:
    struct Result {
        char name[256];
        uint16_t colid;
        uint16_t length;
        int16_t xoffset;
        uint8_t xprec;
        uint8_t xscale;
        uint8_t xtype;
        uint8_t bitpos;
        int16_t colstat;
        int32_t reserved;
    };
    // The most columns a table of SQL Server can have; more throw.
    static constexpr uint32_t kCapacity = 1024;
    CCorvQuerySysColumnsForId(const CColumnDesc* desc, uint32_t objectId);
    void Query(const BYTE* row, uint32_t available, int* match) override;
    const Result& GetResult(uint32_t i) const;

private:
    uint32_t m_objectId;
};

// Runs the query over the rows of one page, stopping at a nonzero limit.
void GetFirstIAM(CCorvQuery& query, uint32_t limit, const BYTE* page);

class CCorvInMemTable {
public:
    using PageMap = std::map<PageId, int, PageIdLess>;

    // The page source and the column cache stay the caller's.
    CCorvInMemTable(const char* tableName, CCorvPageSource* source, CColDescHash* columns);
    ~CCorvInMemTable();
    CCorvInMemTable(const CCorvInMemTable&) = delete;
    CCorvInMemTable& operator=(const CCorvInMemTable&) = delete;

    size_t GetPageCount() const { return m_tablePages.size(); }
    // The table's page into the table's buffer; *found 0 for a page the
    // table does not have.
    void ReadPage(const PageId& id, BYTE** buffer, int* found);
    void GetFirstPage(PageId* id, BYTE** buffer, int* end);
    void GetNextPage(PageId* id, BYTE** buffer, int* end);
    int RunQuery(const PageMap& pages, CCorvQuery& query, uint32_t limit);
    // 0 while the table is empty.
    uint32_t GetObjectId() const { return m_objectId; }
    // The table's descriptor (null while the table is empty); it stays the table's.
    const CColumnDesc* GetColumnDesc() const { return m_desc.get(); }
    int16_t GetOwnerUid() const { return m_ownerUid; }

    // Walks an IAM chain into the map. The chain is followed at most as
    // many pages as the source can hold, and a page met twice ends it with
    // an error, so a damaged chain that points back cannot loop.
    static void BuildTable(const PageId& firstIam, PageMap& map, CCorvPageSource& source, BYTE* buffer);

private:
    void BuildSystemTables();
    void BuildSchema(uint32_t objectId);
    CColumnDesc* SystemDesc(uint32_t objectId, const char* missing);
    PageId FindFirstIam(const PageMap& sysindexes, CColumnDesc* desc, uint32_t objectId, uint16_t indexId,
                        const char* missing);

    std::string m_tableName;
    CCorvPageSource* m_source;
    CColDescHash* m_columns;
    uint32_t m_objectId = 0;
    int16_t m_ownerUid = 0;
    PageId m_firstIam{};
    PageMap m_tablePages, m_sysindexes, m_sysobjects, m_syscolumns;
    std::unique_ptr<CColumnDesc> m_desc;
    BYTE* m_page = nullptr;  // TheTmpBufPool
};
