/*
 * Checks how failures of different origins become a SerialError with a kind, a display text and an
 * optional errno, and how a Result carries either a value or such an error. An errno given
 * directly is kept beside the text, while a port error brings only a kind and a description, from
 * which the number has to be recovered. open_failed builds on the outcome: it puts the port's
 * path, and the errno if one was found, in front of the earlier text. Several tests walk a table
 * of cases, so a new text or rule can be covered by adding a row.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tambrelon {
namespace {

using backend::PortAccessError;
using backend::PortAccessErrorKind;
using Kind = SerialError::Kind;

TEST(SerialError, FixedKindsShowTheirTexts) {
  struct Case {
    SerialError error;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {SerialError::port_not_open(), Kind::PortNotOpen, "Attempting to use a port that is not open"},
      {SerialError::already_open(), Kind::AlreadyOpen, "Port is already open."},
      {SerialError::not_configured(), Kind::NotConfigured,
       "Port must be configured before it can be used."},
      {SerialError::cancelled(), Kind::Cancelled, "the operation was cancelled"},
      {SerialError::forked(), Kind::Forked,
       "tambrelon cannot be used in a child process created by fork()"},
      {SerialError::timeout("Write timeout"), Kind::Timeout, "Write timeout"},
      {SerialError::invalid_value("Not a valid timeout: -1"), Kind::InvalidValue,
       "Not a valid timeout: -1"},
      {SerialError::io("the operation panicked"), Kind::Io, "the operation panicked"},
  };
  // No row passes an errno, so each one must report nullopt, the Io row included: that kind alone
  // doesn't imply a system error number.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.os_errno(), std::nullopt);
  }
  EXPECT_EQ(SerialError::forked().display().size(), 61u);
  EXPECT_EQ(SerialError::port_not_open().display().size(), 41u);
}

TEST(SerialError, IoErrnoIsNotPartOfTheText) {
  auto e = SerialError::io("boom", 5);
  EXPECT_EQ(e.display(), "boom");
  EXPECT_EQ(e.os_errno(), 5);
}

TEST(SerialError, FromIoErrorUsesTheSystemText) {
  auto e = SerialError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.os_errno(), ENOENT);
  // Unlike io(), from_errno puts the number in the text as well, in the same "(os error N)" form
  // that errno_from_description reads back.
  EXPECT_EQ(e.display(), std::string(std::strerror(ENOENT)) + " (os error " +
                             std::to_string(ENOENT) + ")");

  auto custom = SerialError::from_io_error(IoError::custom("stream closed"));
  EXPECT_EQ(custom.display(), "stream closed");
  EXPECT_EQ(custom.os_errno(), std::nullopt);

  // Set directly before the call, because a library call in between could overwrite errno.
  errno = EACCES;
  EXPECT_EQ(IoError::last_os_error().os_errno, EACCES);
}

TEST(ErrnoDescription, IsKeyedByTheSystemsNumbers) {
  EXPECT_EQ(errno_description(0), "Unknown errno");
  EXPECT_EQ(errno_description(-1), "Unknown errno");
  EXPECT_EQ(errno_description(100000), "Unknown errno");
  EXPECT_EQ(errno_description(ENOENT), "No such file or directory");
  // These texts are the table's own and can differ from strerror: glibc, for one, says "Resource
  // temporarily unavailable" for EAGAIN.
  EXPECT_EQ(errno_description(EAGAIN), "Try again");
  EXPECT_EQ(errno_description(EDEADLK), "Resource deadlock would occur");
  EXPECT_EQ(errno_description(ENXIO), "No such device or address");
  EXPECT_EQ(errno_description(ENOTSUP), "Operation not supported");
  EXPECT_EQ(errno_description(ENOTRECOVERABLE), "State not recoverable");
}

TEST(ErrnoFromDescription, FindsTheNumber) {
  struct Case {
    const char* description;
    std::optional<int32_t> expected;
  };
  // Without a marker the whole text must equal a table entry. With one, the number must be closed
  // by a parenthesis that ends the text, so "(os error 16)x" gives nothing. The number is one
  // optional sign and then decimal digits, with leading zeros allowed, and must fit in int32_t:
  // 2147483647 is accepted and 2147483648 is not. The lowest value is written as -2147483647 - 1
  // because 2147483648 doesn't fit in an int.
  const Case cases[] = {
      {"No such file or directory", ENOENT},
      {"Permission denied", EACCES},
      {"Try again", EAGAIN},
      {"Reserved", EMULTIHOP},  // the first of the two entries, though ENOLINK is smaller here
      {"Unknown errno", std::nullopt},
      {"Unable to acquire exclusive lock on serial port", std::nullopt},
      {"permission denied", std::nullopt},  // exact bytes only
      {"Permission denied ", std::nullopt},
      {"", std::nullopt},
      // The marker: the last one counts and the table is never consulted.
      {"No such device or address (os error 6)", 6},
      {"a (os error 1) b (os error 2)", 2},
      {"Resource busy (os error 16)x", std::nullopt},
      {"Permission denied (os error )", std::nullopt},
      {"(os error", std::nullopt},
      {"(os error )", std::nullopt},
      {"(os error +)", std::nullopt},
      {"(os error -)", std::nullopt},
      {"(os error 1a)", std::nullopt},
      {"(os error +-5)", std::nullopt},
      {"(os error  5)", std::nullopt},
      {"(os error 2147483648)", std::nullopt},
      {"(os error 99999999999999999999)", std::nullopt},
      {"(os error 2147483647)", 2147483647},
      {"(os error -2147483648)", -2147483647 - 1},
      {"(os error +5)", 5},
      {"(os error -5)", -5},
      {"(os error 007)", 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errno_from_description(c.description), c.expected) << c.description;
}

TEST(SerialError, FromPortErrorKeepsTheDescription) {
  auto e = SerialError::from_port_error({PortAccessErrorKind::Io, "No such file or directory"});
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.display(), "No such file or directory");
  // The port error held no number; this one comes from looking its description up in the table.
  EXPECT_EQ(e.os_errno(), ENOENT);

  for (auto kind : {PortAccessErrorKind::NoDevice, PortAccessErrorKind::Unknown}) {
    auto busy = SerialError::from_port_error({kind, "Device or resource busy"});
    EXPECT_EQ(busy, SerialError::io("Device or resource busy", EBUSY));
  }

  // Invalid input is a value error and its text is never searched.
  auto invalid =
      SerialError::from_port_error({PortAccessErrorKind::InvalidInput, "Permission denied"});
  // "Permission denied" is a table entry, so a search would have produced EACCES here.
  EXPECT_EQ(invalid, SerialError::invalid_value("Permission denied"));
}

TEST(SerialError, OpenFailedWrapsEveryKindAsIo) {
  struct Case {
    SerialError error;
    const char* message;
    std::optional<int32_t> os_errno;
  };
  // The "[Errno N]" part appears just for errors that carry a number. In the first row the
  // description yields 2, which shows up in the message and stays in os_errno; the lock message
  // isn't in the table, so its row has neither.
  const Case cases[] = {
      {SerialError::from_port_error({PortAccessErrorKind::Io, "No such file or directory"}),
       "could not open port /dev/cu.x: [Errno 2] No such file or directory", 2},
      {SerialError::from_port_error(
           {PortAccessErrorKind::NoDevice, "Unable to acquire exclusive lock on serial port"}),
       "could not open port /dev/cu.x: Unable to acquire exclusive lock on serial port",
       std::nullopt},
      {SerialError::from_port_error({PortAccessErrorKind::InvalidInput, "bad baud rate"}),
       "could not open port /dev/cu.x: bad baud rate", std::nullopt},
      {SerialError::not_configured(),
       "could not open port /dev/cu.x: Port must be configured before it can be used.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto wrapped = SerialError::open_failed("/dev/cu.x", c.error);
    // The original kind is given up: InvalidValue and NotConfigured come out as Io too.
    EXPECT_EQ(wrapped.kind(), Kind::Io);
    EXPECT_EQ(wrapped.display(), c.message);
    EXPECT_EQ(wrapped.os_errno(), c.os_errno);
  }
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);

  Result<int> bad = SerialError::port_not_open();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Kind::PortNotOpen);

  // nullopt converts to the value type here, so this is a success holding an empty optional and
  // not an error.
  Result<std::optional<int>> none = std::nullopt;
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::nullopt);

  // With no value to hold, a default-constructed Result<void> means success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = SerialError::cancelled();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), SerialError::cancelled());
}

}  // namespace
}  // namespace tambrelon
