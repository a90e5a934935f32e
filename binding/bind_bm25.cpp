// vesk_runtime.bm25: the BM25 index as a host class over the core index, and
// the retrieval tokeniser.
#include "binding/bind_bm25.hpp"

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::bm25 {

namespace b = vesk::bm25;

namespace {

// Presents the core BM25 index to the host as the class BM25Index, together with its tokeniser.
// Arguments are taken as raw handles and pass through text_arg or number_arg, which reject a wrong
// type with a TypeError naming the parameter before the core is touched. Results are copied into
// new lists and dicts, so changing one does not alter the index. The two functions outside the
// unnamed namespace let other bindings unwrap an index and convert scores in the same way.
std::string text_arg(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

double number_arg(const char* name, py::handle obj) {
  // The host's bool is a subclass of int, so it has to be ruled out first: 2 is accepted and
  // becomes 2.0, while True raises instead of counting as 1.
  if (PyBool_Check(obj.ptr()) || !(PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()))) {
    throw vesk::py::TypeError(std::string(name) + " must be a number, not " + py_type_name(obj));
  }
  return py::cast<double>(obj);
}

py::list str_list(const std::vector<std::string>& items) {
  // The list is created at full size with empty slots, so the loop must fill each one before the
  // list is handed out.
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = utf8_to_str(items[i]);
  return out;
}

void bind(py::module_& root) {
  py::module_ mod = submodule(root, "bm25");
  lazy_pattern(mod, "_TOKEN", "[a-z0-9_:-]+");
  mod.def(
      "_tokens", [](py::handle text) { return str_list(b::_tokens(text_arg("text", text))); }, py::arg("text"),
      "The retrieval tokens of a text: runs of a-z, 0-9, _, : and - after lower-casing.");

  py::class_<b::BM25Index>(mod, "BM25Index",
                           "Okapi BM25 over short texts keyed by id. Texts are added one by one; score() ranks "
                           "every added text that shares a token with the query.")
      .def(py::init([](py::handle k1, py::handle bb) {
             return std::make_unique<b::BM25Index>(number_arg("k1", k1), number_arg("b", bb));
           }),
           py::arg("k1") = 1.5, py::arg("b") = 0.75)
      .def_property(
          "k1", [](const b::BM25Index& i) { return i.k1; },
          [](b::BM25Index& i, py::handle v) { i.k1 = number_arg("k1", v); })
      .def_property(
          "b", [](const b::BM25Index& i) { return i.b; }, [](b::BM25Index& i, py::handle v) { i.b = number_arg("b", v); })
      .def(
          "add",
          [](b::BM25Index& i, py::handle doc_id, py::handle text) {
            // Both arguments are checked and converted before add runs, so a wrong type in either
            // leaves the index unchanged.
            i.add(text_arg("doc_id", doc_id), text_arg("text", text));
          },
          py::arg("doc_id"), py::arg("text"), "Adds one document; a text without tokens is not stored.")
      .def(
          "score",
          [](const b::BM25Index& i, py::handle query) {
            // The query is copied into a C++ string while the host lock is held, because scoring
            // runs without the lock and must not touch host objects.
            const std::string q = text_arg("query", query);
            b::ScoreMap scores;
            {
              py::gil_scoped_release release;
              scores = i.score(q);
            }
            // Building the dict needs the host lock, so it happens after the inner block has taken
            // it back.
            return scores_to_python(scores);
          },
          py::arg("query"), "The BM25 score of every document holding a query token, by document id.")
      .def_property_readonly("_doc_ids", [](const b::BM25Index& i) { return str_list(i.doc_ids()); })
      .def_property_readonly("_doc_lens",
                             [](const b::BM25Index& i) {
                               py::list out;
                               for (auto n : i.doc_lens()) out.append(n);
                               return out;
                             })
      .def_property_readonly("_doc_tokens",
                             [](const b::BM25Index& i) {
                               py::list out;
                               // Gives one dict of term counts per document, at the position of
                               // its document number.
                               for (std::size_t d = 0; d < i.size(); ++d) {
                                 py::dict counts;
                                 for (const auto& [t, n] : i.doc_terms(d)) counts[utf8_to_str(t)] = n;
                                 out.append(counts);
                               }
                               return out;
                             })
      .def_property_readonly("_df", [](const b::BM25Index& i) {
        py::dict out;
        for (std::size_t d = 0; d < i.size(); ++d) {
          for (const auto& [t, n] : i.doc_terms(d)) {
            py::str key = utf8_to_str(t);
            // A term is met once for each document that holds it, but its value depends on the
            // term alone, so the first sighting is enough. A term in three documents is looked up
            // once and skipped twice, and keys stand in order of first appearance.
            if (!out.contains(key)) out[key] = i.df(t);
          }
        }
        return out;
      });
}

}  // namespace

// Returns null instead of raising when the object is not a BM25Index, so callers must test the
// result. The pointer is borrowed: the host object still owns the index and has to stay alive
// while the pointer is in use.
const b::BM25Index* index_of(py::handle obj) {
  if (!py::isinstance<b::BM25Index>(obj)) return nullptr;
  return py::cast<const b::BM25Index*>(obj);
}

// Entries are inserted in the order the score map yields them, and a host dict keeps that order.
// No scores give an empty dict, not None.
py::dict scores_to_python(const b::ScoreMap& scores) {
  py::dict out;
  for (const auto& [id, s] : scores.entries()) out[utf8_to_str(id)] = py::float_(s);
  return out;
}

VESK_BINDING("bm25", bind);

}  // namespace vesk::binding::bm25
