// Windows Sockets error codes: from the system's error numbers, and their names.
#include <netdb.h>

#include <cerrno>

#include "core/transport/sock.h"
#include "core/transport/sock_internal.h"

namespace {

struct ErrnoCode {
    int error;
    int32_t code;
};

constexpr ErrnoCode kFromErrno[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {EPIPE, 10058},
    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},       {EUSERS, 10068},
    {EDQUOT, 10069},       {ESTALE, 10070},          {EREMOTE, 10071},
    {ENOMEM, 8},
};
static_assert(EAGAIN == EWOULDBLOCK);

struct CodeName {
    int32_t code;
    const char* name;
};

constexpr CodeName kNames[] = {
    {0, "No Error"},
    {10000, "No Error"},
    {6, "Specified event handle is invalid"},
    {8, "Insufficient memory available"},
    {87, "One or more parameters are invalid"},
    {995, "Overlapped operation aborted"},
    {996, "Overlapped I/O event not in signaled state"},
    {997, "Overlapped operation will complete later"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No Route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc Quota Exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network SubSystem is unavailable"},
    {10092, "WINSOCK DLL Version out of range"},
    {10093, "Successful WSASTARTUP not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable errors: FORMERR REFUSED NOTIMP"},
    {11004, "Valid name no data record of requested"},
};

}  // namespace

int32_t quil_sock_error_from_errno(int error) {
    for (const ErrnoCode& e : kFromErrno) {
        if (e.error == error) return e.code;
    }
    return error == 0 ? 0 : 10022;  // an unexpected number still reads as a failure
}

const char* quil_sock_error_name(int32_t code) {
    for (const CodeName& n : kNames) {
        if (n.code == code) return n.name;
    }
    return "error number not defined";
}

// Name-resolution failures in the Windows numbering.
int32_t quil_sock_error_from_gai(int gai_error, int saved_errno) {
    switch (gai_error) {
        case 0:
            return 0;
        case EAI_NONAME:
            return QUIL_WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return QUIL_WSATRY_AGAIN;
        case EAI_FAIL:
            return QUIL_WSANO_RECOVERY;
        case EAI_NODATA:
            return QUIL_WSANO_DATA;
        case EAI_FAMILY:
            return QUIL_WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SERVICE:
            return 10109;  // WSATYPE_NOT_FOUND
        case EAI_MEMORY:
            return 8;
        case EAI_SYSTEM:
            // A system failure that left no error number is a failure all the same.
            return saved_errno != 0 ? quil_sock_error_from_errno(saved_errno) : QUIL_WSAEINVAL;
        default:
            return QUIL_WSAEINVAL;
    }
}
