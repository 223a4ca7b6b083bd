// The push file interface: the container in which audit data travels from
// an audited server to a repository. A writer opens a file, initialises its
// header, writes sections of framed rows and closes it; a reader opens a
// file, reads the header and reads the sections it wants by tag. The byte
// layout is in PushFileFormat.h.
//
// Operations return nonzero on success and 0 on failure, after logging the
// reason. Objects come from _AllocationCvPFInterface and end with Release.
#pragma once

#include "CvTypes.h"

enum eCvPFMachineType : uint32_t {
    eCvPFMachineTypeDefault = 1,  // the only value that writers store
};

enum eCvPFServerType : uint32_t {
    eCvPFServerTypeDefault = 1,  // the only value that writers store
};

class ICvPushFile {
public:
    virtual ~ICvPushFile() = default;

    // Destroys the object (and, for the facade, the file object it holds).
    virtual void Release() = 0;

    // write nonzero: create or overwrite the file for writing (Initialize
    // must follow); 0: open an existing file for reading.
    virtual int OpenFile(const char* path, int write) = 0;
    // Writes the header record when writing and closes the file.
    virtual int CloseFile() = 0;
    // Closes the file without writing and deletes it; the deletion's result.
    virtual int DeleteFile() = 0;
    // The file name without its directory, and the full path as passed.
    virtual const char* GetFileName() = 0;
    virtual const char* GetPathAndFileName() = 0;
    virtual int GetFileSize(LONGLONG& size) = 0;
    // The descriptor of the open file, -1 when none; always 1.
    virtual int GetFileHandle(int& handle) = 0;

    // Writing.
    virtual int Initialize(eCvPFMachineType machine, eCvPFServerType server, const char* srcServer,
                           const char* srcDatabase, const char* destRepository) = 0;
    virtual int SetAgentVersion(BYTE major, BYTE minor, WORD build1, WORD build2, WORD build3) = 0;
    virtual int SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) = 0;
    virtual int SetUniqueIdRange(const char* first, const char* last) = 0;
    virtual int CreateSection(const char* tag) = 0;
    virtual int WriteRowToSection(const unsigned char* row, DWORD type, DWORD length) = 0;
    virtual int CloseSection() = 0;

    // Header getters.
    virtual int GetSchemaVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) = 0;
    virtual int GetSourceVersion(BYTE& major, BYTE& minor, WORD& build1, WORD& build2, WORD& build3) = 0;
    virtual int GetSectionCount(DWORD& count) = 0;
    virtual int GetTimeRange(SYSTEMTIME& start, SYSTEMTIME& end) = 0;
    // Buffer sizes count the terminating NUL.
    virtual int GetUniqueIdRange(char* first, DWORD firstSize, char* last, DWORD lastSize) = 0;
    virtual int GetServerType(eCvPFServerType& type) = 0;
    virtual int GetMachineType(eCvPFMachineType& type) = 0;
    virtual int GetSrcServerName(char* buffer, DWORD size) = 0;
    virtual int GetSrcDatabaseName(char* buffer, DWORD size) = 0;
    virtual int GetDestRepositoryName(char* buffer, DWORD size) = 0;

    // Reading. OpenSection reports a missing tag through notFound (and
    // returns 1); ReadNextRowFromSection reports the end through
    // endOfSection (and returns 1).
    virtual int OpenSection(const char* tag, DWORD& rowCount, int& notFound) = 0;
    virtual int ReadNextRowFromSection(unsigned char* buffer, DWORD size, DWORD& bytesRead, DWORD& rowType,
                                       int& endOfSection) = 0;
    virtual int GetCurrentSectionTag(char* buffer, DWORD size) = 0;
    virtual int GetCurrentSectionSize(LONGLONG& size) = 0;
    virtual int GetCurrentSectionRowCount(LONGLONG& count) = 0;
    virtual int GetCurrentSectionRawDataOffset(LONGLONG& offset) = 0;
    virtual DWORD GetCurrentSectionRow() = 0;
    virtual void GetCurrentSectionOffset(LONGLONG& offset) = 0;
};

// Allocates a push file object into *out; 0 (and null) when that fails.
int _AllocationCvPFInterface(ICvPushFile** out);
