/*
 * Helpers that reach the file system only through the Transaction handed in, MkDirTemp drawing its
 * random names from NewStringWithSize.
 */
#include "old/transactions/utils/utils.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvala::old::transactions::utils {

Error EnsureDirectoryExists(Transaction& transaction, std::string_view path) {
  auto info = transaction.Stat(path);
  if (info) {
    if (!info->isDir) return Errorf("{} is a file, but should be a directory", Quote(path));
    return Error();
  }
  // Only a missing path leads on to Mkdir; another Stat failure leaves unknown what is there.
  if (!IsNotExist(info.error())) {
    return Wrapf(info.error(), "failed to inspect directory {}: {}", Quote(path), info.error());
  }
  Error err = transaction.Mkdir(path);
  if (err && !IsExist(err)) return Wrapf(err, "failed to create directory {}: {}", Quote(path), err);
  return Error();
}

Result<TemporaryDirectory> MkDirTemp(Transaction& transaction) {
  std::string name = "korvala-" + NewStringWithSize(32);
  if (Error err = transaction.Mkdir(name)) return Unexpected(Wrapf(err, "failed to create temporary directory: {}", err));
  // The closure owns a copy of name but only a reference to transaction.
  return TemporaryDirectory{name, [&transaction, name] { (void)transaction.RemoveAll(name); }};
}

std::string NewStringWithSize(size_t n) {
  std::string text(n, '\0');
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so filled marks where the next call goes on.
  while (filled < n) {
    ssize_t got = ::getrandom(text.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "korvala: random source failed: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  // Byte 200 gives 200 % 26 = 18, an 'S'; as a signed char it would be -56 and land below 'A'.
  for (char& c : text) c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
  return text;
}

}  // namespace korvala::old::transactions::utils
