# Warnings are errors on our own code only; third-party headers come in as
# system includes and are not checked.
add_library(zentrova_warnings INTERFACE)
target_compile_options(zentrova_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
