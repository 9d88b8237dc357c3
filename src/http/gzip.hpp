// A response writer that gzip-compresses the body on its way to the writer beneath. It cannot flush
// (a compressed stream cut at arbitrary points would defeat the compression); Close completes the
// stream and runs at the latest when the wrapper is destroyed. Setting "Content-Encoding" is the
// caller's business; the wrapper drops any "Content-Length", which no longer fits the bytes.
#pragma once

#include <memory>
#include <string_view>

#include "http/response.hpp"

namespace korvala::http {

class GzipResponseWriter : public ResponseWriter {
 public:
  // level: zlib's 0..9, or -1 for its default.
  explicit GzipResponseWriter(ResponseWriter& inner, int level = -1);
  ~GzipResponseWriter() override;
  GzipResponseWriter(const GzipResponseWriter&) = delete;
  GzipResponseWriter& operator=(const GzipResponseWriter&) = delete;

  Headers& Header() override;
  void WriteHeader(int status) override;
  // Returns the uncompressed length taken; compressed bytes go on in blocks of 32 KiB.
  Result<size_t> Write(std::string_view bytes) override;
  DeadlineController* AsDeadlineController() override;

  // Writes the rest of the stream and its trailer; later calls do nothing.
  Error Close();

 private:
  struct State;
  ResponseWriter& inner_;
  std::unique_ptr<State> state_;
};

}  // namespace korvala::http
