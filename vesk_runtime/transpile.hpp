// The script transpiler: turns a set of records into a short Python script
// that packs exactly those records, by id, through the runtime facade in the
// context mode and prints the pack. Record content is not translated; only
// the ids are read. Keeps no state; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::transpile {

using vesk::mirl::Artifact;
using vesk::mirl::MIRLRecord;

// An Artifact with target "python", the six-line script as body, and metadata
// {"record_ids": [...]}: the records' ids in id order (stable, by code point,
// duplicates kept), the same list the script spells out. Does not raise.
Artifact transpile_python(const std::vector<MIRLRecord>& records);

// The same from the records' ids alone, in input order (the binding reads
// only each record's id).
Artifact transpile_python_ids(std::vector<std::string> ids);

// The Python list literal of a list of texts, as repr() writes it:
// ['a', "it's", 'x\n'].
std::string python_list_literal(const std::vector<std::string>& items);

}  // namespace vesk::transpile
