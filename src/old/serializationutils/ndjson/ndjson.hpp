// Newline-delimited JSON: one compact JSON text per line, each followed by "\n".
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/io.hpp"
#include "base/json.hpp"

namespace korvala::old::serializationutils::ndjson {

// The compact encoding of the value followed by "\n".
template <class T>
Result<std::string> MarshalItem(const T& value) {
  auto text = json::Marshal(value);
  if (!text) return Unexpected(text.error());
  text->push_back('\n');
  return text;
}

// Reads the next line and decodes it. Returns false at a clean end of input; a last line without
// "\n" is the error "EOF"; a blank line is a decoding error.
template <class T>
Result<bool> ReadItem(io::BufferedReader& reader, T& out, std::string& scratch) {
  scratch.clear();
  auto complete = reader.ReadLine(scratch);
  if (!complete) return Unexpected(complete.error());
  if (!*complete) {
    if (scratch.empty()) return false;
    return Unexpected(Error::New("EOF"));
  }
  auto v = json::Unmarshal<T>(scratch);
  if (!v) return Unexpected(v.error());
  out = std::move(*v);
  return true;
}

// Appends every decoded line to target; the first error is returned, the values before it stay.
template <class T>
Result<void> UnmarshalSlice(io::BufferedReader& reader, std::vector<T>& target) {
  std::string line;
  for (;;) {
    T item;
    auto more = ReadItem(reader, item, line);
    if (!more) return Unexpected(more.error());
    if (!*more) return {};
    target.push_back(std::move(item));
  }
}

template <class T>
Result<void> UnmarshalSlice(io::Reader& reader, std::vector<T>& target) {
  // A buffered reader of adequate size is reused rather than wrapped again.
  if (auto* buffered = dynamic_cast<io::BufferedReader*>(&reader);
      buffered && buffered->BufferSize() >= io::BufferedReader::kBufferSize) {
    return UnmarshalSlice(*buffered, target);
  }
  io::BufferedReader buffered(reader);
  return UnmarshalSlice(buffered, target);
}

template <class T>
struct UnmarshalResult {
  T Data{};
  Error Err;
};

// One task reads lines and sends each decoded value; at the first error it sends one item with
// only Err and stops. It closes the channel on every way out and never closes the reader.
template <class T>
ChannelPtr<UnmarshalResult<T>> UnmarshalStream(const Context& lifetime, std::shared_ptr<io::Reader> reader) {
  auto output = Channel<UnmarshalResult<T>>::Make(1);
  std::thread([lifetime, reader = std::move(reader), output] {
    io::BufferedReader buffered(*reader);
    std::string line;
    for (;;) {
      UnmarshalResult<T> item;
      auto more = ReadItem(buffered, item.Data, line);
      if (!more) {
        output->Send(lifetime, UnmarshalResult<T>{T{}, more.error()});
        break;
      }
      if (!*more) break;
      if (output->Send(lifetime, std::move(item)) != ChannelStatus::kOk) break;
    }
    output->Close();
  }).detach();
  return output;
}

}  // namespace korvala::old::serializationutils::ndjson
