// The J-Space worker that asks an authenticated remote worker service for
// the concepts of an answer, and accepts them only when the service echoes
// the pinned model and lens identities.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vesk_runtime/jspace/results.hpp"
#include "vesk_runtime/jspace/transport.hpp"

namespace vesk::jspace {

// endpoint, token, request document, time-out in seconds -> response object.
using Transport = std::function<Value(const std::string&, const std::string&, const Value&, int)>;

struct RemoteSettings {
  std::string endpoint;
  std::string token;
  std::string model;
  std::string revision = "main";
  std::optional<std::string> model_artifact_hash;
  std::optional<std::string> lens_artifact_hash;
  double timeout = 120;
  std::set<std::string> allowed_hosts;
  std::set<std::string> pinned_ips;
};

// Thread safety: capability() and analyze() may run on many threads at once;
// the host sets and the identity flag are guarded. The token appears only in
// the authorization header of the request, never in a capability, result or
// error message.
class RemoteJLensWorker : public JLensWorker {
 public:
  // An empty `transport` means the default one: remote_transport with the
  // worker's host sets as they are at the moment of the call. `resolve` is
  // the name resolver of the endpoint checks (the system's by default).
  explicit RemoteJLensWorker(RemoteSettings settings, Transport transport = {}, Resolver resolve = system_resolve);
  RemoteJLensWorker(const RemoteJLensWorker&) = delete;
  RemoteJLensWorker& operator=(const RemoteJLensWorker&) = delete;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& token() const noexcept { return token_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& revision() const noexcept { return revision_; }
  const std::string& model_artifact_hash() const noexcept { return model_artifact_hash_; }
  const std::string& lens_artifact_hash() const noexcept { return lens_artifact_hash_; }
  int timeout() const noexcept { return timeout_; }
  std::set<std::string> allowed_hosts() const;
  std::set<std::string> pinned_ips() const;
  void set_allowed_hosts(std::set<std::string> hosts);
  void set_pinned_ips(std::set<std::string> pins);
  bool identity_verified() const noexcept { return identity_verified_.load(); }

  Value capability() override;
  // Sends the request document and checks the response: model and revision
  // exactly, then the two digests in constant time. A mismatch throws
  // ValueError and marks the worker not verified; a response whose
  // identities and concepts are both accepted marks it verified.
  JLensResult analyze(const Value& messages, const std::string& answer) override;

 private:
  std::string endpoint_, token_, model_, revision_, model_artifact_hash_, lens_artifact_hash_;
  int timeout_;
  mutable std::mutex hosts_lock_;
  std::set<std::string> allowed_hosts_, pinned_ips_;
  std::atomic<bool> identity_verified_{false};
  Transport transport_;
  Resolver resolve_;
};

}  // namespace vesk::jspace
