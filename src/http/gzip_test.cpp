/*
 * Tests GzipResponseWriter by letting it write into a ResponseRecorder and inflating the recorded
 * body with zlib. Together the tests cover streams ended by the destructor, header changes with an
 * explicit Close, and a failure of the inner writer.
 */
#include "http/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "http/recorder.hpp"

namespace korvala::http {
namespace {

std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 + 16 accepts the gzip wrapper alone, so a raw deflate or zlib stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // A truncated stream ends the loop too: with no input left inflate returns Z_BUF_ERROR, which
  // the check for Z_STREAM_END then reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream must be complete";
  EXPECT_EQ(z.avail_in, 0u) << "nothing may follow the stream";
  inflateEnd(&z);
  return out;
}

TEST(GzipResponseWriterTest, RoundTripsSmallEmptyAndLargeBodies) {
  // The fixed seed gives the same body on each run. Four equally likely letters carry 2 bits per
  // byte, so about a quarter of the size is reachable and the limit of half below leaves room.
  std::mt19937 rng(7);
  std::string large;
  for (int i = 0; i < 3 << 20; ++i) large.push_back(static_cast<char>('a' + rng() % 4));
  for (const std::string& body : {std::string(), std::string("hello"), large}) {
    ResponseRecorder rec;
    {
      GzipResponseWriter gz(rec);
      // Written in uneven pieces, as handlers do.
      for (size_t pos = 0; pos < body.size(); pos += 70001) {
        // The 3 MiB body takes 45 writes, the last of 65684 bytes. The empty body takes none, so
        // there the destructor alone must send status and stream.
        ASSERT_TRUE(gz.Write(std::string_view(body).substr(pos, 70001)));
      }
    }  // destruction closes the stream
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(Gunzip(rec.body), body);
    if (body.size() > 1000) {
      EXPECT_LT(rec.body.size(), body.size() / 2);
    }
  }
}

TEST(GzipResponseWriterTest, DropsContentLengthAndCannotFlush) {
  ResponseRecorder rec;
  GzipResponseWriter gz(rec);
  gz.Header().Set("Content-Length", "5");
  gz.Header().Set("Content-Type", "text/plain");
  gz.WriteHeader(201);
  ASSERT_TRUE(gz.Write("hello"));
  // An Error converts to true when it holds a failure, so false means that Close succeeded.
  EXPECT_FALSE(gz.Close());
  EXPECT_FALSE(gz.Close());  // a second close adds nothing
  EXPECT_EQ(rec.status, 201);
  EXPECT_FALSE(rec.sentHeader.Has("Content-Length"));
  EXPECT_EQ(rec.sentHeader.Get("Content-Type"), "text/plain");
  EXPECT_EQ(gz.AsFlusher(), nullptr);
  EXPECT_EQ(gz.AsDeadlineController(), rec.AsDeadlineController());
  EXPECT_EQ(Gunzip(rec.body), "hello");
  EXPECT_FALSE(gz.Write("more"));
}

TEST(GzipResponseWriterTest, AFailedWriteBeneathIsReturnedAndSticks) {
  ResponseRecorder rec;
  rec.failWrites = Error::New("broken pipe");
  GzipResponseWriter gz(rec);
  std::string big(1 << 20, 'x');
  // Which Write first hands compressed bytes to the recorder is up to zlib, so the loop goes on
  // until one fails, 64 at most.
  for (int i = 0; i < 64 && gz.Write(big); ++i) {
  }
  // One more byte would hardly force output by itself; the error must come from the stored first
  // failure.
  auto again = gz.Write("x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "broken pipe");
  EXPECT_EQ(gz.Close().Message(), "broken pipe");
}

}  // namespace
}  // namespace korvala::http
