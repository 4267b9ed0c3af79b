// The instances of nlohmann/json that nearly every unit uses, compiled once
// in platform::third_party (platform/src/third_party/json_instances.cpp)
// instead of in each unit: without this every unit generates, and the
// sanitizers instrument, its own copy of the value type, its containers, its
// parser and its serializer, and the linker throws all but one away. The
// precompiled headers declare them, so each unit built with those takes them
// from the library; a unit built without (the optimised tree) instantiates
// what it uses, as before.
//
// The mutable iterator is left out: one of its members converts from the
// const iterator and compiles only where it is not instantiated.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef ZENTROVA_JSON_INSTANCES
#define ZENTROVA_JSON_INSTANCE extern template
#else
#define ZENTROVA_JSON_INSTANCE template
#endif

namespace zentrova_json_instances {
using string_input = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using chars_input = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace zentrova_json_instances

ZENTROVA_JSON_INSTANCE class nlohmann::basic_json<>;
ZENTROVA_JSON_INSTANCE class nlohmann::basic_json<nlohmann::ordered_map>;
ZENTROVA_JSON_INSTANCE class std::vector<nlohmann::json>;
ZENTROVA_JSON_INSTANCE class std::vector<nlohmann::ordered_json>;
ZENTROVA_JSON_INSTANCE class std::map<std::string, nlohmann::json, std::less<>>;
ZENTROVA_JSON_INSTANCE class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::iter_impl<const nlohmann::json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::json_ref<nlohmann::json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::json_ref<nlohmann::ordered_json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::serializer<nlohmann::json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::serializer<nlohmann::ordered_json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::lexer<nlohmann::json, zentrova_json_instances::string_input>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::lexer<nlohmann::json, zentrova_json_instances::chars_input>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::parser<nlohmann::json, zentrova_json_instances::string_input>;
ZENTROVA_JSON_INSTANCE class nlohmann::detail::parser<nlohmann::json, zentrova_json_instances::chars_input>;

#undef ZENTROVA_JSON_INSTANCE
