// The script transpiler.
#include "vesk_runtime/transpile.hpp"

#include <algorithm>

#include "vesk_runtime/py/text.hpp"

namespace vesk::transpile {

// The separator goes before each item but the first, so an empty list gives "[]" and one item
// gives no trailing comma.
std::string python_list_literal(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += vesk::py::repr_str(items[i]);
  }
  out += "]";
  return out;
}

Artifact transpile_python_ids(std::vector<std::string> ids) {
  // Code-point order equals UTF-8 byte order; std::string compares bytes as unsigned char.
  std::stable_sort(ids.begin(), ids.end());
  std::string body;
  body += "from vesk import VeskRuntime\n";
  body += "\n";
  body += "runtime = VeskRuntime()\n";
  // Spelled out after the sort and before the ids are moved into the metadata below: ids b, a, b
  // give ['a', 'b', 'b'] here and in the same order there.
  body += "record_ids = " + python_list_literal(ids) + "\n";
  body += "pack = runtime.pack_ir(record_ids=record_ids, lens=\"workflow\", mode=\"context\")\n";
  // The last line has no newline, so the body ends at the closing parenthesis.
  body += "print(pack.to_dict())";
  Artifact artifact;
  artifact.target = "python";
  artifact.body = std::move(body);
  vesk::py::Value id_list = vesk::py::Value::array();
  // Moves each text out, so ids must not be read after this loop.
  for (std::string& id : ids) id_list.push_back(std::move(id));
  artifact.metadata = vesk::py::Value::object();
  artifact.metadata["record_ids"] = std::move(id_list);
  return artifact;
}

Artifact transpile_python(const std::vector<MIRLRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const MIRLRecord& record : records) ids.push_back(record.id);
  return transpile_python_ids(std::move(ids));
}

}  // namespace vesk::transpile
