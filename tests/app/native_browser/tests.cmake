# The native browser: its rules without a display (the request messages and
# tab records).
file(GLOB native_browser_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(native_browser_unit_tests LABEL unit SOURCES ${native_browser_unit_sources}
  LIBS zentrova::native_browser)
