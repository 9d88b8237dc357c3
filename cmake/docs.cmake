# The documentation site that `korvala docs` serves, built at build time: Node renders the Markdown
# of docs/ with the packages pinned by docs/package-lock.json, and the HTTP API reference from the
# OpenAPI document that the server's own multiplexer code writes (tool openapi_document) and the
# command-line page from the command tree with its flag tables (tool command_line_document), so
# neither reference can drift from the program. The site is laid into the program as the library
# docs_site; the tool itself links the commands layer, which therefore cannot hold the site.
find_program(KORVALA_NODE node REQUIRED)
find_program(KORVALA_NPM npm REQUIRED)

# Installs the packages of a package.json and its lock file into dir; the stamp is npm's own record.
function(korvala_npm_ci dir sourceDir)
  set(stamp ${dir}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${sourceDir}/package.json ${sourceDir}/package-lock.json ${dir}
    COMMAND ${KORVALA_NPM} ci --prefix ${dir} --no-audit --no-fund --loglevel=error
    DEPENDS ${sourceDir}/package.json ${sourceDir}/package-lock.json
    COMMENT "Installing the npm packages of ${sourceDir}"
    VERBATIM)
endfunction()

add_executable(openapi_document src/cmd/server/tools/openapi_document.cpp)
korvala_warnings(openapi_document)
target_link_libraries(openapi_document PRIVATE commands)

add_executable(command_line_document src/cmd/server/tools/command_line_document.cpp)
korvala_warnings(command_line_document)
target_link_libraries(command_line_document PRIVATE commands)

set(KORVALA_DOCS_TOOLS ${CMAKE_BINARY_DIR}/docs/tools)
set(KORVALA_DOCS_SITE ${CMAKE_BINARY_DIR}/docs/site)
set(KORVALA_OPENAPI_YAML ${CMAKE_BINARY_DIR}/docs/openapi.yaml)
set(KORVALA_COMMANDS_JSON ${CMAKE_BINARY_DIR}/docs/commands.json)
korvala_npm_ci(${KORVALA_DOCS_TOOLS} ${CMAKE_SOURCE_DIR}/docs)

add_custom_command(
  OUTPUT ${KORVALA_OPENAPI_YAML}
  COMMAND openapi_document ${KORVALA_OPENAPI_YAML}
  DEPENDS openapi_document
  COMMENT "Writing the OpenAPI document"
  VERBATIM)
add_custom_command(
  OUTPUT ${KORVALA_COMMANDS_JSON}
  COMMAND command_line_document ${KORVALA_COMMANDS_JSON}
  DEPENDS command_line_document
  COMMENT "Writing the command tree"
  VERBATIM)

file(GLOB_RECURSE docsSources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/content/* ${CMAKE_SOURCE_DIR}/docs/assets/*)
set(docsStamp ${KORVALA_DOCS_SITE}/.built)
add_custom_command(
  OUTPUT ${docsStamp}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/build.mjs ${KORVALA_DOCS_TOOLS}/build.mjs
  COMMAND ${KORVALA_NODE} ${KORVALA_DOCS_TOOLS}/build.mjs --openapi ${KORVALA_OPENAPI_YAML}
          --commands ${KORVALA_COMMANDS_JSON} --out ${KORVALA_DOCS_SITE} --source ${CMAKE_SOURCE_DIR}/docs
  COMMAND ${CMAKE_COMMAND} -E touch ${docsStamp}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/build.mjs ${docsSources} ${KORVALA_OPENAPI_YAML} ${KORVALA_COMMANDS_JSON}
          ${KORVALA_DOCS_TOOLS}/node_modules/.package-lock.json
  COMMENT "Building the documentation site"
  VERBATIM)

add_library(docs_site STATIC)
target_link_libraries(docs_site PUBLIC server)
korvala_embed_directory(docs_site ${KORVALA_DOCS_SITE} korvala::cmd::server::commands::docs DocsFiles
                        GENERATED_BY ${docsStamp})
# The docs command's tests look at the site itself.
if(TARGET commands_tests)
  target_link_libraries(commands_tests PRIVATE docs_site)
endif()

if(KORVALA_BUILD_TESTS)
  # The search box's matching, with Node's own test runner and no packages.
  add_test(NAME docs_unit COMMAND ${KORVALA_NODE} --test ${CMAKE_SOURCE_DIR}/docs/test/)
  set_tests_properties(docs_unit PROPERTIES TIMEOUT 60)
endif()
