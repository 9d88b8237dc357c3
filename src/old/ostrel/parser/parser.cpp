#include "old/ostrel/parser/parser.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "old/ostrel/largestack.hpp"
#include "old/ostrel/parser/builder.hpp"

// The generated headers come last: see generated_prelude.hpp.
#include "old/ostrel/parser/generated_prelude.hpp"
#include "old/ostrel/parser/generated/OstrelLexer.h"
#include "old/ostrel/parser/generated/OstrelParser.h"

namespace korvala::old::ostrel::parser {

namespace gen = generated;

namespace {

// The generated recognizers share one set of prediction caches per grammar, which the runtime
// guards with process-wide locks on every lookup (and not at all against parsers extending it side
// by side). Each thread has its own set instead: it needs no lock and stays warm for the thread's
// next query. A set that has grown past kMaxCachedStates (a thread fed many unusual queries) starts
// afresh.
constexpr size_t kMaxCachedStates = 20000;

// The lexer's DFA edges on ASCII, by state number: the runtime keeps each state's edges in a hash
// map, whose lookup for every character of a query was the lexer's largest cost of its own.
using LexerEdges = std::array<antlr4::dfa::DFAState*, antlr4::atn::LexerATNSimulator::MAX_DFA_EDGE + 1>;
// The parser's DFA edges likewise, by decision and state number, on token type + 1 (the end of
// input, type -1, at 0).
constexpr size_t kParserEdgeTypes = token::kIDENTIFIER + 2;
using ParserEdges = std::array<antlr4::dfa::DFAState*, kParserEdgeTypes>;
// A precedence decision's start states, by precedence (the grammar's are below 16).
constexpr int kPrecedences = 32;
using PrecedenceStarts = std::array<antlr4::dfa::DFAState*, kPrecedences>;

struct PredictionCache {
  std::vector<antlr4::dfa::DFA> decisions;
  antlr4::atn::PredictionContextCache contexts;
  std::vector<LexerEdges> lexerEdges;  // the lexer's only: its grammar has one mode, so one DFA
  std::vector<std::vector<ParserEdges>> parserEdges;  // the parser's only, by decision
  std::vector<PrecedenceStarts> precedenceStarts;     // the parser's only, by decision
  int users = 0;  // queries of this thread on it now

  explicit PredictionCache(const antlr4::atn::ATN& atn) { Reset(atn); }
  void Reset(const antlr4::atn::ATN& atn) {
    lexerEdges.clear();
    parserEdges.clear();
    precedenceStarts.clear();
    decisions.clear();
    contexts.clear();
    decisions.reserve(atn.getNumberOfDecisions());
    for (size_t i = 0; i < atn.getNumberOfDecisions(); ++i) decisions.emplace_back(atn.getDecisionState(i), i);
  }
  // Called as a query lets go of the set.
  void Release(const antlr4::atn::ATN& atn) {
    if (--users > 0) return;
    size_t states = 0;
    for (const auto& d : decisions) states += d.states.size();
    if (states > kMaxCachedStates) Reset(atn);
  }
};

// The runtime fills each ATN state's follow set on first use, guarded by a check outside its lock;
// filling them all once, before any recognizer runs, leaves the shared ATNs read-only.
void PrepareATN(const antlr4::atn::ATN& atn) {
  for (antlr4::atn::ATNState* state : atn.states) {
    if (state != nullptr) (void)atn.nextTokens(state);
  }
}

// The query text as code points: each byte that is not valid UTF-8 becomes U+FFFD. `utf8` is that
// text encoded again and `offsets[i]` the byte offset of code point i in it (one more at the end).
// An ASCII text, nearly every query, is one code point per byte and is read in place.
struct DecodedText {
  bool ascii = true;
  std::string_view view;  // the text as given (ASCII only)
  std::u32string codePoints;  // not for ASCII
  std::string utf8;
  std::vector<size_t> offsets;

  size_t Size() const { return ascii ? view.size() : codePoints.size(); }
  std::string Slice(size_t from, size_t to) const { return std::string(View(from, to)); }
  std::string_view View(size_t from, size_t to) const {  // code points [from, to)
    to = std::min(to, Size());
    if (from >= to) return {};
    if (ascii) return view.substr(from, to - from);
    return std::string_view(utf8).substr(offsets[from], offsets[to] - offsets[from]);
  }
};

DecodedText Decode(std::string_view text) {
  DecodedText d;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    d.view = text;
    return d;
  }
  d.ascii = false;
  d.codePoints.reserve(text.size());
  d.offsets.reserve(text.size() + 1);
  d.utf8.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(text, i, r);
    d.offsets.push_back(d.utf8.size());
    if (n == 0) {
      d.codePoints.push_back(0xFFFD);
      d.utf8 += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    d.codePoints.push_back(r);
    d.utf8.append(text.substr(i, n));
    i += n;
  }
  d.offsets.push_back(d.utf8.size());
  return d;
}

// The generator knows no case-insensitive option: the derived grammar spells every letter in
// upper case and this stream shows ASCII a-z upper-cased to the lexer (other letters keep their
// case: "ſ" and "ı" do not become "S" and "I"). Texts come from the text as written.
class UpperCasingStream final : public antlr4::ANTLRInputStream {
 public:
  // Kept by a thread from one query to the next; Load gives it the next query.
  void Load(const DecodedText& text) {
    text_ = &text;
    if (text.ascii) {
      _data.assign(text.view.begin(), text.view.end());
    } else {
      _data = text.codePoints;
    }
    for (char32_t& c : _data) {
      if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
    }
    p = 0;
  }
  // Lets go of the text (and of a large query's copy).
  void Unload() {
    text_ = nullptr;
    if (_data.capacity() > kKeptCapacity) std::u32string().swap(_data);
    _data.clear();
    p = 0;
  }

  // For the lexer's own walk of its DFA: the code points and the position, read in place.
  const std::u32string& CodePoints() const { return _data; }
  size_t& Position() { return p; }

  std::string getText(const antlr4::misc::Interval& interval) override {
    if (text_ == nullptr || interval.a < 0 || interval.b < interval.a) return "";
    return text_->Slice(static_cast<size_t>(interval.a), static_cast<size_t>(interval.b) + 1);
  }

 private:
  static constexpr size_t kKeptCapacity = 8192;  // code points: 32 KiB a thread keeps at most
  const DecodedText* text_ = nullptr;
};

// The runtime's simulators, minus what a thread's own caches do not need: the process-wide lock
// around every edge lookup.
// The actions of an executor, read in place: its accessor copies them, and each copy of an action's
// shared pointer counts on the one action all threads' lexers share.
struct LexerActionsTag {
  using Member = const std::vector<std::shared_ptr<antlr4::atn::LexerAction>> antlr4::atn::LexerActionExecutor::*;
  friend Member ActionsMember(LexerActionsTag);
};
template <LexerActionsTag::Member M>
struct LexerActionsAccess {
  friend LexerActionsTag::Member ActionsMember(LexerActionsTag) { return M; }
};
template struct LexerActionsAccess<&antlr4::atn::LexerActionExecutor::_lexerActions>;

class LexerSimulator final : public antlr4::atn::LexerATNSimulator {
 public:
  LexerSimulator(antlr4::Lexer* lexer, const antlr4::atn::ATN& atn, PredictionCache& cache, UpperCasingStream* input)
      : LexerATNSimulator(lexer, atn, cache.decisions, cache.contexts), edges_(cache.lexerEdges), input_(input) {}

  // The runtime's match, less its process-wide count of calls: a counter every thread wrote for
  // every token. The in-memory stream's mark and release do nothing and are left out.
  size_t match(antlr4::CharStream* input, size_t mode) override {
    _mode = mode;
    _startIndex = input->index();
    ClearAcceptedState(_prevAccept);
    const antlr4::dfa::DFA& dfa = _decisionToDFA[mode];
    return dfa.s0 == nullptr ? matchATN(input) : execATN(input, dfa.s0);
  }

 protected:
  // The runtime's accept, running the token's actions without copying them. An action that
  // depends on the position is left to the runtime (this grammar has none: only channels).
  void accept(antlr4::CharStream* input, const std::shared_ptr<antlr4::atn::LexerActionExecutor>& executor,
              size_t startIndex, size_t index, size_t line, size_t charPos) override {
    if (executor == nullptr) {
      input->seek(index);
      _line = line;
      _charPositionInLine = charPos;
      return;
    }
    const auto& actions = (*executor).*ActionsMember(LexerActionsTag{});
    for (const auto& action : actions) {
      if (action->isPositionDependent()) {
        LexerATNSimulator::accept(input, executor, startIndex, index, line, charPos);
        return;
      }
    }
    input->seek(index);
    _line = line;
    _charPositionInLine = charPos;
    for (const auto& action : actions) action->execute(_recog);
  }

  // The runtime's walk of the DFA over the lexer's own stream, reading and stepping through its
  // code points in place instead of through two or three calls per character.
  size_t execATN(antlr4::CharStream* input, antlr4::dfa::DFAState* ds0) override {
    if (input != input_) return LexerATNSimulator::execATN(input, ds0);
    const std::u32string& data = input_->CodePoints();
    size_t& at = input_->Position();
    if (ds0->isAcceptState) AcceptedState::Set(_prevAccept, at, _line, _charPositionInLine, ds0);
    auto next = [&]() -> size_t { return at < data.size() ? static_cast<size_t>(data[at]) : antlr4::Token::EOF; };
    size_t t = next();
    antlr4::dfa::DFAState* s = ds0;
    while (true) {
      antlr4::dfa::DFAState* target = LexerSimulator::getExistingTargetState(s, t);
      if (target == nullptr) target = computeTargetState(input, s, t);
      if (target == ERROR.get()) break;
      if (t != antlr4::Token::EOF) {
        if (t == '\n') {
          ++_line;
          _charPositionInLine = 0;
        } else {
          ++_charPositionInLine;
        }
        ++at;
      }
      if (target->isAcceptState) {
        AcceptedState::Set(_prevAccept, at, _line, _charPositionInLine, target);
        if (t == antlr4::Token::EOF) break;
      }
      t = next();
      s = target;
    }
    // The runtime's failOrAccept for an accepted token; a failure is left to it.
    antlr4::dfa::DFAState* accepted = AcceptedState::State(_prevAccept);
    if (accepted == nullptr) return failOrAccept(input, s->configs.get(), t);
    if (accepted->lexerActionExecutor == nullptr) {
      at = AcceptedState::Index(_prevAccept);
      _line = AcceptedState::Line(_prevAccept);
      _charPositionInLine = AcceptedState::CharPos(_prevAccept);
    } else {
      LexerSimulator::accept(input, accepted->lexerActionExecutor, _startIndex, AcceptedState::Index(_prevAccept),
                             AcceptedState::Line(_prevAccept), AcceptedState::CharPos(_prevAccept));
    }
    return accepted->prediction;
  }

  antlr4::dfa::DFAState* getExistingTargetState(antlr4::dfa::DFAState* s, size_t t) override {
    if (t > MAX_DFA_EDGE) return nullptr;
    const auto state = static_cast<size_t>(s->stateNumber);
    if (state < edges_.size() && edges_[state][t] != nullptr) return edges_[state][t];
    auto it = s->edges.find(t - MIN_DFA_EDGE);
    if (it == s->edges.end()) return nullptr;
    // An edge once made stays until the thread's caches start afresh, and the table with them.
    if (state >= edges_.size()) edges_.resize(state + 1, LexerEdges{});
    edges_[state][t] = it->second;
    return it->second;
  }

 private:
  // What the runtime's reset of an accepted state does; the state's fields are open to the
  // simulator's own class only, and a member pointer named through a derived class reaches them.
  struct AcceptedState : SimState {
    static void Clear(SimState& s) { Set(s, INVALID_INDEX, 0, INVALID_INDEX, nullptr); }
    static void Set(SimState& s, size_t index, size_t line, size_t charPos, antlr4::dfa::DFAState* state) {
      s.*(&AcceptedState::index) = index;
      s.*(&AcceptedState::line) = line;
      s.*(&AcceptedState::charPos) = charPos;
      s.*(&AcceptedState::dfaState) = state;
    }
    static size_t Index(const SimState& s) { return s.*(&AcceptedState::index); }
    static size_t Line(const SimState& s) { return s.*(&AcceptedState::line); }
    static size_t CharPos(const SimState& s) { return s.*(&AcceptedState::charPos); }
    static antlr4::dfa::DFAState* State(const SimState& s) { return s.*(&AcceptedState::dfaState); }
  };
  static void ClearAcceptedState(SimState& s) { AcceptedState::Clear(s); }

  std::vector<LexerEdges>& edges_;
  UpperCasingStream* input_;  // the lexer's own stream
};

class ParserSimulator final : public antlr4::atn::ParserATNSimulator {
 public:
  ParserSimulator(antlr4::Parser* parser, const antlr4::atn::ATN& atn, PredictionCache& cache)
      : ParserATNSimulator(parser, atn, cache.decisions, cache.contexts),
        edges_(cache.parserEdges),
        starts_(cache.precedenceStarts) {}

  // The runtime's prediction once a decision's start state is known, with a plain restore of the
  // input instead of the runtime's (a heap-held closure per decision, two calls for marks the
  // stream has none of). The first prediction of a decision, and every one with full context,
  // stays the runtime's.
  size_t adaptivePredict(antlr4::TokenStream* input, size_t decision, antlr4::ParserRuleContext* outer) override {
    antlr4::dfa::DFA& dfa = decisionToDFA[decision];
    antlr4::dfa::DFAState* s0 = dfa.isPrecedenceDfa() ? PrecedenceStart(dfa, decision) : dfa.s0;
    if (s0 == nullptr || getPredictionMode() != antlr4::atn::PredictionMode::SLL) {
      return ParserATNSimulator::adaptivePredict(input, decision, outer);
    }
    _input = input;
    _startIndex = input->index();
    _outerContext = outer;
    _dfa = &dfa;
    struct Restore {
      ParserSimulator& simulator;
      antlr4::TokenStream* input;
      size_t index;
      ~Restore() {
        simulator.mergeCache.clear();
        simulator._dfa = nullptr;
        input->seek(index);
      }
    } restore{*this, input, _startIndex};
    return execATN(dfa, s0, input, _startIndex, outer != nullptr ? outer : &antlr4::ParserRuleContext::EMPTY);
  }

 protected:
  // The runtime's walk of a decision's DFA in simple-context mode, which copies the predicates of
  // an accepting state and counts the alternatives they leave in a 2048-bit set. Where the walk
  // ends in an error or no predicate holds, the runtime's own walk is run again from the start
  // over the same states, and reports what it reports.
  size_t execATN(antlr4::dfa::DFA& dfa, antlr4::dfa::DFAState* s0, antlr4::TokenStream* input, size_t startIndex,
                 antlr4::ParserRuleContext* outer) override {
    if (getPredictionMode() != antlr4::atn::PredictionMode::SLL) {
      return ParserATNSimulator::execATN(dfa, s0, input, startIndex, outer);
    }
    antlr4::dfa::DFAState* previous = s0;
    size_t t = input->LA(1);
    while (true) {
      antlr4::dfa::DFAState* d = getExistingTargetState(previous, t);
      if (d == nullptr) d = computeTargetState(dfa, previous, t);
      if (d == ERROR.get()) return Again(dfa, s0, input, startIndex, outer);
      if (d->isAcceptState) {
        if (d->predicates.empty()) return d->prediction;
        const size_t stopIndex = input->index();
        input->seek(startIndex);
        size_t alt = antlr4::atn::ATN::INVALID_ALT_NUMBER;
        size_t holding = 0;
        for (auto* p : d->predicates) {
          if (p->pred != antlr4::atn::SemanticContext::NONE && !evalSemanticContext(p->pred, outer, p->alt, false)) {
            continue;
          }
          ++holding;
          const auto a = static_cast<size_t>(p->alt);
          if (alt == antlr4::atn::ATN::INVALID_ALT_NUMBER || a < alt) alt = a;
        }
        if (holding == 0) return Again(dfa, s0, input, startIndex, outer);
        if (holding > 1) {
          antlrcpp::BitSet alts;
          for (auto* p : d->predicates) {
            if (p->pred == antlr4::atn::SemanticContext::NONE || evalSemanticContext(p->pred, outer, p->alt, false)) {
              alts.set(static_cast<size_t>(p->alt));
            }
          }
          reportAmbiguity(dfa, d, startIndex, stopIndex, false, alts, d->configs.get());
        }
        return alt;
      }
      previous = d;
      if (t != antlr4::Token::EOF) {
        input->consume();
        t = input->LA(1);
      }
    }
  }

  // Called only while a decision is predicted, with its DFA in _dfa.
  antlr4::dfa::DFAState* getExistingTargetState(antlr4::dfa::DFAState* previous, size_t t) override {
    const size_t slot = t + 1;  // the end of input wraps to 0
    if (slot >= kParserEdgeTypes || _dfa == nullptr || previous->stateNumber < 0) return Find(previous, t);
    const size_t decision = _dfa->decision;
    const auto state = static_cast<size_t>(previous->stateNumber);
    if (decision < edges_.size() && state < edges_[decision].size() && edges_[decision][state][slot] != nullptr) {
      return edges_[decision][state][slot];
    }
    antlr4::dfa::DFAState* target = Find(previous, t);
    if (target == nullptr) return nullptr;
    // An edge once made stays until the thread's caches start afresh, and the table with them.
    if (decision >= edges_.size()) edges_.resize(decision + 1);
    auto& table = edges_[decision];
    if (state >= table.size()) table.resize(state + 1, ParserEdges{});
    table[state][slot] = target;
    return target;
  }

 private:
  static antlr4::dfa::DFAState* Find(antlr4::dfa::DFAState* previous, size_t t) {
    auto it = previous->edges.find(t);
    return it == previous->edges.end() ? nullptr : it->second;
  }

  // The runtime's start state for the parser's precedence, from a table once known: a start
  // state once set stays until the thread's caches start afresh, and the table with them.
  antlr4::dfa::DFAState* PrecedenceStart(antlr4::dfa::DFA& dfa, size_t decision) {
    const int precedence = parser->getPrecedence();
    const bool tabled = precedence >= 0 && precedence < kPrecedences;
    const auto slot = static_cast<size_t>(precedence);
    if (tabled && decision < starts_.size() && starts_[decision][slot] != nullptr) return starts_[decision][slot];
    antlr4::dfa::DFAState* s0 = dfa.getPrecedenceStartState(precedence);
    if (s0 != nullptr && tabled) {
      if (decision >= starts_.size()) starts_.resize(decision + 1, PrecedenceStarts{});
      starts_[decision][slot] = s0;
    }
    return s0;
  }

  size_t Again(antlr4::dfa::DFA& dfa, antlr4::dfa::DFAState* s0, antlr4::TokenStream* input, size_t startIndex,
               antlr4::ParserRuleContext* outer) {
    input->seek(startIndex);
    return ParserATNSimulator::execATN(dfa, s0, input, startIndex, outer);
  }

  std::vector<std::vector<ParserEdges>>& edges_;
  std::vector<PrecedenceStarts>& starts_;
};

// This thread's caches of one grammar, made with the first recognizer the thread constructs.
template <class Grammar>
PredictionCache& ThreadCache(const antlr4::atn::ATN& atn) {
  static const bool prepared = (PrepareATN(atn), true);
  (void)prepared;
  thread_local PredictionCache cache(atn);
  return cache;
}

// A query's use of a thread's caches. The recognizers outlive their queries (a thread keeps
// them), so a set that has grown too large starts afresh as the last query on it ends.
class CacheUse {
 public:
  CacheUse(PredictionCache& cache, const antlr4::atn::ATN& atn) : cache_(cache), atn_(atn) { ++cache_.users; }
  ~CacheUse() { cache_.Release(atn_); }
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;

 private:
  PredictionCache& cache_;
  const antlr4::atn::ATN& atn_;
};

// Queries this shallow and short need little stack (about 2 KiB per level in an optimised
// build) and are parsed on the caller's thread; others go to a large stack.
constexpr int64_t kInlineDepth = 24;
constexpr size_t kInlineTokens = 512;

// What the runtime asks a token for beyond its own fields.
struct TokenOrigin {
  antlr4::TokenSource* source = nullptr;
  antlr4::CharStream* input = nullptr;
  const DecodedText* text = nullptr;
};

// A token as the generated parser reads it. A parse's tokens lie in one array the thread keeps
// from one query to the next, instead of one allocation (and a factory call) each.
class FlatToken final : public antlr4::Token {
 public:
  FlatToken(const TokenOrigin* origin, size_t type, size_t channel, size_t index, size_t start, size_t stop,
            size_t line, size_t column)
      : origin_(origin), type_(type), channel_(channel), index_(index), start_(start), stop_(stop), line_(line),
        column_(column) {}

  // As the runtime's token shows it: the text as written, "<EOF>" at the end of input.
  std::string getText() const override {
    return type_ == EOF ? "<EOF>" : origin_->text->Slice(start_, stop_ + 1);
  }
  size_t getType() const override { return type_; }
  size_t getLine() const override { return line_; }
  size_t getCharPositionInLine() const override { return column_; }
  size_t getChannel() const override { return channel_; }
  size_t getTokenIndex() const override { return index_; }
  size_t getStartIndex() const override { return start_; }
  size_t getStopIndex() const override { return stop_; }
  antlr4::TokenSource* getTokenSource() const override { return origin_->source; }
  antlr4::CharStream* getInputStream() const override { return origin_->input; }
  std::string toString() const override {
    return fmt::format("[@{},{}:{}='{}',<{}>,{}:{}]", index_, start_, stop_, getText(), type_, line_, column_);
  }

 private:
  const TokenOrigin* origin_;
  size_t type_;
  size_t channel_;
  size_t index_;
  size_t start_;
  size_t stop_;
  size_t line_;
  size_t column_;
};

// The runtime's buffered stream of the default channel over a query lexed whole beforehand: the
// positions of the visible tokens are known, so looking ahead, consuming and seeking are an index
// each instead of the runtime's scans over the hidden tokens and its calls per token.
class FlatTokenStream final : public antlr4::TokenStream {
 public:
  // The tokens end with the end of input and stay in place while the stream reads them.
  void Reset(antlr4::TokenSource* source, const std::vector<FlatToken>& tokens) {
    source_ = source;
    tokens_ = &tokens;
    visible_.clear();
    firstVisibleFrom_.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
      firstVisibleFrom_.push_back(visible_.size());
      const FlatToken& t = tokens[i];
      if (t.getChannel() == antlr4::Token::DEFAULT_CHANNEL || t.getType() == EOF) visible_.push_back(i);
    }
    firstVisibleFrom_.push_back(visible_.size() - 1);
    at_ = 0;
  }
  void Unload() {
    source_ = nullptr;
    tokens_ = nullptr;
    if (visible_.capacity() > kKeptCapacity) {
      std::vector<size_t>().swap(visible_);
      std::vector<size_t>().swap(firstVisibleFrom_);
    }
  }

  antlr4::Token* LT(ssize_t k) override {
    if (k == 0) return nullptr;
    if (k < 0) return LB(static_cast<size_t>(-k));
    size_t i = at_ + static_cast<size_t>(k) - 1;
    if (i >= visible_.size()) i = visible_.size() - 1;  // the end of input, however far one looks
    return Token(visible_[i]);
  }
  size_t LA(ssize_t i) override {
    if (i == 1) return Current().getType();  // the parser's usual question, without a virtual call
    return LT(i)->getType();
  }
  void consume() override {
    if (Current().getType() == EOF) throw antlr4::IllegalStateException("cannot consume EOF");
    ++at_;
  }
  ssize_t mark() override { return 0; }
  void release(ssize_t) override {}
  size_t index() override { return visible_[at_]; }
  // To the first visible token at or after index.
  void seek(size_t index) override {
    at_ = firstVisibleFrom_[std::min(index, firstVisibleFrom_.size() - 1)];
    if (at_ >= visible_.size()) at_ = visible_.size() - 1;
  }
  size_t size() override { return tokens_->size(); }
  std::string getSourceName() const override { return source_->getSourceName(); }

  antlr4::Token* get(size_t i) const override {
    if (i >= tokens_->size()) {
      throw antlr4::IndexOutOfBoundsException(
          fmt::format("token index {} out of range 0..{}", i, tokens_->size() - 1));
    }
    return Token(i);
  }
  antlr4::TokenSource* getTokenSource() const override { return source_; }

  std::string getText(const antlr4::misc::Interval& interval) override {
    auto start = static_cast<size_t>(interval.a);
    auto stop = static_cast<size_t>(interval.b);
    if (start == INVALID_INDEX || stop == INVALID_INDEX) return "";
    stop = std::min(stop, tokens_->size() - 1);
    std::string out;
    for (size_t i = start; i <= stop; ++i) {
      const FlatToken& t = (*tokens_)[i];
      if (t.getType() == EOF) break;
      out += t.getText();
    }
    return out;
  }
  std::string getText() override { return getText(antlr4::misc::Interval(size_t{0}, tokens_->size() - 1)); }
  std::string getText(antlr4::RuleContext* ctx) override { return getText(ctx->getSourceInterval()); }
  std::string getText(antlr4::Token* start, antlr4::Token* stop) override {
    if (start == nullptr || stop == nullptr) return "";
    return getText(antlr4::misc::Interval(start->getTokenIndex(), stop->getTokenIndex()));
  }

 private:
  static constexpr size_t kKeptCapacity = 2048;  // entries of each index: 32 KiB in all

  antlr4::Token* Token(size_t i) const { return const_cast<FlatToken*>(&(*tokens_)[i]); }
  const FlatToken& Current() const { return (*tokens_)[visible_[at_]]; }
  antlr4::Token* LB(size_t k) {
    if (k > at_) return nullptr;
    return Token(visible_[at_ - k]);
  }

  antlr4::TokenSource* source_ = nullptr;
  const std::vector<FlatToken>* tokens_ = nullptr;
  std::vector<size_t> visible_;           // indexes of the default channel's tokens and the end
  std::vector<size_t> firstVisibleFrom_;  // by token index (one past the end too): into visible_
  size_t at_ = 0;                         // into visible_
};

// The runtime asks for the position once per token (and twice more for each token it makes), each
// time through a dynamic_cast of its simulator; this lexer knows the simulator's type.
// It also runs on the thread's own prediction caches.
class QueryLexer final : public gen::OstrelLexer {
 public:
  explicit QueryLexer(UpperCasingStream* input)
      : OstrelLexer(input), cache_(ThreadCache<QueryLexer>(getATN())), stream_(input) {
    delete _interpreter;
    simulator_ = new LexerSimulator(this, getATN(), cache_, input);
    _interpreter = simulator_;
  }

  PredictionCache& Cache() { return cache_; }

  size_t getLine() const override { return simulator_->getLine(); }
  size_t getCharPositionInLine() override { return simulator_->getCharPositionInLine(); }

  // Every token of the input, the end of input last: the runtime's token loop, which sets a
  // marker the in-memory stream ignores and makes each token through its factory, writing them
  // into the thread's array instead.
  void LexAll(const TokenOrigin* origin, std::vector<FlatToken>& out) {
    out.clear();
    // The stream is this lexer's own: its position is read in place.
    const size_t end = stream_->CodePoints().size();
    size_t& at = stream_->Position();
    while (true) {
      if (hitEOF) {
        out.emplace_back(origin, EOF, antlr4::Token::DEFAULT_CHANNEL, out.size(), at, at - 1,
                         simulator_->getLine(), simulator_->getCharPositionInLine());
        return;
      }
      channel = antlr4::Token::DEFAULT_CHANNEL;
      tokenStartCharIndex = at;
      tokenStartCharPositionInLine = simulator_->getCharPositionInLine();
      tokenStartLine = simulator_->getLine();
      _text.clear();
      do {
        type = antlr4::Token::INVALID_TYPE;
        size_t matched;
        try {
          matched = simulator_->match(_input, mode);
        } catch (antlr4::LexerNoViableAltException& e) {
          notifyListeners(e);
          recover(e);
          matched = SKIP;
        }
        if (at >= end) hitEOF = true;
        if (type == antlr4::Token::INVALID_TYPE) type = matched;
      } while (type == MORE);
      if (type == SKIP) continue;
      out.emplace_back(origin, type, channel, out.size(), tokenStartCharIndex, at - 1, tokenStartLine,
                       tokenStartCharPositionInLine);
      if (type == antlr4::Token::EOF) return;  // matched at the end of input: the stream's last token
    }
  }

 private:
  PredictionCache& cache_;
  UpperCasingStream* stream_;
  LexerSimulator* simulator_;
};

// The generated parser on the thread's own prediction caches.
class QueryParser final : public gen::OstrelParser {
 public:
  QueryParser() : OstrelParser(nullptr), cache_(ThreadCache<QueryParser>(getATN())) {
    delete _interpreter;
    simulator_ = new ParserSimulator(this, getATN(), cache_);
    _interpreter = simulator_;
    removeErrorListeners();
  }

  PredictionCache& Cache() { return cache_; }
  antlr4::atn::ParserATNSimulator& Simulator() { return *simulator_; }

  // Frees the last parse's tree; after a large one, the tracker's list of its nodes too.
  void Clear(bool large) {
    setTokenStream(nullptr);
    if (large) _tracker = antlr4::tree::ParseTreeTracker();
  }

  // The runtime's, with the token's node made as ArenaTerminal. Recovery's error nodes and
  // listeners are left to the runtime.
  antlr4::Token* consume() override {
    if (!_buildParseTrees || !_parseListeners.empty() || _errHandler->inErrorRecoveryMode(this)) {
      return Parser::consume();
    }
    antlr4::Token* token = getCurrentToken();
    if (token->getType() != antlr4::Token::EOF) _input->consume();
    _ctx->addChild(_tracker.createInstance<ArenaTerminal>(token));
    return token;
  }

 protected:
  // The runtime's, without its dynamic_cast: a rule context's parent is always a rule context.
  void addContextToParseTree() override {
    if (_ctx->parent != nullptr) static_cast<antlr4::ParserRuleContext*>(_ctx->parent)->addChild(_ctx);
  }

 private:
  PredictionCache& cache_;
  ParserSimulator* simulator_;
};

// The token of a lexical error that has no token of its own.
class RecognitionErrorToken final : public token::Token {
 public:
  RecognitionErrorToken(int64_t line, int64_t column, std::string text)
      : line_(line), column_(column), text_(std::move(text)) {}
  int64_t GetColumn() const override { return column_; }
  int64_t GetLine() const override { return line_; }
  const std::string& GetText() const override { return text_; }
  int64_t GetTokenIndex() const override { return 0; }
  int64_t GetTokenType() const override { return -1; }

 private:
  int64_t line_;
  int64_t column_;
  std::string text_;
};

class LexerErrorListener final : public antlr4::BaseErrorListener {
 public:
  explicit LexerErrorListener(gen::OstrelLexer& lexer) : lexer_(lexer) {}

  std::vector<Error> errors;

  void Begin(const DecodedText* text) {
    text_ = text;
    errors.clear();
  }

  void syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column, const std::string& msg,
                   std::exception_ptr) override {
    // The failing token's text runs up to, not including, the character at which matching failed.
    size_t start = lexer_.tokenStartCharIndex;
    size_t failedAt = lexer_.getInputStream()->index();
    errors.push_back({msg, std::make_shared<RecognitionErrorToken>(static_cast<int64_t>(line),
                                                                   static_cast<int64_t>(column),
                                                                   text_->Slice(start, failedAt))});
  }

 private:
  gen::OstrelLexer& lexer_;
  const DecodedText* text_ = nullptr;
};

// A thread's lexer, its input and the array of tokens, kept from one query to the next instead
// of made and unmade for each. A query lexed while the thread's kit is in use gets a kit of its
// own.
struct LexerKit {
  UpperCasingStream input;
  QueryLexer lexer{&input};
  LexerErrorListener listener{lexer};
  TokenOrigin origin{&lexer, &input, nullptr};
  std::vector<FlatToken> tokens;
  FlatTokenStream stream;
  bool busy = false;

  LexerKit() {
    lexer.removeErrorListeners();
    lexer.addErrorListener(&listener);
  }

  // Lexes the whole text: the tokens, the stream over them and the lexical errors.
  void Lex(const DecodedText& text) {
    input.Load(text);
    lexer.reset();
    origin.text = &text;
    listener.Begin(&text);
    {
      CacheUse use(lexer.Cache(), lexer.getATN());
      lexer.LexAll(&origin, tokens);
    }
    stream.Reset(&lexer, tokens);
  }

  // Forgets the query (a large query's arrays with it).
  void Unload() {
    stream.Unload();
    input.Unload();
    origin.text = nullptr;
    listener.Begin(nullptr);
    tokens.clear();
    if (tokens.capacity() > kKeptTokens) std::vector<FlatToken>().swap(tokens);
  }

  static constexpr size_t kKeptTokens = 1024;  // 72 KiB: a query of a few kilobytes
};

struct ParserKit {
  TreeArena arena;  // declared first: it outlives whatever nodes the parser frees as it goes
  QueryParser parser;
  std::shared_ptr<antlr4::BailErrorStrategy> bail = std::make_shared<antlr4::BailErrorStrategy>();
  bool busy = false;
};

// This thread's kit of type Kit while `kit` is held, or one of its own when that is in use.
template <class Kit>
class KitLease {
 public:
  KitLease() {
    // Made on a thread's first query, on the heap: a kit in the thread's static storage would
    // grow every thread's stack top, parsing or not.
    thread_local std::unique_ptr<Kit> threadKit;
    if (threadKit == nullptr) threadKit = std::make_unique<Kit>();
    kit_ = threadKit.get();
    if (kit_->busy) {
      own_ = std::make_unique<Kit>();
      kit_ = own_.get();
    }
    kit_->busy = true;
  }
  ~KitLease() { kit_->busy = false; }
  KitLease(const KitLease&) = delete;
  KitLease& operator=(const KitLease&) = delete;

  Kit& operator*() const { return *kit_; }
  Kit* operator->() const { return kit_; }

 private:
  Kit* kit_;
  std::unique_ptr<Kit> own_;
};

// Keyword token types: those whose literal name, unquoted, is their symbolic name in upper case,
// and SKIP (token SKIP_KW). Exactly the keywords an unrestricted identifier admits.
struct Keywords {
  std::vector<bool> isKeyword;
  size_t count = 0;
};

const Keywords& OstrelKeywords(const antlr4::dfa::Vocabulary& vocabulary) {
  static const Keywords keywords = [&] {
    Keywords k;
    size_t max = vocabulary.getMaxTokenType();
    k.isKeyword.assign(max + 1, false);
    for (size_t t = 1; t <= max; ++t) {
      std::string literal = vocabulary.getLiteralName(t);
      std::string symbolic = vocabulary.getSymbolicName(t);
      bool keyword = false;
      if (literal.size() > 1) {
        std::string inner = literal.substr(1, literal.size() - 2);
        for (char& c : inner) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        keyword = inner == symbolic;
      }
      if (literal == "'SKIP'") keyword = true;
      if (keyword) {
        k.isKeyword[t] = true;
        ++k.count;
      }
    }
    return k;
  }();
  return keywords;
}

// The runtime's recovery, except deep in a query: recovering there walks the whole rule stack at
// every level it unwinds, which is quadratic in the nesting. Once abandoned, the rest of the input
// is skipped and every rule gives up at once; the errors so far stand.
class RecoveryStrategy final : public antlr4::DefaultErrorStrategy {
 public:
  bool abandoned = false;

  void recover(antlr4::Parser* parser, std::exception_ptr e) override {
    if (!abandoned) {
      DefaultErrorStrategy::recover(parser, e);
      return;
    }
    while (parser->getInputStream()->LA(1) != antlr4::Token::EOF) parser->consume();
  }
  antlr4::Token* recoverInline(antlr4::Parser* parser) override {
    if (!abandoned) return DefaultErrorStrategy::recoverInline(parser);
    throw antlr4::InputMismatchException(parser);
  }
  void sync(antlr4::Parser* parser) override {
    if (!abandoned) DefaultErrorStrategy::sync(parser);
  }
};

constexpr size_t kRecoveryDepth = 256;

class ParserErrorListener final : public antlr4::BaseErrorListener {
 public:
  ParserErrorListener(gen::OstrelParser& parser, RecoveryStrategy& strategy, const TokenTable& tokens)
      : parser_(parser), strategy_(strategy), tokens_(tokens) {}

  std::vector<Error> errors;

  void syntaxError(antlr4::Recognizer*, antlr4::Token* offending, size_t, size_t, const std::string&,
                   std::exception_ptr) override {
    std::vector<std::string> expected = CollectExpectedTokens();
    if (offending == nullptr) {
      errors.push_back({"unexpected <EOF>", nullptr});
      return;
    }
    token::TokenPtr tok = TokenOf(offending);
    std::string message;
    if (expected.size() == 1) {
      message = fmt::format("expected next token to be {}, got {} instead", expected[0], tok->GetText());
    } else {
      message = fmt::format("expected next token to be one of [{}], got {} instead", fmt::join(expected, " "),
                            tok->GetText());
    }
    errors.push_back({std::move(message), std::move(tok)});
    // Recovery walks the whole rule stack at every level it unwinds, which is quadratic in the
    // nesting; deep in a query the first error is all a caller gets.
    size_t depth = 0;
    for (antlr4::RuleContext* c = parser_.getContext(); c != nullptr && depth <= kRecoveryDepth;
         c = dynamic_cast<antlr4::RuleContext*>(c->parent)) {
      ++depth;
    }
    if (depth > kRecoveryDepth) strategy_.abandoned = true;
  }

  // The names of the token types the parser could accept here, sorted by their bytes; the end of
  // input is never named, and where every keyword and IDENTIFIER fit, the list is IDENTIFIER alone.
  std::vector<std::string> CollectExpectedTokens() {
    const auto& vocabulary = parser_.getVocabulary();
    const Keywords& keywords = OstrelKeywords(vocabulary);
    antlr4::misc::IntervalSet set = parser_.getExpectedTokens();
    std::set<std::string> names;
    size_t keywordsMet = 0;
    for (const auto& interval : set.getIntervals()) {
      if (interval.a == -1) continue;
      for (ssize_t t = interval.a; t <= interval.b; ++t) {
        auto type = static_cast<size_t>(t);
        if (type < keywords.isKeyword.size() && keywords.isKeyword[type]) ++keywordsMet;
        std::string name = type < token::kLiteralNames.size() ? vocabulary.getLiteralName(type)
                                                              : vocabulary.getSymbolicName(type);
        if (!name.empty()) names.insert(std::move(name));
      }
    }
    if (keywordsMet == keywords.count && names.contains("IDENTIFIER")) return {"IDENTIFIER"};
    return {names.begin(), names.end()};
  }

 private:
  token::TokenPtr TokenOf(antlr4::Token* t) const {
    size_t i = t->getTokenIndex();
    if (i < tokens_->size()) return token::TokenPtr(tokens_, &(*tokens_)[i]);
    // A token the runtime made up for its recovery: keep what it shows.
    return token::MakeToken(static_cast<int64_t>(t->getType()) == -1 ? -1 : static_cast<int64_t>(t->getType()),
                            t->getType() == antlr4::Token::EOF ? "<EOF>" : t->getText(),
                            static_cast<int64_t>(t->getLine()), static_cast<int64_t>(t->getCharPositionInLine()),
                            static_cast<int64_t>(i));
  }

  gen::OstrelParser& parser_;
  RecoveryStrategy& strategy_;
  const TokenTable& tokens_;
};

std::shared_ptr<std::vector<token::LexedToken>> CopyTokens(const std::vector<FlatToken>& from,
                                                          const DecodedText& text) {
  auto tokens = std::make_shared<std::vector<token::LexedToken>>();
  tokens->resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    const FlatToken& t = from[i];
    auto& to = (*tokens)[i];
    to.type = t.getType() == antlr4::Token::EOF ? token::kEOF : static_cast<int64_t>(t.getType());
    to.line = static_cast<int64_t>(t.getLine());
    to.column = static_cast<int64_t>(t.getCharPositionInLine());
    to.index = static_cast<int64_t>(t.getTokenIndex());
    to.channel = static_cast<int64_t>(t.getChannel());
    if (to.type == token::kEOF) {
      to.text = "<EOF>";
    } else {
      to.text.assign(text.View(t.getStartIndex(), t.getStopIndex() + 1));
    }
  }
  return tokens;
}

bool IsOpening(int64_t type) { return type == token::kLPAREN || type == token::kLBRACK || type == token::kLBRACE; }
bool IsClosing(int64_t type) { return type == token::kRPAREN || type == token::kRBRACK || type == token::kRBRACE; }

// Tokens after which a minus is binary.
bool EndsOperand(int64_t type) {
  switch (type) {
    case token::kIDENTIFIER:
    case token::kINT:
    case token::kFLOAT:
    case token::kSTRING:
    case token::kTRUE:
    case token::kFALSE:
    case token::kNULL:
    case token::kRPAREN:
    case token::kRBRACK:
    case token::kRBRACE:
      return true;
    default:
      return false;
  }
}

// The parser's rule recursion, measured before parsing: each open bracket counts the rule levels
// it opens (a parenthesis or an index 1, an array or a call 2, a record or a subquery 3), and
// each prefix operator 1 while its operand is open (it ends at the next operator of its level).
int64_t OpeningWeight(int64_t type, int64_t previous) {
  if (type == token::kLBRACE) return 3;
  if (type == token::kLBRACK) return EndsOperand(previous) ? 1 : 2;
  if (previous == token::kIN) return 3;
  return previous == token::kIDENTIFIER ? 2 : 1;
}

// Also gives the deepest level met.
const token::LexedToken* FirstTooDeepForParser(const std::vector<token::LexedToken>& tokens, int64_t& deepest) {
  deepest = 0;
  struct Level {
    int64_t weight = 0;
    int64_t prefixes = 0;
  };
  std::vector<Level> levels{{}};
  int64_t depth = 0;
  int64_t previous = token::kEOF;
  for (const auto& t : tokens) {
    if (t.channel != 0 || t.type == token::kEOF) continue;
    if (IsOpening(t.type)) {
      Level l{OpeningWeight(t.type, previous), 0};
      depth += l.weight;
      levels.push_back(l);
    } else if (IsClosing(t.type)) {
      if (levels.size() > 1) {
        depth -= levels.back().weight + levels.back().prefixes;
        levels.pop_back();
      }
    } else if (t.type == token::kNOT || (t.type == token::kMINUS && !EndsOperand(previous))) {
      ++levels.back().prefixes;
      ++depth;
    } else if (!EndsOperand(t.type) && t.type != token::kDOT) {
      depth -= levels.back().prefixes;
      levels.back().prefixes = 0;
    }
    deepest = std::max(deepest, depth);
    if (depth > kMaxNesting) return &t;
    previous = t.type;
  }
  return nullptr;
}

// Expressions nested in one another: the depth of the syntax tree that the builder, the printer
// and the evaluator recurse through, left-deep chains included. Measured without recursion on
// the parse tree.
antlr4::ParserRuleContext* FirstTooDeepForTree(antlr4::ParserRuleContext* root) {
  std::vector<std::pair<antlr4::tree::ParseTree*, int64_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // Only rule contexts have children (tokens never do); a childless context holds nothing to
    // measure. This spares a dynamic_cast for every node of a large tree.
    if (node->children.empty()) continue;
    auto* ctx = static_cast<antlr4::ParserRuleContext*>(node);
    size_t rule = ctx->getRuleIndex();
    if (rule == gen::OstrelParser::RuleExpression) {
      if (++depth > kMaxNesting) return ctx;
    }
    for (auto* child : ctx->children) stack.emplace_back(child, depth);
  }
  return nullptr;
}

std::vector<ast::CommentGroup> CollectComments(const TokenTable& tokens) {
  std::vector<ast::CommentGroup> groups;
  ast::CommentGroup current;
  for (size_t i = 0; i < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    if (t.type == token::kBLOCK_COMMENT || t.type == token::kLINE_COMMENT) {
      ast::Comment c;
      c.token = token::TokenPtr(tokens, &t);
      c.text = t.text;
      current.comments.push_back(std::move(c));
    }
    if (t.channel == 0 && !current.comments.empty()) {
      groups.push_back(std::move(current));
      current = ast::CommentGroup();
    }
  }
  if (!current.comments.empty()) groups.push_back(std::move(current));
  return groups;
}

Error NestedTooDeeply(token::TokenPtr at) {
  return {fmt::format("query nested too deeply (limit {})", kMaxNesting), std::move(at)};
}

ParseResult Failed(std::vector<Error> errors) {
  ParseResult r;
  r.errors = std::move(errors);
  return r;
}

// Parses the lexed query and builds its tree; runs on a large stack for large queries.
ParseResult ParseAndBuild(FlatTokenStream& stream, const TokenTable& tokens, bool large) {
  KitLease<ParserKit> kit;
  QueryParser& parser = kit->parser;
  struct Done {
    ParserKit& kit;
    bool large;
    ~Done() {
      kit.parser.Clear(large);
      kit.parser.setErrorHandler(kit.bail);  // lets go of a recovery's made-up tokens
      kit.arena.Rewind();
    }
  } done{*kit, large};
  TreeArenaScope arenaScope(kit->arena);
  CacheUse use(parser.Cache(), parser.getATN());
  parser.setTokenStream(&stream);
  antlr4::ParserRuleContext* tree = nullptr;
  std::vector<Error> errors;
  {
    // Simple-context prediction first, giving up at the first error: it accepts exactly the
    // queries full prediction accepts, with the same tree, and is cheaper. A query it refuses
    // (wrongly or rightly) is parsed again with full prediction and the usual recovery, which is
    // where every reported error comes from.
    auto& simulator = parser.Simulator();
    simulator.setPredictionMode(antlr4::atn::PredictionMode::SLL);
    parser.setErrorHandler(kit->bail);
    try {
      tree = parser.entrypointQuery();
    } catch (const std::exception&) {
      tree = nullptr;
    }
    if (tree == nullptr) {
      stream.seek(0);
      parser.reset();
      simulator.setPredictionMode(antlr4::atn::PredictionMode::LL);
      auto strategy = std::make_shared<RecoveryStrategy>();
      ParserErrorListener listener(parser, *strategy, tokens);
      parser.setErrorHandler(strategy);
      parser.addErrorListener(&listener);
      try {
        tree = parser.entrypointQuery();
      } catch (const std::exception& e) {
        listener.errors.push_back({fmt::format("query could not be parsed: {}", e.what()), nullptr});
      }
      parser.removeErrorListeners();
      errors = std::move(listener.errors);
    }
  }
  if (!errors.empty()) return Failed(std::move(errors));
  // Every nested expression holds at least one token more than the one inside it.
  const bool mayBeTooDeep = stream.size() > static_cast<size_t>(kMaxNesting);
  if (auto* deep = mayBeTooDeep ? FirstTooDeepForTree(tree) : nullptr) {
    return Failed({NestedTooDeeply(token::TokenPtr(tokens, &(*tokens)[deep->getStart()->getTokenIndex()]))});
  }
  BuildResult built = BuildTree(tree, tokens);
  if (!built.errors.empty()) return Failed(std::move(built.errors));
  if (ast::As<ast::QueryExpression>(built.node.get()) == nullptr) return Failed({{"unexpected output type", nullptr}});
  ParseResult r;
  r.query = std::shared_ptr<const ast::QueryExpression>(static_cast<ast::QueryExpression*>(built.node.release()),
                                                        ast::NodeDeleter());
  r.comments = CollectComments(tokens);
  return r;
}

// A text lexed with the thread's kit, which is unloaded again when this ends.
struct Lexed {
  struct Unload {
    LexerKit& kit;
    ~Unload() { kit.Unload(); }
  };
  DecodedText decoded;
  KitLease<LexerKit> kit;
  Unload unload{*kit};  // a member, so that it also runs when lexing throws
  explicit Lexed(std::string_view text) : decoded(Decode(text)) { kit->Lex(decoded); }
  Lexed(const Lexed&) = delete;
  Lexed& operator=(const Lexed&) = delete;
};

}  // namespace

ParseResult ParseQuery(std::string_view text) {
  // All tokens first: every lexical error is known before parsing, and they win over syntax errors.
  Lexed lexed(text);
  auto& kit = lexed.kit;
  if (!kit->listener.errors.empty()) return Failed(std::move(kit->listener.errors));
  TokenTable tokens = CopyTokens(kit->tokens, lexed.decoded);
  int64_t deepest = 0;
  if (const auto* deep = FirstTooDeepForParser(*tokens, deepest)) {
    return Failed({NestedTooDeeply(token::TokenPtr(tokens, deep))});
  }

  size_t significant = 0;
  for (const auto& t : *tokens) significant += t.channel == 0 ? 1 : 0;
  const bool small = deepest <= kInlineDepth && significant <= kInlineTokens;
  if (small || OnLargeStack()) return ParseAndBuild(kit->stream, tokens, !small);
  return RunWithLargeStack([&] { return ParseAndBuild(kit->stream, tokens, true); });
}

TokenizeResult Tokenize(std::string_view text) {
  Lexed lexed(text);
  auto& kit = lexed.kit;
  TokenTable tokens = CopyTokens(kit->tokens, lexed.decoded);
  TokenizeResult r;
  r.tokens.reserve(tokens->size());
  for (const auto& t : *tokens) r.tokens.emplace_back(tokens, &t);
  r.errors = std::move(kit->listener.errors);
  return r;
}

}  // namespace korvala::old::ostrel::parser
