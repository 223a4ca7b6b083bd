#include "RunProcess.h"

#include "CvException.h"
#include "CvFormat.h"
#include "Email.h"
#include "Logger.h"
#include "Process.h"
#include "StringUtil.h"

namespace CvS2 {

namespace {

// The first wait: a program that fills the pipe is then read while it runs.
constexpr int kFirstWaitMs = 3000;

std::string Trim(const std::string& text) {
    static const char kBlanks[] = " \t\v\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string FileName(const std::u16string& program) {
    std::string path = WideStringToTString(program);
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                const std::u16string& workingDirectory, const std::u16string& purpose, std::string& output) {
    std::string why = WideStringToTString(purpose);
    std::string name = FileName(program);
    std::u16string commandLine = Corv::CreateCommandLine(program, arguments);
    Corv::ProcessOptions options;
    options.program = Path(program);
    options.arguments = arguments;
    options.workingDirectory = Path(workingDirectory);
    options.flags = Corv::PROCESS_STDIN_NONE | Corv::PROCESS_STDOUT_PIPE | Corv::PROCESS_STDERR_STDOUT;
    Corv::Process process;
    try {
        process.Start(options);
    } catch (const CvException& e) {
        const auto* system = dynamic_cast<const Win32::Exception*>(&e);
        DWORD code = system ? system->GetCode() : GetLastError();
        CvDebug(u"RunProcess:  CreateProcessW failed; arguments were:  executable = [%ls], command line = [%ls]; "
                u"error code = %lu",
                program.c_str(), commandLine.c_str(), static_cast<unsigned long>(code));
        throw CvWin32Exception(
            CvFormat("An error occurred while trying to %s.  The program \"%s\" could not be started:  %s", why.c_str(),
                     name.c_str(), e.GetMessage())
                .c_str());
    }
    CvDebug(u"\"%hs\" process successfully launched with command line [%ls]", name.c_str(), commandLine.c_str());

    bool ended = false;
    try {
        ended = process.Wait(kFirstWaitMs);
        output.clear();
        try {
            ReadPipeFully(output, process.GetStdoutHandle());
        } catch (const CvException& e) {
            CvDebug("Error reading from process output: %s", e.GetMessage());
        }
        if (!ended) ended = process.Wait(-1);
    } catch (const CvException&) {
        process.Terminate();
        throw CvWin32Exception(CvFormat("An internal error occurred while trying to %s.  The following error occurred "
                                        "while waiting for the program \"%s\" to exit.",
                                        why.c_str(), name.c_str())
                                   .c_str());
    }
    if (!ended)
        throw CvAppException(CvFormat("An internal error occurred while trying to %s.  WaitForSingleObject() "
                                      "unexpectedly returned 0x%04lx.  Please contact Corvane support.",
                                      why.c_str(), 0x102ul));
    DWORD code = 0;
    try {
        code = process.GetExitCode();
    } catch (const CvException&) {
        throw CvWin32Exception(CvFormat("An internal error occurred while trying to %s.  Could not get the exit code of "
                                        "the \"%s\" process.  Please contact Corvane support.",
                                        why.c_str(), name.c_str())
                                   .c_str());
    }
    if (code == 0) {
        CvDebug("RunProcess:  Program completed successfully.  Done.");
        return;
    }
    std::string said = Trim(output);
    std::string detail =
        said.empty()
            ? CvFormat("The \"%s\" process returned exit code 0x%04lx.", name.c_str(), static_cast<unsigned long>(code))
            : CvFormat("The \"%s\" process generated the following error message:\n\n%s\n(exit code %lu)", name.c_str(),
                       said.c_str(), static_cast<unsigned long>(code));
    throw CvAppException(CvFormat("An error occurred while trying to %s.  %s", why.c_str(), detail.c_str()));
}

}  // namespace CvS2
