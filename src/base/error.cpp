/*
 * Builds errors as immutable nodes behind shared pointers, searches them by identity, and renders
 * text for messages. The factory functions each allocate a new node, so copying an Error shares
 * that node while building one again with the same text gives a different identity. Wrapping
 * layers keep their causes as nodes of a tree, and Is walks that tree comparing node pointers,
 * never messages. Errno values join the same scheme by wrapping the fixed errors below, which is
 * how IsNotExist and IsExist recognise them through later wraps.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace korvala {

namespace {
// Message() and Causes() return references, so a null Error needs long-lived empty objects to
// refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, 0}));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return e.IsNil(); });
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), 0}));
}

// With an empty path the space is left out too, as in "open: no such file or directory". A code
// outside the four tested here gets no cause and is told apart only by Code().
Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  std::string message = std::string(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += ErrnoText(code);
  std::vector<Error> causes;
  if (code == ENOENT || code == ENOTDIR) causes.push_back(ErrNotExist);
  if (code == EEXIST || code == ENOTEMPTY) causes.push_back(ErrExist);
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), code}));
}

Error Error::WithDetail(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorDetail> detail) {
  std::erase_if(causes, [](const Error& e) { return e.IsNil(); });
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), 0, std::move(detail)}));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }
int Error::Code() const { return node_ ? node_->code : 0; }
const ErrorDetail* Error::Detail() const { return node_ ? node_->detail.get() : nullptr; }

// A null cause is dropped by Wrapping, yet the result is still an error, with the text "<prefix>:
// ".
Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Wrapping(fmt::format("{}: {}", prefix, cause.Message()), {cause});
}

Error Join(std::vector<Error> errors) {
  // Nulls go first so that they leave no blank lines in the message and an all-null list comes
  // back as no error.
  std::erase_if(errors, [](const Error& e) { return e.IsNil(); });
  if (errors.empty()) return Error();
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].Message();
  }
  return Error::Wrapping(std::move(message), std::move(errors));
}

bool Is(const Error& err, const Error& target) {
  if (err.IsNil() || target.IsNil()) return false;
  // Iterative walk: wrapped chains can be long and must not overflow the stack.
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (e->SameAs(target)) return true;
    // The pointers stay valid during the walk because Causes() refers into nodes that err keeps
    // alive.
    for (const Error& c : e->Causes()) pending.push_back(&c);
  }
  return false;
}

bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }
bool IsExist(const Error& err) { return Is(err, ErrExist); }

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text;
  // Lowers the first letter so the text reads well after a prefix, but keeps a word that starts
  // with two capitals, such as an acronym.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text, i, rune);
    if (n == 0) {
      // Unsigned, since a negative char would make the shifted index fall outside kHex.
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Skips just one byte, so decoding can pick up again at a valid sequence right after the bad
      // byte.
      ++i;
      continue;
    }
    if (n == 1) {
      char c = static_cast<char>(rune);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            out += kHex[rune >> 4];
            out += kHex[rune & 0xF];
          } else {
            out += c;
          }
      }
    } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
      out += "\\u";
      // Four digits are enough because every rune in this branch is at most 0xFEFF; 0x2028 yields
      // 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace korvala
