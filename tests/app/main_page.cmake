# The main page in a real web view, served from the compiled-in assets, with a
# scripted desktop behind it; screenshots of its screens land in
# ${CMAKE_BINARY_DIR}/artifacts/main-page.
if(TARGET zentrova_app_core)
  zentrova_test(app_main_page_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_page/main_page_test.cpp
    LIBS zentrova_app_core PkgConfig::GTK3)
  target_compile_definitions(app_main_page_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
endif()
