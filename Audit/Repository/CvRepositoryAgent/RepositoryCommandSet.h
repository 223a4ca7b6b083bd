// The repository agent's command loop on the command link: the session
// class, what its commands ask of the agent (IRepositoryCommandTarget, which
// the program binds to its repository manager and settings), and the
// parsers of the commands' payloads.
//
// Payloads are never logged, and the session wipes its buffers when it
// ends: a restore request carries the destination's login and password.
#pragma once

#include <string>
#include <vector>

#include "CommandCOMM.h"
#include "CvTypes.h"

// What the commands call. Every operation returns 1 on success and 0 on
// failure, as the manager's operations do.
class IRepositoryCommandTarget {
public:
    virtual ~IRepositoryCommandTarget() = default;

    // The repository manager is up (and, for command 14, the settings too).
    virtual bool IsManagerUp() = 0;
    virtual bool HasSettings() = 0;

    enum class AddRepositoryResult { Added, UnknownServer, NoConfigDB, NoConfiguration, Failed };
    // Command 11: the repository's configuration row on its server (the
    // name's server part), then the manager's AddRepository.
    virtual AddRepositoryResult AddRepository(const std::string& repository, const std::string& serverPart) = 0;
    enum class AddServerResult { Added, NoSettings, Failed };
    // Command 14: the server's registry settings, then AddRepositoryServer.
    virtual AddServerResult AddRepositoryServer(const std::string& server) = 0;
    // Command 21; on 0 `refusal` holds the manager's reason (may be empty).
    virtual int RemoveRepository(const std::string& repository, std::string& refusal) = 0;
    virtual int RemoveRepositoryServer(const std::string& server) = 0;
    // Command 26: whether the destination server may receive a restore
    // (a registered repository server or a configured restore destination).
    virtual bool IsAllowedRestoreDestination(const std::string& server) = 0;
    virtual int RestoreFromArchive(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                                   const std::string& destinationServer, const std::string& destinationDatabase,
                                   const std::string& login, const std::string& password) = 0;
    virtual int TruncateRepository(const std::string& repository, const SYSTEMTIME& before) = 0;
    virtual int ListArchiveFiles(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                                 std::vector<std::string>& present, std::vector<std::string>& missing) = 0;
};

class RepositoryCommandSession : public CommandCOMMSession {
public:
    RepositoryCommandSession();
    ~RepositoryCommandSession() override;

    int ProcessProtocol() override;

    // The two session buffers, from g_GenericBufferPool.
    static constexpr DWORD kBufferSize = 65536;
    // A one-string payload behind the header, leaving room for its NUL.
    static constexpr DWORD kTextPayloadCapacity = kBufferSize - kCommandHeaderSize - 1;
    // The NUL-separated payloads of commands 26 to 28, less one byte for a NUL.
    static constexpr DWORD kListPayloadCapacity = kBufferSize - 1;

private:
    // One command; 0 when the session must end.
    int Serve(const CommandCOMMHeader& header, char* first, char* second);
    int AddRepository(const std::string& name);
    int AddRepositoryServer(const std::string& name);
    int Restore(const std::vector<std::string>& texts);
    int Truncate(const std::vector<std::string>& texts);
    int ListArchive(const std::vector<std::string>& texts);
    int NakNotInitialized();

    IRepositoryCommandTarget* Target() const;

    std::string m_computerName;
};
static_assert(sizeof(RepositoryCommandSession) <= kCommandSessionBlockSize, "a session fits its pool block");

// The command server's session factory.
ThreadSession* RepositoryCommandAllocateObject();

// The agent's 65,536-byte scratch buffers (command sessions, manager, import).
extern BufPool g_GenericBufferPool;

// A one-string payload: its bytes up to the first NUL, without one
// trailing CR LF.
std::string ParseTextPayload(const char* data, DWORD length);
// The NUL-separated strings of a payload: `count` of them, the missing ones
// empty; bytes after the last of them are ignored.
std::vector<std::string> ParseTextListPayload(const char* data, DWORD length, size_t count);
// A payload time, "YYYY-MM-DD hh:mm:ss.mmm" (the time of day may be left
// out or cut after the seconds). 1 only for a date and time that exist;
// `time` untouched otherwise.
int ParseCommandTime(const std::string& text, SYSTEMTIME& time);
