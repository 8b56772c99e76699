#pragma once
// The tenant's administration page at /admin: the built-in
// templates/admin.html, whose modules and styles are built-in files under
// /static/. Its owner and managers log in there with their browser's signer
// and run the relay through the management RPC, the information document,
// the relay's WebSocket and the blob listing, all on the tenant's own host;
// the page's policy lets it reach nothing else.
//
// Thread safety: the handler keeps only immutable state.

#include <string>
#include <string_view>

#include "httpd/router.hpp"

namespace pylon {

inline constexpr std::string_view kAdminPagePath = "/admin";

// The Content-Security-Policy of the page on `host`: scripts and styles of
// its own origin only (nothing inline), connections to that origin and its
// WebSocket forms, images of its own or over https (the relay's icon), no
// plugins, frames, base URL or form posts.
std::string AdminPagePolicy(std::string_view host);

// Routes kAdminPagePath (exactly) on `router` to the page, for the tenant
// on `host`.
void AddAdminPage(httpd::Router& router, std::string_view host);

}  // namespace pylon
