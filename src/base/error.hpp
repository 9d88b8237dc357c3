// Errors are values. An Error is a message plus the causes it wraps (a tree: a join wraps several);
// fixed errors have an identity that Is() finds anywhere in the chain. A default Error is "no error".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvala {

// Structured data a layer attaches to an error for callers that need more than its text (see DetailOf).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // no error

  // A plain error with a message and no causes.
  static Error New(std::string message);
  // An error with its own message that wraps the given causes (null causes are dropped).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // An error made from an errno value: "<op> <path>: <strerror>", classified for IsNotExist/IsExist.
  static Error FromErrno(int code, std::string_view op, std::string_view path);
  // An error that also carries a detail, which callers up the chain recover with DetailOf.
  static Error WithDetail(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorDetail> detail);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text; "" for no error.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  // The errno value this error was made from, or 0.
  int Code() const;
  // The detail attached by WithDetail, or nullptr.
  const ErrorDetail* Detail() const;

  // Identity: two Errors are the same error when they share their node (copies of one fixed error).
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    int code = 0;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Callers keep the success value or the error; Result<void> for operations without a value.
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

// Formats a message like fmt::format; Error arguments print their message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a message that wraps cause, which stays testable by identity through Is().
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), {cause});
}

// "<prefix>: <cause>", the usual way a layer adds its words.
Error Wrap(const Error& cause, std::string_view prefix);

// Several errors as one; the message is the messages joined by "\n". Null errors are skipped;
// with none left the result is no error.
Error Join(std::vector<Error> errors);

// Whether target (a fixed error) is err or any cause below it.
bool Is(const Error& err, const Error& target);

// The first detail of type T on err or any cause below it (err first, then its causes in order), or nullptr.
template <class T>
const T* DetailOf(const Error& err) {
  // Iterative walk, like Is().
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
    const auto& causes = e->Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) pending.push_back(&*it);
  }
  return nullptr;
}

// Text of a string in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v, other control
// bytes and every byte of invalid UTF-8 as \xNN, U+2028/U+2029 and C1 controls as \uNNNN.
std::string Quote(std::string_view text);

// Classification of system errors.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);

// The strerror text of an errno value, e.g. "no such file or directory".
std::string ErrnoText(int code);

}  // namespace korvala

template <>
struct fmt::formatter<korvala::Error> : fmt::formatter<std::string_view> {
  auto format(const korvala::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
