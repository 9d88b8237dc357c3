/*
 * Compresses a response body with zlib as it is written and passes the output on to an inner
 * ResponseWriter. Write feeds the caller's bytes to deflate, and Close finishes the stream; both
 * send the header first if that has not happened. They share one State, whose first failure is
 * returned by every later Write or Close. The inner writer is held by reference and must outlive
 * the wrapper, since the destructor may still write to it.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <string>

namespace korvala::http {

namespace {
constexpr size_t kOutBlock = 32 * 1024;
}

// zlib's internal state points back to its z_stream, so this lives at a fixed heap address and
// must not be copied or moved.
struct GzipResponseWriter::State {
  z_stream z{};
  bool initialised = false;
  bool closed = false;
  bool headerWritten = false;
  Error err;  // the first failure; sticky
  std::string out;
};

GzipResponseWriter::GzipResponseWriter(ResponseWriter& inner, int level)
    : inner_(inner), state_(std::make_unique<State>()) {
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&state_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    state_->initialised = true;
  } else {
    state_->err = Error::New("gzip: cannot initialise the compressor");
  }
  state_->out.resize(kOutBlock);
}

// An error from this Close is lost; callers who need it call Close themselves first.
GzipResponseWriter::~GzipResponseWriter() {
  (void)Close();
  if (state_->initialised) deflateEnd(&state_->z);
}

Headers& GzipResponseWriter::Header() { return inner_.Header(); }

void GzipResponseWriter::WriteHeader(int status) {
  if (!state_->headerWritten) {
    state_->headerWritten = true;
    inner_.Header().Del("Content-Length");
  }
  inner_.WriteHeader(status);
}

DeadlineController* GzipResponseWriter::AsDeadlineController() { return inner_.AsDeadlineController(); }

Result<size_t> GzipResponseWriter::Write(std::string_view bytes) {
  State& s = *state_;
  if (s.err) return Unexpected(s.err);
  if (s.closed) return Unexpected(Error::New("gzip: write after close"));
  if (!s.headerWritten) WriteHeader(200);
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.z.avail_in = static_cast<uInt>(bytes.size());
  // Ends once zlib has taken all input, not once all output is out: a short text may stay inside
  // zlib until a later Write or Close.
  while (s.z.avail_in > 0) {
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.data());
    s.z.avail_out = static_cast<uInt>(s.out.size());
    if (deflate(&s.z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
      s.err = Error::New("gzip: compressor failed");
      return Unexpected(s.err);
    }
    size_t produced = s.out.size() - s.z.avail_out;
    if (produced > 0) {
      auto w = inner_.Write(std::string_view(s.out.data(), produced));
      if (!w) {
        s.err = w.error();
        return Unexpected(s.err);
      }
    }
  }
  return bytes.size();
}

Error GzipResponseWriter::Close() {
  State& s = *state_;
  if (s.closed) return s.err;
  // Set before the work, so that a failed Close is not tried again by the destructor.
  s.closed = true;
  if (s.err) return s.err;
  if (!s.headerWritten) WriteHeader(200);
  int rc = Z_OK;
  // Z_FINISH returns Z_OK while a full block leaves more to come, so it is repeated until the
  // trailer is out. An empty body still gives a valid stream of 20 bytes: 10 of header, 2 of empty
  // block, 8 of trailer.
  while (rc != Z_STREAM_END) {
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.data());
    s.z.avail_out = static_cast<uInt>(s.out.size());
    rc = deflate(&s.z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      s.err = Error::New("gzip: compressor failed");
      return s.err;
    }
    size_t produced = s.out.size() - s.z.avail_out;
    if (produced > 0) {
      auto w = inner_.Write(std::string_view(s.out.data(), produced));
      if (!w) {
        s.err = w.error();
        return s.err;
      }
    }
  }
  return Error();
}

}  // namespace korvala::http
