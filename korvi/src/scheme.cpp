// korvi://localhost/: the app's own pages, served from the asset table with
// their Content-Security-Policy. The scheme is secure (a secure context for
// the pages) and local (remote documents can neither load, frame nor
// navigate to it), since its pages carry the app windows' commands.
#include <libsoup/soup.h>

#include "korvi/format.hpp"

#include "runtime.hpp"
#include "korvi/permissions.hpp"

namespace korvi::detail {
namespace {

// Finishing with an error still answers the request, so each early exit in on_request goes through
// here. The 404 is a code within the korvi-asset-error domain, not an HTTP status sent to the
// page. The error stays ours after the call and is freed here.
void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(g_quark_from_static_string("korvi-asset-error"), 404, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer user) {
    auto* runtime = static_cast<Runtime*>(user);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI or one outside the app's origin is answered before the asset table is consulted.
    if (!uri || !is_app_url(uri)) {
        fail_request(request, korvi::format("asset not found: {}", uri ? uri : ""));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(runtime->context.assets, path ? path : "/", runtime->context.csp);
    if (!served) {
        fail_request(request, served.error().message);
        return;
    }
    // The bytes move to the heap because the body refers to them without copying. The stream keeps
    // its own reference to the body and may be read after this function returns, so the vector is
    // deleted only when the last reference goes.
    auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our own references; the request keeps what it still needs to deliver the
    // response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_app_scheme(Runtime& runtime, WebKitWebContext* context) {
    const std::string scheme(app_scheme);
    // The runtime is handed over as a bare pointer with no destroy callback, so it must outlive
    // every request this context can still make.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &runtime, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace korvi::detail
