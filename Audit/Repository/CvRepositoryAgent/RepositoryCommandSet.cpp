#include "RepositoryCommandSet.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Logger.h"
#include "RepositoryAgentConfig.h"
#include "RuntimeHelpers.h"
#include "TimeUtil.h"

BufPool g_GenericBufferPool(static_cast<int>(RepositoryCommandSession::kBufferSize), 0);

namespace {

constexpr const char* kNotInitializedText =
    "Repository agent on '%s' is not initialized.\nSee event log on '%s' for more details.\n";
constexpr const char* kNotSupportedText = "Function not supported by the repository agent.\n";
constexpr const char* kSuffixText =
    "Repository agent received a 'restore from archive' command specifying a destination repository suffix.  This "
    "option is no longer supported.\nThe most likely cause of this problem is that an old version of CvRestore is "
    "being used.\n";

// Holds a buffer of g_GenericBufferPool and wipes it before giving it back.
class SessionBuffer {
public:
    SessionBuffer() : m_buffer(static_cast<char*>(g_GenericBufferPool.getBuf())) {}
    ~SessionBuffer() {
        if (!m_buffer) return;
        explicit_bzero(m_buffer, RepositoryCommandSession::kBufferSize);
        g_GenericBufferPool.freeBuf(m_buffer);
    }
    SessionBuffer(const SessionBuffer&) = delete;
    SessionBuffer& operator=(const SessionBuffer&) = delete;
    char* get() const { return m_buffer; }

private:
    char* m_buffer;
};

// Wipes the texts of a request that may carry credentials.
void WipeTexts(std::vector<std::string>& texts) {
    for (std::string& text : texts)
        if (!text.empty()) explicit_bzero(text.data(), text.size());
}

std::string Format(const char* format, const char* a, const char* b = "", const char* c = "") {
    int length = snprintf(nullptr, 0, format, a, b, c);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) snprintf(text.data(), text.size() + 1, format, a, b, c);
    return text;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool AllDigits(const std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

std::string ParseTextPayload(const char* data, DWORD length) {
    if (!data) return std::string();
    std::string text(data, strnlen(data, length));
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

std::vector<std::string> ParseTextListPayload(const char* data, DWORD length, size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    DWORD at = 0;
    while (texts.size() < count) {
        if (!data || at >= length) {
            texts.emplace_back();
            continue;
        }
        size_t piece = strnlen(data + at, length - at);
        texts.emplace_back(data + at, piece);
        at += static_cast<DWORD>(piece) + 1;
    }
    return texts;
}

int ParseCommandTime(const std::string& text, SYSTEMTIME& time) {
    // The fixed form, as far as it goes: "YYYY-MM-DD", " hh:mm:ss", ".mmm".
    static const size_t kLengths[] = {10, 19, 23};
    bool lengthOk = false;
    for (size_t length : kLengths) lengthOk = lengthOk || text.size() == length;
    if (!lengthOk) return 0;
    if (!AllDigits(text, 0, 4) || text[4] != '-' || !AllDigits(text, 5, 7) || text[7] != '-' || !AllDigits(text, 8, 10))
        return 0;
    if (text.size() > 10 && (text[10] != ' ' || !AllDigits(text, 11, 13) || text[13] != ':' ||
                             !AllDigits(text, 14, 16) || text[16] != ':' || !AllDigits(text, 17, 19)))
        return 0;
    if (text.size() > 19 && (text[19] != '.' || !AllDigits(text, 20, 23))) return 0;
    SYSTEMTIME parsed{};
    if (text.size() == 10) {
        parsed.wYear = static_cast<WORD>(std::stoi(text.substr(0, 4)));
        parsed.wMonth = static_cast<WORD>(std::stoi(text.substr(5, 2)));
        parsed.wDay = static_cast<WORD>(std::stoi(text.substr(8, 2)));
    } else if (!StringToSYSTEMTIME(parsed, text.c_str())) {
        return 0;
    }
    if (parsed.wYear < 1601 || parsed.wMonth < 1 || parsed.wMonth > 12 || parsed.wDay < 1 ||
        parsed.wDay > DaysInMonth(parsed.wYear, parsed.wMonth) || parsed.wHour > 23 || parsed.wMinute > 59 ||
        parsed.wSecond > 59 || parsed.wMilliseconds > 999)
        return 0;
    time = parsed;
    return 1;
}

RepositoryCommandSession::RepositoryCommandSession() = default;

RepositoryCommandSession::~RepositoryCommandSession() = default;

ThreadSession* RepositoryCommandAllocateObject() { return new RepositoryCommandSession; }

IRepositoryCommandTarget* RepositoryCommandSession::Target() const {
    return GetServer() ? static_cast<IRepositoryCommandTarget*>(GetServer()->GetContext()) : nullptr;
}

int RepositoryCommandSession::NakNotInitialized() {
    return Nak(Format(kNotInitializedText, m_computerName.c_str(), m_computerName.c_str()).c_str());
}

int RepositoryCommandSession::ProcessProtocol() {
    SessionBuffer first;
    if (!first.get()) {
        CvError("Allocation failure");
        Stop();
        return 0;
    }
    SessionBuffer second;
    if (!second.get()) {
        CvSysError(ENOMEM, "Allocation failure\n");
        Stop();
        return 0;
    }
    m_computerName = GetComputerName();
    for (;;) {
        memset(first.get(), 0, kBufferSize);
        CommandCOMMHeader header;
        if (!ReadHeader(header)) break;
        if (!Serve(header, first.get(), second.get())) break;
    }
    Stop();
    return 0;
}

int RepositoryCommandSession::Serve(const CommandCOMMHeader& header, char* first, char* second) {
    char* const behindHeader = first + kCommandHeaderSize;
    auto readText = [&](std::string& text) {
        if (!ReadPayload(behindHeader, kTextPayloadCapacity, header.length)) return false;
        text = ParseTextPayload(behindHeader, header.length);
        return true;
    };
    auto readList = [&](size_t count, std::vector<std::string>& texts) {
        memset(second, 0, kBufferSize);
        if (!ReadPayload(second, kListPayloadCapacity, header.length)) return false;
        texts = ParseTextListPayload(second, header.length, count);
        return true;
    };
    switch (header.command) {
    case CMD_RESTART:
        CvInfo("Command Protocol: RESTART\n");
        return Ack(0, nullptr);
    case CMD_PING:
        CvInfo("Command Protocol: PING\n");
        return Ack(0, nullptr);
    case CMD_ACK:
        CvInfo("Command Protocol: ACK\n");
        return 1;
    case CMD_VERSION:
        CvInfo("Command Protocol: VERSION\n");
        return Ack(0, nullptr);
    case CMD_PLATFORM:
        CvInfo("Command Protocol: PLATFORM\n");
        return Ack(0, nullptr);
    case CMD_NAK:
        CvInfo("Command Protocol: NAK\n");
        return 1;
    case CMD_COLLECT_NOW:
    case CMD_ADD_DATABASE:
    case CMD_RESERVED_12:
    case CMD_RESERVED_13:
    case CMD_ADD_SERVER:
    case CMD_DELETE_DATABASE:
    case CMD_DELETE_SERVER:
        CvInfo("Command Protocol: NOT SUPPORTED\n");
        if (!DropPayload(behindHeader, kTextPayloadCapacity, header.length)) return 0;
        Nak(kNotSupportedText);
        return IsRunning();
    case CMD_ADDREPOSITORY: {
        CvInfo("Command Protocol: ADDREPOSITORY\n");
        std::string name;
        if (!readText(name)) return 0;
        AddRepository(name);
        return IsRunning();
    }
    case CMD_ADDREPSERVER: {
        CvInfo("Command Protocol: ADDREPSERVER\n");
        std::string name;
        if (!readText(name)) return 0;
        AddRepositoryServer(name);
        return IsRunning();
    }
    case CMD_DELETE_REPOSITORY: {
        CvInfo("Command Protocol: DELETE REPOSITORY\n");
        std::string name;
        if (!readText(name)) return 0;
        IRepositoryCommandTarget* target = Target();
        if (!target || !target->IsManagerUp()) {
            NakNotInitialized();
        } else {
            std::string refusal;
            if (target->RemoveRepository(name, refusal)) Ack(0, nullptr);
            else Nak(refusal.c_str());
        }
        return IsRunning();
    }
    case CMD_DELETE_REP_SERVER: {
        CvInfo("Command Protocol: DELETE REP SERVER\n");
        std::string name;
        if (!readText(name)) return 0;
        IRepositoryCommandTarget* target = Target();
        if (!target || !target->IsManagerUp()) NakNotInitialized();
        else if (target->RemoveRepositoryServer(name)) Ack(0, nullptr);
        else
            Nak(Format("Failed to remove repository server '%s'.  Please contact Corvane technical support.\n",
                       name.c_str())
                    .c_str());
        return IsRunning();
    }
    case CMD_RESTORE_REPOSITORY: {
        CvInfo("Command Protocol: RESTORE REPOSITORY\n");
        std::vector<std::string> texts;
        if (!readList(8, texts)) return 0;
        Restore(texts);
        WipeTexts(texts);
        return IsRunning();
    }
    case CMD_TRUNCATE_REPOSITORY: {
        std::vector<std::string> texts;
        if (!readList(2, texts)) return 0;
        Truncate(texts);
        return IsRunning();
    }
    case CMD_LIST_ARCHIVE_FILES: {
        std::vector<std::string> texts;
        if (!readList(3, texts)) return 0;
        return ListArchive(texts);
    }
    default:
        CvError("Unknown Command\n");
        if (!DropPayload(behindHeader, kTextPayloadCapacity, header.length)) return 0;
        return 1;
    }
}

int RepositoryCommandSession::AddRepository(const std::string& name) {
    IRepositoryCommandTarget* target = Target();
    if (!target || !target->IsManagerUp()) return NakNotInitialized();
    const size_t colon = name.find(':');
    const std::string serverPart = name.substr(0, colon);
    using Result = IRepositoryCommandTarget::AddRepositoryResult;
    switch (target->AddRepository(name, serverPart)) {
    case Result::Added:
        return Ack(0, nullptr);
    case Result::UnknownServer:
        return Nak(Format("Repository '%s' cannot be added. The repository agent on '%s' does not have repository "
                          "server named '%s' registered.\n",
                          name.c_str(), m_computerName.c_str(), serverPart.c_str())
                       .c_str());
    case Result::NoConfigDB:
        CvError("pServer->AllocateConfigDB() failed\n");
        return Nak("System Allocation Failure\n");
    case Result::NoConfiguration:
        return Nak(Format("Could not read repository configuration for '%s'\n.", name.c_str()).c_str());
    case Result::Failed:
        break;
    }
    return Nak(Format("Failed to add repository '%s'\n.  Please look at the event log on '%s' for more details.\n",
                      name.c_str(), m_computerName.c_str())
                   .c_str());
}

int RepositoryCommandSession::AddRepositoryServer(const std::string& name) {
    IRepositoryCommandTarget* target = Target();
    if (!target || !target->IsManagerUp() || !target->HasSettings()) return NakNotInitialized();
    using Result = IRepositoryCommandTarget::AddServerResult;
    switch (target->AddRepositoryServer(name)) {
    case Result::Added:
        return Ack(0, nullptr);
    case Result::NoSettings:
        return Nak(Format("Failed to read server configuration for '%s'.  Please contact Corvane technical "
                          "support.\n",
                          name.c_str())
                       .c_str());
    case Result::Failed:
        break;
    }
    return Nak(Format("Failed to add repository server '%s'.\n Please view the event log on '%s' for more details.\n",
                      name.c_str(), m_computerName.c_str())
                   .c_str());
}

// Texts: repository, start, end, destination server, destination database,
// the old suffix (must be empty), login, password.
int RepositoryCommandSession::Restore(const std::vector<std::string>& texts) {
    SYSTEMTIME from{}, to{};
    const bool timesOk = ParseCommandTime(texts[1], from) && ParseCommandTime(texts[2], to);
    if (!texts[5].empty()) return Nak(kSuffixText);
    IRepositoryCommandTarget* target = Target();
    if (!target || !target->IsManagerUp()) return NakNotInitialized();
    if (!timesOk)
        return Nak(Format("The restore of '%s' was refused: its start or end time is not a time of the form "
                          "YYYY-MM-DD hh:mm:ss.mmm.\n",
                          texts[0].c_str())
                       .c_str());
    if (!target->IsAllowedRestoreDestination(texts[3])) {
        CvError("A restore of '%s' into '%s' was refused: that server is neither a repository server of this agent "
                "nor one of its restore destinations (RestoreDestinations).\n",
                texts[0].c_str(), texts[3].c_str());
        return Nak(Format("The restore of '%s' was refused: '%s' is neither a repository server of the repository "
                          "agent on '%s' nor one of its restore destinations.\n",
                          texts[0].c_str(), texts[3].c_str(), m_computerName.c_str())
                       .c_str());
    }
    if (target->RestoreFromArchive(texts[0], from, to, texts[3], texts[4], texts[6], texts[7])) return Ack(0, nullptr);
    return Nak(Format("Failed to restore data from '%s'.  Please see the event log on '%s' for more details.\n",
                      texts[0].c_str(), m_computerName.c_str())
                   .c_str());
}

int RepositoryCommandSession::Truncate(const std::vector<std::string>& texts) {
    IRepositoryCommandTarget* target = Target();
    if (!target || !target->IsManagerUp()) return NakNotInitialized();
    SYSTEMTIME before{};
    if (!ParseCommandTime(texts[1], before))
        return Nak(Format("The truncation of '%s' was refused: its time is not a time of the form YYYY-MM-DD "
                          "hh:mm:ss.mmm.\n",
                          texts[0].c_str())
                       .c_str());
    if (target->TruncateRepository(texts[0], before)) return Ack(0, nullptr);
    return Nak(Format("Failed to truncate repository '%s'.  Please see the event log on '%s' for details.\n",
                      texts[0].c_str(), m_computerName.c_str())
                   .c_str());
}

int RepositoryCommandSession::ListArchive(const std::vector<std::string>& texts) {
    SYSTEMTIME from{}, to{};
    const bool timesOk = ParseCommandTime(texts[1], from) && ParseCommandTime(texts[2], to);
    IRepositoryCommandTarget* target = Target();
    if (!target || !target->IsManagerUp()) {
        NakNotInitialized();
        return IsRunning();
    }
    if (!timesOk) {
        Nak(Format("The archive listing of '%s' was refused: its start or end time is not a time of the form "
                   "YYYY-MM-DD hh:mm:ss.mmm.\n",
                   texts[0].c_str())
                .c_str());
        return IsRunning();
    }
    std::vector<std::string> present, missing;
    if (!target->ListArchiveFiles(texts[0], from, to, present, missing)) {
        Nak(Format("Failed to list archive files involved with the restoration of '%s'. Please view the event log "
                   "on '%s' for details.\n",
                   texts[0].c_str(), m_computerName.c_str())
                .c_str());
        return IsRunning();
    }
    unsigned char count[kArchiveFileCountSize];
    ByteIo::PutU32(count, static_cast<uint32_t>(present.size() + missing.size()));
    if (!Ack(sizeof count, count)) return 0;
    for (int list = 0; list < 2; ++list) {
        for (const std::string& name : list == 0 ? present : missing) {
            unsigned char record[kArchiveFileRecordSize];
            EncodeArchiveFileRecord(record, list == 0, static_cast<uint32_t>(name.size()));
            iovec pieces[2] = {{record, sizeof record}, {const_cast<char*>(name.data()), name.size()}};
            if (!SendAll(pieces, name.empty() ? 1 : 2)) return 0;
        }
    }
    return 1;
}
