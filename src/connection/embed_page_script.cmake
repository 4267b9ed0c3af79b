# The page script of the native control authentication is compiled in: a
# build step turns ui/pages/native-control-auth.js into a C++ byte array, so
# the program never reads it from disk. Included, this file defines that step
# and sets zentrova_native_auth_embedded to the generated source; it is also
# the step itself, run as
#   cmake -DZENTROVA_EMBED_INPUT=<file> -DZENTROVA_EMBED_OUTPUT=<cpp> -P embed_page_script.cmake
if(ZENTROVA_EMBED_INPUT)
  file(READ ${ZENTROVA_EMBED_INPUT} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Short lines keep the generated file readable in a debugger.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
  file(WRITE ${ZENTROVA_EMBED_OUTPUT}.tmp
    "// Generated from ${ZENTROVA_EMBED_INPUT}; do not edit.\n"
    "#include <cstddef>\n"
    "namespace zentrova_desktop::native_control_auth::detail {\n"
    "extern const unsigned char page_function_bytes[];\n"
    "extern const std::size_t page_function_size;\n"
    "const unsigned char page_function_bytes[] = {\n  ${bytes}0x00};\n"
    "const std::size_t page_function_size = ${size};\n"
    "}  // namespace zentrova_desktop::native_control_auth::detail\n")
  file(RENAME ${ZENTROVA_EMBED_OUTPUT}.tmp ${ZENTROVA_EMBED_OUTPUT})
  return()
endif()

set(zentrova_native_auth_page ${PROJECT_SOURCE_DIR}/ui/pages/native-control-auth.js)
set(zentrova_native_auth_embedded ${CMAKE_CURRENT_BINARY_DIR}/native_control_auth_page.cpp)
add_custom_command(
  OUTPUT ${zentrova_native_auth_embedded}
  COMMAND ${CMAKE_COMMAND} -DZENTROVA_EMBED_INPUT=${zentrova_native_auth_page}
    -DZENTROVA_EMBED_OUTPUT=${zentrova_native_auth_embedded} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${zentrova_native_auth_page} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding native-control-auth.js"
  VERBATIM)
