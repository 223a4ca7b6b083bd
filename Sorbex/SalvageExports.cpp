// The exports of the salvage from backup data sets and of the schema file
// of remote analysis.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CSorbex.h"
#include "CodePage.h"
#include "ExportGuard.h"
#include "Sorbex.h"
#include "SorbexFrame.h"
#include "dbobject.h"
#include "extract.h"
#include "navigation.h"
#include "salvage.h"

namespace {

constexpr size_t kMaxListChars = 256;

// The data set's files: the tape-format files of a directory, or the names
// of a list separated by ';'.
int DataSetFiles(const char* list, std::vector<std::string>* files) {
    files->clear();
    std::string text = Utf16ToAnsi(AnsiToUtf16(list ? list : "").substr(0, kMaxListChars));
    struct stat st;
    if (!text.empty() && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ListBackupFiles(text.c_str(), files);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) files->push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return 1;
}

}  // namespace

SBX_API int32_t Sbx_SalvageTableDataFromDataSet(const char16_t* tableName, int32_t objectId, const char* dataSetFiles,
                                                const char* scriptFile, int32_t stopOnError, int32_t blobs,
                                                int32_t* expectedRows, int32_t* rowsWritten, CSorbex* hSbx) {
    if (expectedRows) *expectedRows = 0;
    if (rowsWritten) *rowsWritten = 0;
    return ConnectedExport("Sbx_SalvageTableDataFromDataSet", hSbx, [&](CSorbex& h) -> int32_t {
        std::u16string name(tableName ? tableName : u"");
        // A table given by its id alone is named by the dictionary, without
        // its owner.
        if (name.empty() && objectId != 0 && h.GetDictionary() != nullptr) {
            char type = 0;
            int found = 0;
            const char16_t* full = h.GetDictionary()->GetObjectName(static_cast<uint32_t>(objectId), &type, &found);
            if (found && full != nullptr) {
                name = full;
                const size_t dot = name.find(u'.');
                if (dot != std::u16string::npos && dot + 1 < name.size()) name = name.substr(dot + 1);
            }
        }
        std::vector<std::string> files;
        if (!DataSetFiles(dataSetFiles, &files)) return 0;
        std::vector<const char*> names;
        for (const std::string& f : files) names.push_back(f.c_str());
        try {
            CSalvage salvage(h.GetDatabaseName().c_str(), names.data(), static_cast<uint32_t>(names.size()),
                             h.GetDictionary(), h.GetColumnCache());
            return salvage.SalvageFromDataSet(scriptFile, name.c_str(), stopOnError, blobs, rowsWritten);
        } catch (const CvAppException& e) {
            SbxSetLastErrorMsg(e.GetMessage());
            return 0;
        }
    });
}

SBX_API int32_t Sbx_ExtractRemote(const char* fileName, int32_t keepExisting, CSorbex* hSbx) {
    return ConnectedExport("Sbx_ExtractRemote", hSbx, [&](CSorbex& h) -> int32_t {
        if (h.GetDictionary() == nullptr || h.GetColumnCache() == nullptr) {
            SbxSetLastErrorMsg(kNeedsServer);
            return 0;
        }
        return WriteSchemaFile(fileName, keepExisting, *h.GetDictionary(), h.GetDatabaseList(),
                               *h.GetColumnCache()) == 0
                   ? 1
                   : 0;
    });
}
