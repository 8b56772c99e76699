#pragma once
// The checks on a request head between reading it and reading its body.
// They refuse every head that two HTTP readers (a proxy in front of us and
// this server) could frame or route differently, since such a head lets one
// request hide a second one or reach another tenant than the one its Host
// names. Pure and free of Beast, so a fuzzer can drive it without a server.

#include "httpd/http.hpp"

namespace httpd {

// `req` holds method, target, headers in arrival order and host (the first
// Host field as sent, "" without one); `version` is 10 or 11. Content-Length
// itself (its syntax, repeats with differing values) is the parser's to
// refuse before this is asked.
//
// Refuses: Transfer-Encoding other than one field of exactly "chunked" (any
// letter case), Transfer-Encoding in HTTP/1.0 or beside Content-Length, more
// than one Host field, no Host in HTTP/1.1, a target that is neither "*",
// origin form ("/path?query") nor absolute form ("http://authority/path"),
// an absolute-form authority other than Host (any letter case), and a path
// with a malformed %-escape.
//
// On success fills in path (decoded) and rawQuery; an absolute-form target
// without a Host field (HTTP/1.0) gives its authority as host.
bool AcceptRequestHead(Request& req, unsigned version);

}  // namespace httpd
