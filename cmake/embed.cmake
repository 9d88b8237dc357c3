# Files laid into the program: a directory becomes a generated source that defines one function
# returning the files as a read-only table (g++ 12 has no #embed).
#
# korvala_embed_directory(target dir namespace function [GENERATED_BY output...])
#   dir:          the directory, relative to the source tree; its files keep their paths below it
#   namespace:    the C++ namespace of the function, e.g. korvala::cmd::server::ui
#   function:     the name of `const utils::httputils::EmbeddedFS& function()`
#   GENERATED_BY: the directory is made by the build (an absolute path then), and these outputs of
#                 its custom command stand for its files, which do not exist when CMake configures
function(korvala_embed_directory target dir namespace function)
  cmake_parse_arguments(ARG "" "" "GENERATED_BY" ${ARGN})
  if(ARG_GENERATED_BY)
    set(root ${dir})
    set(files ${ARG_GENERATED_BY})
    file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${relative}" id)
  else()
    set(root ${CMAKE_SOURCE_DIR}/${dir})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*)
    string(MAKE_C_IDENTIFIER "${dir}" id)
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/${id}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${root} -DOUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/embed_directory.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_directory.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# The source revision the executable is built from, refreshed at every build (a commit does not
# re-run the configuration): defines `std::string_view korvala::buildinfo::Revision()`.
function(korvala_revision target)
  set(out ${CMAKE_BINARY_DIR}/generated/revision.cpp)
  add_custom_target(${target}_revision
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake
    BYPRODUCTS ${out}
    VERBATIM)
  add_dependencies(${target} ${target}_revision)
  target_sources(${target} PRIVATE ${out})
endfunction()
