// The settings of the server components process for one SQL Server
// instance: the install directory from the registry and the configuration
// variables of the instance's configuration database. One Config is current
// at a time; it is replaced whole and never changed once current, and a
// holder of the previous one keeps it alive until it lets go.
#pragma once

#include <memory>
#include <string>

#include "Config.h"  // CvServer's DatabaseInstance
#include "CvTypes.h"
#include "FbtConfig.h"
#include "Mutex.h"
#include "Path.h"

namespace ODBC {
class ConnectionPool;
class Statement;
}  // namespace ODBC

namespace CvS2 {

class Config {
public:
    Config() = default;

    // The current configuration, or null before the first Reload.
    static std::shared_ptr<const Config> GetCurrent();
    // Loads a new configuration and makes it current; an exception leaves
    // the previous one current.
    static void Reload(const ServerComponents::DatabaseInstance& instance, ODBC::ConnectionPool& pool);
    // For tests and shutdown: no configuration is current.
    static void ClearCurrent();

    void loadBaseConfig(const ServerComponents::DatabaseInstance& instance, ODBC::ConnectionPool& pool);

    const ServerComponents::DatabaseInstance& GetInstance() const { return m_instance; }
    const std::u16string& GetDatabaseName() const { return m_databaseName; }
    const Path& GetInstallDirectory() const { return m_installDirectory; }
    const Path& GetDataFileShare() const { return m_dataFileShare; }
    const Path& GetDataFileDirectory() const { return m_dataFileDirectory; }
    DWORD GetDataFileMax() const { return m_dataFileMax; }
    bool GetExtendedAudit() const { return m_extendedAudit; }
    bool GetShutdownServerOnError() const { return m_shutdownServerOnError; }
    bool IsEmailConfigured() const { return m_emailConfigured; }
    const std::string& GetSmtpHost() const { return m_smtpHost; }
    WORD GetSmtpPort() const { return m_smtpPort; }
    const std::string& GetSmtpSender() const { return m_smtpSender; }
    const std::string& GetErrorRecipient() const { return m_errorRecipient; }
    DWORD GetCollectionLockLease() const { return m_collectionLockLease; }
    const FbtConfig& GetFbtConfig() const { return m_fbt; }
    FbtConfig& GetFbtConfig() { return m_fbt; }

private:
    ServerComponents::DatabaseInstance m_instance;
    std::u16string m_databaseName = u"corvane";
    Path m_installDirectory;
    Path m_dataFileShare;
    Path m_dataFileDirectory;
    DWORD m_dataFileMax = 500;
    bool m_extendedAudit = false;
    bool m_shutdownServerOnError = false;
    bool m_emailConfigured = false;
    std::string m_smtpHost;
    WORD m_smtpPort = 25;
    std::string m_smtpSender;
    std::string m_errorRecipient;
    DWORD m_collectionLockLease = 0;  // seconds; set by loadBaseConfig
    FbtConfig m_fbt;
};

// A '0' or '1' configuration variable; an absent or NULL one gives the
// default, anything else gives it with a warning.
bool GetBoolConfigVar(ODBC::Statement& statement, const char16_t* database, const char16_t* name, bool defaultValue);

// A decimal configuration value: true with the value when the text is only
// digits and fits 64 bits.
bool ParseDecimal(const std::u16string& text, uint64_t& value);

}  // namespace CvS2
