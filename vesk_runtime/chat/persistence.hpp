// A finished chat turn stored as records: the user's message and the
// assistant's answer compiled under "chat://<turn>/user" and
// "chat://<turn>/assistant", every assistant record marked as model output
// with its producing model and provider, both halves written with one
// persist call. The marks keep a stored answer from counting as independent
// evidence, so it never becomes assertable memory by itself. Every call
// stores a turn of its own: a half whose compiled ids are already stored
// (the same words said in an earlier turn) is written under ids that carry
// the turn id, so no turn takes another's records.
#pragma once

#include <string>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/runtime.hpp"

namespace vesk::chat {

struct ChatTurn {
  std::string message;
  std::string reply;
  std::string assistant_agent;
  std::string assistant_provider;  // empty: no "producer_provider" mark
  std::string ns = "local.chat";
  std::string scope = "thread";
};

// {"stored_ids", "store_path", "turn_source_refs": {"user", "assistant"}}.
// Errors of the compiler and of the persist call pass on unchanged; an
// invalid batch writes nothing.
py::Value persist_chat_turn(runtime::VeskRuntime& runtime, const ChatTurn& turn);

}  // namespace vesk::chat
