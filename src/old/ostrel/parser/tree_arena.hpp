// Memory for the recognizer's parse tree. A parse makes a node per rule and per token and frees
// them all together once its syntax tree is built; taken one by one from the allocator they were a
// large share of a parse, and on many threads at once they came back from its caches cold. While a
// parse runs, its thread's nodes come from an arena of its own, rewound when the parse ends.
// Included through generated_prelude.hpp: the generated rule contexts derive from ArenaContext.
#pragma once

#include <cstddef>
#include <cstdint>

#include <antlr4-runtime.h>

namespace korvala::old::ostrel::parser {

class TreeArena {
 public:
  TreeArena() = default;
  ~TreeArena();
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;

  // 16-byte aligned; never null (throws std::bad_alloc like operator new).
  void* Allocate(size_t size);
  // Called as a node taken from this arena is deleted.
  void Free() noexcept { --live_; }

  // Reuses the memory from the start when no node taken from it lives on; after a large parse,
  // keeps only the first block. False, and nothing changes, while a node lives.
  bool Rewind() noexcept;

  size_t Live() const { return live_; }
  size_t Blocks() const;

 private:
  struct Block {
    Block* next;
    size_t size;  // usable bytes after the header
  };
  static constexpr size_t kBlockSize = 16 * 1024;

  char* NewBlock(size_t size);

  Block* first_ = nullptr;
  Block* current_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t live_ = 0;
};

// Makes arena the one this thread's tree nodes come from, until the scope ends.
class TreeArenaScope {
 public:
  explicit TreeArenaScope(TreeArena& arena);
  ~TreeArenaScope();
  TreeArenaScope(const TreeArenaScope&) = delete;
  TreeArenaScope& operator=(const TreeArenaScope&) = delete;

 private:
  TreeArena* previous_;
};

// The allocation of a tree node: from the thread's arena while a scope is open, from the heap
// otherwise (a recognizer used on its own). A header before the node says which.
void* AllocateNode(size_t size);
void FreeNode(void* node, size_t size) noexcept;  // size as given to AllocateNode

// The base of every generated rule context.
class ArenaContext : public antlr4::ParserRuleContext {
 public:
  using antlr4::ParserRuleContext::ParserRuleContext;
  static void* operator new(size_t size) { return AllocateNode(size); }
  static void operator delete(void* node, size_t size) noexcept { FreeNode(node, size); }
};

// A token's node in the tree, made by the parser as it consumes the token.
class ArenaTerminal final : public antlr4::tree::TerminalNodeImpl {
 public:
  using antlr4::tree::TerminalNodeImpl::TerminalNodeImpl;
  static void* operator new(size_t size) { return AllocateNode(size); }
  static void operator delete(void* node, size_t size) noexcept { FreeNode(node, size); }
};

}  // namespace korvala::old::ostrel::parser
