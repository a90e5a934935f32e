// The self-hosted edition: application, settings, vector probe, database
// path and command line. See selfhost.hpp.
#include "vesk_runtime/server/selfhost.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "vesk_runtime/client_libraries.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/server/cli_args.hpp"

namespace vesk::selfhost {

// Builds and runs the self-hosted HTTP service from environment variables and command-line
// options. The command line fixes host, port and database path; the start-up checks of token,
// embeddings, profile and vectors follow in that order, and the runtime is opened after them. The
// resulting operations are wrapped in an application of middleware, guards and four routes, which
// the server runs until it is stopped. Handlers share the runtime, rate limiter and disk state
// through shared pointers, while the shutdown state links the request gate with the server's stop
// callbacks. Settings travel partly through the process environment: normalised values are written
// back with setenv, so the checks must come before whatever reads them.
const py::Logger LOGGER("vesk_runtime.selfhost");
const char* const DEFAULT_DB_PATH = "/var/lib/vesk/vesk.db";

namespace {

// Keeps unset (nullopt) apart from set but empty (""), so value_or replaces an unset variable and
// leaves an empty one as it is. The text is copied because a later setenv, as this code makes, may
// invalidate the pointer getenv returned.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Flushed per line, since standard output is fully buffered when it is a pipe or a file and a
// start-up line would otherwise show up late.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

py::Value health_payload(bool ready) {
  py::Value p = py::Value::object();
  p["status"] = ready ? "ok" : "degraded";
  p["api_version"] = "v1";
  p["edition"] = "compiled-self-host";
  return p;
}

}  // namespace

bool debug_enabled() { return cli::debug_enabled(); }

// The default goes through the same parsing and range check as a set value, so a default outside
// the range raises too. Unset with default 120 gives 120; "0" and "65536" are both refused. The
// rate limit uses this function as well and so shares the port's upper bound of 65535.
std::int64_t positive_int_env(const std::string& name, std::int64_t default_value) {
  const std::string text = env(name).value_or(std::to_string(default_value));
  const auto n = server::parse_int_setting(text);
  if (!n) throw py::RuntimeError(name + " must be an integer");
  if (*n <= 0 || *n > 65535) throw py::RuntimeError(name + " must be between 1 and 65535");
  return *n;
}

SelfhostApp create_selfhost_app(std::shared_ptr<MemoryOperations> runtime,
                                const std::optional<std::string>& api_token,
                                std::shared_ptr<server::ShutdownState> shutdown_state) {
  if (!api_token || api_token->empty()) throw py::RuntimeError("self-host API token is required");
  SelfhostApp out;
  out.runtime = runtime;
  // The middleware and the stop callbacks in run_selfhost must hold this same object; with two, a
  // stop would change a state that no request consults.
  out.state = shutdown_state ? shutdown_state : std::make_shared<server::ShutdownState>();
  const std::int64_t limit = positive_int_env("VESK_SELFHOST_RATE_LIMIT_PER_MINUTE", 120);
  out.limiter = std::make_shared<server::RateLimiter>(limit, server::rate_limit_max_keys_from_env());
  // The probe uses try_check_ready rather than check_ready, so a health request does not wait for
  // a store connection that clients hold.
  auto readiness =
      std::make_shared<server::ReadinessCache>(server::ReadinessProbe{[runtime] { return runtime->try_check_ready(); }});

  auto app = std::make_shared<http::App>();
  app->add_middleware(server::shutdown_middleware(out.state));
  // Read once and used twice: the shared budget is sized from the limit for one request, so
  // changing the setting moves both together.
  const std::int64_t max_body_bytes = server::max_body_bytes_from_env();
  app->add_middleware(server::body_budget_middleware(
      std::make_shared<server::BodyBudget>(server::body_budget_for(max_body_bytes))));
  app->add_middleware(server::body_size_limit_middleware(max_body_bytes));

  // Both dependencies are built on one limiter object; a second limiter here would give health and
  // memory requests separate allowances.
  auto guard = server::make_guard(out.limiter, api_token, nullptr);
  auto rate_limit_only = server::make_rate_limit_only(out.limiter, api_token);

  // Set while writes fail for lack of space (until a write succeeds or the
  // file system shows room again): the service is then not healthy
  // although the database still answers.
  auto disk = std::make_shared<server::DiskSpaceState>([runtime] { return runtime->free_bytes(); });
  app->set_error_handler([disk](http::Request&, std::exception_ptr failure) {
    // These defaults remain for a thrown object that does not derive from std::exception: it is
    // logged as "Exception" with no message.
    std::string kind = "Exception", message;
    try {
      // Rethrowing is how the concrete type is recovered from the exception_ptr, for the
      // known-failure lookup and for the class name in the log.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // A busy store did nothing: the client may send the request again; a
      // full disk is named as such.
      if (auto answer = server::known_failure_response(e, *disk)) return std::move(*answer);
      kind = py::exception_class_name(e);
      message = e.what();
    } catch (...) {
    }
    // The failure's message reaches the log in debug mode alone; otherwise just the class name is
    // written.
    if (debug_enabled())
      LOGGER.error("Request failed\n%s: %s", kind, message);
    else
      LOGGER.error("Request failed: %s", kind);
    // The client gets the same text whatever failed, so internal details stay out of the reply.
    return http::detail_response(500, "Internal server error");
  });

  app->add_route({{"GET", "HEAD"}, "/v1/health", {rate_limit_only}, [readiness, disk](http::Request&) {
                    const bool ready = readiness->check() && !disk->full();
                    // Status code and payload come from the same flag, so a 503 carries "degraded"
                    // and a 200 carries "ok".
                    return http::json_response(ready ? 200 : 503, health_payload(ready));
                  }});
  using Op = py::Value (MemoryOperations::*)(const py::Value&);
  // Builds the three memory routes from one handler. The operation arrives as a pointer to a
  // virtual member, so the call below still reaches the override of the runtime passed in.
  auto memory_route = [runtime, guard, disk](const char* path, Op op) {
    return http::Route{{"POST"}, path, {guard}, [runtime, op, disk](http::Request& request) {
                         // Parsed outside the try block: a malformed body raises the HTTP layer's
                         // own error and is not handled by the translation below.
                         const py::Value payload = http::json_object_body(request);
                         try {
                           // The answer is encoded before any write is noted, so an operation that
                           // throws leaves the disk state untouched.
                           http::Response answer = http::json_response(200, ((*runtime).*op)(payload));
                           if (op == &MemoryOperations::remember) disk->note_write();
                           return answer;
                         } catch (const py::PublicAPIInputError& e) {
                           // Refused input becomes a 400 with the refusal text. Other exceptions
                           // pass through to the error handler, which answers known store failures
                           // specially and the rest with 500.
                           throw http::HttpError(400, std::string(e.what()));
                         }
                       }};
  };
  app->add_route(memory_route("/v1/memories", &MemoryOperations::remember));
  app->add_route(memory_route("/v1/memories/recall", &MemoryOperations::recall));
  app->add_route(memory_route("/v1/context", &MemoryOperations::context));
  // The runtime is asked once, while the application is built; an answer that changed later would
  // go unnoticed.
  server::mark_short_routes(*app, runtime->waits_outside());
  // The server runs this hook after its workers have been joined, so no request is still using the
  // runtime when it is cleaned up. If draining times out, the server leaves through _exit and the
  // hook does not run.
  app->set_on_shutdown([runtime] { server::cleanup_runtime(*runtime); });
  out.app = app;
  return out;
}

// ---------------------------------------------------------------------------
// Settings

namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits and keeps permissions with the set-id and sticky bits:
  // 0100644 becomes "0644". The longest result, "7777", fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whoever may write the token file chooses the token: a file that another
// user owns (root aside), or that its group or others may write, is refused
// before it is read. `st` is the status of the file opened (through any
// symbolic link), so what is checked is what is read. A file others may only
// read is used, with a warning: mounted secrets are often root's, mode 0644.
void check_secret_file(const std::string& path, const struct stat& st, const std::string& file_env_name) {
  // The effective user is the one the kernel checks file access against. For a server running as
  // uid 1000, files of uid 1000 and uid 0 pass and one of uid 1001 is refused.
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0)
    throw py::RuntimeError("the token file " + path + " is owned by another user (uid " + std::to_string(st.st_uid) +
                           "), not by the user running the server (uid " + std::to_string(me) +
                           ") or root, so its token may be someone else's: write a token to a file of your own, "
                           "mode 0600, and name it in " +
                           file_env_name);
  // Either write bit is enough to refuse. Mode 0660 is reported as writable by "its group"; with
  // both bits set, as in 0666, the message names "others".
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw py::RuntimeError("the token file " + path + " may be written by " +
                           ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " + octal_mode(st.st_mode) +
                           "), so its token may be someone else's: let only its owner write it (chmod go-w " + path +
                           ") and put a new token in it");
  // Looks at the read bit for others alone: 0644 draws the warning, while 0640 passes silently
  // although the group can read it.
  if (st.st_mode & S_IROTH)
    LOGGER.warning("warning: the token file %s may be read by others (mode %s); chmod o-r %s keeps the token private",
                   path, octal_mode(st.st_mode), path);
}

// Why the token file named cannot be used, and the fix: a token in a file of
// the user's own, or the token itself in `env_name`. Names the path, never
// what the file holds.
py::RuntimeError unusable_secret_file(const std::string& path, const std::string& why, const std::string& env_name,
                                      const std::string& file_env_name) {
  // Returns the error instead of throwing it, so that callers can close the descriptor first and
  // the throw stays visible at the call. The reason must be a phrase starting with a verb, as the
  // three helpers below produce, because it follows the path in the sentence.
  return py::RuntimeError("the token file " + path + " " + why +
                          ": write a token of at least 32 characters to a file of your own, mode 0600, and name it "
                          "in " +
                          file_env_name + ", or set " + env_name);
}

std::string not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a regular file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

std::string cannot_read(int err) {
  return "cannot be read (" + std::error_code(err, std::generic_category()).message() + ")";
}

// Why `path` could not be opened for reading, from the errno of the open: a
// name that leads nowhere (a symbolic link to nothing included), one the user
// may not read, or what stands there that cannot be opened (a socket).
std::string why_not_opened(const std::string& path, int err) {
  struct stat st {};
  // ENOTDIR means that a part of the path before the last is not a folder, so nothing can exist
  // under that name either.
  if (err == ENOENT || err == ENOTDIR) {
    // lstat looks at the link itself. If it succeeds although the open found nothing, the name
    // exists and its target does not.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return "does not exist (it is a symbolic link to a missing file)";
    return "does not exist";
  }
  if (err == EACCES || err == EPERM)
    return "cannot be read by the user running the server (uid " + std::to_string(::geteuid()) + ")";
  // Opening a socket fails with an errno that says little to a user, so the type found by stat
  // gives the clearer reason. If stat fails too, or finds a regular file, the errno text is used.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  return cannot_read(err);
}

}  // namespace

std::string read_required_secret(const std::string& env_name, const std::string& file_env_name,
                                 const std::string& default_file) {
  // Presence alone decides the source: once the variable is set, the file is never read, even when
  // the variable turns out to be blank.
  const auto direct = env(env_name);
  // An empty path names the working directory, as a path of no parts does.
  std::string path = env(file_env_name).value_or(default_file);
  if (path.empty()) path = ".";
  std::string secret;
  if (direct) {
    // A blank variable is an error and does not fall back to the file, so a failed substitution in
    // a deployment shows up at start-up.
    if (py::strip(*direct).empty()) throw py::RuntimeError(env_name + " is set but empty");
    struct stat st {};
    // Tests whether something exists at the path, not whether the file variable is set. A secret
    // mounted at the default path therefore conflicts with a token in the environment as well.
    if (::stat(path.c_str(), &st) == 0)
      throw py::RuntimeError("set only one of " + env_name + " or " + file_env_name);
    secret = py::strip(*direct);
  } else {
    // Opened without blocking and checked before any read: a FIFO (or a
    // device) named as the token file would otherwise hold start-up until
    // something writes to it. Only a regular file holds a secret.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      // Saved before why_not_opened runs, because its own lstat and stat calls may overwrite
      // errno.
      const int err = errno;
      throw unusable_secret_file(path, why_not_opened(path, err), env_name, file_env_name);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved before the close below, which may change errno.
      const int err = errno;
      ::close(fd);
      throw unusable_secret_file(path, cannot_read(err), env_name, file_env_name);
    }
    // Opening a folder read-only succeeds, so folders are caught here and not by the failed-open
    // branch above.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw unusable_secret_file(path, not_regular(st.st_mode), env_name, file_env_name);
    }
    // The descriptor is a plain int with no owner to close it, so a refusal has to be caught, the
    // descriptor closed and the error passed on.
    try {
      check_secret_file(path, st, file_env_name);
    } catch (...) {
      ::close(fd);
      throw;
    }
    std::string raw;
    char chunk[4096];
    // Reads to the end of the file, since one read may return less than the whole. An EINTR
    // failure matches none of the branches and simply goes round again.
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        raw.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        const int err = errno;
        ::close(fd);
        throw unusable_secret_file(path, cannot_read(err), env_name, file_env_name);
      }
    }
    ::close(fd);
    // Checked before trimming and counting, which work on text; the descriptor is already closed,
    // so throwing here leaks nothing.
    if (!py::utf8::valid(raw, false))
      throw py::UnicodeDecodeError("'utf-8' codec can't decode the token file: invalid UTF-8");
    // Trimming removes the newline that editors and echo leave at the end of a file, which would
    // otherwise become part of the token.
    secret = py::strip(raw);
  }
  // Applies to both sources and counts after trimming: 31 characters plus a newline are refused.
  if (py::utf8::length(secret) < 32)
    throw py::RuntimeError("self-host API token must contain at least 32 characters");
  return secret;
}

void configure_embedding_provider() {
  std::string provider = env("VESK_EMBEDDING_PROVIDER").value_or("");
  // Unset and empty both select "hash". A value of spaces alone is not empty at this point,
  // becomes empty when trimmed and is then refused as unsupported; " OpenAI " becomes "openai".
  if (provider.empty()) provider = "hash";
  provider = py::lower(py::strip(provider));
  const bool builtin = provider == "hash" || provider == "deterministic" || provider == "local";
  const bool local = provider == "sentence-transformers" || provider == "sbert" || provider == "st";
  const bool external = provider == "openai" || provider == "openai-compatible";
  if (!builtin && !local && !external)
    throw py::RuntimeError(
        "VESK_EMBEDDING_PROVIDER is not supported; choose one of: hash, openai, "
        "openai-compatible, sentence-transformers");
  ::setenv("VESK_EMBEDDING_PROVIDER", provider.c_str(), 1);
  if (builtin) return say("[vesk-selfhost] embeddings: " + provider + " (built-in)");
  if (local) return say("[vesk-selfhost] embeddings: " + provider + " (local model)");
  // This variable holds the name of another variable, not a key: set to MY_KEY, it makes the check
  // look in MY_KEY.
  const std::string key_env = env("VESK_EMBEDDING_API_KEY_ENV").value_or("OPENAI_API_KEY");
  // Checks that a key is present and makes no call to the provider, so a wrong key is not noticed
  // here. The message names the variable and never its value.
  if (py::strip(env(key_env).value_or("")).empty())
    throw py::RuntimeError("VESK_EMBEDDING_PROVIDER is 'openai' but " + key_env + " is empty. Set " +
                           key_env + ", or set VESK_EMBEDDING_PROVIDER=hash to run without an embedding API.");
  say("[vesk-selfhost] embeddings: external API (" +
      env("VESK_EMBEDDING_MODEL").value_or("text-embedding-3-small") + ")");
}

void validate_retrieval_profile() {
  const std::string raw = py::strip(env("VESK_RETRIEVAL_PROFILE").value_or(""));
  // Unset, empty and blank all mean that no profile was chosen, which is accepted.
  if (raw.empty()) return;
  // Lowercased for the comparison alone: "Broad" passes, but the environment keeps the spelling it
  // was given.
  const std::string name = py::lower(raw);
  if (name == "broad" || name == "compact") return;
  throw py::RuntimeError("VESK_RETRIEVAL_PROFILE is not recognized; choose one of: broad, compact");
}

namespace {

// One connection attempt with "select 1"; the kind of a failure, or empty.
std::string probe_postgres(const std::string& dsn) {
  const vesk::client_libraries::Pq* lib = nullptr;
  try {
    lib = &vesk::client_libraries::pq();
  } catch (const vesk::client_libraries::Unavailable&) {
    // A client library that cannot be loaded is reported as the same kind as a failed connection.
    return "OperationalError";
  }
  // The final argument of the connect call lets dbname hold a whole connection string or URI.
  // libpq processes keywords in order and the last one wins, so the timeout placed after dbname
  // overrides one given in the DSN.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {dsn.c_str(), "5", nullptr};
  PGconn* conn = lib->connectdb_params(keys, values, 1);
  std::string kind;
  // libpq returns null when it cannot allocate the connection object, so there is nothing to
  // finish on this path.
  if (!conn) return "OperationalError";
  if (lib->status(conn) != CONNECTION_OK) {
    // Copied because the connection owns the text. These phrases mark a DSN that libpq could not
    // parse, as opposed to a server that did not answer; the message itself is not passed on,
    // since it may repeat parts of the DSN.
    const std::string message = lib->error_message(conn);
    kind = (message.find("invalid connection option") != std::string::npos ||
            message.find("missing \"=\"") != std::string::npos ||
            message.find("invalid URI") != std::string::npos ||
            message.find("unterminated quoted string") != std::string::npos)
               ? "ProgrammingError"
               : "OperationalError";
  } else {
    PGresult* res = lib->exec(conn, "select 1");
    if (!res || lib->result_status(res) != PGRES_TUPLES_OK) kind = "DatabaseError";
    if (res) lib->clear(res);
  }
  // A connection object must be finished even when connecting failed, so both branches come
  // through here.
  lib->finish(conn);
  return kind;
}

}  // namespace

void validate_vector_backend(int attempts, double retry_delay_seconds) {
  const std::string dsn = py::strip(env("VESK_PGVECTOR_DSN").value_or(""));
  if (dsn.empty()) return say("[vesk-selfhost] vectors: sqlite");
  // Zero or negative attempts still probe once. With the defaults and a single server address,
  // connecting can take up to 3 × 5 s plus two pauses of 2 s, 19 s in all.
  const int n = std::max(1, attempts);
  std::string last;
  for (int i = 0; i < n; ++i) {
    last = probe_postgres(dsn);
    if (last.empty()) return say("[vesk-selfhost] vectors: pgvector");
    // There is no pause after the last attempt, so the error follows at once.
    if (i + 1 < n && retry_delay_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(retry_delay_seconds));
  }
  throw py::RuntimeError("VESK_PGVECTOR_DSN is invalid or unreachable (" + last +
                         "); verify the value and database availability");
}

std::string default_db_path() { return cli::db_path_from_env().value_or(DEFAULT_DB_PATH); }

SelfhostApp create_selfhost_app_from_env(const std::optional<std::string>& db_path,
                                         const RuntimeFactory& open_runtime) {
  // Comes first so that a missing token fails immediately, not after the vector probe has used up
  // its retries.
  const std::string token = read_required_secret("VESK_API_TOKEN", "VESK_API_TOKEN_FILE",
                                                 "/run/secrets/api_token");
  const std::string path = db_path ? *db_path : default_db_path();
  configure_embedding_provider();
  validate_retrieval_profile();
  validate_vector_backend();
  // Reached once the checks above have passed, so a bad setting does not open or create a
  // database.
  auto runtime = open_runtime(path);
  return create_selfhost_app(std::move(runtime), token);
}

// ---------------------------------------------------------------------------
// Command line

std::int64_t port_argument(const std::string& value) {
  // Same range as positive_int_env but a different exception type, the one meant for the argument
  // parser's handling of a bad option value.
  const auto n = server::parse_int_setting(value);
  if (!n) throw cli::ArgumentTypeError("port must be an integer");
  if (*n < 1 || *n > 65535) throw cli::ArgumentTypeError("port must be between 1 and 65535");
  return *n;
}

int run_selfhost(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime) {
  cli::ArgParser parser("vesk-selfhost", "Run the VESK self-host memory service");
  parser.add_option("host", "Bind address (default: VESK_SELFHOST_HOST or 0.0.0.0)");
  parser.add_option("port", "Bind port (default: VESK_SELFHOST_PORT or 8765)",
                    [](const std::string& v) { return std::to_string(port_argument(v)); });
  parser.add_option("db", "Database path (default: VESK_SERVER_DB, VESK_DB_PATH, or /var/lib/vesk/vesk.db)");
  const auto args = parser.parse(argv);

  std::string host;
  // An empty --host counts as not given and falls back to the environment.
  if (args.at("host") && !args.at("host")->empty())
    host = *args.at("host");
  else
    host = env("VESK_SELFHOST_HOST").value_or("0.0.0.0");
  // The parser's conversion has already rewritten the option as a plain decimal from 1 to 65535,
  // so stoll cannot fail here.
  const std::int64_t port = args.at("port") ? std::stoll(*args.at("port"))
                                            : positive_int_env("VESK_SELFHOST_PORT", 8765);
  std::string db;
  if (!args.at("db")) {
    db = default_db_path();
  } else {
    // Unlike --host, a blank --db is an error; falling back would quietly open a different
    // database from the one intended.
    db = py::strip(*args.at("db"));
    if (db.empty()) throw py::ValueError("--db path must be non-empty");
  }
  ::setenv("VESK_SERVER_DB", db.c_str(), 1);
  http::ServeOptions options;
  options.host = host;
  options.port = static_cast<int>(port);
  // The address is bound once the settings are checked and before the
  // database is opened: a port in use leaves no file behind.
  http::Server server;
  // The factory is wrapped so that binding happens between the checks and the opening of the
  // store. Host and port must be set in the options before this call, as bind reads them. The
  // socket does not listen until serve, whose own bind call then finds it ready and returns.
  SelfhostApp built = create_selfhost_app_from_env(db, [&](const std::string& path) {
    server.bind(options);
    return open_runtime(path);
  });
  options.shutdown_timeout = server::shutdown_timeout_from_env();
  server::serve_waits_from_env(options);
  options.logger = &LOGGER;
  auto state = built.state;
  // On a stop the server calls this before wait_drain, so the shutdown state is triggered before
  // the wait for running requests begins.
  options.on_stop = [state] { state->trigger_shutdown(); };
  options.wait_drain = [state](double timeout) { return state->wait_drain(timeout); };
  // Capturing host by reference works because serve calls this while the present function is still
  // running. The socket is already listening by then, so a client that acts on this line can
  // connect.
  options.on_listening = [&host](int bound) {
    const std::string line = "[vesk-selfhost] serving on http://" + host + ":" + std::to_string(bound) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  // Blocks until a stop. It returns 0 after a drained shutdown; when the drain times out, the
  // process exits with status 1 from inside serve and nothing after this call runs.
  return server.serve(*built.app, options);
}

int main(const std::vector<std::string>& argv, const RuntimeFactory& open_runtime) {
  // Argument parsing, start-up and serving all run inside the wrapper, so an error from any of
  // them is turned into the exit status in one place.
  return cli::run_with_error_line([&] { return run_selfhost(argv, open_runtime); });
}

}  // namespace vesk::selfhost
