/*
 * Turns key=value texts into the library domain's options. The field table of libraryOptions tells
 * utils::ParseOptions which name fills which member, and ParseLibraryOptions copies the filled
 * struct into the public type or adds the field help to the error.
 */
#include "cmd/server/commands/generate/domainoptions/domainoptions.hpp"

#include "utils/options.hpp"

namespace korvala::cmd::server::commands::generate::domainoptions {

namespace {

struct libraryOptions {
  int64_t MaxNumberOfBooks = 0;
  int64_t MaxNumberOfReaders = 0;
  int64_t InitialNumberOfBooks = 0;
  int64_t InitialNumberOfReaders = 0;

  // Ties each option name to its member. With no options given, the first entry is the one
  // reported as missing.
  static std::vector<utils::OptionField<libraryOptions>> OptionFields() {
    return {
        {"maxNumberOfBooks", "MaxNumberOfBooks", &libraryOptions::MaxNumberOfBooks},
        {"maxNumberOfReaders", "MaxNumberOfReaders", &libraryOptions::MaxNumberOfReaders},
        {"initialNumberOfBooks", "InitialNumberOfBooks", &libraryOptions::InitialNumberOfBooks},
        {"initialNumberOfReaders", "InitialNumberOfReaders", &libraryOptions::InitialNumberOfReaders},
    };
  }
};

constexpr const char* kLibraryHelp =
    "Library DomainOptions require the following fields:\n"
    "maxNumberOfBooks: The maximum number of books to generate in the library\n"
    "maxNumberOfReaders: The maximum number of readers to generate in the library\n"
    "initialNumberOfBooks: The initial number of books in the library\n"
    "initialNumberOfReaders: The initial number of readers in the library";

}  // namespace

Result<eventsgenerator::domain::library::DomainOptions> ParseLibraryOptions(const std::vector<std::string>& options) {
  libraryOptions parsed;
  // The last argument makes the fields required, so the zeros above do not serve as defaults.
  if (auto ok = utils::ParseOptions(options, &parsed, true); !ok) {
    return Unexpected(Wrapf(ok.error(), "failed to parse options: {}\n\n{}", ok.error().Message(), kLibraryHelp));
  }
  // Filled by position: the order must follow the members of DomainOptions, and since the four
  // values share one type, a swap would still compile.
  return eventsgenerator::domain::library::DomainOptions{parsed.MaxNumberOfBooks, parsed.MaxNumberOfReaders,
                                                         parsed.InitialNumberOfBooks, parsed.InitialNumberOfReaders};
}

}  // namespace korvala::cmd::server::commands::generate::domainoptions
