/*
 * Turns errno values into Win32 and Winsock codes, finds the text for a code, and supplies
 * Windows-style calls for the last error and the clock on a POSIX system. An errno goes through
 * one of two switches, one for file, pipe and process calls and one for sockets; the socket switch
 * hands what it does not list to the other. The resulting code can be given to a text lookup,
 * which scans a constant table. The last error and the known thread id are kept per thread, so
 * neither needs a lock, and a fork handler clears the id in the child.
 */
#include "Win32Error.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One row of a message table. The text points at a string literal, so a pointer handed out by
// Lookup stays valid for the life of the program and must not be freed.
struct ErrorText {
    DWORD code;
    const char* text;
};

// Texts as the system shows them, each with its own line end, as
// FormatMessage returns them.
const ErrorText kSystemTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough storage is available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough storage is available to complete this operation.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {51, "The remote computer is not available.\r\n"},
    {53, "The network path was not found.\r\n"},
    {59, "An unexpected network error occurred.\r\n"},
    {64, "The specified network name is no longer available.\r\n"},
    {67, "The network name cannot be found.\r\n"},
    {80, "The file exists.\r\n"},
    {82, "The directory or file cannot be created.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {110, "The system cannot open the device or file specified.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {233, "No process is on the other end of the pipe.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {535, "There is a process on other end of the pipe.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is invalid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1015, "The registry is corrupted.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1051, "A stop control has been sent to a service that other running services are dependent on.\r\n"},
    {1052, "The requested control is not valid for this service.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1069, "The service did not start due to a logon failure.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
    {1168, "Element not found.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1222, "The network is not present or not started.\r\n"},
    {1225, "The remote system refused the network connection.\r\n"},
    {1231, "The network location cannot be reached.\r\n"},
    {1326, "Logon failure: unknown user name or bad password.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1385, "Logon failure: the user has not been granted the requested logon type at this computer.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {10009, "The file handle supplied is not valid.\r\n"},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
    {10022, "An invalid argument was supplied.\r\n"},
    {10024, "Too many open sockets.\r\n"},
    {10035, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {10036, "A blocking operation is currently executing.\r\n"},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress.\r\n"},
    {10038, "An operation was attempted on something that is not a socket.\r\n"},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself.\r\n"},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10049, "The requested address is not valid in its context.\r\n"},
    {10050, "A socket operation encountered a dead network.\r\n"},
    {10051, "A socket operation was attempted to an unreachable network.\r\n"},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress.\r\n"},
    {10053, "An established connection was aborted by the software in your host machine.\r\n"},
    {10054, "An existing connection was forcibly closed by the remote host.\r\n"},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.\r\n"},
    {10056, "A connect request was made on an already connected socket.\r\n"},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied.\r\n"},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call.\r\n"},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond.\r\n"},
    {10061, "No connection could be made because the target machine actively refused it.\r\n"},
    {10064, "A socket operation failed because the destination host was down.\r\n"},
    {10065, "A socket operation was attempted to an unreachable host.\r\n"},
    {10091, "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable.\r\n"},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {11001, "No such host is known.\r\n"},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server.\r\n"},
    {11004, "The requested name is valid, but no data of the requested type was found.\r\n"},
    {88, "A write fault occurred on the network.\r\n"},
    {230, "The pipe state is invalid.\r\n"},
    {1156, "An error occurred in sending the command to the application.\r\n"},
    {0x80004001, "Not implemented\r\n"},
};

// Searched by NetworkErrorText alone: 2221 gives a text there and null from SystemErrorText. A new
// row with a code from NERR_BASE to NERR_MAX belongs here.
const ErrorText kNetworkTexts[] = {
    {2102, "The workstation driver is not installed.\r\n"},
    {2103, "The server could not be located.\r\n"},
    {2104, "An internal error occurred.  The network cannot access a shared memory segment.\r\n"},
    {2114, "The Server service is not started.\r\n"},
    {2138, "The Workstation service has not been started.\r\n"},
    {2182, "The requested service has already been started.\r\n"},
    {2184, "The service has not been started.\r\n"},
    {2220, "The group name could not be found.\r\n"},
    {2221, "The user name could not be found.\r\n"},
    {2223, "The group already exists.\r\n"},
    {2224, "The account already exists.\r\n"},
    {2226, "This operation is only allowed on the primary domain controller of the domain.\r\n"},
    {2250, "This network connection does not exist.\r\n"},
    {2310, "This shared resource does not exist.\r\n"},
    {2453, "Could not find domain controller for this domain.\r\n"},
};

// Takes the table by reference, so N is deduced and the loop covers exactly its rows, with no
// separate count to keep in step when a row is added.
template <size_t N>
const char* Lookup(const ErrorText (&table)[N], DWORD code) {
    // A linear scan, because the rows are not in code order: 193 stands after 267, and 1222 after
    // 1813. A binary search could miss rows unless the table were sorted first. If a code appeared
    // twice, the first row would win.
    for (const ErrorText& e : table)
        if (e.code == code) return e.text;
    // Null means the table has no text. Code 0 is different: it has a row in kSystemTexts and
    // returns the success message.
    return nullptr;
}

// Starts at 0 in each thread, so a failure on one thread does not overwrite the code another is
// about to read. The two mapping functions and the text lookups leave it alone.
thread_local DWORD t_lastError = 0;

}  // namespace

// The text comes back as stored, with its line end and with placeholders unfilled: code 193 yields
// a string that starts with a literal %1.
const char* SystemErrorText(DWORD code) { return Lookup(kSystemTexts, code); }
const char* NetworkErrorText(DWORD code) { return Lookup(kNetworkTexts, code); }

// Several errno values share a code, so the mapping cannot be reversed: 5 may come from EACCES,
// EPERM, EROFS or EISDIR.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        // ENOENT covers a missing directory along the path as well as a missing file, so both
        // arrive as code 2. Code 3 comes from ENOTDIR alone, when a part of the path used as a
        // directory is something else.
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        // EMFILE is the limit of this process and ENFILE that of the whole system; the caller can
        // no longer tell which was reached.
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        // Code 183, not 80 (ERROR_FILE_EXISTS): a caller that tests the mapped code for an
        // existing file has to compare with 183.
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        // A used-up quota counts as a full disk, even if the disk itself has room. The code is
        // 112, not 39 (ERROR_HANDLE_DISK_FULL).
        case EDQUOT: return ERROR_DISK_FULL;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case ETXTBSY: return ERROR_BUSY;
        // Windows likewise answers access denied when a directory is opened as a plain file.
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EIO: return ERROR_GEN_FAILURE;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so a separate case label for it would
        // not compile. The same holds for ENOTSUP and EOPNOTSUPP.
        case EAGAIN: return ERROR_NO_DATA;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EFAULT: return ERROR_NOACCESS;
        case ESPIPE: return ERROR_NEGATIVE_SEEK;
        case EINTR: return ERROR_OPERATION_ABORTED;
        case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
        case ENETUNREACH:
        case EHOSTUNREACH: return ERROR_NETWORK_UNREACHABLE;
        // EXDEV comes from a rename or hard link across file systems; the caller sees the same
        // code as for ENOSYS.
        case EXDEV: return ERROR_NOT_SUPPORTED;
        case ELOOP: return ERROR_BAD_PATHNAME;
        // Unlisted values become 31, so an unknown failure is not mistaken for ERROR_SUCCESS.
        // ECONNRESET, for example, ends here, because only the socket mapping lists it.
        default: return ERROR_GEN_FAILURE;
    }
}

// The same errno can give another code here than in the file mapping: ECONNREFUSED gives 10061
// here and 1225 there, ETIMEDOUT 10060 and 1460. Choose the function by the kind of call that
// failed.
DWORD WSAErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAEBADF;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET:
        // POSIX reports EPIPE for a send on a connection that can no longer be written. It joins
        // the reset connection here: 10054, where the file mapping gives 109.
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        // The result is therefore not confined to the Winsock range: ENOENT returns 2, and a value
        // neither switch lists returns 31.
        default: return Win32ErrorFromErrno(err);
    }
}

DWORD SetLastErrorFromErrno() {
    // Call this directly after the failing call, since a log or close in between may change errno
    // and hide the cause. With errno at 0 it stores ERROR_SUCCESS.
    DWORD code = Win32ErrorFromErrno(errno);
    t_lastError = code;
    return code;
}

// Reading does not clear the code. It stays until this thread stores another, so it can be left
// over from an earlier failure.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

namespace CvThreadId {
// 0 stands for an id that is not known; gettid gives no running thread that number. constinit
// makes the compiler insist on a constant start value, so no dynamic initialization has to run
// before the first read.
constinit thread_local DWORD t_known = 0;
// Makes the system call each time and refreshes the calling thread's t_known, without looking at
// the stored value first.
DWORD AskKernel() {
    t_known = static_cast<DWORD>(syscall(SYS_gettid));
    return t_known;
}
}  // namespace CvThreadId

namespace {
// A forked child is a new thread with a new id.
void ForgetThreadIdInChild() { CvThreadId::t_known = 0; }
// Constructing g_forkHook registers the handler during static initialization. Only the child
// handler is given, because the parent keeps its id. The child starts with a copy of the forking
// thread's thread-local values and would otherwise go on with the parent's id. The handler runs on
// that one thread, so clearing its own t_known is enough.
struct ForkHook {
    ForkHook() { pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild); }
} g_forkHook;
}  // namespace

namespace {
// Undoes the offsets of struct tm: tm_year 125, tm_mon 0 and nsec 987654321 give year 2025, month
// 1 and 987 milliseconds.
void FromTm(const struct tm& t, long nsec, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    // No offset, since both structures count weekdays from 0 for Sunday.
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    // tm_sec can be 60 in a leap second, but a SYSTEMTIME second ends at 59, so 23:59:60 becomes
    // 23:59:59.
    st->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    // The division truncates, which keeps the result within 0 to 999; rounding 999999999 would
    // give 1000.
    st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}
}  // namespace

// Gives UTC. gmtime_r fills the local struct, where gmtime would use a static buffer shared
// between threads.
void GetSystemTime(SYSTEMTIME* st) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    FromTm(t, ts.tv_nsec, st);
}

// Reads the same clock but breaks it down in the local time zone. When clocks go back an hour, the
// same local time occurs twice, so two such values do not give a reliable order.
void GetLocalTime(SYSTEMTIME* st) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    FromTm(t, ts.tv_nsec, st);
}
