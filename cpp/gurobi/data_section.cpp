#include "gurobi/data_section.hpp"

#include "core/pyformat.hpp"
#include "core/tuple_sets.hpp"
#include "gurobi/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::node_type;
using sparse::script_literal;

void DataSection::generate_data_declarations(Value& data_dict) {
  const Value* decls = g_.ast.get("declarations");
  const Value declarations = decls && decls->is_sequence() ? *decls : Value::list();
  DictData& data = data_dict.as_dict();

  // Sets of tuples given as lists become mappings with "elements", the form
  // the tuple-set service reads.
  for (const Value& decl : declarations.items()) {
    std::string_view kind = node_type(decl);
    if (kind != "set_of_tuples" && kind != "set_of_tuples_external") continue;
    const Value name = decl.get_or("name", Value());
    if (Value* entry = data.find(name); entry && entry->is_list()) {
      Value wrapped = Value::dict();
      wrapped.as_dict().set("elements", *entry);
      *entry = wrapped;
    }
  }
  g_.dict_params.emplace();
  if (!g_.tuple_types) g_.tuple_types = Value::dict();
  for (const Value& decl : declarations.items())
    if (node_type(decl) == "tuple_type") g_.tuple_types->as_dict().set(at(decl, "name"), at(decl, "fields"));

  for (const Value& decl : declarations.items()) {
    std::string_view kind = node_type(decl);
    if (kind == "set_of_tuples" || kind == "set_of_tuples_external" || kind == "set_of_tuples_array_external") {
      const Value& name = at(decl, "name");
      const Value members = TupleSetHelper::get_tuple_set(name, g_.ast, data_dict);
      g_.add_code_line(g_.script_name(name_text(name)) + " = " + script_literal(members));
    } else if (kind == "typed_set" || kind == "typed_set_external") {
      const Value& name = at(decl, "name");
      Value members;
      if (const Value* entry = data.find(name)) members = *entry;
      else members = decl.get_or("value", Value());
      std::string items;
      if (members.is_sequence()) {
        for (std::size_t k = 0; k < members.items().size(); ++k)
          items += (k ? ", " : "") + script_literal(members.items()[k]);
      } else if (members.is_dict()) {
        bool first = true;
        for (const auto& [member, unused] : members.as_dict().items()) {
          (void)unused;
          items += (first ? "" : ", ") + script_literal(member);
          first = false;
        }
      }
      const std::string& var = g_.script_name(name_text(name));
      g_.add_code_line(var + " = [" + items + "]");
      g_.add_code_line(g_.index_script_name(name_text(name)) + " = {v:i for i,v in enumerate(" + var + ")}");
    } else if (kind == "tuple_array" || kind == "tuple_array_external") {
      const Value& name = at(decl, "name");
      const Value* entry = data.find(name);
      const Value value = entry ? *entry : decl.get_or("value", Value());
      if (value.is_none()) continue;
      Value rows = Value::list();
      if (value.is_sequence())
        for (const Value& row : value.items()) rows.items().push_back(TupleSetHelper::to_tuple_recursive(row));
      else
        rows = value;
      g_.add_code_line(g_.script_name(name_text(name)) + " = " + script_literal(rows));
    }
  }
  g_.add_code_line("");
}

}  // namespace zarvo::gurobi
