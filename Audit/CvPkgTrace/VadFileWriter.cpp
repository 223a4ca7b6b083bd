#include "AuditDataSink.h"

#include <cstring>

#include "AuditConfig.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DataFileStatus.h"
#include "ICvPushFile.h"
#include "Logger.h"
#include "StringUtil.h"
#include "VadFileFormat.h"
#include "Win32Error.h"

namespace {

std::string Ansi(const std::u16string& text) { return StrEncode(text, CP_ACP); }

void PutU32(std::string& row, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) row[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void AppendU32(std::string& row, uint32_t value) {
    size_t at = row.size();
    row.resize(at + 4);
    PutU32(row, at, value);
}

// The header and text of a SELECT or EXECUTE row, with room reserved for
// `extra` more bytes.
std::string RowHead(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::string& text, size_t extra) {
    std::string row;
    row.reserve(VadFile::kHeaderBytes + text.size() + extra);
    row.resize(VadFile::kHeaderBytes);
    PutU32(row, VadFile::kSpidAt, spid);
    const uint16_t fields[8] = {startTime->wYear,   startTime->wMonth,  startTime->wDayOfWeek,
                                startTime->wDay,    startTime->wHour,   startTime->wMinute,
                                startTime->wSecond, startTime->wMilliseconds};
    for (int i = 0; i < 8; ++i) {
        row[VadFile::kStartTimeAt + 2 * i] = static_cast<char>(fields[i] & 0xFF);
        row[VadFile::kStartTimeAt + 2 * i + 1] = static_cast<char>(fields[i] >> 8);
    }
    row[VadFile::kFailedAt] = failed ? 1 : 0;
    PutU32(row, VadFile::kTextLengthAt, static_cast<uint32_t>(text.size()));
    row += text;
    return row;
}

bool IsReservedFileNameChar(char16_t c) {
    return c < 0x20 || c >= 0x7F || c == u'\\' || c == u'/' || c == u'<' || c == u'>' || c == u':' || c == u'"' ||
           c == u'|' || c == u'*' || c == u'?' || c == u'[' || c == u']' || c == u'{' || c == u'}';
}

bool IsTrimmedSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\r' || c == u'\n'; }

// A failed push-file call: the file is not complete and must not be taken
// as such.
[[noreturn]] void WriteFailed(ICvPushFile* file, const char* operation) {
    DWORD error = GetLastError();
    throw CvAppException(CvFormat("Error writing Vantrel audit data file \"%s\" (%s): %s",
                                  file->GetPathAndFileName() ? file->GetPathAndFileName() : "", operation,
                                  error != 0 ? SystemErrorText(error) : "the push file reported a failure"));
}

}  // namespace

std::u16string CleanFileNamePart(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out)
        if (IsReservedFileNameChar(c)) c = u'_';
    size_t first = 0, last = out.size();
    while (first < last && IsTrimmedSpace(out[first])) ++first;
    while (last > first && IsTrimmedSpace(out[last - 1])) --last;
    return out.substr(first, last - first);
}

std::u16string QuoteProcedureNamePart(const std::u16string& name) {
    if (name.empty()) return u"\"\"";
    if (IsRegularIdentifier(name)) return name;
    return QuoteIdentifier(name, u'"', u'"');
}

VadFileWriter::VadFileWriter(IAuditConfig* config, DataFileStatusSink* status) : m_config(config), m_status(status) {
    CV_ASSERT(config != NULL);
    CV_ASSERT(status != NULL);
}

VadFileWriter::~VadFileWriter() {
    // A run that did not reach End leaves its files as they are: not closed,
    // not reported complete.
    for (auto& [id, open] : m_files) open.file->Release();
    m_files.clear();
}

void VadFileWriter::Begin() { m_status->Begin(); }

void VadFileWriter::Select(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                           const std::set<std::pair<uint32_t, uint32_t>>& objects) {
    if (objects.empty()) return;
    const std::string head = RowHead(spid, startTime, failed, Ansi(sqlText), 4 + 4 * objects.size());
    // The set is ordered by database, then object: each database's ids form
    // one ascending run.
    auto at = objects.begin();
    while (at != objects.end()) {
        const uint32_t database = at->first;
        auto end = at;
        uint32_t count = 0;
        while (end != objects.end() && end->first == database) {
            ++end;
            ++count;
        }
        std::string row = head;
        AppendU32(row, count);
        for (; at != end; ++at) AppendU32(row, at->second);
        WriteRow(database, VadFile::kRowTypeSelect, row);
    }
}

void VadFileWriter::Execute(DWORD spid, const SYSTEMTIME* startTime, bool failed, const std::u16string& sqlText,
                            const std::u16string& database, const std::u16string& owner,
                            const std::u16string& procedure) {
    const std::u16string text = u"-- " + QuoteProcedureNamePart(database) + u"." + QuoteProcedureNamePart(owner) +
                                u"." + QuoteProcedureNamePart(procedure) + u"\n" + sqlText;
    const std::string row = RowHead(spid, startTime, failed, Ansi(text), 0);
    uint32_t productId = 0;
    if (!m_config->GetVantrelDatabaseIdByName(database, &productId)) return;
    WriteRow(productId, VadFile::kRowTypeExecute, row);
}

void VadFileWriter::Operation(uint32_t productDatabaseId, DWORD spid, const SYSTEMTIME* startTime, bool failed,
                              int operationCode, int16_t sqlServerDatabaseId, const std::u16string& databaseName,
                              const std::u16string& owner, DWORD objectId, const std::u16string& objectName,
                              const std::u16string& sqlText) {
    const std::string time =
        CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", startTime->wYear, startTime->wMonth, startTime->wDay,
                 startTime->wHour, startTime->wMinute, startTime->wSecond, startTime->wMilliseconds);
    // In field order; the positions are those of VadFileFormat.h.
    static_assert(VadFile::kOpCodeField == 1 && VadFile::kOpStartField == 3 && VadFile::kOpTextField == 5 &&
                      VadFile::kOpSpidField == 7 && VadFile::kOpDatabaseField == 9 &&
                      VadFile::kOpObjectNameField == 12 && VadFile::kOpOwnerField == 13,
                  "operation row fields");
    const std::string fields[VadFile::kOperationFields] = {
        std::string("0"),
        std::to_string(operationCode),
        std::string("0"),
        time,
        time,
        Ansi(sqlText),
        std::string(failed ? "0" : "1"),
        std::to_string(spid),
        // The 16-bit id sign-extended and shown unsigned, as a 32-bit "%lu".
        std::to_string(static_cast<uint32_t>(static_cast<int32_t>(sqlServerDatabaseId))),
        Ansi(databaseName),
        std::to_string(objectId),
        std::string("0"),
        Ansi(objectName),
        Ansi(owner),
        std::string(),
        std::string(),
        std::string(),
    };
    size_t bytes = 0;
    for (const std::string& f : fields) bytes += f.size() + 1;
    std::string row;
    row.reserve(bytes);
    for (const std::string& f : fields) {
        row += f;
        row += '\0';
    }
    WriteRow(productDatabaseId, VadFile::kRowTypeOperation, row);
}

void VadFileWriter::AuditGap(const std::u16string& text) { CvWarning(u"%ls", text.c_str()); }

void VadFileWriter::End() {
    for (auto at = m_files.begin(); at != m_files.end();) {
        ICvPushFile* file = at->second.file;
        if (!file->CloseSection()) WriteFailed(file, "closing its section");
        if (!file->CloseFile()) WriteFailed(file, "closing it");
        m_status->FileComplete(at->second.relativeName);
        file->Release();
        at = m_files.erase(at);
    }
    m_status->End();
}

void VadFileWriter::WriteRow(uint32_t productDatabaseId, DWORD type, const std::string& row) {
    OpenFile& open = NewVadFile(productDatabaseId);
    if (!open.file->WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), type,
                                      static_cast<DWORD>(row.size())))
        WriteFailed(open.file, "writing a row");
}

Path VadFileWriter::VadFileName(const std::u16string& databaseName) {
    const Path directory = m_config->GetDataFileDirectory() / std::u16string(u"Selects");
    directory.EnsureDirExists();
    const std::u16string name = u"Vantrel-" + CleanFileNamePart(m_config->GetInstanceName()) + u"-" +
                                CleanFileNamePart(databaseName.empty() ? u"common" : databaseName) + u".vad";
    // The cleaning leaves no separator, so the file lies directly in the
    // directory; the check keeps it so whatever the names hold.
    if (name.find_first_of(u"\\/") != std::u16string::npos)
        throw CvAppException(CvFormat("The audit data file name \"%ls\" does not lie in the directory \"%ls\"",
                                      name.c_str(), std::u16string(directory).c_str()));
    Path file = directory.GenerateUniqueFilename(name);
    if (file.GetName().find_first_of(u"\\/") != std::u16string::npos ||
        std::u16string(file.GetParent()) != std::u16string(directory))
        throw CvAppException(CvFormat("The audit data file \"%ls\" does not lie in the directory \"%ls\"",
                                      std::u16string(file).c_str(), std::u16string(directory).c_str()));
    return file;
}

VadFileWriter::OpenFile& VadFileWriter::NewVadFile(uint32_t productDatabaseId) {
    auto found = m_files.find(productDatabaseId);
    if (found != m_files.end()) return found->second;

    CvDebug("Creating new push file for database %d", static_cast<int>(productDatabaseId));
    ICvPushFile* raw = nullptr;
    if (!_AllocationCvPFInterface(&raw) || raw == nullptr) throw CvOutOfMemoryException(__FILE__, __LINE__);
    struct Releaser {
        ICvPushFile* file;
        ~Releaser() {
            if (file) file->Release();
        }
    } guard{raw};

    const std::u16string databaseName = m_config->GetDatabaseName(productDatabaseId);
    const Path path = VadFileName(databaseName);
    const std::string diskName = LocalDiskPath(path);
    CvDebug(u"New VAD file: %ls", std::u16string(path).c_str());
    if (!raw->OpenFile(diskName.c_str(), 1)) {
        DWORD error = GetLastError();
        throw CvAppException(CvFormat("Error creating new file \"%ls\" for Vantrel audit data: %s",
                                      std::u16string(path).c_str(), SystemErrorText(error)));
    }
    const std::u16string relativeName = u"Selects\\" + path.GetName();
    m_status->FileCreate(relativeName, productDatabaseId);
    OpenFile& open = m_files.emplace(productDatabaseId, OpenFile{raw, relativeName}).first->second;
    guard.file = nullptr;
    if (!raw->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, Ansi(m_config->GetInstanceName()).c_str(),
                         Ansi(databaseName).c_str(), VadFile::kDestinationRepository))
        WriteFailed(raw, "writing its header");
    if (!raw->SetUniqueIdRange(VadFile::kUniqueIdFirst, VadFile::kUniqueIdLast)) WriteFailed(raw, "writing its header");
    if (!raw->CreateSection(VadFile::kSectionTag)) WriteFailed(raw, "creating its section");
    return open;
}
