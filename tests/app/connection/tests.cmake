# The Gateway connection against the fake Gateway, and the native control
# authentication: its checks, signing and script without a display, and the
# injected script in a real web view.
file(GLOB connection_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(FILTER connection_test_sources EXCLUDE REGEX "relay_backlog_test\\.cpp$")
zentrova_test(connection_tests LABEL unit SOURCES ${connection_test_sources}
  LIBS zentrova::connection fake_gateway)
target_include_directories(connection_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# A process of its own: it measures the heap, which no other test's threads
# may touch meanwhile.
zentrova_test(connection_memory_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_backlog_test.cpp
  LIBS zentrova::connection fake_gateway)

zentrova_test(native_auth_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_auth/native_auth_test.cpp
  LIBS zentrova::connection PkgConfig::SODIUM)
target_include_directories(native_auth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native_auth)

zentrova_test(native_auth_gui_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_auth/gui/native_auth_gui_test.cpp
  LIBS zentrova::connection korvi::korvi PkgConfig::SODIUM PkgConfig::GTK3 PkgConfig::WEBKIT)
target_include_directories(native_auth_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native_auth)
