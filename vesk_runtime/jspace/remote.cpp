// The remote J-Space worker: capability report, request document and the
// identity checks of the response.
#include "vesk_runtime/jspace/remote.hpp"

#include "vesk_runtime/py/text.hpp"

namespace vesk::jspace {

// Asks a remote service for the concepts of an answer and accepts them if the response repeats the
// configured model, revision and both digests. analyze() starts with capability(), which turns
// incomplete settings or a refused endpoint into a reason, then sends the request through
// transport_ and compares the identities before it looks at the concepts. The default transport
// copies the host sets afresh and validates the endpoint again, so a change made between the two
// steps counts. identity_verified_ carries the outcome of analyze() to later capability() reports,
// and hosts_lock_ guards the two host sets.
RemoteJLensWorker::RemoteJLensWorker(RemoteSettings s, Transport transport, Resolver resolve)
    : endpoint_(std::move(s.endpoint)), token_(std::move(s.token)), model_(std::move(s.model)),
      revision_(std::move(s.revision)), model_artifact_hash_(s.model_artifact_hash.value_or("")),
      lens_artifact_hash_(s.lens_artifact_hash.value_or("")), timeout_(clamp_timeout(s.timeout)),
      allowed_hosts_(std::move(s.allowed_hosts)), pinned_ips_(std::move(s.pinned_ips)),
      transport_(std::move(transport)), resolve_(std::move(resolve)) {
  if (!transport_) {
    // The lambda holds a pointer to this worker, which stays right because the class can be
    // neither copied nor moved.
    transport_ = [this](const std::string& endpoint, const std::string& token, const Value& body, int timeout) {
      return remote_transport(endpoint, token, body, timeout, allowed_hosts(), pinned_ips(), kMaxResponseBytes,
                              resolve_);
    };
  }
}

// Returns a copy made under the lock, so that the slow name lookup of the validation runs without
// holding it.
std::set<std::string> RemoteJLensWorker::allowed_hosts() const {
  std::lock_guard<std::mutex> g(hosts_lock_);
  return allowed_hosts_;
}
std::set<std::string> RemoteJLensWorker::pinned_ips() const {
  std::lock_guard<std::mutex> g(hosts_lock_);
  return pinned_ips_;
}
// Replaces the whole set. A call that has already taken its copy goes on with the old one.
void RemoteJLensWorker::set_allowed_hosts(std::set<std::string> hosts) {
  std::lock_guard<std::mutex> g(hosts_lock_);
  allowed_hosts_ = std::move(hosts);
}
void RemoteJLensWorker::set_pinned_ips(std::set<std::string> pins) {
  std::lock_guard<std::mutex> g(hosts_lock_);
  pinned_ips_ = std::move(pins);
}

// Reports a ValueError of the endpoint check as the reason instead of throwing it; other
// exceptions pass through. With complete settings each call resolves the host name, so it can
// block.
Value RemoteJLensWorker::capability() {
  std::string reason;
  // An empty reason means available. The settings are tested first, so an incomplete configuration
  // causes no name lookup.
  if (endpoint_.empty() || token_.empty() || model_.empty() || revision_.empty()) {
    reason = "endpoint, token, model, and revision are required";
  } else if (!valid_sha256(model_artifact_hash_) || !valid_sha256(lens_artifact_hash_)) {
    reason = "expected model and lens SHA-256 identities are required";
  } else {
    try {
      // The validated addresses are dropped here, because the default transport validates again
      // and pins the connection to the addresses it finds then.
      validate_remote_endpoint(endpoint_, allowed_hosts(), pinned_ips(), resolve_);
    } catch (const vesk::py::ValueError& e) {
      reason = e.what();
    }
  }
  const bool available = reason.empty();
  // Read once, so that the mode and the two flags below agree even when another thread finishes an
  // analysis meanwhile.
  const bool verified = identity_verified_.load();
  auto text_or_null = [](const std::string& s) { return s.empty() ? Value(nullptr) : Value(s); };
  Value out = Value::object();
  out["available"] = available;
  out["backend"] = "remote_authenticated_worker";
  // Complete settings give "jacobian_lens_pending_identity" until a response has been accepted. An
  // unavailable worker reports "structured_workspace_only" even if it was verified before, while
  // identity_verified still shows the stored flag.
  out["mode"] = !available ? "structured_workspace_only" : verified ? "jacobian_lens" : "jacobian_lens_pending_identity";
  out["reason"] = available ? Value(nullptr) : Value(reason);
  out["model"] = text_or_null(model_);
  out["revision"] = revision_;
  out["model_ref_hash"] = model_.empty() ? Value(nullptr) : Value(ref_hash(model_, revision_));
  out["model_artifact_hash"] = text_or_null(model_artifact_hash_);
  out["lens_artifact_hash"] = text_or_null(lens_artifact_hash_);
  out["genuine_jacobian_lens"] = available && verified;
  out["identity_verified"] = verified;
  // Says that a token is configured; nothing is sent to try it.
  out["authenticated"] = !token_.empty();
  return out;
}

JLensResult RemoteJLensWorker::analyze(const Value& messages, const std::string& answer) {
  const Value cap = capability();
  // The reason is text whenever available is false, so reading it as a string cannot meet the null
  // of the available case.
  if (!cap["available"].get<bool>()) throw vesk::py::JLensUnavailable(cap["reason"].get<std::string>());
  Value request = Value::object();
  request["schema"] = "vesk-jlens-request/v1";
  request["model"] = model_;
  request["revision"] = revision_;
  request["messages"] = messages;
  request["answer"] = answer;
  request["return_raw_activations"] = false;
  // An exception from the transport leaves identity_verified_ as it was, since no response spoke
  // for or against the identity.
  const Value response = transport_(endpoint_, token_, request, timeout_);

  auto field = [&](const char* key) -> const Value* {
    auto it = response.find(key);
    return it == response.end() ? nullptr : &*it;
  };
  // A missing field becomes empty text, which cannot match: capability() has already required a
  // non-empty model and revision and two digests of 64 digits.
  const std::string remote_model = identity_text(field("model"));
  const std::string remote_revision = identity_text(field("revision"));
  // Both sides of the digest comparison are lower-cased, so "AB" in the response matches "ab" in
  // the settings.
  const std::string remote_model_hash = vesk::py::lower(identity_text(field("model_artifact_hash")));
  const std::string remote_lens_hash = vesk::py::lower(identity_text(field("lens_artifact_hash")));
  // A response that names another model or lens is evidence against the
  // identity: the worker stops reporting itself verified until a later
  // response matches again.
  if (remote_model != model_ || remote_revision != revision_) {
    identity_verified_.store(false);
    throw vesk::py::ValueError("remote J-lens response model or revision identity mismatch");
  }
  // A digest that is not even ASCII cannot match either: the comparison's
  // TypeError still counts as a mismatch for the flag.
  auto same_digest = [this](const std::string& remote, const std::string& configured) {
    try {
      return compare_ascii_digest(remote, vesk::py::lower(configured));
    } catch (...) {
      identity_verified_.store(false);
      throw;
    }
  };
  if (!same_digest(remote_model_hash, model_artifact_hash_)) {
    identity_verified_.store(false);
    throw vesk::py::ValueError("remote J-lens response model artifact identity mismatch");
  }
  if (!same_digest(remote_lens_hash, lens_artifact_hash_)) {
    identity_verified_.store(false);
    throw vesk::py::ValueError("remote J-lens response lens artifact identity mismatch");
  }
  const Value* concepts = field("concepts");
  // A missing list is passed on as null, which normalize_concepts() rejects with a ValueError.
  // This has to run before the flag is set, and its failure leaves the flag at its earlier value.
  std::vector<Value> records = normalize_concepts(concepts ? *concepts : Value(nullptr));
  // Verified only once the whole response was accepted.
  identity_verified_.store(true);
  // The result carries the lower-cased digests of the response, so their case can differ from the
  // configured ones that capability() reports.
  return JLensResult("remote_authenticated_worker", remote_model, remote_revision, remote_model_hash, remote_lens_hash,
                     std::move(records), true);
}

}  // namespace vesk::jspace
