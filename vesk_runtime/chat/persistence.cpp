// Chat-turn persistence; see persistence.hpp.
#include "vesk_runtime/chat/persistence.hpp"

#include <unordered_set>

#include "vesk_runtime/agent_memory.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::chat {
namespace {

// Raised inside the write when a record of the turn has an id already
// stored: the write is rolled back and the turn written again with ids of
// its own.
class TurnIdsTaken : public py::RecordConflictError {
 public:
  explicit TurnIdsTaken(std::unordered_set<std::string> ids)
      : py::RecordConflictError("a chat turn's record ids are already stored"), ids(std::move(ids)) {}
  std::unordered_set<std::string> ids;
};

// One half of the turn, as compiled, and whether it carries the turn's own ids.
struct Half {
  mirl::IRBatch batch;
  bool own_ids = false;
};

bool holds_any(const mirl::IRBatch& batch, const std::unordered_set<std::string>& ids) {
  for (const mirl::MIRLRecord& r : batch.records)
    if (ids.count(r.id)) return true;
  return false;
}

}  // namespace

py::Value persist_chat_turn(runtime::VeskRuntime& runtime, const ChatTurn& turn) {
  const std::string turn_id = py::uuid4_hex();
  const std::string user_ref = "chat://" + turn_id + "/user";
  const std::string assistant_ref = "chat://" + turn_id + "/assistant";
  // The same words said in two namespaces or scopes, or written there by
  // another road, get rows of their own in each.
  Half user{runtime.compile_nl_scoped("User: " + turn.message, user_ref, turn.ns, turn.scope, std::string("user"))};
  Half assistant{
      runtime.compile_nl_scoped("Assistant: " + turn.reply, assistant_ref, turn.ns, turn.scope, turn.assistant_agent)};
  for (mirl::MIRLRecord& r : assistant.batch.records) {
    if (!r.attrs.is_object()) r.attrs = py::Value::object();
    if (!r.ext.is_object()) r.ext = py::Value::object();
    r.attrs["source_type"] = "model_output";
    r.attrs["model_output"] = true;
    r.ext["producer_model"] = turn.assistant_agent;
    if (!turn.assistant_provider.empty()) r.ext["producer_provider"] = turn.assistant_provider;
  }
  // The compiler's ids hash the text alone, so a message or reply said in an
  // earlier turn (or written by another road) has ids already stored, and
  // writing it again would take those rows, source reference and all, from
  // their turn. A half whose ids are taken gets ids of this turn instead;
  // its entities keep theirs, since the store merges an entity into the one
  // of the same label wherever it was named. The check runs inside the
  // write, so another writer cannot take an id between the check and the
  // write.
  mirl::PersistReport report;
  for (;;) {
    mirl::IRBatch batch;
    batch.records = user.batch.records;
    batch.records.insert(batch.records.end(), assistant.batch.records.begin(), assistant.batch.records.end());
    try {
      report = runtime.persist_ir(batch, [](const mirl::IRBatch& stored, auto&) {
        std::unordered_set<std::string> taken;
        for (const mirl::MIRLRecord& r : stored.records)
          if (r.kind != mirl::RecordKind::ENT) taken.insert(r.id);
        if (!taken.empty()) throw TurnIdsTaken(std::move(taken));
      });
      break;
    } catch (const TurnIdsTaken& e) {
      bool renamed = false;
      for (Half* half : {&user, &assistant}) {
        if (half->own_ids || !holds_any(half->batch, e.ids)) continue;
        half->batch = agent_memory::namespace_ingest_batch(half->batch, "turn:" + turn_id, true);
        half->own_ids = renamed = true;
      }
      if (!renamed) throw;  // ids of this turn's own are taken: nothing more to try
    }
  }
  py::Value out = py::Value::object();
  out["stored_ids"] = report.stored_ids;
  out["store_path"] = report.store_path;
  py::Value refs = py::Value::object();
  refs["user"] = user_ref;
  refs["assistant"] = assistant_ref;
  out["turn_source_refs"] = std::move(refs);
  return out;
}

}  // namespace vesk::chat
