// The push file facade: checks the arguments of every operation and
// forwards it to the object of the version that fits the file, version 2
// for writing, version 1 or 2 (chosen by the file's first bytes) for
// reading. Holds no version object while no file is open.
#pragma once

#include <memory>

#include "ICvPushFile.h"

class CvPushFile final : public ICvPushFile {
public:
    CvPushFile() = default;
    ~CvPushFile() override = default;
    CvPushFile(const CvPushFile&) = delete;
    CvPushFile& operator=(const CvPushFile&) = delete;

    void Release() override;
    int OpenFile(const char* path, int write) override;
    int CloseFile() override;
    int DeleteFile() override;
    const char* GetFileName() override;
    const char* GetPathAndFileName() override;
    int GetFileSize(LONGLONG& size) override;
    int GetFileHandle(int& handle) override;

    int Initialize(eCvPFMachineType machine, eCvPFServerType server, const char* srcServer, const char* srcDatabase,
                   const char* destRepository) override;
    int SetAgentVersion(BYTE major, BYTE minor, WORD build1, WORD build2, WORD build3) override;
    int SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) override;
    int SetUniqueIdRange(const char* first, const char* last) override;
    int CreateSection(const char* tag) override;
    int WriteRowToSection(const unsigned char* row, DWORD type, DWORD length) override;
    int CloseSection() override;

    int GetSchemaVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) override;
    int GetSourceVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) override;
    int GetSectionCount(DWORD& count) override;
    int GetTimeRange(SYSTEMTIME& start, SYSTEMTIME& end) override;
    int GetUniqueIdRange(char* first, DWORD firstSize, char* last, DWORD lastSize) override;
    int GetServerType(eCvPFServerType& type) override;
    int GetMachineType(eCvPFMachineType& type) override;
    int GetSrcServerName(char* buffer, DWORD size) override;
    int GetSrcDatabaseName(char* buffer, DWORD size) override;
    int GetDestRepositoryName(char* buffer, DWORD size) override;

    int OpenSection(const char* tag, DWORD& rowCount, int& notFound) override;
    int ReadNextRowFromSection(unsigned char* buffer, DWORD size, DWORD& bytesRead, DWORD& rowType,
                               int& endOfSection) override;
    int GetCurrentSectionTag(char* buffer, DWORD size) override;
    int GetCurrentSectionSize(LONGLONG& size) override;
    int GetCurrentSectionRowCount(LONGLONG& count) override;
    int GetCurrentSectionRawDataOffset(LONGLONG& offset) override;
    DWORD GetCurrentSectionRow() override;
    void GetCurrentSectionOffset(LONGLONG& offset) override;

private:
    struct Releaser {
        void operator()(ICvPushFile* file) const { file->Release(); }
    };

    // Creates the reader that fits the file's first bytes into m_file.
    int DoFileVersionInit(const char* path);

    std::unique_ptr<ICvPushFile, Releaser> m_file;  // the version object, null while no file is open
};
