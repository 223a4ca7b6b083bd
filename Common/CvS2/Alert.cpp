#include "Alert.h"

#include <memory>

#include "CvException.h"
#include "MessageModule.h"
#include "Mutex.h"
#include "Path.h"
#include "StringUtil.h"

namespace CvS2 {

namespace {

Mutex g_libraryLock;                          // guards g_library
std::shared_ptr<const MessageModule> g_library;  // the loaded catalogue, or none

std::shared_ptr<const MessageModule> Library() {
    MutexHolder hold(g_libraryLock);
    return g_library;
}

}  // namespace

std::u16string TrimBlanks(const std::u16string& text) {
    static const char16_t kBlanks[] = u" \t\v\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::u16string::npos) return std::u16string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

void InitAlertsLibrary(const std::u16string& installDirectory) {
    std::u16string path = installDirectory;
    if (!StrEndsWith(path, u'\\') && !StrEndsWith(path, u'/')) path += u'\\';
    path += kAlertsLibraryName;
    if (path.size() > 260) throw CvAppException("Error while initializing alerts:  The install directory name is too long.");
    auto module = std::make_shared<MessageModule>();
    std::string error;
    if (!module->LoadFile(LocalDiskPath(path), error))
        throw CvAppException("While loading the message library that contains message templates for alerts (" +
                             WideStringToTString(path) + "):\n    " + error);
    MutexHolder hold(g_libraryLock);
    g_library = std::move(module);
}

void FreeAlertsLibrary() {
    std::shared_ptr<const MessageModule> old;
    MutexHolder hold(g_libraryLock);
    old.swap(g_library);
}

std::u16string FormatAlertMessage(DWORD id, const std::vector<std::u16string>& strings, unsigned maxLineWidth) {
    auto library = Library();
    if (!library) return u"<message not available>";
    return library->FormatMessageW(id, MessageModule::kDefaultLanguage, strings.empty() ? nullptr : &strings,
                                   maxLineWidth & 0xFF);
}

std::u16string Alert::BodyText(unsigned maxLineWidth) const {
    return FormatAlertMessage(kAlertMessageBase + static_cast<DWORD>(m_type), m_strings, maxLineWidth);
}

std::u16string Alert::SubjectText() const {
    return TrimBlanks(
        FormatAlertMessage(kAlertMessageBase + kAlertSubjectOffset + static_cast<DWORD>(m_type), m_strings, 0));
}

}  // namespace CvS2
