/*
 * Implements byte sources over memory and descriptors, a buffering layer over another source, and
 * a helper that drains a source. A read may return fewer bytes than asked for; only 0 signals the
 * end, so callers loop until then.
 */
#include "base/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvala::io {

Result<size_t> StringReader::Read(std::span<char> into) {
  size_t n = std::min(into.size(), text_.size() - pos_);
  std::memcpy(into.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FdReader::Read(std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read", ""));
  }
}

BufferedReader::BufferedReader(Reader& source, size_t bufferSize) : source_(source), buffer_(bufferSize, '\0') {}

// Call only with begin_ == end_, since resetting both discards unread bytes. The end is
// remembered, but an error is not: a later call asks the source again.
Result<bool> BufferedReader::Fill() {
  if (eof_) return false;
  begin_ = 0;
  end_ = 0;
  auto n = source_.Read(std::span<char>(buffer_.data(), buffer_.size()));
  if (!n) return Unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ = *n;
  return true;
}

Result<bool> BufferedReader::ReadLine(std::string& line) {
  for (;;) {
    if (begin_ == end_) {
      auto filled = Fill();
      if (!filled) return Unexpected(filled.error());
      if (!*filled) return false;
    }
    const char* start = buffer_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl) {
      size_t n = static_cast<const char*>(nl) - start + 1;
      line.append(start, n);
      begin_ += n;
      return true;
    }
    // No newline yet: keep this piece and refill, so a line may be longer than the buffer. After
    // "ab\ncd", the second call appends "cd" and returns false.
    line.append(start, end_ - begin_);
    begin_ = end_;
  }
}

Result<size_t> BufferedReader::Read(std::span<char> into) {
  if (begin_ == end_) {
    // With nothing buffered, a large request can go straight to the source without reordering
    // bytes or copying twice.
    if (into.size() >= buffer_.size()) return source_.Read(into);
    auto filled = Fill();
    if (!filled) return Unexpected(filled.error());
    if (!*filled) return 0;
  }
  size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = reader.Read(std::span<char>(buf, sizeof buf));
    // An error discards what was gathered so far.
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace korvala::io
