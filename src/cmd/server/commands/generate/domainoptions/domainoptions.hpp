// The options of each domain, read from the command's key=value texts.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "eventsgenerator/domain/library/library.hpp"

namespace korvala::cmd::server::commands::generate::domainoptions {

// All four fields are required; any integer is taken. A failure reads
// "failed to parse options: <cause>", a blank line and the list of the fields with their meaning.
Result<eventsgenerator::domain::library::DomainOptions> ParseLibraryOptions(const std::vector<std::string>& options);

}  // namespace korvala::cmd::server::commands::generate::domainoptions
