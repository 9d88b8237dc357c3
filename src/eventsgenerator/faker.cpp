/*
 * Draws random entries from fixed word lists and joins them into names, e-mail addresses and book
 * data, and formats random bits as UUIDs. Values made of words go through Pick, which turns one
 * draw into one list entry, while UUID takes its bits straight from the generator. That generator
 * is the only state of a Faker and every value moves it on, so editing a list or adding a draw
 * changes what existing seeds produce.
 */
#include "eventsgenerator/faker.hpp"

#include <array>
#include <random>
#include <string_view>

namespace korvala::eventsgenerator {

namespace {

// The stated size must equal the number of entries: with fewer words, Pick could return an empty
// view. Email copies these words into addresses and changes only their case, so keep them to plain
// letters.
constexpr std::array<std::string_view, 75> kFirstNames = {
    "Ada",    "Alan",    "Alice",   "Amara",  "Anna",    "Arjun",   "Astrid", "Beatrix", "Ben",     "Carla",
    "Carlos", "Chen",    "Clara",   "Dana",   "Daniel",  "Elena",   "Elif",   "Emil",    "Emma",    "Erik",
    "Farah",  "Felix",   "Fiona",   "Gabriel", "Greta",  "Hana",    "Hugo",   "Ines",    "Ingrid",  "Isaac",
    "Ivan",   "Jada",    "James",   "Jonas",  "Julia",   "Kai",     "Karin",  "Kenji",   "Lara",    "Leon",
    "Lina",   "Lucas",   "Maya",    "Mateo",  "Mia",     "Milan",   "Nadia",  "Nina",    "Noah",    "Olga",
    "Omar",   "Oscar",   "Paula",   "Pedro",  "Priya",   "Quinn",   "Rafael", "Rosa",    "Ruth",    "Sami",
    "Sara",   "Sofia",   "Stefan",  "Tara",   "Theo",    "Tomas",   "Uma",    "Vera",    "Viktor",  "Wanda",
    "Wei",    "Xenia",   "Yara",    "Yusuf",  "Zoe",
};

constexpr std::array<std::string_view, 75> kLastNames = {
    "Abbott",  "Adler",    "Alvarez",  "Andersen", "Baker",   "Bauer",   "Becker",   "Brandt",  "Brooks",  "Castro",
    "Chang",   "Clarke",   "Costa",    "Dahl",     "Diaz",    "Dubois",  "Eriksen",  "Evans",   "Fischer", "Fontaine",
    "Garcia",  "Gomez",    "Graham",   "Hansen",   "Hartmann", "Hayes",  "Horvat",   "Ibrahim", "Ito",     "Jensen",
    "Kapoor",  "Keller",   "Kim",      "Kowalski", "Lambert", "Larsen",  "Lopez",    "Meyer",   "Moreau",  "Murphy",
    "Nakamura", "Navarro", "Nielsen",  "Novak",    "Okafor",  "Olsen",   "Ortiz",    "Patel",   "Petrov",  "Quinn",
    "Ramos",   "Reyes",    "Richter",  "Rossi",    "Sato",    "Schmidt", "Silva",    "Singh",   "Sousa",   "Stone",
    "Suzuki",  "Tanaka",   "Torres",   "Umar",     "Varga",   "Vogel",   "Wagner",   "Walsh",   "Weber",   "Wong",
    "Xu",      "Yilmaz",   "Young",    "Zhang",    "Zimmer",
};

constexpr std::array<std::string_view, 30> kAdjectives = {
    "Silent", "Hidden", "Golden", "Broken", "Distant", "Forgotten", "Burning", "Frozen", "Secret", "Last",
    "Crimson", "Endless", "Wandering", "Quiet", "Lost", "Bright", "Dark", "Ancient", "Restless", "Gentle",
    "Iron", "Paper", "Glass", "Velvet", "Wild", "Hollow", "Shining", "Winter", "Summer", "Midnight",
};

constexpr std::array<std::string_view, 30> kNouns = {
    "River", "Garden", "Mountain", "City", "Harbor", "Forest", "Island", "Tower", "Shadow", "Letter",
    "Bridge", "Orchard", "Lighthouse", "Library", "Kingdom", "Storm", "Mirror", "Voyage", "Key", "Crown",
    "Road", "Valley", "Compass", "Lantern", "Winter", "Promise", "Silence", "Map", "House", "Sea",
};

// Each template uses one adjective and two nouns, whether it shows them or not.
enum class Template { TheAdjNoun, NounAndNoun, TheNounOfTheNoun, AdjNoun, NounOfAdjNoun, TheNoun };
// Maps a draw to a title form, so a new enumerator is not picked until it is listed here.
constexpr std::array<Template, 6> kTemplates = {Template::TheAdjNoun,       Template::NounAndNoun,
                                                Template::TheNounOfTheNoun, Template::AdjNoun,
                                                Template::NounOfAdjNoun,    Template::TheNoun};

constexpr std::array<std::string_view, 25> kGenres = {
    "Adventure", "Biography", "Children's", "Classic", "Comedy", "Cookbook", "Crime", "Drama", "Essay",
    "Fantasy", "Graphic Novel", "Historical Fiction", "History", "Horror", "Memoir", "Mystery", "Philosophy",
    "Poetry", "Romance", "Science", "Science Fiction", "Self-Help", "Thriller", "Travel", "Young Adult",
};

// These domains are reserved for documentation, so a generated address belongs to no real mailbox.
constexpr std::array<std::string_view, 3> kMailDomains = {"example.com", "example.net", "example.org"};

// N is deduced from the array, so the bound follows the list: 75 names give indexes 0 to 74. An
// empty list would have no valid index.
template <size_t N>
std::string_view Pick(Rand& rand, const std::array<std::string_view, N>& words) {
  return words[static_cast<size_t>(rand.IntN(static_cast<int64_t>(N)))];
}

// Changes only A to Z, which is enough for the ASCII lists and does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint64_t OperatingSystemSeed() {
  std::random_device device;
  // The device yields 32-bit values, so two are joined, one in each half: 1 and 2 would give
  // 0x0000000100000002. The cast comes first because shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Faker::Faker(uint64_t seed) {
  // Zero is not usable as a repeatable seed: it asks for a fresh one, so its output cannot be
  // reproduced.
  uint64_t s = seed == 0 ? OperatingSystemSeed() : seed;
  rand_ = std::make_unique<PCG>(s, s);
}

std::string Faker::FirstName() { return std::string(Pick(*rand_, kFirstNames)); }

std::string Faker::LastName() { return std::string(Pick(*rand_, kLastNames)); }

std::string Faker::Email() {
  std::string first = Lower(Pick(*rand_, kFirstNames));
  std::string last = Lower(Pick(*rand_, kLastNames));
  // Ranges from 0 to 999 without padding, so 7 gives ada.abbott7 before the @.
  int64_t digits = rand_->IntN(1000);
  std::string_view domain = Pick(*rand_, kMailDomains);
  return first + "." + last + std::to_string(digits) + "@" + std::string(domain);
}

std::string Faker::BookTitle() {
  Template t = kTemplates[static_cast<size_t>(rand_->IntN(kTemplates.size()))];
  // All three words are drawn before the switch, so a short form such as TheNoun moves the
  // generator as far as a long one. The two nouns are drawn independently and can be the same
  // word.
  std::string adjective(Pick(*rand_, kAdjectives));
  std::string noun(Pick(*rand_, kNouns));
  std::string other(Pick(*rand_, kNouns));
  switch (t) {
    case Template::TheAdjNoun:
      return "The " + adjective + " " + noun;
    case Template::NounAndNoun:
      return noun + " & " + other;
    case Template::TheNounOfTheNoun:
      return "The " + noun + " of the " + other;
    case Template::AdjNoun:
      return adjective + " " + noun;
    // With Silent, River and Garden drawn in that order, this gives "River of Silent Garden".
    case Template::NounOfAdjNoun:
      return noun + " of " + adjective + " " + other;
    case Template::TheNoun:
      return "The " + noun;
  }
  return noun;
}

std::string Faker::BookAuthor() { return FirstName() + " " + LastName(); }

std::string Faker::BookGenre() { return std::string(Pick(*rand_, kGenres)); }

std::string Faker::UUID() {
  uint8_t bytes[16];
  // Two 64-bit draws, each split into 8 bytes, high byte first.
  for (int half = 0; half < 2; ++half) {
    uint64_t x = rand_->Uint64();
    for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<uint8_t>(x >> (56 - 8 * i));
  }
  // The high four bits hold the version: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard variant: 0xFF turns into 0xBF, and the fourth group
  // starts with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes split the 32 digits into groups of 8, 4, 4, 4 and 12, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace korvala::eventsgenerator
