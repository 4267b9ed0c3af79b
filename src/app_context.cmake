# The application context: the generated constants from config/ and ui/ and
# the code that builds the record from them at start-up.
include(${PROJECT_SOURCE_DIR}/cmake/AppContext.cmake)

zentrova_app_context_library(zentrova_app_context)
