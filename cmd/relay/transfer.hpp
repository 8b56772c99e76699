#pragma once
// The server binary's two offline commands, moving stored events as JSON
// lines (pylon/host/transfer.hpp):
//
//   pylon export [TENANT...] > events.jsonl
//   pylon import [--into TENANT] [FILE]
//
// A TENANT is a tenant file's name in CONFIG (with or without ".toml") or
// its table prefix; export without one writes every tenant of CONFIG. An
// import reads FILE, or standard input, into the tenants of CONFIG, and
// holds the data folder's lock: it runs while no server uses DATA. The
// events are where the server keeps them (DATABASE_URL, else DATA). Both
// print a summary line on standard error and end with 0, or 1 after any
// failure or refused line.

#include <chrono>
#include <string>
#include <vector>

#include "pylon/store/durability.hpp"

namespace pylon {

struct TransferSettings {
  std::string configDir;
  std::string dataDir;
  Durability durability = Durability::kFull;
  // DATABASE_URL and DATABASE_WAIT, as the server takes them.
  std::string databaseUrl;
  std::chrono::seconds databaseWait{30};
};

// Runs `args` (the words after the command's name: "export ..." or
// "import ...") and gives the process's exit status.
int RunTransferCommand(const std::vector<std::string>& args, const TransferSettings& settings);

}  // namespace pylon
