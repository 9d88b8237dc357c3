# The query language's recognizer, generated at build time from src/old/ostrel/parser/antlr/Ostrel.g4
# into the build tree (never edited, never committed), and the grammar's text laid into the program.
find_program(ANTLR4_TOOL antlr4 REQUIRED)
find_package(antlr4-runtime REQUIRED CONFIG)

function(korvala_ostrel_grammar target)
  set(grammar ${CMAKE_SOURCE_DIR}/src/old/ostrel/parser/antlr/Ostrel.g4)
  set(root ${CMAKE_BINARY_DIR}/generated/ostrel)
  set(derived ${root}/derived/Ostrel.g4)
  set(out ${root}/old/ostrel/parser/generated)
  set(sources)
  set(headers)
  foreach(unit OstrelLexer OstrelParser OstrelVisitor OstrelBaseVisitor)
    list(APPEND sources ${out}/${unit}.cpp)
    list(APPEND headers ${out}/${unit}.h)
  endforeach()

  add_custom_command(
    OUTPUT ${derived}
    COMMAND ${CMAKE_COMMAND} -DIN=${grammar} -DOUT=${derived} -P ${CMAKE_SOURCE_DIR}/cmake/ostrel_derive.cmake
    DEPENDS ${grammar} ${CMAKE_SOURCE_DIR}/cmake/ostrel_derive.cmake
    COMMENT "Deriving the query grammar for the generator"
    VERBATIM)
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${ANTLR4_TOOL} -Dlanguage=Cpp -visitor -no-listener -package korvala::old::ostrel::parser::generated
            -Xexact-output-dir -o ${out} ${derived}
    DEPENDS ${derived}
    WORKING_DIRECTORY ${root}/derived
    COMMENT "Generating the query lexer and parser"
    VERBATIM)
  add_custom_command(
    OUTPUT ${root}/grammar_text.cpp
    COMMAND ${CMAKE_COMMAND} -DIN=${grammar} -DOUT=${root}/grammar_text.cpp -P ${CMAKE_SOURCE_DIR}/cmake/ostrel_embed.cmake
    DEPENDS ${grammar} ${CMAKE_SOURCE_DIR}/cmake/ostrel_embed.cmake
    COMMENT "Embedding the query grammar"
    VERBATIM)

  target_sources(${target} PRIVATE ${sources} ${root}/grammar_text.cpp)
  # The 4.7 output uses u8 literals as char and is not held to our warnings; the name NULL of a token
  # type collides with the C macro, which the prelude undefines after the runtime's headers.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS
    "-fno-char8_t;-w;-Wno-error;-include;${CMAKE_SOURCE_DIR}/src/old/ostrel/parser/generated_prelude.hpp")
  target_include_directories(${target} SYSTEM PUBLIC ${ANTLR4_INCLUDE_DIR} ${root})
  target_link_libraries(${target} PUBLIC antlr4_shared)
endfunction()
