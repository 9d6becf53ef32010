// An operation gives either its value or an error: the text the player reads and,
// where a caller decides by it, a code. No exceptions across module boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kest {

// What kind of failure an error is, where a caller decides by it; the text is
// what the player reads.
enum class ErrorCode : std::uint8_t {
  Other,
  DigestMismatch,    // complete bytes that are not the file the manifest names
  Cancelled,         // the run's cancel request stopped the step
  AccessDenied,      // the system refused access to a file or folder
  NotFound,          // no such file or folder on this computer
  NotOnServer,       // the server has no such file (HTTP 404)
  DiskFull,          // no space left on the volume
  SharingViolation,  // another process holds the file open or locked (Windows)
  ElevatedDone,      // an elevated launcher did the run's work instead
  LinkInPath,        // a link or mount point the elevated run does not pass through
  ProxyAuthRequired, // the proxy the system names asks for a sign-in (HTTP 407)
  // The server could not be reached: no network, name not resolved, connection
  // refused, reset or cut before an answer; also a transfer that fell silent for
  // the stall time (what a computer that slept, or lost its Wi-Fi, finds).
  NoConnection,
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::Other;
};

inline Error fail(std::string text, ErrorCode code = ErrorCode::Other) { return Error{std::move(text), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  // The error as it is, to be handed on by a caller of another result type.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), code_(error.code), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorCode code() const { return code_; }
  // The error as it is, to be handed on by a caller of another result type.
  Error failure() const { return Error{error_, code_}; }

 private:
  std::string error_;
  ErrorCode code_ = ErrorCode::Other;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kest
