// Writing, validating and reading the derived-facts store manifest.
#include "vesk_runtime/derived_facts/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "vesk_runtime/derived_facts/policies.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::derived_facts {
namespace {

// lstat does not follow links, so a manifest that is a dangling link counts as present. The store
// is then validated and not taken for a fresh one.
bool file_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The manifest parsed as JSON; OS errors and invalid JSON become the
// invalid-manifest error, while bytes that are not UTF-8 raise the decoding
// error itself.
py::Value read_manifest(const std::string& path) {
  std::string bytes;
  try {
    bytes = py::read_file_bytes(path);
  } catch (const py::OSError&) {
    throw InvalidManifestError(path, std::current_exception());
  }
  (void)py::utf8::decode_strict(bytes);
  try {
    return py::json_loads(bytes);
  } catch (const py::ValueError&) {
    throw InvalidManifestError(path, std::current_exception());
  }
}

// The extraction cache's name ends in ".sqlite3", so a cache left behind by a run that never
// published its manifest does not make the store look used.
bool is_database_name(const std::string& name) {
  return py::endswith(name, ".db") || py::endswith(name, ".db-wal") || py::endswith(name, ".db-shm");
}

// Non-empty regular files (links counted by their targets) directly in `root`
// whose names end in ".db", ".db-wal" or ".db-shm", sorted by name.
std::vector<std::string> warm_databases(const std::string& root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) py::raise_os_error(errno, root);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_database_name(name)) continue;
    struct stat st{};
    // An entry that cannot be examined, such as a dangling link or a file removed since it was
    // listed, is skipped and not reported.
    if (::stat(py::path_join(root, name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size > 0) names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the database named in the caller's error the same
  // on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `text` to a new owner-only temporary file in `root` and links it to
// `path`; false when `path` already exists. The temporary file is removed
// either way.
bool create_exclusively(const std::string& root, const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory because a hard link cannot cross file systems.
  // The random part keeps concurrent writers apart.
  const std::string tmp = py::path_join(root, ".vesk-derived-facts." + py::token_hex(8) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) py::raise_os_error(errno, tmp);
  std::size_t written = 0;
  // write may take fewer bytes than offered: if 200 of 300 are accepted, the next call starts at
  // offset 200 with the remaining 100. An interrupted call is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      py::raise_os_error(err, tmp);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    py::raise_os_error(err, tmp);
  }
  // link fails when the target name exists, where rename would replace it. The name also appears
  // only once the text is complete, so another process cannot read a half-written manifest.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // errno is saved before unlink, which may overwrite it.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  py::raise_os_error(err, path);
}

// The place of the first NaN in `value` as a chain of subscripts
// ("['extractor']['a']", "[0]"), or nullopt when it holds none.
std::optional<std::string> first_nan(const py::Value& value) {
  // An empty string means that the value itself is NaN, while nullopt means none was found. Each
  // level puts its own subscript in front on the way out: for {"extractor": {"a": NaN}} the result
  // grows from "" to "['a']" to "['extractor']['a']".
  if (value.is_number_float()) {
    return std::isnan(value.get<double>()) ? std::optional<std::string>("") : std::nullopt;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto inner = first_nan(value[i])) return "[" + std::to_string(i) + "]" + *inner;
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (auto inner = first_nan(item)) return "[" + py::repr_str(key) + "]" + *inner;
    }
  }
  return std::nullopt;
}

}  // namespace

void refuse_nan_config(const py::Value& payload) {
  if (auto where = first_nan(payload)) {
    throw py::ValueError("derived-facts configuration holds NaN at " + *where +
                         ": NaN never equals itself, so the store manifest could never be matched again");
  }
}

std::string manifest_text(const py::Value& manifest) { return py::indent2_json(manifest, true, true) + "\n"; }

bool write_or_validate_manifest(const std::string& root, const py::Value& payload, const std::string& fingerprint,
                                const std::function<void()>& before_publish) {
  refuse_nan_config(payload);
  py::make_private_directories(root);
  const std::string path = py::path_join(root, kManifestName);
  const py::Value expected = {{"schema", kConfigSchema}, {"fingerprint", fingerprint}, {"config", payload}};
  const auto validate = [&] {
    // The whole manifest is compared, so a changed schema or fingerprint refuses the store just as
    // a changed configuration does.
    if (!py::py_equal(read_manifest(path), expected)) {
      throw py::RuntimeError("derived-facts configuration does not match the existing shadow store manifest at " +
                             path);
    }
    return true;
  };
  // This must precede the database check: a store being resumed normally holds databases, and only
  // its manifest shows that they belong to this configuration.
  if (file_exists(path)) return validate();
  const std::vector<std::string> warm = warm_databases(root);
  if (!warm.empty()) {
    throw py::RuntimeError("grounded-clm/1 requires a fresh shadow store; found existing database " +
                           py::path_join(root, warm.front()));
  }
  if (before_publish) before_publish();
  if (create_exclusively(root, path, manifest_text(expected))) return false;
  // Another process published its manifest after the check above, so this call must agree with
  // that one or fail.
  return validate();
}

void refuse_enriched_store_on_off_path(const std::string& root) {
  const std::string path = py::path_join(root, kManifestName);
  // No manifest means that no policy was pinned here, and the off baseline may go ahead. Nothing
  // is created or written on this path.
  if (!file_exists(path)) return;
  const py::Value manifest = read_manifest(path);
  // This always throws, and the checks below rely on it: config is dereferenced only because a
  // missing member has already left the function.
  const auto misshapen = [&path](auto cause) {
    throw InvalidManifestError(path, std::make_exception_ptr(std::move(cause)));
  };
  if (!manifest.is_object()) misshapen(py::TypeError("the manifest is not a JSON object"));
  const auto config = manifest.find("config");
  if (config == manifest.end()) misshapen(py::KeyError("config"));
  if (!config->is_object()) misshapen(py::TypeError("the manifest's \"config\" is not a JSON object"));
  if (!config->contains("policy")) misshapen(py::KeyError("policy"));
  const py::Value& policy = (*config)["policy"];
  // A policy that is not a string, null for instance, counts as enriched and is refused with the
  // error below, not as an invalid manifest.
  if (!(policy.is_string() && policy.get<std::string>() == kDerivedFactsOff)) {
    throw py::RuntimeError("the derived-facts off baseline cannot reuse an enriched shadow store: " + path);
  }
}

}  // namespace vesk::derived_facts
