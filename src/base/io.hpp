// Byte streams: the blocking Reader every body, file and test input is read through, and a buffered
// reader that splits it into lines.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvala::io {

// Read fills up to into.size() bytes and returns how many; 0 means the end of the input.
struct Reader {
  virtual Result<size_t> Read(std::span<char> into) = 0;
  virtual ~Reader() = default;
};

struct Writer {
  virtual Result<void> Write(std::string_view bytes) = 0;
  virtual ~Writer() = default;
};

// Reads from text held in memory (tests, in-process streams).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> into) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Appends to a string.
class StringWriter : public Writer {
 public:
  Result<void> Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Reads from a file descriptor it does not own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> into) override;

 private:
  int fd_;
};

// Reads whole lines from another reader, 4096 bytes at a time.
class BufferedReader : public Reader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit BufferedReader(Reader& source, size_t bufferSize = kBufferSize);

  // Appends the bytes up to and including the next "\n" to line. At the end of the input returns
  // false with line unchanged, or false with a partial line appended (a last line without "\n").
  // A read error is returned as the error.
  Result<bool> ReadLine(std::string& line);

  Result<size_t> Read(std::span<char> into) override;
  size_t BufferSize() const { return buffer_.size(); }

 private:
  Result<bool> Fill();
  Reader& source_;
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// Reads everything until the end of the input.
Result<std::string> ReadAll(Reader& reader);

}  // namespace korvala::io
