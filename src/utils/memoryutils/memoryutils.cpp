/*
 * Reads memory figures from the kernel: physical memory through sysinfo, the process's own through
 * its /proc status text. ProcessMemory only gathers the text and leaves the arithmetic to
 * ParseProcessStatus, which can therefore be tested on made-up input. Sums and products are formed
 * in 128 bits and capped, so a huge figure never wraps to a small one.
 */
#include "utils/memoryutils/memoryutils.hpp"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

namespace korvala::utils::memoryutils {

namespace {

constexpr std::string_view kStatusPath = "/proc/self/status";

// The value of a "Name:   1234 kB" line, in kilobytes; nullopt when there is no such line.
Result<std::optional<uint64_t>> FieldKilobytes(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // Steps past the newline before any continue. On a last line without one, this lands beyond
    // the end and stops the loop.
    at = end + 1;
    // The colon must follow the name at once, so "VmRSSX:" is not taken for "VmRSS".
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    // On a blank rest the search gives npos; the minimum turns that into removing everything, and
    // the number parse then fails.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Only " kB" may follow the digits. "10 MB", "lots kB", "-1 kB" and a number beyond 64 bits
    // are all malformed, not absent.
    if (ec != std::errc() || std::string_view(ptr, rest.data() + rest.size()) != " kB") {
      return Unexpected(Errorf("malformed {} line in {}", name, kStatusPath));
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

uint64_t TotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, so the two must be multiplied.
  unsigned __int128 bytes = static_cast<unsigned __int128>(info.totalram) * info.mem_unit;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max());
  return static_cast<uint64_t>(bytes > kMax ? kMax : bytes);
}

Result<int64_t> ParseProcessStatus(std::string_view status) {
  auto rss = FieldKilobytes(status, "VmRSS");
  if (!rss) return Unexpected(rss.error());
  if (!*rss) return Unexpected(Errorf("no VmRSS line in {}", kStatusPath));
  auto swap = FieldKilobytes(status, "VmSwap");
  if (!swap) return Unexpected(swap.error());
  // 2048 kB resident and 512 kB swapped give 2560 * 1024 = 2621440 bytes.
  unsigned __int128 bytes = (static_cast<unsigned __int128>(**rss) + swap->value_or(0)) * 1024;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > kMax ? kMax : bytes);
}

Result<int64_t> ProcessMemory() {
  // data() is null-terminated here because the view covers a whole string literal.
  int fd = ::open(kStatusPath.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open", kStatusPath));
  std::string text;
  char buffer[4096];
  // Reads until end of file, since the text may take more than one buffer; a read interrupted by a
  // signal is simply repeated.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error err = Error::FromErrno(errno, "read", kStatusPath);
      ::close(fd);
      return Unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseProcessStatus(text);
}

}  // namespace korvala::utils::memoryutils
