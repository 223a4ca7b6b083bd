// What every server-side program does first: set up the outputs of the
// global logger, switch on tracing when the registry asks for it, and
// register the program's event source with its message file.
#pragma once

#include <string>

#include "CvTypes.h"

// Tracing from the Trace value of HKEY_LOCAL_MACHINE\SOFTWARE\Corvane (a
// comma-separated list of event source names, or "*"), standard output
// for a console program, the event source, and the event log. True when
// the event log opened.
bool InitializeLogging(const char16_t* messageFile, const char16_t* source, bool console);
bool InitializeLogging(const char* messageFile, const char* source, bool console);

// The agents' message file, Notelib.dll in the running program's directory;
// just the name when that directory cannot be read.
std::string MessageFileBesideProgram();

// Sends every message (severity 2 and up) to the debugger output when the
// Trace value lists this source or is "*".
void InitializeTracing(const char16_t* source);

namespace Win32 {

class EventSource {
public:
    struct Configuration {
        const char16_t* sourceName;
        DWORD categoryCount;
        const char16_t* categoryMessageFile;   // null: no categories
        const char16_t* eventMessageFile;      // null: none
        const char16_t* parameterMessageFile;  // null: none
        DWORD typesSupported;
    };

    // Writes the source's key under the event log's Application key; a
    // source whose key exists already is left as it is. Throws
    // Win32::Exception on a registry failure.
    static void Register(const Configuration* configuration);
};

}  // namespace Win32
