#include "old/event/data.hpp"

namespace korvala::old::event {

const json::Object& Data::Object() const {
  static const json::Object kEmpty;
  return IsAbsent() ? kEmpty : value_.AsObject();
}

Error Data::AppendCanonical(std::string& out) const {
  if (IsAbsent()) {
    out += "{}";
    return Error();
  }
  json::Writer w(out);
  w.Write(value_);
  return w.error();
}

Result<crypto::SHA256> Data::GetHash() const {
  std::string text;
  if (Error err = AppendCanonical(text)) return Unexpected(err);
  return crypto::NewSHA256(text);
}

Result<Data> Data::FromJSON(const json::Value& v) {
  if (v.IsNull()) return Data();
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type object"));
  return Data(v.AsObject());
}

Result<Data> Data::FromJSON(json::Value&& v) {
  if (v.IsNull()) return Data();
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, "value of type object"));
  return Data(std::move(v.AsObject()));
}

}  // namespace korvala::old::event
