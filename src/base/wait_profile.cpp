#include "base/wait_profile.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

namespace korvala {

namespace detail {
std::atomic<bool> waitProfilesOn{false};
}  // namespace detail

namespace {

struct Key {
  WaitKind kind;
  const char* what;
  const char* file;
  uint_least32_t line;
  auto operator<=>(const Key&) const = default;
};

struct Totals {
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds longest{0};
};

// Only waits reach this lock, and only in development mode; it is a plain mutex, never profiled.
struct Registry {
  std::mutex mu;
  std::map<Key, Totals> sites;
};

Registry& Sites() {
  static Registry* registry = new Registry();  // outlives every thread that may still record
  return *registry;
}

std::string Where(const char* file, uint_least32_t line) {
  std::string_view path = file;
  if (size_t src = path.rfind("/src/"); src != std::string_view::npos) path.remove_prefix(src + 5);
  return std::string(path) + ":" + std::to_string(line);
}

void SortByTotal(std::vector<WaitSite>& sites) {
  std::sort(sites.begin(), sites.end(), [](const WaitSite& a, const WaitSite& b) {
    return std::tie(b.total, a.what, a.where) < std::tie(a.total, b.what, b.where);
  });
}

}  // namespace

void SetWaitProfiles(bool on) { detail::waitProfilesOn.store(on, std::memory_order_relaxed); }

void RecordWait(WaitKind kind, const char* what, const std::source_location& where,
                std::chrono::steady_clock::duration waited) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
  Registry& r = Sites();
  std::lock_guard lock(r.mu);
  Totals& t = r.sites[Key{kind, what, where.file_name(), where.line()}];
  ++t.count;
  t.total += ns;
  t.longest = std::max(t.longest, ns);
}

std::vector<WaitSite> WaitProfile(WaitKind kind) {
  // A header's site is recorded once per program part that includes it: one row for them all.
  std::map<std::pair<std::string, std::string>, WaitSite> merged;
  {
    Registry& r = Sites();
    std::lock_guard lock(r.mu);
    for (const auto& [key, t] : r.sites) {
      if (key.kind != kind) continue;
      std::string where = Where(key.file, key.line);
      WaitSite& s = merged[{key.what, where}];
      s.kind = kind;
      s.what = key.what;
      s.where = std::move(where);
      s.count += t.count;
      s.total += t.total;
      s.longest = std::max(s.longest, t.longest);
    }
  }
  std::vector<WaitSite> out;
  for (auto& [key, s] : merged) out.push_back(std::move(s));
  SortByTotal(out);
  return out;
}

std::vector<WaitSite> WaitProfileSince(const std::vector<WaitSite>& earlier, const std::vector<WaitSite>& later) {
  std::map<std::pair<std::string, std::string>, const WaitSite*> before;
  for (const WaitSite& s : earlier) before[{s.what, s.where}] = &s;
  std::vector<WaitSite> out;
  for (const WaitSite& s : later) {
    WaitSite d = s;
    if (auto it = before.find({s.what, s.where}); it != before.end()) {
      d.count -= it->second->count;
      d.total -= it->second->total;
      // The longest wait of the interval is not kept apart: the longest so far stands for it.
    }
    if (d.count > 0) out.push_back(std::move(d));
  }
  SortByTotal(out);
  return out;
}

}  // namespace korvala
