// The free space on the file system that holds a store: a plain statvfs
// reading that the front ends' guards and the runtime facade both use, kept
// below both so that neither includes the other for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::server {

// The bytes an unprivileged writer may still write on the file system that
// holds the store at `store_path` (statvfs of its directory); nullopt for an
// in-memory store or when the file system does not say. Never throws; safe
// from any thread.
std::optional<std::uint64_t> free_bytes_beside(const std::string& store_path) noexcept;

}  // namespace vesk::server
