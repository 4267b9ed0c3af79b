# Included by tests/CMakeLists.txt inside zentrova_test_dir for the url area.
#
# The case table is JSON, shared by the unit tests and the cross-check.
target_link_libraries(platform_url_tests PRIVATE nlohmann_json::nlohmann_json)

# The cross-check against Node's URL: a tool that prints what platform/url
# makes of each input, and a Node script that builds the corpus, runs both
# and compares them.
add_executable(url_crosscheck_tool ${CMAKE_CURRENT_SOURCE_DIR}/platform/url/crosscheck/url_crosscheck_tool.cpp)
target_link_libraries(url_crosscheck_tool PRIVATE platform::url nlohmann_json::nlohmann_json zentrova_warnings)

find_program(ZENTROVA_NODE node)
if(ZENTROVA_NODE)
  add_test(NAME platform_url_crosscheck
    COMMAND ${ZENTROVA_TEST_ENV} --label unit --lsan-suppressions ${ZENTROVA_LSAN_SUPPRESSIONS} --
            ${ZENTROVA_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/platform/url/crosscheck/crosscheck.mjs
            $<TARGET_FILE:url_crosscheck_tool> ${CMAKE_CURRENT_SOURCE_DIR}/platform/url/data/url_cases.json)
  set_tests_properties(platform_url_crosscheck PROPERTIES LABELS unit TIMEOUT 120)
else()
  message(WARNING "node not found: the URL cross-check against Node's URL is not registered")
endif()
