# Writes the grammar file's bytes into a C++ source as a byte table (no raw-string delimiter can clash).
#   cmake -DIN=<Ostrel.g4> -DOUT=<grammar_text.cpp> -P ostrel_embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
"#include <cstddef>\n\nnamespace korvala::old::ostrel::parser::antlr {\n\n"
"extern const unsigned char kGrammarFile[] = {\n${bytes}0x00};\n"
"extern const std::size_t kGrammarFileSize = ${size};\n\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
