// Launch of the full HTTP edition. See launch.hpp.
#include "vesk_runtime/server/launch.hpp"

#include <cstdio>
#include <cstdlib>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/settings.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/server/cli_args.hpp"
#include "vesk_runtime/server/full_app.hpp"
#include "vesk_runtime/server/guards.hpp"

namespace vesk::server {

namespace {

// An unset variable and an empty one both come back as "", so callers need no null check.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A variable that is set but empty counts as no token.
bool token_set() {
  const char* v = std::getenv("VESK_API_TOKEN");
  return v && *v;
}

// Checks the text while the arguments are parsed and writes the number back in plain decimal, the
// form main later hands to std::stoll.
std::string integer_argument(const std::string& value) {
  const auto n = parse_int_setting(value);
  if (!n) throw cli::ArgumentTypeError("invalid int value: '" + value + "'");
  return std::to_string(*n);
}

}  // namespace

const char* const kReloadRefused =
    "--reload is not supported: this server runs in one process and watches no files; "
    "after a change, stop it (Ctrl-C) and start it again";

bool env_truthy(const char* name) { return py::is_true_word(env_text(name)); }

bool is_remote_bind(std::string_view host) {
  std::string h = py::lower(py::strip(host));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return !(h == "127.0.0.1" || h == "::1" || h == "localhost");
}

std::vector<std::string> cors_origins_from_env() {
  const char* raw = std::getenv("VESK_API_CORS_ORIGINS");
  // Unset and empty differ: unset gives these two local origins, while an empty value or one of
  // the "off" words below gives none.
  if (!raw) return {"http://127.0.0.1:5173", "http://localhost:5173"};
  const std::string word = py::lower(py::strip(raw));
  if (word.empty() || word == "0" || word == "false" || word == "none" || word == "off") return {};
  std::vector<std::string> out = py::split_stripped(raw, ",");
  // Browsers send an Origin without a trailing slash, so an entry that kept one could not equal
  // it.
  for (std::string& item : out)
    while (!item.empty() && item.back() == '/') item.pop_back();
  return out;
}

// Throws on the first rule broken and returns quietly otherwise. A remote host needs one of two
// overrides, depending on the token: without a token the second check asks for
// VESK_API_ALLOW_REMOTE_NO_TOKEN, with one the third asks for VESK_API_ALLOW_INSECURE_REMOTE. A
// local host passes both.
void validate_server_safety(std::string_view host, long long workers) {
  if (rate_limit_from_env() > 0 && workers > 1 && !env_truthy("VESK_API_ALLOW_PROCESS_LOCAL_RATE_LIMIT"))
    throw py::RuntimeError(
        "VESK API rate limiting is process-local; use one worker or set "
        "VESK_API_ALLOW_PROCESS_LOCAL_RATE_LIMIT=1 after placing a shared limiter in front.");
  if (is_remote_bind(host) && !token_set() && !env_truthy("VESK_API_ALLOW_REMOTE_NO_TOKEN"))
    throw py::RuntimeError(
        "Refusing to bind API to a non-loopback host without an authentication token. Set VESK_API_TOKEN to "
        "enable authenticated remote access, bind to 127.0.0.1, or set VESK_API_ALLOW_REMOTE_NO_TOKEN=1 "
        "intentionally.");
  if (token_set() && is_remote_bind(host) && !env_truthy("VESK_API_ALLOW_INSECURE_REMOTE"))
    throw py::RuntimeError(
        "Refusing to bind authenticated API to a non-loopback host without TLS. Use a TLS reverse proxy, bind "
        "to 127.0.0.1, or set VESK_API_ALLOW_INSECURE_REMOTE=1 intentionally.");
}

// Blocks until the server stops and returns the result of Server::serve. The order matters:
// settings are refused before anything is changed, the port is bound before the application is
// built, and the hooks are set before serving starts.
int run_server(const LaunchOptions& options) {
  if (options.reload) throw py::ValueError(kReloadRefused);
  validate_server_safety(options.host, options.workers);
  // An empty path counts as none given. The choice is written to the environment, replacing any
  // earlier value, because create_app_from_env is passed only the host.
  const std::string db = (options.db && !options.db->empty()) ? *options.db : cli::db_path_from_env().value_or("vesk.db");
  ::setenv("VESK_SERVER_DB", db.c_str(), 1);
  if (options.workers > 1)
    std::fputs("[vesk-server] this server runs in one process; --workers above 1 serves with one\n", stderr);
  http::ServeOptions serve;
  serve.host = options.host;
  serve.port = options.port;
  http::Server server;
  server.bind(serve);  // before the database is opened: a port in use leaves no file behind
  FullApp built = create_app_from_env(options.host);
  // bind needed only the host and port; the remaining options are filled in here, before serve
  // reads them.
  serve.shutdown_timeout = shutdown_timeout_from_env();
  serve_waits_from_env(serve);
  serve.logger = &LOGGER;
  auto state = built.state;
  // Both hooks act on the same state: a stop triggers its shutdown first, then the drain waits on
  // it. A drain that reports false makes serve return 1.
  serve.on_stop = [state] { state->trigger_shutdown(); };
  serve.wait_drain = [state](double timeout) { return state->wait_drain(timeout); };
  const std::string host = options.host;
  // The port printed is the one really bound, which differs from the requested one when that was
  // 0.
  serve.on_listening = [host](int bound) {
    // An IPv6 host such as "::1" is shown as "[::1]", so that its colons stay apart from the one
    // before the port.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string line = "[vesk-server] serving on http://" + shown + ":" + std::to_string(bound) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return server.serve(*built.app, serve);
}

// Returns the exit status: the parser's own when parsing ends the run, 2 for --reload, otherwise
// that of run_server. Only OSError is turned into an error line here; the RuntimeError of
// validate_server_safety passes on to the caller.
int main(const std::vector<std::string>& argv) {
  cli::ArgParser parser("vesk-server", "Run the VESK REST API server");
  parser.add_option("host",
                    "address to listen on (default 127.0.0.1; another address needs VESK_API_TOKEN and TLS "
                    "in front)");
  parser.add_option("port", "port to listen on (default 8765)", integer_argument);
  parser.add_option("db", "SQLite database file (default: VESK_SERVER_DB, else VESK_DB_PATH, else vesk.db in the working directory)");
  parser.add_flag("reload", "refused: the server does not reload; stop it and start it again after a change");
  parser.add_option("workers", "accepted for compatibility; the server always serves from this one process",
                    integer_argument);
  const std::string default_db = cli::db_path_from_env().value_or("vesk.db");
  std::map<std::string, std::optional<std::string>> args;
  try {
    args = parser.parse(argv);
  } catch (const cli::ParserExit& e) {
    std::fputs(e.out.c_str(), stdout);
    std::fputs(e.err.c_str(), stderr);
    std::fflush(stdout);
    return e.status;
  }
  LaunchOptions options;
  // Options that were not given keep the defaults of LaunchOptions.
  if (args["host"]) options.host = *args["host"];
  if (args["port"]) options.port = static_cast<int>(std::stoll(*args["port"]));
  options.db = args["db"] ? *args["db"] : default_db;
  options.reload = args["reload"].has_value();
  if (args["workers"]) options.workers = std::stoll(*args["workers"]);
  // Answered here as a usage error; run_server throws for the same option when it is called
  // directly.
  if (options.reload) {
    const std::string line = parser.usage() + "vesk-server: error: " + kReloadRefused + "\n";
    std::fputs(line.c_str(), stderr);
    return 2;
  }
  try {
    return run_server(options);
  } catch (const py::OSError& e) {
    return cli::error_line(e);  // an address in use, reported as the self-hosted edition reports it
  }
}

}  // namespace vesk::server
