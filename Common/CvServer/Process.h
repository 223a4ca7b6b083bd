// A child process with pipes to its standard handles. Handles are file
// descriptors, -1 when absent; the parent's ends are never inherited by
// other children. The process handle is a descriptor that becomes
// readable when the process has ended (a pidfd), so a thread can wait for
// it beside an event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "Path.h"

namespace Corv {

enum ProcessFlags : DWORD {
    PROCESS_STDIN_INHERIT = 0,
    PROCESS_STDIN_PIPE = 1,
    PROCESS_STDIN_NONE = 2,
    PROCESS_STDIN_MASK = 3,
    PROCESS_STDOUT_INHERIT = 0,
    PROCESS_STDOUT_PIPE = 0x10,
    PROCESS_STDOUT_NONE = 0x20,
    PROCESS_STDOUT_MASK = 0x30,
    PROCESS_STDERR_INHERIT = 0,
    PROCESS_STDERR_PIPE = 0x100,
    PROCESS_STDERR_NONE = 0x200,
    PROCESS_STDERR_STDOUT = 0x300,
    PROCESS_STDERR_MASK = 0x300,
};

struct ProcessOptions {
    Path program;
    std::vector<std::u16string> arguments;
    Path workingDirectory;  // empty: the caller's
    DWORD flags = 0;
};

// The program and its arguments as one command line: a text made only of
// safe characters as it stands, any other in double quotes with every
// double quote inside doubled; a blank before every argument.
std::u16string CreateCommandLine(const std::u16string& program, const std::vector<std::u16string>& arguments);

class Process {
public:
    Process();
    ~Process();  // Close
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Win32::Exception "Unable to start process \"<program>\" with command
    // line (<command line>)" when the program cannot be started.
    void Start(const ProcessOptions& options);
    // True when the process ended within the time (-1: without limit); the
    // ended process is reaped. Win32::Exception "WaitForSingleObject".
    bool Wait(int milliseconds);
    // The exit code of an ended process (a signal N gives 128 + N);
    // "GetExitCodeProcess" while it runs or when there is none.
    DWORD GetExitCode();
    // Kills the process and reaps it; "TerminateProcess" on failure.
    void Terminate();
    // Closes the three pipes and forgets the process; a process that has
    // ended is reaped first.
    void Close();
    // Closes the standard input and output pipes only.
    void ClosePipes();

    int GetStdinHandle() const;
    int GetStdoutHandle() const;
    int GetStderrHandle() const;
    int Handle() const;  // the pidfd, -1 without a process
    int Pid() const;

private:
    struct ProcessImpl;
    std::unique_ptr<ProcessImpl> m_impl;
};

}  // namespace Corv
