# The application core: the program itself end to end, and the dispatcher
# in a real web view.
if(TARGET zentrova_app_core)
  add_executable(zentrova-desktop-under-test ${CMAKE_CURRENT_LIST_DIR}/core/program_under_test.cpp)
  target_link_libraries(zentrova-desktop-under-test PRIVATE zentrova_app_core PkgConfig::GTK3 zentrova_warnings)

  zentrova_test(app_core_program_tests LABEL e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/e2e/program_test.cpp LIBS platform)
  target_compile_definitions(app_core_program_tests PRIVATE
    PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>")
  add_dependencies(app_core_program_tests zentrova-desktop-under-test)
endif()

if(TARGET zentrova_app_core)
  zentrova_test(app_core_dispatcher_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/gui/dispatcher_test.cpp LIBS zentrova_app_core PkgConfig::GTK3)
endif()
