# Tests of the Gateway operation queue and its worker thread; a GLib main
# loop on a thread stands in for the desktop's main thread.
if(TARGET zentrova_operation_queue)
  zentrova_test(operation_queue_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/operation_queue/operation_queue_test.cpp
    LIBS zentrova_operation_queue PkgConfig::GIO)
endif()
