// The rows of corvAuditCollectDataFiles through which the collection
// programs learn which audit data files are complete: status 0 while a
// file is written, 1 when it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ODBC {
class Connection;
}

enum DataFileStatus : int {
    DataFileBeingWritten = 0,
    DataFileComplete = 1,
};

class DataFileStatusSink {
public:
    virtual ~DataFileStatusSink() = default;
    virtual void Begin() = 0;
    // databaseId is the product database id; 0 is stored as NULL.
    virtual void FileCreate(const std::u16string& fileName, uint32_t databaseId) = 0;
    virtual void FileComplete(const std::u16string& fileName) = 0;
    virtual void End() = 0;
};

class CDataFileStatus : public DataFileStatusSink {
public:
    explicit CDataFileStatus(const char16_t* wszInstanceName);
    ~CDataFileStatus() override;

    void Begin() override;
    void FileCreate(const std::u16string& fileName, uint32_t databaseId) override;
    void FileComplete(const std::u16string& fileName) override;
    void End() override {}

private:
    std::u16string m_instanceName;
    std::unique_ptr<ODBC::Connection> m_connection;
};
