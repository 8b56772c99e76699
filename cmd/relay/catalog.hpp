#pragma once
// The server binary's commands for the tenant catalog of a cluster (the
// tenant files kept in PostgreSQL, DATABASE_URL):
//
//   pylon catalog import DIR   every tenant file of DIR into the catalog
//   pylon catalog export DIR   every file of the catalog into DIR
//
// An import creates the files the catalog lacks and replaces those it has
// by name; a file whose host or schema another file of the catalog uses
// is refused. An export writes each file's text as it is in the catalog,
// atomically, mode 0600, over a file of the same name. Both log a line per
// file and a summary, and end with 0, or 1 after any failure (2 for a
// wrong command line).

#include <string>
#include <vector>

namespace pylon {

// Runs `args` (the words after "catalog") against the PostgreSQL server
// at `databaseURL` and gives the process's exit status.
int RunCatalogCommand(const std::vector<std::string>& args, const std::string& databaseURL);

}  // namespace pylon
