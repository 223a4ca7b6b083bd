#include "CvS2Config.h"

#include "CollectionLock.h"
#include "ConnectionPool.h"
#include "CvException.h"
#include "Logger.h"
#include "ODBC.h"
#include "PooledConnection.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"

namespace CvS2 {

namespace {

Mutex g_currentLock;                    // guards g_current
std::shared_ptr<const Config> g_current;

// The value of a variable; false when it is absent or NULL.
bool ReadVar(ODBC::Statement& statement, const std::u16string& database, const char16_t* name,
             std::u16string& value) {
    char16_t buffer[256];
    int found = ServerComponents::GetConfigVar(statement, database.c_str(), name, buffer);
    value = found == 1 ? std::u16string(buffer) : std::u16string();
    return found == 1;
}

}  // namespace

bool ParseDecimal(const std::u16string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + static_cast<uint64_t>(c - u'0');
    }
    value = v;
    return true;
}

std::shared_ptr<const Config> Config::GetCurrent() {
    MutexHolder hold(g_currentLock);
    return g_current;
}

void Config::ClearCurrent() {
    std::shared_ptr<const Config> old;
    MutexHolder hold(g_currentLock);
    old.swap(g_current);
}

void Config::Reload(const ServerComponents::DatabaseInstance& instance, ODBC::ConnectionPool& pool) {
    auto config = std::make_shared<Config>();
    config->loadBaseConfig(instance, pool);
    config->m_fbt.load(pool, config->m_extendedAudit);
    std::shared_ptr<const Config> old;
    {
        MutexHolder hold(g_currentLock);
        old = std::move(g_current);
        g_current = std::move(config);
    }
}

void Config::loadBaseConfig(const ServerComponents::DatabaseInstance& instance, ODBC::ConnectionPool& pool) {
    CvDebug(u"Config::loadBaseConfig(\"%ls\")", instance.GetFullName().c_str());
    m_instance = instance;
    m_databaseName = u"corvane";
    {
        Win32::RegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, ServerComponents::kServerComponentsKey, KEY_READ);
        m_installDirectory = Path(key.QueryString(ServerComponents::kInstallDirectoryValue, false));
    }

    PooledConnection connection(pool);
    ODBC::Statement statement(*connection);
    std::u16string value;
    m_smtpHost = ReadVar(statement, m_databaseName, u"SMTPServerHostName", value) ? WideStringToTString(value) : "";

    m_smtpPort = 25;
    if (ReadVar(statement, m_databaseName, u"SMTPServerPort", value)) {
        uint64_t port = 0;
        if (!ParseDecimal(value, port))
            CvWarning(
                "The SMTPServerPort configuration variable in corvAuditCollectConfigVars is not a number; using the "
                "default port (25)");
        else if (port > 65535)
            CvWarning(
                "The SMTPServerPort configuration variable in corvAuditCollectConfigVars is greater than 65535; using "
                "the default port (25)");
        else
            m_smtpPort = static_cast<WORD>(port);
    }
    m_smtpSender = ReadVar(statement, m_databaseName, u"SMTPSender", value) ? WideStringToTString(value) : "";
    m_errorRecipient = ReadVar(statement, m_databaseName, u"OnErrorEmail", value) ? WideStringToTString(value) : "";
    m_dataFileShare = ReadVar(statement, m_databaseName, u"DataFileShare", value) ? Path(value) : Path();
    m_dataFileDirectory = ReadVar(statement, m_databaseName, u"DataFileDirectory", value) ? Path(value) : Path();

    m_dataFileMax = 500;
    if (ReadVar(statement, m_databaseName, u"DataFileMax", value)) {
        uint64_t limit = 0;
        if (!ParseDecimal(value, limit) || limit > 0xFFFFFFFFu)
            CvWarning(
                "The DataFileMax configuration variable in corvAuditCollectConfigVars is not a number; using the "
                "default limit (500 MB)");
        else
            m_dataFileMax = static_cast<DWORD>(limit);
    }
    m_shutdownServerOnError = GetBoolConfigVar(statement, m_databaseName.c_str(), u"ShutdownServerOnError", false);
    m_extendedAudit = GetBoolConfigVar(statement, m_databaseName.c_str(), u"ExtendedAudit", false);

    m_collectionLockLease = kDefaultCollectionLockLease;
    if (ReadVar(statement, m_databaseName, u"CollectionLockLease", value)) {
        uint64_t lease = 0;
        if (!ParseDecimal(value, lease) || lease == 0 || lease > 0xFFFFFFFFu)
            CvWarning(
                "The CollectionLockLease configuration variable in corvAuditCollectConfigVars is not a number of "
                "seconds above 0; using the default lease (%lu seconds)",
                static_cast<unsigned long>(kDefaultCollectionLockLease));
        else
            m_collectionLockLease = static_cast<DWORD>(lease);
    }
    m_emailConfigured = !m_smtpHost.empty() && !m_smtpSender.empty();
}

bool GetBoolConfigVar(ODBC::Statement& statement, const char16_t* database, const char16_t* name, bool defaultValue) {
    char16_t value[256];
    if (ServerComponents::GetConfigVar(statement, database, name, value) != 1) return defaultValue;
    std::u16string text(value);
    if (text == u"1") return true;
    if (text == u"0") return false;
    CvWarning(u"The %ls configuration variable in corvAuditCollectConfigVars is incorrect; the value must be '0' or "
              u"'1'.",
              name);
    return defaultValue;
}

}  // namespace CvS2
