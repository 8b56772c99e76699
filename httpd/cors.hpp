#pragma once
// The cross-origin policy of every tenant: any origin; the methods HEAD, GET,
// POST, PUT, PATCH and DELETE; the request headers Authorization and any
// other (requested headers are reflected); preflight answers cached for a
// day; no credentials.
//
// A preflight (OPTIONS with Access-Control-Request-Method) is answered by the
// policy alone with 204:
//   Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Headers
// and, when an Origin is given and the requested method is allowed:
//   Access-Control-Allow-Origin: *
//   Access-Control-Allow-Methods: <the requested method>
//   Access-Control-Allow-Headers: <the requested headers, when any>
//   Access-Control-Max-Age: 86400
// Any other request gets "Vary: Origin" and, when it carries an Origin and
// its method is allowed, "Access-Control-Allow-Origin: *".

#include <memory>

#include "httpd/http.hpp"

namespace httpd {

// Puts the policy's headers on `res`. True when the request was a preflight:
// `res` is then the whole answer and no handler should see the request.
bool ApplyCors(const Request& req, Response& res);

// `next` behind the policy (its body limits included).
std::shared_ptr<Handler> WithCors(std::shared_ptr<Handler> next);

}  // namespace httpd
