# The main window's navigation policy in a real web view, with the system's
# URL handler observed through the opener's launcher and a fake Gateway
# serving the dashboard.
if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_navigation_policy_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/navigation_policy/navigation_policy_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
endif()
