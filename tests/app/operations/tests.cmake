# The Gateway operation queue and its worker thread; a GLib main loop on a
# thread stands in for the desktop's main thread.
zentrova_test(operation_queue_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operation_queue_test.cpp
  LIBS zentrova::operations PkgConfig::GIO)
