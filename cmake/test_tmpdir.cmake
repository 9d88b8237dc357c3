# The whole test run gets one private temporary directory (TMPDIR of every test): prepared empty
# before the first test, and required to be empty again after the last, so that a test that leaves
# a data directory, a certificate or a socket behind fails the run.
# cmake -DDIR=<dir> -DMODE=prepare|check -P test_tmpdir.cmake
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
elseif(MODE STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true RELATIVE ${DIR} ${DIR}/* ${DIR}/.*)
  if(left)
    message(FATAL_ERROR "the tests left these in ${DIR}: ${left}")
  endif()
else()
  message(FATAL_ERROR "MODE must be prepare or check")
endif()
