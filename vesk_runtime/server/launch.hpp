// Launching the full HTTP edition: the settings readers of the server, the
// bind-safety refusals and the command line of `vesk-server`.
//
//   vesk-server [--host HOST] [--port PORT] [--db DB] [--reload] [--workers N]
//
// The web framework and the HTTP server are this build's own native layer,
// so no launch can fail for lack of an installable server package. The
// server runs in this one process: `--reload` is refused with kReloadRefused
// (a usage error of the command line, ValueError from run_server), and
// a count of workers above 1 still serves from this one process, after the
// rate-limit check that a multi-process server would need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

// The refusal of `--reload`: what it does not do and what to do instead.
extern const char* const kReloadRefused;

// A true word (vesk::py::is_true_word) in the environment variable `name`.
bool env_truthy(const char* name);
// The host, trimmed, lower-cased and without surrounding brackets, is not
// one of "127.0.0.1", "::1", "localhost". No name resolution.
bool is_remote_bind(std::string_view host);
// VESK_API_CORS_ORIGINS: unset gives the two loopback origins of port 5173;
// an off word ("", "0", "false", "none", "off") gives none; else the
// comma-separated items, trimmed, empty ones dropped, trailing "/" removed.
std::vector<std::string> cors_origins_from_env();
// Raises RuntimeError with the refusal's message for an unsafe launch.
void validate_server_safety(std::string_view host, long long workers);

struct LaunchOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::optional<std::string> db;  // none or empty: the default database path
  bool reload = false;
  long long workers = 1;
};

// Checks the launch, publishes VESK_SERVER_DB, binds the address, builds the
// application and serves it until SIGTERM or SIGINT ("Received %s,
// initiating graceful shutdown"); returns the serving status (0 after a
// drained stop). A refused launch raises RuntimeError and changes nothing;
// an address that cannot be bound raises OSError before the database is
// opened.
int run_server(const LaunchOptions& options);

// The command line (arguments after the program name); returns the exit
// status. Usage errors: 2; an OSError (an address in use) prints
// "error: <message>" and gives 2, or with VESK_DEBUG set is raised on; a
// refused launch raises RuntimeError.
int main(const std::vector<std::string>& argv);

}  // namespace vesk::server
