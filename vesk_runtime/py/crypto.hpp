// Hashes and constant-time comparison (OpenSSL libcrypto), random ids (getrandom).
#pragma once

#include <string>
#include <string_view>

namespace vesk::py {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// The raw 32-byte digest.
std::string sha256_digest(std::string_view data);
// SHA-256 of a file read in 1 MiB chunks. Raises the OSError subclass for the failure.
std::string sha256_file_hex(const std::string& path);
// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far, as hex or raw bytes. Like the
  // host's hash objects, these may be called any number of times and more
  // data may follow. Not safe to share across threads without a lock.
  std::string hexdigest();
  std::string digest();
 private:
  void* ctx_;
};

// uuid.uuid4().hex: 32 lower-case hex digits from the OS random source.
std::string uuid4_hex();
// str(uuid.uuid4()): the 36-character dashed form.
std::string uuid4_str();
// secrets.token_hex(n) / token_bytes(n).
std::string token_hex(std::size_t nbytes);
std::string token_bytes(std::size_t nbytes);
// hmac.compare_digest for two byte strings: time depends only on the lengths.
bool compare_digest(std::string_view a, std::string_view b) noexcept;
// Lower-case hex of arbitrary bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace vesk::py
