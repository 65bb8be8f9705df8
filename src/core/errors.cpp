/*
 * Turns failures from the layers below into SerialError values and words them for the user. A
 * PortAccessError carries a kind and a text but no number, so from_port_error recovers the errno
 * from the text; an IoError may carry its number and is then worded by the system's strerror. The
 * description table is therefore read in both directions, number to text and text to number, and
 * rewording an entry changes what both directions accept or return. open_failed can wrap a
 * converted error with the port's name, and display gives the text in the end.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

namespace tambrelon {
namespace {

// The text views a string literal, so errno_description can hand it out without a copy and it
// stays valid for the whole run.
struct Description {
  int number;
  std::string_view text;
};

// The access layer describes errno values in these words, and we find the
// number again from the words. The texts and their order follow the BSD
// numbering the layer was written against, but each entry is keyed by its
// errno *symbol*, so the numbers we report are this system's own (a Python
// user compares e.errno with errno.ENOENT). Symbols the system lacks are
// left out; where two symbols share a value, the earlier entry wins.
constexpr Description kDescriptions[] = {
    {0, "Unknown errno"},
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "I/O error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file number"},
    {ECHILD, "No child processes"},
    {EDEADLK, "Resource deadlock would occur"},
    {ENOMEM, "Out of memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {ENOTBLK, "Block device required"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "File table overflow"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Not a typewriter"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Math argument out of domain of func"},
    {ERANGE, "Math result not representable"},
    {EAGAIN, "Try again"},
    {EINPROGRESS, "Operation now in progress"},
    {EALREADY, "Operation already in progress"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, "Message too long"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ENOPROTOOPT, "Protocol not available"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {ESOCKTNOSUPPORT, "Socket type not supported"},
    {ENOTSUP, "Operation not supported"},
    {EPFNOSUPPORT, "Protocol family not supported"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETDOWN, "Network is down"},
    {ENETUNREACH, "Network is unreachable"},
    {ENETRESET, "Network dropped connection because of reset"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNRESET, "Connection reset by peer"},
    {ENOBUFS, "No buffer space available"},
    {EISCONN, "Transport endpoint is already connected"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "Too many references: cannot splice"},
    {ETIMEDOUT, "Connection timed out"},
    {ECONNREFUSED, "Connection refused"},
    {ELOOP, "Too many symbolic links encountered"},
    {ENAMETOOLONG, "File name too long"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {ENOTEMPTY, "Directory not empty"},
#ifdef EPROCLIM
    {EPROCLIM, "Too many processes"},
#endif
    {EUSERS, "Too many users"},
    {EDQUOT, "Disc quota exceeded"},
    {ESTALE, "Stale NFS file handle"},
    {EREMOTE, "Too many levels of remote in path"},
#ifdef EBADRPC
    {EBADRPC, "RPC struct is bad"},
#endif
#ifdef ERPCMISMATCH
    {ERPCMISMATCH, "RPC version wrong"},
#endif
#ifdef EPROGUNAVAIL
    {EPROGUNAVAIL, "RPC prog. not avail"},
#endif
#ifdef EPROGMISMATCH
    {EPROGMISMATCH, "Program version wrong"},
#endif
#ifdef EPROCUNAVAIL
    {EPROCUNAVAIL, "Bad procedure for program"},
#endif
    {ENOLCK, "No record locks available"},
    {ENOSYS, "Function not implemented"},
#ifdef EFTYPE
    {EFTYPE, "Inappropriate file type or format"},
#endif
#ifdef EAUTH
    {EAUTH, "Authentication error"},
#endif
#ifdef ENEEDAUTH
    {ENEEDAUTH, "Need authenticator"},
#endif
#ifdef EPWROFF
    {EPWROFF, "Device power is off"},
#endif
#ifdef EDEVERR
    {EDEVERR, "Device error, e.g. paper out"},
#endif
    {EOVERFLOW, "Value too large to be stored in data type"},
#ifdef EBADEXEC
    {EBADEXEC, "Bad executable"},
#endif
#ifdef EBADARCH
    {EBADARCH, "Bad CPU type in executable"},
#endif
#ifdef ESHLIBVERS
    {ESHLIBVERS, "Shared library version mismatch"},
#endif
#ifdef EBADMACHO
    {EBADMACHO, "Malformed Macho file"},
#endif
    {ECANCELED, "Operation canceled"},
    {EIDRM, "Identifier removed"},
    {ENOMSG, "No message of desired type"},
    {EILSEQ, "Illegal byte sequence"},
#ifdef ENOATTR
    {ENOATTR, "Attribute not found"},
#endif
    {EBADMSG, "Bad message"},
    {EMULTIHOP, "Reserved"},
    {ENODATA, "No message available on STREAM"},
    {ENOLINK, "Reserved"},
    {ENOSR, "No STREAM resources"},
    {ENOSTR, "Not a STREAM"},
    {EPROTO, "Protocol error"},
    {ETIME, "STREAM ioctl timeout"},
    {EOPNOTSUPP, "Operation not supported on socket"},
#ifdef ENOPOLICY
    {ENOPOLICY, "No such policy registered"},
#endif
    {ENOTRECOVERABLE, "State not recoverable"},
    {EOWNERDEAD, "Previous owner died"},
#ifdef EQFULL
    {EQFULL, "Interface output queue is full"},
#endif
};

// errno_from_description looks for exactly this text, and IoError::display spells the same words
// out itself, so the two have to stay alike.
constexpr std::string_view kOsErrorMarker = "(os error ";

// "+5", "-5", "12": an optional sign and at least one digit, in int32 range.
std::optional<int32_t> parse_int32(std::string_view s) {
  // The sign is taken off first and the digits are gathered as a positive magnitude, because the
  // negative range reaches one further than the positive one.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // An empty text and a lone sign both end here.
  if (s.empty()) return std::nullopt;
  // The limit is 2147483648 after a minus and 2147483647 otherwise, so "-2147483648" is accepted
  // and "2147483648" is not. Widening before the negation matters, since the int32 minimum has no
  // positive counterpart in int32.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checking after each digit keeps the magnitude small enough for the next multiplication, so a
    // text of any length cannot overflow the int64.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// glibc's strerror_r returns the text; the XSI form fills the buffer.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
// Overload resolution on what strerror_r returns picks one of the two forms and leaves the other
// unused, hence the attribute. A nonzero result here means the buffer is not to be relied on.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}

std::string system_strerror(int e) {
  char buf[256] = {};
  // glibc may return a pointer to a text of its own and leave `buf` untouched, so the returned
  // pointer is what counts. It is copied into the string before `buf` goes out of scope.
  return strerror_text(strerror_r(e, buf, sizeof buf), buf);
}

// The entry of a number the table knows; 0 and the gaps have none.
const Description* entry_of(int n) {
  // Without this check 0 would match the first entry, which is only the fallback text.
  if (n == 0) return nullptr;
  // The first match wins: on Linux ENOTSUP and EOPNOTSUPP are both 95, so 95 reads "Operation not
  // supported" and not the socket wording further down.
  for (const auto& d : kDescriptions)
    if (d.number == n) return &d;
  return nullptr;
}

}  // namespace

std::string_view errno_description(int n) {
  const auto* d = entry_of(n);
  // 0 and unlisted numbers get "Unknown errno", a text that errno_from_description does not turn
  // back into a number.
  return d ? d->text : kDescriptions[0].text;
}

std::optional<int32_t> errno_from_description(std::string_view description) {
  // A number written in the text takes precedence over the table: "Unknown errno (os error 200)"
  // leaves "200)" after the marker, then "200", and gives 200. Searching from the end picks the
  // last marker if the text holds several.
  if (auto at = description.rfind(kOsErrorMarker); at != std::string_view::npos) {
    auto rest = description.substr(at + kOsErrorMarker.size());
    // Once the marker is present the table is not consulted, so a text that goes on after the
    // bracket, or has no digits in it, has no number.
    if (rest.empty() || rest.back() != ')') return std::nullopt;
    rest.remove_suffix(1);
    return parse_int32(rest);
  }
  // In the table's own order, so that a text two entries share ("Reserved")
  // gives the first entry's symbol, whatever this system numbers them;
  // entry 0 stands for every unknown number and never matches.
  for (const auto& d : std::span(kDescriptions).subspan(1))
    if (d.text == description) return d.number;
  // The table match is exact, including case, so a fixed text such as the one for a lock held
  // elsewhere ends here without a number.
  return std::nullopt;
}

// An IoError has either a number and an empty message, or, from custom(), a message and no number;
// display() relies on this to choose its text.
IoError IoError::from_errno(int e) { return IoError{e, {}}; }

// Call this directly after the failing call, before anything else can change errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(std::string text) { return IoError{std::nullopt, std::move(text)}; }

std::string IoError::display() const {
  if (!os_errno) return message;
  // For ENOENT on Linux this gives "No such file or directory (os error 2)", a form
  // errno_from_description can read back by its suffix.
  return system_strerror(*os_errno) + " (os error " + std::to_string(*os_errno) + ")";
}

SerialError SerialError::io(std::string message, std::optional<int32_t> os_errno) {
  return {Kind::Io, std::move(message), os_errno};
}
SerialError SerialError::timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
SerialError SerialError::port_not_open() { return {Kind::PortNotOpen, {}}; }
SerialError SerialError::already_open() { return {Kind::AlreadyOpen, {}}; }
SerialError SerialError::not_configured() { return {Kind::NotConfigured, {}}; }
SerialError SerialError::invalid_value(std::string message) {
  return {Kind::InvalidValue, std::move(message)};
}
SerialError SerialError::cancelled() { return {Kind::Cancelled, {}}; }
SerialError SerialError::forked() { return {Kind::Forked, {}}; }

// The number is kept both inside the text and as the error's own errno; a custom error has
// neither.
SerialError SerialError::from_io_error(const IoError& error) {
  return io(error.display(), error.os_errno);
}

// The wording is the system's, with the number appended, and not the table's as in the access
// layer: EIO reads "Input/output error (os error 5)" with glibc, against "I/O error" there.
SerialError SerialError::from_errno(int e) { return from_io_error(IoError::from_errno(e)); }

// A refused value becomes InvalidValue. The other kinds all become Io, so a missing device and a
// failed read differ only by text and number: "Permission denied" yields EACCES, while "Settings
// did not apply correctly" yields none.
SerialError SerialError::from_port_error(const backend::PortAccessError& error) {
  if (error.kind == backend::PortAccessErrorKind::InvalidInput)
    return invalid_value(error.description);
  return io(error.description, errno_from_description(error.description));
}

// The result is Io whatever kind came in, so a value refused during the open also surfaces as a
// failed open.
SerialError SerialError::open_failed(std::string_view port, SerialError error) {
  std::string message = "could not open port ";
  message += port;
  message += ": ";
  // With a number the text follows Python's OSError style: ENOENT on "/dev/ttyS9" gives "could not
  // open port /dev/ttyS9: [Errno 2] No such file or directory", and the number stays available as
  // the errno.
  if (error.kind_ == Kind::Io && error.errno_) {
    message += "[Errno " + std::to_string(*error.errno_) + "] ";
    message += error.message_;
    return io(std::move(message), error.errno_);
  }
  // display() and not message_, because kinds such as Cancelled are built with an empty message
  // and have their words only there.
  message += error.display();
  return io(std::move(message));
}

std::string SerialError::display() const {
  // Io, Timeout and InvalidValue bring their own message; the remaining kinds are built without
  // one and get a fixed text. The errno is not added here, so it shows only if the message already
  // contains it.
  switch (kind_) {
    case Kind::Io:
    case Kind::Timeout:
    case Kind::InvalidValue:
      return message_;
    case Kind::PortNotOpen:
      return "Attempting to use a port that is not open";
    case Kind::AlreadyOpen:
      return "Port is already open.";
    case Kind::NotConfigured:
      return "Port must be configured before it can be used.";
    case Kind::Cancelled:
      return "the operation was cancelled";
    case Kind::Forked:
      return "tambrelon cannot be used in a child process created by fork()";
  }
  // Reached only by a kind without a case above; it gives the function a result on that path too.
  return message_;
}

}  // namespace tambrelon
