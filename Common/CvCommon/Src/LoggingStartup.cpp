#include "LoggingStartup.h"

#include <unistd.h>

#include <string>

#include "CodePage.h"
#include "CvException.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"

namespace {

const char16_t kTraceKey[] = u"SOFTWARE\\Corvane";
const char16_t kEventLogApplicationKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const char16_t kTrimmed[] = u" \t\v\r\n";

std::u16string Widen(const char* text) { return AnsiToUtf16(text, std::char_traits<char>::length(text)); }

}  // namespace

void InitializeTracing(const char16_t* source) {
    std::u16string trace;
    try {
        Win32::RegistryKey key;
        if (!key.OpenIfExists(HKEY_LOCAL_MACHINE, kTraceKey, KEY_QUERY_VALUE)) return;
        if (!key.QueryString(u"Trace", &trace, false)) return;
    } catch (const Win32::Exception& e) {
        // A Trace value that cannot be read (of another type, or a key that
        // may not be opened) leaves tracing off; the program still starts.
        CvWarning("Tracing stays off: the Trace value could not be read. %s", e.GetMessage());
        return;
    }
    std::u16string wanted = source ? source : u"";
    for (std::u16string entry : ParseString(trace, u",")) {
        StrTrim(entry, kTrimmed);
        if (entry == u"*" || entry == wanted) {
            logger.SetDebugOutputThreshold(LogTrace);
            return;
        }
    }
}

bool InitializeLogging(const char16_t* messageFile, const char16_t* source, bool console) {
    if (!messageFile || !source) CvAssertFailed("messageFile != NULL && source != NULL", __FILE__, __LINE__);
    InitializeTracing(source);
    logger.SetStdoutThreshold(console ? LogDebugInfo : LogOff);
    bool registered = logger.RegisterNotelib(messageFile, source);
    bool opened = logger.OpenWindowsEventLog(static_cast<const char16_t*>(nullptr), source, LogInformation);
    if (!registered) {
        if (opened)
            CvError(u"[%s] An error occurred while writing Event Log registry entries.  Messages will be logged to the "
                    u"Event Log anyway, but they may not be properly formatted when viewed with Event Viewer.",
                    source);
        else
            CvError(u"[%s] An error occurred while writing Event Log registry entries.  Messages will not be logged "
                    u"in the Windows Event Log.",
                    source);
    }
    return opened;
}

std::string MessageFileBesideProgram() {
    char path[4096] = {};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string directory = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
    return directory + "Notelib.dll";
}

bool InitializeLogging(const char* messageFile, const char* source, bool console) {
    if (!messageFile || !source) CvAssertFailed("messageFile != NULL && source != NULL", __FILE__, __LINE__);
    std::u16string wideFile = Widen(messageFile);
    std::u16string wideSource = Widen(source);
    return InitializeLogging(wideFile.c_str(), wideSource.c_str(), console);
}

int Logger::RegisterNotelib(const char* messageFile, const char* source) {
    if (!messageFile || !source) CvAssertFailed("messageFile != NULL && source != NULL", __FILE__, __LINE__);
    std::u16string wideFile = Widen(messageFile);
    std::u16string wideSource = Widen(source);
    return RegisterNotelib(wideFile.c_str(), wideSource.c_str()) ? 1 : 0;
}

bool Logger::RegisterNotelib(const char16_t* messageFile, const char16_t* source) {
    if (!messageFile || !source) CvAssertFailed("messageFile != NULL && source != NULL", __FILE__, __LINE__);
    Win32::EventSource::Configuration configuration = {source, 0, nullptr, messageFile, nullptr, 7};
    try {
        Win32::EventSource::Register(&configuration);
    } catch (const Win32::Exception& e) {
        CvError("[%ls] While writing Event Log registry entries, the following error occurred:\r\n%s\r\n\r\nMessages "
                "may not be logged to the Windows Event Log.",
                source, e.GetMessage());
        return false;
    }
    return true;
}

namespace Win32 {

void EventSource::Register(const Configuration* configuration) {
    CV_ASSERT(configuration && configuration->sourceName);
    RegistryKey application;
    application.Open(HKEY_LOCAL_MACHINE, kEventLogApplicationKey, KEY_ALL_ACCESS);
    RegistryKey source;
    // The values of a source that exists already are never rewritten.
    if (!source.Create(application, configuration->sourceName, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE)) return;
    DWORD types = configuration->typesSupported;
    source.SetValue(u"TypesSupported", REG_DWORD, &types, sizeof types);
    auto setExpandString = [&source](const char16_t* name, const char16_t* text) {
        source.SetValue(name, REG_EXPAND_SZ, text, static_cast<DWORD>((Utf16Length(text) + 1) * sizeof(char16_t)));
    };
    if (configuration->eventMessageFile) setExpandString(u"EventMessageFile", configuration->eventMessageFile);
    if (configuration->parameterMessageFile)
        setExpandString(u"ParameterMessageFile", configuration->parameterMessageFile);
    if (configuration->categoryMessageFile) {
        DWORD count = configuration->categoryCount;
        source.SetValue(u"CategoryCount", REG_DWORD, &count, sizeof count);
        setExpandString(u"CategoryMessageFile", configuration->categoryMessageFile);
    }
}

}  // namespace Win32
