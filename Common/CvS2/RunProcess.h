// Running an outside program (the trace packager) to its end: no standard
// input, standard output and error captured together, and every failure an
// exception whose text names what the run was for.
#pragma once

#include <string>
#include <vector>

namespace CvS2 {

// Starts program with the arguments (each one argument of the program's
// argument vector) in the working directory (empty: the caller's), waits
// for it and gives its output. Returns normally for exit code 0; throws
// CvAppException for any other code and CvWin32Exception when a system call
// failed. purpose completes "while trying to ...".
void RunProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                const std::u16string& workingDirectory, const std::u16string& purpose, std::string& output);

}  // namespace CvS2
