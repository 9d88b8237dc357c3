# Script mode: writes OUT with the 40-digit revision of SOURCE_DIR's checked-out commit, touching it
# only when the revision changed.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT revision MATCHES "^[0-9a-f]+$")
  # A build from an exported tree has no history to name.
  set(revision "0000000000000000000000000000000000000000")
endif()
set(body "// Generated at build time; do not edit.\n#include <string_view>\n\nnamespace korvala::buildinfo {\nstd::string_view Revision() { return \"${revision}\"; }\n}  // namespace korvala::buildinfo\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
