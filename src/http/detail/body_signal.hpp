// What a limiting body tells the body beneath it, down to the platform's own.
#pragma once

namespace korvala::http::detail {

struct TooLargeSignal {
  // The rest of the body will not be read: do not drain it, close (or reset) after the answer.
  virtual void BodyTooLarge() = 0;
  virtual ~TooLargeSignal() = default;
};

}  // namespace korvala::http::detail
