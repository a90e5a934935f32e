// SHA-256 and constant-time comparison on OpenSSL libcrypto; random ids from the kernel.
#include "vesk_runtime/py/crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::py {
namespace {

constexpr std::size_t kFileChunk = 1 << 20;

EVP_MD_CTX* new_sha256_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw RuntimeError("SHA-256 is not available from libcrypto");
  }
  return ctx;
}

// Finishes a copy of `ctx`, so the running hash can go on.
std::string finish_copy(const EVP_MD_CTX* ctx) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!copy) throw std::bad_alloc();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1 || EVP_DigestFinal_ex(copy.get(), out, &len) != 1)
    throw RuntimeError("SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Straight from the kernel (getrandom(2), the source os.urandom reads): no
// library lock is taken, so a child forked while another thread drew bytes
// draws its own at once, and no pool is shared with the parent.
void fill_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno);
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// libcrypto's one-time set-up and its digest lookup, done at import rather
// than by the first thread that hashes (see fork_guard.hpp).
[[maybe_unused]] const bool kDigestMadeAtImport = vesk::fork::make_at_import(+[] { (void)sha256_hex(""); });

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(new_sha256_ctx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    throw RuntimeError("SHA-256 update failed");
}

std::string Sha256::digest() { return finish_copy(static_cast<const EVP_MD_CTX*>(ctx_)); }

std::string Sha256::hexdigest() { return hex_encode(digest()); }

std::string sha256_digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_digest(data)); }

std::string sha256_file_hex(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 h;
  std::vector<char> buf(kFileChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.hexdigest();
}

std::string token_bytes(std::size_t nbytes) {
  std::string out(nbytes, '\0');
  fill_random(reinterpret_cast<unsigned char*>(out.data()), nbytes);
  return out;
}

std::string token_hex(std::size_t nbytes) { return hex_encode(token_bytes(nbytes)); }

std::string uuid4_hex() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string uuid4_str() {
  const std::string h = uuid4_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool compare_digest(std::string_view a, std::string_view b) noexcept {
  // The work depends only on the length of `b`: on a length mismatch `b` is
  // compared with itself and the answer is still false.
  if (a.size() == b.size()) return CRYPTO_memcmp(a.data(), b.data(), b.size()) == 0;
  volatile int sink = CRYPTO_memcmp(b.data(), b.data(), b.size());
  (void)sink;
  return false;
}

}  // namespace vesk::py
