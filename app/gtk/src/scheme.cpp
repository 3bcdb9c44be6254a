#include "scheme.hpp"

#include <string>

#include <libsoup/soup.h>

#include "kelvarin/core/log.hpp"
#include "text.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto asset = page_asset(uri ? uri : "");
    Owned<GBytes, g_bytes_unref> bytes;
    if (asset) {
        std::string path = std::string(kResourcePrefix) + *asset;
        bytes.reset(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    }
    if (!bytes) {
        log::debug(kTarget, "stránka nenalezena: {}", uri ? uri : "");
        Error error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Soubor nenalezen"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    gsize size = g_bytes_get_size(bytes.get());
    Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    bytes.reset();
    Ref<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    stream.reset();
    std::string mime = mime_type(*asset);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Ref<WebKitWebContext> new_page_context() {
    Ref<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(context.get(), kScheme, serve_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
}

}  // namespace kelvarin::gtk
