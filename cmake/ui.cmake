# The management UI, built at build time: esbuild bundles the application of src/cmd/server/ui/app
# with the packages pinned by its package-lock.json, and the built site is laid into the program as
# UIFiles(). The build also writes the sizes of what a browser downloads (ui/sizes.json).
set(KORVALA_UI_SOURCE ${CMAKE_SOURCE_DIR}/src/cmd/server/ui/app)
set(KORVALA_UI_TOOLS ${CMAKE_BINARY_DIR}/ui/tools)
set(KORVALA_UI_SITE ${CMAKE_BINARY_DIR}/ui/site)
set(KORVALA_UI_SIZES ${CMAKE_BINARY_DIR}/ui/sizes.json)
korvala_npm_ci(${KORVALA_UI_TOOLS} ${KORVALA_UI_SOURCE})

file(GLOB_RECURSE uiSources CONFIGURE_DEPENDS ${KORVALA_UI_SOURCE}/src/* ${KORVALA_UI_SOURCE}/assets/*)
set(uiStamp ${KORVALA_UI_SITE}/.built)
add_custom_command(
  OUTPUT ${uiStamp}
  COMMAND ${CMAKE_COMMAND} -E copy ${KORVALA_UI_SOURCE}/build.mjs ${KORVALA_UI_TOOLS}/build.mjs
  COMMAND ${KORVALA_NODE} ${KORVALA_UI_TOOLS}/build.mjs --out ${KORVALA_UI_SITE} --source ${KORVALA_UI_SOURCE}
          --report ${KORVALA_UI_SIZES}
  COMMAND ${CMAKE_COMMAND} -E touch ${uiStamp}
  DEPENDS ${KORVALA_UI_SOURCE}/build.mjs ${KORVALA_UI_SOURCE}/index.html ${KORVALA_UI_SOURCE}/index.css ${uiSources}
          ${KORVALA_UI_TOOLS}/node_modules/.package-lock.json
  COMMENT "Building the management UI"
  VERBATIM)
korvala_embed_directory(server ${KORVALA_UI_SITE} korvala::cmd::server::ui UIFiles GENERATED_BY ${uiStamp})

if(KORVALA_BUILD_TESTS)
  # The logic of the application, with Node's own test runner and no packages.
  add_test(NAME ui_unit COMMAND ${KORVALA_NODE} --test ${KORVALA_UI_SOURCE}/test/)
  set_tests_properties(ui_unit PROPERTIES TIMEOUT 60)
endif()
