// Chat-turn persistence; see persistence.hpp.
#include "vesk_runtime/chat/persistence.hpp"

#include "vesk_runtime/py/crypto.hpp"

namespace vesk::chat {

py::Value persist_chat_turn(runtime::VeskRuntime& runtime, const ChatTurn& turn) {
  const std::string turn_id = py::uuid4_hex();
  const std::string user_ref = "chat://" + turn_id + "/user";
  const std::string assistant_ref = "chat://" + turn_id + "/assistant";
  // The same words said in two namespaces or scopes, or written there by
  // another road, get rows of their own in each.
  mirl::IRBatch user =
      runtime.compile_nl_scoped("User: " + turn.message, user_ref, turn.ns, turn.scope, std::string("user"));
  mirl::IRBatch assistant =
      runtime.compile_nl_scoped("Assistant: " + turn.reply, assistant_ref, turn.ns, turn.scope, turn.assistant_agent);
  for (mirl::MIRLRecord& r : assistant.records) {
    if (!r.attrs.is_object()) r.attrs = py::Value::object();
    if (!r.ext.is_object()) r.ext = py::Value::object();
    r.attrs["source_type"] = "model_output";
    r.attrs["model_output"] = true;
    r.ext["producer_model"] = turn.assistant_agent;
    if (!turn.assistant_provider.empty()) r.ext["producer_provider"] = turn.assistant_provider;
  }
  mirl::IRBatch batch;
  batch.records = std::move(user.records);
  for (mirl::MIRLRecord& r : assistant.records) batch.records.push_back(std::move(r));
  const mirl::PersistReport report = runtime.persist_ir(batch);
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
