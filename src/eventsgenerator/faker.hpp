// Fake data for the sample events: names, e-mail addresses, book data and version-4 UUIDs, from
// compiled-in ASCII word lists and a generator of its own. Each kind of value takes a fixed number
// of draws, so the values of one seed never depend on which words came before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eventsgenerator/random.hpp"

namespace korvala::eventsgenerator {

class Faker {
 public:
  // Seeded with (seed, seed); a seed of 0 seeds itself from the operating system.
  explicit Faker(uint64_t seed);
  explicit Faker(std::unique_ptr<Rand> rand) : rand_(std::move(rand)) {}

  std::string FirstName();
  std::string LastName();
  // Fresh name draws in lower case and digits, at example.com, example.net or example.org.
  std::string Email();
  std::string BookTitle();
  std::string BookAuthor();
  std::string BookGenre();
  // A random (version 4) UUID in lower case.
  std::string UUID();

 private:
  std::unique_ptr<Rand> rand_;
};

}  // namespace korvala::eventsgenerator
