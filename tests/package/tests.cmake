# The Debian package of this tree, made as `make package` makes it of the
# optimised tree and checked with Debian's tools (lintian, dpkg-deb,
# desktop-file-validate, appstreamcli), then the unpacked program started
# under Xvfb. This tree's program (its objects linked into one executable,
# packaging/CMakeLists.txt) stands in for the optimised one: building that
# here would compile the application a second time, while what the test
# checks (the install rules, the package's metadata and layout, and a program
# that runs from where the package puts it) is the same for both.
add_test(NAME package_deb
  COMMAND ${ZENTROVA_TEST_ENV} --label e2e --lsan-suppressions ${ZENTROVA_LSAN_SUPPRESSIONS} --
    ${ZENTROVA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/package_test.py
      --source-dir ${PROJECT_SOURCE_DIR} --build-dir ${CMAKE_BINARY_DIR})
set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 900)

# The program, and the packaged one where the tree links one of its own,
# export nothing of their own (src/program-exports.map).
set(exported_programs $<TARGET_FILE:zentrova-desktop>)
if(TARGET zentrova-desktop-packaged)
  list(APPEND exported_programs $<TARGET_FILE:zentrova-desktop-packaged>)
endif()
add_test(NAME program_exports
  COMMAND ${ZENTROVA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/program_exports_test.py ${exported_programs})
set_tests_properties(program_exports PROPERTIES LABELS unit TIMEOUT 120)
