// Result<T>: a value or an error, for failures that callers expect and handle.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace ostrella {

// An expected failure: a coarse code for callers that branch on it and a
// description fit for a log line.
struct Error {
  enum class Code { kFailed, kNotFound, kInvalidArgument, kUnavailable, kTimeout, kBusy };
  Code code = Code::kFailed;
  std::string message;
};

inline Error makeError(Error::Code code, std::string message) {
  return Error{code, std::move(message)};
}
inline Error makeError(std::string message) { return Error{Error::Code::kFailed, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  // The value, or `fallback` when this holds an error.
  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace ostrella
