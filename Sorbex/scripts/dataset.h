// The backup data set: full and differential database backups turned into a
// page store that holds, for every data page of the database, where its
// newest copy lies (which backup file, which file offset). Pages are read
// again on demand, one 8 KB read each. Everything here fails by throwing
// CvAppException.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "log/FileProxy.h"
#include "StrPool.h"
#include "rows/page.h"

class CBackupFileProxy;
class CVlogMtf;

// Page ids ordered by file id, then page number.
struct PageIdLess {
    bool operator()(const PageId& a, const PageId& b) const {
        return a.file != b.file ? a.file < b.file : a.page < b.page;
    }
};

// What the in-memory tables read pages from.
class CCorvPageSource {
public:
    virtual ~CCorvPageSource() = default;
    // The page's 8192 bytes into buffer with *found 1; the buffer is left
    // alone and *found 0 when the source does not have the page.
    virtual void ReadPage(const PageId& id, BYTE* buffer, int* found) = 0;
};

class CCorvSQLDataSet : public CCorvPageSource {
public:
    // A page's newest copy: the backup entry's index and the file offset of
    // its 8192 bytes.
    struct PageLocation {
        uint32_t entry;
        uint64_t offset;
    };

    // Builds the file list and the page map of the database's backups.
    CCorvSQLDataSet(const char* databaseName, const char* const* fileNames, uint32_t count);
    ~CCorvSQLDataSet() override;
    CCorvSQLDataSet(const CCorvSQLDataSet&) = delete;
    CCorvSQLDataSet& operator=(const CCorvSQLDataSet&) = delete;

    void ReadPage(const PageId& id, BYTE* buffer, int* found) override;
    // The page map in key order: *end 1 past the last id.
    void GetFirstPageId(PageId* id, int* end) const;
    void GetNextPageId(PageId* id, int* end) const;
    size_t GetPageCount() const { return m_pages.size(); }
    const std::map<PageId, PageLocation, PageIdLess>& GetPageMap() const { return m_pages; }

private:
    struct BackupEntry {
        const char* fileName;  // in m_arena
        std::u16string wideName;
        std::unique_ptr<CBackupFileProxy> proxy;
    };
    // One backup set of the files, as its configuration record describes it.
    struct SetDescription {
        uint8_t type;        // 'D' full, 'I' differential, 'F' file backup
        uint32_t entry;      // the backup file's index
        uint32_t position;   // among the sets of that file, from 0
        uint64_t startDate;  // the packed date of the record, for ordering
        SYSTEMTIME start, finish;
    };

    void BuildFileList(const char* const* fileNames, uint32_t count);
    void ReadSets(std::vector<SetDescription>& full, std::vector<SetDescription>& differential,
                  std::vector<SetDescription>& fileSets);
    void LoadSet(const SetDescription& set);
    void BuildDataFileIdMap(uint32_t entry, CVlogMtf& reader);
    void Open(CVlogMtf& reader, uint32_t entry);

    std::string m_databaseName;
    CStrPool m_arena;
    std::vector<BackupEntry> m_entries;
    std::map<PageId, PageLocation, PageIdLess> m_pages;
};

// The data set as the page reader of the BLOB readers: a page is its newest
// copy in the backups. Only whole pages are read; a page the backups do not
// hold, or a data set failure (its text becomes the last error), fails the
// read. Nothing else of a file proxy is served.
class CDataSetPageReader : public IFileProxy {
public:
    explicit CDataSetPageReader(CCorvSQLDataSet& dataSet);
    CDataSetPageReader(const CDataSetPageReader&) = delete;
    CDataSetPageReader& operator=(const CDataSetPageReader&) = delete;

    int Attach(const char*, const char*, uint32_t) override { return 0; }
    int Detach() override { return 1; }
    int ReadLogFile(uint32_t, uint64_t, uint32_t, void*, uint32_t*) override { return 0; }
    int GetHandle() override { return -1; }
    // The page into the buffer that *page designates (the reader's own
    // when it designates none).
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override;
    // One whole page at a multiple of 8192 bytes.
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead) override;
    void SetReadAhead(int) override {}
    void FlushCache() override {}
    int ReadData(uint32_t, uint32_t, uint64_t, uint32_t, void*, uint32_t*) override { return 0; }

private:
    CCorvSQLDataSet& m_dataSet;
    std::vector<BYTE> m_page;
};
