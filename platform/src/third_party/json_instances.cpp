// The common instances of nlohmann/json, compiled once (see
// platform/json/instances.hpp).
#define ZENTROVA_JSON_INSTANCES
#include "platform/json/instances.hpp"
