// The built-in functions of the query language and their name tables. The tables are built once,
// on first use, and only read afterwards, by any number of threads without locks.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "old/ostrel/object/object.hpp"

namespace korvala::old::ostrel::evaluator {

using object::ObjectRef;

// The value built-in of that name (any case), else the node built-in (`if`), else nullptr. Does not
// look at the aggregates.
ObjectRef LookupBuiltin(std::string_view name);
// The aggregate function of that name (any case), or nullptr.
ObjectRef LookupAggregate(std::string_view name);

// The count check shared by the built-ins and the aggregates: nullptr when the count is allowed,
// else the "wrong number of arguments" ERROR naming the function (lower case).
ObjectRef validateArgCount(std::string_view name, size_t got, std::initializer_list<size_t> allowed);
// "unsupported argument type to `%s` at position %d, got %s, expected ..." with the accepted type
// names sorted as given (callers pass them sorted).
ObjectRef unsupportedArgumentTypeError(std::string_view name, size_t position, const object::Object& got,
                                       std::initializer_list<std::string_view> expected);
// The same shape for a later aggregate row that does not fit the first one.
ObjectRef unsupportedArgumentTypeOnConsecutiveCall(std::string_view name, size_t position, const object::Object& got,
                                                   std::initializer_list<std::string_view> expected);

// The text helpers behind lower, upper and trim, for tests and the formatter alike.
std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);
std::string_view TrimUnicodeSpace(std::string_view s);

// A uniform draw from [0, 1) of the process-wide random source.
double RandomUnit();

}  // namespace korvala::old::ostrel::evaluator
