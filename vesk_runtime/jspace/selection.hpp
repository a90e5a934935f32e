// Picks the J-Space worker from the environment. J-Space is off unless
// VESK_JSPACE_BACKEND asks for "local" or "remote". This is the one place a
// server (its workspace capabilities route and its streaming chat) gets its
// worker from when none was handed to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vesk_runtime/jspace/local.hpp"
#include "vesk_runtime/jspace/remote.hpp"

namespace vesk::jspace {

inline constexpr const char* kOptInReason = "J-Space is opt-in; set VESK_JSPACE_BACKEND to local or remote";

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// Reads the settings at every call and builds a new worker: the disabled
// worker when off or for an unknown backend (whose reason names it), else
// the local or the remote worker with `local_hooks` or the default remote
// transport. The only error: ValueError for a remote time-out that is not a
// whole number.
std::unique_ptr<JLensWorker> jlens_worker_from_env(const EnvLookup& env = process_env, LocalHooks local_hooks = {});

}  // namespace vesk::jspace
