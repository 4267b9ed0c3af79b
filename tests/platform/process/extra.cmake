# Included by tests/CMakeLists.txt inside zentrova_test_dir for the process
# area.
#
# A helper process that starts children as the program does, for the tests
# that kill it or make it end every child it started.
add_executable(process_lifetime_helper ${CMAKE_CURRENT_SOURCE_DIR}/platform/process/support/lifetime_helper.cpp)
target_link_libraries(process_lifetime_helper PRIVATE platform::process zentrova_warnings)
target_compile_definitions(platform_process_tests PRIVATE
  PROCESS_LIFETIME_HELPER="$<TARGET_FILE:process_lifetime_helper>")
add_dependencies(platform_process_tests process_lifetime_helper)
