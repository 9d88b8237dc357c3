/*
 * Converts range bounds to and from JSON and turns exclusive bounds into the inclusive IDs next to
 * them. Both bound types share one writer and one reader template, so their JSON form stays the
 * same.
 */
#include "old/shared/bounds.hpp"

#include <limits>

namespace korvala::old::shared {

namespace {

void WriteBound(json::Writer& w, event::ID id, const BoundType& type) {
  w.BeginObject();
  w.Key("id");
  id.WriteJSON(w);
  w.Member("type", type);
  w.EndObject();
}

// Missing members are no error and keep the defaults of Bound; what only names the expected value
// in the type error.
template <class Bound>
Result<Bound> ReadBound(const json::Value& v, std::string_view what) {
  if (!v.IsObject()) return Unexpected(json::TypeMismatch(v, what));
  Bound bound;
  if (const json::Value* id = v.Find("id")) {
    auto decoded = event::ID::FromJSON(*id);
    if (!decoded) return Unexpected(decoded.error());
    bound.id = *decoded;
  }
  if (const json::Value* type = v.Find("type")) {
    auto decoded = json::GetString(*type, "type");
    if (!decoded) return Unexpected(decoded.error());
    bound.type = std::move(*decoded);
  }
  return bound;
}

}  // namespace

// An exclusive 5 becomes 6. The largest int64_t is returned unchanged, because adding 1 would
// overflow, which is undefined for signed integers.
event::ID LowerBound::GetAsInclusiveID() const {
  if (type == BoundTypeInclusive) return id;
  if (id.Value() == std::numeric_limits<int64_t>::max()) return id;
  return event::ID(id.Value() + 1);
}

// The mirror case: an exclusive 5 becomes 4, and the smallest int64_t stays as it is.
event::ID UpperBound::GetAsInclusiveID() const {
  if (type == BoundTypeInclusive) return id;
  if (id.Value() == std::numeric_limits<int64_t>::min()) return id;
  return event::ID(id.Value() - 1);
}

void LowerBound::WriteJSON(json::Writer& w) const { WriteBound(w, id, type); }
void UpperBound::WriteJSON(json::Writer& w) const { WriteBound(w, id, type); }

Result<LowerBound> LowerBound::FromJSON(const json::Value& v) {
  return ReadBound<LowerBound>(v, "value of type lower bound");
}
Result<UpperBound> UpperBound::FromJSON(const json::Value& v) {
  return ReadBound<UpperBound>(v, "value of type upper bound");
}

}  // namespace korvala::old::shared
