// The debugger output: a line for whoever watches the program. Goes to
// standard error, or appended to the file named by VANTREL_DEBUG_OUTPUT.
#pragma once

namespace Platform {
namespace Debugger {

// Writes UTF-8 text as it stands (the caller ends its line).
void OutputDebugString(const char* utf8Text);

}  // namespace Debugger
}  // namespace Platform
