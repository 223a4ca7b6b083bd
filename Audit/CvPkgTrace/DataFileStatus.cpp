#include "DataFileStatus.h"

#include "AuditConfig.h"
#include "CvException.h"
#include "ODBC.h"

namespace {

constexpr SQLULEN kFileNameColumnSize = 510;

// Parameter 1 of both statements: the file name as wide characters, its
// length in bytes.
void BindFileName(ODBC::Parameters& params, std::u16string& name, SQLLEN& length) {
    length = static_cast<SQLLEN>(name.size() * sizeof(char16_t));
    params.Bind(1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, kFileNameColumnSize, 0, name.data(), length, &length);
}

}  // namespace

CDataFileStatus::CDataFileStatus(const char16_t* wszInstanceName) {
    CV_ASSERT(wszInstanceName != NULL);
    m_instanceName = wszInstanceName;
}

CDataFileStatus::~CDataFileStatus() = default;

void CDataFileStatus::Begin() {
    m_connection = std::make_unique<ODBC::Connection>(CAuditConfig::ConnectionString(m_instanceName).c_str());
}

void CDataFileStatus::FileCreate(const std::u16string& fileName, uint32_t databaseId) {
    ODBC::Statement statement(*m_connection);
    ODBC::Parameters params(statement);
    std::u16string name = fileName;
    SQLLEN nameLength = 0;
    BindFileName(params, name, nameLength);
    // A 32-bit integer: product database ids go well beyond a small
    // integer's 32,767.
    SQLINTEGER dbid = static_cast<SQLINTEGER>(databaseId);
    SQLLEN dbidIndicator = databaseId == 0 ? SQL_NULL_DATA : 0;
    params.Bind(2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &dbid, sizeof dbid, &dbidIndicator);
    std::u16string sql = u"INSERT INTO " + QuoteIdentifier(g_configDatabase, u'[', u']') +
                         u"..corvAuditCollectDataFiles(filename, dbid, status) VALUES(?, ?, 0)";
    statement.ExecDirect(sql.c_str());
}

void CDataFileStatus::FileComplete(const std::u16string& fileName) {
    ODBC::Statement statement(*m_connection);
    ODBC::Parameters params(statement);
    std::u16string name = fileName;
    SQLLEN nameLength = 0;
    BindFileName(params, name, nameLength);
    std::u16string sql = u"UPDATE " + QuoteIdentifier(g_configDatabase, u'[', u']') +
                         u"..corvAuditCollectDataFiles SET status = 1 WHERE filename = ?";
    statement.ExecDirect(sql.c_str());
}
