#include "scripts/dataset.h"

#include <algorithm>
#include <cstring>

#include "ByteIo.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "log/FileProxy.h"
#include "log/MtfFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/vlogmtf.h"

namespace {

constexpr DWORD kArenaSize = 65536;
constexpr DWORD kArenaGrowth = 32768;
constexpr size_t kMaxFileNameChars = 259;

[[noreturn]] void Fail(const std::string& text) { throw CvAppException(text); }

}  // namespace

CCorvSQLDataSet::CCorvSQLDataSet(const char* databaseName, const char* const* fileNames, uint32_t count)
    : m_databaseName(databaseName ? databaseName : ""), m_arena(kArenaSize, kArenaGrowth) {
    BuildFileList(fileNames, count);
    std::vector<SetDescription> full, differential, fileSets;
    ReadSets(full, differential, fileSets);
    if (full.empty())
        Fail("There are no available full database backup sets. At least one full database backup must be provided "
             "as input.");
    const SetDescription& newest = full.back();
    LoadSet(newest);
    for (const SetDescription& set : differential)
        if (set.startDate > newest.startDate) LoadSet(set);
}

CCorvSQLDataSet::~CCorvSQLDataSet() = default;

void CCorvSQLDataSet::BuildFileList(const char* const* fileNames, uint32_t count) {
    if (fileNames == nullptr && count != 0) Fail("CCorvSQLDataSet::BuildFileList(), invalid input");
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = fileNames[i];
        if (name == nullptr) Fail("CCorvSQLDataSet::BuildFileList(), invalid input");
        char* copy = nullptr;
        if (!m_arena.AddString(name, static_cast<unsigned>(std::strlen(name) + 1), copy))
            Fail("CCorvSQLDataSet::BuildFileList(), Unexpected file pool AddString() failure");
        BackupEntry entry;
        entry.fileName = copy;
        entry.wideName = AnsiToUtf16(name);
        if (entry.wideName.size() > kMaxFileNameChars) entry.wideName.resize(kMaxFileNameChars);
        entry.proxy = std::make_unique<CBackupFileProxy>(entry.wideName, nullptr);
        if (!entry.proxy->IsValid())
            Fail(CvFormat("CCorvSQLDataSet::BuildFileList(), Failed to open the backup file, %s", name));
        m_entries.push_back(std::move(entry));
    }
}

void CCorvSQLDataSet::Open(CVlogMtf& reader, uint32_t entry) {
    if (!reader.Open(m_databaseName.c_str(), m_entries[entry].proxy->GetHandle()))
        Fail(CvFormat("CCorvSQLDataSet::BuildDataSets(), the backup file %s cannot be read: %s",
                      m_entries[entry].fileName, SbxGetLastErrorMsg().c_str()));
}

// Every set of every file, filed by type in date order. A file whose first
// configuration record is not a backup set's ("SCIN"), or that holds no set
// of the database, is refused by name: without its sets the build would go
// on with an empty page map and a later failure would name another cause.
void CCorvSQLDataSet::ReadSets(std::vector<SetDescription>& full, std::vector<SetDescription>& differential,
                               std::vector<SetDescription>& fileSets) {
    for (uint32_t e = 0; e < m_entries.size(); ++e) {
        CVlogMtf reader;
        Open(reader, e);
        if (reader.GetFirstConfigTagState() < 0)
            Fail(CvFormat("CCorvSQLDataSet::BuildDataSets(), the first backup set of %s has no \"SCIN\" "
                          "configuration record; the file is not a SQL Server database backup",
                          m_entries[e].fileName));
        if (reader.GetAcceptedSets() == 0)
            Fail(CvFormat("CCorvSQLDataSet::BuildDataSets(), the backup file %s holds no backup set of database %s",
                          m_entries[e].fileName, m_databaseName.c_str()));
        uint32_t position = 0;
        for (uint32_t seen = reader.GetAcceptedSets(); seen != 0;) {
            const BYTE* record = reader.GetConfigRecord();
            SetDescription set{};
            set.type = record[Mtf::kConfigBackupTypeOffset];
            set.entry = e;
            set.position = position++;
            set.startDate = CVlogMtf::PackedDate(record + Mtf::kConfigFirstDateOffset);
            set.start = CVlogMtf::DecodeDate(record + Mtf::kConfigFirstDateOffset);
            set.finish = CVlogMtf::DecodeDate(record + Mtf::kConfigSecondDateOffset);
            if (set.type == Mtf::kBackupTypeDatabase) full.push_back(set);
            else if (set.type == Mtf::kBackupTypeDifferential) differential.push_back(set);
            else if (set.type == Mtf::kBackupTypeFile) fileSets.push_back(set);
            if (!reader.NextSet())
                Fail(CvFormat("CCorvSQLDataSet::BuildDataSets(), the backup file %s cannot be read: %s",
                              m_entries[e].fileName, SbxGetLastErrorMsg().c_str()));
            if (reader.GetAcceptedSets() == seen) break;
            seen = reader.GetAcceptedSets();
        }
    }
    auto byDate = [](const SetDescription& a, const SetDescription& b) { return a.startDate < b.startDate; };
    std::stable_sort(full.begin(), full.end(), byDate);
    std::stable_sort(differential.begin(), differential.end(), byDate);
    std::stable_sort(fileSets.begin(), fileSets.end(), byDate);
}

void CCorvSQLDataSet::LoadSet(const SetDescription& set) {
    CVlogMtf reader;
    Open(reader, set.entry);
    for (uint32_t i = 0; i < set.position; ++i) {
        const uint32_t before = reader.GetAcceptedSets();
        if (!reader.NextSet() || reader.GetAcceptedSets() == before) Fail("Unexpected eof");
    }
    BuildDataFileIdMap(set.entry, reader);
}

void CCorvSQLDataSet::BuildDataFileIdMap(uint32_t entry, CVlogMtf& reader) {
    const uint32_t setsBefore = reader.GetAcceptedSets();
    int end = 0;
    if (!reader.FindDataStream(&end)) Fail("CCorvSQLDataSet::BuildDataFileIdMap() GetBackupStream() failed");
    // A set without a data stream would otherwise lend it the next set's.
    if (end || reader.GetAcceptedSets() != setsBefore)
        Fail("CCorvSQLDataSet::BuildDataFileIdMap() GetBackupStream() returned eof unexpectedly");
    if (reader.GetHandle() < 0) Fail("CCorvSQLDataSet::BuildDataFileIdMap() GetCurrentFilePointer() failed");
    // The pages start on the stream's first multiple of 4, as a log
    // backup's blocks do: SQL Server pads the data with two bytes in front.
    BYTE block[Page::kSize];
    const uint32_t pad = static_cast<uint32_t>((Mtf::kStreamAlignment - reader.GetStreamDataPosition() % Mtf::kStreamAlignment) %
                                               Mtf::kStreamAlignment);
    if (pad != 0 && reader.GetRemainingStreamBytes() >= pad) {
        uint32_t got = 0;
        if (!reader.ReadStreamData(block, pad, &got, &end) || got != pad)
            Fail("CCorvSQLDataSet::BuildDataFileIdMap() ReadStreamData() failed");
    }
    if (reader.GetRemainingStreamBytes() % Page::kSize != 0)
        Fail(CvFormat("CCorvSQLDataSet::BuildDataFileIdMap(), the data stream of %s holds %llu bytes, not whole "
                      "pages of 8192 bytes; the backup is damaged",
                      m_entries[entry].fileName,
                      static_cast<unsigned long long>(reader.GetRemainingStreamBytes())));
    uint64_t offset = reader.GetStreamDataPosition();
    for (;;) {
        uint32_t got = 0;
        end = 0;
        if (!reader.ReadStreamData(block, sizeof(block), &got, &end) || (!end && got != sizeof(block)))
            Fail("CCorvSQLDataSet::BuildDataFileIdMap() ReadStreamData() failed");
        if (end) break;
        if (block[0] != 0) {
            const PageId id{ByteIo::GetU32(block + Page::kPageNumberOffset), ByteIo::GetU16(block + Page::kFileIdOffset)};
            m_pages[id] = PageLocation{entry, offset};
        }
        offset += Page::kSize;
    }
}

void CCorvSQLDataSet::ReadPage(const PageId& id, BYTE* buffer, int* found) {
    *found = 0;
    auto it = m_pages.find(id);
    if (it == m_pages.end()) return;
    uint32_t got = 0;
    CBackupFileProxy& proxy = *m_entries[it->second.entry].proxy;
    if (!proxy.ReadLogFile(1, it->second.offset, Page::kSize, buffer, &got) || got != Page::kSize)
        Fail("CCorvSQLDataSet::ReadPage(), proxy->ReadData() failed");
    if (CheckTornPage(buffer)) Fail("CCorvSQLDataSet::ReadPage(), Unexpected torn page");
    *found = 1;
}

void CCorvSQLDataSet::GetFirstPageId(PageId* id, int* end) const {
    *end = m_pages.empty();
    if (!*end) *id = m_pages.begin()->first;
}

void CCorvSQLDataSet::GetNextPageId(PageId* id, int* end) const {
    auto it = m_pages.upper_bound(*id);
    *end = it == m_pages.end();
    if (!*end) *id = it->first;
}

CDataSetPageReader::CDataSetPageReader(CCorvSQLDataSet& dataSet) : m_dataSet(dataSet), m_page(Page::kSize, 0) {
    m_valid = true;
}

int CDataSetPageReader::ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t, BYTE** page) {
    if (page == nullptr) return 0;
    if (*page == nullptr) *page = m_page.data();
    int found = 0;
    try {
        m_dataSet.ReadPage(PageId{pageNumber, fileId}, *page, &found);
    } catch (const CvAppException& e) {
        SbxSetLastErrorMsg(e.GetMessage());
        return 0;
    }
    if (!found) SbxSetLastErrorMsg(CvFormat("page %u:%u is not in the backups", fileId, pageNumber).c_str());
    return found;
}

int CDataSetPageReader::ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                                     uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr || length != Page::kSize || offset % Page::kSize != 0 || offset / Page::kSize > UINT32_MAX ||
        fileId > UINT16_MAX)
        return 0;
    BYTE* page = static_cast<BYTE*>(buffer);
    if (!ReadPage(static_cast<uint16_t>(fileId), static_cast<uint32_t>(offset / Page::kSize), 0, &page)) return 0;
    if (bytesRead) *bytesRead = Page::kSize;
    return 1;
}
