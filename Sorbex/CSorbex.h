// CSorbex: the session handle that a caller creates with Sbx_Allocate,
// passes as the last argument of nearly every export and destroys with
// Sbx_Free. A handle is used by one thread at a time.
//
// The handle is built of one part per layer of the reader, each over the
// one below it and each declared with its state in its own layer:
//   CLogSession     log/LogSession.h          connecting and attaching
//   CBrowseSession  records/BrowseSession.h   browsing, positioning, filters
//   CRowSession     rows/RowSession.h         dictionary and row decoding
//   CAuditSession   history/AuditSession.h    audit path and row history
//   CEventSession   events/EventSession.h     database events
//   CScriptSession  scripts/ScriptSession.h   scripts on the connection
// so that a layer's code sees only its own part and the ones below it. The
// handle itself connects, attaches and detaches, which touches every part.
#pragma once

#include <cstdint>
#include <string>

#include "scripts/ScriptSession.h"

class CSorbex : public CScriptSession {
public:
    // Also empties the calling thread's last error text.
    CSorbex();
    // Frees only what the handle holds by value; what connecting and
    // attaching created is freed by detaching and disconnecting.
    ~CSorbex();

    // The handle behind an export's argument; CvAppException for null or
    // for a pointer that is not a live handle of this library.
    static CSorbex& FromHandle(CSorbex* handle);
    static bool IsLive(const CSorbex* handle);

    // Sbx_GetErrorTxt's copy of the last error text.
    const char* CopyLastError();

    // Connecting and attaching. Connecting opens two connections to the
    // server's master database (or reads a schema file) and loads the
    // dictionary, the database list and the profiler; attaching builds the
    // virtual logs of one database from its online log (through the log
    // server) and its log backups.
    int Connect(const char* server, const char* login, const char* password);
    int DictionaryConnect(const char16_t* schemaFile);
    // Detaches first, then closes the connections and deletes the
    // dictionary, the database list and the profiler.
    void Disconnect();
    int AttachVirtualLog(const char* database, int online, int startAtBackup, uint32_t count,
                         const char16_t* const* names, int32_t* internalValue, int32_t* flag, int32_t* complete);
    void DetachLog();
    // The audit path's attach: the virtual log, with base-row collection.
    int Audit_Attach(const char* database, int online, uint32_t count, const char16_t* const* names,
                     int startAtBackup, int32_t* internalValue, int32_t* flag, int32_t* complete);

    // The extracts: the attached log's records into tables of a server,
    // and the schema file of the connected server (0 with "A Server
    // connection is needed for this function" without its dictionary).
    int ExtractToSql(const char* server, const char* database, const char* login, const char* password,
                     const char* baseName, int withDetails, int append, int stopOnError, int reconstructUpdates,
                     int skipAborted, int32_t* count);
    int ExtractRemote(const char* fileName, int keepExisting);

private:
    std::string m_errorText;  // Sbx_GetErrorTxt's copy
};
