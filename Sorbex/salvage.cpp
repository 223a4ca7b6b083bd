#include "salvage.h"

#include <cstring>

#include "ByteIo.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "PageFormat.h"
#include "SorbexFrame.h"
#include "StatusCallback.h"
#include "column.h"
#include "dataset.h"
#include "inmemtable.h"
#include "page.h"
#include "scriptstmt.h"

namespace {

constexpr size_t kMaxDatabaseNameChars = 255;
constexpr size_t kMaxTableNameChars = 255;
constexpr uint32_t kStatusKindScript = 3;

}  // namespace

CSalvage::CSalvage(IFileProxy* pageReader, DB* connection, const char* databaseName, CDBObject* dictionary,
                   CVlog* log, CColDescHash* columns)
    : m_pageReader(pageReader),
      m_connection(connection),
      m_databaseName(std::string(databaseName ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_dictionary(dictionary),
      m_log(log),
      m_columns(columns) {}

CSalvage::CSalvage(const char* databaseName, const char* const* backupFiles, uint32_t count, CDBObject* dictionary,
                   CColDescHash* columns)
    : m_databaseName(std::string(databaseName ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_dictionary(dictionary),
      m_columns(columns),
      m_dataSet(std::make_unique<CCorvSQLDataSet>(m_databaseName.c_str(), backupFiles, count)) {}

CSalvage::~CSalvage() { m_script.Close(); }

int CSalvage::OpenScript(const char* scriptFile) {
    if (!m_script.Open(scriptFile)) return 0;
    return m_script.WriteBom();
}

int CSalvage::WriteLine(const std::u16string& text) { return m_script.WriteLine(text.c_str()); }

int CSalvage::SalvageFromDataSet(const char* scriptFile, const char16_t* tableName, int stopOnError, int blobs,
                                 int32_t* rowsWritten) {
    if (rowsWritten) *rowsWritten = 0;
    if (!m_dataSet) return 0;
    m_stopOnError = stopOnError;
    m_blobs = blobs;
    m_rowsWritten = 0;
    if (!OpenScript(scriptFile)) return 0;
    std::u16string wide(tableName ? tableName : u"");
    if (wide.size() > kMaxTableNameChars) wide.resize(kMaxTableNameChars);
    try {
        CCorvInMemTable table(Utf16ToAnsi(wide).c_str(), m_dataSet.get(), m_columns);
        const CColumnDesc* desc = table.GetColumnDesc();
        if (desc != nullptr) {
            m_objectId = table.GetObjectId();
            // The backups' name goes into the script as an identifier.
            m_tableName = QuoteIdentifier(wide.c_str());
            // Rows keep their identity values, which the server takes only
            // while identity_insert is on.
            const bool identity = desc->HasIdentity() != 0;
            if (identity && !WriteLine(u"set identity_insert " + m_tableName + u" on")) return 0;
            g_StatusCallback.Reset();
            g_StatusCallback.Current().kind = kStatusKindScript;
            g_StatusCallback.Current().recordCount = 0;
            PageId id{};
            BYTE* page = nullptr;
            int end = 0;
            for (table.GetFirstPage(&id, &page, &end); !end; table.GetNextPage(&id, &page, &end)) {
                if (!WritePageRows(page, *desc, false)) return 0;
            }
            if (identity && !WriteLine(u"set identity_insert " + m_tableName + u" off")) return 0;
        }
    } catch (const CvAppException& e) {
        SbxSetLastErrorMsg(e.GetMessage());
        return 0;
    }
    if (m_script.Close() != 1) return 0;
    if (rowsWritten) *rowsWritten = static_cast<int32_t>(m_rowsWritten);
    return 1;
}

int CSalvage::WritePageRows(const BYTE* page, const CColumnDesc& desc, bool scan) {
    if (page[Page::kTypeOffset] != Page::kPageTypeData) return 1;
    const uint16_t slotCount = ByteIo::GetU16(page + Page::kSlotCountOffset);
    uint32_t slots = slotCount;
    if (scan) {
        // A released page that still has slots was taken by another object.
        if (slotCount != 0) return 1;
        const uint32_t freeData = ByteIo::GetU16(page + Page::kFreeDataOffset);
        slots = freeData < Page::kSize ? (Page::kSize - freeData) / 2 : 0;
    }
    // The slot array lies at the page's end, below the data.
    if (slots > Page::kSize / 2) slots = Page::kSize / 2;
    uint32_t previousOffset = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        const uint32_t offset = ByteIo::GetU16(page + Page::kSlotArrayEnd - 2 * i);
        if (offset == 0) continue;
        if (offset > Page::kMaxRowOffset) {
            if (scan) return 1;
            continue;
        }
        if (scan && !CheckRowAtOffset(page, offset, static_cast<uint16_t>(desc.GetColCnt()))) return 1;
        const BYTE* row = page + offset;
        const uint32_t length = GetRowLength(row, Page::kSize - offset);
        const uint8_t type = GetRowType(row);
        const bool same = offset == previousOffset;
        previousOffset = offset;
        if (length == 0 || (type != Row::kPrimary && type != Row::kForwarded) || same) continue;
        CScriptStmt statement(row, length, &desc);
        const char16_t* text = nullptr;
        if (!statement.BuildInsert(nullptr, m_tableName.c_str(), 1, &text)) {
            if (m_stopOnError) return 0;
            continue;
        }
        // An empty text writes nothing and counts as nothing: the count is
        // of the statements in the script.
        if (text == nullptr || text[0] == u'\0') continue;
        if (!m_script.WriteLine(text)) return 0;
        ++m_rowsWritten;
        ++g_StatusCallback.Current().recordCount;
        g_StatusCallback.Report();
    }
    return 1;
}
