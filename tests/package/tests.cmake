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
