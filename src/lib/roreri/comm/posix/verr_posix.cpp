// Translation between program error codes and system error numbers, as two
// constant tables.  They are not inverse to each other: several errnos share
// a code and some codes come back as a different errno.
#include "roreri/comm/posix/verr_posix.h"

#include <cerrno>

#include "roreri/os/pal_log.h"

namespace {

// One pair, used by both tables with the same field order. The table decides which field is the
// search key: code in the first, eno in the second.
struct code_errno {
    int32_t code;
    int eno;
};

// Program error code -> errno.
constexpr code_errno k_verr_to_errno[] = {
    {-1, EPERM},          {-2, EINVAL},           {-4, EBADF},
    {-6, EFAULT},         {-8, ENOMEM},           {-12, ENOSYS},
    {-14, ECANCELED},     {-36, ENOTTY},          {-37, EOPNOTSUPP},
    {-38, EPERM},         {-39, EINTR},           {-40, ETIMEDOUT},
    {-42, E2BIG},         {-50, ESRCH},           {-52, EAGAIN},
    {-58, EILSEQ},        {-70, ECANCELED},       {-102, ENOENT},
    {-103, ENOTDIR},      {-105, EEXIST},         {-106, EMFILE},
    {-109, ESPIPE},       {-113, EROFS},          {-114, ETXTBSY},
    {-115, ENOLCK},       {-119, EXDEV},          {-120, ENAMETOOLONG},
    {-121, ENOMEDIUM},    {-122, EMEDIUMTYPE},    {-125, ENOTEMPTY},
    {-127, EISDIR},       {-128, EFBIG},          {-138, EBUSY},
    {-152, ENOSPC},       {-156, ELOOP},          {-250, EIO},
    {-252, ENXIO},        {-258, ENXIO},          {-301, EPIPE},
    {-304, ENODATA},      {-365, EDEADLK},        {-405, ENONET},
    {-406, ENOTUNIQ},     {-436, EINPROGRESS},    {-437, EALREADY},
    {-438, ENOTSOCK},     {-439, EDESTADDRREQ},   {-440, EMSGSIZE},
    {-441, EPROTOTYPE},   {-442, ENOPROTOOPT},    {-443, EPROTONOSUPPORT},
    {-444, ESOCKTNOSUPPORT}, {-445, EOPNOTSUPP},  {-446, EPFNOSUPPORT},
    {-447, EAFNOSUPPORT}, {-448, EADDRINUSE},     {-449, EADDRNOTAVAIL},
    {-450, ENETDOWN},     {-451, ENETUNREACH},    {-452, ENETRESET},
    {-453, ECONNABORTED}, {-454, ECONNRESET},     {-455, ENOBUFS},
    {-456, EISCONN},      {-457, ENOTCONN},       {-458, ESHUTDOWN},
    {-459, ETOOMANYREFS}, {-461, ECONNREFUSED},   {-464, EHOSTDOWN},
    {-465, EHOSTUNREACH}, {-466, EPROTO},         {-608, ENOEXEC},
};

// errno -> program error code.  Names that share a number (EWOULDBLOCK,
// ENOTSUP, EDEADLOCK) are covered by the entry of that number.
constexpr code_errno k_errno_to_verr[] = {
    {-38, EPERM},         {-102, ENOENT},         {-50, ESRCH},
    {-39, EINTR},         {-250, EIO},            {-258, ENXIO},
    {-42, E2BIG},         {-608, ENOEXEC},        {-4, EBADF},
    {-50, ECHILD},        {-52, EAGAIN},          {-8, ENOMEM},
    {-38, EACCES},        {-6, EFAULT},           {-138, EBUSY},
    {-105, EEXIST},       {-119, EXDEV},          {-102, ENODEV},
    {-103, ENOTDIR},      {-127, EISDIR},         {-2, EINVAL},
    {-106, ENFILE},       {-106, EMFILE},         {-36, ENOTTY},
    {-114, ETXTBSY},      {-128, EFBIG},          {-152, ENOSPC},
    {-109, ESPIPE},       {-113, EROFS},          {-301, EPIPE},
    {-2, EDOM},           {-2, ERANGE},           {-365, EDEADLK},
    {-115, ENOLCK},       {-304, ENODATA},        {-405, ENONET},
    {-466, EPROTO},       {-120, ENAMETOOLONG},   {-42, EOVERFLOW},
    {-406, ENOTUNIQ},     {-4, EBADFD},           {-58, EILSEQ},
    {-12, ENOSYS},        {-156, ELOOP},          {-39, ERESTART},
    {-125, ENOTEMPTY},    {-438, ENOTSOCK},       {-439, EDESTADDRREQ},
    {-440, EMSGSIZE},     {-441, EPROTOTYPE},     {-442, ENOPROTOOPT},
    {-443, EPROTONOSUPPORT}, {-444, ESOCKTNOSUPPORT}, {-37, EOPNOTSUPP},
    {-446, EPFNOSUPPORT}, {-447, EAFNOSUPPORT},   {-448, EADDRINUSE},
    {-449, EADDRNOTAVAIL}, {-450, ENETDOWN},      {-451, ENETUNREACH},
    {-452, ENETRESET},    {-453, ECONNABORTED},   {-454, ECONNRESET},
    {-455, ENOBUFS},      {-456, EISCONN},        {-457, ENOTCONN},
    {-458, ESHUTDOWN},    {-459, ETOOMANYREFS},   {-40, ETIMEDOUT},
    {-461, ECONNREFUSED}, {-464, EHOSTDOWN},      {-465, EHOSTUNREACH},
    {-437, EALREADY},     {-436, EINPROGRESS},    {-14, ECANCELED},
    {-121, ENOMEDIUM},    {-122, EMEDIUMTYPE},    {-152, EDQUOT},
};

// The entry counts are pinned, so adding or dropping a pair fails the build until the number here
// is changed too. The check sees only the count, not a wrong or repeated key.
static_assert(sizeof(k_verr_to_errno) / sizeof(k_verr_to_errno[0]) == 72);
static_assert(sizeof(k_errno_to_verr) / sizeof(k_errno_to_verr[0]) == 78);

}  // namespace

// Scans the table from the front and takes the first match, so a second entry for the same code
// would have no effect. Because several codes share an errno, a round trip may change the code:
// -70 gives ECANCELED, which os_verr_get turns into -14, and -445 gives EOPNOTSUPP, which comes
// back as -37.
int verr_2_posix(int32_t code) {
    if (code == 0) return 0;
    for (const code_errno &e : k_verr_to_errno) {
        if (e.code == code) return e.eno;
    }
    PAL_WARN("unkown verrno = %d\n", code);
    // The fallback looks the same as the regular result for -1 and -38, so a caller cannot tell an
    // unknown code from those by the return value; only the log line shows it.
    return EPERM;
}

// Same first-match scan, keyed by errno. Distinct errnos can fall together: EACCES and EPERM both
// give -38, which verr_2_posix turns into EPERM, and ECHILD gives -50, which comes back as ESRCH.
int32_t os_verr_get(int eno) {
    if (eno == 0) return 0;
    for (const code_errno &e : k_errno_to_verr) {
        if (e.eno == eno) return e.code;
    }
    PAL_WARN("unkown eno=%d\n", eno);
    // No table entry yields -1, so this value marks an unknown errno. Passed on to verr_2_posix it
    // becomes EPERM.
    return -1;
}
