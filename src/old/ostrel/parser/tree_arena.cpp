/*
 * Nodes are cut from a chain of blocks by moving a pointer forward, and a count of live nodes
 * decides when that memory may be used again. Each node sits behind a header naming its arena, so
 * a delete finds its owner whatever scope is open by then. Deleting only lowers the count; the
 * bytes return when a caller rewinds after the last delete. The count and pointers have no lock,
 * so an arena must not be used by two threads at once.
 */
#include "old/ostrel/parser/tree_arena.hpp"

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A node deleted is unreadable until the arena is rewound, as if it had gone back to the heap.
#define KORVALA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORVALA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORVALA_POISON(p, n) ((void)(p), (void)(n))
#define KORVALA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace korvala::old::ostrel::parser {

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;  // the owning arena (null: the heap), padded to the alignment
static_assert(sizeof(TreeArena*) <= kHeader);

// The mask needs kAlign to be a power of two: 17 becomes 32, while 16 stays 16.
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

thread_local TreeArena* current = nullptr;

}  // namespace

TreeArena::~TreeArena() {
  for (Block* b = first_; b != nullptr;) {
    Block* next = b->next;
    ::operator delete(b, std::align_val_t{kAlign});
    b = next;
  }
}

char* TreeArena::NewBlock(size_t size) {
  // A request above 16384 bytes gets a block of its own size: 40000 is already a multiple of 16,
  // so usable is 40000.
  const size_t usable = std::max(kBlockSize, RoundUp(size));
  auto* b = static_cast<Block*>(::operator new(RoundUp(sizeof(Block)) + usable, std::align_val_t{kAlign}));
  b->next = nullptr;
  b->size = usable;
  if (current_ != nullptr) {
    current_->next = b;  // the last block: a rewind keeps none after the first
  } else {
    first_ = b;
  }
  current_ = b;
  char* start = reinterpret_cast<char*>(b) + RoundUp(sizeof(Block));
  at_ = start;
  end_ = start + usable;
  return start;
}

void* TreeArena::Allocate(size_t size) {
  size = RoundUp(size);
  // A fresh arena has two null pointers and so no room, and its first request opens a block. The
  // unused tail of a block left behind is not revisited.
  if (static_cast<size_t>(end_ - at_) < size) NewBlock(size);
  void* p = at_;
  at_ += size;
  ++live_;
  return p;
}

bool TreeArena::Rewind() noexcept {
  if (live_ != 0) return false;
  if (first_ == nullptr) return true;
  for (Block* b = first_->next; b != nullptr;) {
    Block* next = b->next;
    ::operator delete(b, std::align_val_t{kAlign});
    b = next;
  }
  first_->next = nullptr;
  current_ = first_;
  at_ = reinterpret_cast<char*>(first_) + RoundUp(sizeof(Block));
  end_ = at_ + first_->size;
  // Nodes deleted from this block left it poisoned; without this, the sanitizer would report the
  // next nodes written here.
  KORVALA_UNPOISON(at_, first_->size);
  return true;
}

size_t TreeArena::Blocks() const {
  size_t n = 0;
  for (Block* b = first_; b != nullptr; b = b->next) ++n;
  return n;
}

// Scopes nest through the saved pointer, so they must end in reverse order and on the thread that
// opened them.
TreeArenaScope::TreeArenaScope(TreeArena& arena) : previous_(current) { current = &arena; }
TreeArenaScope::~TreeArenaScope() { current = previous_; }

void* AllocateNode(size_t size) {
  TreeArena* arena = current;
  char* base = arena != nullptr ? static_cast<char*>(arena->Allocate(kHeader + size))
                                : static_cast<char*>(::operator new(kHeader + size, std::align_val_t{kAlign}));
  *reinterpret_cast<TreeArena**>(base) = arena;
  return base + kHeader;
}

void FreeNode(void* node, size_t size) noexcept {
  if (node == nullptr) return;
  char* base = static_cast<char*>(node) - kHeader;
  // Read before the poisoning below, which covers the header too. The arena must outlive its
  // nodes, since it is called through this pointer.
  TreeArena* arena = *reinterpret_cast<TreeArena**>(base);
  if (arena != nullptr) {
    arena->Free();
    KORVALA_POISON(base, kHeader + size);
  } else {
    ::operator delete(base, std::align_val_t{kAlign});
  }
}

}  // namespace korvala::old::ostrel::parser
