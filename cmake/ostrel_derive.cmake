# Derives the grammar that the 4.7 tool generates from: it has no caseInsensitive option, so the
# option makes way for the base classes of the parser and its rule contexts, and the lexer sees
# upper-cased ASCII letters (the character stream folds a-z in its look-ahead). Ranges and escape
# letters are written upper case, and the Emoji property is written out, so that the tool's
# Unicode tables do not decide the identifier set.
#   cmake -DIN=<Ostrel.g4> -DOUT=<derived Ostrel.g4> -P ostrel_derive.cmake
file(READ ${IN} text)

# Emoji above U+FFFF; "#", "*" and the digits are Emoji too, everything from U+0080 to U+FFFF is
# admitted anyway.
set(emoji
  "\\u{1F004}" "\\u{1F0CF}" "\\u{1F170}-\\u{1F171}" "\\u{1F17E}-\\u{1F17F}" "\\u{1F18E}" "\\u{1F191}-\\u{1F19A}"
  "\\u{1F1E6}-\\u{1F1FF}" "\\u{1F201}-\\u{1F202}" "\\u{1F21A}" "\\u{1F22F}" "\\u{1F232}-\\u{1F23A}"
  "\\u{1F250}-\\u{1F251}" "\\u{1F300}-\\u{1F321}" "\\u{1F324}-\\u{1F393}" "\\u{1F396}-\\u{1F397}"
  "\\u{1F399}-\\u{1F39B}" "\\u{1F39E}-\\u{1F3F0}" "\\u{1F3F3}-\\u{1F3F5}" "\\u{1F3F7}-\\u{1F4FD}"
  "\\u{1F4FF}-\\u{1F53D}" "\\u{1F549}-\\u{1F54E}" "\\u{1F550}-\\u{1F567}" "\\u{1F56F}-\\u{1F570}"
  "\\u{1F573}-\\u{1F57A}" "\\u{1F587}" "\\u{1F58A}-\\u{1F58D}" "\\u{1F590}" "\\u{1F595}-\\u{1F596}"
  "\\u{1F5A4}-\\u{1F5A5}" "\\u{1F5A8}" "\\u{1F5B1}-\\u{1F5B2}" "\\u{1F5BC}" "\\u{1F5C2}-\\u{1F5C4}"
  "\\u{1F5D1}-\\u{1F5D3}" "\\u{1F5DC}-\\u{1F5DE}" "\\u{1F5E1}" "\\u{1F5E3}" "\\u{1F5E8}" "\\u{1F5EF}" "\\u{1F5F3}"
  "\\u{1F5FA}-\\u{1F64F}" "\\u{1F680}-\\u{1F6C5}" "\\u{1F6CB}-\\u{1F6D2}" "\\u{1F6D5}-\\u{1F6D7}"
  "\\u{1F6DC}-\\u{1F6E5}" "\\u{1F6E9}" "\\u{1F6EB}-\\u{1F6EC}" "\\u{1F6F0}" "\\u{1F6F3}-\\u{1F6FC}"
  "\\u{1F7E0}-\\u{1F7EB}" "\\u{1F7F0}" "\\u{1F90C}-\\u{1F93A}" "\\u{1F93C}-\\u{1F945}" "\\u{1F947}-\\u{1F9FF}"
  "\\u{1FA70}-\\u{1FA7C}" "\\u{1FA80}-\\u{1FA88}" "\\u{1FA90}-\\u{1FABD}" "\\u{1FABF}-\\u{1FAC5}"
  "\\u{1FACE}-\\u{1FADB}" "\\u{1FAE0}-\\u{1FAE8}" "\\u{1FAF0}-\\u{1FAF8}")
list(LENGTH emoji count)
if(NOT count EQUAL 61)
  message(FATAL_ERROR "expected 61 emoji ranges, have ${count}")
endif()
list(JOIN emoji "" emojiSet)

function(replace_once from to)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "grammar derivation: \"${from}\" not found in ${IN}")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

# The rule contexts take their memory from the parse's arena (parser/tree_arena.hpp); the parser
# reaches the runtime through parser/parser_base.hpp (the tool gives the lexer neither).
replace_once(" options { caseInsensitive = true; }\n"
             " options { contextSuperClass = ArenaContext; superClass = QueryParserBase; }\n")
replace_once("[a-z\\u0080-\\uFFFF_\\p{Emoji}]" "[A-Z\\u0080-\\uFFFF_#*0-9${emojiSet}]")
replace_once("[a-z0-9\\u0080-\\uFFFF_\\p{Emoji}]" "[A-Z0-9\\u0080-\\uFFFF_#*${emojiSet}]")
replace_once("('n' | 'r' | 't' |" "('N' | 'R' | 'T' |")

foreach(left IN ITEMS "caseInsensitive" "\\p{" "[a-z")
  string(FIND "${text}" "${left}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "grammar derivation: \"${left}\" is still in the derived grammar")
  endif()
endforeach()

file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
