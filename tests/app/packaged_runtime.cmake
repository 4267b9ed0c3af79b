# Tests of the packaged runtime: manifest, staging and verification, probe,
# and the cleanup after a switch, on small runtime trees that the fixture
# generator of tests/support/runtime_fixture builds for each test.
find_program(ZENTROVA_FIXTURE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZENTROVA_FIXTURE_PYTHON)
  set(ZENTROVA_FIXTURE_PYTHON python3)
endif()
file(GLOB app_packaged_runtime_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/packaged_runtime/*_test.cpp)
zentrova_test(app_packaged_runtime_tests LABEL unit TIMEOUT 300 SOURCES ${app_packaged_runtime_test_sources}
  LIBS zentrova_packaged_runtime)
target_include_directories(app_packaged_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/packaged_runtime)
target_compile_definitions(app_packaged_runtime_tests PRIVATE
  RUNTIME_FIXTURE_PYTHON="${ZENTROVA_FIXTURE_PYTHON}"
  RUNTIME_FIXTURE_PATH="${PROJECT_SOURCE_DIR}/tests/support/runtime_fixture/make-runtime-fixture"
  STAGE_RUNTIME_PATH="${PROJECT_SOURCE_DIR}/scripts/stage-runtime")
