// vesk_runtime.event_count_context: the count projection for counting
// questions, its records (frozen dataclasses), its building and rendering,
// and the steps of both count policies.
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/answer_context/count_records.hpp"
#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/conversation.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::answer_context {

namespace {

namespace ec = vesk::event_count_context;
using ec::TermSet;

// Publishes the counting-question projection to Python: its records as frozen dataclasses, its
// word tables and patterns as module attributes, and both the whole build and its single steps as
// functions. A call converts Python records to core structs through the record tables, runs one
// core function and converts the result back. The tables are function-local statics that lean on
// each other: a projection converts its rows through the ranked table, which converts its evidence
// through the evidence table. Under the second policy, the intent a step returns is an argument of
// the later row steps.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// None gives an empty set, which is what lets optional term arguments default to None. Repeats
// collapse and order is lost. A bare str is iterable too and would be split into characters, so
// callers pass a collection of words.
TermSet set_from(py::handle v) {
  TermSet out;
  if (v.is_none()) return out;
  for (py::handle item : v) out.insert(str_to_utf8(item));
  return out;
}
py::tuple to_tuple(const std::vector<std::string>& items) {
  py::tuple t(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) t[i] = utf8_to_str(items[i]);
  return t;
}
// Keeps order and repeats, unlike set_from, and has no case for None: iterating over it raises
// TypeError.
std::vector<std::string> strings_from(py::handle v) {
  std::vector<std::string> out;
  for (py::handle item : v) out.push_back(str_to_utf8(item));
  return out;
}

// Describes a term-set field for any record type: reading accepts what set_from accepts, None
// included, and writing always gives a frozenset, so the value inside a frozen record cannot be
// changed in place.
template <class T>
typename DataclassTable<T>::Field set_field(const char* name, TermSet T::*member) {
  // The reader captures the name as a bare pointer, so it must outlive the table. String literals,
  // as used below, do.
  return {DataclassField{name, "frozenset"},
          [name, member](T& out, py::handle obj) { out.*member = set_from(obj.attr(name)); },
          [member](const T& in) -> py::object { return frozenset_of_texts(in.*member); }};
}

DataclassTable<ec::CountEvidence>& evidence_table() {
  using E = ec::CountEvidence;
  // The defaults are Python objects created with the table, so its first use must come while the
  // interpreter is running. A row made from an id and a text alone gets score 0.0, an empty time
  // and rank 0.
  static auto* table = new DataclassTable<E>(
      "CountEvidence", "One candidate evidence row of a counting question.",
      {field("record_id", "str", &E::record_id), field("text", "str", &E::text),
       field("score", "float", &E::score, DataclassField::kDefault, py::float_(0.0)),
       field("created_at", "str", &E::created_at, DataclassField::kDefault, py::str("")),
       field("original_rank", "int", &E::original_rank, DataclassField::kDefault, py::int_(0))});
  return *table;
}

DataclassTable<ec::RankedCountEvidence>& ranked_table() {
  using R = ec::RankedCountEvidence;
  // Passing evidence_table() here builds that table first if needed. The defaulted fields come
  // last, as Python dataclasses require, and a row nobody has judged reads as not eligible, with
  // the reason "unclassified".
  static auto* table = new DataclassTable<R>(
      "RankedCountEvidence", "One classified and scored row of a count projection.",
      {nested_field("evidence", "CountEvidence", &R::evidence, evidence_table()), field("state", "str", &R::state),
       field("speaker", "str", &R::speaker), field("timestamp", "str", &R::timestamp),
       field("overlap", "int", &R::overlap), field("group_id", "str", &R::group_id),
       field("rank_score", "float", &R::rank_score),
       field("eligible", "bool", &R::eligible, DataclassField::kDefault, py::bool_(false)),
       field("eligibility_reason", "str", &R::eligibility_reason, DataclassField::kDefault, py::str("unclassified")),
       field("ordinal", "int", &R::ordinal, DataclassField::kDefault, py::int_(0))});
  return *table;
}

py::tuple rows_to_tuple(const std::vector<ec::RankedCountEvidence>& rows) {
  py::tuple t(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) t[i] = ranked_table().to(rows[i]);
  return t;
}

DataclassTable<ec::CountContextProjection>& projection_table() {
  using P = ec::CountContextProjection;
  // The rows pass through ranked_table in both directions, so the evidence nested in each one is
  // converted as well. They come out as a tuple in the core's order.
  static auto* table = new DataclassTable<P>(
      "CountContextProjection", "The ranked rows of a counting question; render() gives its VESK-COUNT text.",
      {field("policy", "str", &P::policy), field("question", "str", &P::question),
       {DataclassField{"ranked", "tuple"},
        [](P& out, py::handle obj) { out.ranked = ranked_table().from_list(obj.attr("ranked")); },
        [](const P& in) -> py::object { return rows_to_tuple(in.ranked); }}});
  return *table;
}

DataclassTable<ec::_CountIntent>& intent_table() {
  using I = ec::_CountIntent;
  // Among the collections here, object_phrase alone keeps word order and repeats, so it travels as
  // a tuple through strings_from. The term fields are sets and lose both.
  static auto* table = new DataclassTable<I>(
      "_CountIntent", "What a counting question asks for under the second count policy.",
      {field("mode", "str", &I::mode), field("count_unit", "str", &I::count_unit),
       set_field("subject_speakers", &I::subject_speakers), set_field("action_terms", &I::action_terms),
       set_field("action_aliases", &I::action_aliases), set_field("object_terms", &I::object_terms),
       {DataclassField{"object_phrase", "tuple"},
        [](I& out, py::handle obj) { out.object_phrase = strings_from(obj.attr("object_phrase")); },
        [](const I& in) -> py::object { return to_tuple(in.object_phrase); }}});
  return *table;
}

DataclassTable<ec::_RowFeatures>& features_table() {
  using F = ec::_RowFeatures;
  // These features are produced by _v2_row_features and taken back by _same_v2_event, so every
  // field must survive the trip in both directions.
  static auto* table = new DataclassTable<F>(
      "_RowFeatures", "The judgement of one row under the second count policy.",
      {field("eligible", "bool", &F::eligible), field("reason", "str", &F::reason),
       field("ordinal", "int", &F::ordinal), field("support", "bool", &F::support),
       set_field("anchor_terms", &F::anchor_terms)});
  return *table;
}

std::vector<ec::_RowFeatures> features_from(py::handle seq) { return features_table().from_list(seq); }

// The unit's expressions as the host's own compiled patterns, same flags.
void publish_patterns(py::module_& mod) {
  // Each compiled when first looked up.
  // (The unit's own expression is made then too, not at import.)
  for (const auto& named : ec::tables::published_patterns()) {
    // The lambda keeps its own copy of the maker, because it runs after the loop variable is gone.
    // Calling make() inside it, not in the capture, is what delays building the expression.
    lazy_attr(mod, std::string(named.name).c_str(), [make = named.regex]() { return compile_pattern(make()); });
  }
}

// The unit's word tables: sets as frozensets, maps as read-only mappings.
void publish_tables(py::module_& mod) {
  // types.MappingProxyType, made through the C API without importing `types`.
  auto proxy = [](const py::dict& d) {
    // Returns a new reference, or null with a Python error already set. The null case is turned
    // into a C++ exception, and the steal below takes over the reference without adding another,
    // which would leak the proxy.
    PyObject* view = PyDictProxy_New(d.ptr());
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
  };
  mod.attr("_STOPWORDS") = frozenset_of_texts(ec::tables::stopwords());
  mod.attr("_V2_GENERIC_TERMS") = frozenset_of_texts(ec::tables::generic_terms());
  // The proxies are views of these dicts, not copies. When the function returns, the local handles
  // go away and each proxy is left holding its dict, so module users have no writable handle to
  // it.
  py::dict stems, priority, aliases, ordinals;
  for (const auto& [word, stem] : ec::tables::irregular_stems()) stems[text(word)] = text(stem);
  for (const auto& [state, value] : ec::tables::state_priority()) priority[text(state)] = value;
  // A proxy guards only its own mapping, not the values inside. The alias sets are therefore
  // frozensets, so an entry cannot be altered through a lookup either.
  for (const auto& [key, set] : ec::tables::action_aliases_table()) aliases[utf8_to_str(key)] = frozenset_of_texts(set);
  for (const auto& [word, value] : ec::tables::ordinal_words()) ordinals[text(word)] = value;
  mod.attr("_IRREGULAR_STEMS") = proxy(stems);
  mod.attr("_STATE_PRIORITY") = proxy(priority);
  mod.attr("_ACTION_ALIASES") = proxy(aliases);
  mod.attr("_ORDINAL_WORDS") = proxy(ordinals);
}

void bind_event_count_context(py::module_& root) {
  py::module_ mod = submodule(root, "event_count_context");
  mod.attr("EVENT_COUNT_POLICY_OFF") = text(ec::EVENT_COUNT_POLICY_OFF);
  mod.attr("EVENT_COUNT_DISTINCT_V1") = text(ec::EVENT_COUNT_DISTINCT_V1);
  mod.attr("EVENT_COUNT_DISTINCT_V2") = text(ec::EVENT_COUNT_DISTINCT_V2);
  // Collected in a mutable set first, then frozen. The policy check in
  // build_count_context_projection reads the core's list, so changing this attribute does not
  // admit a new policy.
  py::set policies;
  for (std::string_view p : ec::EVENT_COUNT_POLICIES) policies.add(text(p));
  mod.attr("EVENT_COUNT_POLICIES") = py::frozenset(policies);

  publish_patterns(mod);
  publish_tables(mod);

  // The empty last argument means the class gets no extra members. Only the projection needs them,
  // since its id and its rendering are computed by the core.
  evidence_table().define_lazy(mod, /*frozen=*/true, {});
  ranked_table().define_lazy(mod, /*frozen=*/true, {});
  intent_table().define_lazy(mod, /*frozen=*/true, {});
  features_table().define_lazy(mod, /*frozen=*/true, {});
  projection_table().define_lazy(mod, /*frozen=*/true, [](py::object& projection) {
    // Worked out from the instance's fields at each read and not stored on the object, so it is no
    // constructor argument.
    add_property(projection, "projection_id",
                 [](py::handle self) { return utf8_to_str(projection_table().from(self).projection_id()); });
    // Both limits are keyword-only, and each default stands on its own: render(max_rows=10) still
    // uses 500 for the text limit.
    add_method(
        projection, "render",
        [](py::handle self, std::int64_t max_rows, std::int64_t max_text_chars) {
          return utf8_to_str(projection_table().from(self).render(max_rows, max_text_chars));
        },
        py::kw_only(), py::arg("max_rows") = 48, py::arg("max_text_chars") = 500);
    // Unlike render, this has no defaults, so a caller must name both limits.
    add_method(
        projection, "_render_v2",
        [](py::handle self, std::int64_t max_rows, std::int64_t max_text_chars) {
          return utf8_to_str(projection_table().from(self)._render_v2(max_rows, max_text_chars));
        },
        py::kw_only(), py::arg("max_rows"), py::arg("max_text_chars"));
  });

  mod.def(
      "is_count_question",
      [](py::handle question) { return ec::is_count_question(optional_text_arg("question", question)); },
      py::arg("question"));
  mod.def(
      "build_count_context_projection",
      [](py::handle question, py::handle evidence, py::handle policy) -> py::object {
        // The policy is checked before the question or the evidence is read.
        if (!py::isinstance<py::str>(policy) ||
            !vesk::conversation::is_member(ec::EVENT_COUNT_POLICIES, str_to_utf8(policy))) {
          // The test above stops at the type check for a value that is no str, so only real text
          // is converted and looked up. The repr in the message tells the number 3 from the text
          // '3'.
          throw vesk::py::ValueError("unknown event count policy " + str_to_utf8(py::repr(policy)));
        }
        const std::string p = str_to_utf8(policy);
        const auto q = optional_text_arg("question", question);
        const auto rows = evidence_table().from_list(evidence);
        auto projection = ec::build_count_context_projection(q, rows, p);
        // An empty result becomes None, not a projection without rows, so callers must test for
        // None before they render.
        if (!projection) return py::none();
        return projection_table().to(*projection);
      },
      py::arg("question"), py::arg("evidence"), py::kw_only(), py::arg("policy") = text(ec::EVENT_COUNT_POLICY_OFF),
      "The count projection of a counting question over its evidence, or None.");

  // None is treated as empty text here and in _normalize_name, while steps such as _stem and
  // _split_memory pass their argument straight to text_arg.
  mod.def("_one_line", [](py::handle t) { return utf8_to_str(ec::_one_line(t.is_none() ? "" : str_to_utf8(t))); },
          py::arg("text"));
  mod.def(
      "_split_memory",
      [](py::handle t) {
        const auto parts = ec::_split_memory(text_arg("text", t));
        // The result has three items in the fixed order speaker, date, body, so callers can unpack
        // it directly.
        return py::make_tuple(utf8_to_str(parts.speaker), utf8_to_str(parts.date), utf8_to_str(parts.body));
      },
      py::arg("text"));
  mod.def("_stem", [](py::handle t) { return utf8_to_str(ec::_stem(text_arg("token", t))); }, py::arg("token"));
  mod.def("_content_terms", [](py::handle t) { return frozenset_of_texts(ec::_content_terms(text_arg("text", t))); },
          py::arg("text"));
  mod.def("_normalize_name",
          [](py::handle v) { return utf8_to_str(ec::_normalize_name(v.is_none() ? "" : str_to_utf8(v))); },
          py::arg("value"));
  mod.def(
      "_names_match",
      [](py::handle l, py::handle r) { return ec::_names_match(text_arg("left", l), text_arg("right", r)); },
      py::arg("left"), py::arg("right"));
  // Both arguments go through strings_from and not set_from, because a subsequence test depends on
  // order and repeats.
  mod.def(
      "_contains_subsequence",
      [](py::handle h, py::handle n) { return ec::_contains_subsequence(strings_from(h), strings_from(n)); },
      py::arg("haystack"), py::arg("needle"));
  // The two term arguments must be given by name and have no default, yet passing None for either
  // is accepted and means an empty set.
  mod.def(
      "_relevant_clauses",
      [](py::handle body, py::handle terms, py::handle actions) {
        py::list out;
        for (const auto& c : ec::_relevant_clauses(text_arg("body", body), set_from(terms), set_from(actions))) {
          out.append(utf8_to_str(c));
        }
        return out;
      },
      py::arg("body"), py::kw_only(), py::arg("question_terms"), py::arg("question_action_terms"));
  mod.def("_clause_state", [](py::handle b) { return utf8_to_str(ec::_clause_state(text_arg("body", b))); },
          py::arg("body"));
  // Here the term arguments may be left out: the None defaults become empty sets in set_from, so
  // _evidence_state(body) runs the core with no question terms at all.
  mod.def(
      "_evidence_state",
      [](py::handle body, py::handle terms, py::handle actions) {
        return utf8_to_str(ec::_evidence_state(text_arg("body", body), set_from(terms), set_from(actions)));
      },
      py::arg("body"), py::kw_only(), py::arg("question_terms") = py::none(),
      py::arg("question_action_terms") = py::none());
  mod.def("_stem_v2", [](py::handle t) { return utf8_to_str(ec::_stem_v2(text_arg("token", t))); }, py::arg("token"));
  // Returns a mutable set where _content_terms returns a frozenset. The two compare equal when
  // their members match, but this one cannot be hashed, so it cannot serve as a dict key or a set
  // member.
  mod.def(
      "_content_terms_v2",
      [](py::handle t) { return py::set(frozenset_of_texts(ec::_content_terms_v2(text_arg("text", t)))); },
      py::arg("text"));
  mod.def(
      "_target_is_negated",
      [](py::handle clause, py::handle aliases) {
        return ec::_target_is_negated(text_arg("clause", clause), set_from(aliases));
      },
      py::arg("clause"), py::arg("action_aliases"));
  // The result is the intent argument that _v2_row_features and _same_v2_event expect. It depends
  // on the rows as well as the question, so an intent made from other rows may differ.
  mod.def(
      "_count_intent",
      [](py::handle question, py::handle ranked) {
        return intent_table().to(ec::_count_intent(text_arg("question", question), ranked_table().from_list(ranked)));
      },
      py::arg("question"), py::arg("ranked"));
  mod.def(
      "_v2_row_features",
      [](py::handle row, py::handle intent) {
        return features_table().to(ec::_v2_row_features(ranked_table().from(row), intent_table().from(intent)));
      },
      py::arg("row"), py::arg("intent"));
  // Features and intent are taken as given and not worked out again here, so they should come from
  // the same question and rows as the row being compared.
  mod.def(
      "_same_v2_event",
      [](py::handle row, py::handle feature, py::handle members, py::handle member_features, py::handle intent) {
        return ec::_same_v2_event(ranked_table().from(row), features_table().from(feature),
                                  ranked_table().from_list(members), features_from(member_features),
                                  intent_table().from(intent));
      },
      py::arg("row"), py::arg("feature"), py::arg("members"), py::arg("member_features"), py::arg("intent"));
  // Takes no intent or features: whatever the grouping needs has to come from the question and the
  // rows. The result is a list of newly made row objects, and the caller's own rows keep their old
  // values.
  mod.def(
      "_group_v2_rows",
      [](py::handle question, py::handle ranked) {
        return ranked_table().to_list(
            ec::_group_v2_rows(text_arg("question", question), ranked_table().from_list(ranked)));
      },
      py::arg("question"), py::arg("ranked"));
  mod.def(
      "_ordered_groups",
      [](py::handle ranked) {
        // A list of (group id, rows) pairs and not a dict, so the order of the groups is part of
        // the result. Each member list holds full row objects with their evidence.
        py::list out;
        for (const auto& [id, members] : ec::_ordered_groups(ranked_table().from_list(ranked))) {
          out.append(py::make_tuple(utf8_to_str(id), ranked_table().to_list(members)));
        }
        return out;
      },
      py::arg("ranked"));
}

}  // namespace

VESK_BINDING("event_count_context", bind_event_count_context);

}  // namespace vesk::binding::answer_context
