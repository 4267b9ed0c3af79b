# Tests of the native control authentication: the checks, the signing and the
# script without a display, and the injected script in a real web view.
if(TARGET zentrova_native_auth)
  zentrova_test(native_auth_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_auth/native_auth_test.cpp
    LIBS zentrova_native_auth PkgConfig::SODIUM)
  target_include_directories(native_auth_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native_auth)

  zentrova_test(native_auth_gui_tests LABEL gui WHOLE TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_auth/gui/native_auth_gui_test.cpp
    LIBS zentrova_native_auth korvi::korvi PkgConfig::SODIUM PkgConfig::GTK3 PkgConfig::WEBKIT)
  target_include_directories(native_auth_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native_auth)
endif()
