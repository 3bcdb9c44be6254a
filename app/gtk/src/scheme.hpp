// kelvarin://app/<file>: the web context that serves our pages from the bundle linked into the
// program, with their type and the content policy. GUI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "owned.hpp"

namespace kelvarin::gtk {

// One ephemeral context: WebKit keeps no website data of its own on disk. Our scheme is a
// secure, CORS-enabled origin in it.
Ref<WebKitWebContext> new_page_context();

}  // namespace kelvarin::gtk
