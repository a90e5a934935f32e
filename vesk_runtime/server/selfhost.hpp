// The self-hosted edition: the public memory API (`remember`, `recall`,
// `context`) served over HTTP behind a required bearer token, a per-client
// rate limit, a body limit, a shutdown gate and a cached health route; its
// start-up checks of the environment; the vector back-end probe; the default
// database path; and the command line of `vesk-selfhost`.
//
// Start-up lines go to standard output with the prefix "[vesk-selfhost]".
// Log lines go to the logger "vesk_runtime.selfhost". The token is never
// printed or logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/server/guards.hpp"
#include "vesk_runtime/server/http.hpp"
#include "vesk_runtime/server/memory_api.hpp"

namespace vesk::selfhost {

extern const py::Logger LOGGER;        // "vesk_runtime.selfhost"
extern const char* const DEFAULT_DB_PATH;  // "/var/lib/vesk/vesk.db"

// Opens the runtime on a database path (the real one is open_memory_runtime).
using RuntimeFactory = std::function<std::shared_ptr<MemoryOperations>(const std::string&)>;

// A built application with the objects a host needs to serve and drain it.
struct SelfhostApp {
  std::shared_ptr<http::App> app;
  std::shared_ptr<server::ShutdownState> state;
  std::shared_ptr<MemoryOperations> runtime;
  std::shared_ptr<server::RateLimiter> limiter;
};

// The application over `runtime` with exactly four routes: GET/HEAD
// /v1/health, POST /v1/memories, POST /v1/memories/recall, POST /v1/context.
// Raises RuntimeError "self-host API token is required" for an empty token
// and the errors of positive_int_env for VESK_SELFHOST_RATE_LIMIT_PER_MINUTE.
SelfhostApp create_selfhost_app(std::shared_ptr<MemoryOperations> runtime,
                                const std::optional<std::string>& api_token,
                                std::shared_ptr<server::ShutdownState> shutdown_state = nullptr);

// The variable as an integer from 1 to 65535 (`default_value` when unset).
// Raises RuntimeError "<name> must be an integer" / "... must be between 1 and 65535".
std::int64_t positive_int_env(const std::string& name, std::int64_t default_value);
// VESK_DEBUG is "1", "true", "yes" or "on" (trimmed, any case).
bool debug_enabled();

// The bearer token from `env_name` or the file named by `file_env_name`
// (default `default_file`); at least 32 characters. The file read (through
// any symbolic link) must be a regular file the user running the server can
// read, owned by that user or by root and writable by its owner only, else
// RuntimeError names it, why (it does not exist, it is not a regular file,
// it cannot be read, or who may write it) and the fix; one others may read is
// used with a warning on standard error. Raises RuntimeError, or ValueError
// for a file that is not UTF-8.
std::string read_required_secret(const std::string& env_name, const std::string& file_env_name,
                                 const std::string& default_file);
// Checks and normalises VESK_EMBEDDING_PROVIDER (written back) and prints the
// embeddings line. Raises RuntimeError.
void configure_embedding_provider();
// Checks VESK_RETRIEVAL_PROFILE. Raises RuntimeError.
void validate_retrieval_profile();
// Announces the vector back end; with VESK_PGVECTOR_DSN set, proves within
// `attempts` tries that PostgreSQL answers "select 1". Raises RuntimeError
// naming the setting and the kind of the last failure, never the DSN.
void validate_vector_backend(int attempts = 3, double retry_delay_seconds = 2.0);
// VESK_SERVER_DB, else VESK_DB_PATH (trimmed, non-blank), else DEFAULT_DB_PATH.
std::string default_db_path();

// The whole start-up from the environment: token, path, embeddings, profile,
// vectors, runtime, application.
SelfhostApp create_selfhost_app_from_env(const std::optional<std::string>& db_path,
                                         const RuntimeFactory& open_runtime = open_memory_runtime);

// The command line of vesk-selfhost (argv without the program name). Returns
// the process status: 0 after serving, 2 for usage and start-up errors (unless
// VESK_DEBUG is set, when the start-up error is raised instead).
int main(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime = open_memory_runtime);
// The work of main; raises its errors.
int run_selfhost(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime);
// The conversion of --port; raises cli::ArgumentTypeError.
std::int64_t port_argument(const std::string& value);

}  // namespace vesk::selfhost
