#include "old/ostrel/object/budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <vector>

#include <boost/container/small_vector.hpp>

// tcmalloc's, when the program is linked with it.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace korvala::old::ostrel::object {

namespace {

thread_local MemoryBudget* current = nullptr;

// What an allocation of n bytes costs beyond them: the allocator's header and rounding.
constexpr size_t Block(size_t n) { return n == 0 ? 0 : (n + 16 + 15) & ~size_t{15}; }

// A short string lives inside its object.
size_t TextBytes(size_t length) { return length > 15 ? Block(length + 1) : 0; }
size_t StringBytes(const std::string& s) { return TextBytes(s.capacity()); }

// The heap blocks of a JSON tree: each container's block holds its children's values.
size_t JSONFootprint(const json::Value& root) {
  size_t bytes = 0;
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsString()) bytes += StringBytes(v->AsString());
    if (v->IsNumber() && v->NumberText().size() > 15) bytes += Block(v->NumberText().size() + 1);
    if (v->IsArray()) {
      bytes += Block(v->AsArray().capacity() * sizeof(json::Value));
      for (const json::Value& e : v->AsArray()) pending.push_back(&e);
    }
    if (v->IsObject()) {
      bytes += Block(v->AsObject().size() * sizeof(json::Object::Member));
      for (const auto& [key, value] : v->AsObject()) {
        bytes += StringBytes(key);
        pending.push_back(&value);
      }
    }
  }
  return bytes;
}

}  // namespace

// The context's texts are short and of about fixed length: ids, hashes, a time, a subject.
constexpr size_t kContextTexts = 384;

size_t EventFootprint(const event::Event& e) {
  size_t data = 0;
  if (std::string_view text = e.data.KeptText(); !text.empty()) {
    // Measured as it stands: a tree is built only when a query reads the data that way.
    data = TextBytes(text.size());
    if (const json::Value* tree = e.data.BuiltTree()) data += JSONFootprint(*tree);
  } else {
    data = JSONFootprint(e.data.AsValue());
  }
  return sizeof(event::Event) + kContextTexts + data;
}

size_t EventFootprintWithDataText(size_t textBytes) {
  return sizeof(event::Event) + kContextTexts + TextBytes(textBytes);
}

bool MemoryBudget::Take(int64_t bytes) {
  if (held_ + bytes > limit_) return false;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return true;
}

bool MemoryBudget::Fits(int64_t bytes) {
  if (held_ + bytes > limit_) return false;
  peak_ = std::max(peak_, held_ + bytes);
  return true;
}

std::string BudgetText(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  if (bytes > 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string BudgetExceededMessage(int64_t limit) { return "query exceeds its memory budget of " + BudgetText(limit); }

Ref<const Error> BudgetExceeded() {
  MemoryBudget* budget = CurrentBudget();
  return NewError(BudgetExceededMessage(budget != nullptr ? budget->Limit() : 0));
}

MemoryBudget* CurrentBudget() { return current; }

void ReturnFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

BudgetScope::BudgetScope(MemoryBudget* budget) : previous_(current) { current = budget; }
BudgetScope::~BudgetScope() { current = previous_; }

size_t Footprint(const Object& root) {
  size_t bytes = 0;
  // Iterative: data may nest as deep as the thread's budget allows. A row is measured for every
  // row a stage keeps: its few dozen values need no allocation.
  boost::container::small_vector<const Object*, 32> pending{&root};
  auto visit = [&](const ObjectRef& child) {
    if (child && !child->IsShared()) pending.push_back(child.get());
  };
  while (!pending.empty()) {
    const Object* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case Kind::Integer:
      case Kind::Float: bytes += Block(sizeof(Float)); break;
      case Kind::String: bytes += Block(sizeof(String)) + StringBytes(As<String>(*v).value); break;
      case Kind::Boolean:
      case Kind::Null: break;
      case Kind::DateTime:
      case Kind::Date:
      case Kind::Time: bytes += Block(sizeof(DateTime)); break;
      case Kind::Error: bytes += Block(sizeof(Error)) + StringBytes(As<Error>(*v).Message()); break;
      case Kind::Array: {
        const auto& a = As<Array>(*v);
        bytes += Block(sizeof(Array)) + Block(a.elements.capacity() * sizeof(ObjectRef));
        for (const ObjectRef& e : a.elements) visit(e);
        break;
      }
      case Kind::Hash: {
        const auto& h = As<HashMap>(*v);
        std::span<const HashPair> entries = h.MadeEntries();
        // A record kept as its JSON text holds the text, before its entries are made and after.
        bytes += Block(sizeof(HashMap)) + Block(entries.size() * sizeof(HashPair)) + h.LazyFootprint() +
                 TextBytes(h.CanonicalJSON().size());
        // The index: a node of about 32 bytes and a bucket per entry.
        if (h.Indexed()) bytes += entries.size() * 48;
        for (const HashPair& p : entries) {
          visit(p.key);
          visit(p.value);
        }
        if (std::span<const HashPair> picked = h.PickedEntries(); !picked.empty()) {
          bytes += Block(sizeof(HashMap::Picked));
          for (const HashPair& p : picked) {
            visit(p.key);
            visit(p.value);
          }
        }
        break;
      }
      default: bytes += 64; break;
    }
  }
  return bytes;
}

}  // namespace korvala::old::ostrel::object
